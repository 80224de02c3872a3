/*
 * Drives partition transactions on small rings of nodes, mostly as SQL text sent through exec_text
 * with a ClusterTxn slot that plays the part of one connection. Calls that pass the slot run
 * inside its transaction, and calls without it act as another session, so a test can compare both
 * views. After a commit the tests look below SQL, at the versioned rows and manifest entries that
 * members store. The sweep tests write manifest entries directly through cas_update_row, which
 * lets them choose stamps and nonces, and then run sweep passes by hand.
 */
#include "kvoril_cluster/txn/atomic_txn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_cluster/exec/executor_testing.h"
#include "kvoril_cluster/txn/sweep.h"
#include "kvoril_engine/exec/write/repair.h"

namespace kvoril_cluster::txn {
namespace {

using exec::ClusterTxn;
using exec::testing::exec_text;
using exec::testing::Ring;
using kvoril_engine::exec::repair::VersionedRow;

// The region alone decides the partition and id tells rows apart within it, so a pin on region =
// 'eu' covers any number of ids, and all of them share one manifest row.
constexpr std::string_view kTable =
    "CREATE TABLE t (PRIMARY KEY (region, id)) WITH (distribute_by = 'region')";

// What member `n` stores of a table, deletions included.
std::vector<VersionedRow> stored(node::Node& n, const std::string& table) {
  // The guard must stay alive through the scan, which works on the database behind the read lock.
  auto guard = n.db().read();
  // Only one page is read, so a table with more than 10'000 stored rows would come back cut short
  // with no failure here.
  auto rows =
      kvoril_engine::exec::repair::local_scan_versioned_page(**guard, table, std::nullopt, 10'000);
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot be used in
  // a function that returns a vector.
  EXPECT_TRUE(rows) << table;
  return rows ? *rows : std::vector<VersionedRow>{};
}

// The manifest rows member `n` holds in a log table, decoded.
std::vector<Document> manifests(node::Node& n, const std::string& log) {
  std::vector<Document> out;
  for (const auto& r : stored(n, log)) {
    if (r.live) out.push_back(Value::decode(r.value)->as_document());
  }
  return out;
}

// The manifest of a partition as a quorum reads it.
std::optional<Document> manifest_at_quorum(node::Node& n, const std::string& log,
                                           const Bytes& partition) {
  auto rows = n.point_get(log, partition, kQuorum);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().to_string());
  // An error and a missing row both give nullopt, but only the error has already failed the test
  // above.
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front().second;
}

bool has_table(node::Node& n, const std::string& table) {
  // Looks in this member's own catalog, so asking each member in turn shows whether a table was
  // created on all of them.
  auto guard = n.db().read();
  return (**guard).catalog().tables.contains(table);
}

// Runs the statements in order on one connection slot; each answer must be the one given.
void script(node::Node& n, ClusterTxn& slot,
            const std::vector<std::pair<std::string, std::string>>& steps,
            const std::string& database = "default") {
  // The slot carries the transaction from step to step, so the order matters. EXPECT lets later
  // steps run after a mismatch, and a failed BEGIN therefore shows up as further mismatches after
  // it.
  for (const auto& [sql, want] : steps) {
    EXPECT_EQ(exec_text(n, sql, database, &slot), want) << sql;
  }
}

TEST(AtomicPartition, BeginCreatesTheLogOnEveryMemberOnceAndChecksItsState) {
  Ring ring(3, 3, 3);
  node::Node& a = ring.node(0);
  ClusterTxn slot;
  ASSERT_EQ(exec_text(a, std::string(kTable)), "ok");
  // The second BEGIN, the plain BEGIN, the CREATE TABLE and the USE are refused without closing
  // the transaction, which the first ROLLBACK shows by still answering ok. The second ROLLBACK and
  // the COMMIT after it then find the slot empty.
  script(a, slot,
         {{"BEGIN ATOMIC PARTITION (region = 'eu')", "ok"},
          {"BEGIN ATOMIC PARTITION (region = 'us')",
           "error: constraint violation: a transaction is already in progress"},
          {"BEGIN", "error: unsupported: " + std::string(exec::kNoMultiStatementTxn)},
          {"CREATE TABLE x (PRIMARY KEY (id))",
           "error: unsupported: DDL and USE are not allowed inside an ATOMIC PARTITION "
           "transaction (COMMIT or ROLLBACK first)"},
          {"USE default",
           "error: unsupported: DDL and USE are not allowed inside an ATOMIC PARTITION "
           "transaction (COMMIT or ROLLBACK first)"},
          {"ROLLBACK", "ok"},
          {"ROLLBACK", "error: constraint violation: no transaction in progress"},
          {"COMMIT", "error: constraint violation: no transaction in progress"},
          // No writes: nothing reaches the log.
          {"BEGIN ATOMIC PARTITION (region = 'eu')", "ok"},
          {"COMMIT", "ok"}});
  // BEGIN creates the log table even when the transaction is rolled back, while the empty COMMIT
  // adds no row to it.
  for (auto* n : ring.live()) {
    EXPECT_TRUE(has_table(*n, "__txnlog__"));
    EXPECT_TRUE(manifests(*n, "__txnlog__").empty());
  }
  // The open transaction stays where it was opened.
  ASSERT_EQ(exec_text(a, "CREATE DATABASE shop"), "ok");
  script(a, slot, {{"BEGIN ATOMIC PARTITION (region = 'eu')", "ok"}});
  // Table t does not exist in shop either, so the expected text also shows that the database check
  // comes before the table lookup.
  EXPECT_EQ(exec_text(a, "SELECT * FROM t", "shop", &slot),
            "error: constraint violation: the transaction was opened in another database");
  // Outside the default database a table is stored under the database name, the byte 0x1f and the
  // table name. No BEGIN ran in shop, so it has no log table.
  EXPECT_FALSE(has_table(a, "shop\x1f__txnlog__"));
}

TEST(AtomicPartition, PartitionValuesMustBeNonNullScalars) {
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  // The parser refuses a NULL literal; values that reach BEGIN are checked again.
  for (const Value& v :
       {Value::null(), Value::from_array({Value::from_int(1)}), Value::from_document({})}) {
    // A new slot for each value keeps one outcome from influencing the next.
    ClusterTxn slot;
    auto begun = begin_atomic(a, "default", {{"region", v}}, slot);
    ASSERT_FALSE(begun) << v.debug_string();
    EXPECT_EQ(begun.error().to_string(),
              "constraint violation: partition values must be non-null scalars");
    EXPECT_FALSE(slot.is_open());
  }
  ClusterTxn none;
  // A pin without any column is refused too. Its message is left open; what counts is that the
  // slot stays closed.
  auto empty = begin_atomic(a, "default", {}, none);
  ASSERT_FALSE(empty);
  EXPECT_FALSE(none.is_open());
  // The refusals come before the log table is created, so a bad BEGIN leaves no DDL behind.
  EXPECT_FALSE(has_table(a, "__txnlog__"));
  // rfind with position 0 can match only at the start, which makes this a prefix test: whatever
  // the parser adds after the message is left open.
  EXPECT_EQ(exec_text(a, "BEGIN ATOMIC PARTITION (region = NULL)", "default", &none)
                .rfind("parse error: partition value for region must not be NULL", 0),
            0u);
}

TEST(AtomicPartition, TablesThatCannotCommitAtomicallyAreRefused) {
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  // The order of the list matters, since each index needs its table first. uq and gl start out as
  // ordinary distribute_by tables and become unsuitable only through their index.
  for (const std::string& sql : {
           std::string(kTable),
           std::string("CREATE TABLE plain (PRIMARY KEY (region, id))"),
           std::string("CREATE TABLE ab (PRIMARY KEY (a, b, id)) WITH (distribute_by = 'a, b')"),
           std::string("CREATE TABLE big (PRIMARY KEY (region, id)) WITH (distribute_by = "
                       "'region', toast_threshold = 1024)"),
           std::string("CREATE TABLE uq (PRIMARY KEY (region, id)) WITH (distribute_by = "
                       "'region')"),
           std::string("CREATE UNIQUE INDEX uq_v ON uq (v)"),
           std::string("CREATE TABLE gl (PRIMARY KEY (region, id)) WITH (distribute_by = "
                       "'region')"),
           std::string("CREATE INDEX gl_v ON gl (v) WITH (global = true)"),
       }) {
    ASSERT_EQ(exec_text(a, sql), "ok") << sql;
  }
  struct Case {
    std::string begin;
    std::string sql;
    std::string want;
  };
  // For ab the pin has the right columns in the wrong order: the table is distributed by (a, b)
  // and the pin gives (b, a), which is refused although the values fit the row a = 2, b = 1. The
  // last two cases use t, which is itself allowed, so there it is the row that is refused.
  const std::vector<Case> cases = {
      {"region = 'eu'", "INSERT INTO plain (region, id) VALUES ('eu', 1)",
       "unsupported: 'plain' is not a row table — only rows of distribute_by tables can be "
       "written in an ATOMIC PARTITION transaction"},
      {"b = 1, a = 2", "INSERT INTO ab (a, b, id) VALUES (2, 1, 1)",
       "constraint violation: table 'ab' is not distributed by the pinned partition columns (b, "
       "a)"},
      {"region = 'eu'", "INSERT INTO big (region, id) VALUES ('eu', 1)",
       "unsupported: table 'big' has value-TOAST enabled — its out-of-line blobs live outside "
       "the partition and cannot commit atomically"},
      {"region = 'eu'", "INSERT INTO uq (region, id, v) VALUES ('eu', 1, 1)",
       "unsupported: table 'uq' has a UNIQUE index — uniqueness reservations live outside the "
       "partition and cannot commit atomically"},
      {"region = 'eu'", "DELETE FROM gl WHERE region = 'eu'",
       "unsupported: table 'gl' has a GLOBAL index — its entry table lives outside the "
       "partition and cannot commit atomically"},
      // Refused outside a transaction too: a stored row must not carry a large-value manifest.
      {"region = 'eu'", "INSERT INTO t (region, id, \"\x01toast\") VALUES ('eu', 1, 'x')",
       "constraint violation: field names starting with U+0001 are reserved"},
      {"region = 'eu'", "INSERT INTO t (region, id) VALUES ('us', 1)",
       "constraint violation: row of 't' is outside the pinned partition — an ATOMIC PARTITION "
       "transaction may only touch rows whose region equal the pinned values"},
  };
  for (const auto& c : cases) {
    // Each case needs its own slot, because a refused write leaves the transaction open: slot.buf
    // is still read after it.
    ClusterTxn slot;
    ASSERT_EQ(exec_text(a, "BEGIN ATOMIC PARTITION (" + c.begin + ")", "default", &slot), "ok");
    EXPECT_EQ(exec_text(a, c.sql, "default", &slot), "error: " + c.want) << c.sql;
    // The refused write left nothing to commit.
    EXPECT_TRUE(slot.buf->writes.empty()) << c.sql;
  }
}

TEST(AtomicPartition, StatementsReadTheTransactionsOwnWrites) {
  Ring ring(3, 3, 3);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, std::string(kTable)), "ok");
  ASSERT_EQ(exec_text(a,
                      "INSERT INTO t (region, id, v) VALUES ('eu', 1, 10), ('eu', 2, 20), "
                      "('eu', 4, 40), ('us', 1, 99)"),
            "affected 4");
  ClusterTxn slot;
  // Row 4 is deleted in the buffer and then inserted with DO NOTHING. The buffered deletion hides
  // the stored 40, so there is no conflict and one row is affected. Row 1 is still visible with
  // its stored 10, so its insert conflicts and affects none.
  script(
      a, slot,
      {{"BEGIN ATOMIC PARTITION (region = 'eu')", "ok"},
       {"UPDATE t SET v = 21 WHERE region = 'eu' AND id = 2", "affected 1"},
       {"INSERT INTO t (region, id, v) VALUES ('eu', 3, 30)", "affected 1"},
       {"DELETE FROM t WHERE region = 'eu' AND id = 3", "affected 1"},
       {"DELETE FROM t WHERE region = 'eu' AND id = 4", "affected 1"},
       {"INSERT INTO t (region, id, v) VALUES ('eu', 4, 41) ON CONFLICT DO NOTHING", "affected 1"},
       {"INSERT INTO t (region, id, v) VALUES ('eu', 1, 0) ON CONFLICT DO NOTHING", "affected 0"}});
  struct Case {
    std::string sql;
    std::string want;
  };
  // Inside the transaction ids 1, 2 and 4 hold 10, 21 and 41, and the stored ('us', 1) with 99 is
  // visible too, as reads are not limited to the pin. So COUNT(*) is 3 + 1 = 4, v > 15 holds for
  // 21, 41 and 99, and the sum over 'eu' is 10 + 21 + 41 = 72.
  const std::vector<Case> reads = {
      // Row 3 was written and deleted; row 2 is listed once, with its buffered value.
      {"SELECT id, v FROM t WHERE region = 'eu' ORDER BY id", "1,10;2,21;4,41"},
      {"SELECT v FROM t WHERE region = 'eu' AND id = 3", ""},
      {"SELECT v FROM t WHERE region = 'eu' AND id = 2", "21"},
      {"SELECT COUNT(*) FROM t", "4"},
      {"SELECT COUNT(*) FROM t WHERE v > 15", "3"},
      {"SELECT SUM(v) FROM t WHERE region = 'eu'", "72"},
  };
  for (const auto& r : reads) EXPECT_EQ(exec_text(a, r.sql, "default", &slot), r.want) << r.sql;
  // Nothing left the transaction: another session sees the stored rows.
  EXPECT_EQ(exec_text(a, "SELECT id, v FROM t WHERE region = 'eu' ORDER BY id"), "1,10;2,20;4,40");
  // A procedure's writes are buffered with the statements'.
  ASSERT_EQ(exec_text(a,
                      "CREATE PROCEDURE add_row(i INT) BEGIN INSERT INTO t (region, id, v) "
                      "VALUES ('eu', i, 0); END"),
            "ok");
  // A second transaction, open at the same time and pinned elsewhere, lets the same call fail on
  // the pin here and succeed in the first slot.
  ClusterTxn other;
  ASSERT_EQ(exec_text(a, "BEGIN ATOMIC PARTITION (region = 'us')", "default", &other), "ok");
  // Its rows are checked against the pin like any other write.
  EXPECT_EQ(exec_text(a, "CALL add_row(8)", "default", &other),
            "error: constraint violation: procedure add_row, statement 1: constraint violation: "
            "row of 't' is outside the pinned partition — an ATOMIC PARTITION transaction may "
            "only touch rows whose region equal the pinned values");
  EXPECT_TRUE(other.buf->writes.empty());
  // npos means that the answer does not start with "error: ". The exact text of a successful CALL
  // is not fixed here.
  EXPECT_EQ(exec_text(a, "CALL add_row(8)", "default", &slot).rfind("error: ", 0),
            std::string::npos);
  EXPECT_EQ(exec_text(a, "SELECT v FROM t WHERE region = 'eu' AND id = 8", "default", &slot), "0");
  EXPECT_EQ(exec_text(a, "SELECT v FROM t WHERE region = 'eu' AND id = 8"), "");

  ASSERT_EQ(exec_text(a, "ROLLBACK", "default", &slot), "ok");
  // The four rows of the first INSERT remain; the buffered changes, row 8 included, are gone.
  EXPECT_EQ(exec_text(a, "SELECT COUNT(*) FROM t"), "4");
}

TEST(AtomicPartition, CommitAppliesEveryWriteOnEveryReplicaWithTheEntryStamp) {
  Ring ring(3, 3, 3);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, "CREATE DATABASE shop"), "ok");
  ASSERT_EQ(exec_text(a, std::string(kTable), "shop"), "ok");
  ASSERT_EQ(exec_text(a, "INSERT INTO t (region, id, v) VALUES ('eu', 9, 90)", "shop"),
            "affected 1");
  ClusterTxn slot;
  script(a, slot,
         {{"BEGIN ATOMIC PARTITION (region = 'eu')", "ok"},
          {"INSERT INTO t (region, id, v) VALUES ('eu', 1, 1), ('eu', 2, 2)", "affected 2"},
          {"DELETE FROM t WHERE region = 'eu' AND id = 9", "affected 1"}},
         "shop");
  // Nonce and partition are copied before COMMIT, which empties the slot. Both are needed
  // afterwards to find the entry in the manifest.
  const std::string nonce = slot.buf->nonce;
  const Bytes partition = slot.buf->partition_prefix;
  EXPECT_EQ(nonce.rfind(a.id() + ":", 0), 0u) << nonce;
  ASSERT_EQ(exec_text(a, "COMMIT", "shop", &slot), "ok");
  EXPECT_FALSE(slot.is_open());

  const auto manifest = manifest_at_quorum(a, "shop\x1f__txnlog__", partition);
  ASSERT_TRUE(manifest);
  // Looked up by nonce, so the stamp is known to belong to this transaction before the data rows
  // are compared with it.
  const auto stamp = txn_entry_hlc_of(*manifest, nonce);
  ASSERT_TRUE(stamp);
  const auto& entries = manifest->get("entries")->as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entry_is_applied(entries[0].as_document()));
  EXPECT_EQ(*entries[0].as_document().get("node"), Value::from_string(a.id()));
  // Applied at QUORUM: a majority holds every write at once, each with the entry's stamp.
  const Bytes nine = Value::from_array({Value::from_string("eu"), Value::from_int(9)}).encode_key();
  std::size_t holders = 0;
  for (auto* n : ring.live()) {
    SCOPED_TRACE(n->id());
    const auto data = stored(*n, "shop\x1ft");
    // The three rows are ids 1, 2 and 9, and a deleted 9 counts because stored() lists deletions.
    // A member the commit has not reached may hold only the old row 9.
    if (data.size() == 3) ++holders;
    for (const auto& r : data) {
      if (r.key == nine && r.live) continue;  // the autocommitted row this member kept
      // Ids 1 and 2 must be live and 9 deleted. A live 9 was skipped above, so it is the SELECT at
      // the end that shows the deletion winning over it.
      EXPECT_EQ(r.live, r.key != nine);
      EXPECT_EQ(r.stamp, *stamp);
    }
  }
  // Two of three is the majority that QUORUM waits for. The third member may lag, so asking for
  // three would make the test depend on timing.
  EXPECT_GE(holders, 2u);
  EXPECT_EQ(exec_text(a, "SELECT id, v FROM t ORDER BY id", "shop"), "1,1;2,2");
}

TEST(AtomicPartition, SweepFinishesOldUnappliedEntriesOnly) {
  Ring ring(3, 3, 3);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, std::string(kTable)), "ok");
  ClusterTxn slot;
  // BEGIN and ROLLBACK serve only to create the log table and to obtain the encoded partition key.
  // They record no entry.
  ASSERT_EQ(exec_text(a, "BEGIN ATOMIC PARTITION (region = 'eu')", "default", &slot), "ok");
  const Bytes partition = slot.buf->partition_prefix;
  ASSERT_EQ(exec_text(a, "ROLLBACK", "default", &slot), "ok");
  auto key = [](std::int64_t id) {
    return Value::from_array({Value::from_string("eu"), Value::from_int(id)}).encode_key();
  };
  // Building the value with write_set_of gives the entry the layout that writes_of reads back:
  // here one array of table, key and encoded row.
  auto put_of = [&](std::int64_t id) {
    Document d;
    d.insert("region", Value::from_string("eu"));
    d.insert("id", Value::from_int(id));
    WriteMap w;
    w[{"t", key(id)}] = d;
    return write_set_of(w);
  };
  // Entries as a coordinator that stopped after its compare-and-set leaves them.
  const std::uint64_t now = a.hlc.now().physical;
  // Adds one unapplied entry with a chosen stamp. Age 0 stands for a stamp one hour ahead
  // (3'600'000 ms), and any other age for that many milliseconds before now. The stamp function
  // returns a fixed value, so the entry is the same however often the update function is called.
  auto record = [&](std::string nonce, std::int64_t age, const Value& ws) {
    const Hlc at{age == 0 ? now + 3'600'000 : now - static_cast<std::uint64_t>(age), 0};
    auto done = a.cas_update_row(
        "__txnlog__", partition,
        [&](const std::optional<Document>& current) {
          return commit_update(
              current, [at] { return at; }, "elsewhere", nonce, ws);
        },
        kQuorum);
    ASSERT_TRUE(done && *done);
  };
  record("old", 5000, put_of(1));
  // Stamped in the future: its age counts as 0 on every pass.
  record("future", 0, put_of(2));
  record("", 6000, Value::from_array({}));  // an empty text is not taken as a missing nonce
  // An entry without a nonce cannot be marked: it is applied on every pass.
  {
    auto done = a.cas_update_row(
        "__txnlog__", partition,
        [&](const std::optional<Document>& current) -> EResultDoc {
          // The earlier record calls have created the row, so current can be read without a check.
          Document row = *current;
          // Neither "nonce" nor "applied" is set. A missing "applied" reads as unapplied, so the
          // sweep takes the entry, but mark_applied_update then finds no nonce to match and
          // changes nothing.
          Document e;
          e.insert("p", Value::from_int(static_cast<std::int64_t>(now - 7000)));
          e.insert("l", Value::from_int(0));
          e.insert("ws", put_of(3));
          row.get_mut("entries")->as_array().push_back(Value::from_document(e));
          Document out;
          out.insert("entries", *row.get("entries"));
          return std::optional<Document>(out);
        },
        kQuorum);
    ASSERT_TRUE(done && *done);
  }

  // The members' own sweep threads may finish entries too; the outcome is the same.
  // The sweep reads its member's own copy, which the compare-and-set left on a majority.
  node::Node* holder = nullptr;
  for (auto* n : ring.live()) {
    if (!manifests(*n, "__txnlog__").empty()) holder = n;
  }
  ASSERT_NE(holder, nullptr);
  node::Node& b = *holder;
  const std::uint64_t first = txn_sweep_once(b);
  // All entries but the future one can be finished, so three is the most. The members' own threads
  // may already have marked those that can be marked, which leaves only the one without a nonce as
  // certain.
  EXPECT_GE(first, 1u);
  EXPECT_LE(first, 3u);
  EXPECT_EQ(txn_sweep_once(b), 1u);  // only the nonce-less entry again

  const auto manifest = manifest_at_quorum(a, "__txnlog__", partition);
  ASSERT_TRUE(manifest);
  std::map<std::string, bool> applied;
  for (const auto& e : manifest->get("entries")->as_array()) {
    const Document& d = e.as_document();
    const Value* nonce = d.get("nonce");
    // An entry that lacks the field gets a key of its own, so the map can show its state beside
    // the others.
    applied[nonce ? nonce->as_string() : "<none>"] = entry_is_applied(d);
  }
  EXPECT_EQ(applied, (std::map<std::string, bool>{
                         {"old", true}, {"future", false}, {"", true}, {"<none>", false}}));
  // Applied at ONE: the sweeping member holds every write, with its entry's stamp.
  std::map<Bytes, Hlc> data;
  for (const auto& r : stored(b, "t")) data[r.key] = r.stamp;
  // key(2) must be missing, as its entry still lies in the future. The rows carry now - 5000 and
  // now - 7000, the stamps of their entries and not the time of the sweep, so applying an entry
  // again writes the same version.
  EXPECT_EQ(data,
            (std::map<Bytes, Hlc>{{key(1), Hlc{now - 5000, 0}}, {key(3), Hlc{now - 7000, 0}}}));
}

}  // namespace
}  // namespace kvoril_cluster::txn

namespace kvoril_cluster::txn {
namespace {

TEST(AtomicPartition, SweepReportsAnEntryStillUnappliedOncePerHour) {
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, std::string(kTable)), "ok");
  ClusterTxn slot;
  ASSERT_EQ(exec_text(a, "BEGIN ATOMIC PARTITION (region = 'eu')", "default", &slot), "ok");
  const Bytes partition = slot.buf->partition_prefix;
  // Its write names a table that is gone, so it can never be applied.
  WriteMap writes;
  // nullopt makes this a deletion. No table of this name is created in the test, so each attempt
  // to apply the entry fails.
  writes[{"gone", Bytes{9, 5, 'e', 'u', 0, 0}}] = std::nullopt;
  const Value ws = write_set_of(writes);
  const Hlc at{a.hlc.now().physical - 7'200'000, 0};
  auto done = a.cas_update_row(
      "__txnlog__", partition,
      [&](const std::optional<Document>& current) {
        return commit_update(
            current, [at] { return at; }, "elsewhere", "stuck", ws);
      },
      kQuorum);
  ASSERT_TRUE(done && *done);

  // The same memo goes to both passes, as it carries what has been reported from one to the next.
  SweepMemo memo;
  ::testing::internal::CaptureStderr();
  // An entry whose write failed is not counted as finished, so the result is 0 and only the log
  // line tells of it.
  EXPECT_EQ(txn_sweep_once(a, &memo), 0u);
  EXPECT_EQ(txn_sweep_once(a, &memo), 0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Two hours, give or take the seconds the passes took.
  const std::string line = "kvoril: txn stuck: still unapplied after 720";
  // The searched text stops after 720 and leaves the last digits of the age open, so a pass that
  // runs a few seconds late still matches.
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // The search resumes behind the first match so that its own words are not found again; a hit
  // here would be a second report.
  EXPECT_EQ(log.find("still unapplied", first + line.size()), std::string::npos) << log;
  // The commit update keeps it however old it is.
  const auto kept = commit_update(
      manifests(a, "__txnlog__").front(),
      [at] {
        // The ull suffix keeps the product in 64 bits: 30 * 86'400'000 is 2'592'000'000, more than
        // a 32-bit int can hold. Thirty days is far beyond kAppliedKeepMs, so an applied entry of
        // this age would have been dropped.
        return Hlc{at.physical + 30ull * 86'400'000, 0};
      },
      "n", "next", Value::from_array({}));
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE(txn_entry_hlc_of(**kept, "stuck"));
}

}  // namespace
}  // namespace kvoril_cluster::txn
