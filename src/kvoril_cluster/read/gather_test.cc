// The whole-table gather against scripted members: the merge order, paging and its cuts, the
// throttle and the buffer bound, retries and the quorum, and the four sinks.

#include "kvoril_cluster/read/gather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
using GaPeer = kvoril_cluster::testing::FakePeer;
using Bytes = Node::Bytes;
namespace gtv = kvoril_types::value;

// Serves as both name and address of this node in the member list, and as its entry in the table's
// pins, so the same text has to be used in each place.
constexpr std::string_view kGaSelf = "127.0.0.1:1";

// The key is an array even for one column, matching PRIMARY KEY (id); a two-column key is an array
// of two. Tests with long runs of ids rely on the encoding sorting like the numbers, so that 1999
// comes before 2000.
Bytes ga_key(std::int64_t id) {
  return gtv::Value::from_array(gtv::Array{gtv::Value::from_int(id)}).encode_key();
}
Bytes ga_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// With a pad of 0 the field is left out altogether, not stored empty. The padding exists to push a
// page towards a byte budget: 2000 rows padded by 300 carry 600,000 bytes of it.
Bytes ga_doc(std::int64_t id, std::int64_t v, std::size_t pad = 0) {
  gtv::Document d;
  d.insert("id", gtv::Value::from_int(id));
  d.insert("v", gtv::Value::from_int(v));
  if (pad > 0) d.insert("pad", gtv::Value::from_string(std::string(pad, 'p')));
  return gtv::Value::encode_document(d);
}

// A deletion travels as an empty document with live set to false, so the given doc is dropped in
// that case and only the key and the stamp matter.
internode::Row ga_entry(Bytes key, Bytes doc, Hlc stamp, bool live = true) {
  return internode::Row{std::move(key), live ? std::move(doc) : Bytes{}, stamp, live};
}
internode::Row ga_entry(std::int64_t id, std::int64_t v, Hlc stamp, bool live = true) {
  return ga_entry(ga_key(id), ga_doc(id, v), stamp, live);
}
// Ids [from, to), each with v = id and `pad` bytes of padding.
std::vector<internode::Row> ga_run(std::int64_t from, std::int64_t to, std::size_t pad = 0) {
  // The range is half open, so neighbouring runs such as [0, 2000) and [2000, 4000) join without a
  // shared or missing id. A run of 2000 is exactly one full page; one entry fewer makes it a short
  // page.
  std::vector<internode::Row> out;
  for (std::int64_t i = from; i < to; ++i)
    out.push_back(ga_entry(ga_key(i), ga_doc(i, i, pad), {7, 0}));
  return out;
}

// The scripted rows are sent whatever range the request names. Tests use this to hand the gather
// rows outside its range and see it drop them itself.
GaPeer::Action ga_page(std::vector<internode::Row> rows) {
  return GaPeer::Action::reply(Response::Scan{std::move(rows)});
}

// Retries are in the list too, since each attempt reaches the peer as a request of its own. Other
// request kinds are skipped, so the counts speak of page reads alone.
std::vector<Request::ScanPage> ga_scans(const GaPeer& p) {
  std::vector<Request::ScanPage> out;
  for (const auto& r : p.received()) {
    if (const auto* s = std::get_if<Request::ScanPage>(&r.kind)) out.push_back(*s);
  }
  return out;
}

// id -> v of the collected rows, in their order.
std::vector<std::pair<std::int64_t, std::int64_t>> ga_values(const Node::PointRows& rows) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& [key, doc] : rows) {
    const gtv::Value* id = doc.get("id");
    const gtv::Value* v = doc.get("v");
    // A missing or non-integer field becomes -1, so a lost field shows up as a readable mismatch
    // in the comparison and not as a null dereference.
    out.emplace_back(id && id->get_int() ? *id->get_int() : -1,
                     v && v->get_int() ? *v->get_int() : -1);
  }
  return out;
}

// Success gives "ok", so comparing against an expected error text fails with a plain message when
// the gather unexpectedly succeeds.
std::string ga_error(const Node::EResult<Node::PointRows>& r) {
  return r ? "ok" : r.error().to_string();
}

// This node and the given peers. `pinned` lists the members the table is pinned to (self
// included when `with_self`); with no peers and nothing pinned the node is alone.
struct GaCluster {
  // Declared before the node because members are destroyed in reverse order: this struct lets go
  // of the node first and of the directory after it.
  node::testing::TempDir dir;
  std::shared_ptr<Node> node;

  explicit GaCluster(const std::vector<std::string>& peers, bool with_self = true,
                     std::string_view ddl = "CREATE TABLE t (PRIMARY KEY (id))") {
    // Setup failures are recorded with EXPECT because gtest's ASSERT macros return from the
    // function, which a constructor does not allow.
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db) << db.error().to_string();
    auto st = kvoril_sql::parser::parse(ddl);
    EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st)));
    // The pins are written straight into the catalog while the database is still held here; it is
    // moved into the node further down. Without self among the pins, the listed peers alone make
    // up the quorum, so one peer is a quorum of one.
    auto& def = (*db)->catalog_mut().tables.at("t");
    if (!peers.empty()) {
      if (with_self) def.pinned_nodes.push_back(std::string(kGaSelf));
      for (const auto& p : peers) def.pinned_nodes.push_back(p);
    }
    MemberList members;
    // This node is in the member list even when the table is not pinned to it: membership of the
    // cluster and placement of the table are separate.
    members.emplace_back(std::string(kGaSelf), std::string(kGaSelf));
    for (const auto& p : peers) members.emplace_back(p, p);
    auto config = node::testing::config_for(std::string(kGaSelf), members);
    config.start_services = false;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  // Runs before the members are destroyed, so the node is shut down while its directory still
  // exists.
  ~GaCluster() { node->shutdown(); }

  // Writes to this node alone with a stamp chosen by the test; no document means a deletion. A
  // failing ASSERT leaves only this helper, and the calling test goes on.
  void put(const Bytes& key, const std::optional<Bytes>& doc, Hlc stamp) {
    ASSERT_TRUE(node->apply_write_local("t", key, doc, stamp));
  }
  // Level 1 is QUORUM and 0 is ONE. Null candidates mean no restriction, unlike an empty set,
  // which lets no row through. The pointers are handed on as they are, so what they point to has
  // to live through the call.
  Node::EResult<Node::PointRows> collect(std::uint8_t level = 1,
                                         const std::set<Bytes>* candidates = nullptr,
                                         const kvoril_sql::ast::Expr* filter = nullptr,
                                         const std::set<std::string>* projection = nullptr,
                                         std::optional<std::uint64_t> limit = std::nullopt) {
    return node->cluster_scan_collect("t", level, candidates, filter, GatherSink::collect(limit),
                                      projection);
  }
};

// A condition cannot be parsed alone here, so it is wrapped in a whole SELECT and the filter is
// moved out of the statement. The caller owns the result and keeps it in a local while a gather
// points to it.
kvoril_sql::ast::Expr ga_where(std::string_view cond) {
  auto st = kvoril_sql::parser::parse("SELECT * FROM t WHERE " + std::string(cond));
  EXPECT_TRUE(st.has_value()) << cond;
  return std::move(*st->get_if<kvoril_sql::ast::Select>()->filter);
}

TEST(GatherMerge, LastWriterWins) {
  using V = std::optional<Bytes>;
  const Bytes k = ga_bytes("key");
  struct Case {
    // The held version is merged first and the given one second; replaced and delta describe that
    // second merge only. A deletion counts as 0 value bytes, so "abc" giving way to a deletion is
    // 0 - 3 = -3, and "xy" over a deletion is 2 - 0 = 2.
    const char* name;
    V held_value;
    Hlc held_stamp;
    V given;
    Hlc given_stamp;
    bool replaced;
    std::int64_t delta;
  };
  const std::vector<Case> cases = {
      {"newer logical counter wins", ga_bytes("a"), {1000, 0}, ga_bytes("b"), {1000, 1}, true, 0},
      {"older stamp loses", ga_bytes("a"), {1000, 1}, ga_bytes("bbb"), {1000, 0}, false, 0},
      {"physical time before counter", ga_bytes("a"), {999, 9}, ga_bytes("b"), {1000, 0}, true, 0},
      {"live beats deletion at equal stamp", std::nullopt, {5, 0}, ga_bytes("xy"), {5, 0}, true, 2},
      {"deletion loses to live at equal stamp",
       ga_bytes("xy"),
       {5, 0},
       std::nullopt,
       {5, 0},
       false,
       0},
      {"greater bytes win", ga_bytes("ab"), {5, 0}, ga_bytes("ac"), {5, 0}, true, 0},
      {"smaller bytes lose", ga_bytes("ac"), {5, 0}, ga_bytes("ab"), {5, 0}, false, 0},
      {"longer beats its prefix", ga_bytes("ab"), {5, 0}, ga_bytes("abc"), {5, 0}, true, 1},
      {"prefix loses", ga_bytes("abc"), {5, 0}, ga_bytes("ab"), {5, 0}, false, 0},
      {"equal bytes keep the held", ga_bytes("ab"), {5, 0}, ga_bytes("ab"), {5, 0}, false, 0},
      {"two deletions keep the held", std::nullopt, {5, 0}, std::nullopt, {5, 0}, false, 0},
      {"newer deletion frees the value", ga_bytes("abc"), {5, 0}, std::nullopt, {6, 0}, true, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case, as a version left from the previous one would make the first
    // merge a replacement and not a new key.
    MergeBuffer buffer;
    auto [first, is_new] = merge_row(buffer, k, c.held_value, c.held_stamp);
    EXPECT_TRUE(is_new);
    // A new key is charged with its own length as well: the 3 bytes of "key" plus "ab" make 5, and
    // a deletion still costs 3.
    EXPECT_EQ(first,
              static_cast<std::int64_t>(k.size() + (c.held_value ? c.held_value->size() : 0)));
    auto [delta, again_new] = merge_row(buffer, k, c.given, c.given_stamp);
    // Newness is about the key, not the version, so it stays false even when the given version
    // wins.
    EXPECT_FALSE(again_new);
    EXPECT_EQ(delta, c.delta);
    const MergedVersion want = c.replaced ? MergedVersion{c.given_stamp, c.given}
                                          : MergedVersion{c.held_stamp, c.held_value};
    // A delta of 0 does not tell a loss from a replacement of equal length, such as "ab" by "ac",
    // so the buffered version itself is compared.
    EXPECT_EQ(buffer.at(k), want);
    EXPECT_EQ(buffer.size(), 1u);
  }
}

// The projection names only v, so id goes although it would be the key column, w goes as well, and
// two of the four fields remain: v and the one whose name begins with 0x01.
TEST(GatherMerge, PruneKeepsProjectedAndHiddenFields) {
  gtv::Document d;
  d.insert("id", gtv::Value::from_int(1));
  d.insert("v", gtv::Value::from_int(2));
  d.insert("w", gtv::Value::from_string("wide"));
  // A hex escape in C++ takes in every hex digit that follows. This name works because 't' is not
  // one; a name going on with a letter from a to f would need the literal split.
  d.insert("\x01toast", gtv::Value::from_array(gtv::Array{gtv::Value::from_string("w")}));
  auto pruned = prune_row_bytes(gtv::Value::encode_document(d), {"v"});
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  auto back = gtv::Value::decode(*pruned);
  ASSERT_TRUE(back);
  // The pointer leads into the decoded value, which therefore has to stay alive as long as the
  // document is looked at.
  const gtv::Document* doc = back->get_document();
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->size(), 2u);
  EXPECT_NE(doc->get("v"), nullptr);
  EXPECT_NE(doc->get("\x01toast"), nullptr);

  auto bad = prune_row_bytes(Bytes{0xFF, 0x01}, {"v"});
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // decoder's own wording after the prefix is left open.
  EXPECT_EQ(bad.error().to_string().rfind("cluster error: corrupt row: ", 0), 0u)
      << bad.error().to_string();
}

TEST(GatherPageCursor, FillFinishesOnShortPagesAndKeepsTheResumeOfAnEmptyOne) {
  PageCursor cursor;
  cursor.queue.push_back(ga_entry(99, 0, {1, 0}));  // left over; a new page drops it
  // Exactly 2000 entries is a full page, so the cursor stays open even if the member happens to
  // have nothing more. Only the next, shorter page can tell.
  cursor.fill(ga_run(0, 2000));
  EXPECT_FALSE(cursor.finished);
  EXPECT_EQ(cursor.resume, ga_key(1999));
  ASSERT_EQ(cursor.queue.size(), 2000u);
  EXPECT_EQ(cursor.queue.front().key, ga_key(0));

  // One entry short of a page: ids 2000 to 3998, 1999 of them. The cursor is finished, yet the
  // rows still count and the resume key moves on to 3998.
  cursor.fill(ga_run(2000, 3999));
  EXPECT_TRUE(cursor.finished);
  EXPECT_EQ(cursor.resume, ga_key(3998));
  EXPECT_EQ(cursor.queue.size(), 1999u);

  // An empty page has no last key to resume from, so the old key has to survive; losing it would
  // make the cursor look as if it had never read anything.
  cursor.fill({});
  EXPECT_TRUE(cursor.finished);
  EXPECT_EQ(cursor.resume, ga_key(3998));
  EXPECT_TRUE(cursor.queue.empty());

  PageCursor fresh;
  fresh.fill({});
  EXPECT_TRUE(fresh.finished);
  EXPECT_EQ(fresh.resume, std::nullopt);
}

TEST(Gather, MembersMergeByLastWriterWinsAndNewerDeletionsHideRows) {
  GaPeer a, b;
  const std::uint64_t future =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) +
      3600 * 1000;
  // Equal stamps on a and b for id 4: the bytewise greater encoding wins.
  const Bytes four_a = ga_doc(4, 4), four_b = ga_doc(4, 40);
  // The winner is worked out from the encodings themselves, so the test holds whichever way 4 and
  // 40 happen to order bytewise.
  const std::int64_t four_wins =
      std::lexicographical_compare(four_a.begin(), four_a.end(), four_b.begin(), four_b.end()) ? 40
                                                                                               : 4;
  // Against this node's rows: id 1 is newer by its counter and wins; the deletion of id 2 has an
  // equal stamp and loses to the live row; the deletion of id 3, at 600 against 500, hides it.
  a.on(Request::ScanPage::kOp,
       ga_page({ga_entry(1, 10, {1000, 1}), ga_entry(2, 0, {1000, 0}, false),
                ga_entry(3, 0, {600, 0}, false), ga_entry(4, 4, {10, 0})}));
  b.on(Request::ScanPage::kOp, ga_page({ga_entry(4, 40, {10, 0}), ga_entry(5, 5, {future, 0})}));
  GaCluster c({a.address(), b.address()});
  c.put(ga_key(1), ga_doc(1, 1), {1000, 0});
  c.put(ga_key(2), ga_doc(2, 2), {1000, 0});
  c.put(ga_key(3), ga_doc(3, 3), {500, 0});

  auto r = c.collect(1);
  ASSERT_TRUE(r) << r.error().to_string();
  using P = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(ga_values(*r), (std::vector<P>{{1, 10}, {2, 2}, {4, four_wins}, {5, 5}}));
  for (auto* p : {&a, &b}) {
    auto scans = ga_scans(*p);
    ASSERT_EQ(scans.size(), 1u);  // a short page finishes the member
    EXPECT_EQ(scans[0].table, "t");
    EXPECT_EQ(scans[0].after, std::nullopt);
    EXPECT_EQ(scans[0].limit, 2000u);
  }
  EXPECT_EQ(c.node->counters.reads_total.load(), 1u);
  // A read's pages are not repair's: an in-sync repair round stays at zero pages asked however
  // many quorum scans run meanwhile.
  EXPECT_EQ(c.node->counters.repair_pages_asked.load(), 0u);
  // The newest stamp processed is observed, so this node's next stamps come after it.
  EXPECT_GT(c.node->hlc.now(), (Hlc{future, 0}));
}

TEST(Gather, FullPagesAreAskedAgainFromTheirLastKey) {
  GaPeer a;
  // A full page leaves the member open, so a second request has to follow. The empty answer to it
  // ends the scan without adding a row or repeating one.
  a.on_next(Request::ScanPage::kOp, ga_page(ga_run(0, 2000)));
  a.on_next(Request::ScanPage::kOp, ga_page({}));
  GaCluster c({a.address()}, false);
  auto r = c.collect(1);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 2000u);
  EXPECT_EQ(r->back().first, ga_key(1999));
  auto scans = ga_scans(a);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0].after, std::nullopt);
  EXPECT_EQ(scans[1].after, ga_key(1999));
}

TEST(Gather, CandidateKeysBoundTheRangeAndTheEndKeyCutsPages) {
  {
    GaPeer a;
    // "ac" lies between the candidates without being one, and "ad" followed by 0x01 sorts just
    // past the greatest candidate. Both have to be dropped although the peer sends them.
    a.on(Request::ScanPage::kOp, ga_page({ga_entry(ga_bytes("ab"), ga_doc(1, 1), {5, 0}),
                                          ga_entry(ga_bytes("ac"), ga_doc(2, 2), {5, 0}),
                                          ga_entry(ga_bytes("ad"), ga_doc(3, 3), {5, 0}),
                                          ga_entry(ga_bytes("ad\x01"), ga_doc(4, 4), {5, 0})}));
    GaCluster c({a.address()}, false);
    const std::set<Bytes> candidates{ga_bytes("ab"), ga_bytes("ad")};
    auto r = c.collect(1, &candidates);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].first, ga_bytes("ab"));
    EXPECT_EQ((*r)[1].first, ga_bytes("ad"));
    auto scans = ga_scans(a);
    ASSERT_EQ(scans.size(), 1u);
    // The start key is exclusive, so asking after "ab" itself would lose that row. "a" is a prefix
    // of it and sorts before it.
    EXPECT_EQ(scans[0].after, ga_bytes("a"));
  }
  // A full page running past the end key finishes the member; nothing more is asked.
  GaPeer a;
  // Judged by length alone this page would call for another. Its last key, 1999, is already beyond
  // the end key 10, and that is what ends the member.
  a.on(Request::ScanPage::kOp, ga_page(ga_run(0, 2000)));
  GaCluster c({a.address()}, false);
  const std::set<Bytes> candidates{ga_key(5), ga_key(10)};
  auto r = c.collect(1, &candidates);
  ASSERT_TRUE(r) << r.error().to_string();
  using P = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(ga_values(*r), (std::vector<P>{{5, 5}, {10, 10}}));
  EXPECT_EQ(ga_scans(a).size(), 1u);
  // An empty candidate set admits no row at all.
  const std::set<Bytes> none;
  auto empty = c.collect(1, &none);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());
}

TEST(Gather, APrimaryKeyPrefixInTheFilterNarrowsTheRange) {
  GaPeer a;
  auto key2 = [](std::int64_t x, std::int64_t y) {
    return gtv::Value::from_array(gtv::Array{gtv::Value::from_int(x), gtv::Value::from_int(y)})
        .encode_key();
  };
  auto doc2 = [](std::int64_t x, std::int64_t y) {
    gtv::Document d;
    d.insert("a", gtv::Value::from_int(x));
    d.insert("b", gtv::Value::from_int(y));
    return gtv::Value::encode_document(d);
  };
  // The row (2, 1) lies outside a = 1 and must not reach the result, even though the peer returns
  // it in the same page.
  a.on(Request::ScanPage::kOp,
       ga_page({ga_entry(key2(1, 1), doc2(1, 1), {5, 0}), ga_entry(key2(1, 2), doc2(1, 2), {5, 0}),
                ga_entry(key2(2, 1), doc2(2, 1), {5, 0})}));
  GaCluster c({a.address()}, false, "CREATE TABLE t (PRIMARY KEY (a, b))");
  EXPECT_EQ(c.node->table_primary_key("t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.node->table_primary_key("missing"), std::nullopt);
  const auto filter = ga_where("a = 1");
  auto r = c.collect(1, nullptr, &filter);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].first, key2(1, 2));
  auto scans = ga_scans(a);
  ASSERT_EQ(scans.size(), 1u);
  ASSERT_TRUE(scans[0].after.has_value());
  // The range starts just before the keys whose first column is 1.
  EXPECT_LT(*scans[0].after, key2(1, INT64_MIN));
  // The other side of the bound: the start key is above the greatest possible key with 0 in the
  // first column, so no row of a = 0 is asked for again.
  EXPECT_GT(*scans[0].after, key2(0, INT64_MAX));
}

TEST(Gather, PastHalfTheBudgetOnlyTheLaggingMemberIsRead) {
  // a leads with large rows, b lags with small ones below a's keys. Each page of a holds about
  // 640 kB: reading a's second page before b catches up would pass the 1 MB budget.
  GaPeer a, b;
  a.on_next(Request::ScanPage::kOp, ga_page(ga_run(10000, 12000, 300)));
  a.on_next(Request::ScanPage::kOp, ga_page(ga_run(12000, 14000, 300)));
  a.on(Request::ScanPage::kOp, ga_page({}));
  b.on_next(Request::ScanPage::kOp, ga_page(ga_run(0, 2000)));
  b.on_next(Request::ScanPage::kOp, ga_page(ga_run(2000, 4000)));
  b.on(Request::ScanPage::kOp, ga_page(ga_run(4000, 4010)));
  GaCluster c({a.address(), b.address()}, false);
  // Held in a named variable because a temporary would be destroyed at the end of the statement,
  // before the gather runs. The second argument is the byte budget that the error texts quote.
  auto armed = kvoril_engine::scan_meter::arm(0, 1000000, 0);
  std::vector<Bytes> keys;
  // A fold is used because collected rows are charged to the same budget: the padding of a's 4000
  // rows alone is 1.2 MB, which would fail a collect whatever order the pages came in.
  auto r = c.node->cluster_scan_collect(
      "t", 1, nullptr, nullptr,
      GatherSink::fold(
          [&](const Bytes& key, gtv::Document) -> std::expected<void, kvoril_engine::EngineError> {
            keys.push_back(key);
            return {};
          }),
      nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  // The total is a's two full pages, b's two full pages and b's last 10 rows: 4000 + 4000 + 10.
  EXPECT_EQ(keys.size(), 8010u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // a's second page is full, so it takes a third, empty one to finish. b finishes on its third
  // page because 10 entries are fewer than a page.
  EXPECT_EQ(ga_scans(a).size(), 3u);
  auto b_scans = ga_scans(b);
  ASSERT_EQ(b_scans.size(), 3u);
  EXPECT_EQ(b_scans[2].after, ga_key(3999));
}

TEST(Gather, AResidentBufferAboveTheBudgetFails) {
  GaPeer a, b;
  // The padding alone is 2000 * 600 = 1.2 MB, over the budget in a single page. b has only reached
  // id 1999, so rows from 10000 on cannot be final yet and stay in the buffer.
  a.on(Request::ScanPage::kOp, ga_page(ga_run(10000, 12000, 600)));
  b.on(Request::ScanPage::kOp, ga_page(ga_run(0, 2000)));
  GaCluster c({a.address(), b.address()}, false);
  auto armed = kvoril_engine::scan_meter::arm(0, 1000000, 0);
  EXPECT_EQ(ga_error(c.collect(1)),
            "resource limit: scan gather buffer exceeded 1000000 resident bytes (a source lagged, "
            "stalling row finalization): add a LIMIT, narrow the projection/filter, or raise "
            "storage.scan_byte_budget");
}

TEST(Gather, CollectedBytesAreChargedToTheStatement) {
  // Each page fits the buffer and is released, but the collected rows add up past the budget.
  GaPeer a;
  auto first = ga_run(0, 2000, 100);
  std::uint64_t resident = 0;
  // Counts as the merge buffer does for new live rows, key plus value length. The sum has to be
  // taken before the page is moved into the script.
  for (const auto& e : first) resident += e.key.size() + e.document.size();
  a.on_next(Request::ScanPage::kOp, ga_page(std::move(first)));
  a.on(Request::ScanPage::kOp, ga_page(ga_run(2000, 4000, 100)));
  GaCluster c({a.address()}, false);
  // One byte above the first page's resident size, so that page passes the buffer bound. The
  // failure must then come from the collected rows, as the different error text confirms.
  const std::uint64_t budget = resident + 1;
  auto armed = kvoril_engine::scan_meter::arm(0, budget, 0);
  EXPECT_EQ(ga_error(c.collect(1)),
            "resource limit: scan result exceeded " + std::to_string(budget) +
                " bytes materialized: add a LIMIT, narrow the projection/filter, or raise "
                "storage.scan_byte_budget");
}

TEST(Gather, BusyPagesArePausedAndRetriedOtherFailuresOnce) {
  {
    GaPeer a;
    a.on_next(Request::ScanPage::kOp, GaPeer::Action::busy());
    a.on_next(Request::ScanPage::kOp, GaPeer::Action::busy());
    a.on(Request::ScanPage::kOp, ga_page(ga_run(0, 3)));
    GaCluster c({a.address()}, false);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.collect(1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 3u);
    EXPECT_EQ(ga_scans(a).size(), 3u);
    // Only a lower bound is checked, since scheduling can add any amount to the two pauses.
    EXPECT_GE(waited, std::chrono::milliseconds(150));  // 30 ms, then 120 ms
  }
  {
    // Busy every time: the first answer and two retries, then the source is lost (this node
    // still makes ONE) without a second chance.
    GaPeer a;
    a.on(Request::ScanPage::kOp, GaPeer::Action::busy());
    GaCluster c({a.address()});
    c.put(ga_key(1), ga_doc(1, 1), {5, 0});
    // Read at ONE, so this node's own answer is enough and the lost peer does not fail the gather.
    // The single row is the local one.
    auto r = c.collect(0);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(ga_scans(a).size(), 3u);
  }
  // Any other failure is retried once.
  GaPeer a;
  a.on(Request::ScanPage::kOp, GaPeer::Action::reply(Response::Err{"table gone"}));
  GaCluster c({a.address()});
  c.put(ga_key(1), ga_doc(1, 1), {5, 0});
  auto r = c.collect(0);
  ASSERT_TRUE(r) << r.error().to_string();
  // One attempt and one retry, against three attempts for a peer that is busy: the two kinds of
  // failure have separate limits.
  EXPECT_EQ(ga_scans(a).size(), 2u);
}

TEST(Gather, TheQuorumCountsTheMembersThatResponded) {
  GaPeer a, dead1, dead2;
  a.on(Request::ScanPage::kOp, ga_page({ga_entry(2, 2, {5, 0})}));
  // The addresses are taken while the peers still run, then the peers are stopped, so the members
  // are known to the cluster but cannot be reached.
  const std::string d1 = dead1.address(), d2 = dead2.address();
  dead1.stop();
  dead2.stop();
  {
    // One of three unreachable at QUORUM: done without it, and without a second chance (its
    // first page and one retry only).
    GaCluster c({a.address(), d1});
    c.put(ga_key(1), ga_doc(1, 1), {5, 0});
    auto r = c.collect(1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 2u);
    // One page from a, plus the first attempt and one retry at the stopped peer.
    EXPECT_EQ(c.node->counters.peer_requests.load(), 3u);
    EXPECT_EQ(c.node->counters.read_quorum_failures.load(), 0u);
  }
  // Two of three unreachable: the first is dropped, the second gets its second chance, and the
  // error comes after the sink has counted this node's row.
  GaCluster c({d1, d2});
  c.put(ga_key(1), ga_doc(1, 1), {5, 0});
  std::uint64_t counted = 0;
  auto r =
      c.node->cluster_scan_collect("t", 1, nullptr, nullptr, GatherSink::count(counted), nullptr);
  const std::string text = ga_error(r);
  // The 2 is the number needed, not the member count: a quorum of three members is two, and only
  // this node responded.
  const std::string head =
      "cluster error: read quorum not met: 1/2 members responded (" + d1 + ": ";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  const auto second = text.find("; " + d2 + ": ");
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_NE(text.find("; second chance: ", second), std::string::npos) << text;
  // The first and the last occurrence are at the same place, so the text holds exactly one second
  // chance.
  EXPECT_EQ(text.find("second chance"), text.rfind("second chance")) << text;  // d2 only
  EXPECT_EQ(text.back(), ')');
  // The sink is fed before the quorum is judged, so a counter may already have moved when the call
  // fails; its value stands for a result only after success.
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(c.node->counters.read_quorum_failures.load(), 1u);
  EXPECT_EQ(c.node->counters.peer_requests.load(), 5u);  // 2 pages, 2 retries, 1 second chance
}

TEST(Gather, ACollectLimitStopsRequestingPages) {
  GaPeer a;
  // Five full pages are ready, so nothing on the peer's side would end the scan early. A single
  // request shows that the limit of 10 stopped it.
  for (std::int64_t p = 0; p < 5; ++p) {
    a.on_next(Request::ScanPage::kOp, ga_page(ga_run(p * 2000, (p + 1) * 2000)));
  }
  GaCluster c({a.address()}, false);
  auto r = c.collect(1, nullptr, nullptr, nullptr, 10);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 10u);
  EXPECT_EQ(r->back().first, ga_key(9));
  EXPECT_EQ(ga_scans(a).size(), 1u);
}

TEST(Gather, CountDistinctAndFoldSinks) {
  GaCluster c({});
  // No value leaves the field out, while a default Value stores an explicit null. Both still make
  // a row, so they are counted, but neither adds to the distinct values.
  auto put_x = [&](std::int64_t id, std::optional<gtv::Value> x) {
    gtv::Document d;
    d.insert("id", gtv::Value::from_int(id));
    if (x) d.insert("x", *x);
    c.put(ga_key(id), gtv::Value::encode_document(d), {5, 0});
  };
  put_x(1, gtv::Value::from_int(5));
  put_x(2, gtv::Value::from_int(5));
  put_x(3, std::nullopt);
  put_x(4, gtv::Value());                  // null
  c.put(ga_key(5), std::nullopt, {6, 0});  // a deletion is no row

  std::uint64_t counted = 0;
  auto r =
      c.node->cluster_scan_collect("t", 1, nullptr, nullptr, GatherSink::count(counted), nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  // Ids 1 to 4 are counted, with or without a usable x; id 5 has only a deletion.
  EXPECT_EQ(counted, 4u);

  std::map<Bytes, gtv::Value> seen;
  ASSERT_TRUE(c.node->cluster_scan_collect("t", 1, nullptr, nullptr,
                                           GatherSink::distinct("x", seen), nullptr));
  // Ids 1 and 2 share the value 5 and fall together under one encoding; ids 3 and 4 add nothing.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, gtv::Value::from_int(5).encode_key());
  ASSERT_NE(seen.begin()->second.get_int(), nullptr);
  EXPECT_EQ(*seen.begin()->second.get_int(), 5);

  std::vector<Bytes> folded;
  auto fold = GatherSink::fold(
      [&](const Bytes& key, gtv::Document) -> std::expected<void, kvoril_engine::EngineError> {
        folded.push_back(key);
        // The error comes on the second call, so ids 3 and 4 must never reach the callback, and
        // the gather hands back this very error.
        if (folded.size() == 2)
          return std::unexpected(kvoril_engine::EngineError::cluster("enough"));
        return {};
      });
  EXPECT_EQ(ga_error(c.node->cluster_scan_collect("t", 1, nullptr, nullptr, fold, nullptr)),
            "cluster error: enough");
  EXPECT_EQ(folded, (std::vector<Bytes>{ga_key(1), ga_key(2)}));
}

TEST(Gather, ProjectionFilterTimeToLiveAndBadRows) {
  GaPeer a;
  // Expiry is judged against real time, so the stamps have to be taken from the clock. Rows
  // stamped now must be gathered before the table's ttl runs out.
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  gtv::Document wide;
  wide.insert("id", gtv::Value::from_int(3));
  wide.insert("v", gtv::Value::from_int(3));
  wide.insert("w", gtv::Value::from_string("wide"));
  wide.insert("\x01hidden", gtv::Value::from_int(1));
  a.on(Request::ScanPage::kOp,
       ga_page({ga_entry(ga_key(1), ga_doc(1, 1), {now, 0}),
                ga_entry(ga_key(2), ga_doc(2, 2), {now - 5000, 0}),  // expired
                ga_entry(ga_key(3), gtv::Value::encode_document(wide), {now, 0})}));
  GaCluster c({a.address()}, false, "CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 1000)");
  const std::set<std::string> projection{"v", "w"};
  const auto filter = ga_where("v > 1");
  // Each row meets a different rule: id 1 fails v > 1, id 2 would pass the filter but is 5000 ms
  // old under a ttl of 1000, and id 3 is left.
  auto r = c.collect(1, nullptr, &filter, &projection);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const gtv::Document& doc = r->front().second;
  // Only v and w are left. The hidden field, which pruning keeps in the buffered bytes, is gone by
  // the time the row reaches the caller.
  EXPECT_EQ(doc.size(), 2u);
  ASSERT_NE(doc.get("v"), nullptr);
  EXPECT_EQ(*doc.get("v")->get_int(), 3);
  EXPECT_EQ(*doc.get("w")->get_string(), "wide");

  a.on(Request::ScanPage::kOp, ga_page({ga_entry(ga_key(1), Bytes{0xFF, 0x00}, {now, 0})}));
  EXPECT_EQ(ga_error(c.collect(1)).rfind("cluster error: corrupt row: ", 0), 0u);
  // The document itself is valid and would decode; the one extra byte makes the row corrupt, so a
  // decoded value has to use up all the stored bytes.
  Bytes trailing = ga_doc(1, 1);
  trailing.push_back(0);
  a.on(Request::ScanPage::kOp, ga_page({ga_entry(ga_key(1), trailing, {now, 0})}));
  EXPECT_EQ(ga_error(c.collect(1)), "cluster error: corrupt row: trailing bytes after value");
  // A bare integer decodes without fault, so this row gets past the corrupt-row check and fails on
  // its type, with a message of its own.
  Bytes seven;
  gtv::Value::from_int(7).encode_value(seven);
  a.on(Request::ScanPage::kOp, ga_page({ga_entry(ga_key(1), seven, {now, 0})}));
  EXPECT_EQ(ga_error(c.collect(1)), "cluster error: stored row is not a document");
}

}  // namespace
}  // namespace kvoril_cluster::node
