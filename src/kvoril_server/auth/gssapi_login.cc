/*
 * Turns one HTTP Negotiate credential into a database user. negotiate_user copies its settings
 * under the config lock, decodes the token, runs one handshake step and passes the principal to
 * user_for_principal; a failure at any stage gives nullopt, without a reason.
 */
#include "kvoril_server/auth/gssapi_login.h"

#include "kvoril_gssapi/handshake.h"
#include "kvoril_server/context.h"
#include "kvoril_server/rest/http.h"

namespace kvoril_server::gssapi_login {
namespace {
namespace gss = kvoril_gssapi::imp;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::optional<std::string> user_for_principal(shared::Context& ctx, std::string_view principal) {
  auto user = ctx.backend().external_user_role(principal);
  // Kerberos must not open the superuser's account, even when a GSSAPI user has that name.
  if (!user || ctx.is_superuser(*user)) return std::nullopt;
  return user;
}

std::optional<std::string> negotiate_user(shared::Context& ctx, std::string_view credential) {
  std::string service;
  {
    // The block frees the lock before the handshake. If it cannot be read, the login is refused.
    auto guard = ctx.config_lock().try_read();
    if (!guard || !(*guard)->auth.gssapi_enabled) return std::nullopt;
    service = (*guard)->auth.gssapi_service_principal;
  }
  while (!credential.empty() && is_space(credential.front())) credential.remove_prefix(1);
  while (!credential.empty() && is_space(credential.back())) credential.remove_suffix(1);
  auto token = rest::base64_decode(credential);
  if (!token) return std::nullopt;
  auto acceptor = gss::ServerHandshake::create(
      service.empty() ? std::nullopt : std::optional<std::string_view>(service),
      gss::Acceptor::SpnegoOrKerberos);
  if (!acceptor) return std::nullopt;
  auto stepped = std::move(*acceptor).step(*token);
  if (!stepped) return std::nullopt;
  // Any outcome but Done would need another message from the client.
  auto* done = std::get_if<gss::ServerHandshake::Done>(&*stepped);
  if (done == nullptr) return std::nullopt;
  return user_for_principal(ctx, done->principal);
}

}  // namespace kvoril_server::gssapi_login
