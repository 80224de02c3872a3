/*
 * Exercises the registry on a real context in a temporary directory, from set-up and REGISTER
 * WITNESS to the consumers that read the rows. Most cases write rows with plain SQL or bound
 * values, so they can store cells that REGISTER WITNESS would refuse, and then compare what the
 * readers make of them. The later tests check that node naming, the UI, the metrics and the status
 * page agree with the registry. Age checks use either a range or a fixed distance from the wall
 * clock.
 */
#include "kvoril_server/witnesses/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvoril_server/rest/runtime_metrics.h"
#include "kvoril_server/rest/status.h"
#include "kvoril_server/rest/ui_data.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_server/testing/member_context_testing.h"

namespace kvoril_server::witnesses {
namespace {

using kvoril_types::value::Document;
using kvoril_types::value::Value;
using testing::run_text;

// Reads the same system clock as register_caller, so stamps can be bracketed by a reading before
// and after.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One watermark entry in its stored shape: mark(3, 150) is an object with rows 3 and synced_at
// 150.
Value mark(std::int64_t rows, std::int64_t synced_at) {
  return Value::from_document(Document::from_fields(
      {{"rows", Value::from_int(rows)}, {"synced_at", Value::from_int(synced_at)}}));
}

// Each test starts on an empty directory without registry tables, so it has to call
// create_registry_once or make the table itself.
class WitnessRegistry : public ::testing::Test {
 protected:
  void SetUp() override { ctx = testing::make_context(dir.path); }
  void restart() {
    // The old context is let go before the next one opens the same directory; a plain assignment
    // would build the new one while the old one still held it.
    ctx.reset();
    ctx = testing::make_context(dir.path);
  }
  std::string run(std::string_view sql) { return run_text(*ctx, "admin", sql); }
  // Takes the six values in column order and binds them unchecked, so a test can put text or null
  // where a time belongs. The account column is not written.
  void insert(std::vector<Value> values) {
    auto done = naming::exec_bound(
        *ctx,
        "INSERT INTO witnesses (witness_id, alias, region, registered_at, last_seen_at, "
        "watermarks) VALUES (?, ?, ?, ?, ?, ?)",
        std::move(values));
    // A fatal assertion leaves only this helper, not the test that called it; the test goes on
    // with the row missing.
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Declared before ctx, so it is destroyed after it: the directory outlives the context that uses
  // it.
  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
};

// The changed period has to survive both a second pass on the running context and a pass after a
// restart, since the set-up runs again at each start.
TEST_F(WitnessRegistry, SetUpCreatesTheDefaultGraceOnceAndKeepsAnOperatorsChange) {
  EXPECT_EQ(grace_period_secs(*ctx), kDefaultGracePeriodSecs);  // no table yet
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  EXPECT_EQ(run("SELECT id, grace_period_secs FROM witness_gc_config"),
            "id=default,grace_period_secs=604800");
  EXPECT_EQ(run("SELECT witness_id FROM witnesses"), "");

  ASSERT_EQ(run("UPDATE witness_gc_config SET grace_period_secs = 3600 WHERE id = 'default'"),
            "affected 1");
  EXPECT_EQ(grace_period_secs(*ctx), 3600);
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  restart();
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  EXPECT_EQ(run("SELECT id, grace_period_secs FROM witness_gc_config"),
            "id=default,grace_period_secs=3600");
  EXPECT_EQ(grace_period_secs(*ctx), 3600);
}

// The stored value is replaced in place for each case. Integers come back unchanged, even 0 and
// -60, while text, null and a fraction all fall back to the default.
TEST_F(WitnessRegistry, GracePeriodIsTheStoredIntegerOrTheDefault) {
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  struct Case {
    std::string set;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-60", -60},
      {"'86400'", kDefaultGracePeriodSecs},  // text is not a period
      {"NULL", kDefaultGracePeriodSecs},
      {"1.5", kDefaultGracePeriodSecs},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run("UPDATE witness_gc_config SET grace_period_secs = " + c.set +
                  " WHERE id = 'default'"),
              "affected 1");
    EXPECT_EQ(grace_period_secs(*ctx), c.want) << c.set;
  }
  // With the table present but the row gone, the query succeeds with no rows, which is a different
  // path from the failed statement of a missing table.
  ASSERT_EQ(run("DELETE FROM witness_gc_config WHERE id = 'default'"), "affected 1");
  EXPECT_EQ(grace_period_secs(*ctx), kDefaultGracePeriodSecs);
}

// Three rows cover the conversions: one well formed with an awkward id, one with mistyped or null
// cells, and one whose watermarks are text.
TEST_F(WitnessRegistry, ReadAllConvertsEachRowAndKeepsOddIdsIntact) {
  EXPECT_TRUE(read_all(*ctx).empty());  // no table
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  // Holds both kinds of quote, a control character and an SQL comment mark, so pasting the id into
  // a statement instead of binding it would break the query.
  const std::string odd = "it's \"w\"\x1f--";
  insert({Value::from_string(odd), Value::from_string(""), Value::from_string("eu"),
          Value::from_int(100), Value::from_int(200),
          Value::from_document(Document::from_fields({{"default.t", mark(3, 150)}}))});
  // Alias 7 is not text, the region is null and "soon" is not an integer, so three fallbacks are
  // tested in one row. The negative last_seen_at is an integer and must come through unchanged.
  insert({Value::from_string("w2"), Value::from_int(7), Value(), Value::from_string("soon"),
          Value::from_int(-5), Value()});
  insert({Value::from_string("w3"), Value::from_string("south"), Value::from_string("us"),
          Value::from_int(1), Value::from_int(2), Value::from_string("not an object")});

  const std::vector<WitnessRow> rows = read_all(*ctx);
  ASSERT_EQ(rows.size(), 3u);
  const WitnessRow* first = nullptr;
  const WitnessRow* second = nullptr;
  const WitnessRow* third = nullptr;
  // read_all promises query order only and its statement has no ORDER BY, so the rows are found by
  // id and not by position.
  for (const auto& r : rows) {
    if (r.witness_id == odd) first = &r;
    if (r.witness_id == "w2") second = &r;
    if (r.witness_id == "w3") third = &r;
  }
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(first->alias, odd);  // empty alias: the id
  EXPECT_EQ(first->region, "eu");
  EXPECT_EQ(first->registered_at, 100);
  EXPECT_EQ(first->last_seen_at, 200);
  EXPECT_EQ(first->oldest_sync_at_ms(), 150);
  EXPECT_EQ(second->alias, "w2");  // not text: the id
  EXPECT_EQ(second->region, "");
  EXPECT_EQ(second->registered_at, 0);  // not an integer
  EXPECT_EQ(second->last_seen_at, -5);
  EXPECT_FALSE(second->watermarks.has_value());
  EXPECT_EQ(third->alias, "south");
  // Text in the watermarks column is kept as a value; only the search for the oldest sync finds
  // nothing in it.
  ASSERT_TRUE(third->watermarks.has_value());
  EXPECT_EQ(third->oldest_sync_at_ms(), std::nullopt);

  // The id is a bound value: a lookup by the same text finds that one row.
  auto region = naming::exec_bound(*ctx, "SELECT region FROM witnesses WHERE witness_id = ?",
                                   {Value::from_string(odd)});
  ASSERT_TRUE(region.has_value()) << region.error();
  EXPECT_EQ(naming::one_string(*region), "eu");
}

// The table declares no columns beyond its key, so last_seen_at is missing from the answer until
// some row holds it. One UPDATE is enough to turn the empty list into one row.
TEST_F(WitnessRegistry, ReadAllNeedsTheRegistryColumns) {
  ASSERT_EQ(run("CREATE TABLE witnesses (PRIMARY KEY (witness_id))"), "ok");
  ASSERT_EQ(run("INSERT INTO witnesses (witness_id, alias, region, registered_at) "
                "VALUES ('w1', 'a', 'eu', 5)"),
            "affected 1");
  EXPECT_TRUE(read_all(*ctx).empty());
  ASSERT_EQ(run("UPDATE witnesses SET last_seen_at = 6 WHERE witness_id = 'w1'"), "affected 1");
  ASSERT_EQ(read_all(*ctx).size(), 1u);
}

// Each witness account writes only its own row, stamped by this server's clock: a granted
// INSERT or UPDATE on the registry would let one account pin every table's tombstones through
// another witness's row.
TEST_F(WitnessRegistry, EachAccountRegistersOnlyItsOwnRow) {
  // The accounts get different rights on purpose: w1 and w2 may insert and update, while reader
  // may only select and so cannot register at all.
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  for (std::string_view sql :
       {"CREATE USER w1 PASSWORD 'pw'", "CREATE USER w2 PASSWORD 'pw'",
        "CREATE USER reader PASSWORD 'pw'", "GRANT SELECT ON witnesses TO reader"}) {
    ASSERT_EQ(run(sql), "ok") << sql;
  }
  for (std::string_view who : {"w1", "w2"}) {
    for (std::string_view p : {"SELECT", "INSERT", "UPDATE"}) {
      const std::string grant = "GRANT " + std::string(p) + " ON witnesses TO " + std::string(who);
      ASSERT_EQ(run(grant), "ok") << grant;
    }
  }
  // Taken before the first registration, so it is a lower bound for each stamp checked at the end.
  const std::int64_t before = wall_ms();
  ASSERT_EQ(run_text(*ctx, "w1", "REGISTER WITNESS 'wa' REGION 'eu'"), "ok");
  ASSERT_EQ(run_text(*ctx, "w2", "REGISTER WITNESS 'wb'"), "ok");
  // A second registration by the same account takes the UPDATE path. It brings the watermarks that
  // the first one lacked, and its synced_at of 7 is read back below.
  ASSERT_EQ(run_text(*ctx, "w1",
                     "REGISTER WITNESS 'wa' REGION 'eu' WATERMARKS {'sales.t': {rows: 2, "
                     "synced_at: 7}}"),
            "ok");
  // A last_seen_at far in the future would keep the row within the grace period for as long as the
  // stamp lies ahead.
  const std::string forged =
      "UPDATE witnesses SET last_seen_at = 9000000000000 WHERE witness_id = 'wa'";
  struct Case {
    std::string user, sql, want;
  };
  // The first two statements are refused although w2 was granted UPDATE and INSERT on the table,
  // so the grant by itself opens only REGISTER WITNESS. The others stop at the ownership check,
  // the missing INSERT right, the parser and the empty id check.
  const std::vector<Case> cases = {
      {"w2", forged, "error: permission denied: Update on Table(\"witnesses\")"},
      {"w2", "INSERT INTO witnesses (witness_id, last_seen_at) VALUES ('wz', 9000000000000)",
       "error: permission denied: Insert on Table(\"witnesses\")"},
      {"w2", "REGISTER WITNESS 'wa' REGION 'xx'",
       "error: permission denied: witness 'wa' is registered by another account"},
      {"reader", "REGISTER WITNESS 'wr'",
       "error: permission denied: Insert on Table(\"witnesses\")"},
      {"w1", "REGISTER WITNESS 'wa' WATERMARKS 5",
       "error: parse error: WATERMARKS takes an object literal {...}"},
      {"w1", "REGISTER WITNESS ''", "error: REGISTER WITNESS needs a non-empty witness id"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_text(*ctx, c.user, c.sql), c.want) << c.sql;

  // None of the refused statements may leave a trace: there are still two rows, with stamps
  // between the first reading and now, and region and account as first registered.
  const auto rows = read_all(*ctx);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& w : rows) {
    EXPECT_GE(w.last_seen_at, before) << w.witness_id;
    EXPECT_LE(w.last_seen_at, wall_ms()) << w.witness_id;
    EXPECT_EQ(w.registered_at <= w.last_seen_at, true) << w.witness_id;
  }
  EXPECT_EQ(run("SELECT witness_id, alias, region, account FROM witnesses ORDER BY witness_id"),
            "witness_id=wa,alias=wa,region=eu,account=w1;"
            "witness_id=wb,alias=wb,region=,account=w2");
  EXPECT_EQ(rows[0].oldest_sync_at_ms(), std::optional<std::int64_t>(7));
  // The server's own statements still write the registry.
  EXPECT_EQ(run("UPDATE witnesses SET alias = 'north' WHERE witness_id = 'wa'"), "affected 1");
}

// Needs no context, since oldest_sync_at_ms works on the row alone.
TEST(OldestSync, IsTheSmallestIntegerSyncedAt) {
  struct Case {
    const char* name;
    std::optional<Value> watermarks;
    std::optional<std::int64_t> want;
  };
  // Among 40, -3 and 1000 the answer is -3, so negative times count. The text "12" is not read as
  // a number, which leaves 77 as the only candidate in its case.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"not an object", Value::from_int(5), std::nullopt},
      {"empty", Value::from_document(Document()), std::nullopt},
      {"one", Value::from_document(Document::from_fields({{"a.b", mark(1, 40)}})), 40},
      {"smallest of several",
       Value::from_document(Document::from_fields(
           {{"a.b", mark(1, 40)}, {"c", mark(1, -3)}, {"d.e", mark(9, 1000)}})),
       -3},
      {"entries without an integer are passed over",
       Value::from_document(Document::from_fields(
           {{"a", Value::from_string("x")},
            {"b", Value::from_document(Document::from_fields(
                      {{"synced_at", Value::from_string("12")}}))},
            {"c", mark(0, 77)}})),
       77},
      {"none qualifies",
       Value::from_document(Document::from_fields(
           {{"a", Value::from_document(Document::from_fields({{"rows", Value::from_int(3)}}))}})),
       std::nullopt},
  };
  for (const auto& c : cases) {
    WitnessRow row;
    row.watermarks = c.watermarks;
    EXPECT_EQ(row.oldest_sync_at_ms(), c.want) << c.name;
  }
}

// Node naming, RESET OOM COUNTER, the UI's witness list and /metrics all see the same rows.
TEST_F(WitnessRegistry, EveryConsumerReadsTheSameRows) {
  // One witness has an alias and a watermark one hour old; the other has an empty alias, no
  // watermarks and a last_seen_at one minute ahead. Each consumer has to cope with both.
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  const std::int64_t now = wall_ms();
  // Registered two hours ago, seen 30 seconds ago and synced 3600 seconds ago; the ages expected
  // below come from these offsets.
  insert({Value::from_string("w'1"), Value::from_string("north"), Value::from_string("eu"),
          Value::from_int(now - 7200000), Value::from_int(now - 30000),
          Value::from_document(Document::from_fields({{"sales.orders", mark(12, now - 3600000)}}))});
  insert({Value::from_string("w2"), Value::from_string(""), Value::from_string(""),
          Value::from_int(now), Value::from_int(now + 60000), Value()});

  // The alias leads to the row, but the result carries the witness id, quote included.
  auto resolved = naming::resolve_node_ref(*ctx, "north");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(std::get<naming::Witness>(*resolved).witness_id, "w'1");
  resolved = naming::resolve_node_ref(*ctx, "w2");  // its alias is its id
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(std::get<naming::Witness>(*resolved).witness_id, "w2");

  const std::string stamped =
      "status=reset stamped \u2014 applies on the witness's next pull cycle";
  // The local node is reset at once and reports a count; the witnesses are only stamped, so their
  // count is NULL.
  EXPECT_EQ(run("RESET OOM COUNTER"), "node=local,absorbed=0,status=ok;node=w'1,absorbed=NULL," +
                                          stamped + ";node=w2,absorbed=NULL," + stamped);

  const auto ui = nlohmann::json::parse(rest::ui::witnesses_json(*ctx).second);
  ASSERT_EQ(ui["witnesses"].size(), 2u);
  EXPECT_EQ(ui["witnesses"][0]["witness_id"], "w'1");
  EXPECT_EQ(ui["witnesses"][0]["alias"], "north");
  EXPECT_EQ(ui["witnesses"][0]["oldest_sync_secs"], 3600);
  EXPECT_EQ(ui["witnesses"][1]["alias"], "w2");
  // A witness without watermarks has no sync age, and the answer says null instead of 0, which
  // would read as just synced.
  EXPECT_TRUE(ui["witnesses"][1]["oldest_sync_secs"].is_null());
  EXPECT_EQ(ui["grace_period_secs"], 604800);
  ASSERT_EQ(run("UPDATE witness_gc_config SET grace_period_secs = 60 WHERE id = 'default'"),
            "affected 1");
  EXPECT_EQ(nlohmann::json::parse(rest::ui::witnesses_json(*ctx).second)["grace_period_secs"], 60);

  // The registry is read at most once a minute; a read long ago lets this collection read it.
  shared::WITNESS_METRICS_LAST_MS.store(1);
  shared::collect_runtime_metrics(*ctx);
  std::vector<std::pair<std::string, std::uint64_t>> series;
  for (const auto& [name, value] : ctx->metrics().scalar_snapshot()) {
    if (name.starts_with("kvoril_witness_")) series.emplace_back(name, value);
  }
  // Two last-seen series and one sync series: w2 has no watermarks, so no sync age is published
  // for it.
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].first, "kvoril_witness_last_seen_age_seconds{witness=\"w'1\"}");
  // The upper bounds here leave ten seconds for a slow run between taking the time and collecting.
  EXPECT_GE(series[0].second, 30u);
  EXPECT_LE(series[0].second, 40u);
  EXPECT_EQ(series[1], std::make_pair(std::string("kvoril_witness_last_seen_age_seconds{witness=\"w2\"}"),
                                      std::uint64_t{0}));  // seen in the future
  EXPECT_EQ(series[2].first, "kvoril_witness_oldest_sync_age_seconds{witness=\"w'1\"}");
  EXPECT_GE(series[2].second, 3600u);
  EXPECT_LE(series[2].second, 3610u);
}

TEST_F(WitnessRegistry, MetricsReadTheRegistryAtMostOnceAMinute) {
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  insert({Value::from_string("w1"), Value::from_string("a"), Value::from_string(""),
          Value::from_int(0), Value::from_int(0), Value()});
  // Looks for the series by its full name with label, so it turns true only once the registry row
  // has been read.
  auto has_series = [&] {
    return ctx->metrics().scalar_snapshot().contains(
        "kvoril_witness_last_seen_age_seconds{witness=\"w1\"}");
  };
  // Zero stands for no collection so far, which is why the first call stores the time and reads
  // nothing.
  shared::WITNESS_METRICS_LAST_MS.store(0);
  shared::collect_runtime_metrics(*ctx);  // the first collection only starts the clock
  EXPECT_FALSE(has_series());
  EXPECT_GT(shared::WITNESS_METRICS_LAST_MS.load(), 0u);
  shared::collect_runtime_metrics(*ctx);  // within the minute
  EXPECT_FALSE(has_series());
  // Exactly 60000 ms back is already enough for the next read, so the limit itself counts as
  // elapsed.
  shared::WITNESS_METRICS_LAST_MS.store(static_cast<std::uint64_t>(wall_ms() - 60000));
  shared::collect_runtime_metrics(*ctx);
  EXPECT_TRUE(has_series());
}

// The status page's witnesses come from the cache a member refreshes from the registry.
TEST(WitnessRegistryOnAMember, StatusReportsTheOldestSyncAge) {
  testing::TempDir dir;
  auto [node, ctx] = testing::one_member_context(dir.path, "127.0.0.1:7423");
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(create_registry_once(*ctx).has_value());
  const std::int64_t now = wall_ms();
  // Witness w1 has tables synced 120 and 30 seconds ago, and the page must report the older one.
  // Witness w2 has null watermarks.
  for (const auto& [id, watermarks] : std::vector<std::pair<std::string, Value>>{
           {"w1", Value::from_document(Document::from_fields(
                      {{"a.b", mark(1, now - 120000)}, {"c", mark(2, now - 30000)}}))},
           {"w2", Value()}}) {
    auto done = naming::exec_bound(
        *ctx,
        "INSERT INTO witnesses (witness_id, alias, region, registered_at, last_seen_at, "
        "watermarks) VALUES (?, ?, '', ?, ?, ?)",
        {Value::from_string(id), Value::from_string(id), Value::from_int(now),
         Value::from_int(now), watermarks});
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // The page is built from the cache, so the refresh has to come after the inserts and before the
  // JSON is made.
  shared::refresh_status_cache(*ctx);
  const auto doc =
      nlohmann::json::parse(base::json::to_string_compact(rest::status_json(*ctx)))["witnesses"];
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["witness_id"], "w1");
  EXPECT_GE(doc[0]["sync_age_secs"], 120);
  EXPECT_LE(doc[0]["sync_age_secs"], 130);
  EXPECT_TRUE(doc[1]["sync_age_secs"].is_null());
}

}  // namespace
}  // namespace kvoril_server::witnesses
