// Parallel folds over flushed tables: the gate, the chunks, budgets, transactions, failures, and
// the same answers as a sequential fold.

#include "kvoril_engine/exec/read/parallel_fold.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <regex>
#include <thread>

#include "base/thread.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/flush.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;
using Lines = std::vector<std::string>;

// Freezes the table's memtable and flushes everything frozen into tables.
void flush_table(Database& db, const std::string& table) {
  Engine& e = *db.table_engines().at(table);
  // Freezing comes first because only frozen data is handed out as flush jobs. A failed ASSERT
  // here leaves just this helper, and the calling test goes on.
  ASSERT_TRUE(e.freeze());
  while (auto job = e.take_flush_job()) {
    auto built = Engine::build_flush(*job);
    ASSERT_TRUE(built) << built.error().to_string();
    // Installing consumes both the job and what was built from it, so neither may be used
    // afterwards.
    ASSERT_TRUE(e.install_flush(std::move(*job), std::move(*built)));
  }
}

// Inserts rows (id, g, x, pad) in statements of 200 rows.
void fill(ScriptDriver& d, int rows, int pad_bytes) {
  // The fixed seed gives the same padding on every run.
  std::mt19937 rng(11);
  std::string pad(static_cast<std::size_t>(pad_bytes), 'p');
  // The inner loop also stops at `rows`, so a last statement may be shorter. 2200 rows take 11
  // full statements.
  for (int start = 1; start <= rows; start += 200) {
    std::string sql = "INSERT INTO t (id, g, x, pad) VALUES ";
    for (int id = start; id < start + 200 && id <= rows; ++id) {
      for (auto& c : pad) c = static_cast<char>('a' + rng() % 26);
      if (id != start) sql += ", ";
      // The expected answers in the tests rest on these remainders. As 2200 is 314 * 7 + 2, g
      // values 1 and 2 get 315 rows each and the others 314. The padding holds only lowercase
      // letters, so it needs no quoting.
      sql += "(" + std::to_string(id) + ", " + std::to_string(id % 7) + ", " +
             std::to_string(id % 100) + ", '" + pad + "')";
    }
    const Lines out = d.exec(sql);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].starts_with("affected")) << out[0];
  }
}

// Turns the debug lines on for one scope. debug_on tests only whether the variable is set, so the
// value does not matter. Afterwards the variable is unset, whatever it held before.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* value) { setenv("KVORIL_PARSCAN_DEBUG", value, 1); }
  ~ScopedEnv() { unsetenv("KVORIL_PARSCAN_DEBUG"); }
};

// A minimum of 1 lets a table be cut at nearly any size, because the gate compares half the
// estimated bytes with it. One thread forces the sequential path.
EngineOptions parallel_options(std::uint64_t threads, std::uint64_t min_bytes) {
  EngineOptions o;
  o.parallel_scan_threads = threads;
  o.parallel_min_bytes = min_bytes;
  return o;
}

// One table of 2200 rows of about 8 KiB each (over 16 MiB), flushed, read with four threads and
// the server's 8 MiB minimum part.
class BigTable : public ::testing::Test {
 protected:
  static constexpr int kRows = 2200;
  // The gate needs an estimate of at least 2 * 8388608 = 16777216 bytes. The padding alone is 2200
  // * 8000 = 17600000, a narrow margin, so fewer or shorter rows could turn these reads
  // sequential. EXPECT is used because gtest's ASSERT macros cannot appear in a constructor.
  BigTable() : driver_(testing::fresh_dir("parallel_fold"), parallel_options(4, 8388608)) {
    EXPECT_EQ(driver_.exec("open"), Lines{"ok"});
    EXPECT_EQ(driver_.exec("CREATE TABLE t (PRIMARY KEY (id))"), Lines{"ok"});
    fill(driver_, kRows, 8000);
    flush_table(*driver_.db(), "t");
  }
  Database& db() { return *driver_.db(); }
  ScriptDriver driver_;
};

TEST_F(BigTable, DebugWritesTheGateOnceAndOneLinePerChunk) {
  ScopedEnv debug("");
  ::testing::internal::CaptureStderr();
  const Lines out = driver_.exec("SELECT COUNT(x), SUM(x) FROM t");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), 2u);
  // x runs through 0 to 99, which sums to 4950, and 2200 rows make 22 such rounds: 22 * 4950 =
  // 108900.
  EXPECT_EQ(out[1], "[2200,108900]");
  std::smatch m;
  const std::regex gate("parscan gate: table=t threads=4 bytes=(\\d+) cuts=(\\d+)\n");
  ASSERT_TRUE(std::regex_search(err, m, gate)) << err;
  EXPECT_GE(std::stoull(m[1]), 16u << 20);
  const std::size_t cuts = std::stoul(m[2]);
  // Without a cut the fold would be sequential, and four threads allow at most four parts, hence
  // three cuts.
  EXPECT_GE(cuts, 1u);
  EXPECT_LE(cuts, 3u);
  const std::regex chunk("parscan: chunk (\\d+) took \\d+\\.\\d ms \\((\\d+) rows\\)");
  // Chunks finish in any order, so their numbers are collected in a set. A number reported twice
  // would leave the set too small.
  std::set<std::size_t> seen;
  std::uint64_t rows = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), chunk); it != std::sregex_iterator();
       ++it) {
    seen.insert(std::stoul((*it)[1]));
    rows += std::stoull((*it)[2]);
  }
  EXPECT_EQ(seen.size(), cuts + 1) << err;
  // The chunk counts add up to the table only if no row is skipped or read twice at a cut.
  EXPECT_EQ(rows, static_cast<std::uint64_t>(kRows));
  // One gate line and cuts + 1 chunk lines: three cuts make five lines. A second gate line or any
  // other output fails this.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(cuts + 2)) << err;
}

TEST_F(BigTable, GroupingIsExemptFromTheRowBudgetWhileAProjectionIsNot) {
  db().scan_row_budget = 1000;
  // The read covers 2200 rows against a budget of 1000 and still answers. The 314 matches are ids
  // 3, 10 and so on up to 2194.
  EXPECT_EQ(driver_.exec("SELECT g, COUNT(*) FROM t WHERE g = 3 GROUP BY g"),
            (Lines{"columns: g, count", "[3,314]"}));
  const Lines out = driver_.exec("SELECT id, g FROM t");
  ASSERT_EQ(out.size(), 1u);
  // The number of rows examined is left unchecked: workers compare the shared count only every
  // 1024 rows of their own, so the total at the stop can vary.
  EXPECT_TRUE(out[0].starts_with("error: resource limit: scan budget exceeded (")) << out[0];
  EXPECT_TRUE(out[0].ends_with(
      " rows examined): narrow the filter, add a covering index, or raise storage.scan_row_budget "
      "[table t]"))
      << out[0];
}

TEST_F(BigTable, InsideATransactionTheFoldIsSequentialAndSeesItsWrites) {
  ScopedEnv debug("1");
  ASSERT_EQ(driver_.exec("BEGIN"), Lines{"ok"});
  ASSERT_EQ(driver_.exec("INSERT INTO t (id, g, x) VALUES (9001, 42, 5)"), Lines{"affected 1"});
  ASSERT_EQ(driver_.exec("DELETE FROM t WHERE id = 1"), Lines{"affected 1"});
  ::testing::internal::CaptureStderr();
  const Lines out = driver_.exec("SELECT g, COUNT(*) FROM t WHERE g >= 1 GROUP BY g");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // An open transaction sends the fold down the sequential path before the gate line is written,
  // so silence shows that path was taken.
  EXPECT_EQ(err, "");
  // Groups appear in the order their first row is met by key. With id 1 deleted, id 2 opens the
  // list and g = 1 first shows up at id 8, after 2 to 6. The delete takes g = 1 from 315 to 314,
  // and the inserted id 9001 comes last as group 42.
  EXPECT_EQ(out, (Lines{"columns: g, count", "[2,315]", "[3,314]", "[4,314]", "[5,314]", "[6,314]",
                        "[1,314]", "[42,1]"}));
  ASSERT_EQ(driver_.exec("ROLLBACK"), Lines{"ok"});
}

// A fold whose parts fail or stop on their first row, by part index.
class FaultyFold final : public ParFold {
 public:
  // Both sets are filled before the fold starts and only read by the workers, so they need no
  // lock. `done` is raised by several workers at once and must be atomic.
  std::set<std::size_t> failing;
  std::set<std::size_t> stopping;
  std::atomic<int> done{0};

  std::unique_ptr<ParFoldPart> part(std::size_t index) override {
    // The part keeps a reference to this fold, so the fold must outlive its parts.
    return std::make_unique<Part>(*this, index);
  }

 private:
  struct Part final : ParFoldPart {
    Part(FaultyFold& f, std::size_t i) : fold(f), index(i) {}
    std::expected<void, EngineError> row(RawRow) override {
      // Thrown, not returned, so it reaches the caller through joining the threads and not through
      // the worker's result. An index in both sets stops, as this is tested first.
      if (fold.stopping.contains(index)) throw base::ThreadStop("part broke");
      if (fold.failing.contains(index)) {
        return std::unexpected(EngineError::constraint("chunk " + std::to_string(index)));
      }
      return {};
    }
    std::expected<void, EngineError> done(std::uint64_t) override {
      // Reached only when the chunk's whole scan succeeded, so the counter tells how many chunks
      // finished.
      ++fold.done;
      return {};
    }
    FaultyFold& fold;
    std::size_t index;
  };
};

TEST_F(BigTable, TheLowestFailingChunkIsReportedAfterEveryWorkerEnded) {
  LocalRead reader(db());
  FaultyFold fold;
  // Chunk 2 may fail earlier in time, but results are examined in worker order once all threads
  // are joined, so chunk 1 is reported. Chunk 1 exists whenever there is at least one cut.
  fold.failing = {1, 2};
  auto r = reader.fold_rows_par("t", nullptr, nullptr, fold);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "constraint violation: chunk 1");
  EXPECT_GE(fold.done.load(), 1);  // chunk 0 and any chunk after 2 still finished

  FaultyFold stops;
  // A stopped worker is reported ahead of the ordinary results. Chunk 0 exists however the table
  // is cut.
  stops.stopping = {0};
  auto s = reader.fold_rows_par("t", nullptr, nullptr, stops);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().to_string().find("parallel scan worker stopped: part broke"),
            std::string::npos)
      << s.error().to_string();
}

// A kill and a passed deadline reach every worker of a parallel read, which answers them with
// their texts. Parts of several thousand rows each, so that every worker checks the meter.
TEST(ParallelFold, AKillOrAPassedDeadlineStopsTheRead) {
  ScriptDriver d(testing::fresh_dir("parfold_stop"), parallel_options(4, 1));
  ASSERT_EQ(d.exec("open"), Lines{"ok"});
  ASSERT_EQ(d.exec("CREATE TABLE t (PRIMARY KEY (id))"), Lines{"ok"});
  // Evenly cut, four parts hold about 5000 rows each, well past the 1024 rows between two checks
  // of the meter.
  fill(d, 20000, 8);
  flush_table(*d.db(), "t");
  LocalRead reader(*d.db());
  auto run = [&]() {
    ScopedEnv debug("1");
    ::testing::internal::CaptureStderr();
    // With both sets empty no part fails by itself, so an error from this fold comes from
    // elsewhere, here the meter.
    FaultyFold fold;
    auto r = reader.fold_rows_par("t", nullptr, nullptr, fold);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("parscan gate: table=t threads=4"), std::string::npos) << err;
    // Three cuts prove that four workers ran. Without this the stop might have been seen only by a
    // sequential read.
    EXPECT_NE(err.find("cuts=3"), std::string::npos) << err;
    return r;
  };
  {
    scan_meter::StatementObserver observer;
    // Set before the read starts, so the outcome does not depend on timing.
    observer.killed->store(true);
    auto watched = scan_meter::observe(observer);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "resource limit: terminated by KILL QUERY");
  }
  {
    auto armed = scan_meter::arm_ms(0, 0, 1);
    // The deadline passes within a millisecond; this waits for it rather than for a set time.
    while (!scan_meter::deadline_passed()) std::this_thread::yield();
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "resource limit: statement timeout: exceeded storage.statement_timeout_secs");
  }
}

TEST(ParallelThreads, AutomaticChoiceIsHalfTheProcessorsUpToFour) {
  struct Case {
    std::uint64_t setting;
    std::optional<std::uint64_t> processors;
    std::uint64_t threads;
  };
  // Division rounds down, so 3 processors give 1 thread, and 64 give 32, which is capped at 4. A
  // nonzero setting wins outright: 16 stands even on 2 processors, and 2 stands when the number is
  // unknown.
  for (const Case& c : std::vector<Case>{{0, 8, 4},
                                         {0, 6, 3},
                                         {0, 3, 1},
                                         {0, 1, 1},
                                         {0, std::nullopt, 1},
                                         {0, 64, 4},
                                         {16, 2, 16},
                                         {2, std::nullopt, 2}}) {
    EXPECT_EQ(parallel_threads(c.setting, c.processors), c.threads)
        << c.setting << " " << c.processors.value_or(0);
  }
}

// The same random tables read with four workers and cut into parts at any size, and read on one
// thread: every grouping and projection answers alike, row order included.
TEST(ParallelFold, ParallelAndSequentialFoldsAgree) {
  for (std::uint32_t seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    ScriptDriver par(testing::fresh_dir("parfold_par"), parallel_options(4, 1));
    ScriptDriver seq(testing::fresh_dir("parfold_seq"), parallel_options(1, 1));
    for (ScriptDriver* d : {&par, &seq}) {
      ASSERT_EQ(d->exec("open"), Lines{"ok"});
      ASSERT_EQ(d->exec("CREATE TABLE t (PRIMARY KEY (id))"), Lines{"ok"});
    }
    // Half the draws are integers, and the rest split evenly between NULL, a single letter and a
    // decimal from -4.25 to 4.25, so one column mixes types. Kind 0 keeps integers within 0 to 4,
    // which makes groups repeat.
    auto value = [&](int kind) -> std::string {
      switch (rng() % 6) {
        case 0:
          return "NULL";
        case 1:
          return "'" + std::string(1, static_cast<char>('a' + rng() % 4)) + "'";
        case 2:
          return std::to_string(static_cast<int>(rng() % 9) - 4) + ".25";
        default:
          return std::to_string(kind == 0 ? rng() % 5 : rng() % 1000);
      }
    };
    for (int batch = 0; batch < 3; ++batch) {
      for (int i = 0; i < 150; ++i) {
        // Each batch has its own id range: 0 to 999, then 1000 to 1999, then 2000 to 2999. Ids may
        // repeat within a batch, and the check below asks only that both databases answer alike.
        const int id = batch * 1000 + static_cast<int>(rng() % 1000);
        // Built once and sent to both databases, because value() draws new numbers on every call.
        // About one row in five leaves out g and y.
        const std::string sql =
            rng() % 5 == 0
                ? "INSERT INTO t (id, x) VALUES (" + std::to_string(id) + ", " + value(1) + ")"
                : "INSERT INTO t (id, g, x, y) VALUES (" + std::to_string(id) + ", " + value(0) +
                      ", " + value(1) + ", " + value(1) + ")";
        const Lines a = par.exec(sql);
        ASSERT_EQ(a, seq.exec(sql)) << sql;
      }
      // Flushing after each batch gives both databases the same three rounds of flushed data.
      flush_table(*par.db(), "t");
      flush_table(*seq.db(), "t");
    }
    const std::vector<std::string> queries = {
        "SELECT g, COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(x), MAX(y) FROM t GROUP BY g",
        "SELECT g, y, COUNT(*) FROM t GROUP BY g, y HAVING COUNT(*) > 1 ORDER BY COUNT(*) DESC",
        "SELECT COUNT(*), SUM(y), MIN(g), MAX(g) FROM t WHERE x > 10",
        "SELECT g, x FROM t GROUP BY g",
        "SELECT id, g, x FROM t",
        "SELECT id, x FROM t WHERE g = 2 OR y < 500",
        "SELECT DISTINCT g FROM t WHERE x IS NOT NULL",
        "SELECT SUM(x) FROM t WHERE x > 100000",
    };
    for (const auto& q : queries) {
      ::testing::internal::CaptureStderr();
      const Lines a = [&] {
        // Ends with the lambda, so the sequential read below runs with the debug lines off.
        ScopedEnv debug("");
        return par.exec(q);
      }();
      const std::string err = ::testing::internal::GetCapturedStderr();
      // Compares whole line lists, so row order must match even for queries without ORDER BY.
      EXPECT_EQ(a, seq.exec(q)) << q;
      EXPECT_FALSE(a.empty() || a[0].starts_with("error")) << q << ": " << a[0];
      // The other queries must show a second chunk, which proves they ran in parallel. For
      // DISTINCT only the answers are compared.
      if (q.find("DISTINCT") == std::string::npos) {
        EXPECT_NE(err.find("parscan: chunk 1 took"), std::string::npos) << q << "\n" << err;
      }
    }
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
