// The read side of LocalCluster and LocalRead, and the default bodies of Cluster.

#include <gtest/gtest.h>

#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Array;
using testing::ScriptDriver;

Value I(std::int64_t i) { return Value::from_int(i); }

// A row key is the key encoding of an array of primary-key values, even for a single column, so
// the id must be wrapped before it is encoded.
Bytes key_of(std::int64_t id) { return Value::from_array(Array{I(id)}).encode_key(); }

// Has the same two fields as the fixture's rows, so row(1, 10) equals the stored row 1.
Document row(std::int64_t id, std::int64_t v) {
  Document d;
  d.insert("id", I(id));
  d.insert("v", I(v));
  return d;
}

// Keeps the order of the rows, so a comparison with the result also checks their order.
std::vector<std::int64_t> ids(const RowList& rows) {
  std::vector<std::int64_t> out;
  for (const auto& [k, d] : rows) out.push_back(d.get("id")->as_int());
  return out;
}

// Each test starts with table t holding ids 1 to 5 and v = id * 10.
class LocalReadsTest : public ::testing::Test {
 protected:
  LocalReadsTest() : driver_(testing::fresh_dir("local_reads"), EngineOptions{}) {
    // Setup uses EXPECT because the fatal ASSERT macros contain a return with a value and cannot
    // be used in a constructor.
    EXPECT_EQ(driver_.exec("open"), std::vector<std::string>{"ok"});
    EXPECT_EQ(driver_.exec("CREATE TABLE t (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
    for (int i = 1; i <= 5; ++i) {
      // For i = 3 the line reads: put t [3] {"id": 3, "v": 30}.
      EXPECT_EQ(driver_.exec("put t [" + std::to_string(i) + "] {\"id\": " + std::to_string(i) +
                             ", \"v\": " + std::to_string(i * 10) + "}"),
                std::vector<std::string>{"ok"});
    }
  }
  Database& db() { return *driver_.db(); }

  ScriptDriver driver_;
};

TEST_F(LocalReadsTest, ReadOnlyImplementationRefusesEveryWrite) {
  LocalRead lr(db());
  // An empty batch writes nothing and is accepted; only a batch with rows is refused, as the first
  // case below shows.
  EXPECT_TRUE(lr.put_batch("t", {}));
  struct Case {
    const char* what;
    std::expected<void, EngineError> got;
    const char* text;
  };
  const Document d = row(9, 90);
  kvoril_sql::ast::OnConflict nothing;
  nothing.kind = kvoril_sql::ast::OnConflict::Kind::DoNothing;
  // These two calls return a bool and a count, so they run first and only their errors are carried
  // into the table of cases, whose result type is void.
  auto upsert = lr.upsert_row("t", key_of(9), d, nothing);
  auto append = lr.ts_append("t", {TsSample{}});
  // The write calls run while this list is built. Had one gone through, row 9 would appear or row
  // 1 would vanish in the final read.
  std::vector<Case> cases = {
      {"put_batch", lr.put_batch("t", {{key_of(9), d}}),
       "unsupported: write statement reached the read-only executor"},
      {"put", lr.put("t", key_of(9), d),
       "unsupported: write statement reached the read-only executor"},
      {"del", lr.del("t", key_of(1), row(1, 10)),
       "unsupported: write statement reached the read-only executor"},
      {"upsert_row", upsert ? std::expected<void, EngineError>() : std::unexpected(upsert.error()),
       "unsupported: read-only context"},
      {"ts_append", append ? std::expected<void, EngineError>() : std::unexpected(append.error()),
       "unsupported: time-series tables are not available on this backend"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().to_string(), c.text) << c.what;
  }
  // Nothing was written.
  auto rows = lr.matching_rows("t", nullptr);
  ASSERT_TRUE(rows);
  EXPECT_EQ(ids(*rows), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(LocalReadsTest, ReadOnlyImplementationListsNoUniqueIndexes) {
  auto cat = catalog::load_catalog(driver_.data_dir());
  ASSERT_TRUE(cat);
  // The unique index is written straight into the catalog file, so the test depends on no
  // index-building statement, and the reopen below makes the database load it.
  catalog::IndexDef def;
  def.table = "t";
  def.paths = {"v"};
  def.unique = true;
  cat->indexes["t_v"] = def;
  ASSERT_TRUE(catalog::save_catalog(*cat, driver_.data_dir()));
  ASSERT_EQ(driver_.exec("reopen"), std::vector<std::string>{"ok"});
  // Serves as the control: it lists the planted index, so the empty answer of LocalRead below
  // cannot come from a catalog that failed to load.
  LocalCluster lc(db());
  auto seen = lc.unique_indexes("t");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 1u);
  LocalRead lr(db());
  auto none = lr.unique_indexes("t");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LocalReadsTest, AnswersOfMissingLayers) {
  LocalRead lr(db());
  auto v = lr.vector_search("t", "emb", {1.0f}, 3, nullptr);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "unsupported: no vector index on t (emb)");
  // t is a plain table, so the lookup succeeds and holds no key.
  auto key = lr.ts_series_key("t");
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->has_value());
  // Either outcome is accepted. What counts is that the bounds and the local range agree, in
  // success as well as in the error text.
  auto local = lr.ts_local_range("t");
  auto bounds = lr.ts_bounds("t");
  ASSERT_EQ(local.has_value(), bounds.has_value());
  if (!local) {
    EXPECT_EQ(local.error().to_string(), bounds.error().to_string());
  }
  auto pk = lr.primary_key("nope");
  ASSERT_FALSE(pk);
  EXPECT_EQ(pk.error().kind(), EngineError::Kind::TableNotFound);
}

TEST_F(LocalReadsTest, OpenTransactionIsSeenByRowReads) {
  // Inserting 7 and deleting 2 leaves 1, 3, 4, 5 and 7: still five rows, so the id list and not
  // the count proves that both writes are seen.
  ASSERT_EQ(driver_.exec("BEGIN"), std::vector<std::string>{"ok"});
  ASSERT_EQ(driver_.exec("INSERT INTO t (id, v) VALUES (7, 70)"),
            std::vector<std::string>{"affected 1"});
  ASSERT_EQ(driver_.exec("DELETE FROM t WHERE id = 2"), std::vector<std::string>{"affected 1"});
  // The driver keeps the transaction in its session. Installing it on the database is what lets
  // the clusters built below, which bypass the driver, see the pending writes.
  db().install_session_txn(driver_.session());
  {
    LocalCluster lc(db());
    LocalRead lr(db());
    for (Cluster* c : std::initializer_list<Cluster*>{&lc, &lr}) {
      auto rows = c->matching_rows("t", nullptr);
      ASSERT_TRUE(rows);
      EXPECT_EQ(ids(*rows), (std::vector<std::int64_t>{1, 3, 4, 5, 7}));
      // Asks for two rows by v descending, yet all five come back with the flag false, so neither
      // the sort nor the cut was applied.
      auto ordered = c->matching_rows_ordered("t", nullptr, OrderRequest{"v", true, true}, 2);
      ASSERT_TRUE(ordered);
      EXPECT_FALSE(ordered->second);  // the caller sorts and cuts
      EXPECT_EQ(ordered->first.size(), 5u);
      auto projected = c->matching_rows_projected("t", nullptr, Projection{"v"});
      ASSERT_TRUE(projected);
      EXPECT_EQ(projected->size(), 5u);
    }
    // t is no time-series table either, so this text shows that the transaction check comes first.
    auto ts = lc.ts_append("t", {TsSample{}});
    ASSERT_FALSE(ts);
    EXPECT_EQ(ts.error().to_string(),
              "unsupported: time-series tables cannot be written inside a transaction");
  }
  // Gives the transaction back to the driver's session once the clusters above are gone.
  db().take_session_txn(driver_.session());
}

// Collects what its one part is given.
class CountingFold final : public ParFold {
 public:
  class Part final : public ParFoldPart {
   public:
    explicit Part(CountingFold& fold) : fold_(fold) {}
    std::expected<void, EngineError> row(RawRow r) override {
      // A raw row is either a decoded document or the encoded bytes, and a fold has to take both.
      // Bytes are decoded without a projection.
      auto doc = std::holds_alternative<Document>(r)
                     ? std::get<Document>(std::move(r))
                     : *decode_row(std::get<std::span<const std::uint8_t>>(r), nullptr);
      seen_.push_back(doc.get("id")->as_int());
      return {};
    }
    // A part keeps its ids to itself and adds them to the fold only here, so a part that never
    // finishes contributes nothing.
    std::expected<void, EngineError> done(std::uint64_t consumed) override {
      fold_.consumed += consumed;
      for (auto id : seen_) fold_.ids.push_back(id);
      return {};
    }

   private:
    CountingFold& fold_;
    std::vector<std::int64_t> seen_;
  };
  std::unique_ptr<ParFoldPart> part(std::size_t) override {
    ++parts;
    return std::make_unique<Part>(*this);
  }
  // Lets a test choose whether the fold claims to keep rows, which decides if the row budget
  // applies to it.
  bool retains() const override { return keeps_rows; }
  bool keeps_rows = false;
  std::vector<std::int64_t> ids;
  std::uint64_t consumed = 0;
  int parts = 0;
};

TEST_F(LocalReadsTest, ParallelFoldGivesEveryMatchingRowToOnePart) {
  LocalRead lr(db());
  // v > 15 drops only row 1, whose v is 10, so ids 2 to 5 remain.
  auto filter =
      Expr::binary(kvoril_sql::ast::BinaryOp::Gt, Expr::column("v"), Expr::literal(I(15)));
  CountingFold fold;
  ASSERT_TRUE(lr.fold_rows_par("t", &filter, nullptr, fold));
  // The test relies on no row order from a parallel fold, so the ids are sorted before the
  // comparison.
  std::sort(fold.ids.begin(), fold.ids.end());
  EXPECT_EQ(fold.ids, (std::vector<std::int64_t>{2, 3, 4, 5}));
  // The consumed total covers the rows that matched, 4, and not the 5 that are stored.
  EXPECT_EQ(fold.consumed, 4u);
  EXPECT_EQ(fold.parts, 1);
}

TEST_F(LocalReadsTest, OnlyFoldsThatKeepRowsAreHeldToTheRowBudget) {
  LocalRead lr(db());
  for (bool keeps : {false, true}) {
    CountingFold fold;
    fold.keeps_rows = keeps;
    // The table's five rows stand against a limit of 2. Holding the result inside the loop body
    // gives each of the two runs its own arming.
    auto armed = scan_meter::arm(2, 0, 0);
    auto done = lr.fold_rows_par("t", nullptr, nullptr, fold);
    if (keeps) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().to_string().starts_with("resource limit: scan budget exceeded"))
          << done.error().to_string();
    } else {
      ASSERT_TRUE(done) << done.error().to_string();
      // Without kept rows the same limit does not stop the scan: all five rows pass.
      EXPECT_EQ(fold.consumed, 5u);
    }
  }
}

TEST_F(LocalReadsTest, KeyPagesStartAfterTheCursor) {
  LocalRead lr(db());
  struct Case {
    Value after;
    std::uint64_t size;
    std::vector<std::int64_t> want;
  };
  // The cursor is exclusive: after 2 the page is 3 and 4. A cursor before the first id yields
  // everything, one on the last id nothing, and a page size of 0 is an empty success.
  std::vector<Case> cases = {
      {I(2), 2, {3, 4}}, {I(0), 10, {1, 2, 3, 4, 5}}, {I(5), 3, {}}, {I(3), 0, {}}};
  for (const auto& c : cases) {
    auto page = lr.pk_page_rows("t", nullptr, c.after, c.size);
    ASSERT_TRUE(page);
    std::vector<std::int64_t> got;
    for (const auto& d : *page) got.push_back(d.get("id")->as_int());
    EXPECT_EQ(got, c.want) << c.after.to_string();
  }
  // With id 4 filtered out, a page of two after 2 is 3 and 5: the dropped row does not use up a
  // place.
  auto odd =
      Expr::binary(kvoril_sql::ast::BinaryOp::NotEq, Expr::column("id"), Expr::literal(I(4)));
  auto page = lr.pk_page_rows("t", &odd, I(2), 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[1].get("id")->as_int(), 5);
}

// An implementation that keeps the default collect_rows_raw.
class DefaultCollect final : public LocalReads {
 public:
  explicit DefaultCollect(const Database& db) : LocalReads(db) {}
  R<bool> collect_rows_raw(std::string_view table, const Expr* filter,
                           const std::optional<OrderRequest>& order,
                           std::optional<std::uint64_t> limit, const Projection* projection,
                           const RawCallback& callback) override {
    // LocalReads has its own version of this method, so the qualified call is needed to reach the
    // body in Cluster.
    return Cluster::collect_rows_raw(table, filter, order, limit, projection, callback);
  }
  // The write methods are stubs that report success and store nothing; the test that uses this
  // class only reads.
  R<void> put(std::string_view, const RowBytes&, const Document&) override { return {}; }
  R<void> del(std::string_view, const RowBytes&, const Document&) override { return {}; }
  R<bool> upsert_row(std::string_view, const RowBytes&, const Document&,
                     const kvoril_sql::ast::OnConflict&) override {
    return false;
  }
};

TEST_F(LocalReadsTest, DefaultRawCollectHandsOverDocumentsInOrder) {
  DefaultCollect c(db());
  std::vector<std::int64_t> got;
  auto ordered = c.collect_rows_raw("t", nullptr, OrderRequest{"id", false, true}, std::nullopt,
                                    nullptr, [&](RawRow r) -> std::expected<void, EngineError> {
                                      // std::get throws if the row arrives as bytes, so this line
                                      // also checks that the default body hands over decoded
                                      // documents.
                                      got.push_back(std::get<Document>(r).get("id")->as_int());
                                      return {};
                                    });
  ASSERT_TRUE(ordered);
  EXPECT_TRUE(*ordered);
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  got.clear();
  auto failed = c.collect_rows_raw("t", nullptr, std::nullopt, std::nullopt, nullptr,
                                   [&](RawRow r) -> std::expected<void, EngineError> {
                                     got.push_back(std::get<Document>(r).get("id")->as_int());
                                     // Failing on the second of five rows must end the read at
                                     // once with the callback's own error; the count of 2 below
                                     // proves that no third call follows.
                                     if (got.size() == 2)
                                       return std::unexpected(EngineError::type("stop"));
                                     return {};
                                   });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "type error: stop");
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(LocalReadsTest, InternalLogTablesNameTheirOwner) {
  auto cat = catalog::load_catalog(driver_.data_dir());
  ASSERT_TRUE(cat);
  cat->streams["s"] = catalog::StreamDef{};
  // The byte 1f separates the namespace sales from the stream name s2. A hex escape takes in every
  // hex digit that follows, so it ends here only because s is not one; a stream name starting with
  // a digit or a to f would need a split literal.
  cat->streams["sales\x1fs2"] = catalog::StreamDef{};
  ASSERT_TRUE(catalog::save_catalog(*cat, driver_.data_dir()));
  ASSERT_EQ(driver_.exec("reopen"), std::vector<std::string>{"ok"});
  LocalRead lr(db());
  struct Case {
    const char* table;
    std::optional<std::string> owner;
  };
  // The namespace has to match as well: s2 exists only under sales, so the bare "_stream_s2" has
  // no owner. "_stream_" names no stream at all, and "_strea" is shorter than the prefix and must
  // not match or be read past its end.
  std::vector<Case> cases = {
      {"_job_state", "the job system"},
      {"sales\x1f_job_runs", "the job system"},
      {"_stream_s", "stream 's'"},
      {"sales\x1f_stream_s2", "stream 's2'"},
      {"_stream_s2", std::nullopt},
      {"_stream_", std::nullopt},
      {"t", std::nullopt},
      {"_strea", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lr.stream_log_owner(c.table), c.owner) << c.table;
}

}  // namespace
}  // namespace kvoril_engine::exec
