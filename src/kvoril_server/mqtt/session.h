#pragma once
// One connected client's outgoing traffic. Producers (the packet loop, publish routing, the
// replay) only append under "mqtt session lock" and wake "mqtt session cv"; the session's writer
// alone assigns packet identifiers, keeps the in-flight window, applies message expiry and the
// client's Maximum Packet Size, encodes and writes. The writer holds a thread only while there is
// something it can send: whoever gives it such work under the session lock starts it on a pool
// thread, and it ends once nothing more is ready (its outbox empty, or its window full).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sized_thread.h"
#include "base/sync.h"
#include "kvoril_mqtt/codec.h"
#include "kvoril_mqtt/session_fsm.h"
#include "kvoril_server/mqtt/io.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/mqtt/trie.h"
#include "kvoril_server/mqtt/worker_pool.h"

namespace kvoril_server::mqtt {
class Broker;
}

namespace kvoril_server::mqtt::session {

using kvoril_mqtt::Props;
using kvoril_mqtt::codec::Packet;
using kvoril_mqtt::codec::ProtocolVersion;
using kvoril_storage::SharedBytes;

inline constexpr std::size_t kThreadStack = 262144;

// Publisher pacing. A client's QoS 1 or 2 PUBLISH that leaves a receiver's outbox at kPaceHigh
// entries or more is acknowledged only once that outbox is down to kPaceLow, and after such a
// QoS 0 PUBLISH the client's next packet is read only then: the publisher's own window (at QoS 0
// its socket's buffers) then bounds what waits in the broker, so a receiver that keeps up a
// little slower than its publisher sees the delay of a short queue, not of a full outbox, and
// loses nothing to it.
inline constexpr std::size_t kPaceHigh = 64;
inline constexpr std::size_t kPaceLow = 16;
// A receiver whose writer neither takes from its outbox nor gets bytes to its client for this
// long is stalled: publishers stop waiting for it until it has worked its outbox down to kPaceLow
// again, and meanwhile the outbox overflows as it would unpaced. One stuck client thus costs a publisher one such wait.
// Bytes reach the client when its side acknowledges them, not when a send returns: a send
// blocked on a full socket buffer is woken only once a third of that buffer (up to megabytes)
// has drained, which takes a client reading a few megabytes a second longer than this.
inline constexpr std::chrono::milliseconds kStallWait{250};

// One application message, shared by every session it is delivered to.
struct AppMsg {
  std::string topic;
  Props props;
  SharedBytes payload;
  std::int64_t expires_at_ms = 0;  // 0 or less: never
  bool retained = false;
  std::uint8_t qos = 0;
};

// The shared group a delivery to a session without a persistent state came through: when that
// session ends, what it left unsent or unacknowledged goes to the group's other members.
struct ShareTag {
  std::string group;    // the group's key
  bool retain = false;  // the message's own retain flag, for the next member's retain-as-published
};

struct DeliverOpts {
  std::optional<std::uint64_t> seq;  // the offline-queue row behind this delivery
  std::vector<std::uint32_t> sub_ids;
  std::optional<std::uint16_t> packet_id;  // assigned already: a redelivery
  bool retain = false;
  bool dup = false;
  std::uint8_t qos = 0;
  std::shared_ptr<const ShareTag> share;
};

using OutboxEntry = std::pair<std::shared_ptr<const AppMsg>, DeliverOpts>;

struct SessionInner {
  std::deque<Packet> control;
  std::deque<OutboxEntry> outbox;
  std::vector<std::string> filters;
  std::unordered_map<std::uint16_t, std::uint64_t> inflight_seq;
  std::unordered_map<std::uint16_t, std::string> topic_aliases;
  kvoril_mqtt::session_fsm::OutboundWindow window;
  kvoril_mqtt::session_fsm::InboundQos2 inbound_qos2;
  std::optional<std::pair<bool, std::uint8_t>> closed;  // (send DISCONNECT, reason)
  // Shared QoS 1 deliveries sent and not yet acknowledged, by packet identifier, with the order
  // they were sent in: the session's end hands them to the group again.
  std::unordered_map<std::uint16_t, std::pair<std::uint64_t, OutboxEntry>> inflight_shared;
  std::uint64_t shared_sent = 0;
  // Shared deliveries the writer set aside unsent once the session was closed.
  std::deque<OutboxEntry> unsent_shared;
  struct WriterTurn {
    bool is_attached = false;
    bool is_running = false;  // on a thread, or claimed to be run
    bool has_finished = false;
    bool is_kept_for_finish = false;  // the closing thread runs the last turn itself
    bool is_deferred = false;  // control packets the session's own loop writes itself
    std::size_t inflight_limit = 1;
  } writer;
};

// Whether the writer, were it started now, could send something or must finish.
bool writer_has_work(const SessionInner& inner);

class Writer;

// The topic filters a principal may publish to and subscribe to; absent: unrestricted.
struct TopicGrants {
  std::optional<std::vector<std::string>> publish;
  std::optional<std::vector<std::string>> subscribe;
};

struct SessionInit {
  std::string principal;
  std::optional<std::vector<std::string>> publish_filters;
  std::optional<std::vector<std::string>> subscribe_filters;
  std::uint64_t grants_seen = 0;  // the role-store change count they were read at
  ClientId client_id;
  std::uint64_t generation = 0;
  std::uint32_t max_packet = 0;
  bool persistent = false;
  ProtocolVersion version = ProtocolVersion::V5;
};

class Session {
 public:
  explicit Session(SessionInit init);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string principal;
  const ClientId client_id;
  const std::uint64_t generation;
  const std::uint32_t max_packet;  // 0: none given
  const bool persistent;
  const ProtocolVersion version;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> replaying{false};
  // False for the superuser, whose grants never change anything.
  const bool restricted;

  std::shared_ptr<const TopicGrants> grants() { return *grants_.lock(); }
  // The role-store change count the grants were read at.
  std::uint64_t grants_seen() const { return grants_seen_.load(std::memory_order_acquire); }
  void set_grants(std::shared_ptr<const TopicGrants> grants, std::uint64_t seen) {
    *grants_.lock() = std::move(grants);
    grants_seen_.store(seen, std::memory_order_release);
  }

  // Discarded once the session is closed. `on_queued` runs only for a packet that is kept, and
  // before the writer can take it, so what it counts is never behind what the client received.
  void send_control(Packet packet, const std::function<void()>& on_queued = {});
  // True when queued. A full outbox refuses a QoS 0 message, and makes room for a QoS 1 or 2 one
  // by evicting its oldest QoS 0 entry; both count in `dropped`. `on_queued` runs as for
  // `send_control`.
  bool send_deliver(std::shared_ptr<const AppMsg> msg, DeliverOpts opts, std::size_t limit,
                    const std::function<void()>& on_queued = {});
  // The first close wins; every call wakes the waiters. `is_finished_here`: the caller runs
  // `finish_writer` next, so the writer is not started on another thread to be waited for.
  void close(bool send_disconnect, std::uint8_t reason, bool is_finished_here = false);
  bool is_closed();
  // Taken once the session is closed: its shared deliveries that may not have reached the client,
  // the QoS 1 ones sent and not acknowledged in the order they were sent, then the unsent ones.
  // A QoS 2 message once sent stays with its receiver, which may hold it already.
  std::vector<OutboxEntry> take_shared();

  // True when a publisher that has just fed this outbox should wait for it with `pace`.
  bool is_crowded() const {
    return depth_.load(std::memory_order_relaxed) >= kPaceHigh &&
           !stalled_.load(std::memory_order_relaxed);
  }
  // Run by `publisher`'s packet loop: waits until this outbox holds at most kPaceLow entries or
  // this session or the publisher's is closed; false when it gave up because the writer
  // neither took nor wrote anything for kStallWait.
  // It does not wait for the publisher itself, nor for a session whose own loop is waiting, since
  // that one may be waiting for the publisher.
  bool pace(Session& publisher);
  // True while this session's own packet loop waits in `pace` for a receiver.
  bool is_pacing() const { return pacing_.load(); }
  // The writer took the front of the outbox, leaving `depth` entries; under the session lock.
  void note_taken(std::size_t depth);
  // The writer got a batch to its client. One take can hold hundreds of QoS 0 messages, which a
  // client that reads steadily may need longer than kStallWait to read.
  void note_written() { progress_.fetch_add(1, std::memory_order_relaxed); }
  // The socket the writer sends on, whose acknowledged bytes `pace` counts as progress; -1 once
  // the writer is done with it. The writer sets it before the socket can close.
  void set_send_socket(int fd) { *send_fd_.lock() = fd; }
  // The bytes the writer's buffers hold, as it last reported them; none while it waits for work.
  std::size_t writer_buffers() const { return writer_buffers_.load(std::memory_order_acquire); }
  void note_writer_buffers(std::size_t bytes) {
    writer_buffers_.store(bytes, std::memory_order_release);
  }

  template <class F>
  auto with_inner(F&& action) {
    auto inner = lock();
    struct Wake {
      Session& s;
      SessionInner& inner;
      ~Wake() { s.wake(inner); }
    } wake{*this, *inner};
    return action(*inner);
  }
  // Under the session lock, after a change the writer may have to act on: wakes the waiters and
  // starts the writer when it has become able to send.
  void wake(SessionInner& inner);

  // The writer that sends on this session, started whenever it has work; `inflight_limit` as
  // for `start_writer`. Under the session lock.
  void attach_writer(SessionInner& inner, std::shared_ptr<Writer> writer,
                     std::size_t inflight_limit, std::shared_ptr<WorkerPool::Done::State> done);
  // Once the session is closed: runs the writer to its end on the calling thread unless a pool
  // thread runs it already, then waits for that end.
  void finish_writer();

  // While the session's own packet loop answers a packet on this thread, its control packets
  // (CONNACK, SUBACK, PUBACK, PINGRESP) do not start the writer on another thread: once the
  // packet is handled, the loop writes them itself when the socket has room, sparing a thread
  // hand-over per answer. Deliveries start the writer as before.
  class OwnAnswers {
   public:
    explicit OwnAnswers(Session& session);
    OwnAnswers(const OwnAnswers&) = delete;
    OwnAnswers& operator=(const OwnAnswers&) = delete;
    ~OwnAnswers();

   private:
    Session& session_;
  };

  // The lock with its order mark; for the writer, the replay and the packet loop.
  lock_order::Ordered<base::MutexGuard<SessionInner>> lock() {
    return lock_order::lock(lock_order::Rank::Session, inner_);
  }
  base::Condvar& cv() { return cv_; }
  // A wake-up that finds the lock poisoned stops the thread with "mqtt session cv".
  void wait(lock_order::Ordered<base::MutexGuard<SessionInner>>& guard) {
    cv_.wait(guard.guard);
    if (inner_.is_poisoned()) base::stop_thread("mqtt session cv");
  }

 private:
  friend class Writer;
  base::Mutex<SessionInner> inner_{"mqtt session lock"};
  // Under the session lock; cleared when the writer finishes, which ends the cycle between them.
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<WorkerPool::Done::State> writer_done_;
  // Under the session lock: the writer is to run; false when no thread could be had for it.
  bool launch_writer(SessionInner& inner);
  // What the loop deferred: written here, or handed to the writer on a pool thread.
  void write_own();
  // Never held while another lock is taken.
  base::Mutex<std::shared_ptr<const TopicGrants>> grants_;
  std::atomic<std::uint64_t> grants_seen_{0};
  base::Condvar cv_;
  // Pacing state; `drained_cv_` is paired with `inner_` and woken only when the outbox gets down
  // to kPaceLow, so a waiting publisher is not woken by every delivery.
  base::Condvar drained_cv_;
  std::atomic<std::size_t> depth_{0};  // outbox length at its last change
  std::atomic<std::uint64_t> progress_{0};  // takes from the outbox and writes to the client
  // Taken under the session lock by `pace`, and alone by the writer.
  base::Mutex<int> send_fd_{"mqtt send socket lock", -1};
  std::optional<std::uint64_t> send_acked();
  std::atomic<std::size_t> writer_buffers_{0};
  std::atomic<bool> stalled_{false};  // a pacer gave up; cleared when the outbox is down again
  std::atomic<int> pacers_{0};
  std::atomic<bool> pacing_{false};  // this session's own loop waits in `pace`
  // Set by the first close, for the receiver a publisher waits for, which cannot take this
  // session's lock under its own.
  std::atomic<bool> closing_{false};
  // The receiver whose outbox this session's loop waits for in `pace`, so that closing this
  // session can wake that wait. Never taken while a session lock is held.
  base::Mutex<Session*> paced_on_{"mqtt pacing lock"};
};

// Gives the session its writer over `write`; it runs on "mqtt-writer" pool threads while it has
// work, and the handle ends when the writer has finished after the session's close. `inflight_limit` is the smaller of the
// client's Receive Maximum and the broker's `max_inflight`, at least 1.
std::expected<WorkerPool::Done, std::string> start_writer(io::WriteHalf write,
                                                          std::shared_ptr<Session> session,
                                                          std::shared_ptr<Broker> broker,
                                                          std::size_t inflight_limit);

}  // namespace kvoril_server::mqtt::session
