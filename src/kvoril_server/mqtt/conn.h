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
#include <map>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "kvoril_server/binary/tls_setting.h"
#include "kvoril_server/mqtt/io.h"
#include "kvoril_server/mqtt/ws.h"
#include "kvoril_server/observe/metrics.h"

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
  // The socket was accepted from a listener with TCP_NODELAY set, which it inherits.
  bool nodelay_inherited = false;
};

struct Transport {
  io::ReadHalf read;
  io::WriteHalf write;
  std::vector<std::uint8_t> carried;  // bytes of the MQTT stream already read
  ActiveConnection active;
  // The end of the handshake limit that began at the connection's start: the CONNECT is due by
  // then too.
  std::chrono::steady_clock::time_point deadline{};
  // Frames a read may gather one byte at a time, which a read timeout does not bound.
  bool is_websocket = false;
};

// Ends connections that have not reached a decoded CONNECT by their deadline, whatever read
// they are blocked in (a TLS record or a WebSocket frame arriving a byte at a time included):
// at the deadline the socket is shut down, so every read of it ends.
class HandshakeWatch {
 public:
  // Watches a duplicate of `fd`, so the descriptor number cannot be reused for another
  // connection while it is watched. 0 when no duplicate could be made.
  std::uint64_t watch(int fd, std::chrono::steady_clock::time_point at);
  // The connection got through in time (or ended); its duplicate is closed.
  void cancel(std::uint64_t ticket);
  // The watching thread's body; never returns.
  [[noreturn]] void run();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    kvoril_net::Socket socket;
  };
  struct State {
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next = 1;
    // The earliest deadline the watcher waits for; none while it waits for the first entry.
    std::optional<std::chrono::steady_clock::time_point> first;
  };
  base::Mutex<State> state_{"mqtt handshake watch"};
  base::Condvar changed_;
};

// The halves, or nothing when the connection was closed (every refusal closes it; 400, 403 and
// 426 are answered first).
std::optional<Transport> open_transport(kvoril_net::Socket socket, const TransportSetting& setting);

}  // namespace kvoril_server::mqtt::conn
