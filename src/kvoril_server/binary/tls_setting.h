#pragma once
// The server's per-connection choice between plain TCP and TLS.
//
// With client TLS "opportunistic" one port serves both: a client whose first byte is 22 (a TLS
// handshake record) gets TLS, any other a plain connection that starts with that byte. With
// "required" every other client is closed without a byte sent.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kvoril_config/config.h"
#include "kvoril_net/stream.h"
#include "kvoril_net/tls.h"

namespace kvoril_server::tls {

struct ServerTls {
  std::shared_ptr<const kvoril_net::ServerConfig> config;
  kvoril_config::ClientTlsMode mode = kvoril_config::ClientTlsMode::opportunistic;
};

inline constexpr const char* kFilesUnset =
    "client_tls is on but encryption.tls_cert_file / tls_key_file are unset";

// Nothing for mode off; otherwise both files must be set and load (error kind invalid input).
kvoril_net::IoResult<std::optional<ServerTls>> build(const kvoril_config::Config& config);

// The stream the connection runs on, or nothing when it must be dropped (the socket is then
// closed). The TLS detection peek and the TLS handshake give up at `deadline`.
std::optional<kvoril_net::Stream> wrap(
    kvoril_net::Socket socket, const std::optional<ServerTls>& setting,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace kvoril_server::tls
