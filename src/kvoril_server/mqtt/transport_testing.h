#pragma once
// Test fixtures of the MQTT transport: socket pairs, masked client frames, and a loopback
// listener that runs the transport stage on every connection and echoes the packets it reads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "kvoril_mqtt/wire.h"
#include "kvoril_net/testing.h"
#include "kvoril_server/mqtt/conn.h"
#include "kvoril_server/mqtt/frame.h"

namespace kvoril_server::mqtt::testing {

using Bytes = std::vector<std::uint8_t>;
using kvoril_net::Socket;

inline std::pair<Socket, Socket> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {Socket(fds[0]), Socket(fds[1])};
}

// A connected TCP pair on the loopback interface, the accepted end first. `receive_buffer`, when
// set, is the connecting end's receive buffer, fixed before it connects.
inline std::pair<Socket, Socket> tcp_pair(int receive_buffer = 0) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!listener.valid() || ::bind(listener.fd(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listener.fd(), 1) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer > 0) {
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted.valid()) std::abort();
  return {std::move(accepted), std::move(client)};
}

inline void send_bytes(const Socket& s, const Bytes& bytes) {
  if (!io::send_all(s.fd(), bytes)) std::abort();
}

// What is waiting on the socket right now, without blocking.
inline Bytes drain(const Socket& s) {
  Bytes out;
  std::uint8_t buf[4096];
  while (true) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Everything until the peer closes or `limit` passes.
inline Bytes read_to_end(const Socket& s, std::chrono::milliseconds limit) {
  (void)io::set_socket_timeout(s.fd(), limit);
  Bytes out;
  std::uint8_t buf[4096];
  while (true) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A client frame: FIN as given, the opcode, the payload masked with `key`.
inline Bytes client_frame(std::uint8_t opcode, const Bytes& payload, bool fin = true,
                          std::uint32_t key = 0x37FA213D) {
  Bytes f = {static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
  std::size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.insert(f.end(), {0xFE, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    f.push_back(0xFF);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(n >> s));
  }
  std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                       static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  f.insert(f.end(), k, k + 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(payload[i] ^ k[i % 4]);
  return f;
}

// A whole MQTT packet: header byte, remaining length, body.
inline Bytes mqtt_packet(std::uint8_t header, const Bytes& body) {
  Bytes p = {header};
  kvoril_mqtt::codec::put_varint(p, static_cast<std::uint32_t>(body.size()));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Runs the transport stage on every connection accepted on a loopback port. A connection that
// gets its halves writes back every packet it reads, re-framed, until the stream fails.
class TransportListener {
 public:
  explicit TransportListener(conn::TransportSetting setting) : setting_(std::move(setting)) {
    accept_ = base::spawn("mqtt-test-accept", [this] { accept_loop(); });
  }
  ~TransportListener() {
    ::shutdown(listener_.socket.fd(), SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, s] : accepted_) ::shutdown(s.fd(), SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }
  std::uint16_t port() const { return listener_.port; }
  int refused() const { return refused_.load(); }

 private:
  void accept_loop() {
    while (true) {
      Socket s = listener_.accept();
      if (!s.valid()) return;
      std::lock_guard lock(mu_);
      int id = next_id_++;
      // A duplicate to wake the connection at the end; it goes when the connection ends.
      if (auto dup = io::duplicate(s)) accepted_.emplace(id, std::move(*dup));
      conns_.push_back(base::spawn("mqtt-test-conn", [this, id, s = std::move(s)]() mutable {
        serve(std::move(s));
        std::lock_guard lock(mu_);
        accepted_.erase(id);
      }));
    }
  }
  void serve(Socket s) {
    auto t = conn::open_transport(std::move(s), setting_);
    if (!t) {
      ++refused_;
      return;
    }
    frame::FrameReader reader(std::move(t->read), std::move(t->carried));
    while (true) {
      auto p = reader.read_packet(1 << 24);
      if (!p) break;
      Bytes out = mqtt_packet(p->header, Bytes(p->body->begin(), p->body->end()));
      if (!t->write.write_all(out)) break;
    }
    t->write.close();
  }

  conn::TransportSetting setting_;
  kvoril_net::testing::Listener listener_;
  std::thread accept_;
  std::mutex mu_;
  std::map<int, Socket> accepted_;
  int next_id_ = 0;
  std::vector<std::thread> conns_;
  std::atomic<int> refused_{0};
};

}  // namespace kvoril_server::mqtt::testing
