// The global-index backfill against scripted peers: the batch retry schedule and the abort that
// leaves the index building everywhere, the first-replica choice of rows across members (by the
// distribution key where a table has one), the rows of a member that cannot be read taken from
// their other replicas or else the index left building, paging, and the re-queue of building
// indexes when a node is built.

#include "kvoril_cluster/node/gidx_backfill.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/maint_worker.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_cluster/replication/write_op.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/write/global_index.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/key.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

namespace ex = kvoril_engine::exec;
namespace tv = kvoril_types::value;
using internode::Request;
using internode::Response;
using Peer = kvoril_cluster::testing::FakePeer;
using Bytes = Node::Bytes;

const NodeId kFillSelf = "127.0.0.1:1";

Bytes fill_key(std::int64_t id) {
  return tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key();
}
tv::Document fill_doc(std::int64_t id) {
  tv::Document d;
  d.insert("id", tv::Value::from_int(id));
  d.insert("grp", tv::Value::from_int(id % 12));
  d.insert("v", tv::Value::from_string("v" + std::to_string(id % 5)));
  return d;
}

std::size_t fill_opcount(const Peer& p, std::uint8_t op) {
  std::size_t n = 0;
  for (const auto& r : p.received()) n += r.opcode() == op ? 1 : 0;
  return n;
}

// This node and two scripted peers, over a table t (id, v) of `rows` rows stored here and a
// global index gx on v left building for the worker. The peers answer ScanPage with nothing,
// take every batch and acknowledge FinishGlobalBackfill unless a test scripts them otherwise.
struct FillFixture {
  testing::TempDir dir;
  Peer a;
  Peer b;
  std::shared_ptr<Node> node;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<Node::BatchRow> sent;  // every row of every batch replicated, in order
  std::uint32_t fail_first = 0;      // sends refused before the real path takes them
  std::uint32_t sends = 0;
  gidx_backfill::Env env;

  FillFixture(int rows, bool pin_here, std::vector<std::string> extra_ddl = {},
              std::string table_ddl = "CREATE TABLE t (PRIMARY KEY (id))",
              std::uint32_t rf = 3) {
    for (Peer* p : {&a, &b}) {
      p->on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{}));
      p->on(Request::Batch::kOp, Peer::Action::reply(Response::Ack{}));
      p->on(Request::FinishGlobalBackfill::kOp, Peer::Action::reply(Response::Ack{}));
      p->on(Request::Put::kOp, Peer::Action::reply(Response::Ack{}));
      p->on(Request::Delete::kOp, Peer::Action::reply(Response::Ack{}));
    }
    auto db = Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return;
    (*db)->owned_by_cluster_node = true;
    std::vector<std::string> ddl = {table_ddl};
    for (int at = 0; at < rows; at += 500) {
      std::string insert = "INSERT INTO t (id, grp, v) VALUES ";
      for (int i = at; i < std::min(rows, at + 500); ++i) {
        insert += (i > at ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 12) +
                  ", 'v" + std::to_string(i % 5) + "')";
      }
      ddl.push_back(insert);
    }
    ddl.push_back("CREATE INDEX gx ON t (v) WITH (global = true)");
    for (auto& extra : extra_ddl) ddl.push_back(extra);
    for (const auto& sql : ddl) {
      auto st = kvoril_sql::parser::parse(sql);
      EXPECT_TRUE(st) << sql;
      if (!st) return;
      auto done = (*db)->execute_statement(std::move(*st));
      EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().to_string());
    }
    if (pin_here)
      (*db)->catalog_mut().tables.at("t").pinned_nodes = {kFillSelf, a.address(), b.address()};
    MemberList members{
        {kFillSelf, kFillSelf}, {a.address(), a.address()}, {b.address(), b.address()}};
    auto config = testing::config_for(kFillSelf, members);
    config.start_services = false;
    config.replication_factor = rf;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    if (!made) return;
    node = *made;
    env.log = [this](const std::string& line) { lines.push_back(line); };
    env.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    env.replicate = [this](std::string_view table, const std::vector<Node::BatchRow>& batch,
                           std::uint8_t level) -> Node::EResult<void> {
      EXPECT_EQ(level, 1);
      if (sends++ < fail_first) return std::unexpected(refusal());
      sent.insert(sent.end(), batch.begin(), batch.end());
      return node->replicate_batch(table, batch, level);
    };
  }
  ~FillFixture() {
    if (node) node->shutdown();
  }

  static kvoril_engine::EngineError refusal() {
    return kvoril_engine::EngineError::cluster("quorum not reached (1/2)");
  }

  bool building() {
    auto db = node->db().read();
    for (const auto& [name, is_building] : ex::all_global_indexes(**db)) {
      if (name == "gx") return is_building;
    }
    ADD_FAILURE() << "gx is not listed";
    return false;
  }
  std::set<Bytes> stored_entries() {
    std::set<Bytes> out;
    auto db = node->db().read();
    auto pairs = (*db)->table_engines().at(ex::gidx_table("gx"))->scan();
    EXPECT_TRUE(pairs);
    if (pairs) {
      for (const auto& p : *pairs) out.insert(p.key);
    }
    return out;
  }
  // The entries a rebuild gives for the rows with these ids.
  static std::set<Bytes> entries_of(const std::vector<std::int64_t>& ids) {
    std::set<Bytes> out;
    for (std::int64_t id : ids) {
      const tv::Document doc = fill_doc(id);
      auto delta = ex::global_entry_delta({"v"}, fill_key(id), nullptr, &doc);
      EXPECT_TRUE(delta);
      if (delta) out.insert(delta->add.begin(), delta->add.end());
    }
    return out;
  }
  std::vector<NodeId> replicas(std::int64_t id) {
    return node->placed_replicas(node->table_placement_full("t").current, fill_key(id));
  }
  NodeId first_replica(std::int64_t id) {
    const auto r = replicas(id);
    return r.empty() ? NodeId() : r.front();
  }
};

// A peer holding `rows` (in key order) answers every ScanPage as a member's pager does.
Peer::Action pages_of(std::vector<internode::Row> rows) {
  return Peer::Action::answer_with([rows = std::move(rows)](const Request& r) -> Response {
    const auto& ask = std::get<Request::ScanPage>(r.kind);
    Response::Scan page;
    for (const auto& row : rows) {
      if (ask.after && row.key <= *ask.after) continue;
      if (page.rows.size() == ask.limit) break;
      page.rows.push_back(row);
    }
    return page;
  });
}

std::string fill_retry_line(const std::string& why) {
  return "kvoril: global-index backfill batch on gx failed (" + why + ") \u2014 retrying";
}
std::string fill_abort_line(const std::string& why) {
  return "kvoril: global-index backfill on gx aborted (" + why +
         ") \u2014 still building; repair will re-drive";
}
const std::string kGxComplete = "kvoril: global-index backfill complete: gx";

TEST(GidxBackfill, AFailingBatchIsRetriedOnScheduleAndAbandonsTheIndexAfterElevenFailures) {
  using std::chrono::milliseconds;
  const std::string why = FillFixture::refusal().to_string();
  struct Case {
    std::uint32_t failures;
    std::vector<std::string> lines;
    std::vector<milliseconds> sleeps;
    bool ready;
  };
  const milliseconds c(2000);
  const std::vector<Case> cases = {
      {0, {kGxComplete}, {}, true},
      {1, {fill_retry_line(why), kGxComplete}, {milliseconds(500)}, true},
      {4,
       {fill_retry_line(why), kGxComplete},
       {milliseconds(500), milliseconds(1000), milliseconds(1500), c},
       true},
      {10,
       {fill_retry_line(why), kGxComplete},
       {milliseconds(500), milliseconds(1000), milliseconds(1500), c, c, c, c, c, c, c},
       true},
      {11,
       {fill_retry_line(why), fill_abort_line(why)},
       {milliseconds(500), milliseconds(1000), milliseconds(1500), c, c, c, c, c, c, c},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.failures);
    // Pinned here: every row is taken from this node's scan, in one batch.
    FillFixture fx(40, true);
    ASSERT_TRUE(fx.node);
    fx.fail_first = k.failures;
    // The node queued the building index when it was built.
    EXPECT_TRUE(gidx_backfill::run_queued(*fx.node, fx.env));
    EXPECT_EQ(fx.lines, k.lines);
    EXPECT_EQ(fx.pauses, k.sleeps);
    EXPECT_EQ(fx.sends, std::min(k.failures + 1, gidx_backfill::kBatchSends));
    EXPECT_TRUE(fx.node->gidx_backfill_queue.lock()->empty());
    EXPECT_EQ(fx.building(), !k.ready);
    // The peers are told only once the index is complete.
    EXPECT_EQ(fill_opcount(fx.a, Request::FinishGlobalBackfill::kOp), k.ready ? 1u : 0u);
    EXPECT_EQ(fill_opcount(fx.b, Request::FinishGlobalBackfill::kOp), k.ready ? 1u : 0u);
    std::vector<std::int64_t> all(40);
    for (int i = 0; i < 40; ++i) all[i] = i;
    EXPECT_EQ(fx.stored_entries(), k.ready ? FillFixture::entries_of(all) : std::set<Bytes>{});
  }
}

TEST(GidxBackfill, AShutdownDuringRetriesEndsTheBackfillAndLeavesTheIndexBuilding) {
  FillFixture fx(40, true);
  ASSERT_TRUE(fx.node);
  fx.fail_first = gidx_backfill::kBatchSends;
  fx.env.pause = [&](std::chrono::milliseconds d) {
    fx.pauses.push_back(d);
    if (fx.pauses.size() == 2) fx.node->shutdown();
  };
  EXPECT_FALSE(gidx_backfill::run_queued(*fx.node, fx.env));
  const std::string why = FillFixture::refusal().to_string();
  EXPECT_EQ(fx.lines, std::vector<std::string>{fill_retry_line(why)});
  EXPECT_EQ(fx.sends, 2u);
  EXPECT_TRUE(fx.building());
  EXPECT_EQ(fill_opcount(fx.a, Request::FinishGlobalBackfill::kOp), 0u);
  // The next start takes it up again.
  gidx_backfill::queue_building(*fx.node);
  EXPECT_EQ(*fx.node->gidx_backfill_queue.lock(), std::vector<std::string>{"gx"});
}

TEST(GidxBackfill, RowsWrittenAfterTheirPageWasScannedKeepTheEntriesTheirWritesLeft) {
  // Peer a's page holds versions of a minute ago. After a scanned them, and before their batch
  // is sent, the write path deletes one row, moves one to a new value and rewrites one with its
  // value unchanged, each at a stamp between the scanned version and this node's clock (a
  // coordinator whose clock trails this node's, or a write that landed while the page was on
  // its way).
  FillFixture fx(0, false);
  ASSERT_TRUE(fx.node);
  namespace rp = kvoril_cluster::replication;
  const Hlc now = fx.node->hlc.now();
  const Hlc scanned{now.physical - 60000, 0};
  const Hlc written{now.physical - 30000, 0};
  std::vector<std::int64_t> from_a;
  Response::Scan page;
  for (int i = 0; i < 40; ++i) {
    page.rows.push_back(
        internode::Row{fill_key(i), tv::Value::encode_document(fill_doc(i)), scanned, true});
    if (fx.first_replica(i) == fx.a.address()) from_a.push_back(i);
  }
  ASSERT_GE(from_a.size(), 4u);
  std::sort(page.rows.begin(), page.rows.end(),
            [](const auto& x, const auto& y) { return x.key < y.key; });
  fx.a.on_next(Request::ScanPage::kOp, Peer::Action::reply(page));
  const std::int64_t deleted = from_a[0], moved_id = from_a[1], rewritten = from_a[2];
  tv::Document moved = fill_doc(moved_id);
  moved.insert("v", tv::Value::from_string("moved"));

  const std::string side = ex::gidx_table("gx");
  const gidx_backfill::Replicate real = fx.env.replicate;
  bool raced = false;
  fx.env.replicate = [&](std::string_view table, const std::vector<Node::BatchRow>& batch,
                         std::uint8_t level) -> Node::EResult<void> {
    if (!raced) {
      raced = true;
      // What the write path sends for each change: the row, then the entries it removes and adds.
      auto change = [&](std::int64_t id, const tv::Document* fresh) {
        const tv::Document old = fill_doc(id);
        EXPECT_TRUE(fx.node->replicate(
            "t", fill_key(id),
            fresh ? rp::WriteOp::put(tv::Value::encode_document(*fresh)) : rp::WriteOp::del(),
            written, 1));
        auto delta = ex::global_entry_delta({"v"}, fill_key(id), &old, fresh);
        ASSERT_TRUE(delta);
        for (const Bytes& e : delta->remove) {
          EXPECT_TRUE(fx.node->replicate(side, e, rp::WriteOp::del(), written, 1));
        }
        for (const Bytes& e : delta->add) {
          EXPECT_TRUE(
              fx.node->replicate(side, e, rp::WriteOp::put(tv::Value::encode_document({})), written, 1));
        }
      };
      change(deleted, nullptr);
      change(moved_id, &moved);
      const tv::Document same = fill_doc(rewritten);
      change(rewritten, &same);
    }
    return real(table, batch, level);
  };
  EXPECT_TRUE(gidx_backfill::run_queued(*fx.node, fx.env));
  EXPECT_EQ(fx.lines, std::vector<std::string>{kGxComplete});
  ASSERT_TRUE(raced);

  // The side table equals a rebuild from a's rows as they are now: the deleted row's entry and
  // the moved row's old entry stay gone, the rewritten row keeps its entry.
  std::vector<std::int64_t> kept;
  for (std::int64_t id : from_a) {
    if (id != deleted && id != moved_id) kept.push_back(id);
  }
  std::set<Bytes> want = FillFixture::entries_of(kept);
  auto delta = ex::global_entry_delta({"v"}, fill_key(moved_id), nullptr, &moved);
  ASSERT_TRUE(delta);
  want.insert(delta->add.begin(), delta->add.end());
  EXPECT_EQ(fx.stored_entries(), want);
}

// Peer a's copy of rows 0..n-1, every tenth a deletion, in key order.
std::vector<internode::Row> rows_of_a(FillFixture& fx, int n) {
  std::vector<internode::Row> rows;
  for (int i = 0; i < n; ++i) {
    const bool live = i % 10 != 0;
    rows.push_back(internode::Row{fill_key(i),
                                  live ? tv::Value::encode_document(fill_doc(i)) : Bytes{},
                                  fx.node->hlc.now(), live});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
  return rows;
}

std::string fill_unread_line(const std::string& who) {
  return "kvoril: global-index backfill on gx could not read " + who +
         "'s rows (busy: engine write-locked, retry)";
}
const std::string kGxLeftBuilding =
    "kvoril: global-index backfill on gx left building: some rows could be read from none of "
    "their replicas \u2014 repair will re-drive";

TEST(GidxBackfill, EachRowIsIndexedOnceFromItsFirstReplicaThatCouldBeRead) {
  // 2000 rows: a full page from this node and from peer a, each followed by one more request.
  // Peer b cannot be read, so its rows are taken from the next replica of each.
  constexpr int kRows = 2000;
  FillFixture fx(kRows, false);
  ASSERT_TRUE(fx.node);
  const std::vector<internode::Row> on_a = rows_of_a(fx, kRows);
  fx.a.on(Request::ScanPage::kOp, pages_of(on_a));
  fx.b.on(Request::ScanPage::kOp, Peer::Action::busy());

  // Where each row's entries come from; a's deletions give none.
  std::map<std::int64_t, NodeId> source;
  std::vector<std::int64_t> expected;
  std::set<NodeId> firsts;
  for (int i = 0; i < kRows; ++i) {
    const auto replicas = fx.replicas(i);
    ASSERT_EQ(replicas.size(), 3u);
    firsts.insert(replicas.front());
    source[i] = replicas.front() == fx.b.address() ? replicas[1] : replicas.front();
    if (source[i] == kFillSelf || i % 10 != 0) expected.push_back(i);
  }
  ASSERT_EQ(firsts.size(), 3u) << "the ring puts every member first for some rows";

  EXPECT_TRUE(gidx_backfill::run_queued(*fx.node, fx.env));
  EXPECT_EQ(fx.lines,
            (std::vector<std::string>{fill_unread_line(fx.b.address()), kGxComplete}));
  EXPECT_FALSE(fx.building());
  EXPECT_EQ(fill_opcount(fx.a, Request::FinishGlobalBackfill::kOp), 1u);
  EXPECT_EQ(fill_opcount(fx.b, Request::FinishGlobalBackfill::kOp), 1u);

  // Each entry sent once, exactly those of the rows as their source holds them.
  std::vector<Bytes> keys;
  for (const auto& row : fx.sent) keys.push_back(row.key);
  std::set<Bytes> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size());
  EXPECT_EQ(unique, FillFixture::entries_of(expected));
  EXPECT_EQ(fx.stored_entries(), FillFixture::entries_of(expected));
  // Each entry carries the stamp of the row version it was made from, here and on a alike.
  std::map<Bytes, Hlc> versions;
  {
    std::map<Bytes, Hlc> on_a_stamps;
    for (const auto& r : on_a) on_a_stamps[r.key] = r.stamp;
    auto db = fx.node->db().read();
    auto local = ex::repair::local_scan_versioned_page(**db, "t", std::nullopt, kRows);
    ASSERT_TRUE(local);
    std::map<Bytes, Hlc> here;
    for (const auto& r : *local) here[r.key] = r.stamp;
    for (int i = 0; i < kRows; ++i) {
      const Bytes key = fill_key(i);
      versions[key] = source[i] == kFillSelf ? here.at(key) : on_a_stamps.at(key);
    }
  }
  for (const auto& row : fx.sent) {
    EXPECT_EQ(row.row, tv::Value::encode_document({}));
    EXPECT_TRUE(row.put);
    const std::size_t len = (std::size_t{row.key[0]} << 8) | row.key[1];
    const Bytes pk(row.key.begin() + static_cast<std::ptrdiff_t>(len + 2), row.key.end());
    ASSERT_TRUE(versions.contains(pk));
    EXPECT_EQ(row.hlc, versions.at(pk));
  }

  // Both reads of a ask for the full page once more after its last key, with a pause between.
  std::vector<Request::ScanPage> asked;
  for (const auto& r : fx.a.received()) {
    if (const auto* scan = std::get_if<Request::ScanPage>(&r.kind)) asked.push_back(*scan);
  }
  ASSERT_EQ(asked.size(), 4u);
  for (std::size_t at : {0u, 2u}) {
    EXPECT_EQ(asked[at].after, std::nullopt);
    EXPECT_EQ(asked[at + 1].after, std::optional<Bytes>(on_a.back().key));
    EXPECT_EQ(asked[at + 1].limit, gidx_backfill::kPageRows);
  }
  EXPECT_EQ(fill_opcount(fx.b, Request::ScanPage::kOp), 1u);
  EXPECT_EQ(fx.pauses, (std::vector<std::chrono::milliseconds>(4, gidx_backfill::kPagePause)));
}

TEST(GidxBackfill, TheIndexIsReadyOnlyWhenEveryRowCouldBeReadFromSomeReplica) {
  // Peer b cannot be read in every case. In the lines, 'a' and 'b' stand for "could not read"
  // that peer's rows, 'C' for the completion and 'L' for the index left building.
  constexpr int kRows = 300;
  enum class A : std::uint8_t { Readable, Busy, FirstReadOnly };
  struct Case {
    const char* name;
    std::uint32_t rf;
    A a;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"two members unreadable, this node holds a copy of every row", 3, A::Busy, "abC"},
      {"two members unreadable, two copies of each row", 2, A::Busy, "abL"},
      {"the next replica fails the read for b's rows", 3, A::FirstReadOnly, "baL"},
      {"one copy of each row", 1, A::Readable, "bL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FillFixture fx(kRows, false, {}, "CREATE TABLE t (PRIMARY KEY (id))", k.rf);
    ASSERT_TRUE(fx.node);
    const std::vector<internode::Row> on_a = rows_of_a(fx, kRows);
    fx.a.on(Request::ScanPage::kOp,
            k.a == A::Readable ? pages_of(on_a) : Peer::Action::busy());
    if (k.a == A::FirstReadOnly) fx.a.on_next(Request::ScanPage::kOp, pages_of(on_a));
    fx.b.on(Request::ScanPage::kOp, Peer::Action::busy());
    // The first reads go to the peers in the node's member order.
    std::string order = k.lines;
    if (order.starts_with("ab") && fx.node->peers_with_ids().front().first == fx.b.address()) {
      std::swap(order[0], order[1]);
    }
    std::vector<std::string> want_lines;
    for (char c : order) {
      want_lines.push_back(c == 'a'   ? fill_unread_line(fx.a.address())
                           : c == 'b' ? fill_unread_line(fx.b.address())
                           : c == 'C' ? kGxComplete
                                      : kGxLeftBuilding);
    }
    const bool ready = k.lines.back() == 'C';

    EXPECT_TRUE(gidx_backfill::run_queued(*fx.node, fx.env));
    EXPECT_EQ(fx.lines, want_lines);
    EXPECT_EQ(fx.building(), !ready);
    EXPECT_EQ(fill_opcount(fx.a, Request::FinishGlobalBackfill::kOp), ready ? 1u : 0u);
    EXPECT_EQ(fill_opcount(fx.b, Request::FinishGlobalBackfill::kOp), ready ? 1u : 0u);
    if (ready) {
      std::vector<std::int64_t> all(kRows);
      for (int i = 0; i < kRows; ++i) all[i] = i;
      EXPECT_EQ(fx.stored_entries(), FillFixture::entries_of(all));
    }
    // Left to repair to queue again, as an aborted backfill is.
    EXPECT_TRUE(fx.node->gidx_backfill_queue.lock()->empty());
  }
}

TEST(GidxBackfill, RowsOfADistributedTableAreTakenWhereTheirDistributionKeyIsPlacedFirst) {
  FillFixture fx(300, false, {},
                 "CREATE TABLE t (PRIMARY KEY (grp, id)) WITH (distribute_by = (grp))");
  ASSERT_TRUE(fx.node);
  // Each row's entries, split by where the write path places the row (its grp) and where its
  // whole key alone would put it.
  std::set<Bytes> placed_here;
  std::set<Bytes> whole_key_here;
  {
    auto db = fx.node->db().read();
    auto pairs = (*db)->table_engines().at("t")->scan();
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 300u);
    const auto current = Node::placement_in(**db, "t").current;
    for (const auto& p : *pairs) {
      auto doc = ex::decode_stored_document(p.value);
      ASSERT_TRUE(doc && *doc);
      auto delta = ex::global_entry_delta({"v"}, p.key, nullptr, &**doc);
      ASSERT_TRUE(delta);
      if (fx.node->placed_replicas(current, *kvoril_types::value::encoded_array_prefix(p.key, 1))
              .front() == kFillSelf) {
        placed_here.insert(delta->add.begin(), delta->add.end());
      }
      if (fx.node->placed_replicas(current, p.key).front() == kFillSelf) {
        whole_key_here.insert(delta->add.begin(), delta->add.end());
      }
    }
  }
  ASSERT_NE(placed_here, whole_key_here);
  EXPECT_TRUE(gidx_backfill::run_queued(*fx.node, fx.env));
  EXPECT_EQ(fx.lines, std::vector<std::string>{kGxComplete});
  EXPECT_EQ(fx.stored_entries(), placed_here);
}

TEST(GidxBackfill, OnlyBuildingGlobalIndexesAreBackfilledAndANewNodeQueuesThemOnce) {
  FillFixture fx(30, true,
                 {"CREATE INDEX lx ON t (v)", "CREATE TABLE u (PRIMARY KEY (id))",
                  "CREATE INDEX ux ON u (w) WITH (global = true)"});
  ASSERT_TRUE(fx.node);
  // Both global indexes were building when the node was built.
  EXPECT_EQ(*fx.node->gidx_backfill_queue.lock(), (std::vector<std::string>{"gx", "ux"}));

  // One pass finishes both; names that are no building global index go without a word.
  {
    auto queue = fx.node->gidx_backfill_queue.lock();
    queue->insert(queue->begin(), {"lx", "nope"});
  }
  maint_worker::PassEnv pass;
  pass.log = fx.env.log;
  pass.pause = fx.env.pause;
  pass.replicate_batch = fx.env.replicate;
  EXPECT_EQ(maint_worker::run_pass(*fx.node, pass), maint_worker::PassEnd::Done);
  std::vector<std::string> backfills;  // the pass's other steps log too
  for (const auto& line : fx.lines) {
    if (line.find("backfill") != std::string::npos) backfills.push_back(line);
  }
  EXPECT_EQ(backfills,
            (std::vector<std::string>{"kvoril: background index backfill complete: lx", kGxComplete,
                                      "kvoril: global-index backfill complete: ux"}));
  EXPECT_EQ(fill_opcount(fx.a, Request::FinishGlobalBackfill::kOp), 2u);
  EXPECT_FALSE(fx.building());
  // A finished index is not queued again, and asking again does nothing.
  gidx_backfill::queue_building(*fx.node);
  EXPECT_TRUE(fx.node->gidx_backfill_queue.lock()->empty());
  fx.lines.clear();
  fx.node->gidx_backfill_queue.lock()->push_back("gx");
  EXPECT_TRUE(gidx_backfill::run_queued(*fx.node, fx.env));
  EXPECT_TRUE(fx.lines.empty());
}

}  // namespace
}  // namespace kvoril_cluster::node
