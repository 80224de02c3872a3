// The "$SYS" publisher under a test clock and a test sleeper: the eight values and their order,
// who receives them, the retained copies in memory, the version disclosure and the live switch.

#include "kvoril_server/mqtt/sys_topics.h"

#include <gtest/gtest.h>

#include "kvoril_server/mqtt/broker_testing.h"

namespace kvoril_server::mqtt {
namespace {

using testing::make_session;
using testing::MemStore;
using testing::outbox_topics;
using testing::register_session;
using testing::store_meta;
using testing::TestClock;

class SysTopics : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_order::checks_enabled() = true;
    shared::ContextOptions options;
    options.clock = [now = now] { return *now; };
    ctx = kvoril_server::testing::make_context(dir.path, std::move(options));
    ASSERT_NE(ctx, nullptr);
    broker = std::make_shared<Broker>(ctx, std::make_shared<MemStore>(), clock.clock());
  }

  void subscribe(const std::string& client, const std::string& filter) {
    broker->trie.write()->subscribe(client_id(client), filter, SubOpts{}, std::nullopt);
  }

  // The payloads of the session's outbox by topic, in outbox order.
  static std::vector<std::pair<std::string, std::string>> received(Session& s) {
    return s.with_inner([](session::SessionInner& in) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& [m, opts] : in.outbox) {
        auto b = m->payload.as_bytes();
        out.emplace_back(m->topic, std::string(b.begin(), b.end()));
      }
      return out;
    });
  }

  void set(std::function<void(kvoril_config::Config&)> change) {
    change(*ctx->config_lock().write());
  }

  std::string retained_text(const std::string& topic) {
    auto c = broker->retained.cache.read();
    auto it = c->find(topic);
    if (it == c->end()) return "<none>";
    auto b = it->second.payload.as_bytes();
    return std::string(b.begin(), b.end());
  }

  kvoril_server::testing::TempDir dir;
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  TestClock clock;
  std::shared_ptr<shared::Context> ctx;
  std::shared_ptr<Broker> broker;
};

TEST_F(SysTopics, EightValuesInOrderToSysSubscribersOnly) {
  store_meta(*broker, "p1");
  store_meta(*broker, "p2");
  auto sys = make_session("sys", false);
  auto all = make_session("all", false);
  register_session(*broker, sys);
  register_session(*broker, all);
  subscribe("sys", "$SYS/#");
  subscribe("all", "#");
  subscribe("all", "+/broker/version");
  *now += std::chrono::seconds(42);

  ASSERT_TRUE(sys::pass(*ctx, *broker));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"$SYS/broker/version", "kvoril-mqtt 0.196.8"}, {"$SYS/broker/uptime", "42 seconds"},
      {"$SYS/broker/clients/connected", "2"},         {"$SYS/broker/clients/total", "2"},
      {"$SYS/broker/messages/received", "0"},         {"$SYS/broker/messages/sent", "0"},
      {"$SYS/broker/subscriptions/count", "3"},       {"$SYS/broker/retained messages/count", "0"},
  };
  EXPECT_EQ(received(*sys), want);
  EXPECT_TRUE(outbox_topics(*all).empty());
  EXPECT_EQ(retained_text("$SYS/broker/uptime"), "42 seconds");
  // Memory only: nothing waits for the retained table.
  EXPECT_TRUE(broker->retained.dirty.lock()->empty());

  // With nobody connected the total is the stored sessions; the second pass counts the eight
  // retained values and the deliveries of the first.
  broker->registry.lock()->clear();
  ASSERT_TRUE(sys::pass(*ctx, *broker));
  auto second = sys::values(*ctx, *broker, true);
  EXPECT_EQ(second[2].second, "0");
  EXPECT_EQ(second[3].second, "2");
  EXPECT_EQ(second[5].second, "8");
  EXPECT_EQ(second[7].second, "8");
}

TEST_F(SysTopics, VersionFollowsDisclosure) {
  set([](auto& c) { c.server.version_disclosure = false; });
  ASSERT_TRUE(sys::pass(*ctx, *broker));
  EXPECT_EQ(retained_text("$SYS/broker/version"), "kvoril-mqtt");
  set([](auto& c) { c.server.version_disclosure = true; });
  ASSERT_TRUE(sys::pass(*ctx, *broker));
  EXPECT_EQ(retained_text("$SYS/broker/version"), "kvoril-mqtt 0.196.8");
}

TEST_F(SysTopics, SwitchedOffNothingChangesAndALiveChangeResumesAtTheNextPass) {
  auto sys = make_session("sys", false);
  register_session(*broker, sys);
  subscribe("sys", "$SYS/broker/uptime");
  set([](auto& c) { c.mqtt.sys_topics_enabled = false; });

  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::size_t> seen;  // outbox size before each sleep
  sys::run(*ctx, *broker, [&](std::chrono::seconds d) {
    seen.push_back(received(*sys).size());
    sleeps.push_back(d);
    *now += d;
    if (sleeps.size() == 3) set([](auto& c) { c.mqtt.sys_topics_enabled = true; });
    if (sleeps.size() == 5) set([](auto& c) { c.mqtt.sys_topics_enabled = false; });
    return sleeps.size() < 7;
  });
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(7, std::chrono::seconds(10)));
  // Off for two passes, on for two (30 s and 40 s of uptime), off again.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 0, 1, 2, 2, 2}));
  EXPECT_EQ(received(*sys)[0].second, "30 seconds");
  EXPECT_EQ(received(*sys)[1].second, "40 seconds");
  EXPECT_EQ(retained_text("$SYS/broker/uptime"), "40 seconds");
}

}  // namespace
}  // namespace kvoril_server::mqtt
