#pragma once
// The one authenticator of every member-to-member connection, built from the `auth` section:
// none, a shared token, or mutual TLS, each with an optional witness credential. Connections it
// opens leave from `server.bind_addr` when that is a literal address.

#include <expected>
#include <memory>
#include <string>

#include "kvoril_config/config.h"

namespace kvoril_cluster::transport {
class Authenticator;
}

namespace kvoril_server {

std::expected<std::shared_ptr<const kvoril_cluster::transport::Authenticator>, std::string>
build_internode_auth(const kvoril_config::Config& config);

}  // namespace kvoril_server
