// The maintenance worker driven pass by pass: queued backfills drained with their jobs listed,
// lock holds counted, the placement clock, flush builds on a failing disk, content-digest builds,
// the node's ticks and job registration, the worker thread's end, and the shutdown preparation.

#include "kvoril_cluster/node/maint_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/vector/embed_queue.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_cluster::node {
namespace {

namespace mw = maint_worker;
namespace wop = kvoril_storage::posfile::op;
using kvoril_storage::posfile::FaultFs;

// The same string serves as both member id and address, and it must appear in the member list the
// fixture passes on, because the node's config is built for this id.
const NodeId kWorkerSelf = "127.1.2.1:7001";
const MemberList kWorkerOne = {{kWorkerSelf, kWorkerSelf}};
// For the digest tests. The fixture sets a replication factor of 3, so with three members an
// unpinned table has a full copy on each of them. With kWorkerOne a pass does not even list tables
// for digests.
const MemberList kWorkerThree = {{kWorkerSelf, kWorkerSelf},
                                 {"127.1.2.2:7001", "127.1.2.2:7001"},
                                 {"127.1.2.3:7001", "127.1.2.3:7001"}};

// A registry row cut down to the parts the tests can predict. Equality is used twice: look()
// collapses repeats with it, and the tests compare whole histories.
struct JobSeen {
  std::string kind;
  std::string target;
  std::string progress;
  bool operator==(const JobSeen&) const = default;
  // GoogleTest finds this by argument-dependent lookup, so a failed comparison prints readable
  // jobs instead of raw bytes.
  friend void PrintTo(const JobSeen& j, std::ostream* os) {
    *os << "{" << j.kind << ", " << j.target << ", " << j.progress << "}";
  }
};

// A node over a fresh database whose backfills are all left to the worker, with a registry, a
// log and pauses that record what was listed.
struct WorkerFixture {
  // Declared first and so destroyed last: members go in reverse order, which drops the node below
  // before the directory.
  testing::TempDir dir;
  // Null unless the test passed engine options; without them the database lives in the temporary
  // directory and no faults can be injected.
  std::shared_ptr<FaultFs> fs;
  std::shared_ptr<Node> node;
  // Shared with the node, so list() here shows the jobs a pass has registered at that moment.
  std::shared_ptr<maint::MaintRegistry> registry = std::make_shared<maint::MaintRegistry>(nullptr);
  std::vector<std::string> lines;
  std::vector<JobSeen> seen;  // the registry at every pause, duplicates kept once in a row
  // The clock a pass sees. It stands still until a test adds to it, which makes the 30 s and 600 s
  // intervals exact.
  Node::Instant now = std::chrono::steady_clock::now();
  // Fields not set in the constructor stay empty and so run the real operations; DigestScript
  // replaces two of them. The lambdas capture this, so a fixture must not be copied or moved.
  mw::PassEnv env;

  // A constructor cannot use the fatal ASSERT macros, so a failed open or create records a failure
  // and returns with node still null. That is why each test checks fx.node before going on.
  explicit WorkerFixture(MemberList members,
                         std::optional<kvoril_engine::exec::EngineOptions> o = std::nullopt) {
    std::filesystem::path where = dir.path;
    if (o) {
      fs = std::make_shared<FaultFs>();
      o->fs = fs;
      where = "/data";
    }
    auto db = Database::open_with_options(where, o.value_or(kvoril_engine::exec::EngineOptions{}));
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return;
    (*db)->owned_by_cluster_node = true;
    NodeConfig config = testing::config_for(kWorkerSelf, std::move(members));
    config.replication_factor = 3;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made) << made.error();
    if (!made) return;
    node = *made;
    node->set_maintenance_registry(registry);
    now = std::chrono::steady_clock::now();  // not before the node's placement clock
    env.log = [this](const std::string& line) { lines.push_back(line); };
    // Ignores the duration, so no pass really sleeps. A job is recorded only if the pass pauses
    // while it is registered: a 3000-row backfill pauses between its two pages and shows up, one
    // that finishes in its first page does not.
    env.pause = [this](std::chrono::milliseconds) { look(); };
    env.now = [this] { return now; };
  }
  // The node is null here if creation failed or if a test released it. Tests that stopped the node
  // themselves reach this as a second shutdown, so shutdown must bear being repeated.
  ~WorkerFixture() {
    if (node) node->shutdown();
  }
  void look() {
    for (const auto& row : registry->list()) {
      JobSeen job{std::string(row.kind), row.target, row.progress};
      // Compares with the last entry alone: a job seen at ten pauses in a row is one entry, but a
      // changed progress text, or another job in between, adds a new one.
      if (seen.empty() || seen.back() != job) seen.push_back(std::move(job));
    }
  }
  // Runs the statement directly on the local database under the write lock, which is held until
  // return, so a caller must not hold the lock itself. A failed ASSERT leaves just this helper;
  // the calling test carries on.
  void sql(const std::string& text) {
    auto st = kvoril_sql::parser::parse(text);
    ASSERT_TRUE(st) << text;
    auto db = node->db().write();
    auto out = (*db)->execute_statement(std::move(*st));
    ASSERT_TRUE(out) << text << ": " << out.error().to_string();
  }
  // Inserts the ids from `from` up to but not including `to`, at most 500 per statement: fill("t",
  // 0, 3000) runs six statements. The values depend on the id alone, so separate calls with
  // disjoint ranges add up predictably.
  void fill(const std::string& table, int from, int to) {
    for (int at = from; at < to; at += 500) {
      std::string insert = "INSERT INTO " + table + " (id, v, loc, body, emb) VALUES ";
      for (int i = at; i < std::min(to, at + 500); ++i) {
        // The comma depends on the start of the batch, not on id 0, so each statement's first row
        // goes without one.
        insert += (i > at ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 7) +
                  ", {'lat': 1.5, 'lon': 2.5}, 'word " + std::to_string(i % 5) + "', [" +
                  std::to_string(i) + ".0, 1.0])";
      }
      sql(insert);
    }
  }
  // Runs one pass on the calling thread with fresh counters, so the numbers returned belong to
  // this pass alone. Tests that expect an early end must pass Stopped.
  mw::PassCounts pass(mw::PassEnd want = mw::PassEnd::Done) {
    mw::PassCounts counts;
    EXPECT_EQ(mw::run_pass(*node, env, &counts), want);
    return counts;
  }
  // A function that returns a value cannot use ASSERT, so a failed scan is recorded as a failure
  // and counted as 0 rows.
  std::size_t rows(const std::string& table) {
    auto db = node->db().read();
    auto all = (*db)->table_engines().at(table)->scan();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
};

// What an idle pass holds: the search catch-up, index, vector and geo list takes, the rewrap,
// the archive step and the flush and compaction listings.
constexpr std::uint64_t kIdleWrites = 8;
// What it reads: the due vector merges and the embedding drain's look for queued rows.
constexpr std::uint64_t kIdleReads = 2;

// Each case leaves work queued, runs one pass and compares its log lines, visible jobs and lock
// holds. A second pass must then cost no more than an idle one, which shows that nothing was
// queued again, the failed backfill included.
TEST(MaintWorker, APassDrainsWhatIsQueuedAndHoldsTheLockPerPage) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;  // "fill" fills t with 3000 rows
    // Matched as prefixes because a failure line ends in error text that the test does not pin
    // down.
    std::vector<std::string> lines;  // prefixes, in order
    // Must equal the recorded history exactly, so it is empty for work that ends without a pause.
    std::vector<JobSeen> jobs;
    std::uint64_t writes;
    std::uint64_t reads;
  };
  // The extra write holds are pages. Index, geo and vector backfills take 2048 rows at a time, so
  // 3000 rows are 2048 + 952, two holds. Search catch-up takes 1024, so 1024 + 1024 + 952 makes
  // three. The failing index uses one hold before its error, and an empty table still needs one
  // hold per index.
  const std::vector<Case> cases = {
      {"idle", {}, {}, {}, kIdleWrites, kIdleReads},
      {"index backfill in two pages",
       {"fill", "CREATE INDEX ix ON t (v)"},
       {"kvoril: background index backfill complete: ix"},
       {{"index backfill", "ix", ""}},
       kIdleWrites + 2,
       kIdleReads},
      {"geo backfill",
       {"fill", "CREATE GEO INDEX gl ON t (loc)"},
       {"kvoril: background geo backfill complete: gl"},
       {{"geo backfill", "gl", ""}},
       kIdleWrites + 2,
       kIdleReads},
      {"a failed backfill drops its index and the next one runs",
       {"fill", "CREATE TABLE bad (PRIMARY KEY (id))", "badrow", "CREATE INDEX ib ON bad (v)",
        "CREATE INDEX ix ON t (v)"},
       {"kvoril: index backfill failed on ib: ", "kvoril: background index backfill complete: ix"},
       {{"index backfill", "ix", ""}},
       kIdleWrites + 1 + 2,
       kIdleReads},
      {"vector backfill in two pages",
       {"fill", "CREATE VECTOR INDEX vx ON t (emb) DIM 2 USING l2"},
       {"kvoril: background vector backfill complete: vx"},
       {{"vector backfill", "vx", ""}},
       kIdleWrites + 2,
       kIdleReads},
      {"search catch-up from no watermark",
       {"fill", "CREATE SEARCH INDEX sx ON t (body)", "catchup sx"},
       {"kvoril: background search catch-up complete: sx"},
       {{"search catch-up", "sx", ""}},
       kIdleWrites + 3,
       kIdleReads},
      {"an empty table completes in its first page",
       {"CREATE INDEX ix ON t (v)", "CREATE GEO INDEX gl ON t (loc)"},
       {"kvoril: background index backfill complete: ix",
        "kvoril: background geo backfill complete: gl"},
       {},
       kIdleWrites + 2,
       kIdleReads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerFixture fx(kWorkerOne);
    ASSERT_TRUE(fx.node);
    fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
    // Order matters: rows are written before the index is created, so its entries have to come
    // from the backfill and not from the inserts.
    for (const std::string& step : c.setup) {
      if (step == "fill") {
        fx.fill("t", 0, 3000);
      } else if (step.starts_with("catchup ")) {
        // As an open leaves an index behind its table.
        auto db = fx.node->db().write();
        // The prefix "catchup " is eight characters, so "catchup sx" gives "sx". The empty
        // watermark means there is no known starting point, and the catch-up reads the whole
        // table: three pages for 3000 rows.
        kvoril_engine::search::search_state(**db)->pending_catchups.emplace_back(step.substr(8),
                                                                                std::nullopt);
      } else if (step == "badrow") {
        // Appends raw bytes straight to the table's engine, past SQL and its encoding. The case
        // relies on the backfill of ib failing when it reaches this row.
        auto db = fx.node->db().write();
        auto& engine = *(*db)->table_engines().at("bad");
        auto w = engine.append_buffered(Node::Bytes{1, 2, 3}, engine.clock().now(),
                                        Node::Bytes{0xff, 0xfe});
        ASSERT_TRUE(w);
        ASSERT_TRUE(engine.pending(*w).sync());
      } else {
        fx.sql(step);
      }
    }
    const auto counts = fx.pass();
    // Fatal on purpose: the loop below indexes fx.lines by the expected count and would run past
    // the end if lines were missing.
    ASSERT_EQ(fx.lines.size(), c.lines.size()) << ::testing::PrintToString(fx.lines);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_TRUE(fx.lines[i].starts_with(c.lines[i])) << fx.lines[i];
    }
    EXPECT_EQ(fx.seen, c.jobs);
    EXPECT_EQ(counts.write_holds, c.writes);
    EXPECT_EQ(counts.read_holds, c.reads);
    // Every job handle has to be gone once the pass returns, on the failure path as well.
    EXPECT_TRUE(fx.registry->list().empty());
    // Finished passes are stamped; the tests that end in Stopped expect this figure to stay 0.
    EXPECT_GT(fx.node->last_maint_pass_secs(), 0u);
    // The queues were taken whole: the next pass is idle.
    fx.lines.clear();
    EXPECT_EQ(fx.pass().write_holds, kIdleWrites);
    EXPECT_TRUE(fx.lines.empty());
    auto db = fx.node->db().read();
    for (const auto& [name, def] : (*db)->catalog().indexes) {
      // For ib the expected value is true: if the catalog still lists an index whose backfill
      // failed, it must be marked as building and never appear complete. All others must be
      // finished.
      EXPECT_EQ(def.building, name == "ib") << name;
    }
    for (const auto& [name, def] : (*db)->catalog().geo_indexes) EXPECT_FALSE(def.building);
    if ((*db)->index_engines().contains("ix")) {
      auto entries = (*db)->index_engines().at("ix")->scan();
      ASSERT_TRUE(entries);
      // One entry per row: 3000 when the case began with "fill", otherwise 0. The empty() test
      // comes first so that setup[0] is not read from an empty list.
      EXPECT_EQ(entries->size(), c.setup.empty() || c.setup[0] != "fill" ? 0u : 3000u);
    }
  }
}

// The node is already stopping when the pass begins. Both indexes must still be queued afterwards,
// in creation order, and ix must still be marked as building, so that no unfinished index passes
// for a complete one.
TEST(MaintWorker, ABackfillCutShortByShutdownStaysQueued) {
  WorkerFixture fx(kWorkerOne);
  ASSERT_TRUE(fx.node);
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  fx.fill("t", 0, 3000);
  fx.sql("CREATE INDEX ix ON t (v)");
  fx.sql("CREATE INDEX iy ON t (v)");
  fx.node->shutdown();
  fx.pass(mw::PassEnd::Stopped);
  auto db = fx.node->db().read();
  EXPECT_EQ((*db)->pending_index_backfills(), (std::vector<std::string>{"ix", "iy"}));
  EXPECT_TRUE((*db)->catalog().indexes.at("ix").building);
}

TEST(MaintWorker, PlacementTicksAtMostEveryThirtySeconds) {
  WorkerFixture fx(kWorkerOne);
  ASSERT_TRUE(fx.node);
  // Each step is the time added before a pass and the ticks expected from it. After the first
  // tick, 0 + 29 s is too early and one more second makes 30, which is due. After that, 10 s is
  // too early, and 10 + 100 = 110 s gives a single tick: missed periods are not made up.
  const std::vector<std::pair<std::chrono::seconds, std::uint64_t>> steps = {
      {std::chrono::seconds(0), 1}, {std::chrono::seconds(0), 0},  {std::chrono::seconds(29), 0},
      {std::chrono::seconds(1), 1}, {std::chrono::seconds(10), 0}, {std::chrono::seconds(100), 1},
      {std::chrono::seconds(0), 0}};
  for (const auto& [advance, ticks] : steps) {
    fx.now += advance;
    EXPECT_EQ(fx.pass().placement_ticks, ticks);
  }
  // A poisoned clock lock skips the tick, nothing else.
  try {
    auto held = fx.node->next_placement_check.lock();
    // Unwinding destroys the guard while the exception is in flight, and that is what poisons the
    // lock. The catch below keeps the test itself running.
    throw base::ThreadStop("test");
  } catch (const base::ThreadStop&) {
  }
  // An hour makes a tick overdue, so a count of 0 can only come from the poisoned lock. The pass
  // must still end with Done, the default that pass() checks.
  fx.now += std::chrono::hours(1);
  EXPECT_EQ(fx.pass().placement_ticks, 0u);
}

TEST(MaintWorker, AFailedFlushBuildLeavesTheMemtableFrozenForTheNextPass) {
  kvoril_engine::exec::EngineOptions o;
  // Both limits are set very low so that 100 rows are enough to make a flush due and a few flushes
  // enough to make a compaction due.
  o.flush_threshold_bytes = 2048;
  o.l0_trigger = 2;
  // Passing options is what moves the database onto the FaultFs that the fault below needs.
  WorkerFixture fx(kWorkerOne, o);
  ASSERT_TRUE(fx.node);
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  fx.fill("t", 0, 100);

  // Readers count the rows throughout; none may ever miss one.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> short_reads{0};
  std::atomic<std::uint64_t> reads{0};
  // A joinable thread that is destroyed terminates the program, so from here to the join this test
  // uses no ASSERT of its own: an early return would skip the join.
  std::thread reader([&] {
    // These rows were in place before the thread started and nothing deletes them. Later inserts
    // can only raise the count, so any smaller result means rows vanished from view during a flush
    // or compaction.
    std::size_t want = 100;
    while (!done.load()) {
      auto db = fx.node->db().read();
      auto all = (*db)->table_engines().at("t")->scan();
      // A scan that fails counts as short too, so read errors are not lost on this thread.
      if (!all || all->size() < want) short_reads.fetch_add(1);
      reads.fetch_add(1);
    }
  });

  // Sticky, so it goes on failing across both passes until it is cleared. Just paths containing
  // ".sst" are hit, which breaks the building of sorted tables and leaves writes to other files
  // alone.
  fx.fs->add_fault({.ops = wop::kWrite, .sticky = true, .path_contains = ".sst"});
  fx.pass();
  fx.pass();  // the failing build is tried once per pass, never in a loop
  {
    auto db = fx.node->db().read();
    const auto& engine = *(*db)->table_engines().at("t");
    // The failed build must not have installed a table at any level. The rows are then still
    // served from memory, which the reader thread checks all the while.
    EXPECT_TRUE(engine.l0().empty());
    EXPECT_TRUE(engine.level_tables().empty());
  }
  fx.fs->clear_faults();
  // Nothing was written since the failure, so any table that appears now was built from the rows
  // that the failed passes left behind.
  fx.pass();
  {
    auto db = fx.node->db().read();
    const auto& engine = *(*db)->table_engines().at("t");
    // Either place will do, as the table may already have moved from level 0 to a lower level.
    EXPECT_FALSE(engine.l0().empty() && engine.level_tables().empty());
  }
  // More flushes, and the compaction they make due, in later passes.
  for (int round = 1; round <= 3; ++round) {
    fx.fill("t", round * 100, round * 100 + 100);
    fx.pass();
  }
  while (reads.load() < 10) std::this_thread::yield();
  done.store(true);
  reader.join();
  // Zero means something because the loop above waited until at least ten reads had been made.
  EXPECT_EQ(short_reads.load(), 0u);
  // The first 100 rows plus three rounds of 100, with ids 100 to 399.
  EXPECT_EQ(fx.rows("t"), 400u);
  {
    auto db = fx.node->db().read();
    EXPECT_FALSE((*db)->table_engines().at("t")->level_tables().empty());
  }
  // Even the two failed builds are expected to add nothing to the worker's log.
  for (const auto& line : fx.lines) ADD_FAILURE() << "unexpected line: " << line;
}

// Digest builds with the page and the bounded write try scripted.
struct DigestScript {
  WorkerFixture& fx;
  std::vector<std::string> paged;  // the table of every page call
  // Counts down by one per failed try, so 9 means that nine tries fail and the tenth goes on to
  // the real lock.
  int lock_failures = 0;           // bounded tries that fail from now on
  // Gets the running page number and decides the outcome: true completes the build, false asks for
  // another page, an error ends the attempt.
  std::function<Node::EResult<bool>(std::uint64_t page)> page;
  // Runs on across builds until a test sets it to 0, so a count that has not moved shows that no
  // page was tried.
  std::uint64_t pages = 0;

  // The lambdas capture this object and write into the fixture's env, so the script has to stay in
  // place for every pass run after it.
  explicit DigestScript(WorkerFixture& f) : fx(f) {
    fx.env.write_bounded = [this]() -> std::optional<Node::WriteGuard> {
      if (lock_failures > 0) {
        --lock_failures;
        return std::nullopt;
      }
      // Does not wait: if anything else holds the lock, this counts as a missed try.
      auto g = fx.node->db().try_write();
      if (!g) return std::nullopt;
      return std::move(*g);
    };
    fx.env.digest_page = [this](Database&, std::string_view table, std::uint64_t size) {
      EXPECT_EQ(size, 2048u);
      paged.emplace_back(table);
      ++pages;
      // Progress is reported after a page, so it is first visible in the next call: at page 65 (65
      // % 64 is 1) the registry shows "page 64". Page 1 also leaves 1 and is excluded because
      // nothing has been reported yet.
      if (pages % 64 == 1 && pages > 1) fx.look();  // what the previous page reported
      return page(pages);
    };
    // Turns off the recording at pauses, so that the job history holds just what the page calls
    // look up.
    fx.env.pause = [](std::chrono::milliseconds) {};
  }
};

TEST(MaintWorker, ContentDigestsAreBuiltForFullCopiesOnly) {
  {
    WorkerFixture fx(kWorkerOne);
    ASSERT_TRUE(fx.node);
    fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
    DigestScript script(fx);
    script.page = [](std::uint64_t) { return Node::EResult<bool>(true); };
    // No read beyond the idle two, so the decision falls before any lock is taken to list tables.
    EXPECT_EQ(fx.pass().read_holds, kIdleReads);  // a single member does not even list
    EXPECT_TRUE(script.paged.empty());
  }
  WorkerFixture fx(kWorkerThree);
  ASSERT_TRUE(fx.node);
  fx.sql("CREATE TABLE p (PRIMARY KEY (id))");
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  fx.fill("t", 0, 10);
  {
    // Pins p to two of the three members. This node is one of them, and the table must be skipped
    // all the same.
    auto db = fx.node->db().write();
    (*db)->catalog_mut().tables.at("p").pinned_nodes = {kWorkerSelf, "127.1.2.2:7001"};
  }
  fx.node->repairing.store(true);
  fx.pass();
  EXPECT_TRUE(fx.lines.empty());  // a running repair holds builds back
  // The clock has not moved since the pass that was held back, so the build below also shows that
  // waiting for a repair does not start a cooldown.
  fx.node->repairing.store(false);
  // The real build: the pinned table is skipped, the other one built and no longer idle.
  const auto counts = fx.pass();
  // The extra read is the listing of tables that need a digest.
  EXPECT_EQ(counts.read_holds, kIdleReads + 1);
  EXPECT_EQ(fx.lines, std::vector<std::string>{"kvoril: content digest built: t"});
  auto db = fx.node->db().read();
  EXPECT_FALSE(kvoril_engine::exec::repair::table_digest_idle(**db, "t"));
  EXPECT_TRUE(kvoril_engine::exec::repair::table_digest_idle(**db, "p"));
}

TEST(MaintWorker, DigestBuildsReportProgressYieldCoolDownAndStopAtTheCap) {
  WorkerFixture fx(kWorkerThree);
  ASSERT_TRUE(fx.node);
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  DigestScript script(fx);

  // Progress at every 64th page, completion at page 130.
  script.page = [](std::uint64_t n) { return Node::EResult<bool>(n == 130); };
  fx.pass();
  EXPECT_EQ(script.pages, 130u);
  EXPECT_EQ(fx.lines, std::vector<std::string>{"kvoril: content digest built: t"});
  EXPECT_EQ(fx.seen, (std::vector<JobSeen>{{"content-digest build", "t", "page 64"},
                                           {"content-digest build", "t", "page 128"}}));
  // Within the cooldown nothing is tried, however many passes run.
  fx.now += std::chrono::seconds(599);
  fx.pass();
  EXPECT_EQ(script.pages, 130u);

  // Nine missed locks and then one had: the count starts again; ten in a row yield.
  fx.lines.clear();
  // Makes exactly 600 s since the first build, so the end of the cooldown counts as due.
  fx.now += std::chrono::seconds(1);
  script.pages = 0;
  // Page 1 sets up nine failed tries, one below the limit of 10, and the tenth try gets the lock
  // for page 2. Page 2 sets up ten, which reaches the limit, so page 3 never runs and the count
  // stays at 2.
  script.page = [&](std::uint64_t n) {
    if (n == 1) script.lock_failures = 9;   // before page 2
    if (n == 2) script.lock_failures = 10;  // before page 3
    return Node::EResult<bool>(false);
  };
  fx.pass();
  EXPECT_EQ(script.pages, 2u);
  EXPECT_EQ(fx.lines, std::vector<std::string>{"kvoril: content digest build on t yielding (engine "
                                               "contended); resuming after cooldown"});

  // A bounded try that fails before the begin skips the table silently.
  fx.lines.clear();
  // Steps over the cooldown left by the attempt before; without this the pass would try nothing
  // and the checks would pass for the wrong reason.
  fx.now += std::chrono::seconds(600);
  // One miss is enough here. Before a build has begun there is no progress to protect, so the ten
  // tries allowed between pages do not apply.
  script.lock_failures = 1;
  fx.pass();
  EXPECT_EQ(script.pages, 2u);
  EXPECT_TRUE(fx.lines.empty());

  // A page error ends the attempt with its line.
  fx.now += std::chrono::seconds(600);
  script.page = [](std::uint64_t) -> Node::EResult<bool> {
    return std::unexpected(kvoril_engine::EngineError::cluster("disk on fire"));
  };
  fx.pass();
  ASSERT_EQ(fx.lines.size(), 1u);
  EXPECT_TRUE(fx.lines[0].starts_with("kvoril: content digest build failed on t: ")) << fx.lines[0];
  EXPECT_NE(fx.lines[0].find("disk on fire"), std::string::npos);

  // A build that never completes is dropped at 100000 pages and discarded.
  fx.lines.clear();
  fx.now += std::chrono::seconds(600);
  script.pages = 0;
  // Never reports completion, so the page cap alone can end this build.
  script.page = [](std::uint64_t) { return Node::EResult<bool>(false); };
  fx.pass();
  EXPECT_EQ(script.pages, 100000u);
  EXPECT_EQ(fx.lines, std::vector<std::string>{"kvoril: content digest build on t exceeded 100000 "
                                               "pages \u2014 dropping it (bug?)"});
  // Dropping a build must also release its job.
  EXPECT_TRUE(fx.registry->list().empty());
}

TEST(MaintWorker, ADigestBuildCutShortByShutdownKeepsItsProgress) {
  WorkerFixture fx(kWorkerThree);
  ASSERT_TRUE(fx.node);
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  DigestScript script(fx);
  // A build far from its end: the node is told to stop during its third page.
  script.page = [&](std::uint64_t n) {
    // The stop arrives inside a page call. That page returns normally, and the stop has to be
    // noticed before a fourth page begins.
    if (n == 3) fx.node->shutdown();
    return Node::EResult<bool>(false);
  };
  fx.pass(mw::PassEnd::Stopped);
  EXPECT_EQ(script.pages, 3u);
  // Being stopped is neither a failure nor a yield, so nothing is logged, and the pass is not
  // stamped as finished.
  EXPECT_TRUE(fx.lines.empty()) << ::testing::PrintToString(fx.lines);
  EXPECT_TRUE(fx.registry->list().empty());
  EXPECT_EQ(fx.node->last_maint_pass_secs(), 0u);
}

TEST(MaintWorker, APoisonedLocalLockEndsTheWorkerWithOneLine) {
  WorkerFixture fx(kWorkerOne);
  ASSERT_TRUE(fx.node);
  testing::poison(fx.node->db());
  fx.pass(mw::PassEnd::Stopped);
  // The search catch-up is named because it is the pass's first step to take the local lock. One
  // line, not one per step, shows that the pass ended there.
  EXPECT_EQ(fx.lines,
            std::vector<std::string>{"kvoril: maintenance search catch-up stopped: local lock is "
                                     "poisoned; the maintenance thread ends"});
  EXPECT_EQ(fx.node->last_maint_pass_secs(), 0u);
}

// An embedder that records its batches and, inside each call, whether the node's local lock was
// free, and that can run a step there as a concurrent statement would.
class LockProbeEmbedder final : public kvoril_engine::embed::Embedder {
 public:
  explicit LockProbeEmbedder(Node& node) : node_(node) {}
  std::string debug_string() const override { return "LockProbeEmbedder"; }
  std::expected<std::vector<std::vector<float>>, kvoril_engine::error::EngineError> embed(
      const std::vector<std::string>& texts) const override {
    // Recorded before the failure check below, so failed calls count as well. embed() is const,
    // which is why the recording fields are mutable.
    batches.push_back(texts);
    // If the worker held the lock during the call, this try would run out after 50 ms. When it
    // succeeds, its guard is a temporary that is gone by the end of the condition, so the hook on
    // the next line can take the lock itself.
    if (!node_.local_write_bounded(std::chrono::milliseconds(50))) ++calls_under_lock;
    // The exchange empties the hook before running it, so it fires for one batch and later batches
    // go through undisturbed.
    if (during) std::exchange(during, nullptr)(texts);
    if (fail) {
      return std::unexpected(kvoril_engine::error::EngineError::unsupported("provider down"));
    }
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Four values, to match dim() and the DIM 4 of the indexes. For example "text 7" at position
      // 7 gives {6, 7, 1, 0}.
      out.push_back({static_cast<float>(texts[i].size()), static_cast<float>(i), 1.0f, 0.0f});
    }
    return out;
  }
  std::size_t dim() const override { return 4; }

  mutable std::vector<std::vector<std::string>> batches;
  mutable int calls_under_lock = 0;
  mutable std::function<void(const std::vector<std::string>&)> during;
  bool fail = false;

 private:
  // A plain reference: the embedder is handed to the database inside this node, and a shared_ptr
  // back to the node would be a cycle that keeps both alive.
  Node& node_;
};

TEST(MaintWorker, EmbeddingDrainCallsTheProviderWithTheLockFree) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing provider" : "healthy provider");
    WorkerFixture fx(kWorkerOne);
    ASSERT_TRUE(fx.node);
    auto embedder = std::make_shared<LockProbeEmbedder>(*fx.node);
    embedder->fail = fail;
    {
      auto db = fx.node->db().write();
      (*db)->set_embedder(embedder);
    }
    fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
    std::string insert = "INSERT INTO t (id, body) VALUES ";
    for (int i = 0; i < 40; ++i) {
      insert += (i > 0 ? ", (" : "(") + std::to_string(i) + ", 'text " + std::to_string(i) + "')";
    }
    fx.sql(insert);
    // Created after the rows, so all 40 are queued for embedding at once.
    fx.sql("CREATE VECTOR INDEX e ON t (body) DIM 4 USING l2 EMBED");
    auto queued = [&] {
      auto db = fx.node->db().read();
      return kvoril_engine::vector::pending_embed_indexes(**db);
    };
    // The member's statements leave the queue to the worker.
    EXPECT_TRUE(embedder->batches.empty());
    ASSERT_EQ(queued(), std::vector<std::string>{"e"});

    // A statement changes a row of the first batch while the provider works on it.
    std::string changed;
    embedder->during = [&](const std::vector<std::string>& texts) {
      changed = texts.front();
      // Plays the part of a concurrent statement. It can get the lock only because the worker let
      // go of it before calling the provider.
      auto db = fx.node->local_write_bounded(std::chrono::milliseconds(50));
      ASSERT_TRUE(db);
      // The texts were made from the ids, so cutting the five characters of "text " off "text 12"
      // leaves the key 12.
      const std::string id = changed.substr(std::string("text ").size());
      auto st = kvoril_sql::parser::parse("UPDATE t SET body = 'changed' WHERE id = " + id);
      ASSERT_TRUE(st);
      ASSERT_TRUE((**db)->execute_statement(std::move(*st)));
    };
    const auto counts = fx.pass();
    EXPECT_EQ(embedder->calls_under_lock, 0);
    // Declared after fx, so this guard is released before the fixture shuts the node down.
    auto db = fx.node->db().read();
    const auto* state = kvoril_engine::vector::vector_state(**db);
    ASSERT_NE(state, nullptr);
    const auto& graph = state->vector_graphs.at("e");
    std::vector<std::size_t> sizes;
    for (const auto& b : embedder->batches) sizes.push_back(b.size());
    if (fail) {
      // One call, nothing applied, every row still queued; the back-off holds the next pass.
      EXPECT_EQ(sizes, std::vector<std::size_t>{32});
      EXPECT_EQ(graph.live(), 0u);
      // The update ran in this case too, but it replaces the text of a row that was already
      // queued, so the count stays at 40.
      EXPECT_EQ(state->embed_queue.at("e").size(), 40u);
      EXPECT_EQ(counts.write_holds, kIdleWrites + 3);  // peek, failure, save
      continue;
    }
    // Each batch is peeked and applied under its own hold; the changed row stays queued and is
    // sent again, in key order, with its new text; the graph is saved once.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 9}));
    EXPECT_EQ(embedder->batches.back().front(), "changed");
    EXPECT_EQ(changed, embedder->batches.front().front());
    // Two batches at two holds each are 4, the empty peek makes 5 and the save 6, so 14 holds with
    // the idle 8.
    EXPECT_EQ(counts.write_holds, kIdleWrites + 2 * 2 + 1 + 1);  // the last peek finds nothing
    EXPECT_EQ(counts.read_holds, kIdleReads);
    EXPECT_EQ(graph.live(), 40u);
    EXPECT_TRUE(kvoril_engine::vector::pending_embed_indexes(**db).empty());
    EXPECT_FALSE(graph.dirty());
    EXPECT_TRUE(std::filesystem::exists(
        kvoril_engine::vector::vector_snapshot_path((**db).data_dir(), "e")));
  }
}

TEST(MaintWorker, ALockPoisonedDuringTheProviderCallEndsTheDrainWithOneLine) {
  WorkerFixture fx(kWorkerOne);
  ASSERT_TRUE(fx.node);
  auto embedder = std::make_shared<LockProbeEmbedder>(*fx.node);
  {
    auto db = fx.node->db().write();
    (*db)->set_embedder(embedder);
  }
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  fx.sql("INSERT INTO t (id, body) VALUES (1, 'one'), (2, 'two')");
  fx.sql("CREATE VECTOR INDEX e ON t (body) DIM 4 USING l2 EMBED");
  // The lock is sound when the batch is read and poisoned when the worker comes back to apply the
  // vectors. The worker must notice this on taking the lock again and not call the provider a
  // second time.
  embedder->during = [&](const std::vector<std::string>&) { testing::poison(fx.node->db()); };
  fx.pass(mw::PassEnd::Stopped);
  EXPECT_EQ(embedder->batches.size(), 1u);
  EXPECT_EQ(fx.lines,
            std::vector<std::string>{"kvoril: maintenance embedding drain stopped: local lock is "
                                     "poisoned; the maintenance thread ends"});
}

TEST(MaintWorker, TheThreadPassesWhileTheNodeLivesAndEndsWithIt) {
  WorkerFixture fx(kWorkerOne);
  ASSERT_TRUE(fx.node);
  // Holds the node weakly, so the thread does not keep it alive by itself. This test uses the real
  // sleeps and clock, not the fixture's env.
  std::thread worker([weak = std::weak_ptr<Node>(fx.node)] { mw::run_worker(weak); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fx.node->last_maint_pass_secs() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT and not ASSERT, as a return here would skip the join and terminate the program.
  EXPECT_GT(fx.node->last_maint_pass_secs(), 0u);
  const auto dropped = std::chrono::steady_clock::now();
  fx.node->shutdown();
  // Drops the test's reference, and the fixture's destructor then finds a null node. The thread
  // must end promptly from here.
  fx.node.reset();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(2));
}

// Builds its node by hand because the fixture installs a registry at once, and the first check
// needs a node without one.
TEST(NodeMaint, JobsAreRegisteredOnceARegistryIsInstalled) {
  testing::TempDir dir;
  auto db = Database::open_with_options(dir.path, {});
  ASSERT_TRUE(db);
  auto made = Node::create(std::move(*db), testing::config_for(kWorkerSelf, kWorkerOne));
  ASSERT_TRUE(made);
  std::shared_ptr<Node> node = *made;
  EXPECT_FALSE(node->maint_start("compaction"));
  auto first = std::make_shared<maint::MaintRegistry>(nullptr);
  node->set_maintenance_registry(first);
  node->set_maintenance_registry(std::make_shared<maint::MaintRegistry>(nullptr));
  // The first registry stays in place; the second call changes nothing.
  EXPECT_EQ(node->maintenance_registry(), first);
  auto a = node->maint_start("compaction");
  auto b = node->maint_start("index backfill", "ix");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->id(), a->id() + 1);
  auto rows = first->list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "compaction");
  EXPECT_EQ(rows[0].target, "");
  EXPECT_EQ(rows[1].target, "ix");
  // Destroying the handle is what takes the job off the list.
  a.reset();
  EXPECT_EQ(first->list().size(), 1u);

  // The data size: measured and kept; a writer holding the lock past the read bound leaves the
  // kept figure as it was.
  auto measured = node->local_data_bytes_fresh();
  ASSERT_TRUE(measured);
  EXPECT_EQ(node->cached_data_bytes.load(), *measured);
  node->cached_data_bytes.store(77);
  {
    // The write guard is held by this same thread, so a read that waited without a limit would
    // never return. It has to give up and report no value.
    auto held = node->db().write();
    EXPECT_EQ(node->local_data_bytes_fresh(), std::nullopt);
  }
  EXPECT_EQ(node->cached_data_bytes.load(), 77u);

  // The ticks: nothing to do without search indexes; a poisoned lock is the cluster error.
  EXPECT_TRUE(node->search_refresh_tick());
  node->vector_checkpoint_tick();
  testing::poison(node->db());
  auto tick = node->search_refresh_tick();
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error().to_string(),
            kvoril_engine::EngineError::cluster("local lock poisoned").to_string());
  // This tick has no result to carry an error, so on a poisoned lock it must simply return.
  node->vector_checkpoint_tick();
  node->shutdown();
}

TEST(NodeMaint, TheSearchTickRaisesAWatermarkHeldBelowAnIndexChangeOnceNothingHoldsIt) {
  WorkerFixture fx(kWorkerOne);
  ASSERT_TRUE(fx.node);
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  EXPECT_TRUE(fx.node->search_refresh_tick());
  {
    // Sets the held watermark directly, with no index change in progress, so the next tick finds
    // nothing that still needs it.
    auto db = fx.node->db().write();
    (*db)->held_watermarks_mut()["t"] = Hlc{5000, 0};
  }
  ASSERT_TRUE(fx.node->search_refresh_tick());
  auto db = fx.node->db().read();
  // The held entry has to go and its value has to become the applied watermark; losing either half
  // would leave the table's watermark wrong.
  EXPECT_TRUE((*db)->held_watermarks().empty());
  EXPECT_EQ((*db)->applied_watermarks().at("t"), (Hlc{5000, 0}));
}

TEST(NodeMaint, ShutdownWaitsForTheBacklogAtMostTwentySecondsAndNeverBlocksOnTheLock) {
  WorkerFixture fx(kWorkerOne);
  ASSERT_TRUE(fx.node);
  struct Case {
    std::string name;
    bool drains;
    bool lock_busy;
    bool want;
    std::vector<std::string> lines;
    std::chrono::milliseconds slept;
  };
  // A backlog that stays costs a log line but not the result: the answer is still true. A busy
  // lock gives false after 40 tries of 250 ms, which add up to the 10000 ms expected.
  const std::vector<Case> cases = {
      {"empty backlog", true, false, true, {}, std::chrono::milliseconds(0)},
      {"backlog that never drains",
       false,
       false,
       true,
       {"kvoril: shutdown with maintenance backlog \u2014 next open replays it"},
       std::chrono::milliseconds(0)},
      {"busy lock", true, true, false, {}, std::chrono::milliseconds(10000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    std::chrono::milliseconds slept{0};
    std::vector<std::chrono::milliseconds> drained;
    mw::ShutdownEnv env;
    env.log = [&](const std::string& line) { lines.push_back(line); };
    env.sleep = [&](std::chrono::milliseconds d) { slept += d; };
    env.drain = [&](std::chrono::milliseconds limit) {
      drained.push_back(limit);
      return c.drains;
    };
    std::optional<Node::WriteGuard> held;
    // Taken by the thread that then calls prepare_shutdown, so a blocking lock would hang the
    // test. The guard is released at the end of each round.
    if (c.lock_busy) held.emplace(fx.node->db().write());
    EXPECT_EQ(mw::prepare_shutdown(*fx.node, env), c.want);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(slept, c.slept);
    // The backlog is waited for exactly once with the 20 s limit, also when the lock turns out to
    // be busy.
    EXPECT_EQ(drained, std::vector<std::chrono::milliseconds>{std::chrono::seconds(20)});
  }
  // The real backlog of an idle node is empty: no wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fx.node->prepare_shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(NodeMaint, CheckpointTickAndShutdownSaveChangedVectorGraphs) {
  WorkerFixture fx(kWorkerOne);
  ASSERT_TRUE(fx.node);
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  fx.sql("CREATE VECTOR INDEX vx ON t (emb) DIM 2 USING l2");
  fx.pass();  // the worker builds the new index
  const auto dirty = [&] {
    auto db = fx.node->db().read();
    return kvoril_engine::vector::has_dirty_vector_indexes(**db);
  };
  // The index is already built, so these inserts change its graph directly and leave it unsaved.
  fx.fill("t", 0, 10);
  ASSERT_TRUE(dirty());
  fx.node->vector_checkpoint_tick();
  EXPECT_FALSE(dirty());
  // The tick has just saved everything, so new changes are needed for the shutdown to have
  // something to save.
  fx.fill("t", 10, 20);
  ASSERT_TRUE(dirty());
  EXPECT_TRUE(fx.node->prepare_shutdown());
  EXPECT_FALSE(dirty());
}

}  // namespace
}  // namespace kvoril_cluster::node
