/*
 * Checks how far back deletion markers are kept, first as arithmetic over registry rows and then
 * as the value each table engine reports after a collector pass. The arithmetic cases feed
 * hand-built rows to compute_retention with a fixed clock, so the expected milliseconds are exact.
 * The pass tests write rows through SQL into a real database in a temporary directory, call
 * collect_once with a chosen time, and read the engines under the database lock. Each pass reads
 * the registry afresh, so within one test the rows added earlier still count in later passes.
 */
#include "kvoril_server/witnesses/retention.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_server/testing/member_context_testing.h"

namespace kvoril_server::witnesses {
namespace {

using kvoril_types::value::Document;
using kvoril_types::value::Value;

// Times here are in milliseconds, but the grace period is in seconds: kWeekSecs is 604800, and the
// capped case therefore expects 604800000.
constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kWeekSecs = 604800;

// A watermark entry in the shape the registry stores. The expected retentions follow from
// synced_at alone; rows is there as an extra field that must not matter.
Value synced(std::int64_t at) {
  return Value::from_document(
      Document::from_fields({{"rows", Value::from_int(12)}, {"synced_at", Value::from_int(at)}}));
}

Value marks(std::vector<std::pair<std::string, Value>> entries) {
  return Value::from_document(Document::from_fields(std::move(entries)));
}

// The default registration is 30 days old, beyond the one-week grace period. A case that wrongly
// fell back to it would yield the 604800000 cap, which stands apart from the hour and day values
// expected from sync times.
WitnessRow witness(std::int64_t last_seen, std::optional<Value> watermarks,
                   std::int64_t registered = kNow - 30 * kDay) {
  WitnessRow w;
  w.witness_id = "w";
  w.registered_at = registered;
  w.last_seen_at = last_seen;
  w.watermarks = std::move(watermarks);
  return w;
}

TEST(Retention, FromRegistryRows) {
  // Stored names join database and table with the byte 0x1f. A hex escape takes in every hex digit
  // after it, so the expected name for "a.b.c" below is split into two literals to keep its "b"
  // out of the escape; the "o" of orders needs no split.
  const std::string orders = "sales\x1forders";
  struct Case {
    const char* name;
    std::vector<WitnessRow> rows;
    std::int64_t grace_secs;
    Retention want;
  };
  // Two cases guard the integer edges. A sync time in the future must give 0, not a negative
  // difference wrapped to a huge unsigned number. In the last case kNow minus the smallest int64
  // overflows and must stop at the maximum, while the witness last seen at that smallest time
  // stays out, because even kNow minus the largest int64 lies above it.
  const std::vector<Case> cases = {
      {"no witness holds nothing", {}, kWeekSecs, {}},
      {"one table an hour behind",
       {witness(kNow - 1000, marks({{"sales.orders", synced(kNow - kHour)}}))},
       kWeekSecs,
       {{{orders, 3600000}}, 0}},
      {"the furthest behind of two witnesses",
       {witness(kNow, marks({{"sales.orders", synced(kNow - kHour)}})),
        witness(kNow - 5000, marks({{"sales.orders", synced(kNow - kDay)}}))},
       kWeekSecs,
       {{{orders, static_cast<std::uint64_t>(kDay)}}, 0}},
      {"last seen 8 days ago is not live",
       {witness(kNow - 8 * kDay, marks({{"sales.orders", synced(kNow - 8 * kDay)}}))},
       kWeekSecs,
       {}},
      {"no watermarks yet: the default from its registration",
       {witness(kNow, std::nullopt, kNow - 2 * kDay)},
       kWeekSecs,
       {{}, static_cast<std::uint64_t>(2 * kDay)}},
      {"empty or odd watermarks count as none",
       {witness(kNow, marks({}), kNow - kHour), witness(kNow, Value::from_int(4), kNow - 2 * kHour)},
       kWeekSecs,
       {{}, static_cast<std::uint64_t>(2 * kHour)}},
      {"registered long ago: capped by the grace period",
       {witness(kNow, std::nullopt, kNow - 30 * kDay)},
       kWeekSecs,
       {{}, 604800000}},
      {"grace 0: only a witness seen this millisecond is live, and holds nothing",
       {witness(kNow, marks({{"t", synced(kNow - kHour)}})),
        witness(kNow - 1, marks({{"u", synced(kNow - kHour)}}))},
       0,
       {{{"t", 0}}, 0}},
      {"a negative grace period lets no ordinary witness live",
       {witness(kNow, marks({{"t", synced(kNow - kHour)}}))},
       -10,
       {}},
      {"key forms: plain, default, dotted table names",
       {witness(kNow, marks({{"orders", synced(kNow - 1000)},
                             {"default.users", synced(kNow - 2000)},
                             {"a.b.c", synced(kNow - 3000)}}))},
       kWeekSecs,
       {{{"orders", 1000}, {"users", 2000}, {"a\x1f" "b.c", 3000}}, 0}},
      {"an entry without a sync time uses the registration",
       {witness(kNow,
                marks({{"t", Value::from_string("x")},
                       {"u", Value::from_document(Document::from_fields(
                                 {{"synced_at", Value::from_string("1")}}))}}),
                kNow - 5000)},
       kWeekSecs,
       {{{"t", 5000}, {"u", 5000}}, 0}},
      {"a sync time in the future holds nothing",
       {witness(kNow, marks({{"t", synced(kNow + kHour)}}), kNow + kHour)},
       kWeekSecs,
       {{{"t", 0}}, 0}},
      {"extreme values saturate",
       {witness(kNow, marks({{"t", synced(std::numeric_limits<std::int64_t>::min())}})),
        witness(std::numeric_limits<std::int64_t>::min(), marks({{"u", synced(kNow)}}))},
       std::numeric_limits<std::int64_t>::max(),
       {{{"t", std::numeric_limits<std::int64_t>::max()}}, 0}},
  };
  // Both halves are compared separately, and the case name is printed, so a failure tells whether
  // a table entry or the default went wrong.
  for (const auto& c : cases) {
    const Retention got = compute_retention(c.rows, kNow, c.grace_secs);
    EXPECT_EQ(got.by_table, c.want.by_table) << c.name;
    EXPECT_EQ(got.default_ms, c.want.default_ms) << c.name;
  }
}

// The whole pass, checked through the retention each table's engine reports.
class RetentionPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = testing::make_context(dir.path);
    for (const char* sql : {"CREATE TABLE IF NOT EXISTS witnesses (PRIMARY KEY (witness_id))",
                            "CREATE TABLE IF NOT EXISTS witness_gc_config (PRIMARY KEY (id))",
                            "INSERT INTO witness_gc_config (id, grace_period_secs) "
                            "VALUES ('default', 604800)",
                            "CREATE DATABASE sales", "CREATE TABLE sales.orders (PRIMARY KEY (id))",
                            "CREATE TABLE users (PRIMARY KEY (id))",
                            "CREATE TABLE plain (PRIMARY KEY (id))",
                            "CREATE TABLE private (PRIMARY KEY (id)) WITH (witness = false)"}) {
      // A fatal failure in SetUp keeps the test body from running, so no test works on a
      // half-built schema.
      ASSERT_TRUE(naming::exec(*ctx, sql).has_value()) << sql;
    }
  }
  void add(const std::string& id, std::int64_t registered, std::int64_t last_seen,
           std::optional<Value> watermarks) {
    // The region is a literal empty string, so five values fill the five placeholders in column
    // order. Without watermarks a default Value is bound, which the pass must treat as a witness
    // that has reported nothing.
    auto done = naming::exec_bound(
        *ctx,
        "INSERT INTO witnesses (witness_id, alias, region, registered_at, last_seen_at, "
        "watermarks) VALUES (?, ?, '', ?, ?, ?)",
        {Value::from_string(id), Value::from_string(id), Value::from_int(registered),
         Value::from_int(last_seen), watermarks.value_or(Value())});
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // The read guard lives until the return, so the engine map stays valid while it is searched, and
  // the lock is free again before the next collect_once needs it for writing. ADD_FAILURE stands
  // in for ASSERT, which cannot be used in a function that returns a value.
  std::uint64_t held(const std::string& table) {
    auto guard = ctx->backend().database_lock()->read();
    const auto& engines = (*guard)->table_engines();
    auto it = engines.find(table);
    if (it == engines.end()) {
      ADD_FAILURE() << "no table " << table;
      return 0;
    }
    return it->second->tombstone_grace_ms();
  }
  // The order is fixed: sales.orders, users, plain, private. The expected vectors in the tests
  // rely on it.
  std::vector<std::uint64_t> all_held() {
    return {held("sales\x1forders"), held("users"), held("plain"), held("private")};
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it alive until
  // this fixture has let go of its context.
  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
};

TEST_F(RetentionPass, EnginesHoldTombstonesForLiveWitnessesOnly) {
  // w1 has reported a watermark for one table only, so the tables it does not list get 0 rather
  // than a default.
  add("w1", kNow - 10 * kDay, kNow - 60000, marks({{"sales.orders", synced(kNow - kHour)}}));
  collect_once(*ctx, kNow);
  EXPECT_EQ(all_held(), (std::vector<std::uint64_t>{3600000, 0, 0, 0}));

  // w2 is a full day behind on orders, so 86400000 replaces the hour from w1. The witness "gone"
  // was last seen 8 days ago, past the 7-day grace period, so its entry for plain holds nothing.
  add("w2", kNow - 10 * kDay, kNow,
      marks({{"sales.orders", synced(kNow - kDay)}, {"default.users", synced(kNow - 2 * kHour)}}));
  add("gone", kNow - 20 * kDay, kNow - 8 * kDay, marks({{"plain", synced(kNow - 8 * kDay)}}));
  collect_once(*ctx, kNow);
  EXPECT_EQ(all_held(), (std::vector<std::uint64_t>{86400000, 7200000, 0, 0}));

  // A witness without watermarks holds back every table it may mirror, but not witness = false.
  add("new", kNow - 2 * kDay, kNow, std::nullopt);
  collect_once(*ctx, kNow);
  // The new witness registered two days ago, which gives a default of 172800000. That also exceeds
  // the one day on orders and the two hours on users, so the largest value wins there too.
  const std::uint64_t two_days = 2 * kDay;
  EXPECT_EQ(all_held(), (std::vector<std::uint64_t>{two_days, two_days, two_days, 0}));

  ASSERT_TRUE(naming::exec(*ctx, "UPDATE witness_gc_config SET grace_period_secs = 0 WHERE id = "
                                 "'default'")
                  .has_value());
  // With a grace period of 0, running one millisecond later makes even the witnesses last seen at
  // kNow too old.
  collect_once(*ctx, kNow + 1);
  EXPECT_EQ(all_held(), (std::vector<std::uint64_t>{0, 0, 0, 0}));

  // No registry at all: every retention drops to 0.
  ASSERT_TRUE(naming::exec(*ctx, "UPDATE witness_gc_config SET grace_period_secs = 604800 WHERE "
                                 "id = 'default'")
                  .has_value());
  // Restoring the week first brings plain back to two days, so the zeros after the DROP can only
  // come from the missing registry and not from the previous pass.
  collect_once(*ctx, kNow);
  EXPECT_EQ(held("plain"), two_days);
  ASSERT_TRUE(naming::exec(*ctx, "DROP TABLE witnesses").has_value());
  collect_once(*ctx, kNow);
  EXPECT_EQ(all_held(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

TEST_F(RetentionPass, TablesWithoutWitnessesKeepTheDatabaseFloor) {
  constexpr std::uint64_t kFloor = 3 * kHour;
  {
    // The inner block releases the write lock before the calls below need the database;
    // collect_once takes that same lock.
    auto guard = ctx->backend().database_lock()->write();
    (*guard)->tombstone_floor_ms = kFloor;
  }
  add("w1", kNow - 10 * kDay, kNow, marks({{"sales.orders", synced(kNow - kDay)},
                                           {"users", synced(kNow - kHour)}}));
  // The larger of floor and retention applies: orders gets one day, while users, only one hour
  // behind, stays at the three-hour floor. The private table refuses witnesses but keeps the floor
  // as well.
  collect_once(*ctx, kNow);
  EXPECT_EQ(all_held(), (std::vector<std::uint64_t>{86400000, kFloor, kFloor, kFloor}));
}

// On a cluster member the node's own floor (its hint horizon) stays under every table that no
// witness holds back further.
TEST(RetentionOnAMember, TablesWithoutWitnessesKeepTheClusterFloor) {
  testing::TempDir dir;
  // The last argument is in seconds, as the expected 3 * 3600 * 1000 milliseconds for the plain
  // table shows.
  auto [node, ctx] = testing::one_member_context(dir.path, "127.0.0.1:7419", 3 * 3600);
  ASSERT_TRUE(ctx);
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS witnesses (PRIMARY KEY (witness_id))",
                          "CREATE TABLE plain (PRIMARY KEY (id))",
                          "CREATE TABLE mirrored (PRIMARY KEY (id))"}) {
    auto done = naming::exec(*ctx, sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
  }
  auto added = naming::exec_bound(
      *ctx,
      "INSERT INTO witnesses (witness_id, alias, region, registered_at, last_seen_at, watermarks) "
      "VALUES ('w', 'w', '', ?, ?, ?)",
      {Value::from_int(kNow - kDay), Value::from_int(kNow),
       marks({{"mirrored", synced(kNow - kDay)}})});
  ASSERT_TRUE(added.has_value()) << added.error();
  // This test inserts no grace row itself. Since no retention exceeds the grace period, the
  // one-day result for mirrored needs a period of at least a day.
  collect_once(*ctx, kNow);
  // The engines are read through the node, so the check covers what the member itself holds after
  // a pass run on its context.
  auto guard = node->db().read();
  const auto& engines = (*guard)->table_engines();
  EXPECT_EQ(engines.at("plain")->tombstone_grace_ms(), 3u * 3600 * 1000);
  EXPECT_EQ(engines.at("mirrored")->tombstone_grace_ms(), static_cast<std::uint64_t>(kDay));
}

}  // namespace
}  // namespace kvoril_server::witnesses
