/*
 * Exercises the bounded top-N buffer: when it fills, what a cut keeps, and which later candidates
 * the threshold lets in. Small hand-computed streams pin the exact buffer lengths and threshold
 * values, and a randomized test compares the final result with a plain full sort. The comparators
 * are checked both alone and through the buffer.
 */
#include "wendrix/collector/top_n_computer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "wendrix/doc_address.h"

namespace wendrix::collector {
namespace {

using ScoreTop = TopNComputer<float, std::uint32_t, ScoreComparator>;

std::vector<std::uint32_t> docs_of(std::vector<ComparableDoc<float, std::uint32_t>> entries) {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries) out.push_back(e.doc);
  return out;
}

TEST(TopNComputerTest, BufferThresholdAndTruncation) {
  // top_n 0: room for 2, the third candidate truncates to nothing.
  ScoreTop none(0);
  EXPECT_EQ(none.capacity(), 2u);
  for (std::uint32_t d = 0; d < 3; ++d) none.push(1.0f + d, d);
  // The third candidate is still appended after the cut, so one entry is left until into_sorted
  // cuts once more.
  EXPECT_TRUE(std::move(none).into_sorted().empty());

  // Exactly 2 * top_n candidates fill the buffer without a truncation.
  ScoreTop two(2);
  for (std::uint32_t d = 0; d < 4; ++d) two.push(static_cast<float>(d), d);
  EXPECT_EQ(two.len(), 4u);
  EXPECT_FALSE(two.threshold().has_value());
  // The fifth push finds the buffer full and cuts 3, 2, 1, 0 down to 3 and 2; the best dropped
  // key, 1.0, becomes the threshold, and then 10.0 is appended.
  two.push(10.0f, 4);
  ASSERT_TRUE(two.threshold().has_value());
  EXPECT_EQ(two.threshold()->sort_key, 1.0f);
  EXPECT_EQ(docs_of(std::move(two).into_sorted()), (std::vector<std::uint32_t>{4, 3}));

  // A threshold of 1.5 refuses 1.5 from a later document and admits 1.5000001.
  ScoreTop top(2);
  const float scores[] = {3.0f, 2.0f, 1.5f, 1.0f, 0.5f};
  for (std::uint32_t d = 0; d < 5; ++d) top.push(scores[d], d);
  ASSERT_EQ(top.threshold()->sort_key, 1.5f);
  // The candidate that triggers the cut was checked before the threshold existed and is not
  // checked again, so 0.5 sits beside 3.0 and 2.0 for now.
  ASSERT_EQ(top.len(), 3u);
  // The threshold holds document 2, so the tie at 1.5 goes against document 9.
  top.push(1.5f, 9);
  EXPECT_EQ(top.len(), 3u);
  top.push(1.5000001f, 10);
  EXPECT_EQ(top.len(), 4u);
  // Admission is not a place in the result: document 10 entered the buffer but loses the final cut
  // to 3.0 and 2.0.
  EXPECT_EQ(docs_of(std::move(top).into_sorted()), (std::vector<std::uint32_t>{0, 1}));
}

TEST(TopNComputerTest, EqualKeysGoToTheLowerAddressEvenAfterTheThreshold) {
  // Unsorted fruits: a tied key arriving after the threshold with a lower address still enters.
  TopNComputer<float, DocAddress, ScoreComparator> top(1);
  top.push(1.0f, DocAddress{2, 0});
  top.push(1.0f, DocAddress{2, 1});
  top.push(1.0f, DocAddress{2, 2});
  // The third push left {2, 1} in the threshold. Its key equals this one, so comparing keys alone
  // would refuse the candidate; the address decides and lets it in.
  top.push(1.0f, DocAddress{0, 5});
  auto sorted = std::move(top).into_sorted();
  ASSERT_EQ(sorted.size(), 1u);
  EXPECT_EQ(sorted[0].doc, (DocAddress{0, 5}));
}

TEST(TopNComputerTest, ComparatorCodesAndMissingKeys) {
  // The code is (descending * 2) ^ 2: true gives 2 ^ 2 = 0, false gives 0 ^ 2 = 2.
  EXPECT_EQ(ComparatorEnum::for_order(true).code(), 0);
  EXPECT_EQ(ComparatorEnum::for_order(false).code(), 2);
  using Str = std::optional<std::string>;
  struct Case {
    ComparatorEnum comparator;
    std::vector<std::uint32_t> want;
  };
  // Keys of documents 0..3: "abc", missing, "ab", "b".
  const std::vector<Str> keys = {"abc", std::nullopt, "ab", "b"};
  // A prefix sorts before the longer string, so ascending order is "ab", "abc", "b", which is
  // documents 2, 0, 3; document 1 goes wherever the comparator puts missing keys.
  const Case cases[] = {
      {ComparatorEnum::for_order(false), {2, 0, 3, 1}},
      {ComparatorEnum::for_order(true), {3, 0, 2, 1}},
      {ComparatorEnum(ComparatorEnum::Kind::kLowerFirstMissingFirst), {1, 2, 0, 3}},
      {ComparatorEnum(ComparatorEnum::Kind::kHigherFirstMissingFirst), {1, 3, 0, 2}},
  };
  for (const Case& c : cases) {
    // Room for all four keys means nothing is cut, so only the order is under test.
    TopNComputer<Str, std::uint32_t, ComparatorEnum> top(4, c.comparator);
    for (std::uint32_t d = 0; d < keys.size(); ++d) top.push(keys[d], d);
    std::vector<std::uint32_t> got;
    for (const auto& e : std::move(top).into_sorted()) got.push_back(e.doc);
    EXPECT_EQ(got, c.want) << int(c.comparator.code());
  }
}

// Against a full sort of random keys with ties and NaN, for every top_n.
TEST(TopNComputerTest, KeepsWhatAFullSortKeeps) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = rng() % 60;
    // Sizes of 0 to 59 against a top_n of 0 to 11 cover empty streams, streams shorter than top_n
    // and repeated cuts.
    const std::size_t top_n = rng() % 12;
    std::vector<std::pair<std::optional<double>, std::uint32_t>> all;
    for (std::uint32_t d = 0; d < n; ++d) {
      // 0 gives NaN, 1 leaves the key missing, and 2 to 9 draw from six numbers, so ties are
      // frequent.
      const unsigned r = rng() % 10;
      std::optional<double> key;
      if (r == 0) key = std::nan("");
      if (r > 1) key = static_cast<double>(rng() % 6);
      all.emplace_back(key, d);
    }
    // Without the shuffle documents would arrive in ascending order, and a tie would never be won
    // by a late arrival.
    std::shuffle(all.begin(), all.end(), rng);
    const ComparatorEnum comparator = ComparatorEnum::for_order(round % 2 == 0);
    TopNComputer<std::optional<double>, std::uint32_t, ComparatorEnum> top(top_n, comparator);
    for (const auto& [k, d] : all) top.push(k, d);
    auto want = all;
    // Document numbers are unique, so this order has no equal elements and the expected list is
    // unambiguous.
    std::sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
      const auto c = comparator.compare(a.first, b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    });
    want.resize(std::min(top_n, want.size()));
    std::vector<std::uint32_t> want_docs, got_docs;
    for (const auto& w : want) want_docs.push_back(w.second);
    for (const auto& g : std::move(top).into_sorted()) got_docs.push_back(g.doc);
    ASSERT_EQ(got_docs, want_docs) << "round " << round;
  }
}

TEST(TopNComputerTest, ReverseComparatorText) {
  EXPECT_EQ(ReverseComparator().debug_string(), "ReverseComparator");
  // Less means better here, so the higher value comes out as less.
  EXPECT_TRUE(ReverseComparator().compare(2, 1) < 0);
}

}  // namespace
}  // namespace wendrix::collector
