// What the server's front ends and the MQTT broker ask of users, grants and peers through the
// cluster node: the local Database answers under the read side of the local lock.

#include <chrono>
#include <span>
#include <string>
#include <variant>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/ddl/users.h"
#include "kvoril_sql/token.h"

namespace kvoril_cluster::node {

using kvoril_auth::scram::ScramCredential;

// Looks up the stored verifier, never a password. A poisoned lock, an unknown user, a GSSAPI user
// and a credential that does not decode all give nullopt, so the caller cannot tell them apart.
std::optional<ScramCredential> Node::auth_user(std::string_view user) {
  auto guard = db_.try_read();
  if (!guard) return std::nullopt;
  const auto& users = (***guard).catalog().users;
  auto it = users.find(std::string(user));
  if (it == users.end()) return std::nullopt;
  if (it->second.auth_kind == kvoril_engine::catalog::AuthKind::Gssapi) return std::nullopt;
  return ScramCredential::decode(it->second.credential);
}

// Without the lock the answer is no, so a poisoned database denies rather than grants.
bool Node::has_privilege(std::string_view role, kvoril_auth::rbac::Privilege privilege,
                         const kvoril_auth::rbac::Object& object) {
  auto guard = db_.try_read();
  if (!guard) return false;
  return (***guard).roles().has_privilege(role, privilege, object);
}

std::optional<std::string> Node::external_user_role(std::string_view name) {
  auto guard = db_.try_read();
  if (!guard) return std::nullopt;
  return kvoril_engine::exec::external_user_role(***guard, name);
}

// An empty list also stands for a failed lock, the same answer as for a role with no filters.
std::vector<std::string> Node::mqtt_topic_filters(std::string_view role,
                                                  kvoril_auth::rbac::Privilege privilege) {
  auto guard = db_.try_read();
  if (!guard) return {};
  return (***guard).roles().mqtt_filters(role, privilege);
}

// Each call draws a new salt, so the same user and password give a different statement each time.
// Render once and send that text to every member, or their stored verifiers will differ. A failure
// to derive the verifier comes back as a constraint error.
Node::EResult<std::string> Node::render_user_verifier_ddl(std::string_view user,
                                                          std::string_view password) {
  auto credential = ScramCredential::from_password(password);
  if (!credential) {
    return std::unexpected(kvoril_engine::EngineError::constraint(credential.error().to_string()));
  }
  // The name as one identifier token, quoted where it is not a plain word.
  const kvoril_sql::token::Token name = kvoril_sql::token::Token::ident(user);
  return "CREATE USER " +
         kvoril_sql::token::render_tokens(std::span<const kvoril_sql::token::Token>(&name, 1)) +
         " VERIFIER '" + credential->encode() + "'";
}

// True only for an Ack within 500 ms; a refused connection, a time-out or another kind of answer
// gives false. An Ack does not prove that a handler ran, as a peer without one acknowledges too.
bool Node::mqtt_send(const std::string& address, Bytes payload) {
  const internode::Request request{internode::Request::MqttForward{std::move(payload)}};
  auto answer = pool_.call_timeout(address, request, std::chrono::milliseconds(500));
  return answer && std::holds_alternative<internode::Response::Ack>(answer->kind);
}

}  // namespace kvoril_cluster::node
