// Change events: ids, the emission table, start stamps, late writes, composite keys, backfill
// pages, and what a failing log does to a statement and to the replay at open.

#include "kvoril_engine/stream/stream_events.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/duties.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/db/stream_journal.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::stream {
namespace {

namespace op = kvoril_storage::posfile::op;
using exec::Bytes;
using exec::EngineOptions;
using exec::testing::fresh_dir;
using exec::testing::one;
using exec::testing::pk_key;
using exec::testing::run_ok;
using exec::testing::ScriptDriver;
using exec::testing::visible_rows;
using kvoril_storage::posfile::Fault;
using kvoril_storage::posfile::FaultFs;
using kvoril_types::value::Document;
using kvoril_types::value::Value;

// The log's events, in id order.
std::vector<Document> events(Database& db, const std::string& log) {
  auto rows = visible_rows(db, log, nullptr);
  EXPECT_TRUE(rows) << rows.error().to_string();
  std::vector<Document> out;
  if (rows) {
    for (auto& [k, d] : *rows) out.push_back(std::move(d));
  }
  return out;
}

Document row(std::int64_t id, std::int64_t total) {
  return Document::from_fields({{"id", Value::from_int(id)}, {"total", Value::from_int(total)}});
}

TEST(StreamEvents, IdsPadTheStampAndHexTheKey) {
  EXPECT_EQ(stream_event_id(1700000000000, 3, {0x01, 0x41}),
            "00000001700000000000-0000000003-0141");
  EXPECT_EQ(stream_event_id(0, 0, {}), "00000000000000000000-0000000000-");
  EXPECT_EQ(stream_event_id(~0ull, ~0u, {0xff, 0x0a}), "18446744073709551615-4294967295-ff0a");
}

// Direct emission (the replica and deferred-upkeep road): before and after the write, against
// the predicate, with and without a pre-image.
TEST(StreamEvents, EmissionTable) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> before;  // the previous row's total; none: no previous row
    std::optional<std::int64_t> after;   // the new row's total; none: a delete
    bool pre_image;
    const char* op;  // "" : no event
    bool has_old;
  };
  const Case cases[] = {
      {"insert_match", std::nullopt, 150, false, "put", false},
      {"insert_match_pre_image_no_prev", std::nullopt, 150, true, "put", false},
      {"insert_no_match", std::nullopt, 50, false, "", false},
      {"update_into", 50, 150, true, "put", true},
      {"update_stays", 150, 160, false, "put", false},
      {"update_exit", 150, 50, false, "exit", false},
      {"update_exit_pre_image", 150, 50, true, "exit", true},
      {"update_outside", 40, 50, true, "", false},
      {"delete_match", 150, std::nullopt, false, "delete", false},
      {"delete_match_pre_image", 150, std::nullopt, true, "delete", true},
      {"delete_no_match", 50, std::nullopt, true, "", false},
      {"delete_without_prev", std::nullopt, std::nullopt, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptDriver d(fresh_dir(std::string("stream_emit_") + c.name), EngineOptions{});
    run_ok(d, std::string("open\nCREATE TABLE orders (PRIMARY KEY (id))\n") +
                  "CREATE STREAM big ON orders WHEN (total > 100) WITH (pre_image = '" +
                  (c.pre_image ? "true" : "false") + "')");
    Database& db = *d.db();
    const Bytes key = pk_key({Value::from_int(1)});
    const exec::Hlc stamp = db.clock().now();
    std::optional<Document> prev;
    if (c.before) prev = row(1, *c.before);
    if (c.after) {
      ASSERT_TRUE(db.stream_emit_change("orders", prev, row(1, *c.after), key, stamp));
    } else {
      ASSERT_TRUE(db.stream_emit_delete("orders", prev, key, stamp));
    }
    const auto got = events(db, "_stream_big");
    if (std::string(c.op).empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const Document& e = got[0];
    EXPECT_EQ(e.get("op")->as_string(), c.op);
    EXPECT_EQ(*e.get("k"), Value::from_int(1));
    EXPECT_EQ(*e.get("ts"), Value::from_timestamp(static_cast<std::int64_t>(stamp.physical)));
    EXPECT_EQ(e.get("id")->as_string(), stream_event_id(stamp.physical, stamp.logical, key));
    const Document& expect_doc = c.after ? row(1, *c.after) : *prev;
    EXPECT_EQ(*e.get("doc"), Value::from_document(expect_doc));
    EXPECT_EQ(e.contains("old"), c.has_old);
    if (c.has_old) EXPECT_EQ(*e.get("old"), Value::from_document(*prev));
    // The log row is stored under the write's own stamp.
    auto stored = db.table_engines().at("_stream_big")->get_versioned(pk_key({*e.get("id")}));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->stamp, stamp);
  }
}

TEST(StreamEvents, StartStampLateWritesAndUnparsablePredicates) {
  ScriptDriver d(fresh_dir("stream_emit_start"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE STREAM s ON t WHEN (a > 1)");
  Database& db = *d.db();
  const exec::Hlc start = *db.catalog().streams.at("s").start_hlc;
  const Document doc =
      Document::from_fields({{"id", Value::from_int(1)}, {"a", Value::from_int(5)}});
  const Bytes k1 = pk_key({Value::from_int(1)});
  const Bytes k2 = pk_key({Value::from_int(2)});
  ASSERT_TRUE(db.stream_emit_change("t", std::nullopt, doc, k1, {start.physical - 1, 9}));
  EXPECT_TRUE(events(db, "_stream_s").empty());
  ASSERT_TRUE(db.stream_emit_change("t", std::nullopt, doc, k1, {start.physical, 0}));
  EXPECT_EQ(events(db, "_stream_s").size(), 1u);
  // A write older than the row's stored version emits nothing.
  EXPECT_EQ(one(d, "INSERT INTO t (id, a) VALUES (2, 7)"), "affected 1");
  EXPECT_EQ(events(db, "_stream_s").size(), 2u);
  auto stored = db.table_engines().at("t")->get_versioned(k2);
  ASSERT_TRUE(stored && *stored);
  db.catalog_mut().streams.at("s").start_hlc = exec::Hlc{0, 0};
  ASSERT_TRUE(
      db.stream_emit_change("t", std::nullopt, doc, k2, {(*stored)->stamp.physical - 1, 0}));
  EXPECT_EQ(events(db, "_stream_s").size(), 2u);
  // A predicate that no longer parses gives no events and no error.
  db.catalog_mut().streams.at("s").predicate = "a >";
  ASSERT_TRUE(db.stream_emit_change("t", std::nullopt, doc, pk_key({Value::from_int(3)}),
                                    db.clock().now()));
  EXPECT_EQ(events(db, "_stream_s").size(), 2u);
}

TEST(StreamEvents, StatementsLogTheirEventsUnderOneIdAcrossStreams) {
  ScriptDriver d(fresh_dir("stream_emit_sql"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE TABLE orders (PRIMARY KEY (id))
    CREATE STREAM big ON orders WHEN (total > 100) WITH (pre_image = 'true')
    CREATE STREAM any ON orders WHEN (total >= 0)
    INSERT INTO orders (id, total) VALUES (1, 150), (2, 20)
    UPDATE orders SET total = 50 WHERE id = 1
    DELETE FROM orders WHERE id = 2
  )");
  Database& db = *d.db();
  const auto big = events(db, "_stream_big");
  const auto any = events(db, "_stream_any");
  ASSERT_EQ(big.size(), 2u);
  ASSERT_EQ(any.size(), 4u);
  const std::regex id_shape(R"(^\d{20}-\d{10}-[0-9a-f]*$)");
  for (const auto& e : any) EXPECT_TRUE(std::regex_match(e.get("id")->as_string(), id_shape));
  EXPECT_EQ(big[0].get("op")->as_string(), "put");
  EXPECT_FALSE(big[0].contains("old"));  // an INSERT has no previous row
  EXPECT_EQ(big[1].get("op")->as_string(), "exit");
  EXPECT_EQ(*big[1].get("doc"), Value::from_document(row(1, 50)));
  EXPECT_EQ(*big[1].get("old"), Value::from_document(row(1, 150)));
  EXPECT_EQ(any[3].get("op")->as_string(), "delete");
  EXPECT_EQ(*any[3].get("doc"), Value::from_document(row(2, 20)));
  // The same write in both logs: the same id.
  EXPECT_EQ(big[0].get("id")->as_string(), any[0].get("id")->as_string());
  EXPECT_EQ(big[1].get("id")->as_string(), any[2].get("id")->as_string());
}

TEST(StreamEvents, CompositeKeyGivesADocumentAsK) {
  ScriptDriver d(fresh_dir("stream_emit_composite"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE TABLE t (PRIMARY KEY (a, b))
    CREATE STREAM s ON t WHEN (v = 1)
    INSERT INTO t (a, b, v) VALUES ('x', 2, 1)
  )");
  const auto got = events(*d.db(), "_stream_s");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get("k")->to_string(), R"({"a":"x","b":2})");
}

TEST(StreamEvents, BackfillWritesPagesUnderEachRowsStamp) {
  ScriptDriver d(fresh_dir("stream_backfill"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))");
  Database& db = *d.db();
  std::string values;
  for (int i = 0; i < 2600; ++i) {
    if (!values.empty()) values += ", ";
    // Every 26th row fails the predicate: 2500 match.
    values += "(" + std::to_string(i) + ", " + (i % 26 == 25 ? "0" : "1") + ")";
  }
  EXPECT_EQ(one(d, "INSERT INTO t (id, m) VALUES " + values), "affected 2600");
  EXPECT_EQ(one(d, "CREATE STREAM s ON t WHEN (m = 1) WITH (start = 'EARLIEST')"), "ok");
  const auto got = events(db, "_stream_s");
  ASSERT_EQ(got.size(), 2500u);
  for (const auto& e : got) {
    ASSERT_EQ(e.get("op")->as_string(), "put");
    const Bytes src = pk_key({*e.get("k")});
    auto source = db.table_engines().at("t")->get_versioned(src);
    auto logged = db.table_engines().at("_stream_s")->get_versioned(pk_key({*e.get("id")}));
    ASSERT_TRUE(source && *source && logged && *logged);
    EXPECT_EQ((*logged)->stamp, (*source)->stamp);
    EXPECT_EQ(e.get("id")->as_string(),
              stream_event_id((*source)->stamp.physical, (*source)->stamp.logical, src));
  }
  // The paging itself: a second backfill rewrites the same ids.
  std::vector<std::size_t> pages;
  ASSERT_TRUE(stream_backfill(db, "s", "t", &pages));
  EXPECT_EQ(pages, (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_EQ(events(db, "_stream_s").size(), 2500u);
}

// A database on the fault-injecting file system, with table t and stream s on it.
struct FaultDb {
  std::shared_ptr<FaultFs> fs = std::make_shared<FaultFs>();
  std::unique_ptr<Database> db;

  FaultDb() {
    open();
    EXPECT_EQ(sql("CREATE TABLE t (PRIMARY KEY (id))"), "ok");
    EXPECT_EQ(sql("CREATE STREAM s ON t WHEN (a > 1)"), "ok");
  }
  EngineOptions options() const {
    EngineOptions o;
    o.fs = fs;
    return o;
  }
  void open() {
    db.reset();
    auto opened = Database::open_with_options("/data", options());
    ASSERT_TRUE(opened) << opened.error().to_string();
    db = std::move(*opened);
  }
  std::string sql(std::string_view text) {
    auto r = db->execute_session_statement("default", *kvoril_sql::parser::parse(text));
    return r ? std::string("ok") : r.error().to_string();
  }
};

// A statement whose journal record cannot be written or flushed applies nothing: neither its
// rows nor their events, then or after a crash.
TEST(StreamEvents, AFailedJournalFailsTheStatementWithNothingApplied) {
  const struct {
    const char* what;
    Fault fault;
  } cases[] = {
      {"write", {.ops = op::kWrite, .sticky = true, .path_contains = "stream.journal"}},
      {"flush", {.ops = op::kAnySync, .sticky = true, .path_contains = "stream.journal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultDb f;
    ASSERT_EQ(f.sql("INSERT INTO t (id, a) VALUES (9, 5)"), "ok");
    f.fs->add_fault(c.fault);
    EXPECT_NE(f.sql("INSERT INTO t (id, a) VALUES (1, 5)"), "ok");
    f.fs->clear_faults();
    EXPECT_EQ(events(*f.db, "t").size(), 1u);
    EXPECT_EQ(events(*f.db, "_stream_s").size(), 1u);
    f.fs->crash();
    f.open();
    EXPECT_EQ(events(*f.db, "t").size(), 1u);
    EXPECT_EQ(events(*f.db, "_stream_s").size(), 1u);
    EXPECT_EQ(f.sql("INSERT INTO t (id, a) VALUES (1, 5)"), "ok");
    EXPECT_EQ(events(*f.db, "_stream_s").size(), 2u);
  }
}

// The tables' logs are not flushed per statement: a power loss may take any of their unsynced
// pages, and the open puts back every acknowledged statement, rows and events, from the journal.
TEST(StreamEvents, AcknowledgedStatementsSurviveLostLogPages) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FaultDb f;
    f.fs->set_crash_model({.seed = seed, .torn_pages = seed % 2 == 0, .in_order = seed % 3 == 0});
    std::mt19937_64 rng(seed);
    std::map<std::int64_t, std::int64_t> rows;               // id -> a
    std::vector<std::pair<std::string, std::int64_t>> want;  // (op, doc.a) in statement order
    // A table without a stream, written between them, syncs its own log and nothing else.
    ASSERT_EQ(f.sql("CREATE TABLE u (PRIMARY KEY (id))"), "ok");
    for (int i = 0; i < 40; ++i) {
      if (i % 5 == 0) {
        ASSERT_EQ(f.sql("INSERT INTO u (id) VALUES (" + std::to_string(i) + ")"), "ok");
      }
      const std::int64_t id = static_cast<std::int64_t>(rng() % 5);
      const std::int64_t a = static_cast<std::int64_t>(rng() % 4);
      const auto before = rows.find(id);
      const bool matched = before != rows.end() && before->second > 1;
      std::string text;
      if (before != rows.end() && rng() % 3 == 0) {
        text = "DELETE FROM t WHERE id = " + std::to_string(id);
        if (matched) want.emplace_back("delete", before->second);
        rows.erase(before);
      } else {
        text = before == rows.end()
                   ? "INSERT INTO t (id, a) VALUES (" + std::to_string(id) + ", " +
                         std::to_string(a) + ")"
                   : "UPDATE t SET a = " + std::to_string(a) + " WHERE id = " + std::to_string(id);
        if (a > 1) {
          want.emplace_back("put", a);
        } else if (matched) {
          want.emplace_back("exit", a);
        }
        rows[id] = a;
      }
      ASSERT_EQ(f.sql(text), "ok") << text;
    }
    // Power goes before the database can close: its handles fail from here on.
    f.fs->crash();
    f.open();
    std::map<std::int64_t, std::int64_t> stored;
    for (const auto& d : events(*f.db, "t")) stored[d.get("id")->as_int()] = d.get("a")->as_int();
    EXPECT_EQ(stored, rows);
    std::vector<std::pair<std::string, std::int64_t>> logged;
    for (const auto& e : events(*f.db, "_stream_s")) {
      logged.emplace_back(e.get("op")->as_string(), e.get("doc")->as_document().get("a")->as_int());
    }
    EXPECT_EQ(logged, want);
    EXPECT_EQ(events(*f.db, "u").size(), 8u);
    // A clean close leaves no statement for the next open to replay.
    f.db.reset();
    auto bytes = kvoril_storage::posfile::read_file(*f.fs, "/data/stream.journal");
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(exec::parse_stream_journal(*bytes).empty());
  }
}

// A statement too large for stream.journal commits through txn.journal, rows and events alike.
TEST(StreamEvents, AStatementLargerThanTheJournalCommitsThroughTxnJournal) {
  FaultDb f;
  const std::string big(exec::kStreamJournalBytes, 'x');
  ASSERT_EQ(f.sql("INSERT INTO t (id, a, b) VALUES (1, 5, '" + big + "')"), "ok");
  EXPECT_FALSE(f.fs->exists("/data/txn.journal"));
  f.fs->crash();
  f.open();
  ASSERT_EQ(events(*f.db, "_stream_s").size(), 1u);
  EXPECT_EQ(events(*f.db, "t").at(0).get("b")->as_string().size(), big.size());
}

// Flushes t, writes rows 2 and 3 on two more level-0 tables, which start a compaction to the
// bottom that drops the tombstones, then crashes and reopens: only rows 2 and 3 may be there.
void compact_crash_and_expect_rows_2_3(FaultDb& f) {
  exec::Engine* t = f.db->table_engines().at("t").get();
  ASSERT_TRUE(t->flush());
  for (int i = 2; i < 4; ++i) {
    ASSERT_EQ(f.sql("INSERT INTO t (id, a) VALUES (" + std::to_string(i) + ", 0)"), "ok");
    ASSERT_TRUE(t->flush());
  }
  f.fs->crash();
  f.open();
  std::vector<std::int64_t> ids;
  for (const auto& d : events(*f.db, "t")) ids.push_back(d.get("id")->as_int());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3}));
}

// A delete too large for stream.journal commits through txn.journal; the statements the journal
// still held before it must not put its rows back after a crash, not even once a flush has
// dropped the tombstones.
TEST(StreamEvents, AStatementThroughTxnJournalRetiresTheJournalBeforeIt) {
  FaultDb f;
  const std::string big(1'000'000, 'z');
  for (int i = 10; i < 15; ++i) {
    ASSERT_EQ(
        f.sql("INSERT INTO t (id, a, b) VALUES (" + std::to_string(i) + ", 5, '" + big + "')"),
        "ok");
  }
  exec::Engine* t = f.db->table_engines().at("t").get();
  ASSERT_TRUE(t->flush());
  ASSERT_EQ(f.sql("INSERT INTO t (id, a) VALUES (1, 5)"), "ok");
  ASSERT_EQ(f.sql("DELETE FROM t WHERE a = 5"), "ok");
  compact_crash_and_expect_rows_2_3(f);
  EXPECT_EQ(events(*f.db, "_stream_s").size(), 12u);
}

// A log that refuses the event fails the statement before its row is applied, and the statement
// is not completed later.
TEST(StreamEvents, ARefusedEventFailsTheStatementWithNothingApplied) {
  FaultDb f;
  f.fs->add_fault(
      Fault{.ops = op::kWrite | op::kAnySync, .sticky = true, .path_contains = "_stream_s"});
  const std::string failed = f.sql("INSERT INTO t (id, a) VALUES (1, 5)");
  EXPECT_NE(failed, "ok");
  EXPECT_EQ(failed.find("committed in txn.journal"), std::string::npos) << failed;
  EXPECT_FALSE(f.db->has_pending_journal());
  EXPECT_FALSE(f.fs->exists("/data/txn.journal"));
  f.fs->clear_faults();
  // Another write runs, and the refused one never appears.
  EXPECT_EQ(f.sql("INSERT INTO t (id, a) VALUES (2, 0)"), "ok");
  EXPECT_EQ(events(*f.db, "t").size(), 1u);
  f.open();
  EXPECT_EQ(events(*f.db, "t").size(), 1u);
  EXPECT_TRUE(events(*f.db, "_stream_s").empty());
}

// A procedure's write commits with its events as a plain statement does: a refused event leaves
// the row unwritten too.
TEST(StreamEvents, AProcedureStepCommitsItsRowsWithTheirEvents) {
  FaultDb f;
  ASSERT_EQ(f.sql("CREATE PROCEDURE p() BEGIN INSERT INTO t (id, a) VALUES (1, 5); END"), "ok");
  f.fs->add_fault(
      Fault{.ops = op::kWrite | op::kAnySync, .sticky = true, .path_contains = "_stream_s"});
  EXPECT_NE(f.sql("CALL p()"), "ok");
  f.fs->clear_faults();
  EXPECT_TRUE(events(*f.db, "t").empty());
  EXPECT_EQ(f.sql("CALL p()"), "ok");
  EXPECT_EQ(events(*f.db, "t").size(), 1u);
  EXPECT_EQ(events(*f.db, "_stream_s").size(), 1u);
}

// The replay at open stores the rows of an interrupted commit; an event that cannot be stored
// then is counted lost.
TEST(StreamEvents, ReplayAtOpenCountsEventsItCannotStore) {
  FaultDb f;
  // The process stops once the journal is durable, before anything of it is applied.
  struct Stopped {};
  f.db->commit_probe = [&](exec::CommitPoint p) {
    if (p == exec::CommitPoint::kJournaled) throw Stopped{};
  };
  EXPECT_THROW(f.sql("INSERT INTO t (id, a) VALUES (1, 5)"), Stopped);
  f.db.reset();
  f.fs->crash();
  f.fs->add_fault(Fault{.ops = op::kWrite, .sticky = true, .path_contains = "_stream_s"});
  const std::uint64_t lost = STREAM_EVENTS_LOST.load();
  f.open();
  EXPECT_EQ(STREAM_EVENTS_LOST.load(), lost + 1);
  f.fs->clear_faults();
  EXPECT_EQ(events(*f.db, "t").size(), 1u);
  EXPECT_TRUE(events(*f.db, "_stream_s").empty());
}

// The live records stream.journal holds, read from the file as the next open would.
std::size_t live_records(FaultDb& f) {
  auto bytes = kvoril_storage::posfile::read_file(*f.fs, "/data/stream.journal");
  return bytes ? exec::parse_stream_journal(*bytes).size() : 0;
}

// A delete that bypasses the journal (a replica's, a witness's, a restore replay's) must not be
// undone at the next open by a record that wrote the row before it, not even once compaction
// has dropped its tombstone. A write to a table no live record writes leaves the journal alone.
TEST(StreamEvents, AWriteThatBypassesTheJournalRetiresItFirst) {
  using DeleteFn = std::function<exec::EResult<void>(Database&, const Bytes&, exec::Hlc)>;
  const struct {
    const char* path;
    DeleteFn del;
  } cases[] = {
      {"apply_delete", [](Database& db, const Bytes& k,
                          exec::Hlc at) { return exec::apply_delete(db, "t", k, at); }},
      {"apply_delete_row_only",
       [](Database& db, const Bytes& k, exec::Hlc at) -> exec::EResult<void> {
         auto applied = exec::apply_delete_row_only(db, "t", k, at);
         if (!applied) return std::unexpected(applied.error());
         if (auto s = applied->first.sync(); !s) {
           return std::unexpected(error::EngineError::storage(s.error()));
         }
         return {};
       }},
      {"apply_batch_buffered",
       [](Database& db, const Bytes& k, exec::Hlc at) -> exec::EResult<void> {
         auto applied = exec::apply_batch_buffered(db, "t", {{.key = k, .hlc = at, .put = false}});
         if (!applied) return std::unexpected(applied.error());
         if (auto s = (*applied)->sync(); !s) {
           return std::unexpected(error::EngineError::storage(s.error()));
         }
         return {};
       }},
      {"LocalCluster::del",
       [](Database& db, const Bytes& k, exec::Hlc) -> exec::EResult<void> {
         auto old = db.committed_doc("t", k);
         if (!old || !*old) return std::unexpected(error::EngineError::constraint("no row"));
         exec::LocalCluster lc(db);
         auto deleted = lc.del("t", k, **old);
         auto flushed = lc.flush_pending();
         if (!deleted) return deleted;
         return flushed;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FaultDb f;
    ASSERT_EQ(f.sql("CREATE TABLE u (PRIMARY KEY (id))"), "ok");
    ASSERT_EQ(f.sql("INSERT INTO t (id, a) VALUES (1, 5)"), "ok");
    exec::Engine* t = f.db->table_engines().at("t").get();
    ASSERT_TRUE(t->flush());
    ASSERT_EQ(live_records(f), 1u);
    // A replica write to another table pays nothing.
    const Bytes key = pk_key({Value::from_int(1)});
    exec::Engine* u = f.db->table_engines().at("u").get();
    ASSERT_TRUE(
        exec::apply_put(*f.db, "u", key, Value::encode_document(Document{}), u->clock().now()));
    EXPECT_EQ(live_records(f), 1u);
    auto deleted = c.del(*f.db, key, t->clock().now());
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_EQ(live_records(f), 0u);
    compact_crash_and_expect_rows_2_3(f);
  }
}

// The maintenance round retires the live records: their writes are durable by then, and the
// next open has nothing to replay.
TEST(StreamEvents, TheMaintenanceRoundRetiresLiveRecords) {
  FaultDb f;
  ASSERT_EQ(f.sql("INSERT INTO t (id, a) VALUES (1, 5)"), "ok");
  ASSERT_EQ(f.sql("INSERT INTO t (id, a) VALUES (2, 0)"), "ok");
  ASSERT_EQ(live_records(f), 2u);
  exec::duties::retire_stream_journal(*f.db);
  EXPECT_EQ(live_records(f), 0u);
  f.fs->crash();
  f.open();
  EXPECT_EQ(events(*f.db, "t").size(), 2u);
  EXPECT_EQ(events(*f.db, "_stream_s").size(), 1u);
  // A round with nothing live is a no-op, and statements journal again after it.
  exec::duties::retire_stream_journal(*f.db);
  ASSERT_EQ(f.sql("INSERT INTO t (id, a) VALUES (3, 5)"), "ok");
  EXPECT_EQ(live_records(f), 1u);
}

}  // namespace
}  // namespace kvoril_engine::stream
