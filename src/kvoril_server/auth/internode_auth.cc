/*
 * Picks one of three ways to build an authenticator from the configured mode, and reports a bad
 * setup as error text instead of throwing one. Token mode passes both its credentials through the
 * same reading and trimming helper, while certificate mode hands its settings to the transport
 * layer and relays that layer's error. Whichever mode is chosen, the source address is bound last,
 * just before the object becomes shared and const.
 */
#include "kvoril_server/auth/internode_auth.h"

#include <optional>
#include <vector>

#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_server {
namespace {

using kvoril_cluster::transport::Authenticator;
using Secret = std::vector<std::uint8_t>;

// Space, tab, line feed, form feed, carriage return; a vertical tab is part of the secret.
bool is_trimmed(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The inline secret, else the key file's whole content, trimmed; none when neither is set.
// `what` names the secret in the error texts ("internode token", "internode witness token").
std::expected<std::optional<Secret>, std::string> read_secret(const std::string& inline_secret,
                                                              const std::string& keyfile,
                                                              const std::string& what) {
  Secret secret;
  // An inline value wins: the key file is then not even opened, so a bad path beside it goes
  // unnoticed.
  if (!inline_secret.empty()) {
    secret.assign(inline_secret.begin(), inline_secret.end());
  } else if (keyfile.empty()) {
    // Unset is not an error here, because the caller decides whether the secret is required.
    return std::nullopt;
  } else {
    auto bytes = kvoril_storage::posfile::read_file(*kvoril_storage::posfile::default_file_system(),
                                                    keyfile);
    if (!bytes) {
      const auto* io = bytes.error().source();
      return std::unexpected(what + " keyfile " + keyfile + ": " +
                             (io != nullptr ? io->to_string() : bytes.error().to_string()));
    }
    secret = std::move(*bytes);
  }
  // [b, e) shrinks from both ends, so " a b\n" (size 5) ends with b = 1, e = 4 and keeps "a b",
  // inner space included.
  std::size_t b = 0, e = secret.size();
  while (b < e && is_trimmed(secret[b])) ++b;
  while (e > b && is_trimmed(secret[e - 1])) --e;
  // A secret that is set but blank fails, so it can't pass for an unset one.
  if (b == e) return std::unexpected(what + " is empty");
  return Secret(secret.begin() + static_cast<long>(b), secret.begin() + static_cast<long>(e));
}

}  // namespace

std::expected<std::shared_ptr<const Authenticator>, std::string> build_internode_auth(
    const kvoril_config::Config& config) {
  const auto& auth = config.auth;
  // Each case must fill this or return, since the code after the switch dereferences it unchecked.
  std::optional<Authenticator> made;
  switch (auth.internode_auth) {
    case kvoril_config::InternodeAuth::none:
      made = Authenticator::none();
      break;
    case kvoril_config::InternodeAuth::token: {
      auto secret = read_secret(auth.internode_token, auth.internode_keyfile, "internode token");
      if (!secret) return std::unexpected(secret.error());
      if (!*secret) {
        return std::unexpected(
            std::string("internode_auth=token requires internode_token or internode_keyfile"));
      }
      // The witness may be absent, but one that is set and unreadable or blank fails the whole
      // build.
      auto witness = read_secret(auth.internode_witness_token, auth.internode_witness_keyfile,
                                 "internode witness token");
      if (!witness) return std::unexpected(witness.error());
      made = Authenticator::token(std::move(**secret), std::move(*witness));
      break;
    }
    case kvoril_config::InternodeAuth::cert: {
      if (auth.internode_tls_cert.empty() || auth.internode_tls_key.empty() ||
          auth.internode_tls_ca.empty()) {
        return std::unexpected(
            std::string("internode_auth=cert requires internode_tls_cert, internode_tls_key, and "
                        "internode_tls_ca"));
      }
      auto cert = Authenticator::cert(auth.internode_tls_cert, auth.internode_tls_key,
                                      auth.internode_tls_ca, auth.internode_witness_ca);
      if (!cert) return std::unexpected(cert.error());
      made = std::move(*cert);
      break;
    }
  }
  made->bind_source(config.server.bind_addr);
  return std::make_shared<const Authenticator>(std::move(*made));
}

}  // namespace kvoril_server
