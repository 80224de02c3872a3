// Repair against scripted peers: the digest format and the scan against the maintained digest,
// the self-check, the ordered merge (pages, batches, busy peers, older peers), the equal-stamp
// order, the pass (schema pull, peer retries, hot-table deferral) and the tombstone floor.

#include "kvoril_cluster/repair/repair.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/engine.h"

namespace kvoril_cluster::repair {
namespace {

using namespace std::chrono_literals;
using internode::Request;
using internode::Response;
using Peer = kvoril_cluster::testing::FakePeer;
using Bytes = std::vector<std::uint8_t>;
namespace erepair = kvoril_engine::exec::repair;
namespace sd = kvoril_storage::engine;

constexpr std::string_view kSelf = "127.0.0.1:1";

// Records the pauses instead of sleeping.
struct Pauses {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> seen;
  Pauses() {
    set_repair_sleep([this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      seen.push_back(d);
    });
  }
  ~Pauses() { set_repair_sleep({}); }
  std::size_t count(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), d));
  }
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Keys that sort as their number: a fixed-width big-endian counter.
Bytes key(std::uint32_t i) {
  return Bytes{static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
               static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
}
Bytes doc(std::string_view text) {
  kvoril_types::value::Document d;
  d.insert("v", kvoril_types::value::Value::from_string(std::string(text)));
  return kvoril_types::value::Value::encode_document(d);
}

struct Member {
  node::testing::TempDir dir;
  std::shared_ptr<Node> node;

  explicit Member(std::vector<std::string> peers,
                  std::vector<std::string> ddl = {"CREATE TABLE t (PRIMARY KEY (id))"},
                  std::uint64_t hint_age_secs = 86400) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db);
    for (const auto& sql : ddl) {
      auto st = kvoril_sql::parser::parse(sql);
      EXPECT_TRUE(st) << sql;
      auto done = (*db)->execute_statement(std::move(*st));
      EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().to_string());
    }
    node::MemberList members{{std::string(kSelf), std::string(kSelf)}};
    for (const auto& p : peers) members.emplace_back(p, p);
    auto config = node::testing::config_for(std::string(kSelf), members);
    config.start_services = false;
    config.hint_max_age_secs = hint_age_secs;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~Member() { node->shutdown(); }

  void put(std::string_view table, const Bytes& k, const std::optional<Bytes>& value, Hlc at) {
    ASSERT_TRUE(node->apply_write_local(table, k, value, at));
  }
  std::vector<erepair::VersionedRow> rows(std::string_view table) {
    auto guard = node->db().read();
    auto got = erepair::local_scan_versioned_with_tombstones(**guard, table);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<erepair::VersionedRow>{};
  }
  void build_digest(std::string_view table) {
    auto guard = node->db().write();
    erepair::table_digest_build_begin(**guard, table);
    for (int i = 0; i < 1000; ++i) {
      auto done = erepair::table_digest_build_page(**guard, table, 512);
      ASSERT_TRUE(done);
      if (*done) return;
    }
    FAIL() << "digest never finished";
  }
  std::optional<DigestBuckets> maintained(std::string_view table) {
    auto guard = node->db().read();
    return erepair::table_content_digest(**guard, table);
  }
};

DigestBuckets fold_all(const std::vector<erepair::VersionedRow>& rows) {
  DigestBuckets b{};
  for (const auto& r : rows) sd::content_digest_fold(b, r.key, r.stamp, r.live);
  return b;
}

Response digest_answer(const DigestBuckets& b) {
  return Response::Digest{std::vector<std::uint64_t>(b.begin(), b.end())};
}

std::vector<Request> of_kind(const Peer& peer, std::uint8_t op) {
  std::vector<Request> out;
  for (auto& r : peer.received()) {
    if (r.opcode() == op) out.push_back(r);
  }
  return out;
}

std::uint64_t fnv(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// ---- Digest format ----

TEST(RepairDigestFormat, GoldenBucketsEntriesAndWireLayout) {
  EXPECT_EQ(sd::content_digest_bucket({}), 3263u);

  // One live row: one bucket holds FNV-1a of key, wall clock BE, counter BE, flag 1.
  Member m({}, {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE u (PRIMARY KEY (id))"});
  const Bytes k{'k', 'e', 'y'};
  const Hlc at{0x0102030405060708ull, 0x0a0b0c0du};
  m.put("t", k, doc("x"), at);
  auto live = repair_digest_scan(*m.node, "t", std::string(kSelf), std::nullopt);
  ASSERT_TRUE(live);
  Bytes entry = k;
  for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8, 0x0a, 0x0b, 0x0c, 0x0d, 1}) entry.push_back(b);
  const std::size_t bucket = fnv(k) >> 52;
  for (std::size_t i = 0; i < live->size(); ++i) {
    EXPECT_EQ((*live)[i], i == bucket ? fnv(entry) : 0u) << i;
  }
  // The same key and stamp as a deletion hashes with flag 0: another entry.
  m.put("u", k, std::nullopt, at);
  auto dead = repair_digest_scan(*m.node, "u", std::string(kSelf), std::nullopt);
  ASSERT_TRUE(dead);
  entry.back() = 0;
  EXPECT_EQ((*dead)[bucket], fnv(entry));
  EXPECT_NE((*dead)[bucket], (*live)[bucket]);

  // The answer: opcode 17, a u32 LE count of 4096, each bucket as u64 LE.
  DigestBuckets b{};
  b[0] = 0x1122334455667788ull;
  b[4095] = 1;
  const Bytes wire = Response{digest_answer(b)}.encode();
  ASSERT_EQ(wire.size(), 1u + 4u + 4096u * 8u);
  EXPECT_EQ(wire[0], 17);
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 5), (Bytes{0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(Bytes(wire.begin() + 5, wire.begin() + 13),
            (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(wire[1 + 4 + 4095 * 8], 1);
}

// Random tables (sizes around the 2000-stamp page): the scan folds exactly the newest version
// of every key, as the maintained digest does; as of a stamp it leaves out keys whose newest
// version is later.
TEST(RepairDigestScan, AgreesWithTheMaintainedDigestOnRandomTables) {
  for (const std::size_t size : {0u, 1u, 2000u, 4321u}) {
    SCOPED_TRACE(size);
    Pauses pauses;
    Member m({});
    std::mt19937_64 rng(size * 7 + 1);
    std::map<Bytes, std::pair<Hlc, bool>> newest;
    std::uint64_t wall = 1000;
    while (newest.size() < size) {
      Bytes k(rng() % 6);
      for (auto& b : k) b = static_cast<std::uint8_t>(rng());
      const bool live = rng() % 4 != 0;
      const Hlc at{wall += 1 + rng() % 3, static_cast<std::uint32_t>(rng() % 3)};
      m.put("t", k, live ? std::optional<Bytes>(doc("v")) : std::nullopt, at);
      newest[k] = {at, live};
      if (size == 2000 && newest.size() == size) break;
    }
    m.build_digest("t");
    auto kept = m.maintained("t");
    ASSERT_TRUE(kept);
    auto scanned = repair_digest_scan(*m.node, "t", std::string(kSelf), std::nullopt);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(*scanned, *kept);
    // Pages of 2000 with a pause after each full one.
    EXPECT_EQ(pauses.count(25ms), size / 2000);

    const Hlc cut{1000 + wall / 2, 1};
    DigestBuckets want{};
    for (const auto& [k, v] : newest) {
      if (!(cut < v.first)) sd::content_digest_fold(want, k, v.first, v.second);
    }
    auto as_of = repair_digest_scan(*m.node, "t", std::string(kSelf), cut);
    ASSERT_TRUE(as_of);
    EXPECT_EQ(*as_of, want);
  }
}

// Kept current by the writes themselves, the maintained digest still agrees with a scan when
// versions arrive out of order: older stamps, and equal stamps with a deletion or other bytes.
TEST(RepairDigestScan, AgreesWithADigestMaintainedThroughOutOfOrderWrites) {
  Pauses pauses;
  Member m({});
  m.build_digest("t");
  ASSERT_TRUE(m.maintained("t"));
  std::mt19937_64 rng(42);
  for (int i = 0; i < 3000; ++i) {
    const Bytes k{static_cast<std::uint8_t>(rng() % 64)};
    const Hlc at{1000 + rng() % 8, static_cast<std::uint32_t>(rng() % 2)};
    const bool live = rng() % 3 != 0;
    m.put("t", k, live ? std::optional<Bytes>(doc(rng() % 2 ? "a" : "b")) : std::nullopt, at);
  }
  auto kept = m.maintained("t");
  ASSERT_TRUE(kept);
  auto scanned = repair_digest_scan(*m.node, "t", std::string(kSelf), std::nullopt);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*scanned, *kept);
  EXPECT_EQ(*scanned, fold_all(m.rows("t")));
}

TEST(RepairDigestScan, CoversOnlyKeysEitherMemberReplicatesAndMissingTablesFail) {
  // Three members at rf 1: the pair (self, a) covers the keys placed on either of them.
  Member m({"127.0.0.1:2", "127.0.0.1:3"},
           {"CREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 1)"});
  DigestBuckets want_a{};
  DigestBuckets want_all{};
  for (std::uint32_t i = 0; i < 300; ++i) {
    const Hlc at{5000 + i, 0};
    m.put("t", key(i), doc("v"), at);
    sd::content_digest_fold(want_all, key(i), at, true);
    const auto replicas = m.node->effective_replicas("t", key(i));
    if (std::find(replicas.begin(), replicas.end(), std::string(kSelf)) != replicas.end() ||
        std::find(replicas.begin(), replicas.end(), "127.0.0.1:2") != replicas.end()) {
      sd::content_digest_fold(want_a, key(i), at, true);
    }
  }
  auto pair = repair_digest_scan(*m.node, "t", "127.0.0.1:2", std::nullopt);
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, want_a);
  EXPECT_NE(*pair, want_all);
  EXPECT_EQ(repair_digest_scan(*m.node, "nope", "127.0.0.1:2", std::nullopt).error().to_string(),
            kvoril_engine::EngineError::table_not_found("nope").to_string());
}

TEST(RepairDigest, FullCopyScansAreCachedUntilTheTableChanges) {
  Member m({"127.0.0.1:2"});
  m.put("t", key(1), doc("a"), Hlc{100, 0});
  auto first = repair_digest(*m.node, "t", "127.0.0.1:2");
  ASSERT_TRUE(first);
  std::uint64_t seq = 0;
  {
    auto cache = m.node->digest_cache.lock();
    ASSERT_TRUE(cache->contains("t"));
    seq = cache->at("t").first.second;
    EXPECT_EQ(cache->at("t").second, std::vector<std::uint64_t>(first->begin(), first->end()));
  }
  m.put("t", key(2), doc("b"), Hlc{101, 0});
  auto second = repair_digest(*m.node, "t", "127.0.0.1:2");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_GT(m.node->digest_cache.lock()->at("t").first.second, seq);
  // Once the engine keeps a current digest it is served as it is.
  m.build_digest("t");
  auto kept = m.maintained("t");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*repair_digest(*m.node, "t", "127.0.0.1:2"), *kept);
}

TEST(RepairSelfCheck, AMaintainedDigestThatDisagreesOnAQuietTableIsReportedAndDropped) {
  Member m({}, {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE u (PRIMARY KEY (id))"});
  const std::uint64_t old = now_ms() - 120000;
  for (std::uint32_t i = 0; i < 50; ++i) {
    m.put("t", key(i), doc("v"), Hlc{old + i, 0});
    m.put("u", key(i), doc("v"), Hlc{old + i, 0});
  }
  m.build_digest("t");
  m.build_digest("u");
  // Agreeing digests: checked in turn, nothing logged, nothing dropped.
  ::testing::internal::CaptureStderr();
  digest_self_check(*m.node);
  digest_self_check(*m.node);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("digest"), std::string::npos);
  EXPECT_TRUE(m.maintained("t"));
  EXPECT_TRUE(m.maintained("u"));

  {
    auto guard = m.node->db().write();
    (**guard).tables_mut().at("u")->digest()->buckets[7] ^= 1;
  }
  ::testing::internal::CaptureStderr();
  digest_self_check(*m.node);  // "t" again: still in agreement
  digest_self_check(*m.node);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kvoril: CONTENT DIGEST MISMATCH on 'u' — a scan disagrees with the "
                     "maintained digest on a quiet table. This is a bug (a write site the digest "
                     "misses); dropping the digest so repair falls back to scans. Please report."),
            std::string::npos)
      << log;
  EXPECT_FALSE(m.maintained("u"));
  EXPECT_TRUE(m.maintained("t"));
}

// ---- One table with one peer ----

struct WithPeer {
  Peer peer;
  Member m{{peer.address()}};
  Pauses pauses;
  WithPeer() {
    // Digests differ unless a case says otherwise; batches are taken.
    DigestBuckets other{};
    other[1] = 99;
    peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer(other)));
    peer.on(Request::Batch::kOp, Peer::Action::reply(Response::Ack{}));
  }
  EResult<TableRepairOutcome> repair() {
    return repair_table_with(*m.node, "t", peer.address(), peer.address());
  }
};

std::vector<internode::Row> peer_rows(std::uint32_t from, std::uint32_t to) {
  std::vector<internode::Row> rows;
  for (std::uint32_t i = from; i < to; ++i)
    rows.push_back({key(i), doc("p"), Hlc{7000 + i, 0}, true});
  return rows;
}

TEST(RepairTableWith, RowsMissingOnEitherSideMoveInPagesAndBatchesOfTwoThousand) {
  WithPeer w;
  // The peer holds keys 0..4499; this member holds 10000..14499.
  w.peer.on_next(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{peer_rows(0, 2000)}));
  w.peer.on_next(Request::ScanPage::kOp,
                 Peer::Action::reply(Response::Scan{peer_rows(2000, 4000)}));
  w.peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{peer_rows(4000, 4500)}));
  for (std::uint32_t i = 10000; i < 14500; ++i) w.m.put("t", key(i), doc("m"), Hlc{9000 + i, 0});

  auto got = w.repair();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (TableRepairOutcome{TableRepairOutcome::Done{9000, false}}));
  EXPECT_EQ(w.m.rows("t").size(), 9000u);

  const auto pages = of_kind(w.peer, Request::ScanPage::kOp);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(w.m.node->counters.repair_pages_asked.load(), 3u);
  const std::vector<std::optional<Bytes>> after{std::nullopt, key(1999), key(3999)};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = std::get<Request::ScanPage>(pages[i].kind);
    EXPECT_EQ(p.after, after[i]) << i;
    EXPECT_EQ(p.limit, 2000u);
  }
  std::vector<std::size_t> sizes;
  for (const auto& r : of_kind(w.peer, Request::Batch::kOp)) {
    const auto& b = std::get<Request::Batch>(r.kind);
    sizes.push_back(b.rows.size());
    for (const auto& row : b.rows) EXPECT_EQ(row.document, doc("m"));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 2000, 500}));
  // One pause after each of the merge's three local pages, and two between the full pages of
  // the digest scan before it.
  EXPECT_EQ(w.pauses.count(25ms), 5u);
}

// Rows below the table's incarnation belong to a dropped table of the same name: the merge
// gives them to neither side, whichever holds them.
TEST(RepairTableWith, RowsBelowTheIncarnationMoveNeitherWay) {
  WithPeer w;
  w.m.put("t", key(1), doc("dropped"), Hlc{7050, 0});
  w.m.put("t", key(2), doc("m"), Hlc{7150, 0});
  {
    auto guard = w.m.node->db().write();
    (**guard).catalog_mut().tables.at("t").incarnation = Hlc{7100, 0};
  }
  w.peer.on(Request::ScanPage::kOp,
            Peer::Action::reply(Response::Scan{{{key(3), doc("dropped"), Hlc{7003, 0}, true},
                                                {key(4), doc("p"), Hlc{7200, 0}, true}}}));
  auto got = w.repair();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (TableRepairOutcome{TableRepairOutcome::Done{2, false}}));
  std::vector<Bytes> here;
  for (const auto& r : w.m.rows("t")) here.push_back(r.key);
  EXPECT_EQ(here, (std::vector<Bytes>{key(1), key(2), key(4)}));
  std::vector<Bytes> sent;
  for (const auto& r : of_kind(w.peer, Request::Batch::kOp)) {
    for (const auto& row : std::get<Request::Batch>(r.kind).rows) sent.push_back(row.key);
  }
  EXPECT_EQ(sent, std::vector<Bytes>{key(2)});
}

TEST(RepairTableWith, PeerAnswersDecideTheOutcome) {
  const Response empty = Response::Scan{};
  struct Case {
    const char* name;
    std::vector<Peer::Action> first;  // the page answers before the standing one
    Peer::Action standing;
    TableRepairOutcome want;
    std::size_t pages;
  };
  const std::vector<Case> cases = {
      {"busy twice, then the page",
       {Peer::Action::busy(), Peer::Action::busy()},
       Peer::Action::reply(empty),
       {TableRepairOutcome::Done{1, false}},
       3},
      {"busy for ever", {}, Peer::Action::busy(), {TableRepairOutcome::PeerFailed{}}, 30},
      {"no paged scans", {}, Peer::Action::unknown_op(), {TableRepairOutcome::Unsupported{}}, 1},
      {"another error",
       {},
       Peer::Action::reply(Response::Err{"table not found: t"}),
       {TableRepairOutcome::PeerFailed{}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithPeer w;
    w.m.put("t", key(1), doc("m"), Hlc{100, 0});
    for (const auto& a : c.first) w.peer.on_next(Request::ScanPage::kOp, a);
    w.peer.on(Request::ScanPage::kOp, c.standing);
    auto got = w.repair();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(of_kind(w.peer, Request::ScanPage::kOp).size(), c.pages);
    // Asking a busy peer again is still the one page.
    EXPECT_EQ(w.m.node->counters.repair_pages_asked.load(), 1u);
    EXPECT_EQ(w.pauses.count(500ms), c.pages == 30 ? 30u : c.first.size());
    // Nothing leaves an early return.
    if (!std::holds_alternative<TableRepairOutcome::Done>(got->v)) {
      EXPECT_TRUE(of_kind(w.peer, Request::Batch::kOp).empty());
    }
  }
}

// A peer's page must hold at most the rows asked for, in ascending key order after the cursor:
// any other page fails the peer before a row of it is used, so a faulty peer cannot stall or
// repeat the merge.
TEST(RepairTableWith, PagesOutOfOrderOrNotPastTheCursorFailThePeer) {
  struct Case {
    const char* name;
    std::vector<std::vector<internode::Row>> pages;  // answered in turn, then empty pages
    std::size_t asked;
  };
  auto repeated = peer_rows(0, 2000);
  std::vector<internode::Row> backwards = peer_rows(3, 6);
  std::reverse(backwards.begin(), backwards.end());
  std::vector<internode::Row> twice = peer_rows(3, 5);
  twice.push_back(twice.back());
  const std::vector<Case> cases = {
      {"keys out of order", {backwards}, 1},
      {"a key given twice", {twice}, 1},
      {"the same page again", {repeated, repeated}, 2},
      {"more rows than asked", {peer_rows(0, 2001)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithPeer w;
    w.m.put("t", key(1), doc("m"), Hlc{100, 0});
    for (const auto& page : c.pages) {
      w.peer.on_next(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{page}));
    }
    w.peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{}));
    auto got = w.repair();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (TableRepairOutcome{TableRepairOutcome::PeerFailed{}}));
    EXPECT_EQ(of_kind(w.peer, Request::ScanPage::kOp).size(), c.asked);
    EXPECT_EQ(w.m.node->counters.repair_pages_asked.load(), c.asked);
    EXPECT_TRUE(of_kind(w.peer, Request::Batch::kOp).empty());
    if (c.pages.size() == 1) {
      EXPECT_EQ(w.m.rows("t"),
                (std::vector<erepair::VersionedRow>{{key(1), doc("m"), Hlc{100, 0}, true}}));
    }
  }
}

TEST(RepairTableWith, EqualDigestsShortCircuitAlsoThroughTheOlderDigestRequest) {
  WithPeer w;
  w.m.put("t", key(1), doc("m"), Hlc{100, 0});
  auto local = repair_digest_scan(*w.m.node, "t", w.peer.address(), std::nullopt);
  ASSERT_TRUE(local);
  // As of 30 s ago the row is there: equal digests answered to the as-of request.
  w.peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer(*local)));
  EXPECT_EQ(*w.repair(), (TableRepairOutcome{TableRepairOutcome::Done{0, true}}));
  // A peer without the as-of request is asked for the whole digest instead.
  w.peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::unknown_op());
  w.peer.on(Request::RepairDigest::kOp, Peer::Action::reply(digest_answer(*local)));
  EXPECT_EQ(*w.repair(), (TableRepairOutcome{TableRepairOutcome::Done{0, true}}));
  EXPECT_TRUE(of_kind(w.peer, Request::ScanPage::kOp).empty());
  EXPECT_EQ(w.m.node->counters.repair_pages_asked.load(), 0u);
  const auto asked = of_kind(w.peer, Request::RepairDigest::kOp);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<Request::RepairDigest>(asked[0].kind).peer, std::string(kSelf));
}

// Under one stamp a live row beats a deletion, then the greater bytes win, on both sides; the
// two members then fold the same digest.
TEST(RepairTableWith, EqualStampsConvergeToTheLiveThenGreaterVersion) {
  WithPeer w;
  const Hlc at{5000, 3};
  w.m.put("t", key(1), std::nullopt, at);  // peer: live
  w.m.put("t", key(2), doc("b"), at);      // peer: "a"
  w.m.put("t", key(3), doc("a"), at);      // peer: "b"
  w.m.put("t", key(4), doc("same"), at);   // peer: the same
  const std::vector<internode::Row> theirs{{key(1), doc("x"), at, true},
                                           {key(2), doc("a"), at, true},
                                           {key(3), doc("b"), at, true},
                                           {key(4), doc("same"), at, true}};
  w.peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{theirs}));
  auto got = w.repair();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (TableRepairOutcome{TableRepairOutcome::Done{3, false}}));

  const std::vector<erepair::VersionedRow> want{{key(1), doc("x"), at, true},
                                                {key(2), doc("b"), at, true},
                                                {key(3), doc("b"), at, true},
                                                {key(4), doc("same"), at, true}};
  EXPECT_EQ(w.m.rows("t"), want);
  const auto sent = of_kind(w.peer, Request::Batch::kOp);
  ASSERT_EQ(sent.size(), 1u);
  const auto& batch = std::get<Request::Batch>(sent[0].kind);
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.rows[0], (internode::Row{key(2), doc("b"), at, true}));
  // The peer, once it took the batch, holds `want` too.
  auto mine = repair_digest_scan(*w.m.node, "t", w.peer.address(), std::nullopt);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, fold_all(want));

  // The order itself, both ways round.
  const Bytes a{'a'}, b{'b'};
  EXPECT_TRUE(version_wins(Hlc{2, 0}, false, {}, Hlc{1, 9}, true, b));
  EXPECT_TRUE(version_wins(Hlc{1, 0}, true, a, Hlc{1, 0}, false, {}));
  EXPECT_FALSE(version_wins(Hlc{1, 0}, false, {}, Hlc{1, 0}, true, a));
  EXPECT_TRUE(version_wins(Hlc{1, 0}, true, b, Hlc{1, 0}, true, a));
  EXPECT_FALSE(version_wins(Hlc{1, 0}, true, a, Hlc{1, 0}, true, a));
}

TEST(RepairTableWith, ShorterKeysComeFirstAndRowsGoOnlyToReplicas) {
  // Three members at rf 1: a peer-only row is taken here only when this member replicates it.
  Peer peer;
  Member m({peer.address(), "127.0.0.1:3"},
           {"CREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 1)"});
  Pauses pauses;
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::unknown_op());
  peer.on(Request::RepairDigest::kOp, Peer::Action::reply(Response::Err{"no"}));
  peer.on(Request::Batch::kOp, Peer::Action::reply(Response::Ack{}));
  std::vector<internode::Row> theirs;
  std::size_t mine_expected = 0;
  for (std::uint32_t i = 0; i < 200; ++i) {
    theirs.push_back({key(i), doc("p"), Hlc{100 + i, 0}, true});
    const auto replicas = m.node->effective_replicas("t", key(i));
    if (std::find(replicas.begin(), replicas.end(), std::string(kSelf)) != replicas.end()) {
      ++mine_expected;
    }
  }
  // "ab" before "abc" before "b".
  theirs.push_back({Bytes{'a', 'b'}, doc("p"), Hlc{1, 0}, true});
  theirs.push_back({Bytes{'a', 'b', 'c'}, doc("p"), Hlc{1, 0}, true});
  std::sort(theirs.begin(), theirs.end(),
            [](const auto& x, const auto& y) { return x.key < y.key; });
  for (const Bytes& k : {Bytes{'a', 'b'}, Bytes{'a', 'b', 'c'}}) {
    const auto replicas = m.node->effective_replicas("t", k);
    if (std::find(replicas.begin(), replicas.end(), std::string(kSelf)) != replicas.end()) {
      ++mine_expected;
    }
  }
  peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{theirs}));
  auto got = repair_table_with(*m.node, "t", peer.address(), peer.address());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (TableRepairOutcome{TableRepairOutcome::Done{mine_expected, false}}));
  EXPECT_GT(mine_expected, 0u);
  EXPECT_LT(mine_expected, theirs.size());
  EXPECT_EQ(m.rows("t").size(), mine_expected);
  EXPECT_TRUE(of_kind(peer, Request::Batch::kOp).empty());
}

// ---- Passes ----

TEST(RepairPass, SchemaIsPulledForTheDdlGroupOnlyAndPushedBack) {
  Peer peer;
  Member m({peer.address()});
  Pauses pauses;
  const Hlc later{now_ms() + 60000, 0};
  peer.on(Request::SchemaSync::kOp,
          Peer::Action::reply(Response::Schema{{
              {"default", "CREATE TABLE pulled (PRIMARY KEY (id)) WITH (ttl = 5000)", later},
              {"default", "INSERT INTO t (id, v) VALUES (1, 1)", later},
              {"default", "not sql at all", later},
          }}));
  peer.on(Request::Execute::kOp, Peer::Action::reply(Response::Ack{}));
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer({})));
  auto done = run_repair_pass(*m.node);
  ASSERT_TRUE(done) << done.error().to_string();
  {
    auto guard = m.node->db().read();
    const auto& tables = (**guard).catalog().tables;
    ASSERT_TRUE(tables.contains("pulled"));
    EXPECT_EQ(tables.at("pulled").ttl_ms, 5000);
  }
  EXPECT_TRUE(m.rows("t").empty());
  // This member's own schema, the pulled table included, goes to the peer under its stamps.
  auto own = m.node->schema_sync();
  ASSERT_TRUE(own);
  const auto pushed = of_kind(peer, Request::Execute::kOp);
  ASSERT_EQ(pushed.size(), own->size());
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    const auto& e = std::get<Request::Execute>(pushed[i].kind);
    EXPECT_EQ(e.statement, (*own)[i].ddl);
    EXPECT_EQ(e.stamp, (*own)[i].stamp);
  }
  EXPECT_EQ(m.node->repair_passes.load(), 1u);
  EXPECT_TRUE(m.node->last_repair_complete.load());
  EXPECT_EQ(m.node->repair_running.load(), 0);
}

// A peer whose pages always fail: three calls 10.5 s apart for each of the first three tables,
// then one per table; the pass succeeds but is incomplete.
TEST(RepairPass, AFailingPeerIsRetriedThenMarkedAndThePassIsIncomplete) {
  Peer peer;
  Member m({peer.address()},
           {"CREATE TABLE a (PRIMARY KEY (id))", "CREATE TABLE b (PRIMARY KEY (id))",
            "CREATE TABLE c (PRIMARY KEY (id))", "CREATE TABLE d (PRIMARY KEY (id))"});
  Pauses pauses;
  DigestBuckets other{};
  other[0] = 1;
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer(other)));
  peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Err{"no such table"}));
  auto done = repair_inner(*m.node);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, 0u);
  EXPECT_EQ(of_kind(peer, Request::ScanPage::kOp).size(), 10u);
  EXPECT_EQ(pauses.count(10500ms), 6u);
  EXPECT_FALSE(m.node->last_repair_complete.load());
  EXPECT_TRUE(m.node->hot_verify.lock()->empty());
}

// A node shutting down ends its pass at the next step instead of working through every table
// and every retry against a peer that stays busy; the slot is free again and nothing is counted.
TEST(RepairPass, ShutdownEndsARunningPass) {
  Peer peer;
  Member m({peer.address()},
           {"CREATE TABLE a (PRIMARY KEY (id))", "CREATE TABLE b (PRIMARY KEY (id))",
            "CREATE TABLE c (PRIMARY KEY (id))"});
  DigestBuckets other{};
  other[0] = 1;
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer(other)));
  peer.on(Request::ScanPage::kOp, Peer::Action::busy());
  std::atomic<int> pauses{0};
  set_repair_sleep([&](std::chrono::milliseconds d) {
    if (d == 500ms && ++pauses == 2) m.node->shutdown();
  });
  auto done = run_repair_pass(*m.node);
  set_repair_sleep({});
  EXPECT_FALSE(done);
  EXPECT_LE(of_kind(peer, Request::ScanPage::kOp).size(), 3u);
  EXPECT_EQ(m.node->repair_running.load(), 0);
  EXPECT_EQ(m.node->repair_passes.load(), 0u);
}

// A table verified in sync and then written is skipped by the next three passes with the same
// peers, compared by the fourth, and at once after a full-sweep request.
TEST(RepairPass, HotTablesAreDeferredForThreePassesUnlessAFullSweepIsAsked) {
  Peer peer;
  Member m({peer.address()});
  Pauses pauses;
  // Recent writes are left out of as-of digests: an empty one agrees throughout.
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer({})));
  auto compared = [&] {
    const std::size_t before = of_kind(peer, Request::RepairDigestAsOf::kOp).size();
    EXPECT_TRUE(run_repair_pass(*m.node));
    return of_kind(peer, Request::RepairDigestAsOf::kOp).size() > before;
  };
  std::uint32_t next = 0;
  auto write = [&] { m.put("t", key(next++), doc("v"), m.node->hlc.now()); };
  EXPECT_TRUE(compared());  // verified
  std::vector<bool> seen;
  for (int pass = 0; pass < 4; ++pass) {
    write();
    seen.push_back(compared());
  }
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true}));
  write();
  m.node->full_sweep_requested.store(true);
  EXPECT_TRUE(compared());
  EXPECT_FALSE(m.node->full_sweep_requested.load());
  // Unchanged since it was verified: compared every pass.
  EXPECT_TRUE(compared());
  EXPECT_TRUE(compared());
}

// A peer without paged scans gets the whole-table exchange: its rows that win come here, this
// member's rows that win go there, an equal version stays where it is.
TEST(RepairPass, APeerWithoutPagedScansExchangesTheWholeTable) {
  Peer peer;
  Member m({peer.address()});
  Pauses pauses;
  DigestBuckets other{};
  other[0] = 1;
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer(other)));
  peer.on(Request::ScanPage::kOp, Peer::Action::unknown_op());
  peer.on(Request::Batch::kOp, Peer::Action::reply(Response::Ack{}));
  m.put("t", key(1), doc("mine"), Hlc{200, 0});  // newer than the peer's
  m.put("t", key(2), doc("old"), Hlc{100, 0});   // older than the peer's
  m.put("t", key(3), doc("same"), Hlc{100, 0});  // equal
  m.put("t", key(4), doc("only here"), Hlc{100, 0});
  peer.on(Request::ScanVersioned::kOp,
          Peer::Action::reply(Response::Scan{{{key(1), doc("theirs"), Hlc{100, 0}, true},
                                              {key(2), {}, Hlc{150, 0}, false},
                                              {key(3), doc("same"), Hlc{100, 0}, true},
                                              {key(5), doc("only there"), Hlc{100, 0}, true}}}));
  auto done = repair_inner(*m.node);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, 4u);
  const std::vector<erepair::VersionedRow> want{{key(1), doc("mine"), Hlc{200, 0}, true},
                                                {key(2), {}, Hlc{150, 0}, false},
                                                {key(3), doc("same"), Hlc{100, 0}, true},
                                                {key(4), doc("only here"), Hlc{100, 0}, true},
                                                {key(5), doc("only there"), Hlc{100, 0}, true}};
  EXPECT_EQ(m.rows("t"), want);
  const auto sent = of_kind(peer, Request::Batch::kOp);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<Request::Batch>(sent[0].kind).rows,
            (std::vector<internode::Row>{{key(1), doc("mine"), Hlc{200, 0}, true},
                                         {key(4), doc("only here"), Hlc{100, 0}, true}}));
  EXPECT_TRUE(m.node->last_repair_complete.load());
}

// Anti-entropy leaves a row written a second ago alone; an asked-for repair covers it.
TEST(RepairCluster, ComparesEverythingWrittenBeforeItStarted) {
  Peer peer;
  Member m({peer.address()});
  Pauses pauses;
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer({})));
  peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{{}}));
  peer.on(Request::Repair::kOp, Peer::Action::reply(Response::Ack{}));
  peer.on(Request::Batch::kOp, Peer::Action::reply(Response::Ack{}));
  m.put("t", key(1), doc("fresh"), Hlc{now_ms() - 1000, 0});
  ASSERT_TRUE(run_repair_pass(*m.node));
  EXPECT_TRUE(of_kind(peer, Request::Batch::kOp).empty());

  auto n = repair_cluster(*m.node);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  const auto sent = of_kind(peer, Request::Batch::kOp);
  ASSERT_EQ(sent.size(), 1u);
  const auto& rows = std::get<Request::Batch>(sent[0].kind).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, key(1));
}

// A pass begun while resyncing covers a row written a second ago as REPAIR CLUSTER does, and it
// alone ends the resync; an incomplete one, or one begun before the resync, does not.
TEST(RepairPass, APassBegunWhileResyncingComparesEverythingAndEndsTheResync) {
  Peer peer;
  Member m({peer.address()});
  Pauses pauses;
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer({})));
  peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{{}}));
  peer.on(Request::Batch::kOp, Peer::Action::reply(Response::Ack{}));
  m.put("t", key(1), doc("fresh"), Hlc{now_ms() - 1000, 0});
  ASSERT_TRUE(run_repair_pass(*m.node));
  EXPECT_TRUE(of_kind(peer, Request::Batch::kOp).empty());
  EXPECT_FALSE(m.node->resync_pass_done.load());

  m.node->resyncing = true;
  peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Err{"no such table"}));
  ASSERT_TRUE(repair_inner(*m.node));
  EXPECT_FALSE(m.node->last_repair_complete.load());
  EXPECT_FALSE(m.node->resync_pass_done.load());

  peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{{}}));
  ASSERT_TRUE(run_repair_pass(*m.node));
  const auto sent = of_kind(peer, Request::Batch::kOp);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<Request::Batch>(sent[0].kind).rows.at(0).key, key(1));
  EXPECT_TRUE(m.node->resync_pass_done.load());
}

TEST(RepairCluster, RunsAFullSweepHereThenAsksEveryPeer) {
  Peer peer;
  Member m({peer.address(), "127.0.0.1:9"});
  Pauses pauses;
  peer.on(Request::RepairDigestAsOf::kOp, Peer::Action::reply(digest_answer({})));
  peer.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{peer_rows(0, 5)}));
  peer.on(Request::Repair::kOp, Peer::Action::reply(Response::Ack{}));
  peer.on(Request::Batch::kOp, Peer::Action::reply(Response::Ack{}));
  m.put("t", key(100), doc("m"), Hlc{now_ms() - 100000, 0});
  auto n = repair_cluster(*m.node);
  ASSERT_TRUE(n) << n.error().to_string();
  // Five rows taken from the peer, one sent; the unreachable member changes nothing.
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(of_kind(peer, Request::Repair::kOp).size(), 1u);
  EXPECT_EQ(m.node->repair_passes.load(), 1u);
  EXPECT_FALSE(m.node->full_sweep_requested.load());

  // A received Repair runs a pass here and answers once it is done.
  const Response answer = serve_repair_request(*m.node);
  EXPECT_TRUE(std::holds_alternative<Response::Ack>(answer.kind));
  EXPECT_EQ(m.node->repair_passes.load(), 2u);
}

TEST(RepairPass, AStillBuildingGlobalIndexIsQueuedForBackfillOnce) {
  Member m({},
           {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX gi ON t (v) WITH (global = true)"});
  {
    auto guard = m.node->db().write();
    for (auto& [name, def] : (**guard).catalog_mut().indexes) def.building = true;
  }
  m.node->gidx_backfill_queue.lock()->clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(repair_inner(*m.node));
  ASSERT_TRUE(repair_inner(*m.node));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*m.node->gidx_backfill_queue.lock(), std::vector<std::string>{"gi"});
  const std::string line = "kvoril: global index 'gi' still building — re-driving backfill";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// ---- Tombstone floor ----

TEST(RepairTombstoneFloor, EveryTableKeepsDeletionsAtLeastTheHintAge) {
  Member m({"127.0.0.1:2"}, {"CREATE TABLE t (PRIMARY KEY (id))"}, 100);
  auto grace = [&](const std::string& table) {
    auto guard = m.node->db().read();
    return (**guard).table_engines().at(table)->tombstone_grace_ms();
  };
  EXPECT_EQ(grace("t"), 100000u);
  {
    auto guard = m.node->db().write();
    auto st = kvoril_sql::parser::parse("CREATE TABLE later (PRIMARY KEY (id))");
    ASSERT_TRUE(st);
    ASSERT_TRUE((**guard).execute_statement(std::move(*st)));
  }
  EXPECT_EQ(grace("later"), 100000u);
  m.node->set_hint_limits(250, 0);
  EXPECT_EQ(grace("t"), 250000u);
  EXPECT_EQ(grace("later"), 250000u);
}

}  // namespace
}  // namespace kvoril_cluster::repair
