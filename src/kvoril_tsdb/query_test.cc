/*
 * Checks series selection, range reads and label listings of the store against answers worked out
 * independently: RE2 itself for matchers, a map of timestamps to values for queries, a plain walk
 * over all label lists for metadata. A typical test writes blocks and a log segment into an
 * in-memory file system, then opens the store, so the files must be in place before open() is
 * called. Where cost matters, tests take the file system's call counters before and after one
 * query and compare the difference. Damage is put into block files directly, and the exact error
 * text shows which check caught it.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/thread.h"
#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

using testutil::samples_record;
using testutil::series_record;
namespace op = kvoril_storage::posfile::op;

// As query bounds these two take in all timestamps, since both ends of a range are inclusive.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// For patterns that are meant to compile. EXPECT_TRUE is used because the ASSERT macros return
// void and cannot stand in a function that returns a value.
Matcher regex(std::string name, std::string_view pattern) {
  auto m = Matcher::regex(std::move(name), pattern);
  EXPECT_TRUE(m);
  return *m;
}

// A label that is absent reads as the empty value. So equal("env", "") selects the list without
// env, and not_equal("env", "") selects the one that has it.
TEST(TsdbMatcher, KindsAndMissingLabels) {
  Labels with{{"env", "production"}, {"host", "a"}, {"host", "b"}};
  Labels without{{"host", "a"}};
  struct Case {
    Matcher m;
    bool with;
    bool without;
  } cases[] = {
      {Matcher::equal("host", "a"), true, true},
      {Matcher::equal("host", "b"), false, false},  // the first label of a name counts
      {Matcher::equal("env", ""), false, true},
      {Matcher::not_equal("env", ""), true, false},
      {regex("env", "prod|stage"), false, false},  // anchored
      {regex("env", "prod.*"), true, false},
      {regex("env", ".*"), true, true},
      {*Matcher::not_regex("env", "prod|stage"), true, true},
      {*Matcher::not_regex("env", ""), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.matches(with), c.with) << c.m.name() << " " << c.m.value();
    EXPECT_EQ(c.m.matches(without), c.without) << c.m.name() << " " << c.m.value();
  }
  // Candidate selection depends on this answer: a regex that matches the empty value also selects
  // series lacking the label, and those appear in no postings list under its name, so such a
  // pattern must not narrow.
  EXPECT_TRUE(regex("env", ".*").pattern_matches_empty());
  EXPECT_FALSE(regex("env", "prod|stage").pattern_matches_empty());
}

TEST(TsdbMatcher, BadPatternCarriesTheRegexLibraryText) {
  RE2::Options quiet;
  // Keeps RE2 from logging the failure that is wanted here.
  quiet.set_log_errors(false);
  // The same text that anchoring makes of "(", so the expected message comes from the library in
  // use and the test survives a change of its wording.
  RE2 reference("^(?:()$", quiet);
  ASSERT_FALSE(reference.ok());
  for (auto r : {compile_anchored("("), compile_anchored("a{2,1}")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("corrupt data: bad regex matcher: "));
  }
  EXPECT_EQ(compile_anchored("(").error().to_string(),
            "corrupt data: bad regex matcher: " + reference.error());
  // The negated form reports a bad pattern through its result as well.
  EXPECT_FALSE(Matcher::not_regex("a", "("));
}

// A pattern of literal alternatives is matched by set membership; every pattern must match
// exactly what the regex library matches.
TEST(TsdbMatcher, LiteralAlternativesMatchAsTheRegexDoes) {
  using Set = std::optional<std::vector<std::string>>;
  // The expected literals are sorted and distinct, so "b|a|b" lists a and b once each. nullopt
  // means the pattern stays a regex.
  const struct Case {
    std::string pattern;
    Set literals;
  } cases[] = {
      {"a|b", Set{{"a", "b"}}},
      {"cpu_(?:min|max)", Set{{"cpu_max", "cpu_min"}}},
      {"(a|b)(c|)", Set{{"a", "ac", "b", "bc"}}},
      {"a\\.b|a\\|b", Set{{"a.b", "a|b"}}},
      {"", Set{{""}}},
      {"b|a|b", Set{{"a", "b"}}},
      {"a.b", std::nullopt},
      {"a|b*", std::nullopt},
      {"(?i)a", std::nullopt},
      {"\\d", std::nullopt},
      {"\\x41", std::nullopt},
      {"[ab]", std::nullopt},
      {"^a", std::nullopt},
      {"a)|(b", std::nullopt},  // anchored, this is "starts with a, or ends with b"
      {"(a|b|c|d)(a|b|c|d)(a|b|c|d)(a|b|c|d)", std::nullopt},  // too many to list
  };
  // Includes near misses that tell a literal from a pattern: "aXb" matches a.b but not a\.b, "A"
  // matches only the case-insensitive pattern, and "abcd" is one of the 4*4*4*4 = 256 strings of
  // the pattern that is too long to list.
  const std::vector<std::string> values = {"",    "a",       "b",       "ac",       "bc",
                                           "a.b", "aXb",     "a|b",     "cpu_min",  "cpu_max",
                                           "A",   "xb",      "ab",      "cpu_mean", "abcd"};
  for (const Case& c : cases) {
    EXPECT_EQ(literal_alternatives(c.pattern), c.literals) << c.pattern;
    auto re = compile_anchored(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    const Matcher m = regex("l", c.pattern);
    const Matcher not_m = *Matcher::not_regex("l", c.pattern);
    // The compiled regex is the reference for both matchers, and the negated one must be its exact
    // complement on each value, whichever way the pattern is matched inside.
    for (const std::string& v : values) {
      EXPECT_EQ(m.matches_value(v), RE2::FullMatch(v, **re)) << c.pattern << " on " << v;
      EXPECT_EQ(not_m.matches_value(v), !RE2::FullMatch(v, **re)) << c.pattern << " on " << v;
    }
  }
}

// Both maps of the model are ordered, so walking it gives series in label order and samples in
// ascending time, as a query returns them. Assigning to an existing timestamp replaces the value,
// which models the latest write winning as long as sources are added in write order.
class TsdbQuery : public testutil::StoreFixture {
 protected:
  using Model = std::map<Labels, std::map<std::int64_t, double>>;

  // The model's series that every matcher selects, as a query returns them.
  static std::vector<SeriesSamples> expected(const Model& model, const std::vector<Matcher>& ms) {
    std::vector<SeriesSamples> want;
    for (const auto& [labels, points] : model) {
      // With no matchers all_of is true, so an empty list selects the whole model.
      if (!std::all_of(ms.begin(), ms.end(), [&](const Matcher& m) { return m.matches(labels); }))
        continue;
      std::vector<Sample> samples;
      for (auto [ts, v] : points) samples.push_back({ts, v});
      // A series without points is left out, not returned with an empty list.
      if (!samples.empty()) want.emplace_back(labels, samples);
    }
    return want;
  }
};

// Many small series, as a rollup holds: a block's chunks come with one read call and its size
// with one more, not with calls per series.
TEST_F(TsdbQuery, SmallSeriesAreReadWithOneCallPerBlock) {
  // With 200 selected series per block, a block qualifies for one whole read as long as its
  // selected chunks total at most 200 * 4096 = 819,200 bytes, far above what two samples per
  // series need.
  Model model;
  for (std::uint64_t b = 1; b <= 3; ++b) {
    std::vector<std::pair<Labels, std::vector<Sample>>> series;
    for (int i = 0; i < 200; ++i) {
      Labels l{{"__field__", i % 2 ? "v_count" : "v_sum"}, {"idx", std::to_string(i / 2)}};
      // The blocks hold times 10 and 15, 20 and 25, 30 and 35, so none overrides another and each
      // series must come back with six samples, two from each block.
      const auto at = static_cast<std::int64_t>(b) * 10;
      std::vector<Sample> samples{{at, 1.0 * i}, {at + 5, 2.0 * i + static_cast<double>(b)}};
      for (const Sample& x : samples) model[l][x.ts] = x.value;
      series.emplace_back(l, samples);
    }
    put_series_block(b, series);
  }
  auto t = open();
  ASSERT_TRUE(t);
  // Matches both field values, so the selected chunks leave no gaps in the stretch that is read.
  const std::vector<Matcher> ms = {regex("__field__", "v_(?:count|sum)")};
  // Counted after open(), which makes calls of its own, so the differences below belong to the
  // query alone.
  const std::uint64_t reads = fs_->calls(op::kRead);
  const std::uint64_t lens = fs_->calls(op::kLen);
  auto got = t->query(ms, kMin, kMax);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(fs_->calls(op::kRead) - reads, 3u);
  EXPECT_EQ(fs_->calls(op::kLen) - lens, 3u);
  EXPECT_EQ(*got, expected(model, ms));
}

// Blocks read whole and series read one by one give the same samples: large series are read
// one by one, so is a sparse choice of small ones, all small ones come with the block read
// whole; the second block lists its series out of label order and overrides the first.
TEST_F(TsdbQuery, WholeBlockAndPerSeriesReadsAgree) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> noise(-1e6, 1e6);
  Model model;
  for (std::uint64_t b = 1; b <= 2; ++b) {
    std::vector<std::pair<Labels, std::vector<Sample>>> series;
    // Random values hardly compress: 2000 of them take well over 4096 bytes, which puts a
    // selection of these series alone above the limit for reading a block whole.
    for (int i = 0; i < 3; ++i) {
      std::vector<Sample> samples;
      for (int k = 0; k < 2000; ++k)
        samples.push_back({static_cast<std::int64_t>(b) * 1000 + k, noise(rng)});
      series.push_back({{{"kind", "big"}, {"n", std::to_string(i)}}, samples});
    }
    // Block 1 has samples at 107, 114 and 121, block 2 at 114, 121 and 128. A small series whose
    // label list sits on small chunks in both blocks therefore has two shared timestamps, where
    // block 2 must win.
    for (int i = 0; i < 40; ++i) {
      std::vector<Sample> samples;
      for (int k = 0; k < 3; ++k)
        samples.push_back({100 + 7 * (k + static_cast<std::int64_t>(b)), 10.0 * i + k + 0.5 * b});
      series.push_back({{{"kind", "small"}, {"n", std::to_string(i)}}, samples});
    }
    // The second block's label lists end up reversed over its chunks (see below).
    std::sort(series.begin(), series.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    // In the second block the model files chunk j under the mirrored label list, matching the swap
    // done below. This relies on the series having been sorted first, so that the position in the
    // vector is the position in the block.
    for (std::size_t j = 0; j < series.size(); ++j) {
      const Labels& labels = b == 1 ? series[j].first : series[series.size() - 1 - j].first;
      for (const Sample& x : series[j].second) model[labels][x.ts] = x.value;
    }
    put_series_block(b, series);
  }
  // Swaps the label lists only and leaves the chunk references in place. With 43 series, 21 pairs
  // trade places and the middle one keeps its own. The block is then out of label order, so the
  // query has to sort its pieces before merging them.
  damage_series(2, [](std::vector<block::BlockSeries>& s) {
    for (std::size_t j = 0; j < s.size() / 2; ++j) std::swap(s[j].labels, s[s.size() - 1 - j].labels);
  });
  auto t = open();
  ASSERT_TRUE(t);
  // Example for "big": in block 1 its three series exceed 3 * 4096 bytes and take three reads. In
  // block 2 those labels sit on three small neighbouring chunks, which come with one read, giving
  // 4 in total.
  const struct Case {
    std::vector<Matcher> ms;
    // For the regex on n, each block has four selected series: big 1 and small 1, 17 and 33. They
    // lie scattered and fill less than half of the stretch they span, so they are read singly, 4 +
    // 4 = 8.
    std::uint64_t reads;  // calls over both blocks
  } cases[] = {
      {{}, 2},
      {{Matcher::equal("kind", "small")}, 2},
      {{Matcher::equal("kind", "big")}, 4},  // the second block's "big" are small chunks
      {{regex("n", "1|17|33")}, 8},
  };
  for (const Case& c : cases) {
    const std::string what = c.ms.empty() ? "all" : c.ms[0].name() + " " + c.ms[0].value();
    const std::uint64_t reads = fs_->calls(op::kRead);
    auto got = t->query(c.ms, kMin, kMax);
    ASSERT_TRUE(got) << what << ": " << got.error().to_string();
    EXPECT_EQ(fs_->calls(op::kRead) - reads, c.reads) << what;
    // Checked besides the call counts, since a whole read that sliced the bytes wrongly would
    // still make the right number of calls.
    const auto want = expected(model, c.ms);
    ASSERT_EQ(got->size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].first, want[i].first) << what;
      EXPECT_EQ((*got)[i].second, want[i].second) << what;
    }
  }
}

// Each source shares one timestamp with the next: 20 is in both blocks, 30 in block 2 and the
// head. The value at each shows which source won.
TEST_F(TsdbQuery, HeadWinsOverBlocksAndLaterBlocksOverEarlier) {
  Labels s{{"host", "a"}};
  put_block(1, s, {{10, 1.0}, {20, 1.0}});
  put_block(2, s, {{20, 2.0}, {30, 2.0}});
  // The samples refer to their series by the id 0 that the series record before them assigns.
  put_segment(1, {series_record(0, s), samples_record({{0, 30, 3.0}, {0, 40, 3.0}})});
  // The head was logged after the last flush: its segment replays whole.
  ASSERT_TRUE(write_watermark(*fs_, "/d/wal", {31, 1}));
  auto t = open();
  ASSERT_TRUE(t);
  auto r = t->query({}, 0, 100);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const auto& got = (*r)[0].second;
  EXPECT_EQ(timestamps(got), (std::vector<std::int64_t>{10, 20, 30, 40}));
  EXPECT_EQ(got[0].value, 1.0);
  EXPECT_EQ(got[1].value, 2.0);
  EXPECT_EQ(got[2].value, 3.0);
  // Bounds are inclusive.
  EXPECT_EQ(timestamps((*t->query({}, 20, 30))[0].second), (std::vector<std::int64_t>{20, 30}));
  // A range that ends before it starts is an empty result, not an error.
  EXPECT_TRUE(t->query({}, 50, 40)->empty());
}

// A compacted block keeps the write sequence of its newest input: a block written after those
// inputs wins at a shared timestamp whatever the list order.
TEST_F(TsdbQuery, MostRecentWriteWinsAcrossBlocks) {
  Labels s{{"a", "1"}};
  put_block(3, s, {{10, 3.0}});               // written third
  put_block(7, s, {{5, 0.0}, {10, 2.0}}, 2);  // compaction output of writes 1 and 2
  auto t = open();
  ASSERT_TRUE(t);
  auto r = t->query({}, 0, 100);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(timestamps((*r)[0].second), (std::vector<std::int64_t>{5, 10}));
  // Block 7 has the higher sequence but the older write sequence, 2. Ordering by block sequence
  // alone would return 2.0 here.
  EXPECT_EQ((*r)[0].second[1].value, 3.0);
}

TEST_F(TsdbQuery, MatchersSelectSeries) {
  std::vector<Sample> one = {{1, 1.0}};
  // One sample per series, so the outcome depends on the matchers alone. The second series has no
  // host and the last two have no job, which exercises absent labels.
  put_series_block(1, {{Labels{{"host", "a"}, {"job", "api"}}, one},
                       {Labels{{"job", "api"}}, one},
                       {Labels{{"host", "b"}, {"job", "web"}}, one},
                       {Labels{{"env", "production"}}, one},
                       {Labels{{"env", "stage"}}, one}});
  auto t = open();
  ASSERT_TRUE(t);
  auto names = [&](std::vector<Matcher> ms) {
    std::vector<Labels> out;
    auto r = t->query(ms, kMin, kMax);
    EXPECT_TRUE(r);
    for (auto& [labels, samples] : *r) out.push_back(labels);
    return out;
  };
  // The equality picks two series, and the not-equal then drops the one without host, whose value
  // reads as empty.
  EXPECT_EQ(names({Matcher::equal("job", "api"), Matcher::not_equal("host", "")}),
            (std::vector<Labels>{Labels{{"host", "a"}, {"job", "api"}}}));
  // Anchoring keeps "production" out although it starts with "prod".
  EXPECT_EQ(names({regex("env", "prod|stage")}), (std::vector<Labels>{Labels{{"env", "stage"}}}));
  // Series without env match too, because .* accepts the empty value.
  EXPECT_EQ(names({regex("env", ".*")}).size(), 5u);
  EXPECT_EQ(names({}).size(), 5u);
  EXPECT_TRUE(names({Matcher::equal("host", "zzz")}).empty());
}

TEST_F(TsdbQuery, UnmatchedValueReadsNoChunk) {
  put_block(1, {{"host", "a"}}, {{1, 1.0}});
  auto t = open();
  ASSERT_TRUE(t);
  // Opens stand for chunk access: a query opens a block's chunk file when it meets the first
  // selected series with a chunk in range, and not before.
  std::uint64_t opens = fs_->calls(op::kOpen);
  EXPECT_TRUE(t->query({Matcher::equal("host", "b")}, kMin, kMax)->empty());
  EXPECT_TRUE(t->query({}, 5, 9)->empty());  // outside the block's range
  EXPECT_EQ(fs_->calls(op::kOpen), opens);
  EXPECT_EQ(t->query({}, kMin, kMax)->size(), 1u);
  // One more open for one block, which also proves that the counter would have caught an open
  // above.
  EXPECT_EQ(fs_->calls(op::kOpen), opens + 1);
}

TEST_F(TsdbQuery, TickMetersAndStopsTheQuery) {
  Labels s{{"a", "1"}};
  put_block(1, s, {{1, 1.0}, {2, 1.0}});
  put_segment(1, {series_record(0, s), samples_record({{0, 3, 1.0}})});
  ASSERT_TRUE(write_watermark(*fs_, "/d/wal", {3, 1}));
  auto t = open();
  ASSERT_TRUE(t);
  // The tick is told how many samples were read, the block's two first and then the one from the
  // head.
  std::vector<std::uint64_t> counts;
  auto ok = t->query_with({}, kMin, kMax, [&](std::uint64_t n) -> Result<void> {
    counts.push_back(n);
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 1}));
  int calls = 0;
  auto capped = t->query_with({}, kMin, kMax, [&](std::uint64_t) -> Result<void> {
    // Failing on the second call shows that a query can be stopped partway, and the check below
    // that the tick's error reaches the caller unchanged.
    if (++calls == 2) return std::unexpected(TsdbError::other("over cap"));
    return {};
  });
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().to_string(), "over cap");
}

// Reads never hold the store lock while they read block files and tick: another thread gets
// the lock from inside the tick.
TEST_F(TsdbQuery, ReadsDoNotHoldTheLockAcrossBlockReads) {
  put_block(1, {{"a", "1"}}, {{1, 1.0}});
  auto t = open();
  ASSERT_TRUE(t);
  auto r = t->query_with({}, kMin, kMax, [&](std::uint64_t) -> Result<void> {
    // Runs on the querying thread in the middle of its read, so the other thread can finish now
    // only if the query has released the store lock.
    std::atomic<bool> done{false};
    std::thread other = base::spawn("reader", [&] {
      (void)t->max_ts_all();
      done = true;
    });
    // Waits at most 500 * 10 ms = 5 seconds.
    for (int i = 0; i < 500 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken before the join, because once the thread has been joined the flag is set in any case
    // and would say nothing.
    bool got_lock = done;
    other.join();
    if (!got_lock) return std::unexpected(TsdbError::other("lock held during the read"));
    return {};
  });
  EXPECT_TRUE(r) << r.error().to_string();
}

TEST_F(TsdbQuery, DamagedChunkEndsTheQuery) {
  put_block(1, {{"a", "1"}}, {{1, 1.0}, {2, 5.0}});
  auto chunks = *fs_->contents("/d/blocks/b-00000001/chunks.dat");
  // One byte short is enough for the only reference to run past the end of the file. The bounds
  // check reports that before the chunk is read, hence the wording "chunk reference".
  chunks.resize(chunks.size() - 1);
  fs_->put_file("/d/blocks/b-00000001/chunks.dat", chunks);
  // Opening succeeds in spite of the short file; the damage surfaces when a query selects the
  // chunk.
  auto t = open();
  ASSERT_TRUE(t);
  auto r = t->query({}, kMin, kMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TsdbError::Kind::Corrupt);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "corrupt data: corrupt block /d/blocks/b-00000001: chunk reference at offset 0"))
      << r.error().to_string();
}

// References claiming 65,535 samples each for one-sample chunks: a 63 KB series.dat. The query
// reserves what the chunk bytes can hold, not what the references claim (9.4 GB), and the
// first chunk read refutes the claim.
TEST_F(TsdbQuery, ClaimedCountsReserveOnlyWhatTheChunksHold) {
  std::vector<Sample> samples;
  for (int i = 0; i < 5000; ++i) samples.push_back({i, 1.0 * i});
  options_.block_span_ms = 1;  // one chunk per sample
  put_block(1, {{"a", "1"}}, samples);
  // Changes the references and not the chunks, so the two disagree. Together they claim 5000 *
  // 65,535 = 327,675,000 samples where 5000 exist.
  damage_series(1, [](std::vector<block::BlockSeries>& series) {
    for (block::ChunkRef& c : series[0].chunks) c.count = 65535;
  });
  EXPECT_LT(fs_->contents("/d/blocks/b-00000001/series.dat")->size(), 64'000u);
  auto t = open();
  ASSERT_TRUE(t);
  auto r = t->query({}, kMin, kMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "corrupt data: corrupt block /d/blocks/b-00000001: chunk at offset 0 holds 1 "
            "samples, its reference claims 65535");
}

// A reference claiming 0 samples for a chunk of 3 is a corrupt block to the query and to
// compaction alike: neither skips it, so no sample a query never returned reappears after a
// merge.
TEST_F(TsdbQuery, ACountThatDisagreesWithItsChunkIsCorruptOnEveryPath) {
  put_block(1, {{"a", "1"}}, {{1, 1.0}, {2, 2.0}, {3, 3.0}});
  put_block(2, {{"a", "1"}}, {{10, 10.0}});
  // A chunk must not be skipped because its reference says it is empty: the range test looks at
  // the times alone, so the chunk is read and the claim refuted.
  damage_series(1, [](std::vector<block::BlockSeries>& series) { series[0].chunks[0].count = 0; });
  const std::string corrupt =
      "corrupt data: corrupt block /d/blocks/b-00000001: chunk at offset 0 holds 3 samples, its "
      "reference claims 0";
  auto t = open();
  ASSERT_TRUE(t);
  auto r = t->query({}, kMin, kMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), corrupt);
  // Compaction would merge the two blocks of one window: it stops at the same damage.
  t->compact_rounds(std::chrono::seconds(2));
  // The failed merge leaves both inputs listed, and the error is counted in the stats.
  EXPECT_EQ(t->block_metas().size(), 2u);
  EXPECT_GE(t->stats().maintenance_errors, 1u);
  // Asked again to show that the compaction attempt neither repaired nor hid the damage.
  r = t->query({}, kMin, kMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), corrupt);
}

TEST_F(TsdbQuery, RangeAndLabelListings) {
  {
    // The inner scope closes the store before the files beneath it are replaced.
    auto t = open();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ts_range(), std::nullopt);
  }
  // A fresh file system, so nothing the empty store may have written carries over.
  fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
  Labels s{{"a", "1"}};
  put_segment(1, {series_record(0, s), samples_record({{0, 5, 1.0}})});
  {
    auto t = open();
    EXPECT_EQ(t->ts_range(), std::make_pair(std::int64_t{5}, std::int64_t{5}));
  }
  put_series_block(1, {{s, {{-3, 1.0}}}, {Labels{{"b", "2"}}, {{1, 1.0}}}});
  put_block(2, s, {{100, 1.0}});
  put_series_block(3, {});  // an empty block covers no time
  auto t = open();
  // The lower end comes from block 1 and the upper from block 2. Negative timestamps are ordinary
  // values, so no end may start out from zero.
  EXPECT_EQ(t->ts_range(), std::make_pair(std::int64_t{-3}, std::int64_t{100}));
  // The first label list is in several sources and still appears once.
  EXPECT_EQ(t->series_labels(), (std::vector<Labels>{s, Labels{{"b", "2"}}}));
}

// Blocks plus head against a map model, with random matchers of all four kinds.
TEST_F(TsdbQuery, RandomReadsMatchAModel) {
  std::mt19937_64 rng(99);
  // An empty host stands for a series without that label, which lets matchers with an empty value
  // hit something. Four hosts and two jobs give eight label lists.
  const std::vector<std::string> hosts = {"a", "b", "ab", ""};
  const std::vector<std::string> jobs = {"api", "web"};
  std::vector<Labels> all_series;
  for (const auto& h : hosts) {
    for (const auto& j : jobs) {
      Labels l;
      if (!h.empty()) l.emplace_back("host", h);
      l.emplace_back("job", j);
      all_series.push_back(l);
    }
  }
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    std::map<Labels, std::map<std::int64_t, double>> model;
    int blocks = 1 + static_cast<int>(rng() % 4);
    for (int b = 1; b <= blocks; ++b) {
      std::vector<std::pair<Labels, std::vector<Sample>>> series;
      for (const Labels& l : all_series) {
        // About half the series are absent from a given block, so the merge meets series that are
        // new, continued or missing.
        if (rng() % 2) continue;
        std::vector<Sample> samples;
        std::int64_t ts = static_cast<std::int64_t>(rng() % 50);
        for (int i = 0, n = static_cast<int>(rng() % 150); i < n; ++i) {
          // Times rise strictly within a series and stay at or below 49 + 149 * 3 = 496, so the
          // blocks overlap heavily and many timestamps are shared.
          ts += 1 + static_cast<std::int64_t>(rng() % 3);
          // The thousands digit names the block, so a value taken from the wrong source shows at
          // once.
          samples.push_back({ts, static_cast<double>(b * 1000 + i)});
          model[l][ts] = samples.back().value;  // later blocks win
        }
        series.emplace_back(l, samples);
      }
      put_series_block(static_cast<std::uint64_t>(b), series);
    }
    std::vector<wal::Record> records;
    std::vector<wal::WalSample> head;
    for (std::uint64_t id = 0; id < all_series.size(); ++id) {
      if (rng() % 2) continue;
      records.push_back(series_record(id, all_series[id]));
      // Far later than any block sample, so head samples extend a series and never override a
      // block here.
      std::int64_t ts = 7'200'000 + static_cast<std::int64_t>(rng() % 100);
      for (int i = 0, n = static_cast<int>(rng() % 20); i < n; ++i) {
        ts += 1 + static_cast<std::int64_t>(rng() % 5);
        head.push_back({id, ts, -1.0 * i});
        model[all_series[id]][ts] = -1.0 * i;
      }
    }
    // Comes after the series records, which introduce the ids the samples use.
    records.push_back(samples_record(head));
    put_segment(1, records);
    auto t = open();
    ASSERT_TRUE(t);
    for (int q = 0; q < 30; ++q) {
      std::vector<Matcher> ms;
      for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k) {
        std::string name = rng() % 2 ? "host" : "job";
        // The value may be drawn from the other label's list, which yields matchers that select
        // nothing.
        std::string value = rng() % 2 ? hosts[rng() % hosts.size()] : jobs[rng() % jobs.size()];
        switch (rng() % 4) {
          case 0:
            ms.push_back(Matcher::equal(name, value));
            break;
          case 1:
            ms.push_back(Matcher::not_equal(name, value));
            break;
          case 2:
            // An empty value turns these into ".*" and "a|", which match series without the label
            // and cannot narrow the candidates; other values give patterns that can.
            ms.push_back(regex(name, rng() % 2 ? value + ".*" : "a|" + value));
            break;
          default:
            ms.push_back(*Matcher::not_regex(name, value + "|b"));
            break;
        }
      }
      std::int64_t from = static_cast<std::int64_t>(rng() % 300);
      // A third of the reads are open-ended. The others end at 598 at the latest, so they see
      // blocks only, while the open-ended ones reach the head too.
      std::int64_t to = rng() % 3 == 0 ? kMax : from + static_cast<std::int64_t>(rng() % 300);
      std::vector<SeriesSamples> want;
      for (const auto& [labels, points] : model) {
        bool ok =
            std::all_of(ms.begin(), ms.end(), [&](const Matcher& m) { return m.matches(labels); });
        if (!ok) continue;
        std::vector<Sample> in_range;
        for (auto [ts, v] : points) {
          if (ts >= from && ts <= to) in_range.push_back({ts, v});
        }
        if (!in_range.empty()) want.emplace_back(labels, in_range);
      }
      auto got = t->query(ms, from, to);
      ASSERT_TRUE(got);
      // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
      // position.
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ((*got)[i].first, want[i].first);
        ASSERT_EQ((*got)[i].second.size(), want[i].second.size());
        for (std::size_t j = 0; j < want[i].second.size(); ++j)
          ASSERT_TRUE(same_sample((*got)[i].second[j], want[i].second[j]));
      }
    }
  }
}

}  // namespace

// The metadata reads pick their candidates from the postings of the head and of every block;
// each case must give what the full walk over every label list gives.
class TsdbMetadata : public testutil::StoreFixture {};

TEST_F(TsdbMetadata, PostingsSelectionAgreesWithTheFullWalk) {
  options_.ooo_window_ms = 3'600'000;
  auto t = open();
  ASSERT_TRUE(t);
  // Stored in the block and again in the head, so it must be listed once: five flushed series and
  // three new ones make eight.
  const Labels api_a{{"host", "a"}, {"job", "api"}, {"name", "up"}};
  const Labels api{{"job", "api"}, {"name", "up"}};
  const Labels web_b{{"host", "b"}, {"job", "web"}, {"name", "up"}};
  // Holds env with an empty value instead of lacking it. Matchers treat the two alike, yet its
  // label list stays distinct and the empty string counts among the values of env.
  const Labels down_empty_env{{"env", ""}, {"name", "down"}};
  const Labels down_prod{{"env", "prod"}, {"name", "down"}};
  // Flushed to a block, and gone from the head.
  ASSERT_TRUE(t->append_batch({{api_a, 1'000, 1}, {api, 1'000, 1}, {web_b, 1'000, 1},
                               {down_empty_env, 1'000, 1}, {down_prod, 1'000, 1}}));
  ASSERT_TRUE(t->flush());
  ASSERT_EQ(t->stats().series, 0u);
  // In the head: one series again, and new ones.
  const Labels api_c{{"host", "c"}, {"job", "api"}, {"name", "up"}};
  const Labels db{{"job", "db"}, {"name", "up"}};
  const Labels no_job_host_a{{"host", "a"}, {"name", "up"}};
  ASSERT_TRUE(t->append_batch(
      {{api_a, 2'000, 2}, {api_c, 2'000, 2}, {db, 2'000, 2}, {no_job_host_a, 2'000, 2}}));
  // Both sources must hold series, or the cases below would exercise only one set of postings.
  ASSERT_GT(t->stats().series, 0u);
  ASSERT_GT(t->stats().blocks, 0u);

  // The counts are worked out by hand. For example, the regex a.*|w.* on job selects the three api
  // series and the web one, 4, and job equal to empty selects the two "down" series and the one
  // with just host and name, 3.
  struct Case {
    const char* name;
    std::vector<Matcher> matchers;
    std::size_t want;  // series, a check on the walk itself
  } cases[] = {
      {"no matchers", {}, 8},
      {"equality", {Matcher::equal("name", "up")}, 6},
      {"two equalities, the shorter list",
       {Matcher::equal("name", "up"), Matcher::equal("host", "a")}, 2},
      {"empty-value equality", {Matcher::equal("job", "")}, 3},
      {"empty-value equality on a label held empty",
       {Matcher::equal("env", ""), Matcher::equal("name", "down")}, 1},
      {"not equal", {Matcher::not_equal("job", "api")}, 5},
      {"not equal to empty", {Matcher::not_equal("host", "")}, 4},
      {"regex matching the empty value", {regex("job", "api|")}, 6},
      {"regex matching only the empty value", {regex("job", "")}, 3},
      {"narrowing regex", {regex("job", "a.*|w.*")}, 4},
      {"narrowing regex and a not-regex",
       {regex("job", ".+"), Matcher::not_regex("host", "a|b").value()}, 3},
      {"absent label name", {Matcher::equal("zone", "x")}, 0},
      {"absent label name, empty value", {Matcher::equal("zone", "")}, 8},
      {"absent label name, narrowing regex", {regex("zone", ".+")}, 0},
      {"absent value", {Matcher::equal("job", "nosuch")}, 0},
  };
  // Sorted and distinct already, so the filtered walk can be compared with series_sets directly,
  // order included.
  const std::vector<Labels> every = t->series_labels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Labels> walk;
    std::set<std::string> names;
    std::set<std::string> job_values;
    std::set<std::string> host_env_values;
    for (const Labels& labels : every) {
      if (!std::all_of(c.matchers.begin(), c.matchers.end(),
                       [&](const Matcher& m) { return m.matches(labels); }))
        continue;
      walk.push_back(labels);
      for (const auto& [n, v] : labels) {
        names.insert(n);
        if (n == "job") job_values.insert(v);
        // Values of several requested names are pooled into one distinct list, without telling
        // which name each came from.
        if (n == "host" || n == "env") host_env_values.insert(v);
      }
    }
    EXPECT_EQ(walk.size(), c.want);
    EXPECT_EQ(t->series_sets(c.matchers), walk);
    EXPECT_EQ(t->label_names(c.matchers), std::vector<std::string>(names.begin(), names.end()));
    const std::vector<std::string> job{"job"};
    EXPECT_EQ(t->label_values(job, c.matchers),
              std::vector<std::string>(job_values.begin(), job_values.end()));
    // Two names bypass the kept listing, which serves a single name without matchers; the single
    // "job" above fills it in the first case.
    const std::vector<std::string> host_env{"host", "env"};
    EXPECT_EQ(t->label_values(host_env, c.matchers),
              std::vector<std::string>(host_env_values.begin(), host_env_values.end()));
  }
  // A listing kept for the next ask follows new pairs, flushes and pairs that go.
  const std::vector<std::string> job{"job"};
  using Values = std::vector<std::string>;
  // Answered from the listing kept since the first case, as neither the head's pairs nor the
  // blocks have changed.
  EXPECT_EQ(t->label_values(job, {}), (Values{"api", "db", "web"}));
  ASSERT_TRUE(t->append_batch({{{{"job", "new"}, {"name", "up"}}, 3'000, 3}}));
  EXPECT_EQ(t->label_values(job, {}), (Values{"api", "db", "new", "web"}));
  // Moves the pairs from the head into a new block. The kept listing no longer fits the list of
  // blocks and is rebuilt, with the same values.
  ASSERT_TRUE(t->flush());
  EXPECT_EQ(t->label_values(job, {}), (Values{"api", "db", "new", "web"}));
  // Removes the last holders of "new" and "db", so a listing that was kept too long would still
  // show them.
  ASSERT_TRUE(t->drop_series({{{"job", "new"}, {"name", "up"}}, {{"job", "db"}, {"name", "up"}}}));
  EXPECT_EQ(t->label_values(job, {}), (Values{"api", "web"}));
  // Any matcher goes past the kept listing and walks the series. This one accepts all job values
  // present, so both ways must agree.
  EXPECT_EQ(t->label_values(job, {}), t->label_values(job, {Matcher::not_equal("job", "x")}));
}

}  // namespace kvoril_tsdb::store
