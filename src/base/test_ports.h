#pragma once
// Loopback ports for tests that must name a port before the server that takes it starts.
//
// A kernel-chosen port comes from the range the kernel also hands to the local ends of outgoing
// connections: once a test releases it for a server to bind, any connection on the machine (a
// test beside it, under load) can take it first, and the server fails "Address already in use".
// Ports below that range are never handed out so.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace base::testing {

// The first port of the kernel's ephemeral range.
inline int ephemeral_floor() {
  int lo = 32768, hi = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(in >> lo >> hi) || lo <= 2048) lo = 32768;
  return lo;
}

// A TCP socket bound to 127.0.0.1 on a port below the ephemeral range, listening when
// `listening`; the caller owns the descriptor.
inline std::pair<int, std::uint16_t> bind_quiet_port(bool listening) {
  thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int top = ephemeral_floor() - 1;
  const int bottom = std::max(1025, std::min(10000, top / 2));
  std::uniform_int_distribution<int> pick(bottom, top);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(pick(rng)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (!listening || ::listen(fd, 64) == 0)) {
      return {fd, ntohs(a.sin_port)};
    }
    ::close(fd);
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

// A loopback port that was free a moment ago, released for a server to take.
inline std::uint16_t quiet_port() {
  auto [fd, port] = bind_quiet_port(false);
  ::close(fd);
  return port;
}

}  // namespace base::testing
