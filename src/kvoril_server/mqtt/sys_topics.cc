/*
 * Gathers counters and table sizes of the broker and puts them out as `$SYS` messages. A pass
 * first reads the switch and the version flag from the configuration and lets go of it, then
 * computes all values, and only then stores and publishes them one by one. Passes are driven
 * either by a loop with a sleeper given by the caller or by a detached thread; both sleep before
 * the first pass and ignore its result, so a pass that is switched off does not end them.
 */
#include "kvoril_server/mqtt/sys_topics.h"

#include <algorithm>
#include <thread>

#include "base/thread.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/observe/metric_catalogue.h"

namespace kvoril_server::mqtt::sys {
namespace {

using lock_order::Rank;

// A poisoned lock reads as 0: the statistics never stop the thread.
template <class Lock, class F>
std::uint64_t size_under(Rank rank, Lock& lock, F&& size) {
  lock_order::Held held(rank);
  auto guard = lock.try_lock();
  if (!guard) return 0;
  return size(**guard);
}

}  // namespace

// Each figure is read under its own lock, one after the other, so together they are no snapshot of
// a single moment. The client total is the larger of connected and stored, not the sum: 2 and 2
// give 2, 0 and 2 give 2.
std::vector<std::pair<std::string, std::string>> values(shared::Context& ctx, Broker& broker,
                                                        bool disclose) {
  const std::uint64_t connected =
      size_under(Rank::Registry, broker.registry, [](const auto& r) { return r.size(); });
  const std::uint64_t stored =
      size_under(Rank::Stored, broker.stored, [](const auto& s) { return s.size(); });
  const std::uint64_t received =
      ctx.metrics().get("kvoril_mqtt_packets_total{type=\"publish\",dir=\"in\"}");
  const std::uint64_t sent =
      ctx.metrics().get("kvoril_mqtt_packets_total{type=\"publish\",dir=\"out\"}");
  std::uint64_t subscriptions = 0;
  {
    lock_order::Held held(Rank::Trie);
    if (auto t = broker.trie.try_read()) subscriptions = (*t)->count;
  }
  std::uint64_t retained = 0;
  if (auto c = broker.retained.cache.try_read()) retained = (*c)->size();
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(ctx.now() - ctx.created_at());
  const std::int64_t uptime = std::max<std::int64_t>(up.count(), 0);

  std::string version(kProduct);
  if (disclose) version += " " + std::string(metrics::kVersion);
  return {
      {"$SYS/broker/version", version},
      {"$SYS/broker/uptime", std::to_string(uptime) + " seconds"},
      {"$SYS/broker/clients/connected", std::to_string(connected)},
      {"$SYS/broker/clients/total", std::to_string(std::max(connected, stored))},
      {"$SYS/broker/messages/received", std::to_string(received)},
      {"$SYS/broker/messages/sent", std::to_string(sent)},
      {"$SYS/broker/subscriptions/count", std::to_string(subscriptions)},
      {"$SYS/broker/retained messages/count", std::to_string(retained)},
  };
}

bool pass(shared::Context& ctx, Broker& broker) {
  bool disclose = true;
  {
    // The scope ends before the values are built and published, so the configuration is not locked
    // during that work.
    lock_order::Held held(Rank::Config);
    auto config = ctx.config_lock().try_read();
    if (!config || !(*config)->mqtt.sys_topics_enabled) return false;
    disclose = (*config)->server.version_disclosure;
  }
  const std::int64_t now = broker.now_ms();
  // All texts exist before the first is stored, so a pass does not count its own messages: on a
  // fresh broker the retained count is 0 in the first pass and 8 in the next.
  for (auto& [topic, text] : values(ctx, broker, disclose)) {
    SharedBytes payload(std::vector<std::uint8_t>(text.begin(), text.end()));
    // The cache gets its copy of the payload first, because the publish below moves the payload
    // away.
    broker.retained.set_cache_only(topic, Retained{{}, payload, now, 0, 0});
    broker.publish(std::nullopt, topic, std::move(payload), 0, false, Props{});
  }
  return true;
}

void run(shared::Context& ctx, Broker& broker, const Sleeper& sleep) {
  while (sleep(kEvery)) (void)pass(ctx, broker);
}

// The thread owns the broker but not the context, and notices a vanished context only after its
// current sleep, up to 10 seconds later. If the thread cannot be created, the error is swallowed
// and the server goes on without these topics.
void spawn(std::shared_ptr<shared::Context> ctx, std::shared_ptr<Broker> broker) {
  try {
    // The context is held weakly, as the broker holds it: a context that is gone ends the
    // thread instead of being kept alive by it.
    std::thread t = base::spawn("mqtt-sys-topics", [weak = std::weak_ptr(ctx), broker] {
      while (true) {
        std::this_thread::sleep_for(kEvery);
        auto c = weak.lock();
        if (c == nullptr) return;
        (void)pass(*c, *broker);
      }
    });
    t.detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace kvoril_server::mqtt::sys
