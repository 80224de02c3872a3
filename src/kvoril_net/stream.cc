#include "kvoril_net/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kvoril_net {

void SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

namespace {

constexpr const char* kNoCloseNotify =
    "peer closed connection without sending TLS close_notify";

std::string ssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Maps the outcome of an SSL_read/SSL_write that returned `ret` <= 0.
IoError tls_failure(SSL* ssl, int ret, int saved_errno) {
  int err = SSL_get_error(ssl, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return os_error(saved_errno == 0 ? EAGAIN : saved_errno);
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved_errno == 0) return {IoError::Kind::UnexpectedEof, kNoCloseNotify};
      return os_error(saved_errno);
    case SSL_ERROR_SSL: {
      unsigned long code = ERR_peek_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {IoError::Kind::UnexpectedEof, kNoCloseNotify};
      }
      return {IoError::Kind::Other, "tls: " + ssl_error_text()};
    }
    default:
      ERR_clear_error();
      return {IoError::Kind::Other, fmt::format("tls: error {}", err)};
  }
}

}  // namespace

IoError os_error(int err) {
  std::string text = fmt::format("{} (os error {})", std::strerror(err), err);
  if (err == EINTR) return {IoError::Kind::Interrupted, text};
  if (err == EAGAIN || err == ETIMEDOUT) return {IoError::Kind::Other, text};
  if (err == EINVAL) return {IoError::Kind::InvalidInput, text};
  return {IoError::Kind::Other, text};
}

IoError listen_failed(std::string_view address, std::string_view what, const IoError& cause) {
  return {cause.kind, fmt::format("cannot listen on {} ({}): {}", address, what, cause.message)};
}

std::string SocketAddr::to_string() const {
  // Every accepted connection formats its peer: plain appends, not a format string.
  std::string out;
  out.reserve(ip.size() + 8);
  if (is_v6) out += '[';
  out += ip;
  if (is_v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::nullopt;
    return SocketAddr{buf, ntohs(in->sin_port), false};
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    return SocketAddr{buf, ntohs(in6->sin6_port), true};
  }
  return std::nullopt;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void set_nodelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

timeval read_timeout_value(std::chrono::nanoseconds timeout) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(
      std::min<std::int64_t>(secs.count(), std::numeric_limits<time_t>::max()));
  tv.tv_usec = static_cast<suseconds_t>(micros.count());
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

IoResult<void> set_socket_read_timeout(int fd, std::optional<std::chrono::nanoseconds> timeout) {
  timeval tv{};
  if (timeout) {
    if (timeout->count() <= 0)
      return std::unexpected(IoError::invalid_input("cannot set a 0 duration timeout"));
    tv = read_timeout_value(*timeout);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(os_error(errno));
  return {};
}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    close_tls();
    kind_ = o.kind_;
    socket_ = std::move(o.socket_);
    ssl_ = std::move(o.ssl_);
  }
  return *this;
}

Stream::~Stream() { close_tls(); }

void Stream::close_tls() {
  if (!ssl_) return;
  // Queue and push the closing alert; the peer's answer is not awaited.
  (void)SSL_shutdown(ssl_.get());
  ERR_clear_error();
  ssl_.reset();
}

IoResult<std::size_t> Stream::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (!ssl_) {
    ssize_t n = ::recv(socket_.fd(), out.data(), out.size(), 0);
    if (n < 0) return std::unexpected(os_error(errno));
    return static_cast<std::size_t>(n);
  }
  int len = static_cast<int>(std::min<std::size_t>(out.size(), std::numeric_limits<int>::max()));
  errno = 0;
  ERR_clear_error();
  int n = SSL_read(ssl_.get(), out.data(), len);
  if (n > 0) return static_cast<std::size_t>(n);
  int saved = errno;
  if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN) return 0;
  return std::unexpected(tls_failure(ssl_.get(), n, saved));
}

IoResult<std::size_t> Stream::write_some(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (!ssl_) {
    ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(os_error(errno));
    return static_cast<std::size_t>(n);
  }
  int len = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
  errno = 0;
  ERR_clear_error();
  int n = SSL_write(ssl_.get(), data.data(), len);
  if (n > 0) return static_cast<std::size_t>(n);
  int saved = errno;
  return std::unexpected(tls_failure(ssl_.get(), n, saved));
}

// SSL_write hands every record to the socket before it returns, so nothing stays pending.
IoResult<void> Stream::flush() { return {}; }

IoResult<SocketAddr> Stream::peer_addr() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(socket_.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return std::unexpected(os_error(errno));
  auto addr = SocketAddr::from_sockaddr(sa);
  if (!addr) return std::unexpected(IoError{IoError::Kind::Other, "unsupported address family"});
  return *addr;
}

std::string Stream::tls_version() const { return ssl_ ? SSL_get_version(ssl_.get()) : ""; }

bool Conn::has_buffered() const {
  if (pos_ < filled_) return true;
  SSL* ssl = stream_.ssl();
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

IoResult<std::size_t> Conn::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (pos_ == filled_) {
    if (out.size() >= buf_.size()) return stream_.read_some(out);
    auto got = stream_.read_some(buf_);
    if (!got) return got;
    pos_ = 0;
    filled_ = *got;
    if (filled_ == 0) return 0;
  }
  std::size_t n = std::min(out.size(), filled_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<Socket> Conn::probe_socket() const {
  int fd = ::fcntl(stream_.fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Socket(fd);
}

}  // namespace kvoril_net
