#pragma once
// The client side of the internode protocol: authenticated connections kept per peer for reuse,
// and a circuit breaker per peer that refuses calls for a while after repeated failures. Peers
// are named by their address text exactly as the caller gives it.
//
// Breaker: closed (fewer than 3 consecutive failures), open (3 or more, the last under 10 s ago:
// call and call_begin refuse without any I/O), trial (3 or more, the last 10 s or more ago: calls
// go through; a failure opens it for another 10 s). Any success removes the peer's entry. A busy
// answer ("busy…" or "…shedding writes…") is returned to the caller but counts as a failure.
//
// Fresh connections wait at most transport::kDefaultConnectLimit (2 s) for the peer to accept, so
// a peer behind a partition that drops packets costs a call that long, not the system's SYN
// retries; the breaker then refuses further calls at once.
//
// "pool lock" guards the idle lists and "breaker lock" the breakers; they are held only while
// their map is read or changed, never during I/O and never together.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_cluster/internode/clock_trailer.h"
#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_cluster/transport/conn.h"

namespace kvoril_cluster::internode {

using transport::Conn;
using transport::IoError;
using transport::IoResult;

inline constexpr std::size_t kMaxIdlePerPeer = 32;
inline constexpr std::uint32_t kBreakerThreshold = 3;
inline constexpr std::chrono::seconds kBreakerOpenFor{10};

// An Err response that the peer gave because it is overloaded.
bool is_busy_answer(const Response& response);

class Pool;

// How the pool's calls carry clocks: every request goes out with `stamp()` as its trailer, and
// each answer's trailer is handed to `heard` with this member's wall clock (ms) when the request
// was written and when the answer was read. Either may be empty.
struct ClockHooks {
  std::function<ClockStamp()> stamp;
  std::function<void(const std::string& peer, const ClockStamp& theirs, std::uint64_t sent_ms,
                     std::uint64_t received_ms)>
      heard;
};

// A request that has been sent and whose response has not been read yet. Dropping it without
// finish closes its connection and records nothing.
class Pending {
 public:
  // A moved-from Pending holds no connection, so finishing it stops the thread like a second
  // finish.
  Pending(Pending&& o) noexcept
      : peer_(std::move(o.peer_)),
        conn_(std::exchange(o.conn_, std::nullopt)),
        pool_(o.pool_),
        sent_ms_(o.sent_ms_) {}
  Pending& operator=(Pending&& o) noexcept {
    peer_ = std::move(o.peer_);
    conn_ = std::exchange(o.conn_, std::nullopt);
    pool_ = o.pool_;
    sent_ms_ = o.sent_ms_;
    return *this;
  }
  ~Pending() = default;

  // Reads the response; a second finish stops the thread.
  IoResult<Response> finish();
  // The connection's descriptor, to wait for the answer with others; -1 once finished.
  int fd();
  // Whether part of the answer was already read into the connection's buffers.
  bool buffered();
  const std::string& peer() const { return peer_; }
  // Gives the call up unanswered: the connection closes. With `failed`, the peer's breaker counts
  // a failure, as a receive that timed out would; a call given up only because the caller had
  // enough elsewhere says nothing about the peer.
  void abandon(bool failed);

 private:
  friend class Pool;
  Pending(std::string peer, Conn conn, Pool* pool, std::uint64_t sent_ms)
      : peer_(std::move(peer)), conn_(std::move(conn)), pool_(pool), sent_ms_(sent_ms) {}

  std::string peer_;
  std::optional<Conn> conn_;
  Pool* pool_;
  std::uint64_t sent_ms_ = 0;
};

class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit Pool(
      std::shared_ptr<const transport::Authenticator> authenticator,
      Now now = [] { return Clock::now(); });
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Request and response over a pooled connection. A failure on a reused idle connection closes
  // every idle connection to the peer and is tried once more on a fresh one, unrecorded. With
  // `resend` false it is not tried again once the request was written: a request the peer may
  // have run already (a repair sweep, a drain) must not run twice.
  IoResult<Response> call(const std::string& peer, const Request& request, bool resend = true);
  // Sends and leaves the response for Pending::finish; a failed reused connection is not retried.
  IoResult<Pending> call_begin(const std::string& peer, const Request& request);
  // One request on a fresh connection that waits at most `timeout` for each step, whatever the
  // breaker says; its outcome is recorded all the same and the connection is always closed.
  IoResult<Response> call_timeout(const std::string& peer, const Request& request,
                                  std::chrono::nanoseconds timeout);
  // Writes and reads on the given connection without any bookkeeping.
  static IoResult<Response> roundtrip(Conn& conn, const Request& request);

  bool breaker_open(const std::string& peer);
  void record_err(const std::string& peer);
  void record_ok(const std::string& peer);
  std::optional<Conn> take_idle(const std::string& peer);
  void put(const std::string& peer, Conn conn);

  std::size_t idle_count(const std::string& peer);

  // The member ids behind the addresses this pool dials, as (id, address) pairs: a token
  // handshake proves the peer is the member meant, which differs from the address dialed when
  // something relays between the members. An address not listed is its own member's id.
  void set_member_ids(const std::vector<std::pair<std::string, std::string>>& members);

  // Set once, before the pool's first call.
  void set_clock(ClockHooks hooks) { clock_ = std::move(hooks); }

 private:
  friend class Pending;
  struct BreakerEntry {
    std::uint32_t failures = 0;
    Clock::time_point last_failure;
  };
  using IdleMap = std::unordered_map<std::string, std::vector<Conn>>;
  using BreakerMap = std::unordered_map<std::string, BreakerEntry>;

  IoError circuit_open(const std::string& peer) const;
  void record_answer(const std::string& peer, const Response& response);
  void purge(const std::string& peer);
  // Connects, sends and reads; a failure of any step is recorded against the peer.
  IoResult<std::pair<Conn, Response>> fresh_roundtrip(
      const std::string& peer, const Request& request,
      std::optional<std::chrono::nanoseconds> timeout);

  std::string member_id_of(const std::string& peer);
  // The request with this member's clock trailer; the wall ms it was written at.
  IoResult<std::uint64_t> send_clocked(Conn& conn, const Request& request);
  // The answer, its trailer handed on as heard from `peer`.
  IoResult<Response> recv_clocked(Conn& conn, const std::string& peer, std::uint64_t sent_ms);

  std::shared_ptr<const transport::Authenticator> authenticator_;
  Now now_;
  ClockHooks clock_;
  base::Mutex<std::unordered_map<std::string, std::string>> member_ids_{"pool member ids lock"};
  base::Mutex<IdleMap> idle_{"pool lock"};
  base::Mutex<BreakerMap> breakers_{"breaker lock"};
};

}  // namespace kvoril_cluster::internode
