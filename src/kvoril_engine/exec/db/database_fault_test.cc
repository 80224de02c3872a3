// The write path, COMMIT and CREATE TABLE under failing file operations and simulated crashes.

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/ddl/table_ddl.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/definitions.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::exec {
namespace {

namespace op = kvoril_storage::posfile::op;
using kvoril_storage::posfile::Fault;
using kvoril_storage::posfile::FaultFs;
using kvoril_types::value::Value;

const std::filesystem::path kDir = "/data";

struct Fixture {
  std::shared_ptr<FaultFs> fs = std::make_shared<FaultFs>();
  std::unique_ptr<Database> db;

  EngineOptions options() {
    EngineOptions o;
    o.fs = fs;
    return o;
  }
  void open() {
    db.reset();
    auto opened = Database::open_with_options(kDir, options());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db = std::move(*opened);
  }
  void crash_and_reopen() {
    db.reset();
    fs->clear_faults();
    fs->crash();
    open();
  }
  void create(const std::string& name, std::optional<std::uint32_t> toast = std::nullopt) {
    kvoril_sql::ast::CreateTable ct;
    ct.name = name;
    ct.primary_key = {"id"};
    ct.witness = true;
    ct.toast_threshold = toast;
    auto r = create_table(*db, ct);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  std::vector<std::string> rows(const std::string& table) {
    auto got = testing::visible_rows(*db, table, db->session_txn());
    if (!got) return {"error: " + got.error().to_string()};
    std::vector<std::string> out;
    for (const auto& [k, d] : *got) out.push_back(Value::from_document(d).to_string());
    return out;
  }
  // One statement's writes through a LocalCluster; the first error.
  EResult<void> put(const std::string& table, Document doc) {
    LocalCluster lc(*db);
    Bytes key = *primary_key_bytes({"id"}, doc);
    auto r = lc.put(table, key, doc);
    auto f = lc.flush_pending();
    if (!r) return r;
    return f;
  }
};

Document doc_of(std::int64_t id, std::vector<Document::Field> fields) {
  fields.emplace_back("id", Value::from_int(id));
  return Document::from_fields(std::move(fields));
}

Value str(std::size_t n, char c) { return Value::from_string(std::string(n, c)); }

// A rewrite that moves one field again, moves a new one and releases none, failed at every
// file write or flush in turn: whatever step fails, the row reads as before, its large values
// included.
TEST(WritePathFaults, FailedPutLeavesTheRowReadingAsBefore) {
  const Document before = doc_of(1, {{"big", str(120, 'a')}, {"n", Value::from_int(1)}});
  const Document after =
      doc_of(1, {{"big", str(120, 'b')}, {"more", str(150, 'c')}, {"n", Value::from_int(2)}});
  bool reached_end = false;
  for (std::uint64_t nth = 1; nth < 40 && !reached_end; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    Fixture f;
    f.open();
    f.create("d", 100);
    ASSERT_TRUE(f.put("d", before));
    const auto old_rows = f.rows("d");
    f.fs->add_fault(Fault{.ops = op::kWrite | op::kSyncData | op::kSyncAll, .nth = nth});
    LocalCluster lc(*f.db);
    Bytes key = *primary_key_bytes({"id"}, after);
    auto put = lc.put("d", key, after);
    auto flushed = lc.flush_pending();
    if (put && flushed) {
      reached_end = f.fs->calls(op::kWrite | op::kSyncData | op::kSyncAll) > 0;
      EXPECT_EQ(f.rows("d"), (std::vector<std::string>{Value::from_document(after).to_string()}));
      break;
    }
    if (!put) {
      EXPECT_EQ(put.error().kind(), EngineError::Kind::Storage);
      f.fs->clear_faults();
      EXPECT_EQ(f.rows("d"), old_rows);
    }
    // After a crash the row is the old one or the new one, its large values with it.
    f.crash_and_reopen();
    auto rows = f.rows("d");
    EXPECT_TRUE(rows == old_rows ||
                rows == std::vector<std::string>{Value::from_document(after).to_string()})
        << rows[0];
  }
  EXPECT_TRUE(reached_end);
}

// One statement rewriting the same row's large value twice, then power lost before the
// statement's final sync: the row is one of its whole versions, never a mix.
TEST(WritePathFaults, RewritesInOneStatementNeverTearAfterPowerLoss) {
  for (int crash_at = 0; crash_at < 3; ++crash_at) {
    SCOPED_TRACE(crash_at);
    Fixture f;
    f.open();
    f.create("d", 100);
    const Document v0 = doc_of(1, {{"big", str(120, 'a')}});
    const Document v1 = doc_of(1, {{"big", str(120, 'b')}});
    const Document v2 = doc_of(1, {{"big", str(130, 'c')}});
    ASSERT_TRUE(f.put("d", v0));
    {
      LocalCluster lc(*f.db);
      const Bytes key = *primary_key_bytes({"id"}, v0);
      ASSERT_TRUE(lc.put("d", key, v1));
      if (crash_at == 0) f.fs->crash();
      ASSERT_TRUE(lc.put("d", key, v2) || crash_at == 0);
      if (crash_at == 1) f.fs->crash();
      auto flushed = lc.flush_pending();
      if (crash_at == 2) ASSERT_TRUE(flushed);
    }
    f.db.reset();
    if (crash_at == 2) f.fs->crash();
    f.open();
    auto rows = f.rows("d");
    const auto text = [](const Document& d) { return Value::from_document(d).to_string(); };
    if (crash_at == 2) {
      EXPECT_EQ(rows, std::vector<std::string>{text(v2)});
    } else {
      // Unsynced pages survive a power loss at random, so the first rewrite may have reached
      // the disk whole on its own; what must never show is a row paired with another version's
      // value.
      EXPECT_TRUE(rows == std::vector<std::string>{text(v0)} ||
                  rows == std::vector<std::string>{text(v1)} ||
                  rows == std::vector<std::string>{text(v2)})
          << rows[0];
    }
  }
}

// COMMIT with each file operation failing in turn. Before the journal is durable the
// transaction is gone; after it, the commit is owed: the error says so, the next write completes
// it, and so does the next open after a crash.
TEST(CommitFaults, EveryStepFailsSafely) {
  const std::uint32_t ops = op::kOpen | op::kWrite | op::kSyncData | op::kSyncAll | op::kRename |
                            op::kSyncDir | op::kRemove;
  bool reached_end = false;
  for (std::uint64_t nth = 1; nth < 60 && !reached_end; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    Fixture f;
    f.open();
    f.create("a");
    f.create("b");
    ASSERT_TRUE(f.put("b", doc_of(9, {})));
    ASSERT_TRUE(f.db->begin());
    {
      LocalCluster lc(*f.db);
      Document a1 = doc_of(1, {{"v", Value::from_int(1)}});
      Document b2 = doc_of(2, {{"v", Value::from_int(2)}});
      ASSERT_TRUE(lc.put("a", *primary_key_bytes({"id"}, a1), a1));
      ASSERT_TRUE(lc.put("b", *primary_key_bytes({"id"}, b2), b2));
      Document b9 = doc_of(9, {});
      ASSERT_TRUE(lc.del("b", *primary_key_bytes({"id"}, b9), b9));
    }
    const std::vector<std::string> none_a = {};
    const std::vector<std::string> none_b = {R"({"id":9})"};
    const std::vector<std::string> all_a = {R"({"id":1,"v":1})"};
    const std::vector<std::string> all_b = {R"({"id":2,"v":2})"};
    f.fs->add_fault(Fault{.ops = ops, .nth = nth});
    auto committed = f.db->commit();
    const std::uint64_t calls_made = f.fs->calls(ops);
    f.fs->clear_faults();
    EXPECT_EQ(f.db->session_txn(), nullptr);
    bool owed = false;
    if (committed) {
      reached_end = calls_made > 0 && !f.db->has_pending_journal();
      EXPECT_EQ(f.rows("a"), all_a);
      EXPECT_EQ(f.rows("b"), all_b);
      if (f.db->has_pending_journal()) {
        // The journal outlived its commit: the next write removes it before writing, so that
        // no later open replays it over newer rows.
        ASSERT_TRUE(f.put("a", doc_of(1, {{"v", Value::from_int(8)}})));
        EXPECT_FALSE(f.db->has_pending_journal());
        EXPECT_FALSE(f.fs->exists(kDir / kJournalName));
        f.crash_and_reopen();
        EXPECT_EQ(f.rows("a"), (std::vector<std::string>{R"({"id":1,"v":8})"}));
        continue;
      }
    } else {
      owed = committed.error().to_string().find("completes before the next write") !=
             std::string::npos;
      if (!owed) {
        EXPECT_EQ(f.rows("a"), none_a);
        EXPECT_EQ(f.rows("b"), none_b);
        EXPECT_FALSE(f.db->has_pending_journal());
      } else {
        // The next write statement completes the commit first, or, while the log that failed
        // still refuses to sync, fails without overtaking it.
        EXPECT_TRUE(f.db->has_pending_journal());
        if (auto next = f.put("a", doc_of(5, {}))) {
          EXPECT_EQ(f.rows("a"), (std::vector<std::string>{R"({"id":1,"v":1})", R"({"id":5})"}));
          EXPECT_EQ(f.rows("b"), all_b);
          EXPECT_FALSE(f.db->has_pending_journal());
        } else {
          EXPECT_NE(next.error().to_string().find("completes before the next write"),
                    std::string::npos)
              << next.error().to_string();
          EXPECT_TRUE(f.db->has_pending_journal());
        }
      }
    }
    f.crash_and_reopen();
    if (committed || owed) {
      EXPECT_EQ(f.rows("b"), all_b);
      auto a = f.rows("a");
      EXPECT_TRUE(a.size() >= 1 && a[0] == all_a[0]);
    } else {
      EXPECT_EQ(f.rows("a"), none_a);
      EXPECT_EQ(f.rows("b"), none_b);
    }
    EXPECT_FALSE(f.fs->exists(kDir / kJournalName));
  }
  EXPECT_TRUE(reached_end);
}

// Power lost at each COMMIT point (unsynced bytes and unflushed names are gone): the
// transaction comes back whole from the point its journal is durable, and not at all before.
TEST(CommitCrashes, PowerLossAtEveryPointKeepsTheTransactionWhole) {
  for (CommitPoint point : {CommitPoint::kJournaled, CommitPoint::kApplied, CommitPoint::kSynced}) {
    SCOPED_TRACE(static_cast<int>(point));
    Fixture f;
    f.open();
    f.create("a");
    f.create("b", 50);
    ASSERT_TRUE(f.put("a", doc_of(1, {{"v", Value::from_int(0)}})));
    ASSERT_TRUE(f.db->begin());
    {
      LocalCluster lc(*f.db);
      Document a1 = doc_of(1, {{"v", Value::from_int(1)}});
      Document b1 = doc_of(1, {{"big", str(80, 'q')}});
      ASSERT_TRUE(lc.put("a", *primary_key_bytes({"id"}, a1), a1));
      ASSERT_TRUE(lc.put("b", *primary_key_bytes({"id"}, b1), b1));
    }
    f.db->commit_probe = [&](CommitPoint p) {
      if (p == point) f.fs->crash();
    };
    (void)f.db->commit();
    f.db.reset();
    f.open();
    EXPECT_EQ(f.rows("a"), std::vector<std::string>{R"({"id":1,"v":1})"});
    EXPECT_EQ(f.rows("b"),
              std::vector<std::string>{
                  Value::from_document(doc_of(1, {{"big", str(80, 'q')}})).to_string()});
    EXPECT_FALSE(f.fs->exists(kDir / kJournalName));
  }
  // Before the journal's directory flush nothing of the transaction survives.
  Fixture f;
  f.open();
  f.create("a");
  ASSERT_TRUE(f.db->begin());
  {
    LocalCluster lc(*f.db);
    Document a1 = doc_of(1, {});
    ASSERT_TRUE(lc.put("a", *primary_key_bytes({"id"}, a1), a1));
  }
  f.fs->add_fault(Fault{.ops = op::kSyncDir});
  EXPECT_FALSE(f.db->commit());
  f.crash_and_reopen();
  EXPECT_TRUE(f.rows("a").empty());
}

// A journal that cannot be read is not a damaged one: the open fails and the journal stays.
TEST(OpenFaults, UnreadableJournalFailsTheOpenAndIsKept) {
  Fixture f;
  f.open();
  f.create("t");
  ASSERT_TRUE(f.db->begin());
  {
    LocalCluster lc(*f.db);
    Document d = doc_of(1, {});
    ASSERT_TRUE(lc.put("t", *primary_key_bytes({"id"}, d), d));
  }
  f.db->commit_probe = [&](CommitPoint p) {
    if (p == CommitPoint::kJournaled) f.fs->crash();
  };
  (void)f.db->commit();
  f.db.reset();
  f.fs->clear_faults();
  ASSERT_TRUE(f.fs->exists(kDir / kJournalName));
  f.fs->add_fault(Fault{.ops = op::kRead, .sticky = true, .path_contains = "txn.journal"});
  auto failed = Database::open_with_options(kDir, f.options());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("txn.journal (it cannot be read: storage I/O error"),
            std::string::npos)
      << failed.error().to_string();
  f.fs->clear_faults();
  EXPECT_TRUE(f.fs->exists(kDir / kJournalName));
  f.open();
  EXPECT_EQ(f.rows("t"), std::vector<std::string>{R"({"id":1})"});
  EXPECT_FALSE(f.fs->exists(kDir / kJournalName));
}

TEST(TableDdlFaults, FailedCreateLeavesNothing) {
  const std::uint32_t ops =
      op::kOpen | op::kWrite | op::kSyncAll | op::kRename | op::kSyncDir | op::kCreateDir;
  bool reached_end = false;
  for (std::uint64_t nth = 1; nth < 40 && !reached_end; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    Fixture f;
    f.open();
    f.fs->add_fault(Fault{.ops = ops, .nth = nth});
    kvoril_sql::ast::CreateTable ct;
    ct.name = "t";
    ct.primary_key = {"id"};
    ct.witness = true;
    ct.toast_threshold = 50;
    auto r = create_table(*f.db, ct);
    f.fs->clear_faults();
    if (r) {
      reached_end = true;
      EXPECT_TRUE(f.db->table_engines().contains("t"));
      EXPECT_TRUE(f.db->table_engines().contains("__toast__t"));
      continue;
    }
    EXPECT_FALSE(f.db->catalog().tables.contains("t"));
    EXPECT_FALSE(f.db->catalog().tables.contains("__toast__t"));
    EXPECT_TRUE(f.db->table_engines().empty());
    EXPECT_FALSE(f.fs->exists(kDir / "tables" / "t"));
    EXPECT_FALSE(f.fs->exists(kDir / "tables" / "__toast__t"));
    f.crash_and_reopen();
    EXPECT_FALSE(f.db->catalog().tables.contains("t"));
  }
  EXPECT_TRUE(reached_end);
}

}  // namespace
}  // namespace kvoril_engine::exec
