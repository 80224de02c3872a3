#pragma once
// One TCP connection of the system, plain or under TLS, and the same with a read buffer.
//
// A Stream owns its socket and, for TLS, the session on it; dropping a TLS stream sends the
// closing alert (errors ignored) before the socket is closed. Streams are blocking and belong to
// one thread at a time.

#include <openssl/types.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_proto/frame.h"

namespace kvoril_net {

using kvoril_proto::frame::IoError;
using kvoril_proto::frame::IoResult;

// An I/O error from errno, with the system's text and its number: "Connection refused (os error
// 111)". EINTR becomes the Interrupted kind, EAGAIN a time-out.
IoError os_error(int err);

// A listener that could not be bound, named by the address it was given and what it serves:
// "cannot listen on 127.0.0.1:7000 (binary): Address already in use (os error 98)".
IoError listen_failed(std::string_view address, std::string_view what, const IoError& cause);

// A peer's socket address: IP text (without brackets) and port.
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;
  bool is_v6 = false;
  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr_storage& sa);
};

// Closes a socket once; movable.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Disables Nagle's algorithm; failures are ignored.
void set_nodelay(int fd);
// SO_RCVTIMEO; nothing clears it. A zero duration is refused (invalid input); under one
// microsecond becomes one microsecond.
IoResult<void> set_socket_read_timeout(int fd, std::optional<std::chrono::nanoseconds> timeout);
// The socket option value of a positive duration: whole seconds (capped) and microseconds.
timeval read_timeout_value(std::chrono::nanoseconds timeout);

struct SslDeleter {
  void operator()(SSL* ssl) const;
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

class Stream : public kvoril_proto::frame::Reader, public kvoril_proto::frame::Writer {
 public:
  enum class Kind { Plain, TlsClient, TlsServer };

  static Stream plain(Socket socket) { return Stream(Kind::Plain, std::move(socket), nullptr); }
  // A TLS session whose handshake has finished on `socket`.
  static Stream tls(Kind kind, Socket socket, SslPtr ssl) {
    return Stream(kind, std::move(socket), std::move(ssl));
  }

  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& o) noexcept;
  ~Stream() override;

  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> data) override;
  IoResult<void> flush() override;

  IoResult<SocketAddr> peer_addr() const;
  Kind kind() const { return kind_; }
  int fd() const { return socket_.fd(); }
  // The TLS session, null for plain streams.
  SSL* ssl() const { return ssl_.get(); }
  // The negotiated protocol ("TLSv1.3"), empty for plain streams.
  std::string tls_version() const;

 private:
  Stream(Kind kind, Socket socket, SslPtr ssl)
      : kind_(kind), socket_(std::move(socket)), ssl_(std::move(ssl)) {}
  void close_tls();

  Kind kind_ = Kind::Plain;
  Socket socket_;
  SslPtr ssl_;
};

// A Stream with a read buffer; writes go straight to the stream.
class Conn : public kvoril_proto::frame::Reader, public kvoril_proto::frame::Writer {
 public:
  Conn(Stream stream, std::size_t capacity) : stream_(std::move(stream)), buf_(capacity) {}

  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    return stream_.write_some(data);
  }
  IoResult<void> flush() override { return stream_.flush(); }

  // A duplicate of the socket's descriptor (close-on-exec, lowest free number from 3 up); the
  // caller owns it.
  IoResult<Socket> probe_socket() const;
  IoResult<void> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) {
    return set_socket_read_timeout(stream_.fd(), timeout);
  }
  Stream& stream() { return stream_; }
  // Bytes already read from the socket (or decrypted by TLS) and not yet taken: a wait for the
  // descriptor to become readable would not see them.
  bool has_buffered() const;

 private:
  Stream stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace kvoril_net
