/*
 * Drives the head directly, without a log or blocks, and checks what it stores, refuses and
 * reports. Most tests register a series, append samples with a chosen span and late window, then
 * look at the result, its error text or the entry's chunks and buffer. The exact error strings are
 * part of what is checked, so rewording a message breaks these tests. The remaining cases cover
 * the label index under churn, label hashing and comparison, and the cutting of sorted samples
 * into chunks.
 */
#include "kvoril_tsdb/head.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>

namespace kvoril_tsdb {
namespace {

// Two hours in milliseconds. The window edges in the expected values, such as 7'200'000 and
// -7'200'000, are multiples of it, so changing it means reworking them.
constexpr std::int64_t kSpan = 7'200'000;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Registers a series without a limit and drops the created flag, for tests that need just an id to
// append to.
std::uint64_t create(Head& h, Labels labels) {
  auto r = h.get_or_create(labels, kNoLimit);
  EXPECT_TRUE(r);
  return r->id;
}

TEST(TsdbHead, ChunksAreCutAtWindowsAndAt120Samples) {
  Head h;
  std::uint64_t a = create(h, {{"host", "a"}});
  ASSERT_TRUE(h.append(a, 7'199'999, kSpan, 0, 1.0));
  ASSERT_TRUE(h.append(a, 7'200'000, kSpan, 0, 1.0));
  // The first sample sits alone in window 0 and is sealed when 7'200'000 starts the next window.
  // That window then gets 121 samples: 7'200'000 to 7'200'119 fill a chunk of 120, and 7'200'120
  // opens another.
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(h.append(a, 7'200'000 + i, kSpan, 0, 1.0));
  // This refers into the head's own vector, which may reallocate when a series is added, so it is
  // read before series b is created.
  const SeriesEntry& e = *h.series()[a];
  ASSERT_EQ(e.sealed.size(), 2u);
  EXPECT_EQ(e.sealed[0].count, 1);
  EXPECT_EQ(e.sealed[1].count, 120);
  EXPECT_EQ(e.sealed[1].min_ts, 7'200'000);
  EXPECT_EQ(e.sealed[1].max_ts, 7'200'119);
  ASSERT_TRUE(e.open);
  EXPECT_EQ(e.open->count(), 1);
  EXPECT_EQ(h.max_ts(), 7'200'120);

  std::uint64_t b = create(h, {{"host", "b"}});
  // Division that rounds toward zero would put -1 in window 0; flooring puts it in the window
  // starting at -7'200'000.
  ASSERT_TRUE(h.append(b, -1, kSpan, 0, 1.0));
  EXPECT_EQ(h.series()[b]->window_start, -7'200'000);
}

TEST(TsdbHead, LateSamplesWithinTheWindowAreBuffered) {
  Head h;
  std::uint64_t a = create(h, {{"a", "1"}});
  // With the newest sample at 100'000 and a late window of 60'000, the lower bound is 40'000 and
  // is itself excluded. A window of zero or less admits no late sample.
  ASSERT_TRUE(h.append(a, 100'000, kSpan, 60'000, 1.0));
  struct Case {
    std::int64_t ts;
    std::int64_t window;
    bool accepted;
  } cases[] = {
      {40'000, 60'000, false},                            // exactly one window behind
      {40'001, 60'000, true},  {100'000, 60'000, false},  // equal to the last
      {99'999, 0, false},      {99'999, -5, false},
  };
  for (const Case& c : cases) {
    auto r = h.append(a, c.ts, kSpan, c.window, 2.0);
    EXPECT_EQ(r.has_value(), c.accepted) << c.ts;
    if (!r) {
      EXPECT_EQ(r.error().to_string(),
                c.ts == 100'000 ? "duplicate sample for timestamp 100000"
                                : "out-of-order sample: ts " + std::to_string(c.ts) +
                                      " <= last 100000 for series");
    }
  }
  // A timestamp already held keeps its first value, buffered or in a chunk; the same value
  // again is no refusal.
  EXPECT_TRUE(h.append(a, 40'001, kSpan, 60'000, 2.0));
  auto rewrite = h.append(a, 40'001, kSpan, 60'000, 3.0);
  ASSERT_FALSE(rewrite);
  EXPECT_EQ(rewrite.error().to_string(), "duplicate sample for timestamp 40001");
  EXPECT_EQ(h.series()[a]->ooo.size(), 1u);
  // Accepting the late sample at 40'001 left the newest time where it was.
  EXPECT_EQ(h.max_ts(), 100'000);
  // Moving the newest sample on to 100'001 makes 100'000 a late timestamp held in a chunk, so the
  // next two calls must find its stored value there: 9.0 conflicts, 1.0 repeats it.
  ASSERT_TRUE(h.append(a, 100'001, kSpan, 60'000, 4.0));
  EXPECT_FALSE(h.append(a, 100'000, kSpan, 60'000, 9.0));
  EXPECT_TRUE(h.append(a, 100'000, kSpan, 60'000, 1.0));
  auto got = h.samples(a, 0, 200'000);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].value, 2.0);
  EXPECT_EQ((*got)[1].ts, 100'000);
  EXPECT_EQ((*got)[1].value, 1.0);
  // A range whose start lies after its end gives an empty result, not an error.
  EXPECT_TRUE(h.samples(a, 10, 5)->empty());
}

TEST(TsdbHead, LateBoundSaturatesAtTheSmallestTimestamp) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  Head h;
  std::uint64_t a = create(h, {{"a", "1"}});
  // Subtracting the window from kMin + 5 would overflow, so the bound stops at kMin. Being
  // exclusive, it admits kMin + 1 and refuses kMin.
  ASSERT_TRUE(h.append(a, kMin + 5, kSpan, 1'000'000, 1.0));
  EXPECT_TRUE(h.append(a, kMin + 1, kSpan, 1'000'000, 1.0));
  EXPECT_FALSE(h.append(a, kMin, kSpan, 1'000'000, 1.0));
}

TEST(TsdbHead, BufferFullAndUnknownIdsAreRefused) {
  Head h;
  std::uint64_t a = create(h, {{"a", "1"}});
  ASSERT_TRUE(h.append(a, 10'000, kSpan, 10'000, 1.0));
  // Fills the buffer to its cap with 9'000 to 9'511. The next sample, 8'000, is still above the
  // lower bound of 0, so its refusal comes from the full buffer and not from its age.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(h.append(a, 9'000 + i, kSpan, 10'000, 1.0));
  auto full = h.append(a, 8'000, kSpan, 10'000, 1.0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "out-of-order buffer full (internal; drained by flush)");
  auto unknown = h.append(7, 1, kSpan, 0, 1.0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "invalid argument: unknown series id 7");
  EXPECT_EQ(h.samples(7, 0, 1).error().to_string(), "invalid argument: unknown series id 7");
}

TEST(TsdbHead, SeriesIdentityAndLimit) {
  Head h;
  auto a = h.get_or_create({{"a", "1"}, {"b", "2"}}, 2);
  auto b = h.get_or_create({{"b", "2"}, {"a", "1"}}, 2);  // another order is another series
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->created && b->created);
  EXPECT_NE(a->id, b->id);
  auto third = h.get_or_create({{"c", "3"}}, 2);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(),
            "series limit reached (2); raise max_series or reduce label cardinality");
  // The limit stops new series, not known ones: with two of two in use, an existing label set
  // still resolves to its id.
  auto again = h.get_or_create({{"a", "1"}, {"b", "2"}}, 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, a->id);
  // Label order separates the two series but not their postings: both ids are listed under a=1, in
  // ascending order.
  EXPECT_EQ(h.postings().at("a").at("1"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(h.live_count(), 2u);
}

// Random creates and removes against a map: removals shift probe runs back, growth rehashes,
// and neither may lose a live series or bring a removed one back under its old id.
TEST(TsdbHead, LabelIndexSurvivesChurn) {
  // The map is the reference model. The fixed seed makes a failure repeatable, and 20'000 steps
  // over 3'000 keys make many label sets go and come back.
  Head h;
  std::map<Labels, std::uint64_t> live;
  std::mt19937_64 rng(43);
  auto labels_of = [](std::uint64_t k) {
    // Names and values of different lengths and shared prefixes, split differently.
    return Labels{{"__name__", "m" + std::to_string(k % 13)},
                  {"instance", "host-" + std::to_string(k)},
                  {std::string(k % 3 + 1, 'z'), std::string(k % 5, 'v')}};
  };
  for (int step = 0; step < 20'000; ++step) {
    std::uint64_t k = rng() % 3'000;
    Labels l = labels_of(k);
    auto it = live.find(l);
    // A key that is live is removed about one time in three; otherwise it is looked up again and
    // must keep its id.
    if (it != live.end() && rng() % 3 == 0) {
      h.remove(it->second);
      live.erase(it);
      continue;
    }
    auto got = h.get_or_create(l, kNoLimit);
    ASSERT_TRUE(got);
    if (it == live.end()) {
      ASSERT_TRUE(got->created) << step;
      live.emplace(l, got->id);
    } else {
      ASSERT_FALSE(got->created) << step;
      ASSERT_EQ(got->id, it->second) << step;
    }
  }
  // The final sweep catches a live series that became unreachable through the index after its last
  // lookup in the loop.
  EXPECT_EQ(h.live_count(), live.size());
  for (const auto& [l, id] : live) {
    auto got = h.get_or_create(l, kNoLimit);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->created);
    EXPECT_EQ(got->id, id);
  }
  // Same bytes, split differently between name and value, is another series.
  EXPECT_NE(labels_hash({{"ab", "c"}}), labels_hash({{"a", "bc"}}));
  // Here the joined bytes are equal but the number of pairs differs, so the hash has to mark where
  // a pair ends.
  EXPECT_NE(labels_hash({{"a", "b"}, {"c", "d"}}), labels_hash({{"a", "bcd"}}));
}

TEST(TsdbHead, SameLabelsComparesEveryByte) {
  const std::string long_a(40, 'a');
  std::string long_b = long_a;
  // The strings differ in the last of 40 bytes, which a comparison that stops early would miss.
  long_b[39] = 'b';
  struct Case {
    Labels x, y;
    bool same;
  } cases[] = {
      {{{"a", "1"}}, {{"a", "1"}}, true},
      {{{"a", "1"}}, {{"a", "2"}}, false},
      {{{"a", "1"}}, {{"b", "1"}}, false},
      {{{"a", "1"}}, {{"a", "1"}, {"b", "2"}}, false},
      {{{"a", "10"}}, {{"a", "1"}}, false},
      {{{"ab", ""}}, {{"a", "b"}}, false},
      {{{"a", "0123456789abcdeX"}}, {{"a", "0123456789abcdeY"}}, false},
      {{{"a", long_a}}, {{"a", long_b}}, false},
      {{{"a", long_a}}, {{"a", long_a}}, true},
      {{}, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_labels(c.x, c.y), c.same) << testing::PrintToString(c.x);
    // Checks against plain equality as well, so a wrong expectation in the table shows up too.
    EXPECT_EQ(same_labels(c.x, c.y), c.x == c.y);
  }
}

TEST(TsdbHead, RechunkCutsAt120AndRefusesRepeats) {
  std::vector<Sample> samples;
  // Times run from 0 to 2490, all in one window, so the count alone decides the cuts: indexes
  // 0-119, 120-239 and 240-249. The second chunk therefore starts at 1200 and the third at 2400.
  for (int i = 0; i < 250; ++i) samples.push_back({i * 10, i * 1.0});
  auto chunks = rechunk(samples, kSpan);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].count, 120);
  EXPECT_EQ((*chunks)[1].count, 120);
  EXPECT_EQ((*chunks)[2].count, 10);
  EXPECT_EQ((*chunks)[1].min_ts, 1200);
  EXPECT_EQ((*chunks)[2].max_ts, 2490);
  auto back = decode_blob((*chunks)[2].bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front().ts, 2400);

  // One millisecond apart, but -1 and 0 fall in different windows, so two samples make two chunks.
  auto split = rechunk(std::vector<Sample>{{-1, 0}, {0, 0}}, kSpan);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->size(), 2u);
  EXPECT_TRUE(rechunk({}, kSpan)->empty());
  // Input must be strictly increasing: a repeated timestamp is refused, not collapsed, and the
  // error has the out-of-order kind.
  auto repeated = rechunk(std::vector<Sample>{{5, 0}, {5, 1}}, kSpan);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind(), TsdbError::Kind::OutOfOrder);
}

}  // namespace
}  // namespace kvoril_tsdb
