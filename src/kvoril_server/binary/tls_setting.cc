/*
 * The configuration becomes an optional ServerTls in build, and wrap uses that value to pick the
 * stream for a socket. Without a setting, wrap skips both the peek and the handshake. With one,
 * the peek leaves the first byte in the socket, so the handshake or the plain protocol still reads
 * the connection from its start.
 */
#include "kvoril_server/binary/tls_setting.h"

#include <sys/socket.h>

#include <cerrno>

namespace kvoril_server::tls {
namespace {

using kvoril_net::IoError;

// Puts the time left until the deadline on the socket; false once it has passed.
bool arm(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return true;
  // A socket timeout bounds a single read, so the time left is worked out anew at each call: 2 s
  // into a 5 s limit, the socket gets 3 s.
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return false;
  return kvoril_net::set_socket_read_timeout(fd, left).has_value();
}

}  // namespace

kvoril_net::IoResult<std::optional<ServerTls>> build(const kvoril_config::Config& config) {
  const auto& enc = config.encryption;
  if (enc.client_tls == kvoril_config::ClientTlsMode::off) return std::optional<ServerTls>{};
  if (enc.tls_cert_file.empty() || enc.tls_key_file.empty())
    return std::unexpected(IoError::invalid_input(kFilesUnset));
  auto server = kvoril_net::server_config(enc.tls_cert_file, enc.tls_key_file);
  if (!server) return std::unexpected(IoError::invalid_input(server.error()));
  return std::optional<ServerTls>(ServerTls{*server, enc.client_tls});
}

std::optional<kvoril_net::Stream> wrap(
    kvoril_net::Socket socket, const std::optional<ServerTls>& setting,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  kvoril_net::set_nodelay(socket.fd());
  if (!setting) return kvoril_net::Stream::plain(std::move(socket));
  if (!arm(socket.fd(), deadline)) return std::nullopt;
  std::uint8_t first = 0;
  ssize_t n;
  do {
    n = ::recv(socket.fd(), &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  // A peer that closed (n is 0) or a failed peek (n below 0) also lands in the mode check below.
  if (n == 1 && first == 22) {
    if (!arm(socket.fd(), deadline)) return std::nullopt;
    auto stream = kvoril_net::accept_tls(std::move(socket), *setting->config, deadline);
    if (!stream) return std::nullopt;
    return std::move(*stream);
  }
  if (setting->mode == kvoril_config::ClientTlsMode::required) return std::nullopt;
  return kvoril_net::Stream::plain(std::move(socket));
}

}  // namespace kvoril_server::tls
