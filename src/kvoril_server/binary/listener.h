#pragma once
// The binary listener: accepts connections and gives each its own thread, behind the
// connection-rate gate (halved while the node is overloaded) and the connection cap. Refused
// clients are closed without a byte sent.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kvoril_net/stream.h"
#include "kvoril_server/binary/host.h"
#include "kvoril_server/binary/tls_setting.h"

namespace kvoril_server::binary {

inline constexpr const char* kRefusedRateLimited =
    "kvoril_connections_refused_total{endpoint=\"binary\",reason=\"rate_limited\"}";
inline constexpr const char* kRefusedOverCapacity =
    "kvoril_connections_refused_total{endpoint=\"binary\",reason=\"over_capacity\"}";
inline constexpr const char* kRefusedPerAddress =
    "kvoril_connections_refused_total{endpoint=\"binary\",reason=\"per_address\"}";
inline constexpr const char* kClosedDisplaced =
    "kvoril_connections_refused_total{endpoint=\"binary\",reason=\"displaced\"}";
// Connections not yet logged in, per address (IPv6: per /64).
inline constexpr std::uint64_t kPreLoginPerAddress = 10;

// Binds the address text ("host:port"), builds the TLS setting and starts the accept loop on its
// own thread. The host must outlive the process's use of the listener.
kvoril_net::IoResult<std::pair<kvoril_net::SocketAddr, std::thread>> spawn(
    const std::string& listen_addr, std::shared_ptr<Host> host);

// A listening TCP socket on "host:port" (the host resolved, each address tried in turn).
kvoril_net::IoResult<kvoril_net::Socket> bind_listener(const std::string& addr);

// The accept loop; never returns.
[[noreturn]] void serve(kvoril_net::Socket listener, std::shared_ptr<Host> host,
                        std::optional<tls::ServerTls> setting);

}  // namespace kvoril_server::binary
