// Log names, owners of internal tables, durations, the streams of a table and the columns a
// streamed SELECT * stands for.

#include "kvoril_engine/stream/stream_names.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::stream {
namespace {

using exec::EngineOptions;
using exec::testing::fresh_dir;
using exec::testing::one;
using exec::testing::run_ok;
using exec::testing::ScriptDriver;

// \x1f separates the database from the bare name, and the default database is left out of the
// result. A hex escape in a C++ literal swallows the hex digits that follow it, so a name written
// straight after \x1f must not begin with 0-9 or a-f.
TEST(StreamNames, LogTableNames) {
  EXPECT_EQ(stream_log_table("s"), "_stream_s");
  EXPECT_EQ(stream_log_table("sales\x1fs"), "sales\x1f_stream_s");
  EXPECT_EQ(stream_log_table("default\x1fs"), "_stream_s");
}

TEST(StreamNames, Durations) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;  // none: refused
  };
  // The refused rows each hit a different check: blanks around a bare number, a fraction, an
  // upper-case unit, a missing number, a double sign and a product outside 64 bits. INT64_MAX
  // itself passes as bare milliseconds because nothing is multiplied.
  const Case cases[] = {
      {"0", 0},
      {"90", 90},
      {"+90", 90},
      {"-90", -90},
      {"2w", 1209600000},
      {"90s", 90000},
      {" 90s ", 90000},
      {"90 s", 90000},
      {"250ms", 250},
      {"1m", 60000},
      {"3d", 259200000},
      {"-1h", -3600000},
      {" 90 ", {}},
      {"1.5h", {}},
      {"5H", {}},
      {"", {}},
      {"h", {}},
      {"ms", {}},
      {"+-5", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775807w", {}},
      {"-9223372036854775807h", {}},
  };
  for (const Case& c : cases) {
    auto got = stream_duration_ms("retention", c.text);
    if (c.ms) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.ms) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The message quotes the text as given, blanks included, although the parser trims its own
      // copy.
      EXPECT_EQ(got.error().to_string(),
                std::string("constraint violation: retention must be a duration like '24h' "
                            "(ms/s/m/h/d/w) or integer ms, got '") +
                    c.text + "'");
    }
  }
}

// The steps build on one catalog. "sales\x1f_stream_s" has no owner while s exists just in the
// default database, gains one once sales has its own s, and keeps it when the default s is
// dropped.
TEST(StreamNames, OwnersStreamsOnAndPreImage) {
  ScriptDriver d(fresh_dir("stream_names_owners"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE DATABASE sales
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE TABLE u (PRIMARY KEY (id))
    CREATE STREAM s ON t WHEN (a > 1)
    CREATE STREAM r ON t WHEN (a > 2)
  )");
  Database& db = *d.db();
  struct Case {
    const char* table;
    std::optional<std::string> owner;
  };
  // The names with "_stream" that get no owner cover another database, an empty stream name, a
  // prefix without its last underscore, and a stream that does not exist.
  const Case cases[] = {
      {"_job_runs", "the job system"},
      {"_job_state", "the job system"},
      {"sales\x1f_job_runs", "the job system"},
      {"_stream_s", "stream 's'"},
      {"sales\x1f_stream_s", std::nullopt},
      {"_stream_", std::nullopt},
      {"_stream", std::nullopt},
      {"_stream_x", std::nullopt},
      {"t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(db.stream_log_owner(c.table), c.owner) << c.table;
  // r was created after s, so this also checks that the order is by name and not by creation.
  EXPECT_EQ(streams_on(db, "t"), (std::vector<std::string>{"r", "s"}));
  EXPECT_TRUE(streams_on(db, "u").empty());
  // Any stream wants the previous row, whatever its own pre_image flag.
  EXPECT_FALSE(db.catalog().streams.at("s").pre_image);
  EXPECT_TRUE(db.stream_pre_image("t"));
  EXPECT_FALSE(db.stream_pre_image("u"));
  // From here both databases hold a table t and a stream s. The DROP further down must hit the one
  // in the session's current database.
  run_ok(d, "USE sales\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE STREAM s ON t WHEN (a > 1)");
  EXPECT_EQ(db.stream_log_owner("sales\x1f_stream_s"), "stream 's'");
  EXPECT_EQ(stream_names(db),
            (std::vector<StreamName>{
                {"r", "default", "r"}, {"s", "default", "s"}, {"sales\x1fs", "sales", "s"}}));
  run_ok(d, "USE default\nDROP STREAM s");
  EXPECT_EQ(db.stream_log_owner("_stream_s"), std::nullopt);
}

// The tables declare nothing but their key, so the columns have to come from the rows. Rows {id,
// a, b} and {id, b, c} give a, b, c, id, and the filter id = 2 drops a because just row 1 has it.
TEST(WildcardColumns, FieldNamesOfTheMatchingRows) {
  ScriptDriver d(fresh_dir("stream_wildcard"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE TABLE e (PRIMARY KEY (id))
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, a, b) VALUES (1, 1, 2)
    INSERT INTO t (id, b, c) VALUES (2, 3, 4)
  )");
  Database& db = *d.db();
  // A table without rows gives an empty list, not an error.
  EXPECT_EQ(*db.wildcard_stream_columns("e", nullptr), std::vector<std::string>{});
  EXPECT_EQ(*db.wildcard_stream_columns("t", nullptr),
            (std::vector<std::string>{"a", "b", "c", "id"}));
  const auto filter = exec::testing::where("id = 2");
  EXPECT_EQ(*db.wildcard_stream_columns("t", &filter), (std::vector<std::string>{"b", "c", "id"}));
  // Over the row budget: the budget's error, and no meter left armed on the thread.
  db.scan_row_budget = 1;
  // Two rows are stored and the budget is one, so the scan has to stop with an error instead of
  // returning the names found so far.
  auto over = db.wildcard_stream_columns("t", nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), EngineError::Kind::ResourceLimit) << over.error().to_string();
  EXPECT_EQ(scan_meter::examined(), 0u);
  EXPECT_FALSE(scan_meter::holds_scan_slot());
  // A budget of 0 lets the same two rows through, which also shows that the failed call left
  // nothing behind to block the next one.
  db.scan_row_budget = 0;
  EXPECT_TRUE(db.wildcard_stream_columns("t", nullptr));
}

}  // namespace
}  // namespace kvoril_engine::stream
