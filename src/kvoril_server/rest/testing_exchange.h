#pragma once
// Test helper: one raw exchange with an HTTP listener on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kvoril_server::rest::testing {

// A socket connected to the loopback port with a read deadline; -1 when nothing listens.
inline int connect_loopback(std::uint16_t port, int read_timeout_secs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{.tv_sec = read_timeout_secs, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Raw bytes in, everything the server sends until it closes (or 3 s pass) out.
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  int fd = connect_loopback(port, 3);
  if (fd < 0) return "connect failed";
  (void)!::write(fd, bytes.data(), bytes.size());
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kvoril_server::rest::testing
