// Wills and session expiry under the test clock, over the real tables.

#include <gtest/gtest.h>

#include "kvoril_server/mqtt/store_testing.h"

namespace kvoril_server::mqtt {
namespace {

using testing::bytes_of;
using testing::make_session;
using testing::outbox_topics;

// Expected times are offsets from this value, in milliseconds; the tests rely on the fixture's
// clock reading it when a will is handled.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Watches published wills through a second session: "watcher" subscribes to "w/#", so its outbox
// shows which wills went out and when.
class MqttWills : public testing::TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
    watcher = make_session("watcher", false);
    testing::register_session(*broker, watcher);
    // Written straight into the trie, so the watcher leaves no subscription row to upset the table
    // checks.
    broker->trie.write()->subscribe(watcher->client_id, "w/#", SubOpts{1, false, true, 0},
                                    std::nullopt);
  }

  kvoril_mqtt::codec::Will will_of(std::optional<std::uint32_t> delay) {
    kvoril_mqtt::codec::Will w;
    // The apostrophe, like those in some client ids, sends a quote character through the store.
    w.topic = "w/it's";
    w.payload = bytes_of("gone");
    w.qos = 1;
    w.props.will_delay = delay;
    w.props.content_type = "text/plain";
    w.props.user_properties = {{"k", "v"}};
    return w;
  }

  // A persistent session of `client` that disconnected now, with its row.
  std::shared_ptr<Session> ended(const std::string& client, std::uint64_t expiry) {
    // Memory and table are filled alike, because expiry reads the map while the tests check the
    // rows. The disconnect time is the current clock, so the session's time starts now.
    StoredMeta meta;
    meta.principal = "admin";
    meta.expiry_secs = expiry;
    meta.disconnected_at_ms = clock.ms->load();
    broker->stored.lock()->insert_or_assign(client, meta);
    EXPECT_TRUE(sql_store->session_upsert(
        SessionRow{client, "admin", expiry, clock.ms->load(), {}, "{\"pending\":1}"}));
    return make_session(client, true);
  }

  std::shared_ptr<Session> watcher;
};

TEST_F(MqttWills, AWillWithoutAPersistentSessionGoesAtOnce) {
  // The 60 s delay is ignored, since a session that is not persistent has nothing to wait for.
  broker->handle_will(*make_session("c", false), will_of(60));
  EXPECT_EQ(outbox_topics(*watcher), std::vector<std::string>{"w/it's"});
  EXPECT_TRUE(broker->wills.lock()->empty());
  // Delay 0, or no stored entry: at once as well.
  broker->handle_will(*ended("d", 100), will_of(0));
  // Persistent but with no stored entry: the delay becomes the smaller of 30 and 0.
  broker->handle_will(*make_session("e", true), will_of(30));
  EXPECT_EQ(outbox_topics(*watcher).size(), 3u);
}

TEST_F(MqttWills, ADelayedWillWaitsNoLongerThanItsSessionAndArrivesWithoutItsDelay) {
  broker->handle_will(*ended("it's", 10), will_of(60));
  // The smaller of the 60 s delay and the 10 s expiry wins.
  ASSERT_EQ(broker->wills.lock()->at("it's").fire_at_ms, kStart + 10'000);
  broker->expiry_turn(kStart + 9'999);
  EXPECT_TRUE(outbox_topics(*watcher).empty());
  // The will is due at exactly this moment, but the session is not yet over, so its row is still
  // there for the check below.
  broker->expiry_turn(kStart + 10'000);
  auto delivered = watcher->with_inner([](session::SessionInner& in) {
    return in.outbox.empty() ? nullptr : in.outbox.front().first;
  });
  ASSERT_NE(delivered, nullptr);
  EXPECT_FALSE(delivered->props.will_delay);
  EXPECT_EQ(delivered->props.content_type, "text/plain");
  EXPECT_EQ(delivered->props.user_properties.size(), 1u);
  EXPECT_EQ(testing::payload_text(delivered->payload), "gone");
  // The row remains and only its will is cleared, which keeps it from firing again at the next
  // start-up.
  EXPECT_EQ(rows("SELECT will FROM sessions WHERE client_id = 'it''s'"), "will=");
  EXPECT_TRUE(broker->wills.lock()->empty());
}

TEST_F(MqttWills, AResumedSessionCancelsItsWill) {
  broker->handle_will(*ended("c", 100), will_of(5));
  broker->cancel_will("c");
  // Well past the will's 5 s but inside the session's 100 s, so neither path may publish it.
  broker->expiry_turn(kStart + 60'000);
  EXPECT_TRUE(outbox_topics(*watcher).empty());
}

TEST_F(MqttWills, SessionsExpireOnceTheirTimeIsExceeded) {
  // Gives the session something in each place that expiry has to clean: trie, shared group,
  // subscription row, queue row and will.
  auto s = ended("x'y", 30);
  broker->trie.write()->subscribe(s->client_id, "a/b", SubOpts{1, false, false, 0}, std::nullopt);
  broker->shared_subscribe(s->client_id, "g", "a/b", SubOpts{1, false, false, 0});
  ASSERT_TRUE(sql_store->sub_put("x'y", "a/b", "{}"));
  const QueueInsert queued[] = {{"x'y", 1, "a/b", bytes_of("m"), 1, "", 0, 0}};
  ASSERT_TRUE(sql_store->queue_append(queued));
  // The delay is first cut to the 30 s expiry; the due time is then pushed to 90 s, so only the
  // session's end can release the will.
  broker->handle_will(*s, will_of(3600));
  // As a will loaded from its row may be: due after the session's end.
  broker->wills.lock()->at("x'y").fire_at_ms = kStart + 90'000;
  (void)ended("live", 1);
  // A disconnect time of 0 stands for a connected client, so its 1 s expiry must not count.
  broker->stored.lock()->at("live").disconnected_at_ms = 0;

  broker->expiry_turn(kStart + 30'000);
  EXPECT_TRUE(broker->stored.lock()->contains("x'y")) << "30 s lived is not yet exceeded";
  EXPECT_TRUE(outbox_topics(*watcher).empty());

  // One millisecond later the limit is exceeded, and everything below follows from this single
  // turn.
  broker->expiry_turn(kStart + 30'001);
  EXPECT_FALSE(broker->stored.lock()->contains("x'y"));
  EXPECT_TRUE(broker->stored.lock()->contains("live")) << "a live connection never expires";
  EXPECT_EQ(outbox_topics(*watcher), std::vector<std::string>{"w/it's"}) << "its will goes now";
  EXPECT_EQ(broker->trie.read()->route("a/b", std::nullopt).size(), 0u);
  EXPECT_TRUE(broker->shared.lock()->empty());
  EXPECT_EQ(rows("SELECT client_id FROM sessions"), "client_id=live");
  EXPECT_EQ(rows("SELECT client_id FROM subs"), "");
  EXPECT_EQ(rows("SELECT client_id FROM queue"), "");
  // Only "x'y" is counted; "live" adds nothing.
  EXPECT_EQ(ctx->metrics().get("kvoril_mqtt_sessions_expired_total"), 1u);
}

TEST_F(MqttWills, AFailedWipeIsLoggedAndTheSessionStillEnds) {
  ended("c", 1);
  // Set after `ended` has written its row, so just the expiry turn meets the failing store.
  faulty->failing = true;
  ::testing::internal::CaptureStderr();
  broker->expiry_turn(kStart + 5'000);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The text joins the prefix passed in by `expire` with the store's own error.
  EXPECT_NE(log.find("mqtt: session expiry wipe failed: no space left on device"),
            std::string::npos)
      << log;
  // The entry leaves memory before the store is touched, so the failed wipe cannot keep the
  // session alive.
  EXPECT_TRUE(broker->stored.lock()->empty());
  EXPECT_EQ(ctx->metrics().get("kvoril_mqtt_sessions_expired_total"), 1u);
}

TEST_F(MqttWills, RetainedMessagesExpireAtTheirTime) {
  // An expiry of 0 keeps this message for good, while the next one ends 5 ms after the start.
  broker->retained.set("r/never", Retained{{}, bytes_of("a"), kStart, 0, 0}, 10);
  broker->retained.set("r/soon", Retained{{}, bytes_of("b"), kStart, kStart + 5, 0}, 10);
  broker->flush_retained();
  broker->expiry_turn(kStart + 4);
  EXPECT_EQ(broker->retained.cache.read()->size(), 2u);
  // Expiry includes the exact millisecond, so +4 keeps both messages and +5 drops one.
  broker->expiry_turn(kStart + 5);
  EXPECT_EQ(broker->retained.cache.read()->size(), 1u);
  // Flushed again so the removal shows in the table as well as in the cache.
  broker->flush_retained();
  EXPECT_EQ(rows("SELECT topic FROM retained"), "topic=r/never");
}

}  // namespace
}  // namespace kvoril_server::mqtt
