/*
 * Checks which rows a purge may drop and what it leaves behind. One test asks why_kept about
 * single rows while upkeep queued or owed for the table changes; the other hands
 * purge_confirmed_rows a batch and compares the index with the entries the remaining rows give.
 * Both start from the same table with one index in a fresh directory. Rows are written with
 * explicit stamps, so a confirmation can be made to match or miss the stored version.
 */
#include "kvoril_engine/exec/write/purge_rows.h"

#include <gtest/gtest.h>

#include <functional>

#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/index_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::entries;
using testing::expected;
using testing::pk;
using testing::row_of;
using testing::ScriptDriver;

void setup(ScriptDriver& driver) {
  for (const auto& fault : driver.run(R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE INDEX ix ON t (v)
  )")) {
    ADD_FAILURE() << fault;
  }
}

// A storage error is reported as a test failure and then looks like a missing row. A deleted row
// still yields a version, its deletion marker, which is how the cases tell row 3 from row 9.
std::optional<kvoril_storage::engine::Versioned> newest(Database& db, std::int64_t id) {
  auto got = db.table_engines().at("t")->get_versioned(pk(id));
  EXPECT_TRUE(got);
  return got ? *got : std::nullopt;
}

// The rule under the write side: only the version an owner confirmed, with no upkeep of the
// row still due, may go.
TEST(PurgeRows, KeepsRowsRewrittenSinceTheirConfirmationOrStillOwedUpkeep) {
  ScriptDriver driver(testing::fresh_dir("purge_rows_rule"), EngineOptions{});
  setup(driver);
  Database& db = *driver.db();
  ASSERT_TRUE(apply_put(db, "t", pk(1), row_of(1, 10), Hlc{100, 0}));
  ASSERT_TRUE(apply_put(db, "t", pk(2), row_of(2, 20), Hlc{100, 1}));
  ASSERT_TRUE(apply_put(db, "t", pk(2), row_of(2, 21), Hlc{105, 0}));
  ASSERT_TRUE(apply_delete(db, "t", pk(3), Hlc{100, 2}));

  struct Case {
    const char* name;
    std::int64_t id;
    Hlc confirmed;
    std::function<void()> before;
    std::optional<RowKept> kept;
  };
  // The cases share one database and run in list order. What a `before` step changes stays in
  // force for the cases after it, so moving a case can change its outcome.
  const std::vector<Case> cases{
      {"confirmed version still newest", 1, {100, 0}, {}, std::nullopt},
      {"a deletion confirmed as it stands", 3, {100, 2}, {}, std::nullopt},
      {"rewritten since", 2, {100, 1}, {}, RowKept::kRewritten},
      {"confirmed stamp above the stored one", 1, {101, 0}, {}, RowKept::kRewritten},
      {"no version left", 9, {100, 0}, {}, RowKept::kGone},
      {"a task of the table queued at a lower stamp",
       1,
       {100, 0},
       [&] {
         db.maint_in_flight_mut()["t"].insert(Hlc{99, 0});
       },
       RowKept::kUpkeepDue},
      {"a task queued above the confirmed stamp only",
       1,
       {100, 0},
       [&] {
         // Assignment replaces the whole set, so the stamp 99 of the previous case is gone. What
         // remains, 101, lies above the confirmed 100 and does not hold the row.
         db.maint_in_flight_mut()["t"] = {Hlc{101, 0}};
       },
       std::nullopt},
      {"upkeep of the row owed",
       1,
       {100, 0},
       [&] {
         // With the queue emptied, the kUpkeepDue expected here can come only from the owed entry.
         // That entry stays for the last case, which asks about row 3.
         db.maint_in_flight_mut().clear();
         db.owed_upkeep_mut()[{"t", pk(1), Hlc{50, 0}}] = false;
       },
       RowKept::kUpkeepDue},
      {"upkeep of another row owed", 3, {100, 2}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    EXPECT_EQ(why_kept(db, "t", {pk(c.id), c.confirmed}, newest(db, c.id)), c.kept);
  }
}

// The rows that may go leave with their index entries and no tombstone; the others, and every
// entry they give, stay; a reopen brings nothing back.
TEST(PurgeRows, DropsConfirmedRowsWithTheirEntriesThroughAReopen) {
  ScriptDriver driver(testing::fresh_dir("purge_rows_drop"), EngineOptions{});
  setup(driver);
  Database* db = driver.db();
  for (std::int64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(apply_put(*db, "t", pk(id), row_of(id, id * 10), Hlc{100, std::uint32_t(id)}));
  }
  // Moves row 2 past the {100, 2} confirmation passed to the purge below. Its index entry is
  // replaced, not added to, so the count stays at four.
  ASSERT_TRUE(apply_put(*db, "t", pk(2), row_of(2, 21), Hlc{110, 0}));
  ASSERT_EQ(entries(*db, "ix").size(), 4u);

  auto removed = purge_confirmed_rows(
      *db, "t", {{pk(1), {100, 1}}, {pk(2), {100, 2}}, {pk(3), {100, 3}}, {pk(9), {1, 0}}});
  ASSERT_TRUE(removed) << removed.error().to_string();
  // Rows 1 and 3 go. Row 2 was rewritten at {110, 0}, row 9 has no version, and row 4 is not in
  // the batch at all.
  EXPECT_EQ(*removed, 2u);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the purge" : "after a reopen");
    EXPECT_EQ(entries(*db, "ix"), expected(*db, "t"));
    EXPECT_EQ(entries(*db, "ix").size(), 2u);
    // An empty result, not a version without a value, shows that no deletion marker was left.
    for (std::int64_t gone : {1, 3}) EXPECT_EQ(newest(*db, gone), std::nullopt) << gone;
    auto kept = newest(*db, 2);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->stamp, (Hlc{110, 0}));
    ASSERT_TRUE(newest(*db, 4));
    if (pass == 0) {
      for (const auto& fault : driver.run("reopen")) ADD_FAILURE() << fault;
      db = driver.db();
    }
  }
  // The row may come back at its original stamp (this member owns it again) and is kept.
  ASSERT_TRUE(apply_put(*db, "t", pk(1), row_of(1, 10), Hlc{100, 1}));
  for (const auto& fault : driver.run("reopen")) ADD_FAILURE() << fault;
  ASSERT_TRUE(newest(*driver.db(), 1));
  EXPECT_EQ(entries(*driver.db(), "ix"), expected(*driver.db(), "t"));
}

}  // namespace
}  // namespace kvoril_engine::exec
