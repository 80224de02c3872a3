/*
 * Turns an accepted socket into the read and write halves of an MQTT stream, deciding by the
 * peer's first bytes between raw MQTT, TLS and a WebSocket upgrade. open_transport fixes one
 * absolute deadline and passes it to each step: the peek, the TLS accept and, through arm, the
 * reads of the head. Separately, HandshakeWatch keeps duplicated sockets with their deadlines;
 * watch and cancel edit that map while run waits for the earliest one, all under the mutex of
 * state_.
 */
#include "kvoril_server/mqtt/conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kvoril_server::mqtt::conn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;

// The first byte without consuming it, waiting at most until the deadline.
std::optional<std::uint8_t> peek_first(int fd, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The cast above dropped a fraction of a millisecond: with 2.7 ms left, left is 2 and poll
    // gets 3, so it does not wake ahead of the deadline. The cap keeps the value inside an int.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    std::uint8_t b = 0;
    // Peeking leaves the byte for whichever reader takes over. MSG_DONTWAIT keeps a wake-up
    // without data from blocking past the deadline: it gives EAGAIN and the loop waits again.
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) return b;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return std::nullopt;
  }
}

// Sets the time left until the deadline as the read timeout; false once it has passed.
bool arm(io::InnerRead& half, Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return false;
  (void)half.set_read_timeout(left);
  return true;
}

}  // namespace

std::uint64_t HandshakeWatch::watch(int fd, Clock::time_point at) {
  auto dup = io::duplicate(fd);
  if (!dup) return 0;
  auto st = state_.lock();
  std::uint64_t ticket = st->next++;
  st->entries.emplace(ticket, Entry{at, std::move(*dup)});
  // Every connection gets the same limit, so a newcomer's deadline is almost never the first:
  // the watcher is woken only when it is, instead of once per connection.
  if (!st->first || at < *st->first) {
    // Must change before the notify: run goes on waiting unless first differs from the value it
    // slept on.
    st->first = at;
    changed_.notify_all();
  }
  return ticket;
}

void HandshakeWatch::cancel(std::uint64_t ticket) {
  if (ticket == 0) return;
  // Declared before the lock, hence destroyed after it: the duplicate is closed with the mutex
  // already released.
  kvoril_net::Socket gone;
  auto st = state_.lock();
  if (auto it = st->entries.find(ticket); it != st->entries.end()) {
    gone = std::move(it->second.socket);
    st->entries.erase(it);
  }
}

void HandshakeWatch::run() {
  auto st = state_.lock();
  while (true) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = st->entries.begin(); it != st->entries.end();) {
      if (it->second.at <= now) {
        ::shutdown(it->second.socket.fd(), SHUT_RDWR);
        it = st->entries.erase(it);
        continue;
      }
      if (!next || it->second.at < *next) next = it->second.at;
      ++it;
    }
    st->first = next;
    auto wait = next ? *next - now : std::chrono::nanoseconds(std::chrono::hours(1));
    // The mutex is released while waiting. A cancelled entry does not wake the loop; it wakes at
    // the old time, finds that entry gone and picks the next deadline.
    changed_.wait_for(st, wait, [next](State& s) { return s.first != next; });
  }
}

ActiveConnection::ActiveConnection(metrics::HotMetrics* metrics) : metrics_(metrics) {
  if (metrics_) {
    metrics_->connections_total(metrics::Endpoint::Mqtt).add(1);
    metrics_->connections_active(metrics::Endpoint::Mqtt).raise();
  }
}

ActiveConnection::~ActiveConnection() {
  if (metrics_) metrics_->connections_active(metrics::Endpoint::Mqtt).lower();
}

std::optional<Transport> open_transport(kvoril_net::Socket socket,
                                        const TransportSetting& setting) {
  const Clock::time_point deadline = Clock::now() + setting.handshake_limit;
  if (!setting.nodelay_inherited) kvoril_net::set_nodelay(socket.fd());
  const std::optional<tls::ServerTls>* tls = setting.tls;
  bool has_tls = tls && tls->has_value();

  std::optional<io::InnerRead> read;
  std::optional<io::InnerWrite> write;
  bool use_tls = false;
  if (has_tls) {
    auto first = peek_first(socket.fd(), deadline);
    // An empty result, from silence or a closed peer, also differs from 0x16 and takes the plain
    // route where plain is allowed; the reads below then fail.
    if (first == kTlsHandshakeRecord) {
      use_tls = true;
    } else if (setting.tls_listener || (*tls)->mode == kvoril_config::ClientTlsMode::required) {
      return std::nullopt;
    }
  } else if (setting.tls_listener) {
    return std::nullopt;
  }
  if (use_tls) {
    auto conn = io::TlsConn::accept(std::move(socket), *(*tls)->config, deadline);
    if (!conn) return std::nullopt;
    read.emplace(io::InnerRead::tls(*conn));
    write.emplace(io::InnerWrite::tls(*conn));
  } else {
    auto [r, w] = io::plain_halves(std::move(socket));
    read.emplace(std::move(r));
    write.emplace(std::move(w));
  }
  // Created after the TLS accept, so a connection refused or failed there is not counted; a return
  // below without a Transport lowers the gauge again.
  ActiveConnection active(setting.metrics);

  if (!arm(*read, deadline)) return std::nullopt;
  io::BufHalf head{{}, &*read};
  if (!head.fill()) return std::nullopt;
  if (head.buf[0] != 'G') {
    return Transport{io::ReadHalf(std::move(*read)), io::WriteHalf(std::move(*write)),
                     std::move(head.buf), std::move(active), deadline};
  }
  std::optional<std::size_t> end;
  while (!(end = ws::head_end(head.buf))) {
    if (head.buf.size() > ws::kMaxHead) return std::nullopt;
    if (!arm(*read, deadline) || !head.fill()) return std::nullopt;
  }
  auto request =
      ws::parse_head(std::string_view(reinterpret_cast<const char*>(head.buf.data()), *end));
  ws::Answer answer = ws::choose_answer(request, setting.origins);
  std::string text = ws::answer_text(answer, request);
  auto sent =
      write->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (answer != ws::Answer::Switching || !sent) {
    write->close();
    return std::nullopt;
  }
  // Bytes behind the head are already WebSocket frames, so they go to WsRead to be unframed, and
  // carried stays empty.
  std::vector<std::uint8_t> leftover(head.buf.begin() + static_cast<std::ptrdiff_t>(*end),
                                     head.buf.end());
  auto code = std::make_shared<std::atomic<std::uint16_t>>(io::kCloseNormal);
  return Transport{
      io::ReadHalf(std::make_unique<io::WsRead>(std::move(*read), std::move(leftover), code)),
      io::WriteHalf(io::WsWrite(std::move(*write), code)),
      {},
      std::move(active),
      deadline,
      true};
}

}  // namespace kvoril_server::mqtt::conn
