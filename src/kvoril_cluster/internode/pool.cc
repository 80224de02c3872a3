/*
 * Sends requests to peers over pooled or newly made connections and refuses peers whose repeated
 * failures opened their breaker. A connection has one owner at a time: the idle list, a running
 * call or a Pending. It returns to the list only after its answer was read whole, so no late
 * answer can be taken for the next request's. Breakers, idle lists and member ids each have their
 * own lock, and none is held during network I/O.
 */
#include "kvoril_cluster/internode/pool.h"

#include <limits>

#include "base/thread.h"
#include "kvoril_cluster/transport/message_frame.h"

namespace kvoril_cluster::internode {

// A decoded answer can still count as a failure. Err "busy: queue full" matches, Err "node busy"
// does not, while "shedding writes" matches anywhere in the text.
bool is_busy_answer(const Response& response) {
  const auto* err = std::get_if<Response::Err>(&response.kind);
  return err != nullptr &&
         (err->text.starts_with("busy") || err->text.find("shedding writes") != std::string::npos);
}

IoResult<Response> Pending::finish() {
  if (!conn_) base::stop_thread("Pending::finish called twice");
  // Moving the connection out first makes finish single-use, and a failed receive then closes it
  // on return instead of pooling it.
  Conn conn = std::move(*conn_);
  conn_.reset();
  auto response = pool_->recv_clocked(conn, peer_, sent_ms_);
  if (!response) {
    pool_->record_err(peer_);
    return response;
  }
  pool_->record_answer(peer_, *response);
  pool_->put(peer_, std::move(conn));
  return response;
}

// Gives -1 once finished or abandoned, an entry that poll ignores.
int Pending::fd() { return conn_ ? conn_->fd() : -1; }

// Input already buffered does not make fd() readable, so a caller that polls must ask here before
// it blocks.
bool Pending::buffered() { return conn_ && conn_->io().has_buffered(); }

// The connection is closed, not pooled, because its answer is still outstanding. Does nothing
// after finish.
void Pending::abandon(bool failed) {
  if (!conn_) return;
  conn_.reset();
  if (failed) pool_->record_err(peer_);
}

Pool::Pool(std::shared_ptr<const transport::Authenticator> authenticator, Now now)
    : authenticator_(std::move(authenticator)), now_(std::move(now)) {}

IoError Pool::circuit_open(const std::string& peer) const {
  return {IoError::Kind::ConnectionRefused,
          "peer " + peer + " suspended after repeated failures (circuit open)"};
}

// Once the open period has passed, calls go through again but the count stays: one more failure
// reopens the breaker at once, and only a recorded success clears it.
bool Pool::breaker_open(const std::string& peer) {
  auto map = breakers_.lock();
  auto it = map->find(peer);
  return it != map->end() && it->second.failures >= kBreakerThreshold &&
         now_() - it->second.last_failure < kBreakerOpenFor;
}

void Pool::record_err(const std::string& peer) {
  const auto now = now_();
  auto map = breakers_.lock();
  auto& entry = (*map)[peer];
  // Saturates, since wrapping to 0 would close the breaker of a failing peer.
  if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
  entry.last_failure = now;
}

void Pool::record_ok(const std::string& peer) { breakers_.lock()->erase(peer); }

void Pool::record_answer(const std::string& peer, const Response& response) {
  if (is_busy_answer(response)) {
    record_err(peer);
  } else {
    record_ok(peer);
  }
}

// Hands out the most recently returned connection without testing it, so callers must expect it to
// be dead.
std::optional<Conn> Pool::take_idle(const std::string& peer) {
  auto map = idle_.lock();
  auto it = map->find(peer);
  if (it == map->end() || it->second.empty()) return std::nullopt;
  Conn conn = std::move(it->second.back());
  it->second.pop_back();
  return conn;
}

void Pool::put(const std::string& peer, Conn conn) {
  std::optional<Conn> surplus;
  {
    auto map = idle_.lock();
    auto& list = (*map)[peer];
    if (list.size() >= kMaxIdlePerPeer) {
      surplus = std::move(conn);
    } else {
      list.push_back(std::move(conn));
    }
  }
  // The surplus connection closes here, outside the lock.
}

std::size_t Pool::idle_count(const std::string& peer) {
  auto map = idle_.lock();
  auto it = map->find(peer);
  return it == map->end() ? 0 : it->second.size();
}

void Pool::purge(const std::string& peer) {
  // Declared before the lock, so the connections close after it is released.
  std::vector<Conn> stale;
  {
    auto map = idle_.lock();
    if (auto it = map->find(peer); it != map->end()) stale.swap(it->second);
  }
}

void Pool::set_member_ids(const std::vector<std::pair<std::string, std::string>>& members) {
  std::unordered_map<std::string, std::string> by_addr;
  for (const auto& [id, addr] : members) by_addr[addr] = id;
  // Replaces the whole map, so members no longer listed are forgotten; if two ids share an
  // address, the later one wins.
  member_ids_.lock()->swap(by_addr);
}

std::string Pool::member_id_of(const std::string& peer) {
  auto map = member_ids_.lock();
  auto it = map->find(peer);
  return it == map->end() ? peer : it->second;
}

// Records its own failures but leaves success to the caller: call counts a busy answer against the
// peer, call_timeout does not.
IoResult<std::pair<Conn, Response>> Pool::fresh_roundtrip(
    const std::string& peer, const Request& request,
    std::optional<std::chrono::nanoseconds> timeout) {
  auto conn = authenticator_->connect(peer, timeout, member_id_of(peer));
  if (!conn) {
    record_err(peer);
    return std::unexpected(conn.error());
  }
  auto sent = send_clocked(*conn, request);
  auto response = sent ? recv_clocked(*conn, peer, *sent)
                       : IoResult<Response>(std::unexpected(sent.error()));
  if (!response) {
    record_err(peer);
    return std::unexpected(response.error());
  }
  return std::pair<Conn, Response>(std::move(*conn), std::move(*response));
}

IoResult<std::uint64_t> Pool::send_clocked(Conn& conn, const Request& request) {
  std::optional<ClockStamp> mine;
  if (clock_.stamp) mine = clock_.stamp();
  // Read before the write, so the span from sent to received covers the whole exchange.
  const std::uint64_t sent = kvoril_storage::hlc::now_wall_ms();
  if (auto w = transport::write_message_frame(conn, request, mine ? &*mine : nullptr); !w) {
    return std::unexpected(w.error());
  }
  return sent;
}

IoResult<Response> Pool::recv_clocked(Conn& conn, const std::string& peer,
                                      std::uint64_t sent_ms) {
  std::optional<ClockStamp> theirs;
  auto response = transport::conn_recv_response(conn, &theirs);
  if (response && theirs && clock_.heard) {
    clock_.heard(peer, *theirs, sent_ms, kvoril_storage::hlc::now_wall_ms());
  }
  return response;
}

IoResult<Response> Pool::roundtrip(Conn& conn, const Request& request) {
  if (auto w = transport::write_message_frame(conn, request); !w) return std::unexpected(w.error());
  return transport::conn_recv_response(conn);
}

IoResult<Response> Pool::call(const std::string& peer, const Request& request, bool resend) {
  if (breaker_open(peer)) return std::unexpected(circuit_open(peer));
  if (auto idle = take_idle(peer)) {
    const auto written = send_clocked(*idle, request);
    auto response = written ? recv_clocked(*idle, peer, *written)
                            : IoResult<Response>(std::unexpected(written.error()));
    if (response) {
      record_answer(peer, *response);
      put(peer, std::move(*idle));
      return response;
    }
    // A dead idle connection says the peer restarted or dropped it: its siblings are as stale.
    purge(peer);
    // The request went out but no answer came, so the peer may have applied it; without resend it
    // must not be sent twice. A failed write goes on to a fresh connection either way, and then
    // only that attempt's outcome reaches the breaker.
    if (written && !resend) {
      record_err(peer);
      return std::unexpected(response.error());
    }
  }
  auto done = fresh_roundtrip(peer, request, std::nullopt);
  if (!done) return std::unexpected(done.error());
  record_answer(peer, done->second);
  put(peer, std::move(done->first));
  return std::move(done->second);
}

// Unlike call, does not retry when an idle connection turns out dead: the failed write is recorded
// and returned.
IoResult<Pending> Pool::call_begin(const std::string& peer, const Request& request) {
  if (breaker_open(peer)) return std::unexpected(circuit_open(peer));
  std::optional<Conn> conn = take_idle(peer);
  if (!conn) {
    auto fresh = authenticator_->connect(peer, std::nullopt, member_id_of(peer));
    if (!fresh) {
      record_err(peer);
      return std::unexpected(fresh.error());
    }
    conn = std::move(*fresh);
  }
  auto sent = send_clocked(*conn, request);
  if (!sent) {
    record_err(peer);
    return std::unexpected(sent.error());
  }
  // The Pending keeps a plain pointer to this pool, which must outlive it.
  return Pending(peer, std::move(*conn), this, *sent);
}

// Skips the breaker check and the idle list, so it can reach a suspended peer; its connection
// closes on return.
IoResult<Response> Pool::call_timeout(const std::string& peer, const Request& request,
                                      std::chrono::nanoseconds timeout) {
  auto done = fresh_roundtrip(peer, request, timeout);
  if (!done) return std::unexpected(done.error());
  record_ok(peer);  // whatever the answer: a probe that got through closes the breaker
  return std::move(done->second);
}

}  // namespace kvoril_cluster::internode
