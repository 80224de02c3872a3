/*
 * Tests the loaders against a store filled through SQL. Tests that care about paging wrap the real
 * query in a recorder, which notes the bound cursors and can make one chosen call fail. The others
 * use `query_of` or `all` and compare the broker's maps, trie and log output with the inserted
 * rows. Many rows are malformed on purpose, to pin down which values fall back to a default and
 * which rows are skipped.
 */
#include "kvoril_server/mqtt/loaders.h"

#include <gtest/gtest.h>

#include "kvoril_server/mqtt/store_testing.h"

namespace kvoril_server::mqtt {
namespace {

using testing::bytes_of;
using testing::payload_text;

// Every query the loaders ran, with the text values they bound, passed on to the real store.
struct Recorded {
  // One entry per call in call order, so its size is also the number of queries run.
  std::vector<std::vector<std::string>> bound;
  // The default of -1 equals no call number, so nothing fails unless a test sets it.
  int fail_at = -1;  // the call (0-based) that fails
};

class MqttLoad : public testing::TablesFixture {
 protected:
  // The returned query writes into `rec`, which must therefore outlive it.
  load::Query recording(Recorded& rec) {
    return [this, &rec](
               std::string_view sql,
               std::span<const store::Value> values) -> std::expected<store::Rows, std::string> {
      std::vector<std::string> texts;
      for (const auto& v : values) texts.push_back(v.get_string() ? *v.get_string() : "?");
      // The number is taken before the push, so the first call is 0. A call that is made to fail
      // is recorded too.
      const int call = static_cast<int>(rec.bound.size());
      rec.bound.push_back(std::move(texts));
      if (call == rec.fail_at) return std::unexpected(std::string("injected failure"));
      return store::exec_bound(*ctx, sql, values, store::kReadConsistency);
    };
  }

  // A failed ASSERT leaves only this helper; the calling test runs on and is reported as failed.
  void sql_ok(std::string_view text) {
    std::string r = rows(text);
    ASSERT_TRUE(!r.starts_with("error")) << text << ": " << r;
  }

  // `n` retained rows "t/0000"…, inserted 500 to a statement.
  void retained_rows(int n) {
    for (int from = 0; from < n; from += 500) {
      std::string sql =
          "INSERT INTO retained (topic, payload, qos, props, stored_at, expires_at) "
          "VALUES ";
      for (int i = from; i < std::min(n, from + 500); ++i) {
        char topic[16];
        // Zero padding makes text order equal number order, which the cursor checks rely on. It
        // holds for up to 10000 rows, as "t/10000" would sort before "t/1001".
        std::snprintf(topic, sizeof topic, "t/%04d", i);
        if (i > from) sql += ", ";
        sql += "('" + std::string(topic) + "', 'p', 1, '', 5, 0)";
      }
      sql_ok(sql);
    }
  }
};

TEST_F(MqttLoad, RetainedMessagesComeInPagesOfAThousand) {
  retained_rows(1500);
  Recorded rec;
  ::testing::internal::CaptureStderr();
  load::retained(*broker, recording(rec));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The first page brings rows 0 to 999 and the second the remaining 500. A short page does not
  // end the loop; only the empty third one does.
  ASSERT_EQ(rec.bound.size(), 3u) << "two pages and an empty third";
  EXPECT_EQ(rec.bound[0], std::vector<std::string>{""});
  EXPECT_EQ(rec.bound[1], std::vector<std::string>{"t/0999"});
  EXPECT_EQ(rec.bound[2], std::vector<std::string>{"t/1499"});
  EXPECT_NE(log.find("mqtt: loaded 1500 retained messages\n"), std::string::npos) << log;
  EXPECT_EQ(broker->retained.cache.read()->size(), 1500u);
  EXPECT_TRUE(broker->retained.dirty.lock()->empty()) << "loaded rows are not written back";
}

TEST_F(MqttLoad, AFailedRetainedPageKeepsWhatCameBefore) {
  retained_rows(1200);
  Recorded rec;
  // Call 0 delivers the first 1000 of the 1200 rows, and call 1, which would bring the other 200,
  // fails.
  rec.fail_at = 1;
  ::testing::internal::CaptureStderr();
  load::retained(*broker, recording(rec));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto failed = log.find("mqtt: retained load failed: injected failure\n");
  const auto loaded = log.find("mqtt: loaded 1000 retained messages\n");
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(loaded, std::string::npos) << log;
  // The failure is logged inside the loop and the total after it, so their order shows that the
  // loader went on to its summary.
  EXPECT_LT(failed, loaded);
  EXPECT_EQ(broker->retained.cache.read()->size(), 1000u);
}

TEST_F(MqttLoad, RetainedRowsAreConvertedColumnByColumn) {
  // Row a has a NULL payload and a QoS above the range. Row b has a QoS below it, a number as
  // props and text as `stored_at`.
  sql_ok(
      "INSERT INTO retained (topic, payload, qos, props, stored_at, expires_at) VALUES "
      "('a', NULL, 7, '{\"content_type\":\"c\"}', 11, 1), ('b', 'text', -3, 5, 'x', 0)");
  // Only the key is given here, so the loader has to fill in the rest.
  sql_ok("INSERT INTO retained (topic) VALUES ('c')");
  ::testing::internal::CaptureStderr();
  load::retained(*broker, load::query_of(*ctx));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("mqtt: loaded 3 retained messages"),
            std::string::npos);
  auto cache = broker->retained.cache.read();
  const Retained& a = cache->at("a");
  EXPECT_TRUE(a.payload.empty());
  EXPECT_EQ(a.qos, 2);
  EXPECT_EQ(a.props.content_type, "c");
  EXPECT_EQ(a.stored_at, 11);
  EXPECT_EQ(a.expires_at, 1) << "expired messages are loaded too";
  const Retained& b = cache->at("b");
  EXPECT_EQ(payload_text(b.payload), "text");
  EXPECT_EQ(b.qos, 0);
  // The props value 5 is not text, so it is never parsed and the defaults stay.
  EXPECT_TRUE(b.props.is_empty());
  EXPECT_EQ(b.stored_at, 0);
  EXPECT_EQ(cache->at("c").qos, 0);
}

TEST_F(MqttLoad, EmptyTablesLogNothing) {
  ::testing::internal::CaptureStderr();
  load::all(*ctx, *broker);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The loaders write their summary lines only for a non-zero count, so a start with empty tables
  // is silent.
  EXPECT_EQ(log.find("mqtt: "), std::string::npos) << log;
  EXPECT_TRUE(broker->stored.lock()->empty());
}

TEST_F(MqttLoad, StoredSessionsCarryTheirRoleIdentifiersAndQueuedRows) {
  // The identifier lists cover the 16-bit limit: 65535 is accepted, while 65536 and the trailing
  // text after `[1]` each leave the whole list empty.
  sql_ok(
      "INSERT INTO sessions (client_id, \"role\", expiry_secs, disconnected_at, inbound_qos2, "
      "will) VALUES ('c1', 'r1', 60, 0, '[1,2,65535]', ''), ('c2', 'r2', 'x', 500, "
      "'[65536]', ''), ('c3', 'r3', 10, 7, '[1] x', '')");
  // The numeric `client_id` is not text, so this row is skipped and three sessions remain of the
  // four inserted.
  sql_ok("INSERT INTO sessions (client_id, expiry_secs) VALUES (42, 1)");
  sql_ok(
      "INSERT INTO queue (client_id, seq, topic, payload, qos, props, state, expires_at) "
      "VALUES ('c1', 1, 't', 'p', 1, '', 0, 0), ('c1', 2, 't', 'p', 1, '', 0, 0), "
      "('c2', 3, 't', 'p', 1, '', 0, 0)");
  ::testing::internal::CaptureStderr();
  load::sessions(*broker, load::query_of(*ctx));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("mqtt: loaded 3 stored sessions\n"),
            std::string::npos);
  auto st = broker->stored.lock();
  ASSERT_EQ(st->size(), 3u);
  const StoredMeta& c1 = st->at("c1");
  EXPECT_EQ(c1.principal, "r1");
  EXPECT_EQ(c1.inbound_qos2, (std::vector<std::uint16_t>{1, 2, 65535}));
  EXPECT_EQ(c1.expiry_secs, 60u);
  // c1 was stored with `disconnected_at` 0, so it gets the broker's clock at the load, while c2
  // keeps its 500.
  EXPECT_EQ(c1.disconnected_at_ms, 1'700'000'000'000) << "connected at the stop: the load time";
  EXPECT_EQ(c1.queued, 2u);
  const StoredMeta& c2 = st->at("c2");
  EXPECT_TRUE(c2.inbound_qos2.empty());
  // The expiry 'x' is not an integer and reads as 0.
  EXPECT_EQ(c2.expiry_secs, 0u);
  EXPECT_EQ(c2.disconnected_at_ms, 500);
  EXPECT_EQ(c2.queued, 1u);
  EXPECT_TRUE(st->at("c3").inbound_qos2.empty());
}

TEST_F(MqttLoad, SubscriptionsPageWithBothKeysAndSharedOnesJoinTheirGroup) {
  // Two clients with 300 filters each make 600 rows, so the first page of 500 ends after 200 of
  // b's, in the middle of one client.
  for (const char* client : {"a", "b"}) {
    std::string sql = "INSERT INTO subs (client_id, filter, opts) VALUES ";
    for (int i = 0; i < 300; ++i) {
      if (i > 0) sql += ", ";
      sql += "('" + std::string(client) + "', 'f/" + std::to_string(i) + "', '')";
    }
    sql_ok(sql);
  }
  // The doubled quote is SQL's escape, so the client is `it's`. Its last row has a number as opts,
  // which is loaded as if there were no text.
  sql_ok(
      "INSERT INTO subs (client_id, filter, opts) VALUES "
      "('it''s', '$share/g/a/b', '{\"qos\":1,\"sub_id\":5}'), "
      "('it''s', 'a/+', '{\"qos\":2,\"sub_id\":9}'), ('it''s', 'x', 7)");
  Recorded rec;
  load::subscriptions(*broker, recording(rec));
  // The second page holds the remaining 103 rows, b's last 100 and the three of `it's`, and the
  // third is empty.
  ASSERT_EQ(rec.bound.size(), 3u);
  EXPECT_EQ(rec.bound[0], (std::vector<std::string>{"", "", ""}));
  // The 500th row is client b's, somewhere in its filters; the next page starts after it.
  EXPECT_EQ(rec.bound[1][0], "b");
  EXPECT_EQ(rec.bound[1][1], "b");
  EXPECT_EQ(rec.bound[2], (std::vector<std::string>{"it's", "it's", "x"}));

  auto routed = broker->trie.read()->route("a/b", std::nullopt);
  // Only `a/+` matches in the trie. A second hit would mean that the shared filter had been put
  // there as well.
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(*routed[0].client, "it's");
  EXPECT_EQ(routed[0].qos, 2);
  EXPECT_EQ(routed[0].sub_ids, std::vector<std::uint32_t>{9});
  auto groups = broker->shared.lock();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->begin()->second.filter, "a/b");
  EXPECT_EQ(*groups->begin()->second.members.at(0).first, "it's");
  EXPECT_EQ(groups->begin()->second.members.at(0).second.qos, 1);
  // f/299 exists for both a and b, so two receivers show that neither client lost filters at the
  // page boundary.
  EXPECT_EQ(broker->trie.read()->route("f/299", std::nullopt).size(), 2u);
}

TEST_F(MqttLoad, PendingWillsAreReadFromDisconnectedSessions) {
  // Builds an SQL text literal from the JSON, doubling any single quote inside it.
  auto will = [](std::string body) {
    std::string out = "'";
    for (char c : body) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  const std::string base = R"("payload_b64":"Ynll","topic":"w/t")";
  // Two of these six wills survive. A negative QoS, a missing `retain` and an empty text are
  // refused by the parser, and the role "gone" by the role check.
  const std::pair<std::string, std::string> rows_in[] = {
      {"ok", R"({"fire_at_ms":-5,"qos":5,"retain":true,"role":"admin",)" + base + "}"},
      {"no_role", R"({"fire_at_ms":9,"qos":0,"retain":false,)" + base + "}"},
      {"bad_qos", R"({"fire_at_ms":9,"qos":-1,"retain":false,)" + base + "}"},
      {"no_retain", R"({"fire_at_ms":9,"qos":0,)" + base + "}"},
      {"dropped_role", R"({"fire_at_ms":9,"qos":0,"retain":false,"role":"gone",)" + base + "}"},
      {"empty", ""},
  };
  for (const auto& [client, text] : rows_in) {
    sql_ok("INSERT INTO sessions (client_id, disconnected_at, will) VALUES ('" + client + "', 5, " +
           will(text) + ")");
  }
  // This will is the same valid one as in the first row, so only its `disconnected_at` of 0 can
  // keep it out.
  sql_ok("INSERT INTO sessions (client_id, disconnected_at, will) VALUES ('live', 0, " +
         will(rows_in[0].second) + ")");
  ::testing::internal::CaptureStderr();
  load::wills(*broker, load::query_of(*ctx), [](std::string_view role) { return role == "admin"; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("mqtt: will of client dropped_role dropped: its role gone no longer exists"),
            std::string::npos)
      << log;
  auto wills = broker->wills.lock();
  ASSERT_EQ(wills->size(), 2u);
  const DelayedWill& ok = wills->at("ok");
  // A fire time in the past is kept as it is, while the QoS of 5 is lowered to 2.
  EXPECT_EQ(ok.fire_at_ms, -5);
  EXPECT_EQ(ok.qos, 2);
  EXPECT_TRUE(ok.retain);
  EXPECT_EQ(ok.principal, "admin");
  EXPECT_EQ(payload_text(ok.payload), "bye");
  // The role check accepts only "admin", so this entry shows that a will without a role does not
  // go through it.
  EXPECT_EQ(wills->at("no_role").principal, "");
}

TEST_F(MqttLoad, AQueueLoadedNearItsLimitTakesOneMoreAndThenCountsItFull) {
  // The limit is one above the 9999 rows inserted below, which leaves room for exactly one more
  // message.
  ctx->config_lock().write()->mqtt.max_queued_per_session = 10000;
  sql_ok(
      "INSERT INTO sessions (client_id, \"role\", expiry_secs, disconnected_at, inbound_qos2, "
      "will) VALUES ('full', 'admin', 3600, 5, '[]', '')");
  // The QoS 1 subscription makes the publishes below match this client, which has no connection
  // and so takes them through its queue.
  sql_ok("INSERT INTO subs (client_id, filter, opts) VALUES ('full', 'q/#', '{\"qos\":1}')");
  for (int from = 0; from < 9999; from += 1000) {
    std::string sql =
        "INSERT INTO queue (client_id, seq, topic, payload, qos, props, state, expires_at) VALUES ";
    for (int i = from; i < std::min(9999, from + 1000); ++i) {
      if (i > from) sql += ", ";
      sql += "('full', " + std::to_string(i + 1) + ", 'q/x', 'p', 1, '', 0, 0)";
    }
    sql_ok(sql);
  }
  load::all(*ctx, *broker);
  EXPECT_EQ(broker->stored.lock()->at("full").queued, 9999u);
  // The loaded count goes from 9999 to 10000 here. The next publish finds the queue full, reaches
  // nobody and is counted as dropped.
  EXPECT_EQ(broker->publish("p", "q/1", bytes_of("a"), 1, false, {}).receivers, 1u);
  EXPECT_EQ(broker->publish("p", "q/2", bytes_of("b"), 1, false, {}).receivers, 0u);
  EXPECT_EQ(ctx->metrics().get("kvoril_mqtt_messages_dropped_total{reason=\"queue_full\"}"), 1u);
  // The table agrees with the counter: the second message left no row.
  EXPECT_EQ(rows("SELECT count(*) FROM queue WHERE client_id = 'full'"), "count=10000");
}

}  // namespace
}  // namespace kvoril_server::mqtt
