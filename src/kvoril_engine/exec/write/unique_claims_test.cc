// Unique indexes: duplicates refused with their texts, claims released and taken over as the
// claim window and the owner's row decide, and a failed write or commit gives its claims back.

#include <gtest/gtest.h>

#include <atomic>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

// Fixture with one database, a clock that moves only when a test stores to `now_`, and a spare
// session. A value that becomes free while the clock stands still was therefore freed by a release
// or by the owner's row, not by time passing.
class UniqueTest : public ::testing::Test {
 protected:
  UniqueTest() : driver_(testing::fresh_dir("unique"), options()) {}

  EngineOptions options() {
    EngineOptions o;
    // Reads `now_` through the fixture at each call, so a later store takes effect without
    // reopening the database.
    o.wall_clock = [this] { return now_.load(); };
    return o;
  }
  void run(const std::string& script) {
    // Faults are recorded without ending the test, so one run reports each mismatch of the script.
    for (const auto& fault : driver_.run(script)) ADD_FAILURE() << fault;
  }
  std::vector<std::string> sql(const std::string& s) { return driver_.exec(s); }
  // Runs a statement in a second session with its own transaction.
  std::vector<std::string> other(const std::string& s) {
    // The swaps must stay paired: the first brings the second session's transaction in, the other
    // puts the first session's back. A transaction opened through `other` thus stays open between
    // calls.
    std::swap(driver_.session(), other_session_);
    auto out = driver_.exec(s);
    std::swap(driver_.session(), other_session_);
    return out;
  }
  // Rewrites a stored row below the write path, so that its claims stay as they are.
  void rewrite_raw(const std::string& table, std::int64_t id, Document doc) {
    Engine* e = *driver_.db()->table_engine_mut(table);
    auto put = e->put_deferred(testing::pk_key({Value::from_int(id)}), Value::encode_document(doc));
    ASSERT_TRUE(put);
    ASSERT_TRUE(put->pending.sync());
  }
  // Writes a claim record of index u on t directly.
  void plant_claim(const Tuple& tuple, std::int64_t owner, std::int64_t at, bool released) {
    // A claim is stored under the key of its tuple, so planting one for a tuple already claimed
    // replaces that record. `released` is written only when set. The index must be named `u` and
    // exist already, because its side table is opened by name.
    Document rec;
    rec.insert("at", Value::from_int(at));
    rec.insert("owner", Value::from_bytes(testing::pk_key({Value::from_int(owner)})));
    if (released) rec.insert("released", Value::from_bool(true));
    Engine* e = *driver_.db()->table_engine_mut("__uniq__u");
    auto put = e->put_deferred(uniq_entry_key(tuple), Value::encode_document(rec));
    ASSERT_TRUE(put);
    ASSERT_TRUE(put->pending.sync());
  }

  // Declared before `driver_`, so it is initialized before the driver is constructed with the
  // clock that reads it.
  std::atomic<std::uint64_t> now_{1'700'000'000'000};
  ScriptDriver driver_;
  std::optional<TxnBuffer> other_session_;
};

// A missing field and NULL take no claim, so rows 4 to 7 do not collide. Setting `v` to 7 on row 1
// succeeds because that row already owns the claim. The refusal prints a single value bare and a
// pair in parentheses.
TEST_F(UniqueTest, DuplicatesAreRefusedWithTheIndexAndTheValue) {
  run(R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE UNIQUE INDEX u ON t (v)
    CREATE UNIQUE INDEX pair ON t (a, b)
    INSERT INTO t (id, v, a, b) VALUES (1, 7, 1, 'x')
    INSERT INTO t (id, v) VALUES (2, 7)
    -- error: unique violation: index "u" already has 7
    INSERT INTO t (id, v, a, b) VALUES (3, 8, 1, 'x')
    -- error: unique violation: index "pair" already has (1, x)
    INSERT INTO t (id) VALUES (4), (5)
    -- affected 2
    INSERT INTO t (id, v) VALUES (6, NULL), (7, NULL)
    -- affected 2
    UPDATE t SET v = 7 WHERE id = 1
    -- affected 1
    CREATE DATABASE shop
    USE shop
    CREATE TABLE s (PRIMARY KEY (id))
    CREATE UNIQUE INDEX su ON s (e)
    INSERT INTO s (id, e) VALUES (1, 'a')
    INSERT INTO s (id, e) VALUES (2, 'a')
    -- error: unique violation: index "su" already has a
  )sql");
}

// Row 1 moves from 'a' to 'b', so row 2 may take 'a' while row 3 is refused 'b' until row 1 is
// deleted. The clock does not advance between the steps, so the writes themselves must release the
// claims.
TEST_F(UniqueTest, ChangingOrDeletingAValueFreesItAtOnce) {
  run(R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE UNIQUE INDEX u ON t (v)
    INSERT INTO t (id, v) VALUES (1, 'a')
    UPDATE t SET v = 'b' WHERE id = 1
    -- affected 1
    INSERT INTO t (id, v) VALUES (2, 'a')
    INSERT INTO t (id, v) VALUES (3, 'b')
    -- error: unique violation: index "u" already has b
    DELETE FROM t WHERE id = 1
    -- affected 1
    INSERT INTO t (id, v) VALUES (3, 'b')
  )sql");
}

TEST_F(UniqueTest, AClaimItsOwnerGaveUpBlocksOnlyForTheWindow) {
  run("open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE UNIQUE INDEX u ON t (v)\n"
      "INSERT INTO t (id, v) VALUES (1, 7)\n");
  // The insert above ran at this clock reading, so its claim carries the same time.
  const std::uint64_t at = now_.load();
  Document moved;
  moved.insert("id", Value::from_int(1));
  moved.insert("v", Value::from_int(8));
  rewrite_raw("t", 1, moved);  // row 1 no longer holds 7, its claim stays
  // The limit is checked from both sides: at an age of 10'000 the claim still blocks, at 10'001 it
  // yields. The refused attempt must not renew the claim's time, or the second attempt would be
  // refused too.
  now_ = at + 10'000;
  EXPECT_EQ(sql("INSERT INTO t (id, v) VALUES (2, 7)"),
            std::vector<std::string>{"error: unique violation: index \"u\" already has 7"});
  now_ = at + 10'001;
  EXPECT_EQ(sql("INSERT INTO t (id, v) VALUES (2, 7)"), std::vector<std::string>{"affected 1"});
}

TEST_F(UniqueTest, AReleasedClaimYieldsOnlyOnceItsOwnerNoLongerHoldsTheValue) {
  run("open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE UNIQUE INDEX u ON t (v)\n"
      "INSERT INTO t (id, v) VALUES (1, 7)\n");
  const auto now = static_cast<std::int64_t>(now_.load());
  // Replaces the claim the insert made with one marked released, although row 1 still holds 7. The
  // mark alone must not give the value away: the owner's stored row is what counts.
  plant_claim({Value::from_int(7)}, 1, now, /*released=*/true);
  EXPECT_EQ(sql("INSERT INTO t (id, v) VALUES (2, 7)"),
            std::vector<std::string>{"error: unique violation: index \"u\" already has 7"});
  plant_claim({Value::from_int(9)}, 5, now, /*released=*/true);  // row 5 does not exist
  EXPECT_EQ(sql("INSERT INTO t (id, v) VALUES (2, 9)"), std::vector<std::string>{"affected 1"});
  // A claim from the future blocks until the window after it has passed.
  plant_claim({Value::from_int(11)}, 5, now + 60'000, /*released=*/false);
  // Row 5 is absent here too, but without the released mark that does not free the value at once.
  // The claim's age is -60'000; taken as an unsigned difference it would wrap to a huge number and
  // look expired.
  EXPECT_EQ(sql("INSERT INTO t (id, v) VALUES (3, 11)"),
            std::vector<std::string>{"error: unique violation: index \"u\" already has 11"});
}

TEST_F(UniqueTest, AnUnreadableClaimIsAnErrorNotAFreeValue) {
  run("open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE UNIQUE INDEX u ON t (v)\n");
  Engine* e = *driver_.db()->table_engine_mut("__uniq__u");
  auto put = e->put_deferred(uniq_entry_key({Value::from_int(7)}), Bytes{0xff, 0x01});
  ASSERT_TRUE(put);
  ASSERT_TRUE(put->pending.sync());
  auto out = sql("INSERT INTO t (id, v) VALUES (1, 7)");
  // Guards the `out[0]` below. Only the error prefix is compared, so the wording of the decoding
  // error may change.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("error: ")) << out[0];
  EXPECT_EQ(sql("SELECT id FROM t"), std::vector<std::string>{"columns: id"});
}

// Row 2 gets as far as a free `a` = 2 but fails on `b` = 1, and row 3 can then use 2. In the
// transaction the clash of row 5 surfaces at COMMIT, which must drop row 4 as well and give back
// `a` = 4 and `a` = 5, as rows 6 and 7 show.
TEST_F(UniqueTest, AFailedWriteOrCommitGivesBackTheClaimsItMade) {
  run(R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE UNIQUE INDEX ua ON t (a)
    CREATE UNIQUE INDEX ub ON t (b)
    INSERT INTO t (id, a, b) VALUES (1, 1, 1)
    INSERT INTO t (id, a, b) VALUES (2, 2, 1)
    -- error: unique violation: index "ub" already has 1
    INSERT INTO t (id, a, b) VALUES (3, 2, 3)
    BEGIN
    INSERT INTO t (id, a, b) VALUES (4, 4, 4)
    INSERT INTO t (id, a, b) VALUES (5, 5, 1)
    COMMIT
    -- error: unique violation: index "ub" already has 1
    INSERT INTO t (id, a, b) VALUES (6, 4, 5)
    INSERT INTO t (id, a, b) VALUES (7, 5, 6)
    SELECT id FROM t
    -- columns: id
    -- [1]
    -- [3]
    -- [6]
    -- [7]
  )sql");
}

TEST_F(UniqueTest, OfTwoSessionsCommittingOneValueExactlyOneWins) {
  run("open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE UNIQUE INDEX u ON t (v)\n");
  for (int round = 0; round < 4; ++round) {
    const std::string v = std::to_string(100 + round);
    // Each round uses a fresh value and fresh ids, so no earlier claim interferes: round 0 has ids
    // 1 and 2 with 100, round 1 has ids 3 and 4 with 101.
    const std::string a = std::to_string(round * 2 + 1), b = std::to_string(round * 2 + 2);
    EXPECT_EQ(sql("BEGIN"), std::vector<std::string>{"ok"});
    EXPECT_EQ(other("BEGIN"), std::vector<std::string>{"ok"});
    sql("INSERT INTO t (id, v) VALUES (" + a + ", " + v + ")");
    other("INSERT INTO t (id, v) VALUES (" + b + ", " + v + ")");
    // The two commits in either order.
    auto first = round % 2 ? other("COMMIT") : sql("COMMIT");
    // Must test the same parity as `first`, so that each session commits once per round.
    auto second = round % 2 ? sql("COMMIT") : other("COMMIT");
    EXPECT_EQ(first, std::vector<std::string>{"ok"});
    // The refused commit must also end the loser's transaction, since the next round expects its
    // BEGIN to answer ok.
    EXPECT_EQ(second,
              std::vector<std::string>{"error: unique violation: index \"u\" already has " + v});
    // The first to commit wins: in round 1 that is the second session, so the row found is 4.
    EXPECT_EQ(sql("SELECT id FROM t WHERE v = " + v),
              (std::vector<std::string>{"columns: id", "[" + (round % 2 ? b : a) + "]"}));
  }
}

TEST_F(UniqueTest, CreateOverDuplicatesLeavesNothingAndDropStartsClean) {
  run(R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v) VALUES (1, 7), (2, 7), (3, NULL), (4, NULL)
    INSERT INTO t (id) VALUES (5)
    CREATE UNIQUE INDEX u ON t (v)
    -- error: unique violation: index "u" already has 7
  )sql");
  // The refused CREATE must undo its catalog entries, the open side table engine and both
  // directories, since the same index name is created again below.
  const auto& cat = driver_.db()->catalog();
  EXPECT_FALSE(cat.indexes.contains("u"));
  EXPECT_FALSE(cat.tables.contains("__uniq__u"));
  EXPECT_FALSE(driver_.db()->table_engines().contains("__uniq__u"));
  EXPECT_FALSE(std::filesystem::exists(index_dir(driver_.data_dir(), "u")));
  EXPECT_FALSE(std::filesystem::exists(table_dir(driver_.data_dir(), "__uniq__u")));
  // The first CREATE claims 7 for the stored row 1, which refuses row 6. Row 1 is then deleted
  // while no index exists to release its claim, so a side table surviving the DROP would still
  // block 7 for the new index. The last insert shows that row 6's claim outlives a reopen.
  run(R"sql(
    DELETE FROM t WHERE id = 2
    -- affected 1
    CREATE UNIQUE INDEX u ON t (v)
    INSERT INTO t (id, v) VALUES (6, 7)
    -- error: unique violation: index "u" already has 7
    DROP INDEX u
    DELETE FROM t WHERE id = 1
    -- affected 1
    CREATE UNIQUE INDEX u ON t (v)
    INSERT INTO t (id, v) VALUES (6, 7)
    reopen
    INSERT INTO t (id, v) VALUES (7, 7)
    -- error: unique violation: index "u" already has 7
  )sql");
}

}  // namespace
}  // namespace kvoril_engine::exec
