/*
 * Runs the broker's table layer and its JSON texts against expected rows and strings. The
 * MqttStore tests share tables, a broker and a store whose writes can be made to fail and are
 * counted; they change rows through `sql_store` or the broker and then read the tables back as SQL
 * text through `rows()`. The MqttStoredJson tests need no tables and feed literal texts to the
 * readers and writers. The later broker tests depend on step order: changes are queued, the
 * failure switch is flipped, a flush runs, and only then are rows and write counts compared.
 */
#include "kvoril_server/mqtt/store.h"

#include <gtest/gtest.h>

#include "kvoril_server/mqtt/store_testing.h"

namespace kvoril_server::mqtt {
namespace {

using testing::bytes_of;
using testing::TablesFixture;

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa". The needle must not be empty, or every position would count.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class MqttStore : public TablesFixture {};

TEST_F(MqttStore, StateConsistencyFollowsTheSettingByteForByte) {
  const std::pair<std::string, std::uint8_t> cases[] = {
      {"one", 0}, {"all", 2}, {"quorum", 1}, {"ALL", 1}, {"One", 1}, {"", 1}, {"three", 1}};
  for (const auto& [setting, level] : cases) {
    // The write guard is a temporary that ends with this statement, so the configuration lock is
    // free again before `state_consistency` reads the setting.
    ctx->config_lock().write()->mqtt.state_consistency = setting;
    EXPECT_EQ(store::state_consistency(*ctx), level) << setting;
  }
}

// Client, role, filter and topics all carry a single quote, so a value pasted into SQL text
// instead of bound would break the statement. Rows of a second client, "other", show that reads
// and the wipe stay within one client.
TEST_F(MqttStore, RowsOfAClientWithQuotesAreWrittenReadAndWiped) {
  const std::string client = "it's";
  const std::string filter = "it's/x";
  ASSERT_TRUE(sql_store->session_upsert(SessionRow{client, "r'ole", 30, 0, {3, 17}, ""}));
  EXPECT_EQ(rows("SELECT client_id, \"role\", expiry_secs, disconnected_at, inbound_qos2, will "
                 "FROM sessions"),
            "client_id=it's,role=r'ole,expiry_secs=30,disconnected_at=0,inbound_qos2=[3,17],will=");
  // A plain INSERT replaces the row.
  ASSERT_TRUE(sql_store->session_upsert(SessionRow{client, "r'ole", 30, 99, {}, "{}"}));
  EXPECT_EQ(rows("SELECT inbound_qos2, will, disconnected_at FROM sessions"),
            "inbound_qos2=[],will={},disconnected_at=99");
  ASSERT_TRUE(sql_store->will_clear(client));
  EXPECT_EQ(rows("SELECT will FROM sessions"), "will=");

  const std::string opts = store::opts_json(SubOpts{1, false, false, 0}, std::nullopt);
  EXPECT_EQ(opts, R"({"no_local":false,"qos":1,"rap":false,"rh":0,"sub_id":null})");
  ASSERT_TRUE(sql_store->sub_put(client, filter, opts));
  ASSERT_TRUE(sql_store->sub_put("other", "a/b", opts));
  EXPECT_EQ(sql_store->subs_for(client).value(), std::vector<std::string>{filter});
  ASSERT_TRUE(sql_store->sub_delete(client, filter));
  EXPECT_TRUE(sql_store->subs_for(client).value().empty());
  // Put back after the delete so that the wipe at the end has a subscription to remove.
  ASSERT_TRUE(sql_store->sub_put(client, filter, opts));

  // Sequence 2000 is inserted before 1000, so the ascending page below cannot come from insertion
  // order. The other client's 1500 lies between them and would appear in the page if the client
  // were not part of the condition.
  const QueueInsert queued[] = {
      {client, 2000, "t'1", bytes_of("p1"), 1, "", 0, 0},
      {client, 1000, "t'0", bytes_of("p0"), 2, R"({"content_type":"x"})", 0, 77},
      {"other", 1500, "t", bytes_of("q"), 1, "", 0, 0},
  };
  ASSERT_TRUE(sql_store->queue_append(queued));
  ASSERT_TRUE(sql_store->queue_mark(client, 1000, 1, 7));
  // -1 lies below every sequence used here, so the page starts at the client's first row.
  auto page = sql_store->queue_page(client, -1, 200);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].topic, "t'0");
  EXPECT_EQ((*page)[0].state, 1);
  EXPECT_EQ((*page)[0].packet_id, 7);
  EXPECT_EQ((*page)[0].expires_at, 77);
  EXPECT_EQ(testing::payload_text((*page)[0].payload), "p0");
  EXPECT_EQ((*page)[1].topic, "t'1");
  EXPECT_EQ(sql_store->queue_page(client, 1000, 1).value().size(), 1u);
  // Two rows are queued, but only 1000 was marked with state 1; a row still in state 0 is not in
  // flight.
  EXPECT_EQ(sql_store->queue_inflight(client).value().size(), 1u);
  ASSERT_TRUE(sql_store->queue_delete(client, 2000));
  EXPECT_EQ(rows("SELECT seq FROM queue WHERE client_id = 'it''s'"), "seq=1000");

  // One call clears the client from three tables: its session, the subscription put back above and
  // the remaining queue row 1000.
  ASSERT_TRUE(sql_store->session_wipe(client));
  EXPECT_EQ(rows("SELECT client_id FROM sessions"), "");
  EXPECT_EQ(rows("SELECT client_id, filter FROM subs"), "client_id=other,filter=a/b");
  EXPECT_EQ(rows("SELECT client_id, seq FROM queue"), "client_id=other,seq=1500");
}

// A missing table is a success with no entries, not an error, so a caller cannot tell it from a
// client without subscriptions.
TEST_F(MqttStore, SubscriptionsOfAMissingTableReadAsNone) {
  rows("DROP TABLE subs");
  auto subs = sql_store->subs_for("c");
  ASSERT_TRUE(subs);
  EXPECT_TRUE(subs->empty());
}

TEST(MqttStoredJson, OptionsAreReadLeniently) {
  struct Case {
    std::string text;
    SubOpts opts;
    std::optional<std::uint32_t> sub_id;
  };
  // Too large a `qos` or `rh` is capped at 2, while a negative, fractional or mistyped member
  // keeps its default without spoiling the others. `sub_id` is cut to 32 bits instead: 4294967297
  // is 2^32 + 1 and reads as 1.
  const Case cases[] = {
      {"", {}, std::nullopt},
      {"[1,2]", {}, std::nullopt},
      {"not json", {}, std::nullopt},
      {R"({"qos":5,"rh":7})", {2, false, false, 2}, std::nullopt},
      {R"({"qos":-1})", {}, std::nullopt},
      {R"({"qos":1.5})", {}, std::nullopt},
      {R"({"no_local":1,"rap":"true"})", {}, std::nullopt},
      {R"({"no_local":true,"rap":true,"qos":1,"rh":1})", {1, true, true, 1}, std::nullopt},
      {R"({"sub_id":4294967297})", {}, 1},
      {R"({"sub_id":null})", {}, std::nullopt},
      {R"({"sub_id":-3})", {}, std::nullopt},
      {R"({"sub_id":12,"other":[1]})", {}, 12},
  };
  for (const Case& c : cases) {
    auto [opts, sub_id] = store::opts_from_json(c.text);
    EXPECT_EQ(opts, c.opts) << c.text;
    EXPECT_EQ(sub_id, c.sub_id) << c.text;
  }
  // The two booleans differ and the numbers are not defaults, so a member lost or swapped on the
  // way shows up.
  auto [opts, id] = store::opts_from_json(store::opts_json({2, true, false, 1}, 9));
  EXPECT_EQ(opts, (SubOpts{2, true, false, 1}));
  EXPECT_EQ(id, 9u);
}

TEST(MqttStoredJson, PropertiesAreReadLeniently) {
  EXPECT_TRUE(props_from_json("").is_empty());
  EXPECT_TRUE(props_from_json("[]").is_empty());
  // Oversized numbers wrap to the width of their field: 300 - 256 = 44 in eight bits, and 2^32 + 1
  // becomes 1 in 32 bits. Negative, fractional and quoted numbers give no value at all.
  EXPECT_EQ(props_from_json(R"({"payload_format":300})").payload_format, 44);
  EXPECT_EQ(props_from_json(R"({"message_expiry":4294967297})").message_expiry, 1u);
  for (const char* bad :
       {R"({"message_expiry":-5})", R"({"message_expiry":1.5})", R"({"message_expiry":"5"})"}) {
    EXPECT_FALSE(props_from_json(bad).message_expiry) << bad;
  }
  // An entry counts only if it is an array starting with two strings. "c" is ignored as surplus;
  // the one-element array, the bare string and the pair starting with a number are skipped.
  auto users = props_from_json(R"({"user_properties":[["a","b","c"],["x"],"s",[1,"y"]]})");
  ASSERT_EQ(users.user_properties.size(), 1u);
  EXPECT_EQ(users.user_properties[0], (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_FALSE(props_from_json(R"({"correlation_data_b64":"*"})").correlation_data);
  EXPECT_EQ(props_from_json(R"({"content_type":7,"response_topic":"r"})").response_topic, "r");

  // Subscription identifiers make the properties non-empty, so an object is written, yet it has no
  // member for them: they do not survive storage. Wholly empty properties become "" instead.
  Props only_sub_id;
  only_sub_id.subscription_ids = {4};
  EXPECT_EQ(props_json(only_sub_id),
            R"({"content_type":null,"correlation_data_b64":null,"message_expiry":null,)"
            R"("payload_format":null,"response_topic":null,"user_properties":[]})");
  EXPECT_EQ(props_json(Props{}), "");
}

TEST(MqttStoredJson, InboundIdentifiers) {
  const std::pair<std::string, std::vector<std::uint16_t>> cases[] = {
      {"[1,2,65535]", {1, 2, 65535}},
      {" [4] ", {4}},
      {"[]", {}},
      {"[65536]", {}},
      {"[1.5]", {}},
      {"[-1]", {}},
      {"[1] x", {}},
      {"{}", {}},
      {"", {}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(store::ids_from_json(text), ids) << text;
  EXPECT_EQ(store::ids_json({3, 17}), "[3,17]");
  EXPECT_EQ(store::ids_json({}), "[]");
}

TEST(MqttStoredJson, WillsRoundTripAndMistypedMembersAreRefused) {
  store::WillText w;
  w.fire_at_ms = 1'700'000'002'000;
  w.payload = bytes_of("bye");
  w.props.content_type = "text/plain";
  w.qos = 1;
  w.retain = true;
  w.role = "r";
  w.topic = "w/1";
  // The properties are embedded as a string holding JSON, not as a nested object, hence the
  // escaped quotes.
  const std::string text = store::will_json(w);
  EXPECT_EQ(text, R"({"fire_at_ms":1700000002000,"payload_b64":"Ynll","props":"{\"content_type\":)"
                  R"(\"text/plain\",\"correlation_data_b64\":null,\"message_expiry\":null,)"
                  R"(\"payload_format\":null,\"response_topic\":null,\"user_properties\":[]}",)"
                  R"("qos":1,"retain":true,"role":"r","topic":"w/1"})");
  auto back = store::will_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fire_at_ms, w.fire_at_ms);
  EXPECT_EQ(testing::payload_text(back->payload), "bye");
  EXPECT_EQ(back->props.content_type, "text/plain");
  EXPECT_EQ(back->role, "r");
  EXPECT_TRUE(back->retain);

  // Supplies a valid payload and topic, so each of the first four texts below fails for its own
  // member alone: negative `qos`, missing `retain`, fractional time, and 2^63, one past the
  // largest signed 64-bit value.
  const std::string base = R"("payload_b64":"eA==","topic":"t")";
  const std::string bad_wills[] = {
      R"({"fire_at_ms":1,"qos":-1,"retain":false,)" + base + "}",
      R"({"fire_at_ms":1,"qos":0,)" + base + "}",
      R"({"fire_at_ms":1.5,"qos":0,"retain":false,)" + base + "}",
      R"({"fire_at_ms":9223372036854775808,"qos":0,"retain":false,)" + base + "}",
      R"({"fire_at_ms":1,"qos":0,"retain":false,"payload_b64":"*","topic":"t"})",
      R"({"fire_at_ms":1,"qos":0,"retain":false,"payload_b64":"eA=="})",
      std::string("[]"),
      std::string(""),
  };
  for (const std::string& bad : bad_wills) {
    EXPECT_FALSE(store::will_from_json(bad)) << bad;
  }
  // A `qos` above 2 is capped, though a negative one refuses the whole will. `role` and `props`
  // may be absent, and a time before the epoch is kept.
  auto lenient = store::will_from_json(R"({"fire_at_ms":-5,"qos":5,"retain":false,)" + base + "}");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->fire_at_ms, -5);
  EXPECT_EQ(lenient->qos, 2);
  EXPECT_EQ(lenient->role, "");
  EXPECT_TRUE(lenient->props.is_empty());
}

TEST_F(MqttStore, RetainedChangesReachTheTableAsOneInsertAndTheirDeletes) {
  EXPECT_TRUE(broker->flush_retained().line.empty());
  EXPECT_EQ(faulty->writes.load(), 0) << "nothing pending, no statement";

  // At QoS 0 retained changes go through the write-behind (QoS 1 and 2 write their own rows).
  broker->publish("p", "r/1", bytes_of("first"), 0, true, {});
  broker->publish("p", "r/1", bytes_of("second"), 0, true, {});
  broker->publish("p", "it's", bytes_of("q"), 0, true, {});
  broker->publish("p", "gone", bytes_of("x"), 0, true, {});
  // An empty retained payload deletes the topic. The pending write of "gone" turns into a delete
  // rather than vanishing, which accounts for the second statement counted below.
  broker->publish("p", "gone", {}, 0, true, {});
  broker->publish("p", "never", {}, 0, true, {});  // not cached: nothing to delete
  broker->flush_retained();
  // Two writes in one INSERT, and a DELETE for the topic written and deleted again.
  EXPECT_EQ(faulty->writes.load(), 2);
  EXPECT_EQ(rows("SELECT topic, qos, props, stored_at, expires_at FROM retained ORDER BY topic"),
            "topic=it's,qos=0,props=,stored_at=1700000000000,expires_at=0;"
            "topic=r/1,qos=0,props=,stored_at=1700000000000,expires_at=0");
  EXPECT_EQ(rows("SELECT payload FROM retained WHERE topic = 'r/1'"), "payload=<value>")
      << "the payload is stored as bytes";

  broker->publish("p", "it's", {}, 0, true, {});
  broker->flush_retained();
  EXPECT_EQ(faulty->writes.load(), 3);
  EXPECT_EQ(rows("SELECT topic FROM retained"), "topic=r/1");
}

TEST_F(MqttStore, FailedWritesWaitForTheNextFlushAndAreLoggedOncePerRound) {
  const QueueInsert queued[] = {
      {"s1", 1000, "q/1", bytes_of("a"), 1, "", 0, 0},
      {"s1", 2000, "q/2", bytes_of("b"), 1, "", 0, 0},
      {"s1", 3000, "q/3", bytes_of("c"), 1, "", 0, 0},
  };
  ASSERT_TRUE(sql_store->queue_append(queued));
  // The rows were appended without the broker, so its own count for the session is set to three
  // here; the delete below has to bring it to two.
  testing::store_meta(*broker, "s1", 3);

  faulty->failing = true;
  broker->publish("p", "r/1", bytes_of("old"), 1, true, {});
  broker->push_mark({"s1", 1000, 11});
  broker->push_mark({"s1", 2000, 12});
  broker->push_delete("s1", 3000);
  broker->sub_write("s1", "it's/x", store::opts_json({}, std::nullopt));
  ::testing::internal::CaptureStderr();
  // Capturing starts after the direct attempts of `publish` and `sub_write`, so only the flushes
  // are counted: two rounds give two lines, however many changes failed in each.
  broker->flush_writebehind();
  broker->flush_writebehind();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "mqtt: "), 2u) << log;
  EXPECT_NE(log.find("no space left on device"), std::string::npos) << log;
  EXPECT_EQ(broker->stored.lock()->at("s1").queued, 2u) << "a retried delete counts once";

  // Newer changes of the same keys replace the waiting ones.
  broker->publish("p", "r/1", bytes_of("new"), 2, true, {});
  // Queued while the store still fails, so it meets the waiting mark with packet 12 for the same
  // row; only 13 may reach the table.
  broker->push_mark({"s1", 2000, 13});
  faulty->failing = false;
  const int before = faulty->writes.load();
  ::testing::internal::CaptureStderr();
  broker->flush_writebehind();
  EXPECT_EQ(count_of(::testing::internal::GetCapturedStderr(), "mqtt: "), 0u);
  // One INSERT, one subscription, two marks, one delete.
  EXPECT_EQ(faulty->writes.load() - before, 5);
  EXPECT_EQ(rows("SELECT topic, qos FROM retained"), "topic=r/1,qos=2");
  EXPECT_EQ(rows("SELECT seq, state, packet_id FROM queue ORDER BY seq"),
            "seq=1000,state=1,packet_id=11;seq=2000,state=1,packet_id=13");
  EXPECT_EQ(rows("SELECT filter FROM subs"), "filter=it's/x");
  EXPECT_EQ(broker->stored.lock()->at("s1").queued, 2u);

  const int settled = faulty->writes.load();
  broker->flush_writebehind();
  EXPECT_EQ(faulty->writes.load(), settled) << "nothing is written twice";
}

TEST_F(MqttStore, AWaitingSubscriptionWriteIsReplacedByTheNextOne) {
  faulty->failing = true;
  ::testing::internal::CaptureStderr();
  broker->sub_write("c", "a/b", store::opts_json({}, std::nullopt));
  faulty->failing = false;
  // The store works again, but the older put is still waiting. A delete sent ahead of it would be
  // undone when the flush replayed that put, and "a/b" would come back.
  broker->sub_write("c", "a/b", std::nullopt);  // waits behind the first: takes its place
  (void)::testing::internal::GetCapturedStderr();
  broker->sub_write("c", "x/y", store::opts_json({}, std::nullopt));
  broker->flush_writebehind();
  EXPECT_EQ(rows("SELECT filter FROM subs"), "filter=x/y");
  // With nothing waiting for this key, the delete reaches the table at once, without a flush.
  broker->sub_write("c", "x/y", std::nullopt);
  EXPECT_EQ(rows("SELECT filter FROM subs"), "");
}

}  // namespace
}  // namespace kvoril_server::mqtt
