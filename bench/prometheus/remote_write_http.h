/*
 * Builds remote-write POSTs, opens the TCP connection and parses the answers. The caller writes
 * the string from http_post to the descriptor from connect_to itself, then calls read_answer for
 * the reply. The buffer passed to read_answer must stay with its connection, because it can hold
 * bytes of the next answer. A failed connect ends the process, while a failed read returns -1.
 */
#pragma once
// The remote-write load generators' HTTP side: one request per body over a keep-alive
// connection, answers read off by Content-Length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench_promwrite {

inline std::string http_post(const std::string& host, int port, const std::vector<std::uint8_t>& body) {
  std::string req = "POST /api/v1/write HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nContent-Type: application/x-protobuf\r\nContent-Encoding: snappy\r\n"
                    "X-Prometheus-Remote-Write-Version: 0.1.0\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  req.append(body.begin(), body.end());
  return req;
}

inline int connect_to(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Sends small segments at once instead of holding them back for an acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The status of one answer, its body read off by Content-Length.
inline int read_answer(int fd, std::string& buf) {
  for (;;) {
    std::size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::size_t len = 0;
      std::size_t cl = buf.find("Content-Length: ");
      // A match past the head belongs to the body, so it does not count. Both spellings are 16
      // characters long, hence the offset below; with neither, the body is taken as empty.
      if (cl == std::string::npos || cl > head) cl = buf.find("content-length: ");
      if (cl != std::string::npos && cl < head)
        len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      while (buf.size() < head + 4 + len) {
        char tmp[65536];
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) return -1;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      // The code follows the nine characters of "HTTP/1.1 ".
      int status = std::atoi(buf.c_str() + 9);
      buf.erase(0, head + 4 + len);
      return status;
    }
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

}  // namespace bench_promwrite
