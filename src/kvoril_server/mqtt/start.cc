/*
 * Brings the MQTT broker up inside a server context and winds it down again. spawn_if_enabled
 * calls spawn_listeners, which builds TLS, puts a new Broker in the context's cell, loads the
 * stored state, starts the service threads and opens the listeners last. Each listener has a
 * detached accept thread that hands its sockets to accept_one, and admitted ones go on to
 * conn::handle on a worker. Both listeners share the Broker's rate table and its live and peak
 * connection counts, while each keeps its own slots. prepare_shutdown finds the same Broker
 * through the context.
 */
#include "kvoril_server/mqtt/start.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/sized_thread.h"
#include "base/thread.h"
#include "kvoril_cluster/host/memguard.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_server/auth/admission.h"
#include "kvoril_server/binary/listener.h"
#include "kvoril_server/binary/tls_setting.h"
#include "kvoril_server/context.h"
#include "kvoril_server/lifecycle/accept_loop.h"
#include "kvoril_server/lifecycle/run.h"
#include "kvoril_server/mqtt/cluster.h"
#include "kvoril_server/mqtt/connection.h"
#include "kvoril_server/mqtt/loaders.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/mqtt/store.h"
#include "kvoril_server/mqtt/sys_topics.h"
#include "kvoril_server/mqtt/worker_pool.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt {
namespace {

using conn::address_of;
using kvoril_types::slog::server_log;
using lock_order::Rank;
using Tls = std::shared_ptr<const std::optional<tls::ServerTls>>;

// The pause between flushes, not a fixed period: a flush that takes 30 ms puts 130 ms between two
// starts.
constexpr std::chrono::milliseconds kFlushEvery{100};
constexpr std::chrono::seconds kExpiryEvery{1};
// Connections that ended leave what they freed with the allocator, which hands it back to the
// system only as it ages; once this many fewer are open than at the peak since the last time,
// it is handed back at once.
constexpr std::uint64_t kPurgeAfterClosed = 256;

// The outcome goes into the metric's label as it is, so it must be a plain word without quotes or
// backslashes.
void count_connect(shared::Context& ctx, std::string_view outcome) {
  ctx.metrics().add("kvoril_mqtt_connect_total{outcome=\"" + std::string(outcome) + "\"}", 1);
}

// Each refusal counts one outcome and returns; the socket is held by value, so it leaves scope
// with the call.
void accept_one(const std::shared_ptr<shared::Context>& ctx, const std::shared_ptr<Broker>& broker,
                admission::ConnectionSlots& slots, kvoril_net::Socket socket,
                std::optional<kvoril_net::SocketAddr> accepted_peer, const Tls& tls, bool is_tls) {
  // Read once, so that all checks for this connection go by the same limits.
  const Limits limits = broker->limits();
  // For the slots 0 means no cap; here it means no connection at all.
  if (limits.max_connections == 0) {
    count_connect(*ctx, "over_capacity");
    return;
  }
  // The socket is asked only when accept gave no address. That may yield none either, so peer is
  // tested before each use.
  const auto peer = accepted_peer ? std::move(accepted_peer) : address_of(socket.fd(), true);
  if (limits.connect_rate_limit != 0 && peer) {
    // The guard from rate.lock() is a temporary that lives until the full expression ends, so the
    // table stays locked for the whole call and no longer.
    bool admitted = rate_admits(*broker->rate.lock(), peer->ip, std::chrono::steady_clock::now(),
                                limits.connect_rate_limit);
    if (!admitted) {
      count_connect(*ctx, "rate_limited");
      return;
    }
  }
  // Last, since a full listener makes room by closing its oldest connection that has not yet
  // logged in: that must not happen for a newcomer refused anyway.
  auto slot = slots.admit(
      socket.fd(), peer ? admission::IpAddr::parse(peer->ip) : std::nullopt,
      {.max_connections = limits.max_connections, .pre_login_per_address = kPreLoginPerAddress});
  if (!slot) {
    count_connect(*ctx, slot.error() == admission::ConnectionSlots::Outcome::PerAddress
                            ? "per_address"
                            : "over_capacity");
    return;
  }
  count_connect(*ctx, "accepted");
  // Counted before the worker starts, so that Leave can never take down a count that is not yet
  // up.
  const std::uint64_t live = broker->live_conns.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Raises the peak to at least live. A failed exchange reloads peak: with live 12 and peak 10,
  // another thread storing 13 in between ends the loop, and the higher value stays.
  for (std::uint64_t peak = broker->live_peak.load(std::memory_order_acquire);
       peak < live && !broker->live_peak.compare_exchange_weak(peak, live);) {
  }
  // Socket and slot sit behind shared_ptr so that the closure can be copied and, though its
  // captures are const when it runs, can still move both out.
  auto started = connection_workers().run(
      "mqtt-conn",
      [ctx, broker, tls, is_tls, peer,
       s = std::make_shared<kvoril_net::Socket>(std::move(socket)),
       held = std::make_shared<admission::ConnectionSlots::Slot>(std::move(*slot))] {
        // Takes the connection out of the live count when the last holder of the shared_ptr lets
        // go, whichever way the handler ends.
        struct Leave {
          std::shared_ptr<Broker> b;
          ~Leave() { b->live_conns.fetch_sub(1, std::memory_order_acq_rel); }
        };
        conn::handle(ctx, broker, std::move(*s), peer, *tls, is_tls, std::move(*held),
                     std::make_shared<Leave>(broker));
      });
  // The closure never ran, so no Leave exists to undo the count.
  if (!started) broker->live_conns.fetch_sub(1, std::memory_order_acq_rel);
}

// The closure owns the listening socket, so the descriptor stays open for as long as the accept
// loop uses it.
void spawn_accept_loop(std::shared_ptr<shared::Context> ctx, std::shared_ptr<Broker> broker,
                       kvoril_net::Socket listener, Tls tls, bool is_tls) {
  try {
    std::thread t =
        base::spawn(is_tls ? "mqtt-accept-tls" : "mqtt-accept",
                    [ctx, broker, tls, is_tls, l = std::move(listener)] {
                      accept::Acceptor acceptor(l.fd(), "mqtt listener");
                      // Each listener keeps its own count, as the other front ends do.
                      std::weak_ptr<shared::Context> weak = ctx;
                      // A displaced connection had already been given a slot, so it counts under
                      // "accepted" as well and the outcomes do not add up to the number of
                      // connects. The weak pointer keeps the callback from extending the context's
                      // life.
                      auto slots = admission::ConnectionSlots::create(
                          {.name = "mqtt slots",
                           .pre_login_deadline = {},
                           .clock = {},
                           .on_closed = [weak](admission::ConnectionSlots::Outcome) {
                             if (auto c = weak.lock()) count_connect(*c, "displaced");
                           }});
                      while (auto a = acceptor.next_accepted()) {
                        accept_one(ctx, broker, *slots, std::move(a->socket), std::move(a->peer),
                                   tls, is_tls);
                      }
                      base::stop_thread("mqtt listener: accept failed: " +
                                        std::string(std::strerror(acceptor.end_error())));
                    });
    t.detach();
  } catch (const std::system_error&) {
  }
}

// The thread is detached and never joined, so the body must own what it uses; the callers capture
// the broker by shared_ptr.
void spawn_service(const char* name, std::function<void()> body) {
  try {
    std::thread t = base::spawn(name, std::move(body));
    t.detach();
  } catch (const std::system_error&) {
  }
}

// Purges once the open connections are at least 256 below the peak, then restarts the peak from
// the current count. With a peak of 1000, 745 open connections do nothing, while 744 purge and
// make 744 the new peak.
void return_memory(Broker& broker) {
  const std::uint64_t live = broker.live_conns.load(std::memory_order_acquire);
  const std::uint64_t peak = broker.live_peak.load(std::memory_order_acquire);
  if (peak < live + kPurgeAfterClosed) return;
  broker.live_peak.store(live, std::memory_order_release);
  (void)kvoril_cluster::host::memguard::alloc_purge();
}

// The flush and expiry loops have no exit, so their captures keep the broker alive for the rest of
// the process.
void spawn_service_threads(const std::shared_ptr<shared::Context>& ctx,
                           std::shared_ptr<Broker> broker) {
  spawn_service("mqtt-retained-flush", [broker] {
    for (;;) {
      std::this_thread::sleep_for(kFlushEvery);
      broker->flush_writebehind();
    }
  });
  sys::spawn(ctx, broker);
  spawn_service("mqtt-handshake-watch", [broker] { broker->handshake_watch.run(); });
  spawn_service("mqtt-expiry", [broker] {
    for (;;) {
      std::this_thread::sleep_for(kExpiryEvery);
      broker->expiry_turn(broker->now_ms());
      return_memory(*broker);
    }
  });
}

// An IPv6 address needs brackets to set its colons apart from the port's: "::1" and 1883 give
// "[::1]:1883". A host already in brackets, or without a colon, is kept.
std::string host_port(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Binding happens on the caller's thread, so a port in use comes back as an error; only accepting
// moves to the new thread.
std::expected<OpenedListener, std::string> open_listener(
    const std::shared_ptr<shared::Context>& ctx, const std::shared_ptr<Broker>& broker,
    std::string_view host, std::uint16_t port, const Tls& tls, bool is_tls) {
  const std::string where = host_port(host, port);
  auto listener = binary::bind_listener(where);
  if (!listener) {
    return std::unexpected(
        kvoril_net::listen_failed(where, is_tls ? "MQTT TLS" : "MQTT", listener.error())
            .to_string());
  }
  // The address is read back from the bound socket, since with port 0 the system picks the port.
  // errno must be read before any other call can change it.
  auto local = address_of(listener->fd(), false);
  if (!local) return std::unexpected(kvoril_net::os_error(errno).to_string());
  // Every accepted socket inherits it, which spares a system call per connection.
  kvoril_net::set_nodelay(listener->fd());
  spawn_accept_loop(ctx, broker, std::move(*listener), tls, is_tls);
  return OpenedListener{*local, is_tls};
}

}  // namespace

// With rate 5 a new address starts with 10 tokens, so ten connects pass at once and the eleventh
// is refused until 200 ms have brought one token back. The caller must hold the table's lock and
// must not pass rate 0, which would refuse everyone.
bool rate_admits(RateTable& table, const std::string& address,
                 std::chrono::steady_clock::time_point now, std::uint64_t rate) {
  const double r = static_cast<double>(rate);
  const double capacity = 2 * r;
  // The sweep costs a pass over the table, so it waits until the table is large. A bucket refills
  // in two seconds, so one idle for a minute is full and dropping it changes no answer.
  if (table.size() > kRateTrimAbove) {
    std::erase_if(table, [&](const auto& e) { return e.second.last + kRateIdle <= now; });
  }
  auto [it, fresh] = table.try_emplace(address, RateBucket{capacity, now});
  RateBucket& b = it->second;
  // Callers may read the clock before they get the lock, so now can lie before b.last. Such a call
  // adds no tokens, and last never moves back, or the same time would be credited twice.
  double elapsed = now > b.last ? std::chrono::duration<double>(now - b.last).count() : 0.0;
  b.tokens = std::min(capacity, b.tokens + elapsed * r);
  b.last = std::max(b.last, now);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

void announce_anonymous(shared::Context& ctx) {
  const kvoril_config::Config config = ctx.config_snapshot();
  if (ctx.auth().is_required() || !config.mqtt.allow_anonymous) return;
  const std::string principal = conn::anonymous_principal(ctx);
  server_log("mqtt: anonymous clients act as \"" + principal + "\"");
  if (ctx.is_superuser(principal)) return;
  // Either grant is enough to keep the warning away, so a role that may only subscribe is not
  // reported.
  const bool exists = ctx.backend().role_exists(principal) || ctx.lookup_account(principal);
  // A role without grants would be admitted and then refused everything.
  if (!exists ||
      (ctx.backend().mqtt_topic_filters(principal, shared::Privilege::Publish).empty() &&
       ctx.backend().mqtt_topic_filters(principal, shared::Privilege::Subscribe).empty())) {
    server_log("mqtt: anonymous role \"" + principal + "\" holds no PUBLISH or SUBSCRIBE grant");
  }
}

std::expected<std::vector<OpenedListener>, std::string> spawn_listeners(
    std::shared_ptr<shared::Context> ctx, std::string_view host, std::uint16_t port,
    std::uint16_t tls_port, WallClock clock) {
  // 1. TLS.
  auto built = tls::build(ctx->config_snapshot());
  if (!built) return std::unexpected(built.error().to_string());
  Tls tls = std::make_shared<const std::optional<tls::ServerTls>>(std::move(*built));
  // 2–3. The broker in the context's cell.
  auto broker =
      std::make_shared<Broker>(ctx, std::make_shared<store::SqlStore>(ctx), std::move(clock));
  // The cell takes one broker per context; a second start stops here, before it touches tables or
  // threads.
  if (!ctx->broker_cell().set(broker)) return std::unexpected(std::string(kAlreadyStarted));
  // 4. Schema, then 5–8 the stored state.
  if (auto ok = store::create_schema(*ctx); !ok) {
    server_log("mqtt: schema init failed (continuing, retained volatile): " + ok.error());
    // Without the tables a persistent session would be a promise nothing keeps.
    broker->tables_missing.store(true, std::memory_order_release);
    server_log("mqtt: the broker tables are missing: every session is served as non-persistent");
  } else {
    // Done before the listeners open, so that no client connects while sessions and retained
    // messages are still being loaded.
    load::all(*ctx, *broker);
  }
  // 9. Cluster forwarding, on a cluster member only.
  if (kvoril_cluster::node::Node* node = ctx->backend().as_node()) {
    cluster::init(ctx, broker, cluster::node_port(node->shared_from_this()), node->id());
  }
  announce_anonymous(*ctx);
  // 10. Service threads.
  spawn_service_threads(ctx, broker);
  // 11. Listeners.
  std::vector<OpenedListener> opened;
  auto plain = open_listener(ctx, broker, host, port, tls, false);
  if (!plain) return std::unexpected(plain.error());
  opened.push_back(*plain);
  if (!tls->has_value()) return opened;
  auto secure = open_listener(ctx, broker, host, tls_port, tls, true);
  if (!secure) return std::unexpected(secure.error());
  opened.push_back(*secure);
  return opened;
}

void spawn_if_enabled(std::shared_ptr<shared::Context> ctx) {
  // The snapshot is a local copy that must outlive the call below, which takes the bind address as
  // a string_view.
  kvoril_config::Config config = ctx->config_snapshot();
  if (!config.mqtt.enabled) return;
  auto opened =
      spawn_listeners(ctx, config.server.bind_addr, config.mqtt.port, config.mqtt.tls_port);
  if (!opened) {
    server_log("mqtt: failed to start: " + opened.error());
    return;
  }
  for (const OpenedListener& l : *opened) {
    server_log("kvoril MQTT endpoint listening on " + l.addr.to_string() +
               (l.is_tls ? " (TLS)" : ""));
  }
}

void prepare_shutdown(shared::Context& ctx) {
  auto broker = Broker::of(ctx);
  if (broker == nullptr) return;
  // Sessions are copied out under the registry lock and closed after its release, so no close runs
  // with the registry held.
  std::vector<std::shared_ptr<Session>> live;
  {
    auto reg = lock_order::lock(Rank::Registry, broker->registry);
    for (const auto& [client, s] : *reg) live.push_back(s);
  }
  for (const auto& s : live) s->close(true, conn::kShuttingDown);
  // The closed connections write their session rows on their way out; they must land before the
  // storage is flushed.
  const auto until = std::chrono::steady_clock::now() + kShutdownWait;
  // Polls every 10 ms. When the time runs out, the flush below still saves what has arrived by
  // then.
  while (broker->ending_conns.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  broker->flush_writebehind();
}

void install_start_hooks(StartHooks& hooks) {
  hooks.mqtt = [](std::shared_ptr<shared::Context> ctx) { spawn_if_enabled(std::move(ctx)); };
  hooks.mqtt_prepare_shutdown = [](std::shared_ptr<shared::Context> ctx) {
    prepare_shutdown(*ctx);
  };
}

}  // namespace kvoril_server::mqtt
