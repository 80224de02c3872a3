// The broker tables behind a running broker: quoting through SUBSCRIBE and UNSUBSCRIBE, a queue
// write that fails, delayed wills and session expiry in real time, and a schema that cannot be
// created.

#include <gtest/gtest.h>

#include <filesystem>

#include "kvoril_server/mqtt/server_testing.h"

namespace kvoril_server::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::BrokerServer;
using testing::connect_of;
using testing::eventually;
using testing::RawClient;
namespace codec = kvoril_mqtt::codec;

// Gives the result as text, "a=1,b=x;a=2,b=y"; no rows give an empty string, which the tests use
// to show that a row is gone.
std::string rows_of(BrokerServer& s, std::string_view sql) {
  std::string database = "_mqtt";
  return kvoril_server::testing::text_of(shared::execute_session_via(
      *s.ctx, "admin", database, sql, shared::kConsistencyUnset, "rest"));
}

// A CONNECT that is no clean start and asks for its session to be kept for `expiry` seconds after
// the connection ends.
codec::Connect persistent(std::string client, std::uint32_t expiry) {
  codec::Connect c = connect_of(std::move(client), "u", {}, false);
  c.props.session_expiry = expiry;
  return c;
}

// A 5.0 client that subscribes QoS 1 to `filter` with a long session and goes offline.
void offline_subscriber(BrokerServer& s, const std::string& client, const std::string& filter) {
  RawClient c(s.port);
  ASSERT_TRUE(c.connect(persistent(client, 3600)));
  ASSERT_EQ(c.subscribe(filter, 1), 1);
  c.send(codec::Disconnect{0, {}});
  ASSERT_TRUE(c.closed_within(3000ms));
  // Until the server has let go of the connection, a publish could still go to it instead of into
  // the queue. A failed ASSERT here leaves only this helper, and the calling test runs on.
  ASSERT_TRUE(eventually([&] { return s.broker->live_conns.load() == 0; }));
}

// The single quote would end a string literal early if an id or filter were put into a statement
// unescaped, so each kind of statement is exercised with one.
TEST(MqttTables, QuotesInClientIdsAndFiltersSurviveSubscribeUnsubscribeAndWipe) {
  BrokerServer s;
  s.start();
  {
    RawClient c(s.port);
    ASSERT_TRUE(c.connect(persistent("it's", 600)));
    ASSERT_EQ(c.subscribe("it's/x", 1), 1);
    // Read without waiting: the row has to be there by the time the SUBACK arrives.
    EXPECT_EQ(rows_of(s, "SELECT client_id, filter FROM subs"), "client_id=it's,filter=it's/x");
    codec::Unsubscribe u;
    u.packet_id = 9;
    u.filters = {"it's/x"};
    c.send(u);
    ASSERT_TRUE(c.next_of<codec::Unsuback>());
    EXPECT_EQ(rows_of(s, "SELECT filter FROM subs"), "");
    // Subscribed again so that the clean connect further down has a subscription row to wipe.
    ASSERT_EQ(c.subscribe("it's/x", 1), 1);
    c.send(codec::Disconnect{0, {}});
    ASSERT_TRUE(c.closed_within(3000ms));
  }
  ASSERT_TRUE(s.idle());
  // The session row outlives the connection, because the client asked for 600 seconds.
  EXPECT_EQ(rows_of(s, "SELECT client_id FROM sessions"), "client_id=it's");
  {
    RawClient c(s.port);
    // With its defaults `connect_of` makes a clean start, and both tables must be empty as soon as
    // the connect is answered.
    codec::Connect clean = connect_of("it's");
    ASSERT_TRUE(c.connect(clean));
    EXPECT_EQ(rows_of(s, "SELECT client_id FROM sessions"), "");
    EXPECT_EQ(rows_of(s, "SELECT filter FROM subs"), "");
  }
}

TEST(MqttTables, AQueueWriteThatFailsIsNeverAcknowledgedAsDelivered) {
  BrokerServer s;
  s.start();
  offline_subscriber(s, "s1", "q/#");
  // With its table gone every append to the queue fails, while the offline subscriber still
  // matches all three topics published below.
  ASSERT_EQ(s.sql("DROP TABLE _mqtt.queue"), "");

  RawClient v5(s.port);
  ASSERT_TRUE(v5.connect(connect_of("pub5")));
  v5.publish("q/1", "a", 1, 1);
  auto ack = v5.next_of<codec::Puback>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->reason, 0x97);
  v5.publish("q/2", "b", 2, 2);
  auto rec = v5.next_of<codec::Pubrec>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->reason, 0x97);

  RawClient old(s.port);
  // A 3.1.1 PUBACK has no field for a reason, so the failure shows as a missing acknowledgement
  // and a closed connection.
  old.version = codec::ProtocolVersion::V311;
  ASSERT_TRUE(old.connect(connect_of("pub3", "u", {}, false)));
  old.publish("q/3", "c", 1, 3);
  EXPECT_FALSE(old.next_of<codec::Puback>(1000ms));
  EXPECT_TRUE(old.closed_within(3000ms));
  // One drop for each of q/1, q/2 and q/3.
  EXPECT_GE(s.metric("kvoril_mqtt_messages_dropped_total{reason=\"store_error\"}"), 3u);

  ASSERT_EQ(s.sql("CREATE TABLE _mqtt.queue (PRIMARY KEY (client_id, seq)) WITH (witness = false)"),
            "");
  // The 5.0 QoS 2 identifier was given back: the resent PUBLISH is published.
  v5.publish("q/2", "b", 2, 2);
  rec = v5.next_of<codec::Pubrec>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->reason, 0);
  RawClient again(s.port);
  again.version = codec::ProtocolVersion::V311;
  // The same client comes back and sends its unacknowledged message again, which now has a table
  // to go to.
  ASSERT_TRUE(again.connect(connect_of("pub3", "u", {}, false)));
  again.publish("q/3", "c", 1, 3);
  ack = again.next_of<codec::Puback>();
  ASSERT_TRUE(ack);
  // q/1 was never sent again and is absent, which also shows that the failed attempts left no rows
  // behind.
  EXPECT_EQ(rows_of(s, "SELECT topic FROM queue WHERE client_id = 's1' ORDER BY seq"),
            "topic=q/2;topic=q/3");
}

// Counted from the drop, the will is due after 2 seconds and the session ends after 5, so the will
// must arrive while the session row still exists.
TEST(MqttTables, ADelayedWillFiresOnTimeAndTheSessionExpiresInRealTime) {
  BrokerServer s;
  s.start();
  RawClient watcher(s.port);
  ASSERT_TRUE(watcher.connect(connect_of("watcher")));
  ASSERT_EQ(watcher.subscribe("w/#", 1), 1);

  {
    RawClient dying(s.port);
    codec::Connect c = persistent("dying", 5);
    c.will = codec::Will{
        "w/dying", {}, kvoril_storage::SharedBytes(std::vector<std::uint8_t>{'x'}), false, 1};
    c.will->props.will_delay = 2;
    ASSERT_TRUE(dying.connect(c));
    ASSERT_EQ(dying.subscribe("d/#", 1), 1);
  }  // the connection drops without a DISCONNECT
  const auto dropped = std::chrono::steady_clock::now();
  // The will has to be in the table while it waits, not just in memory.
  ASSERT_TRUE(eventually(
      [&] { return rows_of(s, "SELECT will FROM sessions WHERE client_id = 'dying'") != "will="; },
      3000ms));
  auto will = watcher.next_of<codec::Publish>(5000ms);
  const auto after = std::chrono::steady_clock::now() - dropped;
  ASSERT_TRUE(will);
  EXPECT_EQ(will->topic, "w/dying");
  // The delay is 2 seconds; the lower bound is looser because the clock is read only after the
  // client side has closed, and the upper one allows for the expiry loop's interval.
  EXPECT_GE(after, 1500ms);
  EXPECT_LE(after, 5000ms);
  // The delay is an instruction to the broker and is not passed on to subscribers.
  EXPECT_FALSE(will->props.will_delay);
  EXPECT_TRUE(eventually([&] {
    return rows_of(s, "SELECT will FROM sessions WHERE client_id = 'dying'") == "will=";
  }));

  // Only the will is due by now; firing it must not end the session.
  EXPECT_EQ(s.metric("kvoril_mqtt_sessions_expired_total"), 0u);
  // Counted once the wipe is done.
  EXPECT_TRUE(
      eventually([&] { return s.metric("kvoril_mqtt_sessions_expired_total") == 1; }, 7000ms));
  // The 5 seconds run from the drop, not from the moment the will fired.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 5000ms);
  EXPECT_EQ(rows_of(s, "SELECT client_id FROM sessions WHERE client_id = 'dying'"), "");
  EXPECT_EQ(rows_of(s, "SELECT filter FROM subs WHERE client_id = 'dying'"), "");
}

TEST(MqttTables, ResumingBeforeTheWillIsDueCancelsIt) {
  BrokerServer s;
  s.start();
  RawClient watcher(s.port);
  ASSERT_TRUE(watcher.connect(connect_of("watcher")));
  ASSERT_EQ(watcher.subscribe("w/#", 1), 1);
  codec::Connect c = persistent("back", 60);
  c.will = codec::Will{
      "w/back", {}, kvoril_storage::SharedBytes(std::vector<std::uint8_t>{'x'}), false, 1};
  c.will->props.will_delay = 1;
  {
    RawClient first(s.port);
    ASSERT_TRUE(first.connect(c));
  }
  // Reconnecting before the server has noticed the drop would leave no scheduled will to cancel,
  // and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return !s.broker->wills.lock()->empty(); }));
  RawClient again(s.port);
  // The second connection carries no will of its own, so anything the watcher received could only
  // come from the first.
  c.will.reset();
  auto ack = again.connect(c);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->session_present);
  EXPECT_TRUE(s.broker->wills.lock()->empty());
  // The wait of 2.5 seconds is well past the 1 second delay of the will.
  EXPECT_FALSE(watcher.next_of<codec::Publish>(2500ms)) << "the expiry loop had two turns";
}

TEST(MqttTables, WithoutTheTablesEverySessionIsServedAsNonPersistent) {
  BrokerServer s;
  std::filesystem::path blocker;
  ::testing::internal::CaptureStderr();
  s.start([&](kvoril_config::Config& c) {
    // The catalog cannot be saved while a directory stands at its temporary name.
    blocker = std::filesystem::path(c.server.data_dir) / "catalog.json.tmp";
    std::filesystem::create_directory(blocker);
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Removed only once the server is up: the tables stay missing for the whole run, although the
  // catalog could be saved again.
  std::filesystem::remove(blocker);
  EXPECT_NE(log.find("mqtt: schema init failed (continuing, retained volatile): "),
            std::string::npos)
      << log;
  EXPECT_TRUE(s.broker->tables_missing.load());
  // The second round would find a session if the first had left one behind.
  for (int round = 0; round < 2; ++round) {
    RawClient c(s.port);
    auto ack = c.connect(persistent("p", 3600));
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->session_present);
    // The client asked for 3600 seconds and is told 0, so it knows that its session will not be
    // kept.
    EXPECT_EQ(ack->props.session_expiry, 0u);
    c.send(codec::Disconnect{0, {}});
    ASSERT_TRUE(c.closed_within(3000ms));
    ASSERT_TRUE(s.idle());
  }
  EXPECT_TRUE(s.broker->stored.lock()->empty());
  // Retained messages live in memory only, and the flush does not try the missing table.
  RawClient pub(s.port);
  ASSERT_TRUE(pub.connect(connect_of("pub")));
  ::testing::internal::CaptureStderr();
  pub.publish("r/1", "kept", 1, 1, true);
  ASSERT_TRUE(pub.next_of<codec::Puback>());
  std::this_thread::sleep_for(350ms);  // three flush rounds
  const std::string flushes = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(flushes.find("mqtt: "), std::string::npos) << flushes;
  EXPECT_EQ(s.broker->retained.cache.read()->size(), 1u);
  // An entry left here would be waiting for a table that does not exist.
  EXPECT_TRUE(s.broker->retained.dirty.lock()->empty());
}

}  // namespace
}  // namespace kvoril_server::mqtt
