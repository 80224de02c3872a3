// The time-series answers of a member: the capped query's window narrowing, every handler over a
// real store, the guards that apply to the writes, and the witness allow-list.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::ts {
namespace {

using internode::SeriesPoints;
using transport::PeerRole;

// Checks a member's answers to time-series requests, from the window arithmetic up to whole
// requests. narrow_capped is first driven alone by a scripted store that records the windows it is
// asked for. The handler tests then send requests through dispatch::apply_request to a real node
// over a temporary database, so guards and role checks take part in the answer. TsMember owns that
// node for one test. Two tests hold or poison a lock to tell the requests that wait for it from
// those that give up.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A store of one series as a list of timestamps (repeats are duplicates scanned), answering
// attempts as the capped store query does and recording the windows asked for.
struct Script {
  std::vector<std::int64_t> times;
  // Filled on each attempt, including those that end over the cap, so its length is the number of
  // attempts and its order the order of narrowing.
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;

  CappedAttempt attempt() {
    // The returned function keeps a pointer to this Script, so the Script has to stay in place and
    // alive for as long as the attempt is used.
    return [this](std::int64_t from, std::int64_t to, std::optional<std::uint64_t> cap)
               -> std::expected<std::pair<SeriesPoints, bool>, std::string> {
      asked.emplace_back(from, to);
      std::vector<std::pair<std::int64_t, double>> points;
      for (auto t : times) {
        if (t >= from && t <= to) points.emplace_back(t, 1.0);
      }
      // A count equal to the cap still fits. Over the cap the series are left out, so a caller
      // can't mistake a partial answer for a page; without a cap the answer is complete however
      // large it is.
      if (cap && points.size() > *cap) return std::pair{SeriesPoints{}, false};
      return std::pair{SeriesPoints{{{{"host", "a"}}, points}}, true};
    };
  }
};

// Both ends are included, so every(0, 80) has 81 entries. `to` has to be below the largest value,
// because t steps one past it to end the loop.
std::vector<std::int64_t> every(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto t = from; t <= to; ++t) out.push_back(t);
  return out;
}

std::size_t samples_in(const SeriesPoints& s) {
  std::size_t n = 0;
  for (const auto& [l, p] : s) n += p.size();
  return n;
}

TEST(TsCappedNarrowing, WindowsShrinkEightfoldUntilTheAnswerFits) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> times;
    std::int64_t t0, t1;
    std::uint32_t cap;
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    std::optional<std::int64_t> resume;
    std::size_t samples;
  };
  // With a cap of 2, [0, 80] holds 81 samples, so the end moves to 0 + 80 / 8 = 10, then to 0 + 10
  // / 8 = 1, where two samples fit and the next page starts at 2. At a single instant the end
  // can't move any more: [3, 3] is asked once with the cap and once without. In the widest window
  // the difference saturates at the largest signed value, and an eighth of that is
  // 1152921504606846975.
  const Case cases[] = {
      {"over the cap until [0,1]", every(0, 80), 0, 80, 2, {{0, 80}, {0, 10}, {0, 1}}, 2, 2},
      {"a cap of 0 counts as 1", every(0, 80), 0, 80, 0, {{0, 80}, {0, 10}, {0, 1}, {0, 0}}, 1, 1},
      {"fits at once", every(0, 80), 0, 80, 100, {{0, 80}}, std::nullopt, 81},
      {"fits at once up to the largest time", {5, kMax}, 0, kMax, 2, {{0, kMax}}, std::nullopt, 2},
      {"a single instant over the cap is whole",
       {3, 3, 3, 3},
       3,
       80,
       2,
       {{3, 80}, {3, 12}, {3, 4}, {3, 3}, {3, 3}},
       4,
       4},
      {"the widest window narrows without overflow",
       {kMin, kMin + 1, 0, kMax},
       kMin,
       kMax,
       2,
       {{kMin, kMax}, {kMin, kMin + 1152921504606846975}},
       kMin + 1152921504606846976,
       2},
  };
  for (const auto& c : cases) {
    Script s{c.times, {}};
    auto page = narrow_capped(c.t0, c.t1, c.cap, s.attempt());
    ASSERT_TRUE(page) << c.name;
    // Comparing the full list of windows, not just the page, catches extra attempts and a wrong
    // division that happens to end on the same samples.
    EXPECT_EQ(s.asked, c.asked) << c.name;
    // No resume point means the answer reached t1. The case that ends at kMax depends on this, as
    // there is no later timestamp to resume from.
    EXPECT_EQ(page->resume_t0, c.resume) << c.name;
    EXPECT_EQ(samples_in(page->series), c.samples) << c.name;
  }
}

TEST(TsCappedNarrowing, AFailedAttemptAnswersItsText) {
  int calls = 0;
  auto page =
      narrow_capped(0, 80, 1,
                    [&](std::int64_t, std::int64_t, std::optional<std::uint64_t>)
                        -> std::expected<std::pair<SeriesPoints, bool>, std::string> {
                      // The first attempt is over the cap, which forces a narrower second one, and
                      // that one fails. The count of 2 shows that a failure ends the narrowing at
                      // once instead of being treated as another answer that is too large.
                      if (++calls == 2)
                        return std::unexpected(std::string("busy: engine write-locked, retry"));
                      return std::pair{SeriesPoints{}, false};
                    });
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "busy: engine write-locked, retry");
  EXPECT_EQ(calls, 2);
}

TEST(TsSlowPartials, LoggedFromTwoHundredFiftyMilliseconds) {
  // The threshold applies to the sum of both times: 200 + 49 = 249 stays silent, while 200 + 50 =
  // 250 is logged. The last case reaches 250 with compute time alone.
  EXPECT_FALSE(slow_partials_line("m", 200, 49));
  EXPECT_EQ(slow_partials_line("m", 200, 50),
            "kvoril: ts windowed partials served m (guard 200ms, compute 50ms)");
  EXPECT_TRUE(slow_partials_line("m", 0, 250));
}

// One member around a database with the time-series table m.
struct TsMember {
  // Declared before `node` so that it is destroyed after it: the directory outlasts this struct's
  // hold on the node.
  node::testing::TempDir dir;
  std::shared_ptr<node::Node> node;

  // A constructor can't use the ASSERT macros, which return from the function, so setup problems
  // are reported with EXPECT and construction goes on. The second table stays without samples for
  // the tests of empty answers.
  TsMember() {
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db) << db.error().to_string();
    for (const char* sql : {"CREATE TIMESERIES TABLE m (SERIES KEY (host))",
                            "CREATE TIMESERIES TABLE empty (SERIES KEY (host))"}) {
      auto st = kvoril_sql::parser::parse(sql);
      EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st))) << sql;
    }
    const std::string id = "127.1.0.1:7001";
    auto config = node::testing::config_for(id, {{id, id}});
    config.start_services = false;
    auto made = node::Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~TsMember() { node->shutdown(); }

  // Calls the dispatcher directly, with no connection in between. The role is a member's unless a
  // test names another, which is how the witness rules are reached.
  Response call(const Request& r, PeerRole role = PeerRole::Member) {
    return dispatch::apply_request(*node, r, role);
  }
};

// Both ends are included and each value equals its timestamp, so a test can derive the expected
// points from the range alone.
internode::Samples host_samples(const std::string& host, std::int64_t from, std::int64_t to) {
  internode::Samples out;
  for (auto t = from; t <= to; ++t) out.push_back({{{"host", host}}, t, double(t)});
  return out;
}

// Any answer other than an error is turned into its debug string, so a comparison with an expected
// error text fails with the actual answer in the message.
std::string text_of(const Response& r) {
  const auto* e = std::get_if<Response::Err>(&r.kind);
  return e ? e->text : r.debug_string();
}

bool is_ack(const Response& r) { return std::holds_alternative<Response::Ack>(r.kind); }

TEST(TsHandlers, AppendsMergesAndReadsThroughEveryKind) {
  TsMember m;
  ASSERT_TRUE(is_ack(m.call(Request::TsAppend{"m", host_samples("a", 0, 80)})));
  ASSERT_TRUE(is_ack(m.call(Request::TsMerge{"m", host_samples("b", 100, 109)})));

  // No matchers and the full signed range select all that is stored: 81 samples of a from 0 to 80,
  // and 10 of b from 100 to 109.
  auto all = m.call(Request::TsQuery{"m", {}, kMin, kMax});
  ASSERT_TRUE(std::holds_alternative<Response::TsSeries>(all.kind)) << text_of(all);
  const auto& series = std::get<Response::TsSeries>(all.kind).series;
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].second.size(), 81u);
  EXPECT_EQ(series[1].second.size(), 10u);

  // An inequality matcher on the wire leaves the other series.
  auto not_a = m.call(Request::TsQuery{"m", {{true, "host", "a"}}, kMin, kMax});
  ASSERT_TRUE(std::holds_alternative<Response::TsSeries>(not_a.kind));
  ASSERT_EQ(std::get<Response::TsSeries>(not_a.kind).series.size(), 1u);
  EXPECT_EQ(std::get<Response::TsSeries>(not_a.kind).series[0].first,
            (internode::Pairs{{"host", "b"}}));

  auto sets = m.call(Request::TsSeriesSets{"m", {{false, "host", "b"}}});
  ASSERT_TRUE(std::holds_alternative<Response::TsLabelSets>(sets.kind)) << text_of(sets);
  EXPECT_EQ(std::get<Response::TsLabelSets>(sets.kind).series,
            (std::vector<internode::Pairs>{{{"host", "b"}}}));

  // The range spans both series, from the first sample of a to the last of b. A table without
  // samples answers with an absent range, not with zeros.
  EXPECT_EQ(m.call(Request::TsLocalRange{"m"}), Response(Response::TsRange{{{0, 109}}}));
  EXPECT_EQ(m.call(Request::TsLocalRange{"empty"}), Response(Response::TsRange{}));

  auto summaries = m.call(Request::TsSummary{"m"});
  ASSERT_TRUE(std::holds_alternative<Response::TsSummaries>(summaries.kind));
  const auto& got = std::get<Response::TsSummaries>(summaries.kind).series;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<1>(got[0]), 81u);
  EXPECT_EQ(std::get<1>(got[1]), 10u);
  EXPECT_EQ(m.call(Request::TsSummary{"empty"}), Response(Response::TsSummaries{}));

  auto partials = m.call(Request::TsPartials{"m", {{false, "host", "a"}}, 0, 80, 40});
  ASSERT_TRUE(std::holds_alternative<Response::TsPartials>(partials.kind)) << text_of(partials);
  const auto& buckets = std::get<Response::TsPartials>(partials.kind).series;
  ASSERT_EQ(buckets.size(), 1u);
  std::uint64_t counted = 0;
  // Adding up the counts makes the check independent of which bucket a sample falls in: however 0
  // to 80 is divided, the 81 samples must each be counted once.
  for (const auto& p : buckets[0].second) counted += p.count;
  EXPECT_EQ(counted, 81u);

  auto windowed = m.call(Request::TsWindowedPartials{"m", {{false, "host", "b"}}, 100, 109, 5, 5});
  ASSERT_TRUE(std::holds_alternative<Response::TsPartials>(windowed.kind)) << text_of(windowed);
  EXPECT_EQ(std::get<Response::TsPartials>(windowed.kind).series.size(), 1u);

  // A table that does not exist is the store's error text, on every kind.
  for (const Request& r : std::vector<Request>{
           Request::TsQuery{"nope", {}, 0, 1}, Request::TsSummary{"nope"},
           Request::TsAppend{"nope", host_samples("a", 0, 0)}, Request::TsSeriesSets{"nope", {}}}) {
    EXPECT_NE(text_of(m.call(r)).find("does not exist"), std::string::npos) << int(r.opcode());
  }
}

TEST(TsHandlers, CappedQueryPagesAndResumes) {
  TsMember m;
  ASSERT_TRUE(is_ack(m.call(Request::TsAppend{"m", host_samples("a", 0, 80)})));
  auto first = m.call(Request::TsQueryCapped{"m", {}, 0, 80, 2});
  ASSERT_TRUE(std::holds_alternative<Response::TsSeriesPage>(first.kind)) << text_of(first);
  const auto& page = std::get<Response::TsSeriesPage>(first.kind);
  // The windows tried are [0, 80], [0, 10] and [0, 1], so the page ends at 1 and the next one has
  // to start at 2.
  EXPECT_EQ(page.resume_t0, 2);
  ASSERT_EQ(page.series.size(), 1u);
  EXPECT_EQ(page.series[0].second, (std::vector<std::pair<std::int64_t, double>>{{0, 0}, {1, 1}}));

  auto whole = m.call(Request::TsQueryCapped{"m", {}, 0, 80, 1000});
  ASSERT_TRUE(std::holds_alternative<Response::TsSeriesPage>(whole.kind));
  EXPECT_FALSE(std::get<Response::TsSeriesPage>(whole.kind).resume_t0);
  EXPECT_EQ(std::get<Response::TsSeriesPage>(whole.kind).series[0].second.size(), 81u);
}

TEST(TsHandlers, WritesFollowTheDiskGuardButNotTheMemoryGuard) {
  TsMember m;
  m.node->memory_guard.over.store(true);
  EXPECT_TRUE(is_ack(m.call(Request::TsAppend{"m", host_samples("a", 0, 4)})));
  m.node->memory_guard.over.store(false);

  m.node->disk_guard.blocked.store(true);
  // Read before the refused writes, so that the later check sees just their two rejections.
  const auto before = m.node->disk_guard.rejections.load();
  for (const Request& r : std::vector<Request>{Request::TsAppend{"m", host_samples("a", 5, 9)},
                                               Request::TsMerge{"m", host_samples("a", 5, 9)}}) {
    EXPECT_EQ(text_of(m.call(r)), "cluster error: disk full: node is blocking writes, retry");
  }
  EXPECT_EQ(m.node->disk_guard.rejections.load(), before + 2);
  // Reads go on.
  auto range = m.call(Request::TsLocalRange{"m"});
  // The range still ends at 4, which shows that neither refused write stored its samples 5 to 9.
  EXPECT_EQ(range, Response(Response::TsRange{{{0, 4}}}));
}

TEST(TsHandlers, AnAppendWaitsAtMostOneAndAHalfSecondsForItsStoreAndAMergeWaitsOn) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  TsMember m;
  ASSERT_TRUE(is_ack(m.call(Request::TsAppend{"m", host_samples("a", 0, 4)})));
  std::shared_ptr<kvoril_tsdb::store::Tsdb> store;
  {
    // The database guard lives only in this block. The shared pointer keeps the store reachable
    // afterwards, so the lock held below is the store's own and not the database's.
    auto guard = m.node->db().read();
    auto got = kvoril_engine::exec::ts_store(**guard, "m");
    ASSERT_TRUE(got);
    store = *got;
  }
  {
    auto held = store->hold_lock_for_testing();
    const auto started = Clock::now();
    EXPECT_EQ(text_of(m.call(Request::TsAppend{"m", host_samples("a", 5, 9)})),
              "busy: engine write-locked, retry");
    const auto waited = Clock::now() - started;
    // The lower limit leaves 50 ms of slack under the one and a half seconds; the wide upper limit
    // allows for a slow machine while still excluding an endless wait.
    EXPECT_GE(waited, milliseconds(1450));
    EXPECT_LT(waited, milliseconds(3000));
  }
  // The refused append left nothing behind.
  EXPECT_EQ(m.call(Request::TsLocalRange{"m"}), Response(Response::TsRange{{{0, 4}}}));

  // Released within the bound, the append waits for it; a merge waits past the bound.
  const auto hold_for = [&](milliseconds d) {
    // The lock is taken on the calling thread, so it is already held when hold_for returns and the
    // following request can't get in first. Once hold_for has returned, the thread's copy is the
    // last reference and its reset releases the lock.
    auto held = std::make_shared<base::MutexGuard<kvoril_tsdb::store::Inner>>(
        store->hold_lock_for_testing());
    return std::thread([held, d]() mutable {
      std::this_thread::sleep_for(d);
      held.reset();
    });
  };
  std::thread short_hold = hold_for(milliseconds(300));
  // EXPECT and not ASSERT while a thread is running: returning early would destroy a joinable
  // std::thread, which ends the whole process.
  EXPECT_TRUE(is_ack(m.call(Request::TsAppend{"m", host_samples("a", 5, 9)})));
  short_hold.join();
  std::thread long_hold = hold_for(milliseconds(2200));
  const auto merge_started = Clock::now();
  EXPECT_TRUE(is_ack(m.call(Request::TsMerge{"m", host_samples("b", 0, 2)})));
  // The hold of 2200 ms starts a little before the clock is read, so 2000 ms is demanded, still
  // well past the bound of an append.
  EXPECT_GE(Clock::now() - merge_started, milliseconds(2000));
  long_hold.join();
  auto all = m.call(Request::TsQuery{"m", {}, kMin, kMax});
  ASSERT_TRUE(std::holds_alternative<Response::TsSeries>(all.kind)) << text_of(all);
  const auto& series = std::get<Response::TsSeries>(all.kind).series;
  ASSERT_EQ(series.size(), 2u);
  // Samples 0 to 4 and the repeated 5 to 9 make ten; the append refused earlier added none.
  EXPECT_EQ(series[0].second.size(), 10u);
  EXPECT_EQ(series[1].second.size(), 3u);
}

TEST(TsHandlers, APoisonedLockAnswersTheBlockingKindsWithItsText) {
  TsMember m;
  node::testing::poison(m.node->db());
  EXPECT_EQ(text_of(m.call(Request::TsSummary{"m"})), "local lock poisoned");
  EXPECT_EQ(text_of(m.call(Request::TsMerge{"m", host_samples("a", 0, 0)})), "local lock poisoned");
  // The plain query takes the bounded read, which reports busy whenever it gets nothing, so a
  // poisoned lock looks like a contended one here. The two kinds above take the blocking path and
  // pass on the lock's own text.
  EXPECT_EQ(text_of(m.call(Request::TsQuery{"m", {}, 0, 1})), "busy: engine write-locked, retry");
}

TEST(TsHandlers, WitnessesPullSeriesAndAreRefusedWrites) {
  TsMember m;
  ASSERT_TRUE(is_ack(m.call(Request::TsAppend{"m", host_samples("a", 0, 80)})));
  for (const Request& r : std::vector<Request>{Request::TsQueryCapped{"m", {}, 0, 80, 2},
                                               Request::TsQuery{"m", {}, 0, 80}}) {
    const Response as_member = m.call(r, PeerRole::Member);
    EXPECT_FALSE(std::holds_alternative<Response::Err>(as_member.kind));
    // Comparing the encoded bytes covers the complete answer, so a witness can't be given a
    // reduced or altered one unnoticed.
    EXPECT_EQ(m.call(r, PeerRole::Witness).encode(), as_member.encode()) << int(r.opcode());
  }
  for (const Request& r :
       std::vector<Request>{Request::TsAppend{"m", host_samples("w", 0, 0)},
                            Request::TsMerge{"m", host_samples("w", 0, 0)}, Request::TsSummary{"m"},
                            Request::TsSeriesSets{"m", {}}}) {
    EXPECT_EQ(text_of(m.call(r, PeerRole::Witness)), dispatch::kWitnessDenied) << int(r.opcode());
  }
  auto sets = m.call(Request::TsSeriesSets{"m", {}});
  EXPECT_EQ(std::get<Response::TsLabelSets>(sets.kind).series.size(), 1u);  // w never landed
}

}  // namespace
}  // namespace kvoril_cluster::ts
