// The connection set-up: from the accepted socket to the CONNACK, and the release at the end.

#include <sys/socket.h>

#include <chrono>
#include <set>

#include "kvoril_auth/role_changes.h"
#include "kvoril_mqtt/topic.h"
#include "kvoril_server/auth/admission.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/conn.h"
#include "kvoril_server/mqtt/connection.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/mqtt/replay.h"
#include "kvoril_server/mqtt/store.h"
#include "kvoril_server/observe/audit.h"
#include "kvoril_server/session/drivers.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt::conn {
namespace {

namespace codec = kvoril_mqtt::codec;
using lock_order::Rank;
using std::chrono::milliseconds;

constexpr std::size_t kMaxClientId = 256;
constexpr std::uint64_t kTrimStacksAbove = 256;
constexpr std::uint32_t kLargestMaxPacket = 4294967295u;

// The count of connections whose session rows are still to be written.
struct Ended {
  explicit Ended(Broker& broker) : b(broker) {}
  Ended(const Ended&) = delete;
  Ended& operator=(const Ended&) = delete;
  ~Ended() { b.ending_conns.fetch_sub(1, std::memory_order_acq_rel); }
  Broker& b;
};

// What a served connection holds until its end; the drivers row goes first.
struct Held {
  std::shared_ptr<void> until_end;
  admission::ConnectionSlots::Slot slot;
  std::optional<ActiveConnection> active;
  std::shared_ptr<Ended> ended;
  std::optional<drivers::ConnGuard> driver;
};

struct Peer {
  std::string text = "unknown";
  std::optional<admission::IpAddr> ip;
};

Peer peer_of(const std::optional<kvoril_net::SocketAddr>& addr) {
  Peer p;
  if (!addr) return p;
  p.text = addr->to_string();
  p.ip = admission::IpAddr::parse(addr->ip);
  return p;
}

std::uint8_t code_for(ProtocolVersion v, std::uint8_t before5, std::uint8_t at5) {
  return v == ProtocolVersion::V5 ? at5 : before5;
}

std::uint64_t failed_login_limit(shared::Context& ctx) {
  auto guard = ctx.config_lock().try_read();
  if (!guard) return kvoril_config::Config{}.auth.failed_login_rate_limit;
  return (*guard)->auth.failed_login_rate_limit;
}

std::uint64_t now_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

void log_login(shared::Context& ctx, std::string_view user, std::optional<std::string_view> role,
               bool success) {
  if (auto audit = ctx.audit()) audit->log_login(user, role, success);
}

// Who the connection acts as, or the refusal code.
struct Login {
  std::string principal;
  std::string shown;  // the user name of the drivers row
};

std::expected<Login, std::uint8_t> log_in(shared::Context& ctx, Connect& c, const Limits& limits,
                                          const Peer& peer) {
  const ProtocolVersion v = c.version;
  std::string password;
  if (c.password && base::is_valid_utf8(std::string_view(
                        reinterpret_cast<const char*>(c.password->data()), c.password->size()))) {
    password.assign(c.password->begin(), c.password->end());
  }
  // The password is not kept past its check.
  struct Wipe {
    std::string& text;
    std::optional<std::vector<std::uint8_t>>& bytes;
    ~Wipe() {
      std::fill(text.begin(), text.end(), '\0');
      if (bytes) std::fill(bytes->begin(), bytes->end(), 0);
      bytes.reset();
    }
  } wipe{password, c.password};

  if (ctx.auth().is_required()) {
    const std::string user = c.username.value_or("");
    std::uint64_t limit = failed_login_limit(ctx);
    if (peer.ip && !ctx.login_gate().begin(*peer.ip, limit)) {
      ctx.metrics().add("kvoril_auth_refused_total{endpoint=\"mqtt\",reason=\"rate_limited\"}", 1);
      return std::unexpected(code_for(v, kBadLogin, kV5BadLogin));
    }
    auto check = ctx.account_gate().begin(user, peer.ip, limit);
    if (!check) {
      ctx.metrics().add("kvoril_auth_refused_total{endpoint=\"mqtt\",reason=\"rate_limited\"}", 1);
      return std::unexpected(code_for(v, kBadLogin, kV5BadLogin));
    }
    auto account = ctx.lookup_account(user);
    auto role = ctx.auth().verify_password(account, user, password);
    if (role) check->passed();
    if (!role) {
      ctx.metrics().hot().login_failures().add(1);
      log_login(ctx, user, std::nullopt, false);
      return std::unexpected(code_for(v, kBadLogin, kV5BadLogin));
    }
    if (peer.ip) ctx.login_gate().succeeded(*peer.ip, limit);
    ctx.metrics().hot().logins().add(1);
    log_login(ctx, user, *role, true);
    return Login{*role, *role};
  }
  if (c.username) return Login{ctx.superuser(), ctx.superuser()};
  if (!limits.allow_anonymous)
    return std::unexpected(code_for(v, kNotAuthorized, kV5NotAuthorized));
  // Without login every front end serves its clients as the superuser; the anonymous role, when
  // set, narrows that.
  std::string role = anonymous_principal(ctx);
  log_login(ctx, kAnonymous, role, true);
  return Login{std::move(role), std::string(kAnonymous)};
}

}  // namespace

std::vector<std::string> keep_allowed(Broker& broker, Session& session,
                                      std::vector<std::string> filters) {
  std::vector<std::string> kept;
  for (std::string& f : filters) {
    auto shared = kvoril_mqtt::topic::parse_shared(f);
    std::string_view effective = shared ? shared->second : std::string_view(f);
    if (may_subscribe(broker, session, effective)) {
      kept.push_back(std::move(f));
      continue;
    }
    if (shared) {
      broker.shared_unsubscribe(*session.client_id, shared->first, shared->second);
    } else {
      auto trie = lock_order::write(Rank::Trie, broker.trie);
      trie->unsubscribe(*session.client_id, f);
    }
    broker.sub_write(*session.client_id, f, std::nullopt);
    cluster::send(broker, cluster::Subscription{*session.client_id, f, "", false});
  }
  return kept;
}

std::shared_ptr<const session::TopicGrants> current_grants(shared::Context& ctx, Broker& broker,
                                                          Session& session) {
  if (!session.restricted) return session.grants();
  // Read before the grants: a change made meanwhile leaves the count behind, and the next call
  // reads them again.
  const std::uint64_t changes =
      kvoril_auth::rbac::role_store_changes().load(std::memory_order_acquire);
  if (session.grants_seen() == changes) return session.grants();
  auto fresh = std::make_shared<const session::TopicGrants>(session::TopicGrants{
      topic_grants(ctx, session.principal, true), topic_grants(ctx, session.principal, false)});
  session.set_grants(fresh, changes);
  auto filters = session.with_inner([](session::SessionInner& in) { return in.filters; });
  auto kept = keep_allowed(broker, session, filters);
  if (kept.size() != filters.size()) {
    std::set<std::string> still(kept.begin(), kept.end());
    session.with_inner([&](session::SessionInner& in) {
      std::erase_if(in.filters, [&](const std::string& f) {
        return !still.contains(f) && std::find(filters.begin(), filters.end(), f) != filters.end();
      });
    });
  }
  return fresh;
}

bool grants_cover(const session::TopicGrants& grants, std::string_view topic) {
  if (!grants.subscribe) return true;
  for (const auto& f : *grants.subscribe) {
    if (kvoril_mqtt::topic::matches(f, topic)) return true;
  }
  return false;
}

std::optional<kvoril_net::SocketAddr> address_of(int fd, bool peer) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0) return std::nullopt;
  return kvoril_net::SocketAddr::from_sockaddr(sa);
}

void refuse(io::WriteHalf& write, ProtocolVersion version, std::uint8_t code) {
  std::vector<std::uint8_t> out;
  codec::encode(codec::Connack{false, code, {}}, version, out);
  (void)write.write_all(out);
  write.close();
}

std::uint64_t max_session_expiry(shared::Context& ctx) {
  auto guard = ctx.config_lock().try_read();
  if (!guard) return kDefaultSessionExpiryMax;
  return (*guard)->mqtt.session_expiry_max_secs;
}

std::uint64_t session_expiry_secs(Broker& broker, std::string_view client) {
  auto st = lock_order::lock(Rank::Stored, broker.stored);
  auto it = st->find(std::string(client));
  return it == st->end() ? 0 : it->second.expiry_secs;
}

std::string anonymous_principal(shared::Context& ctx) {
  std::string role;
  if (auto guard = ctx.config_lock().try_read()) role = (*guard)->mqtt.anonymous_role;
  return role.empty() ? std::string(ctx.superuser()) : role;
}

std::optional<std::vector<std::string>> topic_grants(shared::Context& ctx,
                                                     std::string_view principal, bool publish) {
  if (ctx.is_superuser(principal)) return std::nullopt;
  return ctx.backend().mqtt_topic_filters(
      principal, publish ? shared::Privilege::Publish : shared::Privilege::Subscribe);
}

void handle(std::shared_ptr<shared::Context> ctx_ptr, std::shared_ptr<Broker> broker,
            kvoril_net::Socket socket, const std::optional<kvoril_net::SocketAddr>& peer_addr,
            const std::optional<tls::ServerTls>& tls, bool tls_listener,
            admission::ConnectionSlots::Slot slot, std::shared_ptr<void> until_end) {
  shared::Context& ctx = *ctx_ptr;
  // Given back when the connection ends, however it ends.
  admission::ConnectionSlots::Slot held_slot = std::move(slot);
  // 1. Transport.
  const Peer peer = peer_of(peer_addr);
  TransportSetting setting;
  setting.tls = &tls;
  setting.tls_listener = tls_listener;
  setting.origins.login_required = ctx.auth().is_required();
  // Only the origins are needed: a copy of the whole configuration per connection is not.
  if (auto config = ctx.config_lock().try_read()) {
    setting.origins.allowed = (*config)->mqtt.ws_allowed_origins;
  }
  setting.metrics = &ctx.metrics().hot();
  setting.handshake_limit = broker->handshake_limit();
  // Connections come only from the broker's own listeners, which set it for all of them.
  setting.nodelay_inherited = true;
  struct Watched {
    HandshakeWatch& watch;
    std::uint64_t ticket;
    void done() { watch.cancel(std::exchange(ticket, 0)); }
    ~Watched() { done(); }
  } watched{broker->handshake_watch, 0};
  // A plain socket's reads are each bounded by what is left of the limit, so only TLS records
  // and WebSocket frames, which a read may gather a byte at a time, need the watch.
  if (tls.has_value()) {
    watched.ticket = broker->handshake_watch.watch(
        socket.fd(), std::chrono::steady_clock::now() + setting.handshake_limit);
  }
  auto transport = open_transport(std::move(socket), setting);
  if (!transport) return;
  if (watched.ticket == 0 && transport->is_websocket) {
    watched.ticket =
        broker->handshake_watch.watch(transport->read.socket_fd(), transport->deadline);
  }
  io::WriteHalf& write = transport->write;

  // 2. The first packet.
  // One limit runs from the connection's start to a whole CONNECT, however the bytes trickle in.
  frame::FrameReader reader(std::move(transport->read), std::move(transport->carried));
  reader.set_deadline(transport->deadline);
  const Limits limits = broker->limits();
  const std::uint32_t max_remaining = frame::max_remaining_length(limits.max_packet_bytes);
  auto raw = reader.read_packet(max_remaining);
  reader.set_deadline(std::nullopt);
  watched.done();
  if (!raw) {
    write.close();
    return;
  }
  auto decoded = codec::decode(raw->header, std::move(raw->body), std::nullopt);
  if (!decoded) {
    if (decoded.error().kind == codec::DecodeError::Kind::UnsupportedProtocol) {
      if (decoded.error().level < 6) {
        refuse(write, ProtocolVersion::V311, kBadProtocol);
      } else {
        refuse(write, ProtocolVersion::V5, kV5BadProtocol);
      }
    } else {
      write.close();
    }
    return;
  }
  auto* boxed = std::get_if<codec::Box<Connect>>(&*decoded);
  if (boxed == nullptr) {
    write.close();
    return;
  }
  Connect connect = std::move(**boxed);
  const ProtocolVersion v = connect.version;
  const bool v5 = v == ProtocolVersion::V5;

  // 3. The client identifier.
  std::optional<std::string> assigned;
  if (connect.client_id.empty()) {
    if (v == ProtocolVersion::V31 || !connect.clean_start) {
      refuse(write, v, code_for(v, kBadClientId, kV5BadClientId));
      return;
    }
    std::uint64_t n = broker->id_counter.fetch_add(1);
    assigned = "kvoril-" + hex(n ^ now_ns());
    connect.client_id = *assigned;
  }
  if (connect.client_id.size() > kMaxClientId) {
    refuse(write, v, code_for(v, kBadClientId, kV5BadClientId));
    return;
  }

  // 4. Authentication.
  auto login = log_in(ctx, connect, limits, peer);
  if (!login) {
    refuse(write, v, login.error());
    return;
  }
  const std::string& principal = login->principal;
  // From here on the connection is a client's, never closed to make room for a newcomer.
  held_slot.logged_in();

  // 5. Keep-alive.
  if (connect.keep_alive == 0) {
    (void)reader.half().set_read_timeout(std::nullopt);
  } else {
    (void)reader.half().set_read_timeout(milliseconds(std::uint64_t{connect.keep_alive} * 1500));
  }

  // 6. Session expiry and persistence.
  const std::uint64_t expiry_max = max_session_expiry(ctx);
  std::uint64_t expiry = expiry_max;
  bool persistent = !connect.clean_start;
  std::optional<std::uint16_t> receive_max;
  std::uint32_t max_packet = 0;
  if (v5) {
    std::uint64_t requested = connect.props.session_expiry.value_or(0);
    expiry = std::min(expiry_max, requested);
    persistent = requested != 0;
    receive_max = connect.props.receive_maximum;
    max_packet = connect.props.maximum_packet_size.value_or(0);
  }
  // Without the broker tables no session outlives its connection; 5.0 clients are told so.
  if (broker->tables_missing.load(std::memory_order_acquire)) {
    persistent = false;
    expiry = 0;
  }

  // 7. Topic permissions and the will.
  const std::uint64_t grants_seen =
      kvoril_auth::rbac::role_store_changes().load(std::memory_order_acquire);
  auto publish_filters = topic_grants(ctx, principal, true);
  auto subscribe_filters = topic_grants(ctx, principal, false);
  if (connect.will && publish_filters) {
    bool allowed = false;
    for (const auto& f : *publish_filters) {
      allowed = allowed || kvoril_mqtt::topic::matches(f, connect.will->topic);
    }
    if (!allowed) {
      ctx.metrics().hot().authz_denied().add(1);
      refuse(write, v, code_for(v, kNotAuthorized, kV5NotAuthorized));
      return;
    }
  }

  // 8. The earlier session of this client identifier. One whose expiry has passed ends here, as
  // the expiry loop would end it, so it is never resumed between two passes of the loop. One
  // held by another principal is not this client's to resume or take over.
  ClientId client = client_id(connect.client_id);
  (void)broker->expire(*client, broker->now_ms());
  bool found = false;
  bool foreign = false;
  {
    auto st = lock_order::lock(Rank::Stored, broker->stored);
    auto it = st->find(*client);
    found = it != st->end();
    foreign = found && it->second.principal != principal;
  }
  if (!foreign) {
    auto reg = lock_order::lock(Rank::Registry, broker->registry);
    auto it = reg->find(*client);
    foreign = it != reg->end() && it->second->principal != principal;
  }
  if (foreign) {
    ctx.metrics().hot().authz_denied().add(1);
    refuse(write, v, code_for(v, kNotAuthorized, kV5NotAuthorized));
    return;
  }
  bool session_present = false;
  if (connect.clean_start) {
    if (found) broker->discard_stored(*client, "mqtt: clean-start wipe failed: ");
  } else {
    // Without a Session Expiry a 5.0 client still resumes; the session then ends with this
    // connection.
    session_present = found;
  }

  // 9. The new session.
  session::SessionInit init;
  init.principal = principal;
  init.publish_filters = std::move(publish_filters);
  init.subscribe_filters = std::move(subscribe_filters);
  init.grants_seen = grants_seen;
  init.client_id = client;
  init.generation = broker->next_seq();
  init.max_packet = max_packet;
  init.persistent = persistent;
  init.version = v;
  auto session = std::make_shared<Session>(std::move(init));
  if (session_present) {
    session->replaying.store(true, std::memory_order_release);
    broker->cancel_will(*client);
  }

  // 10. Registration and take-over.
  std::shared_ptr<Session> replaced;
  {
    auto reg = lock_order::lock(Rank::Registry, broker->registry);
    auto [it, inserted] = reg->try_emplace(*client, session);
    if (!inserted) replaced = std::exchange(it->second, session);
  }
  broker->ending_conns.fetch_add(1, std::memory_order_acq_rel);
  auto ended = std::make_shared<Ended>(*broker);
  if (replaced) replaced->close(true, kTakenOver);
  cluster::send(*broker, cluster::Connected{*client, session->generation});

  // 11. Storing the session; a resumed one that ends with this connection is marked live too,
  // so the expiry loop leaves it alone meanwhile.
  if (persistent || session_present) {
    std::vector<std::uint16_t> inbound;
    {
      auto st = lock_order::lock(Rank::Stored, broker->stored);
      StoredMeta& meta = (*st)[*client];
      meta.principal = principal;
      meta.expiry_secs = expiry;
      meta.disconnected_at_ms = 0;
      inbound = std::exchange(meta.inbound_qos2, {});
    }
    if (session_present && !inbound.empty()) {
      session->with_inner([&](session::SessionInner& in) {
        for (auto id : inbound) in.inbound_qos2.insert(id);
      });
    }
    if (auto r =
            broker->store().session_upsert(SessionRow{*client, principal, expiry, 0, inbound, ""});
        !r) {
      kvoril_types::slog::server_log("mqtt: session row write failed: " + r.error());
    }
    if (session_present) {
      auto filters = broker->store().subs_for(*client);
      if (filters) {
        auto kept = keep_allowed(*broker, *session, std::move(*filters));
        session->with_inner([&](session::SessionInner& in) { in.filters = std::move(kept); });
      }
    }
  }

  // 12. The session writer.
  std::size_t inflight = limits.max_inflight;
  if (receive_max) inflight = std::min<std::size_t>(inflight, *receive_max);
  inflight = std::max<std::size_t>(inflight, 1);
  (void)session::start_writer(std::move(write), session, broker, inflight);

  // 13. CONNACK.
  codec::Connack ack;
  ack.session_present = session_present && v != ProtocolVersion::V31;
  if (v5) {
    ack.props.receive_maximum =
        static_cast<std::uint16_t>(std::min<std::uint64_t>(limits.max_inflight, 60000));
    ack.props.topic_alias_maximum = kTopicAliasMaximum;
    // 0 would read as "no limit given"; anything from 2^32 up is the largest value there is.
    ack.props.maximum_packet_size = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(limits.max_packet_bytes, 1, kLargestMaxPacket));
    if (assigned) ack.props.assigned_client_id = *assigned;
    if (connect.props.session_expiry && expiry < *connect.props.session_expiry) {
      ack.props.session_expiry = static_cast<std::uint32_t>(expiry);
    }
  }
  {
    Session::OwnAnswers own(*session);
    session->send_control(std::move(ack), [&] { broker->count_packet("connack", "out"); });
  }

  // 14. Replay.
  if (session_present) spawn_replay(broker, session, limits.outbox_messages);

  // 15–16. The drivers row for the life of the connection, the loop, the release.
  auto held = std::make_shared<Held>();
  held->driver.emplace(ctx, "local", "mqtt", peer.text, login->shown);
  // With many clients held open, the idle ones' memory is what counts; with few, the cost of
  // giving the pages back at every connection would outweigh it.
  if (broker->live_conns.load(std::memory_order_relaxed) >= kTrimStacksAbove) trim_stack();
  held->ended = std::move(ended);
  held->active.emplace(std::move(transport->active));
  held->slot = std::move(held_slot);
  held->until_end = std::move(until_end);
  run(std::move(ctx_ptr), std::move(broker), std::move(reader), std::move(session),
      std::move(connect), limits, std::move(held));
}

}  // namespace kvoril_server::mqtt::conn
