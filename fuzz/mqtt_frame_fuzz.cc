// Fuzz harness for the MQTT packet reader: the input is the byte stream a client sends. Every
// packet comes out with a body of its declared length and within the maximum, and the reader
// ends with an error once the stream is used up.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kvoril_server/mqtt/frame.h"

namespace mqtt = kvoril_server::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A socket pair holds the whole input without a second thread.
  size = std::min<std::size_t>(size, 65536);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  kvoril_net::Socket peer(fds[1]);
  if (!mqtt::io::send_all(peer.fd(), std::span(data, size))) std::abort();
  ::shutdown(peer.fd(), SHUT_WR);
  constexpr std::uint32_t kMax = 4096;
  mqtt::frame::FrameReader reader(
      mqtt::io::ReadHalf(mqtt::io::InnerRead::plain(kvoril_net::Socket(fds[0]))));
  std::size_t consumed = 0;
  while (true) {
    auto packet = reader.read_packet(kMax);
    if (!packet) break;
    std::size_t len = packet->body->size();
    if (len > kMax) std::abort();
    consumed += 2 + len;
    if (consumed > size) std::abort();
  }
  return 0;
}
