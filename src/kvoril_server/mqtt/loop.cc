// The packet loop of one connection and the session's hand-over when it ends.

#include <poll.h>

#include <chrono>

#include "kvoril_mqtt/topic.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/connection.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/mqtt/poller.h"
#include "kvoril_server/mqtt/sink.h"
#include "kvoril_server/mqtt/store.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt::conn {
namespace {

namespace codec = kvoril_mqtt::codec;
using lock_order::Rank;
using session::SessionInner;

constexpr std::uint8_t kDisconnectWithWill = 0x04;
// How long a connection that has read everything waits on its thread before it parks, in ms.
constexpr int kBeforePark = 2;

std::uint8_t code_of(const frame::FrameError& e) {
  using K = frame::FrameError::Kind;
  switch (e.kind) {
    case K::TimedOut:
      return kKeepAliveTimeout;
    case K::TooLarge:
      return kPacketTooLarge;
    case K::BadLength:
      return kMalformed;
    case K::Closed:
    case K::Io:
      break;
  }
  return kUnspecified;
}

class Loop {
 public:
  Loop(shared::Context& ctx, const std::shared_ptr<Broker>& broker, frame::FrameReader& reader,
       const std::shared_ptr<Session>& session, const Limits& limits)
      : ctx_(ctx),
        broker_(*broker),
        reader_(reader),
        session_(*session),
        limits_(limits),
        v5_(session->version == ProtocolVersion::V5) {}

  struct Outcome {
    bool is_idle = false;                // nothing more to read now: the connection may park
    std::optional<std::uint8_t> code;  // else the code it ends with, none after a DISCONNECT
  };

  // Reads and answers packets until the client has sent nothing more for now, or the
  // connection ends.
  // `is_ready`: the socket was found readable, so the first packet is read whatever is buffered.
  Outcome serve(std::optional<codec::Will>& will, bool& will_fires, bool is_ready) {
    const std::uint32_t max_remaining = frame::max_remaining_length(limits_.max_packet_bytes);
    for (bool first = true;; first = false) {
      if (!(first && is_ready) && is_idle()) return {true, std::nullopt};
      auto raw = reader_.read_packet(max_remaining);
      if (!raw) return {false, code_of(raw.error())};
      auto packet = codec::decode(raw->header, std::move(raw->body), session_.version);
      if (!packet) return {false, kMalformed};
      std::optional<std::uint8_t> end;
      {
        Session::OwnAnswers own(session_);
        end = std::visit([&](auto& p) -> std::optional<std::uint8_t> { return on(p); }, *packet);
      }
      if (end) return {false, end};
      if (disconnect_) {
        if (disconnect_->reason == kDisconnectWithWill && v5_) {
          will_fires = true;
        } else {
          will.reset();
        }
        return {false, std::nullopt};
      }
    }
  }

 private:
  // Nothing is buffered above the socket (a packet's start, a WebSocket frame, a TLS record), so
  // the next packet's first bytes, if not there already, will make the socket readable.
  bool is_idle() { return !reader_.has_buffered() && !reader_.half().has_pending(); }

  std::optional<std::uint8_t> on(codec::Publish& p) {
    broker_.count_packet("publish", "in");
    // The CONNACK announced how many QoS 2 messages may await their PUBREL at once; a repeat of
    // one of them is not another.
    if (v5_ && p.qos == 2) {
      const std::uint64_t receive_maximum = std::min<std::uint64_t>(limits_.max_inflight, 60000);
      bool over = session_.with_inner([&](SessionInner& in) {
        return !in.inbound_qos2.ids.contains(*p.packet_id) &&
               in.inbound_qos2.ids.size() >= receive_maximum;
      });
      if (over) return kReceiveMaximumExceeded;
    }
    if (v5_ && p.props.topic_alias) {
      std::uint16_t alias = *p.props.topic_alias;
      if (alias < 1 || alias > kTopicAliasMaximum) return kAliasInvalid;
      if (p.topic.empty()) {
        auto known = session_.with_inner([&](SessionInner& in) -> std::optional<std::string> {
          auto it = in.topic_aliases.find(alias);
          if (it == in.topic_aliases.end()) return std::nullopt;
          return it->second;
        });
        if (!known) return kProtocolError;
        p.topic = std::move(*known);
      } else {
        session_.with_inner([&](SessionInner& in) { in.topic_aliases[alias] = p.topic; });
      }
    }
    if (!kvoril_mqtt::topic::validate_name(p.topic) || p.topic.size() > limits_.max_topic_bytes ||
        levels(p.topic) > limits_.max_topic_levels || p.topic.starts_with('$')) {
      return kTopicInvalid;
    }
    p.props.topic_alias.reset();
    if (!may_publish(p.topic)) {
      broker_.count_dropped("acl");
      ctx_.metrics().hot().authz_denied().add(1);
      if (p.qos == 1) {
        session_.send_control(
            codec::Puback{*p.packet_id, v5_ ? kV5NotAuthorized : std::uint8_t{0}, {}});
      } else if (p.qos == 2) {
        if (!v5_)
          session_.with_inner([&](SessionInner& in) { in.inbound_qos2.insert(*p.packet_id); });
        session_.send_control(
            codec::Pubrec{*p.packet_id, v5_ ? kV5NotAuthorized : std::uint8_t{0}, {}});
      }
      return std::nullopt;
    }
    const bool sink_failed =
        sink::apply(ctx_, broker_.sink_refusals, session_.principal, p.topic, p.payload.as_bytes());
    const std::string_view publisher = *session_.client_id;
    if (p.qos == 0) {
      auto r =
          broker_.publish(publisher, p.topic, std::move(p.payload), 0, p.retain, std::move(p.props));
      // No acknowledgement to hold back: the next packet is read once the receivers drained.
      pace(r.crowded);
      return std::nullopt;
    }
    const std::uint16_t id = *p.packet_id;
    if (p.qos == 1) {
      auto r = broker_.publish(publisher, p.topic, std::move(p.payload), 1, p.retain,
                               std::move(p.props));
      // Before 5.0 a PUBACK can only say "delivered": a message that was not stored is not
      // acknowledged, and the client sends it again on its next connection.
      if (r.store_failed && !v5_) return kUnspecified;
      pace(r.crowded);
      std::uint8_t reason = 0;
      if (v5_) {
        reason = r.store_failed || sink_failed ? kQuotaExceeded
                 : r.receivers == 0            ? kNoSubscribers
                                               : 0;
      }
      session_.send_control(codec::Puback{id, reason, {}},
                            [&] { broker_.count_packet("puback", "out"); });
      return std::nullopt;
    }
    bool repeated =
        session_.with_inner([&](SessionInner& in) { return in.inbound_qos2.insert(id); });
    PublishResult routed;
    if (!repeated) {
      if (session_.persistent) {
        auto ids = session_.with_inner([](SessionInner& in) { return in.inbound_qos2.list(); });
        (void)broker_.store().session_upsert(
            SessionRow{*session_.client_id, session_.principal,
                       session_expiry_secs(broker_, *session_.client_id), 0, std::move(ids), ""});
      }
      routed = broker_.publish(publisher, p.topic, std::move(p.payload), 2, p.retain,
                               std::move(p.props));
    }
    if (routed.store_failed) {
      // The identifier goes again, so the resent PUBLISH is published, not taken for a repeat.
      session_.with_inner([&](SessionInner& in) { (void)in.inbound_qos2.on_pubrel(id); });
      if (!v5_) return kUnspecified;
      session_.send_control(codec::Pubrec{id, kQuotaExceeded, {}},
                            [&] { broker_.count_packet("pubrec", "out"); });
      return std::nullopt;
    }
    pace(routed.crowded);
    session_.send_control(codec::Pubrec{id, 0, {}}, [&] { broker_.count_packet("pubrec", "out"); });
    return std::nullopt;
  }

  // The acknowledgement (the next read, at QoS 0) waits while a receiver's outbox drains, so the
  // client's own window (its socket's buffers) keeps it from running ahead of its receivers.
  void pace(const std::vector<std::shared_ptr<Session>>& crowded) {
    for (const auto& receiver : crowded) (void)receiver->pace(session_);
  }

  bool may_publish(std::string_view topic) {
    auto grants = current_grants(ctx_, broker_, session_);
    if (!grants->publish) return true;
    for (const auto& f : *grants->publish) {
      if (kvoril_mqtt::topic::matches(f, topic)) return true;
    }
    return false;
  }

  // PUBACK and PUBCOMP: the window entry in `state` goes, and its queue row with it.
  void finish(std::uint16_t id, std::uint8_t state) {
    auto seq = session_.with_inner([&](SessionInner& in) -> std::optional<std::uint64_t> {
      auto it = in.window.inflight.find(id);
      if (it == in.window.inflight.end() || it->second != state) return std::nullopt;
      in.window.inflight.erase(it);
      in.inflight_shared.erase(id);
      auto s = in.inflight_seq.find(id);
      if (s == in.inflight_seq.end()) return std::nullopt;
      std::uint64_t out = s->second;
      in.inflight_seq.erase(s);
      return out;
    });
    if (seq) broker_.push_delete(*session_.client_id, *seq);
  }

  std::optional<std::uint8_t> on(codec::Puback& a) {
    broker_.count_packet("puback", "in");
    finish(a.packet_id, kvoril_mqtt::session_fsm::kAwaitPuback);
    return std::nullopt;
  }
  std::optional<std::uint8_t> on(codec::Pubcomp& a) {
    broker_.count_packet("pubcomp", "in");
    finish(a.packet_id, kvoril_mqtt::session_fsm::kAwaitPubcomp);
    return std::nullopt;
  }
  std::optional<std::uint8_t> on(codec::Pubrec& a) {
    broker_.count_packet("pubrec", "in");
    namespace fsm = kvoril_mqtt::session_fsm;
    bool set = session_.with_inner([&](SessionInner& in) {
      auto it = in.window.inflight.find(a.packet_id);
      if (it == in.window.inflight.end() ||
          (it->second != fsm::kAwaitPubrec && it->second != fsm::kAwaitPubcomp)) {
        return false;
      }
      it->second = fsm::kAwaitPubcomp;
      return true;
    });
    if (!set) {
      if (v5_) session_.send_control(codec::Pubrel{a.packet_id, kPacketIdNotFound, {}});
      return std::nullopt;
    }
    auto seq = session_.with_inner([&](SessionInner& in) -> std::optional<std::uint64_t> {
      auto it = in.inflight_seq.find(a.packet_id);
      if (it == in.inflight_seq.end()) return std::nullopt;
      return it->second;
    });
    if (seq) {
      if (auto r = broker_.store().queue_mark(*session_.client_id, static_cast<std::int64_t>(*seq),
                                              2, a.packet_id);
          !r) {
        kvoril_types::slog::server_log("mqtt: pubrel mark failed: " + r.error());
      }
    }
    session_.send_control(codec::Pubrel{a.packet_id, 0, {}});
    return std::nullopt;
  }
  std::optional<std::uint8_t> on(codec::Pubrel& a) {
    broker_.count_packet("pubrel", "in");
    session_.with_inner([&](SessionInner& in) { (void)in.inbound_qos2.on_pubrel(a.packet_id); });
    session_.send_control(codec::Pubcomp{a.packet_id, 0, {}});
    return std::nullopt;
  }
  std::optional<std::uint8_t> on(codec::Subscribe& s) {
    on_subscribe(ctx_, broker_, session_, s, limits_);
    return std::nullopt;
  }
  std::optional<std::uint8_t> on(codec::Unsubscribe& u) {
    on_unsubscribe(broker_, session_, u);
    return std::nullopt;
  }
  std::optional<std::uint8_t> on(codec::Pingreq&) {
    broker_.count_packet("pingreq", "in");
    session_.send_control(codec::Pingresp{});
    return std::nullopt;
  }
  std::optional<std::uint8_t> on(codec::Disconnect& d) {
    broker_.count_packet("disconnect", "in");
    if (v5_ && d.props.session_expiry) {
      auto st = lock_order::lock(Rank::Stored, broker_.stored);
      if (auto it = st->find(*session_.client_id); it != st->end()) {
        it->second.expiry_secs =
            std::min<std::uint64_t>(*d.props.session_expiry, max_session_expiry(ctx_));
      }
    }
    disconnect_ = d;
    return std::nullopt;
  }
  template <class Other>
  std::optional<std::uint8_t> on(Other&) {
    return kProtocolError;
  }

  shared::Context& ctx_;
  Broker& broker_;
  frame::FrameReader& reader_;
  Session& session_;
  const Limits& limits_;
  const bool v5_;
  std::optional<codec::Disconnect> disconnect_;
};

// The will text of the client's pending delayed will; "" when none waits.
std::string pending_will_text(Broker& broker, const std::string& client) {
  auto wills = lock_order::lock(Rank::Wills, broker.wills);
  auto it = wills->find(client);
  if (it == wills->end()) return "";
  const DelayedWill& w = it->second;
  return store::will_json(
      store::WillText{w.fire_at_ms, w.payload, w.props, w.qos, w.retain, w.principal, w.topic});
}

}  // namespace

namespace {

// A connection past its CONNACK. Between packets it holds no thread: it parks on the poller and
// a pool thread takes it up again when its client sends more or its keep-alive runs out.
class Live final : public Poller::Parked, public std::enable_shared_from_this<Live> {
 public:
  Live(std::shared_ptr<shared::Context> ctx, std::shared_ptr<Broker> broker,
       frame::FrameReader reader, std::shared_ptr<Session> session, Connect connect,
       const Limits& limits, std::uint16_t keep_alive, std::shared_ptr<void> held)
      : ctx_(std::move(ctx)),
        broker_(std::move(broker)),
        reader_(std::move(reader)),
        session_(std::move(session)),
        limits_(limits),
        will_(std::move(connect.will)),
        keep_alive_(keep_alive),
        held_(std::move(held)),
        loop_(*ctx_, broker_, reader_, session_, limits_) {}

  void wake(bool timed_out) override {
    if (timed_out) {
      end(kKeepAliveTimeout);
      return;
    }
    serve(true);
  }

  void serve(bool is_ready) {
    while (true) {
      auto outcome = loop_.serve(will_, will_fires_, is_ready);
      if (!outcome.is_idle) {
        end(outcome.code);
        return;
      }
      // A client in the middle of an exchange answers within a round trip: waiting that long
      // here spares it the hand-over through the poller.
      pollfd ready{reader_.half().socket_fd(), POLLIN, 0};
      if (::poll(&ready, 1, kBeforePark) > 0) {
        is_ready = true;
        continue;
      }
      // Another thread may take it up at once: nothing of this object is touched after a park.
      if (connection_poller().park(shared_from_this(), reader_.half().socket_fd(), deadline())) {
        return;
      }
      // Not watched: the next packet is waited for on this thread.
      is_ready = true;
    }
  }

 private:
  // The keep-alive limit runs from the last packet, as a blocking read's timeout does.
  std::optional<Poller::Clock::time_point> deadline() const {
    if (keep_alive_ == 0) return std::nullopt;
    return Poller::Clock::now() + std::chrono::milliseconds(std::uint64_t{keep_alive_} * 1500);
  }

  void end(std::optional<std::uint8_t> code) {
    connection_poller().forget(*this, reader_.half().socket_fd());
    hand_over(*ctx_, broker_, session_, code, will_, will_fires_);
    session_->finish_writer();
    held_.reset();
  }

  static void hand_over(shared::Context& ctx, const std::shared_ptr<Broker>& broker,
                        const std::shared_ptr<Session>& session, std::optional<std::uint8_t> code,
                        std::optional<codec::Will>& will, bool will_fires);

  std::shared_ptr<shared::Context> ctx_;
  std::shared_ptr<Broker> broker_;
  frame::FrameReader reader_;
  std::shared_ptr<Session> session_;
  const Limits limits_;
  std::optional<codec::Will> will_;
  bool will_fires_ = false;
  const std::uint16_t keep_alive_;
  std::shared_ptr<void> held_;
  Loop loop_;
};

void Live::hand_over(shared::Context& ctx, const std::shared_ptr<Broker>& broker,
                     const std::shared_ptr<Session>& session, std::optional<std::uint8_t> code,
                     std::optional<codec::Will>& will, bool will_fires) {
  // The writer's last turn runs on this thread once the hand-over is done.
  if (code) {
    session->close(true, *code, true);
    will_fires = true;
  } else {
    session->close(false, 0, true);
  }

  // Ownership: a newer connection of the client may have replaced this session.
  bool owner = false;
  {
    auto reg = lock_order::lock(Rank::Registry, broker->registry);
    auto it = reg->find(*session->client_id);
    if (it != reg->end() && it->second->generation == session->generation) {
      reg->erase(it);
      owner = true;
    }
  }
  const std::string& client = *session->client_id;
  if (owner && session->persistent) {
    auto ids = session->with_inner([](SessionInner& in) { return in.inbound_qos2.list(); });
    // The broker's clock, which the expiry checks read too.
    const std::int64_t now = broker->now_ms();
    const std::uint64_t expiry = session_expiry_secs(*broker, client);
    {
      auto st = lock_order::lock(Rank::Stored, broker->stored);
      if (auto it = st->find(client); it != st->end()) {
        it->second.disconnected_at_ms = now;
        it->second.inbound_qos2 = ids;
      }
    }
    std::string will_text;
    if (will_fires && will) {
      broker->handle_will(*session, std::move(*will));
      will_text = pending_will_text(*broker, client);
    }
    will.reset();
    if (auto r = broker->store().session_upsert(
            SessionRow{client, session->principal, expiry, now, std::move(ids), will_text});
        !r) {
      kvoril_types::slog::server_log("mqtt: session disconnect write failed: " + r.error());
    }
    cluster::send(*broker, cluster::Disconnected{client, now, expiry});
  } else if (owner) {
    bool met_stored = lock_order::lock(Rank::Stored, broker->stored)->contains(client);
    if (met_stored) {
      // A session resumed without a Session Expiry ends with its connection, as at expiry.
      broker->discard_stored(client, "mqtt: session end wipe failed: ");
    } else {
      {
        auto trie = lock_order::write(Rank::Trie, broker->trie);
        purge_rec(trie->root, client, trie->count);
      }
      broker->shared_remove_client(client);
    }
  }
  // A session without a persistent state has ended with its connection, also when a newer
  // connection of the client took over: what it held for its shared groups goes to the other
  // members. A persistent one keeps its deliveries in its offline queue.
  if (!session->persistent) broker->reshare(session->take_shared());
  if (std::uint64_t dropped = session->dropped.load(); dropped > 0) {
    ctx.metrics().add("kvoril_mqtt_messages_dropped_total{reason=\"outbox_full\"}", dropped);
  }
  if (will && will_fires) broker->handle_will(*session, std::move(*will));
}

}  // namespace

void run(std::shared_ptr<shared::Context> ctx, std::shared_ptr<Broker> broker,
         frame::FrameReader reader, std::shared_ptr<Session> session, Connect connect,
         const Limits& limits, std::shared_ptr<void> held) {
  const std::uint16_t keep_alive = connect.keep_alive;
  auto live = std::make_shared<Live>(std::move(ctx), std::move(broker), std::move(reader),
                                     std::move(session), std::move(connect), limits, keep_alive,
                                     std::move(held));
  live->serve(false);
}

}  // namespace kvoril_server::mqtt::conn
