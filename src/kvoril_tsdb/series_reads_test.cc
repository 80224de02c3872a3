#include "kvoril_tsdb/series_reads.h"

#include <gtest/gtest.h>

#include <random>

#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

using testutil::samples_record;
using testutil::series_record;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// What a fold handed over, the restarts applied, and the samples ticked on the way.
struct Folded {
  std::vector<Sample> samples;
  std::size_t pieces = 0;
  std::size_t restarts = 0;
  std::uint64_t ticked = 0;
};

Folded fold_of(const SeriesReads& reads, std::size_t i) {
  Folded f;
  const SeriesReads::Fold fold{[&](std::span<const Sample> s) {
                                 f.samples.insert(f.samples.end(), s.begin(), s.end());
                                 ++f.pieces;
                               },
                               [&] {
                                 f.samples.clear();
                                 ++f.restarts;
                               }};
  auto done = reads.fold(
      i,
      [&](std::uint64_t n) -> Result<void> {
        f.ticked += n;
        return {};
      },
      fold);
  EXPECT_TRUE(done) << done.error().to_string();
  return f;
}

void expect_same(const std::vector<Sample>& got, const std::vector<Sample>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < want.size(); ++j) {
    ASSERT_TRUE(same_sample(got[j], want[j])) << j << ": " << got[j].ts << " vs " << want[j].ts;
  }
}

class SeriesReadsTest : public testutil::StoreFixture {};

// Series in one block of many chunks, across blocks that override one another, in the head
// only and in the head over blocks: the fold hands over exactly what the whole read gives, a
// chunk at a time where the series lies in one block.
TEST_F(SeriesReadsTest, FoldHandsOverWhatReadGives) {
  std::mt19937_64 rng(7);
  options_.block_span_ms = 40;  // many chunks per series
  const std::vector<Labels> all = {
      {{"s", "one-block"}}, {{"s", "two-blocks"}}, {{"s", "head-only"}}, {{"s", "head-and-block"}}};
  std::vector<std::pair<Labels, std::vector<Sample>>> first, second;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k == 2) continue;
    std::vector<Sample> a, b;
    for (std::int64_t ts = 0; ts < 2000; ts += 1 + static_cast<std::int64_t>(rng() % 4)) {
      a.push_back({ts, static_cast<double>(rng() % 1000)});
      if (k == 1 && ts % 3 == 0) b.push_back({ts, -1.0 * ts});  // overrides a at shared times
    }
    first.emplace_back(all[k], a);
    if (!b.empty()) second.emplace_back(all[k], b);
  }
  put_series_block(1, first);
  put_series_block(2, second);
  std::vector<wal::WalSample> head;
  for (std::int64_t ts = 7'200'000; ts < 7'200'400; ts += 7) {
    head.push_back({0, ts, 2.0 * ts});
    head.push_back({1, ts + 1, 3.0 * ts});
  }
  put_segment(1, {series_record(0, all[2]), series_record(1, all[3]), samples_record(head)});
  auto t = open();
  ASSERT_TRUE(t);

  for (const auto& [from, to] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, kMax}, {137, 1511}, {1900, 7'200'100}, {5000, 6000}}) {
    SCOPED_TRACE(from);
    auto reads = t->prepare_reads({}, from, to);
    ASSERT_TRUE(reads);
    auto whole = t->query({}, from, to);
    ASSERT_TRUE(whole);
    std::size_t listed = 0;
    for (std::size_t i = 0; i < reads->size(); ++i) {
      SCOPED_TRACE(reads->labels(i)[0].second);
      std::uint64_t read_ticks = 0;
      auto want = reads->read(i, [&](std::uint64_t n) -> Result<void> {
        read_ticks += n;
        return {};
      });
      ASSERT_TRUE(want);
      const Folded got = fold_of(*reads, i);
      expect_same(got.samples, *want);
      EXPECT_EQ(got.restarts, 0u);
      EXPECT_EQ(got.ticked, read_ticks);
      if (reads->labels(i) == all[0] && want->size() > 200) EXPECT_GT(got.pieces, 5u);
      if (reads->labels(i) == all[1] && !want->empty()) EXPECT_EQ(got.pieces, 1u);
      if (reads->labels(i) == all[3] && from == 1900) EXPECT_GT(got.pieces, 2u);  // chunks, head
      if (want->empty()) continue;
      ASSERT_LT(listed, whole->size());
      EXPECT_EQ((*whole)[listed].first, reads->labels(i));
      expect_same((*whole)[listed].second, *want);
      ++listed;
    }
    EXPECT_EQ(listed, whole->size());
  }
}

// Chunk references that do not promise chunks in line are read whole; references whose promise
// the decoded samples break restart the fold, which then hands over the whole read and charges
// each sample once, as the whole read alone would.
TEST_F(SeriesReadsTest, ChunksOutOfLineWithTheirReferencesRestartTheFold) {
  std::vector<Sample> early, late, all;
  for (std::int64_t ts = 0; ts < 400; ++ts) (ts < 200 ? early : late).push_back({ts, 1.0 * ts});
  all = early;
  all.insert(all.end(), late.begin(), late.end());
  // Head samples that the block's decoded samples reach into, though its references do not.
  std::vector<wal::WalSample> head;
  std::vector<Sample> all_and_head = all;
  for (std::int64_t ts = 300; ts < 450; ++ts) {
    head.push_back({0, ts, 1.0 * ts});
    if (ts >= 400) all_and_head.push_back({ts, 1.0 * ts});
  }
  const auto shift = [](std::vector<block::BlockSeries>& s, std::size_t from, std::int64_t by) {
    for (std::size_t c = from; c < s[0].chunks.size(); ++c) {
      s[0].chunks[c].min_ts += by;
      s[0].chunks[c].max_ts += by;
    }
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::size_t restarts;
    const std::vector<Sample>& want;
  } cases[] = {
      {"claims out of order",
       [&] {
         put_block(1, {{"a", "1"}}, all);
         damage_series(1, [&](auto& s) { shift(s, 1, -1000); });
       },
       0, all},
      {"later samples claimed earlier",
       [&] {
         put_block(1, {{"a", "1"}}, late);
         put_block(2, {{"a", "1"}}, early);
         damage_series(1, [&](auto& s) { shift(s, 0, -2000); });
       },
       1, all},
      {"head reached by decoded samples",
       [&] {
         put_block(1, {{"a", "1"}}, all);
         damage_series(1, [&](auto& s) { shift(s, 0, -1000); });
         options_.ooo_window_ms = options_.block_span_ms;  // the head keeps samples this old
         put_segment(1, {series_record(0, {{"a", "1"}}), samples_record(head)});
       },
       1, all_and_head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    c.make();
    auto t = open();
    ASSERT_TRUE(t);
    auto reads = t->prepare_reads({}, std::numeric_limits<std::int64_t>::min(), kMax);
    ASSERT_TRUE(reads);
    ASSERT_EQ(reads->size(), 1u);
    std::uint64_t read_ticks = 0;
    auto want = reads->read(0, [&](std::uint64_t n) -> Result<void> {
      read_ticks += n;
      return {};
    });
    ASSERT_TRUE(want);
    expect_same(*want, c.want);
    const Folded got = fold_of(*reads, 0);
    expect_same(got.samples, c.want);
    EXPECT_EQ(got.restarts, c.restarts);
    EXPECT_EQ(got.ticked, read_ticks);
  }
}

}  // namespace
}  // namespace kvoril_tsdb::store
