/*
 * Moves bytes between a socket and its caller through stackable layers: plain recv and send, an
 * OpenSSL session that only touches memory buffers, and WebSocket framing over either. Reads pull
 * from the top, so a frame parser asks its inner side for bytes and a TLS read receives more
 * records when the session runs short. Writes go down the other way, framed first, then encrypted,
 * then sent. The TLS halves share one session and keep their records in order with numbered
 * tickets, while the WebSocket halves share just a close code. A TLS connection must finish its
 * handshake before either half can be built on it.
 */
#include "kvoril_server/mqtt/io.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kvoril_server::mqtt::io {
namespace {

constexpr std::size_t kTlsReadChunk = 16384;
constexpr std::size_t kWsReadChunk = 8192;
constexpr std::size_t kWsCompactAt = 65536;
constexpr std::size_t kFillChunk = 4096;

IoError invalid_data(std::string message) {
  return {IoError::Kind::InvalidData, std::move(message)};
}

// Builds the error from the oldest entry in this thread's OpenSSL queue, or from the preset text
// when the queue is empty. The rest of the queue is dropped so that it cannot be mistaken for the
// result of a later call.
IoError tls_error() {
  char text[256] = "tls: session failed";
  if (unsigned long code = ERR_get_error(); code != 0) {
    std::string s = "tls: ";
    ERR_error_string_n(code, text, sizeof text);
    s += text;
    ERR_clear_error();
    return invalid_data(s);
  }
  return invalid_data(text);
}

IoResult<std::size_t> recv_some(int fd, std::span<std::uint8_t> out) {
  while (true) {
    ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that interrupts the call is not a failure, so the receive is tried again. A result
    // of 0 passes through as the end of the stream.
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace

IoError IoError::from_errno(int err) {
  std::string text = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
  Kind kind = Kind::Other;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two numbers differ, because equal case labels do not compile. A
    // blocking receive whose SO_RCVTIMEO runs out reports this error, hence the TimedOut kind.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      kind = Kind::TimedOut;
      break;
    case ECONNRESET:
      kind = Kind::ConnectionReset;
      break;
    case ECONNABORTED:
      kind = Kind::ConnectionAborted;
      break;
    case EPIPE:
      kind = Kind::BrokenPipe;
      break;
    case EINVAL:
      kind = Kind::InvalidInput;
      break;
    default:
      break;
  }
  return {kind, std::move(text)};
}

IoResult<Socket> duplicate(const Socket& socket) { return duplicate(socket.fd()); }

IoResult<Socket> duplicate(int fd) {
  // The 3 is the lowest number the copy may get, which keeps it off standard input, output and
  // error even when one of those is free.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(IoError::from_errno(errno));
  return Socket(copy);
}

IoResult<void> set_socket_timeout(int fd, std::optional<std::chrono::nanoseconds> timeout) {
  timeval tv{};
  if (timeout) {
    // An all-zero timeval tells the kernel to wait without limit, so a zero duration passed on
    // would mean the opposite of what was asked. The zeroed tv is used on purpose when timeout is
    // absent.
    if (timeout->count() <= 0) {
      return std::unexpected(
          IoError{IoError::Kind::InvalidInput, "cannot set a 0 duration timeout"});
    }
    tv = kvoril_net::read_timeout_value(*timeout);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Loops because send may take only part of the data: if 4 of 10 bytes go out, the next round
// starts at the fifth with 6 left. After an error some of the bytes may already be on their way.
IoResult<void> send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer"});
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// --- plain and TLS sides

InnerRead InnerRead::plain(Socket socket) {
  InnerRead r;
  r.v_ = std::make_shared<const Socket>(std::move(socket));
  return r;
}
InnerRead InnerRead::tls(std::shared_ptr<TlsConn> conn) {
  InnerRead r;
  r.v_ = std::move(conn);
  return r;
}

IoResult<std::size_t> InnerRead::read(std::span<std::uint8_t> out) {
  if (auto* s = std::get_if<PlainSocket>(&v_)) return recv_some((*s)->fd(), out);
  return std::get<std::shared_ptr<TlsConn>>(v_)->read(out);
}

// A plain side keeps no bytes of its own, so readiness of the socket tells the caller all there is
// to know.
bool InnerRead::has_pending() {
  if (std::holds_alternative<PlainSocket>(v_)) return false;
  return std::get<std::shared_ptr<TlsConn>>(v_)->has_pending();
}

int InnerRead::socket_fd() const {
  if (const auto* s = std::get_if<PlainSocket>(&v_)) return (*s)->fd();
  return std::get<std::shared_ptr<TlsConn>>(v_)->read_fd();
}

IoResult<void> InnerRead::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  if (auto* s = std::get_if<PlainSocket>(&v_)) return set_socket_timeout((*s)->fd(), timeout);
  return std::get<std::shared_ptr<TlsConn>>(v_)->set_read_timeout(timeout);
}

InnerWrite InnerWrite::plain(Socket socket) {
  InnerWrite w;
  w.v_ = std::make_shared<const Socket>(std::move(socket));
  return w;
}

std::pair<InnerRead, InnerWrite> plain_halves(Socket socket) {
  InnerRead r;
  InnerWrite w;
  auto shared = std::make_shared<const Socket>(std::move(socket));
  w.v_ = shared;
  // The write half has to copy the pointer before this move empties it.
  r.v_ = std::move(shared);
  return {std::move(r), std::move(w)};
}
InnerWrite InnerWrite::tls(std::shared_ptr<TlsConn> conn) {
  InnerWrite w;
  w.v_ = std::move(conn);
  return w;
}

IoResult<void> InnerWrite::write_all(std::span<const std::uint8_t> bytes) {
  if (auto* s = std::get_if<PlainSocket>(&v_)) return send_all((*s)->fd(), bytes);
  return std::get<std::shared_ptr<TlsConn>>(v_)->write_all(bytes);
}

int InnerWrite::socket_fd() const {
  if (const auto* s = std::get_if<PlainSocket>(&v_)) return (*s)->fd();
  return std::get<std::shared_ptr<TlsConn>>(v_)->write_fd();
}

// Shutting down rather than closing wakes a reader blocked on the same socket, while the
// descriptor number stays valid until the last owner lets go.
void InnerWrite::close() {
  if (auto* s = std::get_if<PlainSocket>(&v_)) {
    ::shutdown((*s)->fd(), SHUT_RDWR);
    return;
  }
  std::get<std::shared_ptr<TlsConn>>(v_)->close();
}

// --- TLS

std::optional<std::shared_ptr<TlsConn>> TlsConn::accept(
    Socket socket, const kvoril_net::ServerConfig& config,
    std::chrono::steady_clock::time_point deadline) {
  State st;
  st.ssl.reset(SSL_new(config.ctx.get()));
  if (!st.ssl) {
    ERR_clear_error();
    return std::nullopt;
  }
  st.in = BIO_new(BIO_s_mem());
  st.out = BIO_new(BIO_s_mem());
  if (!st.in || !st.out) {
    BIO_free(st.in);
    BIO_free(st.out);
    return std::nullopt;
  }
  // An empty input buffer asks for more instead of reading as the end of the stream.
  BIO_set_mem_eof_return(st.in, -1);
  // The session owns both buffers from here on, so the later error returns free them along with
  // st.ssl.
  SSL_set_bio(st.ssl.get(), st.in, st.out);
  SSL_set_accept_state(st.ssl.get());

  std::vector<std::uint8_t> chunk(kTlsReadChunk);
  while (true) {
    ERR_clear_error();
    int rc = SSL_do_handshake(st.ssl.get());
    // The result is classified before any other OpenSSL call, since SSL_get_error also looks at
    // the thread's error queue.
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(st.ssl.get(), rc);
    Outgoing out = take_records(st, false);
    // Records are sent before the result is examined, so the last handshake messages, or the alert
    // explaining a failure, still reach the client.
    if (!out.records.empty() && !send_all(socket.fd(), out.records)) return std::nullopt;
    out.ticket.reset();
    if (rc == 1) break;
    if (err != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      return std::nullopt;
    }
    // Recomputed on each round so that a client sending a little at a time cannot stretch the
    // handshake: with 10 seconds allowed and 4 gone, the next receive waits at most 6.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    if (!set_socket_timeout(socket.fd(), left)) return std::nullopt;
    auto n = recv_some(socket.fd(), chunk);
    if (!n || *n == 0) return std::nullopt;
    BIO_write(st.in, chunk.data(), static_cast<int>(*n));
  }
  // The records already sent carry no ticket; writing resumes at ticket 0.
  st.next_ticket = 0;
  // The timeout belongs to the socket and would otherwise go on limiting reads after the
  // handshake.
  if (!set_socket_timeout(socket.fd(), std::nullopt)) return std::nullopt;
  // Both descriptors refer to the same connection, so a shutdown through the write one also ends a
  // receive blocked on the read one.
  auto write = duplicate(socket);
  if (!write) return std::nullopt;
  return std::make_shared<TlsConn>(std::move(st), std::move(socket), std::move(*write));
}

TlsConn::TlsConn(State state, Socket read, Socket write)
    : tls_("mqtt tls lock", std::move(state)),
      rsock_("mqtt rsock lock", std::move(read)),
      wsock_("mqtt wsock lock", WriteSock{std::move(write), 0}) {
  // The numbers are kept aside so that read_fd and write_fd need no lock; the sockets are not
  // replaced afterwards.
  write_fd_ = wsock_.lock()->socket.fd();
  read_fd_ = rsock_.lock()->fd();
}

// Counts both decrypted bytes and received bytes the session has not taken in yet. The second kind
// can be there right after the handshake, when the client's first data arrived with its last
// handshake message.
bool TlsConn::has_pending() {
  auto st = tls_.lock();
  return SSL_pending(st->ssl.get()) > 0 || BIO_ctrl_pending(st->in) > 0;
}

// The caller must hold the session lock, so that ticket numbers follow the order in which the
// records were produced. Each ticket handed out after the handshake must reach send_in_order, or
// the later ones wait forever.
TlsConn::Outgoing TlsConn::take_records(State& state, bool always) {
  Outgoing out;
  std::size_t pending = BIO_ctrl_pending(state.out);
  if (pending > 0) {
    out.records.resize(pending);
    int n = BIO_read(state.out, out.records.data(), static_cast<int>(pending));
    out.records.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (always || !out.records.empty()) out.ticket = state.next_ticket++;
  return out;
}

// If the reader holds ticket 4 and the writer ticket 5, the writer waits here even when it gets
// the socket lock first, because next_send is still 4.
IoResult<void> TlsConn::send_in_order(const Outgoing& out, bool then_shutdown) {
  if (!out.ticket) return {};
  auto sock = wsock_.lock();
  wsock_turn_.wait(sock, [&](const WriteSock& w) { return w.next_send == *out.ticket; });
  IoResult<void> result;
  if (!out.records.empty()) result = send_all(sock->socket.fd(), out.records);
  if (then_shutdown) ::shutdown(sock->socket.fd(), SHUT_RDWR);
  // The turn passes on even after a failed send, otherwise the threads holding later tickets would
  // never wake. All waiters are notified because each waits for a different number.
  ++sock->next_send;
  wsock_turn_.notify_all();
  return result;
}

// Tries to decrypt, sends whatever the session produced, and receives more only when the session
// asks for it. One thread may read at a time: between receiving a chunk and feeding it to the
// session no lock is held, so two readers could feed their chunks in the wrong order.
IoResult<std::size_t> TlsConn::read(std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> chunk;
  while (true) {
    Outgoing records;
    int n = 0;
    int err = SSL_ERROR_NONE;
    bool ended = false;
    {
      auto st = tls_.lock();
      ERR_clear_error();
      // SSL_read takes an int, so a larger buffer is offered only in part; the caller simply gets
      // fewer bytes.
      int len = static_cast<int>(std::min<std::size_t>(out.size(), 1u << 30));
      n = SSL_read(st->ssl.get(), out.data(), len);
      if (n <= 0) err = SSL_get_error(st->ssl.get(), n);
      ended = st->transport_ended;
      records = take_records(*st, false);
    }
    // Records the session produced (alerts, key updates) go out whatever the read gave.
    auto sent = send_in_order(records, false);
    // Decrypted bytes are returned even if the send above failed. That error is reported only once
    // the read would need the socket again.
    if (n > 0) return static_cast<std::size_t>(n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err != SSL_ERROR_WANT_READ) return std::unexpected(tls_error());
    if (ended) {
      return std::unexpected(IoError{IoError::Kind::UnexpectedEof,
                                     "peer closed connection without sending TLS close_notify"});
    }
    if (!sent) return std::unexpected(sent.error());
    chunk.resize(kTlsReadChunk);
    IoResult<std::size_t> got;
    {
      auto sock = rsock_.lock();
      got = recv_some(sock->fd(), chunk);
    }
    if (!got) return std::unexpected(got.error());
    auto st = tls_.lock();
    if (*got == 0) {
      // The first end of the transport reads as 0. A later read that still lacks input finds this
      // flag and fails instead of receiving again.
      st->transport_ended = true;
      return 0;
    }
    BIO_write(st->in, chunk.data(), static_cast<int>(*got));
  }
}

// Encrypts everything into the memory buffer under the session lock, then sends it as one batch
// under a single ticket, so records from other calls cannot fall between. The lock is released
// before the send, which may block. Empty input yields no records and no ticket.
IoResult<void> TlsConn::write_all(std::span<const std::uint8_t> bytes) {
  Outgoing records;
  {
    auto st = tls_.lock();
    while (!bytes.empty()) {
      ERR_clear_error();
      int len = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
      int n = SSL_write(st->ssl.get(), bytes.data(), len);
      if (n <= 0) return std::unexpected(tls_error());
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    records = take_records(*st, false);
  }
  return send_in_order(records, false);
}

void TlsConn::close() {
  Outgoing records;
  {
    auto st = tls_.lock();
    // SSL_shutdown runs once, since a second call would go on to look for the peer's close_notify.
    // A repeated close still shuts the socket down.
    if (!st->close_sent) {
      st->close_sent = true;
      ERR_clear_error();
      SSL_shutdown(st->ssl.get());
      ERR_clear_error();
    }
    // A ticket is taken even without records, so the shutdown waits its turn behind data that was
    // encrypted earlier.
    records = take_records(*st, true);
  }
  (void)send_in_order(records, true);
}

IoResult<void> TlsConn::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  // A reader blocked in a receive holds this lock, so the new timeout waits for that receive to
  // return.
  auto sock = rsock_.lock();
  return set_socket_timeout(sock->fd(), timeout);
}

// --- WebSocket

std::vector<std::uint8_t> ws_frame_header(std::uint64_t len) {
  // The first byte marks a final binary frame. A payload of 300 bytes gives 0x82, 126, 0x01, 0x2C;
  // one of 65536 needs the eight-byte length and a header of 10 bytes.
  std::vector<std::uint8_t> h = {0x82};
  if (len <= kMaxControlPayload) {
    h.push_back(static_cast<std::uint8_t>(len));
  } else if (len <= 0xFFFF) {
    h.push_back(126);
    h.push_back(static_cast<std::uint8_t>(len >> 8));
    h.push_back(static_cast<std::uint8_t>(len));
  } else {
    h.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      h.push_back(static_cast<std::uint8_t>(len >> shift));
  }
  return h;
}

WsRead::WsRead(InnerRead inner, std::vector<std::uint8_t> leftover, CloseCode code)
    : buf_(std::move(leftover)), inner_(std::move(inner)), code_(std::move(code)) {}

IoResult<void> WsRead::ensure(std::size_t count) {
  std::vector<std::uint8_t> chunk;
  while (buf_.size() - pos_ < count) {
    chunk.resize(kWsReadChunk);
    auto n = inner_.read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0)
      return std::unexpected(IoError{IoError::Kind::UnexpectedEof, "unexpected end of file"});
    // Dropping consumed bytes shifts the rest, so it waits until enough have piled up. Callers
    // must index from pos_ afresh after each ensure, as both the storage and pos_ may have
    // changed.
    if (pos_ > kWsCompactAt) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return {};
}

// Stores the code before failing, so that the write half's close frame tells the client 1002
// instead of 1000.
IoResult<void> WsRead::protocol_error(std::string message) {
  code_->store(kCloseProtocolError);
  return std::unexpected(invalid_data(std::move(message)));
}

IoResult<std::size_t> WsRead::deliver(std::span<std::uint8_t> out) {
  if (pos_ == buf_.size()) {
    if (auto ok = ensure(1); !ok) return std::unexpected(ok.error());
  }
  // Bounded by the frame, the caller's buffer and what has arrived, so a frame may take several
  // reads and need not fit in memory.
  std::size_t n = std::min<std::uint64_t>({payload_left_, out.size(), buf_.size() - pos_});
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = buf_[pos_ + i];
    // The index carries over between calls: after a read of 5 bytes from a frame of 10, the next
    // one starts with key_[5 % 4], which is key_[1].
    if (has_key_) b ^= key_[key_index_++ % 4];
    out[i] = b;
  }
  pos_ += n;
  payload_left_ -= n;
  return n;
}

IoResult<std::size_t> WsRead::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // Parses headers until a data frame with a payload turns up. When bytes of the current frame are
  // still owed, parsing is skipped and the read goes straight to deliver.
  while (payload_left_ == 0) {
    if (auto ok = ensure(2); !ok) return std::unexpected(ok.error());
    std::uint8_t b0 = buf_[pos_];
    std::uint8_t b1 = buf_[pos_ + 1];
    if ((b1 & 0x80) == 0) {
      auto e = protocol_error("unmasked client frame (RFC 6455 §5.1)");
      return std::unexpected(e.error());
    }
    std::size_t header = 2;
    std::uint64_t len = b1 & 0x7F;
    if (len == 126 || len == 127) {
      std::size_t extra = len == 126 ? 2 : 8;
      if (auto ok = ensure(header + extra); !ok) return std::unexpected(ok.error());
      len = 0;
      // Big-endian: the bytes 0x01 and 0x2C give 1, then 1 * 256 + 44 = 300.
      for (std::size_t i = 0; i < extra; ++i) len = len << 8 | buf_[pos_ + header + i];
      header += extra;
    }
    if (auto ok = ensure(header + 4); !ok) return std::unexpected(ok.error());
    std::memcpy(key_, &buf_[pos_ + header], 4);
    header += 4;
    // The position moves only once the whole header is buffered, so a read that times out before
    // this can be repeated and parses the same header again.
    pos_ += header;
    std::uint8_t opcode = b0 & 0x0F;
    switch (opcode) {
      case 0:
      case 1:
      case 2:
        // An empty data frame carries nothing; reading it as the end of the stream would drop
        // a client that is allowed to send one.
        payload_left_ = len;
        has_key_ = true;
        // Each frame brings its own key, and unmasking starts from its first byte.
        key_index_ = 0;
        break;
      case 8:
        return 0;
      case 9:
      case 10: {
        // Checked before buffering, so a control frame cannot make the buffer grow to a length the
        // client picked.
        if (len > kMaxControlPayload) {
          auto e = protocol_error("control frame over 125 bytes (RFC 6455 §5.5)");
          return std::unexpected(e.error());
        }
        if (auto ok = ensure(static_cast<std::size_t>(len)); !ok)
          return std::unexpected(ok.error());
        pos_ += static_cast<std::size_t>(len);
        break;
      }
      default: {
        auto e = protocol_error("");
        return std::unexpected(e.error());
      }
    }
  }
  return deliver(out);
}

IoResult<void> WsWrite::write_all(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> frame = ws_frame_header(bytes.size());
  // Header and payload go down in one write, so another write cannot land between them. An empty
  // payload still sends the two-byte frame 0x82, 0x00.
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return inner_.write_all(frame);
}

void WsWrite::close() {
  std::uint16_t code = code_->load();
  // A final close frame with a two-byte payload, the code in big-endian: 1002 is 0x03EA and goes
  // out as 0x03, 0xEA.
  const std::uint8_t frame[4] = {0x88, 0x02, static_cast<std::uint8_t>(code >> 8),
                                 static_cast<std::uint8_t>(code)};
  (void)inner_.write_all(frame);
  inner_.close();
}

// --- halves

IoResult<std::size_t> ReadHalf::read(std::span<std::uint8_t> out) {
  if (auto* inner = std::get_if<InnerRead>(&v_)) return inner->read(out);
  return std::get<std::unique_ptr<WsRead>>(v_)->read(out);
}

bool ReadHalf::has_pending() {
  if (auto* inner = std::get_if<InnerRead>(&v_)) return inner->has_pending();
  return std::get<std::unique_ptr<WsRead>>(v_)->has_pending();
}

int ReadHalf::socket_fd() const {
  if (const auto* inner = std::get_if<InnerRead>(&v_)) return inner->socket_fd();
  return std::get<std::unique_ptr<WsRead>>(v_)->socket_fd();
}

IoResult<void> ReadHalf::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  if (auto* inner = std::get_if<InnerRead>(&v_)) return inner->set_read_timeout(timeout);
  return std::get<std::unique_ptr<WsRead>>(v_)->set_read_timeout(timeout);
}

IoResult<void> WriteHalf::write_all(std::span<const std::uint8_t> bytes) {
  if (auto* inner = std::get_if<InnerWrite>(&v_)) return inner->write_all(bytes);
  return std::get<WsWrite>(v_).write_all(bytes);
}

int WriteHalf::socket_fd() const {
  if (const auto* inner = std::get_if<InnerWrite>(&v_)) return inner->socket_fd();
  return std::get<WsWrite>(v_).socket_fd();
}

void WriteHalf::close() {
  // A connection without WebSocket goes straight to the transport's close; otherwise the close
  // frame has to go out first, while the socket can still send.
  if (auto* inner = std::get_if<InnerWrite>(&v_)) return inner->close();
  std::get<WsWrite>(v_).close();
}

bool BufHalf::fill() {
  std::uint8_t chunk[kFillChunk];
  auto n = half->read(chunk);
  if (!n || *n == 0) return false;
  // Only the bytes actually read are appended, and what earlier calls gathered stays in front of
  // them.
  buf.insert(buf.end(), chunk, chunk + *n);
  return true;
}

}  // namespace kvoril_server::mqtt::io
