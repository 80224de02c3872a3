#pragma once
// Internode addresses: "host:port" or "[v6]:port" texts resolved to socket addresses.

#include <sys/socket.h>

#include <string>
#include <vector>

#include "kvoril_cluster/transport/conn.h"

namespace kvoril_cluster::transport {

// Every address the text resolves to, in the resolver's order; empty when the name has none.
// `passive` resolves for a listener (an empty host is the wildcard address).
IoResult<std::vector<sockaddr_storage>> resolve_address(const std::string& address,
                                                        bool passive = false);
socklen_t sockaddr_len(const sockaddr_storage& sa);

}  // namespace kvoril_cluster::transport
