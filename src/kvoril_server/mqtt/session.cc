#include "kvoril_server/mqtt/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt::session {

namespace fsm = kvoril_mqtt::session_fsm;
namespace codec = kvoril_mqtt::codec;

Session::Session(SessionInit init)
    : principal(std::move(init.principal)),
      client_id(std::move(init.client_id)),
      generation(init.generation),
      max_packet(init.max_packet),
      persistent(init.persistent),
      version(init.version),
      restricted(init.publish_filters || init.subscribe_filters),
      grants_("mqtt session grants",
              std::make_shared<const TopicGrants>(
                  TopicGrants{std::move(init.publish_filters), std::move(init.subscribe_filters)})),
      grants_seen_(init.grants_seen) {}

void Session::send_control(Packet packet, const std::function<void()>& on_queued) {
  auto inner = lock();
  if (inner->closed) return;
  if (on_queued) on_queued();
  inner->control.push_back(std::move(packet));
  wake(*inner);
}

bool Session::send_deliver(std::shared_ptr<const AppMsg> msg, DeliverOpts opts, std::size_t limit,
                           const std::function<void()>& on_queued) {
  auto inner = lock();
  if (inner->closed) return false;
  auto& outbox = inner->outbox;
  if (outbox.size() < limit) {
    if (on_queued) on_queued();
    outbox.emplace_back(std::move(msg), std::move(opts));
    depth_.store(outbox.size(), std::memory_order_relaxed);
    wake(*inner);
    return true;
  }
  if (opts.qos == 0) {
    dropped.fetch_add(1);
    return false;
  }
  auto victim = std::find_if(outbox.begin(), outbox.end(),
                             [](const OutboxEntry& e) { return e.second.qos == 0; });
  if (victim == outbox.end()) return false;
  outbox.erase(victim);
  dropped.fetch_add(1);
  if (on_queued) on_queued();
  outbox.emplace_back(std::move(msg), std::move(opts));
  wake(*inner);
  return true;
}

void Session::close(bool send_disconnect, std::uint8_t reason, bool is_finished_here) {
  {
    auto inner = lock();
    if (!inner->closed) inner->closed = std::make_pair(send_disconnect, reason);
    closing_.store(true);
    if (is_finished_here) {
      inner->writer.is_kept_for_finish = true;
      cv_.notify_all();
    } else {
      wake(*inner);
    }
    drained_cv_.notify_all();
  }
  // A publisher whose client is gone has nobody left to hold back: its wait for a receiver ends.
  // The receiver's lock orders the wake after that wait's last look at `closing_`.
  auto on = paced_on_.lock();
  if (*on == nullptr) return;
  auto receiver = (*on)->lock();
  (*on)->drained_cv_.notify_all();
}

bool Session::is_closed() { return lock()->closed.has_value(); }

std::vector<OutboxEntry> Session::take_shared() {
  auto inner = lock();
  std::vector<std::pair<std::uint64_t, OutboxEntry>> sent;
  sent.reserve(inner->inflight_shared.size());
  for (auto& [id, e] : inner->inflight_shared) sent.push_back(std::move(e));
  inner->inflight_shared.clear();
  std::sort(sent.begin(), sent.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OutboxEntry> out;
  out.reserve(sent.size() + inner->unsent_shared.size());
  for (auto& [order, e] : sent) out.push_back(std::move(e));
  for (auto& e : inner->unsent_shared) out.push_back(std::move(e));
  inner->unsent_shared.clear();
  auto& outbox = inner->outbox;
  for (auto it = outbox.begin(); it != outbox.end();) {
    if (it->second.share == nullptr) {
      ++it;
      continue;
    }
    out.push_back(std::move(*it));
    it = outbox.erase(it);
  }
  depth_.store(outbox.size(), std::memory_order_relaxed);
  wake(*inner);
  return out;
}

void Session::note_taken(std::size_t depth) {
  depth_.store(depth, std::memory_order_relaxed);
  progress_.fetch_add(1, std::memory_order_relaxed);
  if (depth > kPaceLow) return;
  if (stalled_.load(std::memory_order_relaxed)) stalled_.store(false, std::memory_order_relaxed);
  if (pacers_.load(std::memory_order_relaxed) > 0) drained_cv_.notify_all();
}

bool Session::pace(Session& publisher) {
  if (&publisher == this) return true;
  // Both flags are sequentially consistent: of two loops that would wait for each other, at
  // least one sees the other's flag and goes on.
  publisher.pacing_.store(true);
  struct Unflag {
    std::atomic<bool>& flag;
    ~Unflag() { flag.store(false); }
  } unflag{publisher.pacing_};
  if (pacing_.load()) return true;
  pacers_.fetch_add(1);
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{pacers_};
  // Cleared after the lock below is let go (declared first), since close() takes the two the
  // other way round.
  *publisher.paced_on_.lock() = this;
  struct Unpace {
    Session& publisher;
    ~Unpace() { *publisher.paced_on_.lock() = nullptr; }
  } unpace{publisher};
  auto inner = lock();
  std::uint64_t seen = progress_.load(std::memory_order_relaxed);
  std::optional<std::uint64_t> acked = send_acked();
  auto drained = [&publisher](SessionInner& in) {
    return in.closed || in.outbox.size() <= kPaceLow || publisher.closing_.load();
  };
  while (!drained(*inner)) {
    bool done = drained_cv_.wait_for(inner.guard, kStallWait, drained);
    if (inner_.is_poisoned()) base::stop_thread("mqtt session cv");
    if (done) break;
    std::uint64_t now = progress_.load(std::memory_order_relaxed);
    std::optional<std::uint64_t> acked_now = send_acked();
    const bool reached = acked && acked_now && *acked_now > *acked;
    if (now == seen && !reached) {
      stalled_.store(true, std::memory_order_relaxed);
      return false;
    }
    seen = now;
    acked = acked_now;
  }
  return true;
}

std::optional<std::uint64_t> Session::send_acked() {
  auto fd = send_fd_.lock();
  if (*fd < 0) return std::nullopt;
  return io::bytes_acked(*fd);
}

namespace {

constexpr std::size_t kBatchBytes = 65536;

std::string disconnect_text(std::uint8_t reason) {
  switch (reason) {
    case 0x81:
      return "Malformed Packet";
    case 0x82:
      return "Protocol Error";
    case 0x8B:
      return "Server shutting down";
    case 0x8D:
      return "Keep Alive timeout";
    case 0x8E:
      return "Session taken over";
    case 0x90:
      return "Topic Name invalid";
    case 0x94:
      return "Topic Alias invalid";
    case 0x95:
      return "Packet too large";
    default:
      return "Unspecified error";
  }
}

// QoS 0 deliveries taken from the outbox under one hold of its lock, at most.
constexpr std::size_t kBatchQos0 = 256;

struct Job {
  // Idle: nothing to do right now (only when the caller would rather not wait).
  // Handoff: deliveries are ready, for a pool thread to send.
  enum class Kind { Control, Deliver, Finish, Idle, Handoff } kind = Kind::Finish;
  Packet control;
  OutboxEntry entry;
  // QoS 0 deliveries that followed `entry` (itself QoS 0) in the outbox, in order.
  std::vector<OutboxEntry> more;
  std::optional<std::uint16_t> id;
  bool preassigned = false;
};

}  // namespace

class Writer {
 public:
  Writer(io::WriteHalf write, std::shared_ptr<Session> session, std::shared_ptr<Broker> broker,
         std::size_t inflight_limit)
      : write_(std::move(write)),
        session_(std::move(session)),
        broker_(std::move(broker)),
        limit_(std::max<std::size_t>(inflight_limit, 1)) {}

  // One stretch of work on a pool thread: until nothing more is ready, or to the end once the
  // session is closed.
  // `is_control_only`: on the loop's own thread, which hands deliveries to a pool thread.
  void turn(bool is_control_only = false) {
    while (true) {
      // Packets that are ready go out together in one write; the write happens as soon as
      // nothing more is ready, so a lone packet is not held back.
      Job job = next_job(is_control_only);
      if (job.kind == Job::Kind::Handoff) {
        flush();
        release_buffers();
        auto inner = session_->lock();
        (void)session_->launch_writer(*inner);
        return;
      }
      if (job.kind == Job::Kind::Idle) {
        flush();
        // An idle connection holds no buffer: they are taken again with the next packet.
        release_buffers();
        if (stop_if_idle()) return;
        continue;
      }
      if (job.kind == Job::Kind::Finish) break;
      if (job.kind == Job::Kind::Control) {
        codec::encode(job.control, session_->version, buf_);
        queue_bytes();
        continue;
      }
      deliver(job);
      for (OutboxEntry& e : job.more) {
        Job next;
        next.kind = Job::Kind::Deliver;
        next.entry = std::move(e);
        deliver(next);
      }
    }
    flush();
    auto closed = session_->lock()->closed;
    if (closed && closed->first && session_->version == ProtocolVersion::V5) {
      codec::Disconnect d{closed->second, {}};
      // Some clients (paho-mqtt 1.6) read the reason code only from a DISCONNECT longer than
      // two bytes, so the reason also travels as text.
      d.props.reason_string = disconnect_text(closed->second);
      codec::encode(d, session_->version, buf_);
      (void)write_.write_all(buf_);
    }
    session_->set_send_socket(-1);
    write_.close();
    release_buffers();
    std::shared_ptr<WorkerPool::Done::State> done;
    {
      auto inner = session_->lock();
      inner->writer.is_running = false;
      inner->writer.has_finished = true;
      done = std::move(session_->writer_done_);
      // The last reference may be the one this turn runs on; the session's goes now.
      session_->writer_.reset();
    }
    if (done != nullptr) done->end();
  }

  int socket_fd() const { return write_.socket_fd(); }

 private:
  void release_buffers() {
    if (buf_.capacity() + out_.capacity() > 0) {
      buf_ = {};
      out_ = {};
    }
    session_->note_writer_buffers(0);
  }
  void queue_bytes() {
    out_.insert(out_.end(), buf_.begin(), buf_.end());
    session_->note_writer_buffers(buf_.capacity() + out_.capacity());
    if (out_.size() >= kBatchBytes) flush();
  }
  void flush() {
    if (out_.empty()) return;
    if (write_.write_all(out_)) {
      session_->note_written();
    } else {
      session_->close(false, 0);
    }
    out_.clear();
  }

  // Under the session lock: the turn ends unless more became ready since the last look.
  bool stop_if_idle() {
    auto inner = session_->lock();
    if (writer_has_work(*inner)) return false;
    inner->writer.is_running = false;
    return true;
  }

  Job next_job(bool is_control_only) {
    auto inner = session_->lock();
    while (true) {
      if (!inner->control.empty()) {
        Job job;
        job.kind = Job::Kind::Control;
        job.control = std::move(inner->control.front());
        inner->control.pop_front();
        return job;
      }
      if (is_control_only && (inner->closed || writer_has_work(*inner))) {
        return Job{Job::Kind::Handoff};
      }
      auto& outbox = inner->outbox;
      auto& window = inner->window;
      if (inner->closed && !set_aside_) {
        // Nobody will acknowledge them on this connection: the session's end gives them to the
        // other members of their groups instead.
        set_aside_ = true;
        for (auto it = outbox.begin(); it != outbox.end();) {
          if (it->second.share == nullptr) {
            ++it;
            continue;
          }
          inner->unsent_shared.push_back(std::move(*it));
          it = outbox.erase(it);
        }
      }
      // A resumed message whose identifier the replay reserved already holds its slot: were
      // it to wait for room, a queue with more reserved identifiers than the window would stall.
      bool blocked = !outbox.empty() && outbox.front().second.qos > 0 &&
                     window.inflight.size() >= limit_ &&
                     !(outbox.front().second.packet_id &&
                       window.inflight.contains(*outbox.front().second.packet_id));
      if (!outbox.empty() && !blocked) {
        OutboxEntry& front = outbox.front();
        const DeliverOpts& o = front.second;
        Job job;
        job.kind = Job::Kind::Deliver;
        if (o.qos > 0) {
          std::uint8_t state = o.qos == 1 ? fsm::kAwaitPuback : fsm::kAwaitPubrec;
          if (o.packet_id) {
            job.id = *o.packet_id;
            job.preassigned = true;
            window.inflight[*o.packet_id] = state;
          } else {
            job.id = window.allocate(state);
            // Every identifier in flight: nobody acknowledges them once the session is closed.
            if (!job.id) return inner->closed ? Job{} : Job{Job::Kind::Idle};
          }
          if (o.seq) inner->inflight_seq[*job.id] = *o.seq;
          if (o.share != nullptr && o.qos == 1) {
            inner->inflight_shared.insert_or_assign(*job.id,
                                                    std::pair{++inner->shared_sent, front});
          }
        }
        job.entry = std::move(front);
        outbox.pop_front();
        // Messages without an identifier need no window entry, mark or row: a run of them is
        // taken at once, so the writer meets the publishers on this lock once for many of them.
        if (job.entry.second.qos == 0) {
          while (!outbox.empty() && outbox.front().second.qos == 0 &&
                 job.more.size() < kBatchQos0) {
            job.more.push_back(std::move(outbox.front()));
            outbox.pop_front();
          }
        }
        session_->note_taken(outbox.size());
        // A replay waiting for outbox space must see the room this makes, or it would stall
        // until some unrelated event.
        session_->cv().notify_all();
        return job;
      }
      if (inner->closed) return Job{};
      return Job{Job::Kind::Idle};
    }
  }

  void deliver(Job& job) {
    const AppMsg& msg = *job.entry.first;
    const DeliverOpts& o = job.entry.second;
    std::optional<std::uint32_t> expiry;
    const char* drop = nullptr;
    if (msg.expires_at_ms > 0) {
      std::int64_t remaining = msg.expires_at_ms - broker_->now_ms();
      if (remaining <= 0) {
        drop = "expired";
      } else {
        expiry = static_cast<std::uint32_t>(std::max<std::int64_t>(remaining / 1000, 1));
      }
    }
    if (drop == nullptr) {
      if (o.seq && job.id && !job.preassigned) {
        if (o.qos == 2) {
          (void)broker_->store().queue_mark(*session_->client_id, static_cast<std::int64_t>(*o.seq),
                                            1, *job.id);
        } else {
          broker_->push_mark(QueueMark{*session_->client_id, *o.seq, *job.id});
        }
      }
      codec::Publish p;
      p.topic = msg.topic;
      p.payload = msg.payload;
      p.qos = o.qos;
      if (o.qos > 0) p.packet_id = job.id;
      p.dup = o.dup;
      p.retain = o.retain;
      if (session_->version == ProtocolVersion::V5) {
        p.props = msg.props;
        p.props.subscription_ids = o.sub_ids;
        p.props.message_expiry = expiry;
        p.props.topic_alias.reset();
      }
      codec::encode(p, session_->version, buf_);
      if (session_->max_packet != 0 && buf_.size() > session_->max_packet) {
        drop = "too_large";
      } else {
        queue_bytes();
        return;
      }
    }
    if (job.id) {
      session_->with_inner([&](SessionInner& inner) {
        inner.window.inflight.erase(*job.id);
        inner.inflight_seq.erase(*job.id);
        inner.inflight_shared.erase(*job.id);
      });
    }
    if (o.seq) broker_->push_delete(*session_->client_id, *o.seq);
    broker_->count_dropped(drop);
  }

  io::WriteHalf write_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Broker> broker_;
  std::size_t limit_;
  bool set_aside_ = false;  // the shared deliveries left once the session closed
  std::vector<std::uint8_t> buf_;
  std::vector<std::uint8_t> out_;  // encoded packets not yet written
};


bool writer_has_work(const SessionInner& inner) {
  if (!inner.control.empty() || inner.closed) return true;
  if (inner.outbox.empty()) return false;
  const DeliverOpts& front = inner.outbox.front().second;
  if (front.qos == 0) return true;
  const auto& inflight = inner.window.inflight;
  // A resumed message whose identifier the replay reserved already holds its slot.
  if (front.packet_id && inflight.contains(*front.packet_id)) return true;
  return inflight.size() < inner.writer.inflight_limit &&
         inflight.size() < kvoril_mqtt::session_fsm::kMaxPacketIds;
}

namespace {
// The session whose packet loop runs on this thread, answering a packet.
thread_local Session* own_loop = nullptr;
}  // namespace

void Session::wake(SessionInner& inner) {
  cv_.notify_all();
  auto& w = inner.writer;
  if (!w.is_attached || w.is_running || w.has_finished || w.is_kept_for_finish ||
      !writer_has_work(inner)) {
    return;
  }
  if (own_loop == this && inner.outbox.empty() && !inner.closed) {
    w.is_deferred = true;
    return;
  }
  (void)launch_writer(inner);
}

Session::OwnAnswers::OwnAnswers(Session& session) : session_(session) { own_loop = &session; }

Session::OwnAnswers::~OwnAnswers() {
  own_loop = nullptr;
  // Unwinding: the writer is left to the connection's end.
  if (std::uncaught_exceptions() == 0) session_.write_own();
}

void Session::write_own() {
  std::shared_ptr<Writer> here;
  {
    auto inner = lock();
    auto& w = inner->writer;
    if (!std::exchange(w.is_deferred, false)) return;
    if (!w.is_attached || w.is_running || w.has_finished || w.is_kept_for_finish ||
        !writer_has_work(*inner)) {
      return;
    }
    // A control packet is far smaller than the room a writable socket has, so writing it here
    // does not block the loop on a client that is not reading.
    pollfd room{writer_->socket_fd(), POLLOUT, 0};
    if (!inner->outbox.empty() || inner->closed || ::poll(&room, 1, 0) != 1 ||
        (room.revents & POLLOUT) == 0) {
      (void)launch_writer(*inner);
      return;
    }
    w.is_running = true;
    here = writer_;
  }
  here->turn(true);
}

bool Session::launch_writer(SessionInner& inner) {
  inner.writer.is_running = true;
  // The pool's lock is a leaf, and the turn takes this session's lock on its own thread.
  auto started = connection_workers().run("mqtt-writer", [w = writer_] { w->turn(); });
  if (started) return true;
  inner.writer.is_running = false;
  kvoril_types::slog::server_log("mqtt: no thread for a session writer: " + started.error());
  // The client's packets could not be answered: the connection ends, and its end runs the
  // writer on its own thread.
  if (!inner.closed) inner.closed = std::make_pair(false, std::uint8_t{0});
  closing_.store(true);
  if (writer_ != nullptr) ::shutdown(writer_->socket_fd(), SHUT_RDWR);
  return false;
}

void Session::attach_writer(SessionInner& inner, std::shared_ptr<Writer> writer,
                            std::size_t inflight_limit,
                            std::shared_ptr<WorkerPool::Done::State> done) {
  writer_ = std::move(writer);
  writer_done_ = std::move(done);
  inner.writer.is_attached = true;
  inner.writer.inflight_limit = std::max<std::size_t>(inflight_limit, 1);
  wake(inner);
}

void Session::finish_writer() {
  std::shared_ptr<Writer> run_here;
  std::shared_ptr<WorkerPool::Done::State> done;
  {
    auto inner = lock();
    if (!inner->writer.is_attached) return;
    done = writer_done_;
    if (!inner->writer.is_running && !inner->writer.has_finished && writer_ != nullptr) {
      inner->writer.is_running = true;
      run_here = writer_;
    }
  }
  if (run_here != nullptr) run_here->turn();
  if (done != nullptr) WorkerPool::Done(std::move(done)).join();
}

std::expected<WorkerPool::Done, std::string> start_writer(io::WriteHalf write,
                                                          std::shared_ptr<Session> session,
                                                          std::shared_ptr<Broker> broker,
                                                          std::size_t inflight_limit) {
  const int fd = write.socket_fd();
  auto writer = std::make_shared<Writer>(std::move(write), session, std::move(broker),
                                         inflight_limit);
  auto done = std::make_shared<WorkerPool::Done::State>();
  // Set before the socket can close, and cleared by the writer before it closes it.
  session->set_send_socket(fd);
  auto inner = session->lock();
  session->attach_writer(*inner, std::move(writer), inflight_limit, done);
  return WorkerPool::Done(std::move(done));
}

}  // namespace kvoril_server::mqtt::session
