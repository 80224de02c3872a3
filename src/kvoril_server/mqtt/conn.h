#pragma once
// The transport stage of one accepted MQTT connection: plain or TLS from the first byte, the
// read and write halves, and the WebSocket upgrade when the stream starts with "G".
//
//   client TLS   first byte 0x16   other, plain port   other, TLS port
//   off          plain             plain               closed
//   opportunistic TLS              plain               closed
//   required     TLS               closed              closed
//
// Everything up to the end of the upgrade answer (the first-byte look, the TLS handshake, the
// request head) must be done within one handshake limit, so an idle or trickling peer cannot
// hold a connection thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kvoril_server/binary/tls_setting.h"
#include "kvoril_server/metrics.h"
#include "kvoril_server/mqtt/io.h"
#include "kvoril_server/mqtt/ws.h"

namespace kvoril_server::mqtt::conn {

inline constexpr std::chrono::seconds kHandshakeLimit{10};

// Counts the connection in kvoril_connections_active{endpoint="mqtt"} while it lives.
class ActiveConnection {
 public:
  explicit ActiveConnection(metrics::HotMetrics* metrics);
  ActiveConnection(ActiveConnection&& o) noexcept : metrics_(std::exchange(o.metrics_, nullptr)) {}
  ActiveConnection& operator=(ActiveConnection&&) = delete;
  ~ActiveConnection();

 private:
  metrics::HotMetrics* metrics_;
};

struct TransportSetting {
  const std::optional<tls::ServerTls>* tls = nullptr;  // absent: client TLS off
  bool tls_listener = false;
  ws::OriginPolicy origins;
  metrics::HotMetrics* metrics = nullptr;  // none in tests
  std::chrono::nanoseconds handshake_limit = kHandshakeLimit;
};

struct Transport {
  io::ReadHalf read;
  io::WriteHalf write;
  std::vector<std::uint8_t> carried;  // bytes of the MQTT stream already read
  ActiveConnection active;
};

// The halves, or nothing when the connection was closed (every refusal closes it; 400, 403 and
// 426 are answered first).
std::optional<Transport> open_transport(kvoril_net::Socket socket, const TransportSetting& setting);

}  // namespace kvoril_server::mqtt::conn
