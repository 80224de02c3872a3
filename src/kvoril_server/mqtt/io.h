#pragma once
// The two halves of one MQTT connection, over plain TCP, TLS, or WebSocket over either.
//
// The connection thread reads; the session writer writes. Plain TCP reads and writes the accepted
// socket, which closes when both halves are gone. TLS shares one object between both halves: the
// session state behind "mqtt tls lock", the read socket behind "mqtt rsock lock" and the write
// socket behind "mqtt wsock lock", never two of them held at once, so a reader blocked on the
// socket never holds the session state and the writer encrypts and sends meanwhile.
//
// WebSocket frames (client to server, masked; server to client, unmasked):
//   byte 0  FIN | RSV1-3 | opcode (0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong)
//   byte 1  MASK | length 0-125, or 126 + u16 big-endian, or 127 + u64 big-endian
//   4-byte masking key when MASK is set, then the payload
// Every data frame's payload joins one byte stream; control frames are at most 125 bytes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync.h"
#include "kvoril_net/stream.h"
#include "kvoril_net/tls.h"

namespace kvoril_server::mqtt::io {

using kvoril_net::Socket;

struct IoError {
  enum class Kind : std::uint8_t {
    UnexpectedEof,
    TimedOut,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
    InvalidData,
    InvalidInput,
    WriteZero,
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;

  // "Connection reset by peer (os error 104)", with the kind the error number stands for.
  static IoError from_errno(int err);
  const std::string& to_string() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::size_t kMaxControlPayload = 125;

// The WebSocket close code both halves share: 1000 until the reader meets a protocol error.
using CloseCode = std::shared_ptr<std::atomic<std::uint16_t>>;

// Duplicates a descriptor (close-on-exec).
IoResult<Socket> duplicate(const Socket& socket);
IoResult<Socket> duplicate(int fd);
// SO_RCVTIMEO; a zero duration is "cannot set a 0 duration timeout", absent clears it.
IoResult<void> set_socket_timeout(int fd, std::optional<std::chrono::nanoseconds> timeout);
// Sends every byte without SIGPIPE; a send taking nothing is "failed to write whole buffer".
IoResult<void> send_all(int fd, std::span<const std::uint8_t> bytes);
// The bytes the peer of a TCP socket has acknowledged so far; none for another socket.
std::optional<std::uint64_t> bytes_acked(int fd);

class TlsConn;
class InnerRead;
class InnerWrite;

// Both halves of a plain connection, sharing its one descriptor: it closes with the later half.
std::pair<InnerRead, InnerWrite> plain_halves(Socket socket);

// The descriptor of a plain side, shared when both halves use it.
using PlainSocket = std::shared_ptr<const Socket>;

// A plain or TLS read side.
class InnerRead {
 public:
  static InnerRead plain(Socket socket);
  static InnerRead tls(std::shared_ptr<TlsConn> conn);
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  IoResult<void> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout);
  // Input a read can return without the socket: TLS records received or decrypted already.
  bool has_pending();
  // The socket whose readiness means more input.
  int socket_fd() const;

 private:
  friend std::pair<InnerRead, InnerWrite> plain_halves(Socket socket);
  std::variant<PlainSocket, std::shared_ptr<TlsConn>> v_;
};

// A plain or TLS write side.
class InnerWrite {
 public:
  static InnerWrite plain(Socket socket);
  static InnerWrite tls(std::shared_ptr<TlsConn> conn);
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  // Plain: shut down both directions. TLS: close_notify, then the same. Errors are ignored.
  void close();
  // The descriptor the bytes go out on; open as long as this object is.
  int socket_fd() const;

 private:
  friend std::pair<InnerRead, InnerWrite> plain_halves(Socket socket);
  std::variant<PlainSocket, std::shared_ptr<TlsConn>> v_;
};

// The read state of a WebSocket connection: frames in, the data payload bytes out.
class WsRead {
 public:
  // `leftover` is what arrived behind the upgrade request.
  WsRead(InnerRead inner, std::vector<std::uint8_t> leftover, CloseCode code);
  // 0 at a close frame; an unmasked frame, an unknown opcode or an over-long control frame set
  // the close code to 1002 and fail.
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // Buffers until at least `count` unread bytes are there.
  IoResult<void> ensure(std::size_t count);
  IoResult<void> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) {
    return inner_.set_read_timeout(timeout);
  }
  bool has_pending() { return pos_ < buf_.size() || inner_.has_pending(); }
  int socket_fd() const { return inner_.socket_fd(); }

 private:
  IoResult<std::size_t> deliver(std::span<std::uint8_t> out);
  IoResult<void> protocol_error(std::string message);

  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  InnerRead inner_;
  CloseCode code_;
  std::uint64_t payload_left_ = 0;
  std::uint8_t key_[4] = {};
  bool has_key_ = false;
  std::size_t key_index_ = 0;
};

// The write side of a WebSocket connection: one binary frame per write.
class WsWrite {
 public:
  WsWrite(InnerWrite inner, CloseCode code) : inner_(std::move(inner)), code_(std::move(code)) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  // A close frame with the shared code, then the inner close.
  void close();
  int socket_fd() const { return inner_.socket_fd(); }

 private:
  InnerWrite inner_;
  CloseCode code_;
};

// The unmasked server frame header of a binary frame of `len` payload bytes.
std::vector<std::uint8_t> ws_frame_header(std::uint64_t len);

class ReadHalf {
 public:
  explicit ReadHalf(InnerRead inner) : v_(std::move(inner)) {}
  explicit ReadHalf(std::unique_ptr<WsRead> ws) : v_(std::move(ws)) {}
  // At most out.size() bytes; 0 is the end of the stream.
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  IoResult<void> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout);
  // Bytes held above the socket (frames, records) that a read would return, or start on,
  // without the socket becoming readable.
  bool has_pending();
  int socket_fd() const;

 private:
  std::variant<InnerRead, std::unique_ptr<WsRead>> v_;
};

class WriteHalf {
 public:
  explicit WriteHalf(InnerWrite inner) : v_(std::move(inner)) {}
  explicit WriteHalf(WsWrite ws) : v_(std::move(ws)) {}
  // Every byte, or an error; under WebSocket exactly one frame.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  void close();
  int socket_fd() const;

 private:
  std::variant<InnerWrite, WsWrite> v_;
};

// A buffer filled from a read half, for looking at the first bytes of a connection.
struct BufHalf {
  std::vector<std::uint8_t> buf;
  InnerRead* half;
  std::size_t consumed = 0;
  // One read of up to 4096 bytes appended to buf; false at the end of the stream or an error.
  bool fill();
};

// The TLS object shared by both halves of a TLS connection: a server session over two memory
// buffers, fed from the read socket and drained onto the write socket.
class TlsConn {
 public:
  // Runs the server handshake on `socket` by blocking reads and writes, each read bounded by
  // what is left until `deadline`; then the socket and its duplicate become the read and write
  // sockets. Nothing on any failure (the socket is closed).
  static std::optional<std::shared_ptr<TlsConn>> accept(
      Socket socket, const kvoril_net::ServerConfig& config,
      std::chrono::steady_clock::time_point deadline);

  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  void close();
  IoResult<void> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout);
  bool has_pending();
  int read_fd() const { return read_fd_; }
  // Read without the write socket's lock, which a blocked send holds.
  int write_fd() const { return write_fd_; }

  struct State {
    kvoril_net::SslPtr ssl;
    BIO* in = nullptr;   // records received, owned by ssl
    BIO* out = nullptr;  // records to send, owned by ssl
    bool transport_ended = false;
    bool close_sent = false;
    std::uint64_t next_ticket = 0;
  };
  struct WriteSock {
    Socket socket;
    std::uint64_t next_send = 0;
  };

  TlsConn(State state, Socket read, Socket write);

 private:
  // Records taken out under "mqtt tls lock" get a ticket there and go out on the write socket in
  // ticket order, so the wire keeps the order the session produced them in.
  struct Outgoing {
    std::vector<std::uint8_t> records;
    std::optional<std::uint64_t> ticket;  // none: nothing to send
  };
  // `always`: a ticket even with nothing to send, to order what follows the send.
  static Outgoing take_records(State& state, bool always);
  IoResult<void> send_in_order(const Outgoing& out, bool then_shutdown);

  base::Mutex<State> tls_;
  base::Mutex<Socket> rsock_;
  base::Mutex<WriteSock> wsock_;
  base::Condvar wsock_turn_;
  int write_fd_ = -1;
  int read_fd_ = -1;
};

}  // namespace kvoril_server::mqtt::io
