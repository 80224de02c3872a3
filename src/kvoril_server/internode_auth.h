#pragma once
// The one authenticator of every member-to-member connection, built from the `auth` section:
// none, a shared token, or mutual TLS. The cluster transport that uses it comes with cluster
// mode; until then start-up refuses cluster mode before this is reached.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kvoril_config/config.h"

namespace kvoril_server {

struct InternodeNone {};
struct InternodeToken {
  std::vector<std::uint8_t> secret;
};
// The certificate, key and CA files of the mutual-TLS set-up, in that order.
struct InternodeCert {
  std::string cert_file, key_file, ca_file;
};

struct InternodeAuthenticator {
  std::variant<InternodeNone, InternodeToken, InternodeCert> form;
};

std::expected<std::shared_ptr<const InternodeAuthenticator>, std::string> build_internode_auth(
    const kvoril_config::Config& config);

}  // namespace kvoril_server
