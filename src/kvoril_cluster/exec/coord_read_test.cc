// Reads through the Coordinator: when this member answers alone, the access paths a WHERE
// picks (and the filter applied again to what they fetch), the cluster answers against the
// local ones on the same rows, keyset paging, and whether a WHERE is a point lookup.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "kvoril_cluster/exec/coord_testing.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_cluster::exec {
namespace {

using namespace coord_testing;  // NOLINT(build/namespaces)
namespace kx = kvoril_engine::exec;

// Holds the write side of the member's local lock on another thread until `release` is set
// or `longest` has passed; returns once the lock is held.
class CoWriter {
 public:
  CoWriter(node::Node& node, std::chrono::milliseconds longest) {
    std::promise<void> held;
    auto taken = held.get_future();
    thread_ = std::thread([&node, longest, this, held = std::move(held)]() mutable {
      auto guard = node.db().write();
      held.set_value();
      auto until = std::chrono::steady_clock::now() + longest;
      while (!release_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    taken.wait();
  }
  ~CoWriter() {
    release_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST(CoordLocalService, AnsweredAloneOnlyAtOneOnATableHeldInFullWithTheLockFree) {
  struct Case {
    const char* what;
    std::uint8_t level;
    bool held_here;  // the table is pinned to this member and the peer, else to the peer alone
    bool writer;     // a writer holds the local lock past the bounded wait
    bool local;      // the row reads are served without asking the peer
    bool counted;    // count_rows answers from this member's copy
  };
  const std::vector<Case> cases = {
      {"ONE on a table held in full", 0, true, false, true, true},
      {"the node's default level, which is ONE", 3, true, false, false, false},
      {"QUORUM", 1, true, false, false, false},
      {"ONE on a table this member does not hold", 0, false, false, false, false},
      {"ONE while a writer holds the lock", 0, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    co_empty_replica(peer);
    CoSetup setup{{"CREATE TABLE t (PRIMARY KEY (id))"}, {peer.address()}, std::nullopt};
    setup.pin = c.held_here ? std::vector<std::string>{std::string(kCoSelf), peer.address()}
                            : std::vector<std::string>{peer.address()};
    setup.read_default = node::ConsistencyByte::One;
    CoMember m(setup);
    m.store("t", co_row(1, {{"v", "a"}}));
    m.store("t", co_row(2, {{"v", "b"}}));
    Coordinator co = m.at(c.level);

    std::optional<std::uint64_t> counted;
    {
      std::optional<CoWriter> writer;
      if (c.writer) writer.emplace(*m.node, std::chrono::seconds(10));
      auto n = co.count_rows("t");
      ASSERT_TRUE(n) << n.error().to_string();
      counted = *n;
    }
    EXPECT_EQ(counted.has_value(), c.counted);
    if (c.counted) EXPECT_EQ(*counted, 2u);
    EXPECT_EQ(peer.received().size(), 0u) << "count_rows never asks a peer";

    // The cluster path asks the peer, whose copy is empty: a full read still gives this
    // member's rows only when it reads them here.
    std::optional<CoWriter> writer;
    if (c.writer) writer.emplace(*m.node, std::chrono::milliseconds(2500));
    auto rows = co.matching_rows("t", nullptr);
    writer.reset();
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(co_count(peer, Request::ScanPage::kOp) == 0, c.local);
    EXPECT_EQ(co_ids(*rows),
              c.held_here ? (std::vector<std::int64_t>{1, 2}) : std::vector<std::int64_t>{});
    // The writer is gone by now: ONE on a table held here is served locally again.
    const std::size_t before = peer.received().size();
    auto count = co.count_matching("t", nullptr);
    ASSERT_TRUE(count) << count.error().to_string();
    ASSERT_TRUE(*count);
    EXPECT_EQ(**count, c.held_here ? 2u : 0u);
    EXPECT_EQ(peer.received().size() == before, c.local || c.writer);
  }
}

// Whether the thread of this process is asleep, as /proc tells.
bool thread_sleeps(int tid) {
  if (tid == 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A read this member serves alone holds the local lock only while it takes its view: the
// member's writers go on beside it, the read answers the rows of its start, what its callback
// reads of another table is read as it stands, and a DROP of the table waits for it.
TEST(CoordLocalService, AReadServedHereLetsWritersOnAndAnswersItsStart) {
  using Read = std::function<std::uint64_t(Coordinator&, Coordinator&)>;
  auto rows_of = [](Coordinator::R<Coordinator::RowList> r) {
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? static_cast<std::uint64_t>(r->size()) : 0u;
  };
  struct Case {
    const char* what;
    Read read;
    // A DROP queued behind the read holds the write side, so the callback's own reads of the
    // member would wait for it as they did while the read held the lock: not with a callback.
    bool drop = true;
  };
  const std::vector<Case> cases = {
      {"count_rows",
       [](Coordinator& co, Coordinator&) {
         auto n = co.count_rows("t");
         EXPECT_TRUE(n && *n);
         return n && *n ? **n : 0u;
       }},
      {"count_matching",
       [](Coordinator& co, Coordinator&) {
         CoWhere w("v <> 'z'");
         auto n = co.count_matching("t", w.get());
         EXPECT_TRUE(n && *n);
         return n && *n ? **n : 0u;
       }},
      {"matching_rows",
       [&](Coordinator& co, Coordinator&) { return rows_of(co.matching_rows("t", nullptr)); }},
      {"distinct_values",
       [](Coordinator& co, Coordinator&) {
         auto v = co.distinct_values("t", "v", nullptr);
         EXPECT_TRUE(v && *v);
         return v && *v ? static_cast<std::uint64_t>((*v)->size()) : 0u;
       }},
      {"fold_rows reading another table in its callback",
       [](Coordinator& co, Coordinator& other) {
         std::uint64_t n = 0;
         auto done = co.fold_rows("t", nullptr, nullptr, [&](Doc) -> Coordinator::R<void> {
           ++n;
           auto u = other.count_rows("u");
           EXPECT_TRUE(u && *u) << (u ? "" : u.error().to_string());
           if (u && *u) EXPECT_EQ(**u, 1u) << "the other table as it stands";
           return {};
         });
         EXPECT_TRUE(done) << (done ? "" : done.error().to_string());
         return n;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE u (PRIMARY KEY (id))"},
                {},
                std::nullopt});
    m.store("t", co_row(1, {{"v", "a"}}));
    m.store("t", co_row(2, {{"v", "b"}}));
    m.store("u", co_row(1, {{"v", "a"}}));
    Coordinator co = m.at(0), other = m.at(0);
    kx::Database& db = **m.node->db().write();

    // Once the read has its view, a replica write into the table it reads and the start of a
    // DROP of that table, each from another thread.
    bool wrote = false, drop_waits = false;
    std::atomic<bool> at_gate{false}, dropped{false};
    std::atomic<int> dropper_tid{0};
    std::thread dropper;
    db.gate_wait_probe = [&] { at_gate.store(true); };
    bool fired = false;
    db.view_read_probe = [&] {
      if (std::exchange(fired, true)) return;
      std::thread([&] {
        if (!m.node->local_write_bounded(std::chrono::milliseconds(500))) return;
        m.store("t", co_row(3, {{"v", "c"}}));
        wrote = true;
      }).join();
      if (!c.drop) return;
      dropper = std::thread([&] {
        dropper_tid.store(static_cast<int>(::gettid()));
        auto st = kvoril_sql::parser::parse("DROP TABLE t");
        ASSERT_TRUE(st);
        auto guard = m.node->db().write();
        EXPECT_TRUE((**guard).execute_statement(std::move(*st)));
        dropped.store(true);
      });
      // The DROP has reached the statement gate once its thread sleeps after the gate's probe.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until && !dropped.load()) {
        if (at_gate.load() && thread_sleeps(dropper_tid.load())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      drop_waits = at_gate.load() && !dropped.load();
    };
    const std::uint64_t got = c.read(co, other);
    EXPECT_TRUE(wrote) << "the member's writer was held by the read";
    EXPECT_EQ(got, 2u) << "the read answers the rows of its start";
    db.gate_wait_probe = nullptr;
    db.view_read_probe = nullptr;
    if (!c.drop) continue;
    EXPECT_TRUE(drop_waits) << "the DROP went ahead of the running read";
    ASSERT_TRUE(dropper.joinable());
    dropper.join();
    EXPECT_TRUE(dropped.load());
  }
}

TEST(CoordChain, KeyPathsFetchByKeyAndFilterTheNewestVersion) {
  struct Case {
    std::string where;
    std::vector<std::int64_t> ids;
    std::size_t point_reads;  // Get requests the peer saw
    std::size_t scans;        // ScanPage requests the peer saw
  };
  // More keys than point reads are worth: one gather restricted to them.
  std::string many = "id IN (";
  for (int id = 300; id >= 1; --id) many += std::to_string(id) + (id > 1 ? ", " : ")");
  // Row 5 was 'a' when a client looked; its newest version is 'b'.
  const std::vector<Case> cases = {
      {many + " AND v = 'a'", {1, 3}, 0, 1},
      {"id = 5 AND v = 'a'", {}, 1, 0},
      {"id = 5 AND v = 'b'", {5}, 1, 0},
      {"id IN (3, 1, 3)", {1, 3}, 2, 0},
      {"id IN (5, 1) AND v = 'a'", {1}, 2, 0},
      {"id = 9", {}, 1, 0},
      {"v = 'a'", {1, 3}, 0, 1},
      // A Float equal to an Int key finds the row under either kind's key; one that no Int
      // equals reads its own key alone.
      {"id = 5.0", {5}, 2, 0},
      {"id IN (3.0, 1) AND v = 'a'", {1, 3}, 3, 0},
      {"id = 5.5", {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where.substr(0, 40));
    Peer peer;
    co_empty_replica(peer);
    CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"},
                {peer.address()},
                std::vector<std::string>{std::string(kCoSelf), peer.address()}});
    m.store("t", co_row(1, {{"v", "a"}}));
    m.store("t", co_row(3, {{"v", "a"}}));
    m.store("t", co_row(5, {{"v", "a"}}));
    m.store("t", co_row(5, {{"v", "b"}}));
    CoWhere where(c.where);
    auto rows = m.at(1).matching_rows("t", where.get());
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(co_ids(*rows), c.ids);
    EXPECT_EQ(co_count(peer, Request::Get::kOp), c.point_reads);
    EXPECT_EQ(co_count(peer, Request::ScanPage::kOp), c.scans);
    // Duplicates in the key list are read once, in ascending key order.
    std::vector<Bytes> asked;
    for (const auto& r : peer.received()) {
      if (const auto* get = std::get_if<Request::Get>(&r.kind)) asked.push_back(get->key);
    }
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end());
  }
}

// Statements run as the engine runs them on this coordinator: a Float equal to an Int key finds
// the row to read, change or delete.
TEST(CoordChain, AFloatEqualToAnIntKeyReachesTheRowInEveryStatement) {
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"}, {}, std::nullopt});
  for (std::int64_t id = 1; id <= 3; ++id) m.store("t", co_row(id, {{"v", "a"}}));
  Coordinator co = m.at(1);
  struct Case {
    const char* sql;
    std::uint64_t answered;  // rows returned or affected
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t WHERE id = 2.0", 1},
      {"UPDATE t SET v = 'b' WHERE id = 2.0", 1},
      {"UPDATE t SET v = 'c' WHERE id IN (1.0, 9)", 1},
      {"DELETE FROM t WHERE id = 3.0", 1},
  };
  for (const auto& c : cases) {
    auto st = kvoril_sql::parser::parse(c.sql);
    ASSERT_TRUE(st) << c.sql;
    auto out = kx::run(*st, co);
    ASSERT_TRUE(out) << c.sql << ": " << out.error().to_string();
    const std::uint64_t n =
        out->rows_value() ? out->rows_value()->rows.size() : *out->affected_value();
    EXPECT_EQ(n, c.answered) << c.sql;
  }
  EXPECT_EQ(m.local_row("t", 1), "v=c");
  EXPECT_EQ(m.local_row("t", 2), "v=b");
  EXPECT_EQ(m.local_row("t", 3), "none");
}

TEST(CoordChain, ALimitWithoutFilterOrOrderGoesToTheGatherAndZeroAsksNobody) {
  Peer peer;
  co_empty_replica(peer);
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"},
              {peer.address()},
              std::vector<std::string>{std::string(kCoSelf), peer.address()}});
  for (std::int64_t id = 1; id <= 5; ++id) m.store("t", co_row(id, {{"v", "x"}}));
  Coordinator co = m.at(1);

  auto none = co.matching_rows_ordered("t", nullptr, std::nullopt, 0);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(peer.received().size(), 0u);

  auto two = co.matching_rows_ordered("t", nullptr, std::nullopt, 2);
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(co_ids(two->first), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(two->second);
  EXPECT_EQ(co_count(peer, Request::ScanPage::kOp), 1u);

  // With an order and no local service, every matching row comes back for the runner to sort.
  const kx::OrderRequest order{"v", true, true};
  CoWhere where("id > 1");
  auto ordered = co.matching_rows_ordered("t", where.get(), order, 10'001);
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  EXPECT_EQ(co_ids(ordered->first), (std::vector<std::int64_t>{2, 3, 4, 5}));
  EXPECT_FALSE(ordered->second);

  // A limited filter by key list keeps the first n rows in key order.
  CoWhere keys("id IN (4, 2, 5)");
  auto cut = co.matching_rows_ordered("t", keys.get(), std::nullopt, 2);
  ASSERT_TRUE(cut) << cut.error().to_string();
  EXPECT_EQ(co_ids(cut->first), (std::vector<std::int64_t>{2, 4}));
}

// The cluster paths (QUORUM on a single member) must answer what the local service (ONE) does
// over the same rows, NULLs and missing columns included.
TEST(CoordChain, ClusterAnswersMatchTheLocalOnes) {
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"}, {}, std::nullopt});
  m.store("t", co_row(1, {{"v", "a"}, {"w", "x"}}));
  m.store("t", co_row(2, {{"v", "b"}}));
  m.store("t", co_row(3, {{"v", "null"}, {"w", "x"}}));
  m.store("t", co_row(4, {{"w", "y"}}));
  m.store("t", co_row(5, {{"v", "a"}}));
  Coordinator local = m.at(0), cluster = m.at(1);
  for (const char* where : {"", "w = 'x'", "v = 'a' OR id = 4", "id IN (2, 3)", "id = 3",
                            "id = 3.0", "id IN (2.0, 5)"}) {
    SCOPED_TRACE(where);
    std::optional<CoWhere> w;
    if (*where != '\0') w.emplace(where);
    const kx::Expr* filter = w ? w->get() : nullptr;

    auto a = local.count_matching("t", filter), b = cluster.count_matching("t", filter);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    auto da = local.distinct_values("t", "v", filter),
         db = cluster.distinct_values("t", "v", filter);
    ASSERT_TRUE(da && db) << (db ? "" : db.error().to_string());
    EXPECT_EQ(*da, *db);
    auto ra = local.matching_rows("t", filter), rb = cluster.matching_rows("t", filter);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(co_ids(*ra), co_ids(*rb));

    // A fold sees the same documents, and the one-part parallel fold the same again.
    std::vector<std::string> fa, fb;
    ASSERT_TRUE(local.fold_rows("t", filter, nullptr, [&](Doc d) -> Coordinator::R<void> {
      fa.push_back(CoMember::co_fields(d));
      return {};
    }));
    ASSERT_TRUE(cluster.fold_rows("t", filter, nullptr, [&](Doc d) -> Coordinator::R<void> {
      fb.push_back(CoMember::co_fields(d));
      return {};
    }));
    EXPECT_EQ(fa, fb);
  }
}

TEST(CoordChain, CollectedRowsReachTheSinkDecodedUntilItFails) {
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"}, {}, std::nullopt});
  for (std::int64_t id = 1; id <= 4; ++id) m.store("t", co_row(id, {{"v", std::to_string(id)}}));
  std::vector<std::string> seen;
  auto sink = [&](kx::RawRow row) -> Coordinator::R<void> {
    const auto* doc = std::get_if<Doc>(&row);
    if (doc == nullptr) return std::unexpected(kvoril_engine::EngineError::cluster("raw bytes"));
    seen.push_back(CoMember::co_fields(*doc));
    if (seen.size() == 2) return std::unexpected(kvoril_engine::EngineError::cluster("sink full"));
    return {};
  };
  const kx::Projection projection = {"v"};
  auto r = m.at(1).collect_rows_raw("t", nullptr, std::nullopt, std::nullopt, &projection, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cluster error: sink full");
  EXPECT_EQ(seen, (std::vector<std::string>{"v=1", "v=2"}));
}

// The gather judges the quorum after its sink saw every row: counts, distinct values and folds
// answer the quorum error, never what they saw of this member's rows.
TEST(CoordChain, AMissedQuorumGivesNoPartialAnswer) {
  Peer b, c;
  const std::vector<std::string> gone = {b.address(), c.address()};
  b.stop();
  c.stop();
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"}, gone, std::nullopt});
  for (std::int64_t id = 1; id <= 3; ++id) m.store("t", co_row(id, {{"v", "x"}}));
  Coordinator co = m.at(1);
  auto text = [](const auto& r) { return r ? std::string("answered") : r.error().to_string(); };
  const std::string refused = "cluster error: read quorum not met: 1/2 members responded (";
  std::uint64_t folded = 0;
  for (const std::string got :
       {text(co.count_matching("t", nullptr)), text(co.distinct_values("t", "v", nullptr)),
        text(co.matching_rows("t", nullptr)),
        text(co.fold_rows("t", nullptr, nullptr, [&](Doc) -> Coordinator::R<void> {
          ++folded;
          return {};
        }))}) {
    EXPECT_TRUE(got.starts_with(refused)) << got;
  }
  EXPECT_FALSE(kvoril_engine::scan_meter::retain_free());
  // At ONE the same member answers alone.
  auto n = m.at(0).count_matching("t", nullptr);
  ASSERT_TRUE(n && *n) << (n ? "" : n.error().to_string());
  EXPECT_EQ(**n, 3u);
}

// One part of a fold that records its rows and whether they were charged to the row budget.
class CoPart : public kx::ParFoldPart {
 public:
  CoPart(std::vector<std::string>& seen, bool& free_seen, std::uint64_t& done_with)
      : seen_(seen), free_seen_(free_seen), done_with_(done_with) {}
  Coordinator::R<void> row(kx::RawRow row) override {
    const auto* doc = std::get_if<Doc>(&row);
    if (doc == nullptr) return std::unexpected(kvoril_engine::EngineError::cluster("raw bytes"));
    seen_.push_back(CoMember::co_fields(*doc));
    free_seen_ = kvoril_engine::scan_meter::retain_free();
    if (seen_.size() == 3 && fail_third) {
      return std::unexpected(kvoril_engine::EngineError::cluster("part refused"));
    }
    return {};
  }
  Coordinator::R<void> done(std::uint64_t consumed) override {
    done_with_ = consumed;
    return {};
  }
  bool fail_third = false;

 private:
  std::vector<std::string>& seen_;
  bool& free_seen_;
  std::uint64_t& done_with_;
};

class CoFold : public kx::ParFold {
 public:
  explicit CoFold(bool retains, bool fail_third = false)
      : retains_(retains), fail_third_(fail_third) {}
  std::unique_ptr<kx::ParFoldPart> part(std::size_t index) override {
    parts.push_back(index);
    auto p = std::make_unique<CoPart>(seen, free_seen, done_with);
    p->fail_third = fail_third_;
    return p;
  }
  bool retains() const override { return retains_; }
  std::vector<std::size_t> parts;
  std::vector<std::string> seen;
  bool free_seen = false;
  std::uint64_t done_with = 0;

 private:
  bool retains_;
  bool fail_third_;
};

TEST(CoordFold, TheClusterParallelFoldIsOnePartOnTheCallingThread) {
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"}, {}, std::nullopt});
  for (std::int64_t id = 1; id <= 4; ++id) m.store("t", co_row(id, {{"v", std::to_string(id)}}));
  CoWhere where("id > 1");
  for (bool retains : {false, true}) {
    SCOPED_TRACE(retains ? "retaining" : "not retaining");
    CoFold fold(retains);
    ASSERT_TRUE(m.at(1).fold_rows_par("t", where.get(), nullptr, fold));
    EXPECT_EQ(fold.parts, std::vector<std::size_t>{0});
    EXPECT_EQ(fold.seen, (std::vector<std::string>{"v=2", "v=3", "v=4"}));
    EXPECT_EQ(fold.done_with, 3u);
    // A fold that keeps no rows is not charged for them; the mark is gone afterwards.
    EXPECT_EQ(fold.free_seen, !retains);
    EXPECT_FALSE(kvoril_engine::scan_meter::retain_free());
  }
  // A part's error ends the fold: its result is never handed over.
  CoFold failing(false, true);
  auto r = m.at(1).fold_rows_par("t", nullptr, nullptr, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cluster error: part refused");
  EXPECT_EQ(failing.done_with, 0u);
  EXPECT_EQ(failing.seen.size(), 3u);
  EXPECT_FALSE(kvoril_engine::scan_meter::retain_free());
}

TEST(CoordChain, KeysetPagingIsServedOnlyAtOneOnATableHeldInFull) {
  Peer peer;
  const std::string elsewhere = peer.address();
  peer.stop();
  struct Case {
    const char* what;
    std::uint8_t level;
    bool held_here;
    bool served;
  };
  const std::vector<Case> cases = {
      {"ONE, held in full", 0, true, true},
      {"QUORUM, held in full", 1, true, false},
      {"the node's default", 3, true, false},
      {"ONE, held elsewhere", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"},
                {elsewhere},
                c.held_here ? std::vector<std::string>{std::string(kCoSelf)}
                            : std::vector<std::string>{elsewhere}});
    for (std::int64_t id = 1; id <= 4; ++id) m.store("t", co_row(id, {{"v", "x"}}));
    auto page = m.at(c.level).pk_page_rows("t", nullptr, tv::Value::from_int(1), 2);
    if (c.served) {
      ASSERT_TRUE(page) << page.error().to_string();
      ASSERT_EQ(page->size(), 2u);
      EXPECT_EQ(*(*page)[0].get("id")->get_int(), 2);
      EXPECT_EQ(*(*page)[1].get("id")->get_int(), 3);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().kind(), kvoril_engine::EngineError::Kind::Unsupported);
      EXPECT_EQ(page.error().to_string(),
                "unsupported: keyset paging (AFTER on a plain SELECT) needs consistency ONE on "
                "a fully-replicated table — page with a WHERE range otherwise");
    }
  }
}

TEST(CoordChain, PointLookupNeedsEveryKeyColumnEqualToAValue) {
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE c (PRIMARY KEY (a, b))"},
              {},
              std::nullopt});
  struct Case {
    const char* table;
    const char* where;  // empty: no WHERE
    bool point;
  };
  const std::vector<Case> cases = {
      {"t", "id = 5", true},
      {"t", "id = 5 AND v = 'x'", true},
      {"t", "id = NULL", false},
      {"t", "id > 3", false},
      {"t", "id = 5 AND id < 9", false},
      {"t", "v = 5", false},
      {"t", "", false},
      {"c", "a = 1", false},
      {"c", "a = 1 AND b = 'x'", true},
      {"c", "b = 'x' AND a = 1", true},
      {"missing", "id = 5", false},
  };
  Coordinator co = m.at(1);
  for (const auto& c : cases) {
    std::optional<CoWhere> w;
    if (*c.where != '\0') w.emplace(c.where);
    EXPECT_EQ(co.is_pk_point_lookup(c.table, w ? w->get() : nullptr), c.point)
        << c.table << ": " << c.where;
  }
}

TEST(CoordPassThrough, APoisonedLocalLockIsAnErrorExceptForTheLogOwner) {
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"}, {}, std::nullopt});
  Coordinator co = m.at(1);
  auto pk = co.primary_key("t");
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, std::vector<std::string>{"id"});
  auto missing = co.primary_key("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kvoril_engine::EngineError::Kind::TableNotFound);
  node::testing::poison(m.node->db());
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(text(co.primary_key("t")), "cluster error: local lock poisoned");
  EXPECT_EQ(text(co.unique_indexes("t")), "cluster error: local lock poisoned");
  EXPECT_EQ(text(co.matching_rows("t", nullptr)), "cluster error: local lock poisoned");
  EXPECT_EQ(text(co.put("t", co_key(1), co_row(1, {}))), "cluster error: local lock poisoned");
  EXPECT_EQ(co.stream_log_owner("t"), std::nullopt);
  EXPECT_FALSE(co.is_pk_point_lookup("t", CoWhere("id = 1").get()));
}

}  // namespace
}  // namespace kvoril_cluster::exec
