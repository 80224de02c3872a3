// Searches across members with this member real and the others scripted: what each member is
// asked, how their answers merge, and what a missing or refusing member does to the answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/exec/coord_testing.h"
#include "kvoril_cluster/search/search_merge.h"
#include "kvoril_fts/query/build_query.h"

namespace kvoril_cluster::search {
namespace {

using namespace kvoril_cluster::exec::coord_testing;  // NOLINT: the test vocabulary
using kvoril_fts::query::Match;
using kvoril_types::value::Value;

// Consistency level handed to CoMember::at. The sharded refusal cases below pass 1 for QUORUM, the
// level at which the sharded paths decline.
constexpr std::uint8_t kOne = 0;

// Kept as an array so each test can copy it into its own DDL vector and append statements. Only
// body is indexed, so every text query here names that column.
const char* const kSearchDdl[] = {"CREATE TABLE docs (PRIMARY KEY (id))",
                                  "CREATE SEARCH INDEX s ON docs (body)"};

// This member holds every row (the table is pinned to it), so point reads stay local; the
// peers are asked only for their index hits.
struct SearchCluster {
  // Declared before m, so m is destroyed first: the member goes away while the peers whose
  // addresses it was given still exist.
  std::vector<std::unique_ptr<Peer>> peers;
  std::unique_ptr<CoMember> m;

  // The peers are created before the member because their addresses go into its setup. The default
  // DDL suits the text tests; the vector tests pass their own table and index.
  explicit SearchCluster(std::size_t n_peers, std::vector<std::string> ddl = {
                                                  std::begin(kSearchDdl), std::end(kSearchDdl)}) {
    CoSetup setup;
    setup.ddl = std::move(ddl);
    for (std::size_t i = 0; i < n_peers; ++i) {
      peers.push_back(std::make_unique<Peer>());
      setup.peers.push_back(peers.back()->address());
    }
    setup.pin = std::vector<std::string>{std::string(kCoSelf)};
    m = std::make_unique<CoMember>(setup);
  }

  // Scripts the answer of one peer, by its position in peers. An answer without stamps stands for
  // a member that does not say which row versions it found.
  void hits(std::size_t peer, Response::SearchHits answer) {
    peers[peer]->on(Request::Search::kOp, Peer::Action::reply(std::move(answer)));
  }
  // The counter belongs to the node and grows over its lifetime, so tests that search more than
  // once compare it with a value read beforehand. Text and vector searches both count into it.
  std::uint64_t missing() const { return m->node->counters.search_shard_missing.load(); }
};

// The returned pointers point into the requests held by keep, so keep must outlive them and stay
// unchanged. The copy is needed because callers pass the result of received() directly, which may
// be gone once the call ends.
std::vector<const Request::Search*> searches_of(const std::vector<Request>& received,
                                                std::vector<Request>& keep) {
  keep = received;
  std::vector<const Request::Search*> out;
  for (const auto& r : keep) {
    if (auto* s = std::get_if<Request::Search>(&r.kind)) out.push_back(s);
  }
  return out;
}

Doc text_row(std::int64_t id, const std::string& body) { return co_row(id, {{"body", body}}); }

// With no filter a member is asked for exactly the limit, and 0 on the wire means no limit. With a
// filter more is asked, since some candidates will be dropped: 40 for limit 10 and 19 for limit 3.
// Those numbers agree with the larger of 4 × limit and limit + 16: 40 against 26, and 12 against
// 19.
TEST(ClusterSearch, FetchSizeFollowsLimitAndFilterOnEveryMember) {
  SearchCluster c(3);
  for (std::size_t i = 0; i < 3; ++i) c.hits(i, Response::SearchHits{});
  const kvoril_engine::exec::SearchQuery query = Match{"body", "fox"};
  CoWhere filter("id > 0");
  struct Case {
    std::optional<std::uint64_t> limit;
    const kvoril_sql::ast::Expr* filter;
    std::uint32_t asked;
  };
  const Case cases[] = {
      {10, filter.get(), 40}, {10, nullptr, 10}, {3, filter.get(), 19}, {std::nullopt, nullptr, 0}};
  // The peers keep every request they receive across the cases, so the counts taken before each
  // search show what that search added.
  for (const auto& k : cases) {
    std::vector<std::size_t> before;
    for (auto& p : c.peers) before.push_back(p->received().size());
    auto got = c.m->at(kOne).search("docs", query, k.limit, k.filter, {});
    ASSERT_TRUE(got) << got.error().to_string();
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<Request> keep;
      auto searches = searches_of(c.peers[i]->received(), keep);
      // received() counts requests of any kind while searches_of keeps only searches, so equality
      // also shows that the peers got nothing but one search per case. The point reads did not
      // leave this member.
      ASSERT_EQ(searches.size(), before[i] + 1);
      EXPECT_EQ(searches.back()->limit, k.asked) << k.limit.value_or(0);
      EXPECT_EQ(searches.back()->table, "docs");
      // The query is compared after parsing, so the check does not depend on how the JSON text is
      // laid out.
      EXPECT_EQ(kvoril_engine::exec::SearchQuery::from_json(searches.back()->query).value(), query);
    }
  }
}

// Key 1 is scored 1.5, 2.5 and 2.0 by the three peers and must come back once with 2.5: neither
// the sum 6.0 nor the last score heard. Key 2 has 1.0 from each peer and therefore ranks second.
TEST(ClusterSearch, SameKeyFromThreeReplicasComesBackOnceWithItsBestScore) {
  SearchCluster c(3);
  // The local index does not match the query: only the peers' scores count.
  c.m->store("docs", text_row(1, "unrelated words"));
  c.m->store("docs", text_row(2, "more words"));
  const float scores[] = {1.5f, 2.5f, 2.0f};
  for (std::size_t i = 0; i < 3; ++i) {
    c.hits(i, Response::SearchHits{{{co_key(1), scores[i]}, {co_key(2), 1.0f}}});
  }
  auto got = c.m->at(kOne).search("docs", Match{"body", "fox"}, 10, nullptr, {});
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].key, co_key(1));
  EXPECT_EQ((*got)[0].score, 2.5f);
  // The peers send keys and scores but no rows, so a body in the result shows that the coordinator
  // read the row itself.
  EXPECT_EQ((*got)[0].doc.get("body")->get_string() != nullptr, true);
  EXPECT_EQ((*got)[1].key, co_key(2));
  EXPECT_EQ(c.missing(), 0u);
}

// A member that had not taken a row's newest version found the row by an older text; the row
// read back is newer than every version any member found it by, and is left out. A version
// found at the row's own stamp, or a member that does not say which version it found, keeps it.
TEST(ClusterSearch, ARowNewerThanEveryVersionItWasFoundByIsLeftOut) {
  SearchCluster c(3);
  for (std::int64_t id = 1; id <= 4; ++id) c.m->store("docs", text_row(id, "unrelated"));
  // Reads the stamp of the row as stored now. A lambda that returns a value cannot use ASSERT, so
  // a failed read is recorded by EXPECT and an empty Hlc is returned instead of dereferencing
  // nothing.
  auto stamp_of = [&](std::int64_t id) {
    auto guard = c.m->node->db().read();
    auto got = kvoril_engine::exec::local_get_versioned(**guard, "docs", co_key(id));
    EXPECT_TRUE(got && *got);
    return got && *got ? (*got)->stamp : Hlc{};
  };
  // Lowers the physical part by one and keeps the logical part, which gives a stamp just before
  // the row's own and so a version the row has since replaced.
  auto older = [&](std::int64_t id) {
    const Hlc h = stamp_of(id);
    return Hlc{h.physical - 1, h.logical};
  };
  // 1: found by older versions only. 2: by an older one and by its own. 3: by a member that
  // does not say. 4: by an older one and by a member that does not say.
  c.hits(0, Response::SearchHits{{{co_key(1), 1.0f}, {co_key(2), 1.0f}, {co_key(4), 1.0f}},
                                 {older(1), older(2), older(4)}});
  // Stamps run parallel to hits: the second stamp belongs to key 2 and equals the stored row's.
  // That one match is enough to keep key 2, although peer 0 found it by an older version.
  c.hits(1, Response::SearchHits{{{co_key(1), 1.0f}, {co_key(2), 1.0f}}, {older(1), stamp_of(2)}});
  // The empty stamp list is the answer of a member that does not say. It keeps key 3 by itself,
  // and key 4 despite the older stamp from peer 0.
  c.hits(2, Response::SearchHits{{{co_key(3), 1.0f}, {co_key(4), 1.0f}}, {}});
  // The rule has to hold both for an unlimited search and for one with a limit, so the same
  // answers are merged each way.
  for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), {10}}) {
    auto got = c.m->at(kOne).search("docs", Match{"body", "fox"}, limit, nullptr, {});
    ASSERT_TRUE(got) << got.error().to_string();
    // All scores are equal, so the order of the hits is not part of this test; a set compares just
    // which keys survived.
    std::set<Bytes> keys;
    for (const auto& hit : *got) keys.insert(hit.key);
    EXPECT_EQ(keys, (std::set<Bytes>{co_key(2), co_key(3), co_key(4)})) << limit.has_value();
  }
}

// One peer refuses as busy and another is stopped; both count as missing, which gives 2. The
// search still succeeds with the hits of the peer that answered, best score first. Row 1 is stored
// but no member reports it, so it does not appear.
TEST(ClusterSearch, MissingMembersAreCountedAndTheOthersStillAnswer) {
  SearchCluster c(3);
  for (std::int64_t id = 1; id <= 3; ++id) c.m->store("docs", text_row(id, "plain"));
  c.hits(0, Response::SearchHits{{{co_key(2), 3.0f}, {co_key(3), 1.0f}}});
  c.peers[1]->on(Request::Search::kOp, Peer::Action::busy());
  c.peers[2]->stop();
  const std::uint64_t before = c.missing();
  auto got = c.m->at(kOne).search("docs", Match{"body", "fox"}, std::nullopt, nullptr, {});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(c.missing() - before, 2u);
  std::vector<Bytes> keys;
  for (const auto& hit : *got) keys.push_back(hit.key);
  EXPECT_EQ(keys, (std::vector<Bytes>{co_key(2), co_key(3)}));
}

// The limit applies to rows that survive, not to candidates. In score order the candidates are 9,
// 2, 3, 4: 9 has no row, 2 fails id > 2, and 3 and 4 fill the limit of 2. Cutting to two
// candidates first would have returned nothing.
TEST(ClusterSearch, CandidatesWithoutARowOrFailingTheFilterMakeWayForTheNext) {
  SearchCluster c(1);
  for (std::int64_t id : {2, 3, 4}) c.m->store("docs", text_row(id, "plain"));
  // 9 has no row any more; 2 fails the filter.
  c.hits(0, Response::SearchHits{
                {{co_key(9), 9.0f}, {co_key(2), 8.0f}, {co_key(3), 7.0f}, {co_key(4), 6.0f}}});
  CoWhere filter("id > 2");
  auto got = c.m->at(kOne).search("docs", Match{"body", "fox"}, 2, filter.get(), {});
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<Bytes> keys;
  for (const auto& hit : *got) keys.push_back(hit.key);
  EXPECT_EQ(keys, (std::vector<Bytes>{co_key(3), co_key(4)}));
}

TEST(ClusterSearch, HighlightsAreAddedToEveryReturnedRow) {
  // The highlighter takes its terms from this member's index, which holds the row too.
  std::vector<std::string> ddl(std::begin(kSearchDdl), std::end(kSearchDdl));
  // The row comes with the setup statements instead of store(), so it is in place when the member
  // has been built.
  ddl.push_back("INSERT INTO docs (id, body) VALUES (1, 'the quick brown fox')");
  SearchCluster c(1, ddl);
  c.hits(0, Response::SearchHits{{{co_key(1), 1.0f}}});
  const kvoril_engine::exec::HighlightRequest highlight{"body", {}};
  auto got = c.m->at(kOne).search("docs", Match{"body", "fox"}, 5, nullptr, {highlight});
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  // A highlight is returned as an extra field of the document, named by the prefix _highlight_ and
  // the requested column. Matched terms are wrapped in b tags, as the check below expects for fox.
  const Value* snippet = (*got)[0].doc.get("_highlight_body");
  ASSERT_NE(snippet, nullptr);
  ASSERT_NE(snippet->get_string(), nullptr);
  EXPECT_NE(snippet->get_string()->find("<b>fox</b>"), std::string::npos)
      << "[" << *snippet->get_string() << "]";
}

// The table is pinned to the peer alone, so this member is no replica and must ask. Unlike a
// search, which goes on without missing members, an explanation has no partial form: when the one
// replica is busy the call fails.
TEST(ClusterSearch, ExplainAsksTheRowsReplicasAndFailsWhenNoneAnswers) {
  CoSetup setup;
  setup.ddl = {std::begin(kSearchDdl), std::end(kSearchDdl)};
  Peer peer;
  setup.peers = {peer.address()};
  setup.pin = std::vector<std::string>{peer.address()};
  CoMember m(setup);
  CoWhere where("MATCH(body, 'fox')");
  peer.on(Request::SearchExplain::kOp, Peer::Action::reply(Response::Explanation{"tree"}));
  auto got = m.node->search_explain("docs", *where.get(), Value::from_int(1));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, std::optional<std::string>("tree"));
  // Exactly one explain request was sent for the one call.
  ASSERT_EQ(co_count(peer, Request::SearchExplain::kOp), 1u);

  // Scripting the same operation again replaces the earlier answer, so the next call meets a busy
  // peer.
  peer.on(Request::SearchExplain::kOp, Peer::Action::busy());
  got = m.node->search_explain("docs", *where.get(), Value::from_int(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "cluster error: no replica of the row is reachable for explain");

  // A predicate without MATCH() or SEARCH() has no score to explain, so it is refused with an
  // error instead of an empty explanation.
  CoWhere plain("id = 1");
  got = m.node->search_explain("docs", *plain.get(), Value::from_int(1));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("score explain needs a MATCH()/SEARCH() predicate"),
            std::string::npos);
}

// With a replication factor of 1 and no pin, each key has one replica, either this member or the
// peer. The expected answer is taken from effective_replicas, so the test follows the ring and
// does not fix which key lives where.
TEST(ClusterSearch, ExplainGoesWhereTheRowIsPlaced) {
  CoSetup setup;
  setup.ddl = {std::begin(kSearchDdl), std::end(kSearchDdl)};
  Peer peer;
  setup.peers = {peer.address()};
  setup.replication_factor = 1;
  CoMember m(setup);
  peer.on(Request::SearchExplain::kOp, Peer::Action::reply(Response::Explanation{"peer"}));
  CoWhere where("MATCH(body, 'fox')");
  // Collects whether keys were placed here or on the peer. Both values must turn up among the 16
  // keys, otherwise one side of the expectation in the loop would never have been tested.
  std::set<bool> placements;
  for (std::int64_t id = 1; id <= 16; ++id) {
    const auto replicas = m.node->effective_replicas("docs", co_key(id));
    const bool here = std::ranges::find(replicas, m.node->id()) != replicas.end();
    placements.insert(here);
    auto got = m.node->search_explain("docs", *where.get(), Value::from_int(id));
    ASSERT_TRUE(got) << got.error().to_string();
    // This member's index has no such row: no explanation, and the peer is not asked.
    EXPECT_EQ(*got, here ? std::nullopt : std::optional<std::string>("peer")) << id;
  }
  EXPECT_EQ(placements.size(), 2u) << "both members hold some of the keys";
}

// ---- Vectors ----

Doc vec_row(std::int64_t id, std::vector<double> v, const std::string& tag = "x") {
  Doc d;
  d.insert("id", Value::from_int(id));
  // The vector is stored as an array of float values. The indexes below are declared with DIM 2,
  // so the rows pass two numbers.
  tv::Array items;
  for (double x : v) items.push_back(Value::from_float(x));
  d.insert("emb", Value::from_array(std::move(items)));
  d.insert("tag", Value::from_string(tag));
  return d;
}

// The limit of 10 grows to 40 because of the filter, as in the text search, and fourfold again
// because the index is quantized, which makes 160. Quantized distances are approximate, so the
// coordinator uses them only to gather candidates and ranks by distances computed from the stored
// vectors.
TEST(ClusterVectorSearch, QuantizedSearchAsksFourfoldAndRanksByExactDistance) {
  SearchCluster c(2, {"CREATE TABLE vt (PRIMARY KEY (id))",
                      "CREATE VECTOR INDEX v ON vt (emb) DIM 2 USING l2 QUANTIZED"});
  // Exact squared distances to (0, 0): 1 → 1, 2 → 4, 3 → 9, 4 → 0.25; 5 fails the filter.
  c.m->store("vt", vec_row(1, {1, 0}));
  c.m->store("vt", vec_row(2, {2, 0}));
  c.m->store("vt", vec_row(3, {3, 0}));
  c.m->store("vt", vec_row(4, {0.5, 0}));
  // At distance 0 this row would rank first if it were let through, so its absence from the result
  // shows that the filter is applied to candidates the peers return.
  c.m->store("vt", vec_row(5, {0, 0}, "skip"));
  // The approximate distances the peers give put the rows in the opposite order.
  c.peers[0]->on(Request::VectorSearch::kOp,
                 Peer::Action::reply(Response::VectorHits{
                     {{co_key(3), 0.1f}, {co_key(2), 0.2f}, {co_key(5), 0.0f}}}));
  // Key 3 is reported by both peers, with 0.5 here and 0.1 there. It must appear once, and neither
  // number may reach the result.
  c.peers[1]->on(Request::VectorSearch::kOp,
                 Peer::Action::reply(Response::VectorHits{
                     {{co_key(1), 0.3f}, {co_key(4), 0.4f}, {co_key(3), 0.5f}}}));
  CoWhere filter("tag = 'x'");
  auto got = c.m->at(kOne).vector_search("vt", "emb", {0.0f, 0.0f}, 10, filter.get());
  ASSERT_TRUE(got) << got.error().to_string();
  for (auto& p : c.peers) {
    const auto received = p->received();
    // One request per peer means that the exact ranking and the filter worked on rows read from
    // this member.
    ASSERT_EQ(received.size(), 1u);
    const auto* asked = std::get_if<Request::VectorSearch>(&received[0].kind);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->k, 160u);
  }
  std::vector<Bytes> keys;
  std::vector<float> distances;
  // For vector hits the score field holds the distance, so smaller is better and the order is
  // ascending. The l2 distance is squared: row 2 at (2, 0) gives 4, not 2.
  for (const auto& hit : *got) {
    keys.push_back(hit.key);
    distances.push_back(hit.score);
  }
  EXPECT_EQ(keys, (std::vector<Bytes>{co_key(4), co_key(1), co_key(2), co_key(3)}));
  EXPECT_EQ(distances, (std::vector<float>{0.25f, 1.0f, 4.0f, 9.0f}));
}

// Without quantization the members' distances are taken as they are. Key 1 has 0.30 and 0.25 and
// keeps 0.25, which puts it ahead of key 2 at 0.27; keeping the first answer heard would swap the
// two.
TEST(ClusterVectorSearch, UnquantizedKeepsTheLeastDistanceAndCountsMissingPeers) {
  SearchCluster c(2, {"CREATE TABLE vt (PRIMARY KEY (id))",
                      "CREATE VECTOR INDEX v ON vt (emb) DIM 2 USING l2"});
  // The stored vectors lie at squared distances 1 and 4 from the query, farther than anything the
  // peers report, so the local index cannot supply the least distance.
  c.m->store("vt", vec_row(1, {1, 0}));
  c.m->store("vt", vec_row(2, {2, 0}));
  c.peers[0]->on(
      Request::VectorSearch::kOp,
      Peer::Action::reply(Response::VectorHits{{{co_key(1), 0.30f}, {co_key(2), 0.27f}}}));
  c.peers[1]->on(Request::VectorSearch::kOp,
                 Peer::Action::reply(Response::VectorHits{{{co_key(1), 0.25f}}}));
  auto got = c.m->at(kOne).vector_search("vt", "emb", {0.0f, 0.0f}, 10, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].key, co_key(1));
  EXPECT_EQ((*got)[0].score, 0.25f);
  EXPECT_EQ((*got)[1].score, 0.27f);
  // No filter and no quantization: the peer is asked for just the 10 wanted.
  EXPECT_EQ(std::get<Request::VectorSearch>(c.peers[0]->received()[0].kind).k, 10u);

  // Both peers are now missing in different ways, one stopped and one busy. The search still
  // succeeds, and the counter rises by 2.
  c.peers[0]->stop();
  c.peers[1]->on(Request::VectorSearch::kOp, Peer::Action::busy());
  const std::uint64_t before = c.missing();
  got = c.m->at(kOne).vector_search("vt", "emb", {0.0f, 0.0f}, 10, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(c.missing() - before, 2u);

  // A column without a vector index is an error, not an empty result, and the message names both
  // the table and the column.
  got = c.m->at(kOne).vector_search("vt", "nothing", {0.0f, 0.0f}, 10, nullptr);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("no vector index on vt (nothing)"), std::string::npos)
      << got.error().to_string();
}

// A query the index could never answer is refused before any member is asked.
TEST(ClusterVectorSearch, QueriesOfAnotherLengthOrNotFiniteAreRefused) {
  SearchCluster c(2, {"CREATE TABLE vt (PRIMARY KEY (id))",
                      "CREATE VECTOR INDEX v ON vt (emb) DIM 2 USING l2"});
  c.m->store("vt", vec_row(1, {1, 0}));
  const float inf = std::numeric_limits<float>::infinity();
  // Each query is paired with the exact error text. Positions in the text count from 1, so the
  // second component being -inf is reported at position 2.
  const std::vector<std::pair<std::vector<float>, std::string>> cases = {
      {{1.0f}, "type error: query vector must have 2 numbers for vector index 'v', got 1"},
      {{1.0f, 0.0f, 0.0f},
       "type error: query vector must have 2 numbers for vector index 'v', got 3"},
      {{0.0f, -inf}, "type error: query vector must hold finite numbers, got -inf at position 2"},
      {{std::nanf(""), 0.0f},
       "type error: query vector must hold finite numbers, got NaN at position 1"},
  };
  for (const auto& [query, text] : cases) {
    auto got = c.m->at(kOne).vector_search("vt", "emb", query, 10, nullptr);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().to_string(), text);
  }
  // Checked once after all cases: the peers' request lists only grow, so an empty list shows that
  // none of the refused queries was sent out.
  for (auto& p : c.peers) EXPECT_TRUE(p->received().empty());
}

// ---- Sharded sorted search and aggregation ----

// Four members on the ring, none holding the whole table: the sharded paths apply.
struct ShardedCluster {
  // Declared before m for the same reason as in SearchCluster: the member is destroyed before its
  // peers.
  std::vector<std::unique_ptr<Peer>> peers;
  std::unique_ptr<CoMember> m;
  ShardedCluster() {
    CoSetup setup;
    // g is a keyword and n a long, which gives the tests a column to group by and one to sort and
    // sum.
    setup.ddl = {
        "CREATE TABLE docs (PRIMARY KEY (id))",
        "CREATE SEARCH INDEX s ON docs (body, g, n) WITH (g.type = 'keyword', n.type = 'long')"};
    for (int i = 0; i < 3; ++i) {
      peers.push_back(std::make_unique<Peer>());
      setup.peers.push_back(peers.back()->address());
    }
    m = std::make_unique<CoMember>(setup);
  }
  // Read from the node at each call, so a request is compared with the epoch the node is in at
  // that moment.
  std::uint64_t epoch() { return m->node->current_epoch(); }
};

// A shard that sees a foreign epoch does not return an error: it answers SortedRows with no row
// list. The first half asks this member with its own epoch plus 1; the second half has one peer
// answer that way and checks what the coordinator makes of it.
TEST(ClusterShardedSearch, ShardOfAnotherEpochAnswersNoRowsAndTheCoordinatorFallsBack) {
  ShardedCluster c;
  const kvoril_engine::exec::SearchQuery query = Match{"body", "fox"};
  const kvoril_fts::SortSpec sort{"n", false};
  Request old =
      Request::SearchSorted{"docs", query.to_json(), sort.to_json(), 5, {}, c.epoch() + 1};
  const Response shard = dispatch::apply_request(*c.m->node, old, transport::PeerRole::Member);
  const auto* rows = std::get_if<Response::SortedRows>(&shard.kind);
  ASSERT_NE(rows, nullptr) << shard.debug_string();
  EXPECT_FALSE(rows->rows.has_value());

  // A member answering so (its epoch differs) makes the whole request not served.
  for (auto& p : c.peers) {
    // An encoded empty list means the shard was served and matched nothing. That differs from a
    // SortedRows without a list, which means the shard declined.
    p->on(Request::SearchSorted::kOp,
          Peer::Action::reply(Response::SortedRows{internode::encode_sorted_rows({})}));
  }
  // Replaces the answer set in the loop for this one peer. One shard that declines is enough,
  // because merging the others would silently leave out its rows.
  c.peers[1]->on(Request::SearchSorted::kOp, Peer::Action::reply(Response::SortedRows{}));
  auto got = c.m->at(kOne).search_sorted("docs", query, sort, 5, nullptr, {});
  ASSERT_TRUE(got) << got.error().to_string();
  // The call itself succeeds, and the empty optional tells the caller to take another path.
  // Treating this as an error would turn a passing difference of epochs into a failed query.
  EXPECT_FALSE(got->has_value());
  for (auto& p : c.peers) {
    const auto received = p->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(std::get<Request::SearchSorted>(received[0].kind).epoch, c.epoch());
  }
}

TEST(ClusterShardedSearch, SortedRowsOfEveryShardMergeInSortOrder) {
  ShardedCluster c;
  auto doc = [](std::int64_t id, std::optional<std::int64_t> n) {
    Doc d;
    d.insert("id", Value::from_int(id));
    // A missing n is left out of the document altogether; the merge has to place such a row too.
    if (n) d.insert("n", Value::from_int(*n));
    return d;
  };
  // Each shard's list is already in sort order, as a merge needs. Ascending by n with a missing
  // value first, the rows are 21 (none), 31 (1), 11 (2), 22 (4), 12 (9); the limit of 4 cuts off
  // 12.
  const std::vector<std::vector<internode::SortedRow>> answers = {
      {{co_key(11), doc(11, 2)}, {co_key(12), doc(12, 9)}},
      {{co_key(21), doc(21, std::nullopt)}, {co_key(22), doc(22, 4)}},
      {{co_key(31), doc(31, 1)}}};
  for (std::size_t i = 0; i < 3; ++i) {
    c.peers[i]->on(
        Request::SearchSorted::kOp,
        Peer::Action::reply(Response::SortedRows{internode::encode_sorted_rows(answers[i])}));
  }
  auto got =
      c.m->at(kOne).search_sorted("docs", Match{"body", "fox"}, {"n", false}, 4, nullptr, {});
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  std::vector<Bytes> keys;
  for (const auto& r : **got) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<Bytes>{co_key(21), co_key(31), co_key(11), co_key(22)}));
}

// Each case is refused before anyone is asked: the call succeeds with an empty optional and the
// peers' request lists stay empty. A request that is refused must not cost the other members any
// work.
TEST(ClusterShardedSearch, RefusalsMakeTheRequestNotServedWithoutAskingAnyone) {
  ShardedCluster c;
  const kvoril_engine::exec::SearchQuery query = Match{"body", "fox"};
  using F = kvoril_fts::AggMetricFunc;
  CoWhere filter("id > 0");
  struct Case {
    const char* name;
    std::uint8_t level;
    bool sorted;
    kvoril_fts::AggRequest agg;
    const kvoril_sql::ast::Expr* filter;
  };
  // A plain sum can be merged across shards, so the QUORUM case that uses it is refused for its
  // level alone. The sorted cases carry it merely to fill the field.
  const kvoril_fts::AggRequest plain{std::nullopt, {{F::kSum, "n"}}};
  // Distinct counts cannot be added up: shards holding the values {1, 2} and {2, 3} each report 2,
  // but the total is 3, not 4.
  const Case cases[] = {
      {"distinct count", kOne, false, {std::nullopt, {{F::kCountDistinct, "n"}}}, nullptr},
      {"aggregation at QUORUM", 1, false, plain, nullptr},
      {"sorted at QUORUM", 1, true, plain, nullptr},
      {"sorted with a filter", kOne, true, plain, filter.get()},
  };
  for (const auto& k : cases) {
    bool served = true;
    if (k.sorted) {
      auto got = c.m->at(k.level).search_sorted("docs", query, {"n", false}, 5, k.filter, {});
      ASSERT_TRUE(got) << k.name << ": " << got.error().to_string();
      served = got->has_value();
    } else {
      auto got = c.m->at(k.level).search_aggregate("docs", query, k.agg);
      ASSERT_TRUE(got) << k.name << ": " << got.error().to_string();
      served = got->has_value();
    }
    EXPECT_FALSE(served) << k.name;
    for (auto& p : c.peers) EXPECT_EQ(p->received().size(), 0u) << k.name;
  }
}

// An average cannot be merged from averages alone, so the shards are asked for the sum and the
// value count instead. Here the sums 10 + 20 + 30 make 60, the counts 1 + 2 + 3 make 6, and the
// coordinator divides to get 10.0.
TEST(ClusterShardedSearch, AggregationMergesEveryShardAndAMissingShardIsNotServed) {
  ShardedCluster c;
  using F = kvoril_fts::AggMetricFunc;
  const kvoril_fts::AggRequest asked{kvoril_fts::AggGroupBy::keyword("g"), {{F::kAvg, "n"}}};
  // Builds one shard's partial row. The values must stand in the order of the rewritten request,
  // sum first and then count; swapped, the average would come out as 6 / 60.
  auto shard = [](std::string group, std::int64_t sum, std::int64_t count) {
    return internode::encode_agg_rows(
        {kvoril_fts::AggRow{Value::from_string(std::move(group)),
                            static_cast<std::uint64_t>(count),
                            {Value::from_int(sum), Value::from_int(count)}}});
  };
  c.peers[0]->on(Request::SearchAgg::kOp,
                 Peer::Action::reply(Response::SearchAggRows{shard("g", 10, 1)}));
  c.peers[1]->on(Request::SearchAgg::kOp,
                 Peer::Action::reply(Response::SearchAggRows{shard("g", 20, 2)}));
  c.peers[2]->on(Request::SearchAgg::kOp,
                 Peer::Action::reply(Response::SearchAggRows{shard("g", 30, 3)}));
  auto got = c.m->at(kOne).search_aggregate("docs", Match{"body", "fox"}, asked);
  ASSERT_TRUE(got) << got.error().to_string();
  // This member is a shard as well and stores no rows here. It has to answer with nothing to add,
  // since declining would leave the whole request unserved.
  ASSERT_TRUE(got->has_value()) << "the local shard declined";
  ASSERT_EQ((*got)->size(), 1u);
  EXPECT_EQ((**got)[0].count, 6u);
  EXPECT_EQ((**got)[0].values, std::vector<Value>{Value::from_float(10.0)});
  const auto sent = std::get<Request::SearchAgg>(c.peers[0]->received()[0].kind);
  EXPECT_EQ(kvoril_fts::AggRequest::from_json(sent.aggregation).value(),
            (kvoril_fts::AggRequest{kvoril_fts::AggGroupBy::keyword("g"),
                                    {{F::kSum, "n"}, {F::kValueCount, "n"}}}));

  // A text search goes on without a missing member, but a total lacking one shard would simply be
  // wrong, so the answer is not served at all.
  c.peers[2]->stop();
  got = c.m->at(kOne).search_aggregate("docs", Match{"body", "fox"}, asked);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(got->has_value());
}

// ---- What a member answers ----

Response served(CoMember& m, Request request) {
  // Hands the request straight to the dispatcher in the role of a member, so the tests see the
  // answer that a peer would be given.
  return dispatch::apply_request(*m.node, request, transport::PeerRole::Member);
}

std::string err_text(const Response& r) {
  // For an answer that is no error the text describes what came instead, so a failed comparison
  // shows the actual response.
  const auto* e = std::get_if<Response::Err>(&r.kind);
  return e != nullptr ? e->text : "not an error: " + r.debug_string();
}

// A replica write reaches this member's search index through the apply loop, after the write
// has answered; a search meanwhile finds a changed row by its old text. Such a search waits for
// the loop and runs once more, so the row is no hit: asked as a member, as the coordinator, and
// sorted by a column on a member that holds the whole table.
TEST(ClusterSearchHandlers, AHitWhoseUpkeepIsStillQueuedIsSearchedAgainAfterIt) {
  CoSetup setup;
  setup.ddl = {"CREATE TABLE docs (PRIMARY KEY (id))",
               "CREATE SEARCH INDEX s ON docs (body, n) WITH (n.type = 'long')"};
  setup.pin = std::vector<std::string>{std::string(kCoSelf)};
  setup.peers = {"127.0.0.1:9"};
  // One task a chunk and a long pause after each: the loop holds the later tasks back.
  setup.apply_loop = {
      .chunk = 1, .pause = std::chrono::milliseconds(300), .wait = std::chrono::milliseconds(5)};
  CoMember m(setup);
  auto row = [](std::int64_t id, const std::string& body) {
    Doc d = text_row(id, body);
    d.insert("n", Value::from_int(id));
    return d;
  };
  for (std::int64_t id = 1; id <= 3; ++id) m.store("docs", row(id, "alpha"));
  // Waits until the index has caught up with the first rows, so that every search below starts
  // from an index that knows them as alpha. The time bound turns a stuck loop into a failure
  // instead of a hang.
  ASSERT_TRUE(m.node->maintenance_applier().drain(std::chrono::seconds(20)));
  const kvoril_engine::exec::SearchQuery alpha = Match{"body", "alpha"};
  const std::string alpha_json = alpha.to_json();
  const kvoril_fts::SortSpec by_n{"n", false};
  // The three routes named above, each reduced to a number of hits. A failed search gives 99,
  // which is neither of the two counts expected below, 0 and 3.
  const std::function<std::size_t()> searches[] = {
      [&] {
        Response r = served(m, Request::Search{"docs", alpha_json, 0});
        EXPECT_TRUE(std::holds_alternative<Response::SearchHits>(r.kind)) << r.debug_string();
        auto* hits = std::get_if<Response::SearchHits>(&r.kind);
        return hits != nullptr ? hits->hits.size() : 99;
      },
      [&] {
        auto got = m.at(kOne).search("docs", alpha, 10, nullptr, {});
        EXPECT_TRUE(got) << got.error().to_string();
        return got ? got->size() : 99;
      },
      [&] {
        auto got = m.at(kOne).search_sorted("docs", alpha, by_n, 10, nullptr, {});
        EXPECT_TRUE(got && *got) << (got ? "not served" : got.error().to_string());
        return got && *got ? (*got)->size() : 99;
      },
  };
  for (std::size_t i = 0; i < std::size(searches); ++i) {
    // Every row changes away from the query; the loop has the first change applied at most.
    for (std::int64_t id = 1; id <= 3; ++id) {
      // The text differs from round to round and never contains alpha, so a hit can only come from
      // an index entry that is out of date.
      m.store("docs", row(id, (i % 2 == 0 ? "beta " : "gamma ") + std::to_string(i)));
    }
    EXPECT_EQ(searches[i](), 0u) << "search " << i;
    // The held back changes must be through before the rows are set back to alpha, so that each
    // round ends with the index in step with the rows.
    ASSERT_TRUE(m.node->maintenance_applier().drain(std::chrono::seconds(20)));
    for (std::int64_t id = 1; id <= 3; ++id) m.store("docs", row(id, "alpha"));
    ASSERT_TRUE(m.node->maintenance_applier().drain(std::chrono::seconds(20)));
    // The same search now finds all three rows, which shows that the 0 above came from the changed
    // text and not from a search that finds nothing.
    ASSERT_EQ(searches[i](), 3u) << "search " << i;
  }
}

// Rows 1 to 3 contain fox and row 4 does not, so an unlimited request gives 3 hits and a limit of
// 1 gives 1.
TEST(ClusterSearchHandlers, MembersAnswerSearchesOfTheirOwnIndex) {
  CoSetup setup;
  setup.ddl = {std::begin(kSearchDdl), std::end(kSearchDdl)};
  setup.ddl.push_back(
      "INSERT INTO docs (id, body) VALUES (1, 'a fox'), (2, 'two fox'), "
      "(3, 'fox fox fox'), (4, 'no match')");
  setup.peers = {"127.0.0.1:9"};
  CoMember m(setup);
  const std::string query = kvoril_engine::exec::SearchQuery(Match{"body", "fox"}).to_json();

  // Limit 0 is no limit; the rows the statements wrote are committed before the search.
  Response all = served(m, Request::Search{"docs", query, 0});
  ASSERT_TRUE(std::holds_alternative<Response::SearchHits>(all.kind)) << all.debug_string();
  const auto& found = std::get<Response::SearchHits>(all.kind);
  EXPECT_EQ(found.hits.size(), 3u);
  // Each hit comes with the stamp of the row version the index found it by.
  ASSERT_EQ(found.stamps.size(), found.hits.size());
  // Stamps run parallel to hits, and each must equal the stamp of the stored row. The coordinator
  // depends on this when it drops rows newer than every version they were found by.
  for (std::size_t i = 0; i < found.hits.size(); ++i) {
    auto guard = m.node->db().read();
    auto row = kvoril_engine::exec::local_get_versioned(**guard, "docs", found.hits[i].first);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(found.stamps[i], (*row)->stamp);
  }
  Response one = served(m, Request::Search{"docs", query, 1});
  ASSERT_TRUE(std::holds_alternative<Response::SearchHits>(one.kind)) << one.debug_string();
  EXPECT_EQ(std::get<Response::SearchHits>(one.kind).hits.size(), 1u);

  Response explained =
      served(m, Request::SearchExplain{"docs", query, Value::from_int(3).encode()});
  ASSERT_TRUE(std::holds_alternative<Response::Explanation>(explained.kind))
      << explained.debug_string();
  EXPECT_TRUE(std::get<Response::Explanation>(explained.kind).text.has_value());

  const kvoril_fts::AggRequest count{std::nullopt, {{kvoril_fts::AggMetricFunc::kCount, {}}}};
  struct Case {
    const char* name;
    Request request;
    std::string text;  // the whole text, or its beginning when it ends in "…"
  };
  // A valid encoded key followed by one more byte. Decoding must use up the whole input; accepting
  // the valid beginning would explain a row for a malformed request.
  Bytes spare = Value::from_int(3).encode();
  spare.push_back(0);
  const Case cases[] = {
      {"query not JSON", Request::Search{"docs", "{nope", 10}, "bad search query: …"},
      {"aggregation not JSON", Request::SearchAgg{"docs", query, "[1]", 0},
       "bad search-agg request"},
      {"query of an aggregation not JSON", Request::SearchAgg{"docs", "x", count.to_json(), 0},
       "bad search-agg request"},
      {"sort not JSON", Request::SearchSorted{"docs", query, "{}", 5, {}, 0},
       "bad search-sorted request"},
      {"key and a spare byte", Request::SearchExplain{"docs", query, spare},
       "bad search-explain request"},
      {"no index", Request::Search{"nothere", query, 10}, "…"},
  };
  for (const auto& c : cases) {
    const std::string got = err_text(served(m, c.request));
    if (c.text.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is taken from the string instead
      // of being counted as one character. Text longer than the prefix is required, so a detail
      // must follow it.
      const std::string head = c.text.substr(0, c.text.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(head) && got.size() > head.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.name;
    }
    // The write side was released before the answer.
    EXPECT_TRUE(m.node->local_write_bounded(std::chrono::milliseconds(0))) << c.name;
  }
}

// A member collects a search's matches with its Database lock released, whether it answers a
// member's request, coordinates over members or is the only one: a hook holds the first
// collection check while the write side is taken without waiting and a row of another table is
// written. The hook lets go by itself after 10 s, so code that collects under the lock fails the
// check rather than hanging.
TEST(ClusterSearchHandlers, MatchesAreCollectedWithTheLockReleased) {
  std::string values;
  for (int i = 0; i < 3000; ++i) {
    values += (i ? ", (" : "(") + std::to_string(i) + ", 'fox', " + std::to_string(i) + ")";
  }
  // Both members get the same schema and rows and differ only in their peers: one coordinates over
  // a cluster, the other stands alone.
  auto setup_of = [&](std::vector<std::string> peers) {
    CoSetup setup;
    setup.ddl = {"CREATE TABLE docs (PRIMARY KEY (id))", "CREATE TABLE tiny (PRIMARY KEY (id))",
                 "CREATE SEARCH INDEX s ON docs (body, n) WITH (n.type = 'long')",
                 "INSERT INTO docs (id, body, n) VALUES " + values};
    setup.pin = std::vector<std::string>{std::string(kCoSelf)};
    setup.peers = std::move(peers);
    return setup;
  };
  Peer peer;
  // The peer answers with no hits, so whatever the case over members returns comes from this
  // member's own index.
  peer.on(Request::Search::kOp, Peer::Action::reply(Response::SearchHits{}));
  CoMember pair(setup_of({peer.address()}));
  CoMember solo(setup_of({}));
  const kvoril_engine::exec::SearchQuery fox = Match{"body", "fox"};
  const std::string fox_json = fox.to_json();
  const kvoril_fts::SortSpec by_n{"n", true};
  const kvoril_fts::AggRequest count{std::nullopt, {{kvoril_fts::AggMetricFunc::kCount, {}}}};
  // Each case gives its answer as text, so an error or a refusal shows up in the comparison
  // instead of a bare count. The member is held by reference because several cases share one.
  const struct {
    const char* name;
    CoMember& m;
    std::function<std::string(CoMember&)> search;
    std::string answer;
  } cases[] = {
      {"a member's request", pair,
       [&](CoMember& m) {
         Response r = served(m, Request::Search{"docs", fox_json, 0});
         auto* hits = std::get_if<Response::SearchHits>(&r.kind);
         return hits ? std::to_string(hits->hits.size()) : r.debug_string();
       },
       "3000"},
      {"over members", pair,
       [&](CoMember& m) {
         auto got = m.at(kOne).search("docs", fox, 5, nullptr, {});
         return got ? std::to_string(got->size()) : got.error().to_string();
       },
       "5"},
      {"the only member", solo,
       [&](CoMember& m) {
         auto got = m.at(kOne).search("docs", fox, std::nullopt, nullptr, {});
         return got ? std::to_string(got->size()) : got.error().to_string();
       },
       "3000"},
      {"sorted", pair,
       [&](CoMember& m) {
         auto got = m.at(kOne).search_sorted("docs", fox, by_n, 3, nullptr, {});
         if (!got) return got.error().to_string();
         return *got ? std::to_string((*got)->size()) : std::string("not served");
       },
       "3"},
      {"aggregated", pair,
       [&](CoMember& m) {
         // The request has no grouping, so all 3000 matches fall into a single row and the answer
         // is 1.
         auto got = m.at(kOne).search_aggregate("docs", fox, count);
         if (!got) return got.error().to_string();
         return *got ? std::to_string((*got)->size()) : std::string("not served");
       },
       "1"},
  };
  // Shared by the hook on the search thread and the test thread, with every flag guarded by m.
  // entered says that a collection has begun, released that the test has done its write, and
  // let_go that the hook gave up waiting first.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false, let_go = false;
  };
  // The hook holds its own reference to the gate, so the gate lives as long as the hook does, even
  // if the test body is left early.
  auto gate = std::make_shared<Gate>();
  kvoril_fts::query::set_collect_hook([gate] {
    std::unique_lock lock(gate->m);
    // Only the first check of each case is held. Later checks return at once, so the search can
    // finish after the release.
    if (gate->entered) return;
    gate->entered = true;
    gate->cv.notify_all();
    // The wait gives up the mutex while it sleeps, which lets the test thread read and set the
    // flags. It returns false if released is still unset after 10 s, and that is recorded as
    // let_go.
    gate->let_go =
        !gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
  });
  std::int64_t next_id = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(gate->m);
      // Must happen before the search starts: with entered still true from the case before, the
      // hook would return at once and nothing would be held.
      gate->entered = gate->released = gate->let_go = false;
    }
    std::string answer;
    // The thread writes answer, and the test reads it after join(), so it needs no lock of its
    // own.
    std::thread search = base::spawn("held search", [&] { answer = c.search(c.m); });
    {
      std::unique_lock lock(gate->m);
      ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->entered; }))
          << c.name;
    }
    // A bound of 0 ms means no waiting: if the held search still had the lock, this would fail at
    // once.
    EXPECT_TRUE(c.m.node->local_write_bounded(std::chrono::milliseconds(0))) << c.name;
    // The write goes to tiny, which has no search index, under a new id each time, so the counts
    // expected from docs are not disturbed.
    c.m.store("tiny", co_row(next_id++, {}));
    bool held = false;
    {
      std::lock_guard lock(gate->m);
      // Read before released is set and under the same lock, so it tells whether the hook was
      // still holding the search when the write had finished. Read later, it could not show which
      // of the two came first.
      held = !gate->let_go;
      gate->released = true;
    }
    gate->cv.notify_all();
    search.join();
    EXPECT_TRUE(held) << c.name << ": the write waited for the hook to let go";
    EXPECT_EQ(answer, c.answer) << c.name;
  }
  // The hook would otherwise stay installed and run in the searches of later tests.
  kvoril_fts::query::set_collect_hook(nullptr);
}

TEST(ClusterSearchHandlers, VectorSearchAnswersTheLocalCandidates) {
  CoSetup setup;
  setup.ddl = {"CREATE TABLE vt (PRIMARY KEY (id))",
               "CREATE VECTOR INDEX v ON vt (emb) DIM 2 USING l2",
               "INSERT INTO vt (id, emb) VALUES (1, [1.0, 0.0]), (2, [3.0, 0.0])"};
  setup.peers = {"127.0.0.1:9"};
  CoMember m(setup);
  // The request names the index, not the column, so the name is taken from the catalog, where this
  // table's index is the only one.
  const std::string index = m.node->db().read()->get()->catalog().vector_indexes.begin()->first;
  // With k = 1 and the query at the origin, row 1 at [1, 0] is nearer than row 2 at [3, 0], so it
  // must be the single hit.
  Response r = served(m, Request::VectorSearch{index, {0.0f, 0.0f}, 1});
  ASSERT_TRUE(std::holds_alternative<Response::VectorHits>(r.kind)) << r.debug_string();
  const auto& hits = std::get<Response::VectorHits>(r.kind).hits;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, co_key(1));
  EXPECT_NE(err_text(served(m, Request::VectorSearch{"none", {0.0f, 0.0f}, 1})), "");
}

}  // namespace
}  // namespace kvoril_cluster::search
