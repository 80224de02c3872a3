/*
 * Turns the auth section of the configuration into one immutable, shared authenticator holding no
 * credentials, a trimmed token or three certificate file names. Incomplete settings come back as
 * an error text instead of an object.
 */
#include "kvoril_server/internode_auth.h"

#include "kvoril_storage/posfile.h"

namespace kvoril_server {
namespace {

// Space, tab, line feed, form feed, carriage return; a vertical tab is part of the secret.
bool is_trimmed(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::expected<std::shared_ptr<const InternodeAuthenticator>, std::string> build_internode_auth(
    const kvoril_config::Config& config) {
  const auto& auth = config.auth;
  auto made = std::make_shared<InternodeAuthenticator>();
  switch (auth.internode_auth) {
    case kvoril_config::InternodeAuth::none:
      made->form = InternodeNone{};
      break;
    case kvoril_config::InternodeAuth::token: {
      std::vector<std::uint8_t> secret;
      // A token given directly wins, and the key file is then not read.
      if (!auth.internode_token.empty()) {
        secret.assign(auth.internode_token.begin(), auth.internode_token.end());
      } else if (auth.internode_keyfile.empty()) {
        return std::unexpected(
            std::string("internode_auth=token requires internode_token or internode_keyfile"));
      } else {
        auto bytes = kvoril_storage::posfile::read_file(
            *kvoril_storage::posfile::default_file_system(), auth.internode_keyfile);
        if (!bytes) {
          // The underlying I/O error is preferred for the message when there is one.
          const auto* io = bytes.error().source();
          return std::unexpected("internode token keyfile " + auth.internode_keyfile + ": " +
                                 (io != nullptr ? io->to_string() : bytes.error().to_string()));
        }
        secret = std::move(*bytes);
      }
      // Only the ends are trimmed, so a key file holding "ab c" and a newline gives "ab c", with
      // the inner space kept.
      std::size_t b = 0, e = secret.size();
      while (b < e && is_trimmed(secret[b])) ++b;
      while (e > b && is_trimmed(secret[e - 1])) --e;
      // This also catches a secret made up of trimmed characters alone.
      if (b == e) return std::unexpected(std::string("internode token is empty"));
      made->form = InternodeToken{std::vector<std::uint8_t>(secret.begin() + static_cast<long>(b),
                                                            secret.begin() + static_cast<long>(e))};
      break;
    }
    case kvoril_config::InternodeAuth::cert:
      // Only the presence of the three names is checked here; the files are not opened.
      if (auth.internode_tls_cert.empty() || auth.internode_tls_key.empty() ||
          auth.internode_tls_ca.empty()) {
        return std::unexpected(std::string(
            "internode_auth=cert requires internode_tls_cert, internode_tls_key, and "
            "internode_tls_ca"));
      }
      // The fields are filled by position, so the order must stay certificate, key, CA.
      made->form = InternodeCert{auth.internode_tls_cert, auth.internode_tls_key,
                                 auth.internode_tls_ca};
      break;
  }
  return made;
}

}  // namespace kvoril_server
