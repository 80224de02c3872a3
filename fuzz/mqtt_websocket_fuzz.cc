// Fuzz harness for the WebSocket frame reader under the MQTT packet reader: the first input byte
// says how many of the following bytes arrived behind the upgrade request, the rest come from the
// socket. The reader never delivers more payload than the frames carried, and the close code is
// 1000 or, after a protocol error, 1002.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kvoril_server/mqtt/frame.h"

namespace mqtt = kvoril_server::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  size = std::min<std::size_t>(size, 65536);
  std::size_t ahead = std::min<std::size_t>(data[0], size - 1);
  std::vector<std::uint8_t> leftover(data + 1, data + 1 + ahead);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  kvoril_net::Socket peer(fds[1]);
  if (!mqtt::io::send_all(peer.fd(), std::span(data + 1 + ahead, size - 1 - ahead))) std::abort();
  ::shutdown(peer.fd(), SHUT_WR);
  auto code = std::make_shared<std::atomic<std::uint16_t>>(mqtt::io::kCloseNormal);
  auto ws = std::make_unique<mqtt::io::WsRead>(
      mqtt::io::InnerRead::plain(kvoril_net::Socket(fds[0])), std::move(leftover), code);
  mqtt::frame::FrameReader reader(mqtt::io::ReadHalf(std::move(ws)));
  std::size_t delivered = 0;
  while (true) {
    auto packet = reader.read_packet(4096);
    if (!packet) break;
    delivered += 2 + packet->body->size();
    if (delivered > size) std::abort();
  }
  std::uint16_t c = code->load();
  if (c != 1000 && c != 1002) std::abort();
  return 0;
}
