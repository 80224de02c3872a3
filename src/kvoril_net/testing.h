#pragma once
// Test helpers: certificates made by the openssl command in a temporary directory, loopback
// socket pairs, and local socket pairs that show a peer's sends one by one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_ports.h"
#include "kvoril_net/stream.h"

namespace kvoril_net::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

// A temporary directory with a self-signed P-256 certificate for localhost and 127.0.0.1:
// cert.pem, key.pem (PKCS #8), combined.pem (certificate then SEC 1 key).
struct CertDir {
  std::filesystem::path dir;
  CertDir() {
    char tmpl[] = "/tmp/kvoril_certs_XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -keyout " + path("key.pem") + " -out " + path("cert.pem"));
    run("openssl ec -in " + path("key.pem") + " -out " + path("sec1.pem"));
    std::ofstream(dir / "combined.pem") << read_file(dir / "cert.pem")
                                        << read_file(dir / "sec1.pem");
  }
  ~CertDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

// A listening socket on 127.0.0.1, on a port below the ephemeral range.
struct Listener {
  Socket socket;
  std::uint16_t port = 0;
  Listener() {
    auto [fd, p] = base::testing::bind_quiet_port(true);
    socket = Socket(fd);
    port = p;
  }
  Socket accept() const { return Socket(::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

inline Socket connect_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  return s;
}

// A connection to 127.0.0.1:`port` from the loopback address `source` (any of 127.0.0.0/8),
// as a flood from many peers makes them; an invalid socket when the connect fails.
inline Socket connect_loopback_from(std::uint32_t source, std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
  return s;
}

// The address 127.6.x.y of the i-th peer of a flood from many addresses.
inline std::uint32_t flood_peer(std::size_t i) {
  return (127u << 24) | (6u << 16) | static_cast<std::uint32_t>(1 + i);
}

// Two connected local sockets, the test's end first. With `records` every send of one end arrives
// at the other as a record of its own, so a reader counts the sends. `send_buffer`, when set,
// bounds what the second end can queue before its sends block. Reads of the first end give up
// after 20 seconds.
inline std::pair<Socket, Socket> local_pair(bool records, int send_buffer = 0) {
  int fds[2];
  if (::socketpair(AF_UNIX, (records ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  if (send_buffer > 0)
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {Socket(fds[0]), Socket(fds[1])};
}

// One record of a record socket, or what a stream socket has; empty at the end or on time-out.
inline std::string read_record(int fd) {
  std::string out(1u << 20, '\0');
  ssize_t n = ::recv(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Every record until the peer closes.
inline std::vector<std::string> read_records(int fd) {
  std::vector<std::string> out;
  for (std::string r; !(r = read_record(fd)).empty();) out.push_back(std::move(r));
  return out;
}

// Polls `value` until it has stayed the same for `quiet` (20 seconds at most) and returns it:
// how far a producer gets before it blocks.
template <class F>
auto settled(F value, std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto last = value();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now_value = value();
    if (now_value != last) {
      last = now_value;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      break;
    }
  }
  return last;
}

}  // namespace kvoril_net::testing
