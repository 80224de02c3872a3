/*
 * Exercises range scans, automaton searches and unions over sets that are built in memory for each
 * test. build turns a list of keys and values into an Fst, and drain runs a stream to its end and
 * hands back the items for comparison with a literal list. The differential test replaces the
 * literals with a std::map: model_range filters the map by the same bounds that apply_bounds puts
 * on the stream. The last test flips bytes in a finished set and expects a clean end with an error
 * rather than a full or endless walk.
 */
#include "wendrix_fst/raw/stream.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "wendrix_fst/raw/builder.h"
#include "wendrix_fst/raw/union.h"

namespace wendrix_fst::raw {
namespace {

using Items = std::vector<std::pair<std::string, Output>>;

// The items go in as listed, and the lists in these tests are in ascending key order, so keep new
// ones sorted too. A refused insert fails the test but the loop goes on; value() throws if
// finishing or opening fails.
Fst build(const Items& items) {
  Builder b = Builder::memory();
  for (const auto& [k, v] : items) EXPECT_TRUE(b.insert(k, v).has_value());
  return Fst::open(std::move(b).into_bytes().value()).value();
}

// A std::map iterates in ascending key order, so its items can go straight to the list overload.
Fst build(const std::map<std::string, Output>& items) {
  return build(Items(items.begin(), items.end()));
}

// Takes a forwarding reference so that it accepts both a temporary straight from into_stream() and
// a named stream. Each key is copied into a string before the next call to the stream.
template <class S>
Items drain(S&& stream) {
  Items out;
  while (auto item = stream.next()) {
    out.push_back({std::string(item->first.begin(), item->first.end()), item->second});
  }
  // next() returns nothing both at the normal end and after damage, so only this check tells a
  // short result from a broken one.
  EXPECT_EQ(stream.error(), nullptr);
  return out;
}

std::vector<std::string> keys(const Items& items) {
  std::vector<std::string> out;
  for (const auto& [k, v] : items) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

TEST(FstStreamTest, BoundsInBothDirections) {
  // "ba" extends "b" and sorts between "b" and "c", so each bound has to treat a key and its
  // extension separately: gt("b") drops "b" but keeps "ba".
  const Fst fst = build(Items{{"a", 1}, {"b", 2}, {"ba", 3}, {"c", 4}});
  EXPECT_EQ(keys(drain(range(fst).ge("b").into_stream())), (Keys{"b", "ba", "c"}));
  EXPECT_EQ(keys(drain(range(fst).gt("b").into_stream())), (Keys{"ba", "c"}));
  EXPECT_EQ(keys(drain(range(fst).lt("ba").into_stream())), (Keys{"a", "b"}));
  EXPECT_EQ(keys(drain(range(fst).le("ba").into_stream())), (Keys{"a", "b", "ba"}));
  // Going backward reverses the order of the output, not the meaning of the bounds: le still
  // limits the upper end.
  EXPECT_EQ(keys(drain(range(fst).le("ba").backward().into_stream())), (Keys{"ba", "b", "a"}));
  EXPECT_EQ(keys(drain(range(fst).lt("ba").backward().into_stream())), (Keys{"b", "a"}));
  EXPECT_EQ(keys(drain(range(fst).ge("b").backward().into_stream())), (Keys{"c", "ba", "b"}));
  // "bb" is not a key, so the scan has to begin at the next larger one, "c".
  EXPECT_EQ(keys(drain(range(fst).ge("bb").into_stream())), (Keys{"c"}));
  EXPECT_TRUE(drain(range(fst).ge("d").into_stream()).empty());
  EXPECT_EQ(drain(range(fst).into_stream()), (Items{{"a", 1}, {"b", 2}, {"ba", 3}, {"c", 4}}));
}

TEST(FstStreamTest, EmptyKeyFirstForwardLastBackward) {
  // The empty key is a prefix of every other key. It sorts first, so a backward walk must yield it
  // last, after all its extensions.
  const Fst fst = build(Items{{"", 9}, {"a", 5}, {"ab", 3}});
  EXPECT_EQ(drain(range(fst).into_stream()), (Items{{"", 9}, {"a", 5}, {"ab", 3}}));
  EXPECT_EQ(drain(range(fst).backward().into_stream()), (Items{{"ab", 3}, {"a", 5}, {"", 9}}));
  // An exclusive bound on the empty key removes that key alone; it must not be taken for a missing
  // bound.
  EXPECT_EQ(keys(drain(range(fst).gt("").into_stream())), (Keys{"a", "ab"}));
  EXPECT_EQ(keys(drain(range(fst).lt("a").into_stream())), (Keys{""}));
}

TEST(FstStreamTest, LongKeysGrowTheBuffer) {
  // The keys are 300 and 201 bytes long. Forward goes from the longer to the shorter and backward
  // the other way, so a buffer that fails to grow, or that keeps a tail of the previous key, shows
  // up in the comparison.
  const std::string long_a(300, 'a');
  const std::string long_b = std::string(200, 'b') + "z";
  const Fst fst = build(Items{{long_a, 1}, {long_b, 2}});
  EXPECT_EQ(drain(range(fst).into_stream()), (Items{{long_a, 1}, {long_b, 2}}));
  EXPECT_EQ(drain(range(fst).backward().into_stream()), (Items{{long_b, 2}, {long_a, 1}}));
}

// An automaton that accepts keys with an even number of 'x' and prunes after three of them.
struct EvenX {
  using State = int;
  int start() const { return 0; }
  int accept(int s, std::uint8_t b) const { return s + (b == 'x' ? 1 : 0); }
  bool is_match(int s) const { return s % 2 == 0; }
  bool can_match(int s) const { return s < 3; }
};

TEST(FstStreamTest, AutomatonFiltersAndPrunes) {
  // The state is the count of 'x' so far. "ax" ends at 1, which is odd, and is filtered out.
  // "xxxx" would end at 4, which is even, but can_match is already false at 3, so its absence from
  // the results shows that pruning takes place.
  const Fst fst = build(Items{{"", 0}, {"ax", 1}, {"axx", 2}, {"xx", 3}, {"xxxx", 4}, {"y", 5}});
  EXPECT_EQ(keys(drain(search(fst, EvenX{}).into_stream())), (Keys{"", "axx", "xx", "y"}));
  EXPECT_EQ(keys(drain(search(fst, EvenX{}).backward().into_stream())),
            (Keys{"y", "xx", "axx", ""}));
}

TEST(FstUnionTest, MergesEqualKeysInValueOrder) {
  // Both sets hold "c", with 2 in stream 0 and 0 in stream 1. The expected list {1, 0}, {0, 2}
  // puts the smaller value first although its stream number is higher.
  const Fst a = build(Items{{"a", 1}, {"c", 2}});
  const Fst b = build(Items{{"b", 7}, {"c", 0}});
  std::vector<std::unique_ptr<Streamer>> streams;
  streams.push_back(std::make_unique<inner_map::Stream>(range(a).into_stream()));
  streams.push_back(std::make_unique<inner_map::Stream>(range(b).into_stream()));
  Union u(std::move(streams));
  std::vector<std::pair<std::string, std::vector<IndexedOutput>>> got;
  while (auto item = u.next()) {
    got.push_back({std::string(item->first.begin(), item->first.end()),
                   {item->second.begin(), item->second.end()}});
  }
  using Want = std::vector<std::pair<std::string, std::vector<IndexedOutput>>>;
  EXPECT_EQ(got, (Want{{"a", {{0, 1}}}, {"b", {{1, 7}}}, {"c", {{1, 0}, {0, 2}}}}));
  // A further call after the end must still return nothing.
  EXPECT_FALSE(u.next().has_value());
  EXPECT_EQ(u.error(), nullptr);

  // With no streams at all the union ends on the first call.
  Union none({});
  EXPECT_FALSE(none.next().has_value());
}

std::string random_key(std::mt19937& rng) {
  // One key in ten is 130 to 189 bytes long; the rest have 0 to 5 bytes, so the empty key turns up
  // often. Another one in ten draws from all byte values, including zero and those above 127.
  const int shape = rng() % 10;
  std::string k;
  const std::size_t len = shape == 0 ? 130 + rng() % 60 : rng() % 6;
  for (std::size_t i = 0; i < len; ++i) {
    // Mostly a small alphabet so keys share prefixes and suffixes, sometimes any byte.
    k.push_back(shape == 1 ? static_cast<char>(rng() % 256) : static_cast<char>('a' + rng() % 4));
  }
  return k;
}

// The reference answer: a linear scan that keeps a key when it is neither below lo nor above hi.
// When lo lies above hi nothing passes, and the stream must be empty too. std::string compares its
// characters as unsigned bytes, so binary keys sort here by byte value.
Items model_range(const std::map<std::string, Output>& m, const Bound& lo, const Bound& hi,
                  bool backward) {
  Items out;
  for (const auto& [k, v] : m) {
    const Key key = key_of(k);
    if (!lo.subceeded_by(key) && !hi.exceeded_by(key)) out.push_back({k, v});
  }
  if (backward) std::reverse(out.begin(), out.end());
  return out;
}

Bound random_bound(std::mt19937& rng, const std::map<std::string, Output>& m) {
  const int kind = rng() % 3;
  std::string k = random_key(rng);
  // About half of the bounds are moved onto a key that exists, where included and excluded differ.
  // The emptiness test comes first because the modulo below would otherwise divide by zero.
  if (!m.empty() && rng() % 2) {
    auto it = m.begin();
    std::advance(it, rng() % m.size());
    k = it->first;
  }
  if (kind == 0) return Bound::included(key_of(k));
  if (kind == 1) return Bound::excluded(key_of(k));
  return Bound::unbounded();
}

// An unbounded side matches none of the conditions, so the builder keeps its default for it.
template <class B>
void apply_bounds(B& builder, const Bound& lo, const Bound& hi) {
  if (lo.kind == Bound::Kind::kIncluded) builder.ge(Key(lo.key));
  if (lo.kind == Bound::Kind::kExcluded) builder.gt(Key(lo.key));
  if (hi.kind == Bound::Kind::kIncluded) builder.le(Key(hi.key));
  if (hi.kind == Bound::Kind::kExcluded) builder.lt(Key(hi.key));
}

// Random key sets (empty, long and binary keys, values spread out so outputs are pushed around)
// against std::map: lookups, bounded streams both ways, and unions.
TEST(FstDifferentialTest, MatchesStdMap) {
  // The fixed seed makes every run draw the same sequence, so a failure in a given round can be
  // repeated. Adding or removing a draw changes all data after it.
  std::mt19937 rng(42);
  for (int round = 0; round < 60; ++round) {
    std::map<std::string, Output> m;
    const int n = rng() % 200;
    for (int i = 0; i < n; ++i) {
      // A quarter of the values are 0 to 2, which gives zeros and ties; the others are 32-bit
      // draws shifted left by up to 31 bits.
      const Output v = rng() % 4 == 0 ? rng() % 3 : (Output{rng()} << (rng() % 32));
      // A repeated key overwrites the earlier value, so m can hold fewer than n entries, and n can
      // be 0. The length is therefore compared with m.size().
      m[random_key(rng)] = v;
    }
    const Fst fst = build(m);
    ASSERT_EQ(fst.len(), m.size());
    for (const auto& [k, v] : m) ASSERT_EQ(fst.get(k).value(), v) << round;
    for (int probe = 0; probe < 20; ++probe) {
      const std::string k = random_key(rng);
      const auto it = m.find(k);
      ASSERT_EQ(fst.get(k).value(), it == m.end() ? std::nullopt : std::optional(it->second));
    }
    for (int q = 0; q < 12; ++q) {
      const Bound lo = random_bound(rng, m), hi = random_bound(rng, m);
      for (bool backward : {false, true}) {
        auto builder = range(fst);
        apply_bounds(builder, lo, hi);
        if (backward) builder.backward();
        ASSERT_EQ(drain(builder.into_stream()), model_range(m, lo, hi, backward))
            << "round " << round << " backward " << backward;
      }
    }
    // Union of this set with two others.
    std::vector<std::map<std::string, Output>> sets = {m, {}, {}};
    for (int i = 0; i < 50; ++i) sets[1][random_key(rng)] = rng() % 5;
    // Copying about a third of the keys of m makes keys shared between streams common, and values
    // below 5 make equal values common.
    for (const auto& [k, v] : m) {
      if (rng() % 3 == 0) sets[2][k] = rng() % 5;
    }
    std::vector<std::unique_ptr<Streamer>> streams;
    std::map<std::string, std::vector<IndexedOutput>> want;
    for (std::size_t s = 0; s < sets.size(); ++s) {
      streams.push_back(std::make_unique<inner_map::Stream>(range(build(sets[s])).into_stream()));
      // want collects, for each key, the pairs from all the sets that hold it, with the set number
      // as stream number.
      for (const auto& [k, v] : sets[s]) want[k].push_back({s, v});
    }
    for (auto& [k, outs] : want) {
      std::stable_sort(outs.begin(), outs.end(),
                       [](const auto& a, const auto& b) { return a.value < b.value; });
    }
    Union u(std::move(streams));
    auto expected = want.begin();
    while (auto item = u.next()) {
      // Guards the dereference of expected below when the union yields more keys than the model.
      ASSERT_NE(expected, want.end());
      ASSERT_EQ(std::string(item->first.begin(), item->first.end()), expected->first);
      std::vector<IndexedOutput> got(item->second.begin(), item->second.end());
      // Equal values come out in no defined order.
      std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
        return a.value != b.value ? a.value < b.value : a.index < b.index;
      });
      auto w = expected->second;
      std::stable_sort(w.begin(), w.end(), [](const auto& a, const auto& b) {
        return a.value != b.value ? a.value < b.value : a.index < b.index;
      });
      ASSERT_EQ(got, w);
      // The copies above were sorted again before comparing, which hides the order the union
      // produced, so the order by value is checked on the item itself. It is still valid here
      // because next() has not been called again.
      ASSERT_TRUE(std::is_sorted(item->second.begin(), item->second.end(),
                                 [](const auto& a, const auto& b) { return a.value < b.value; }));
      ++expected;
    }
    // Catches a union that ends before all expected keys have come out.
    ASSERT_EQ(expected, want.end());
  }
}

// A stream over damaged bytes stops and reports the damage instead of looping or crashing.
TEST(FstStreamTest, DamagedTransducerStopsStreamWithError) {
  Items items;
  // The numbers run from 5000 to 6027, all four digits long, so numeric order is also byte order
  // and the inserts are ascending.
  for (int i = 0; i < 80; ++i) items.push_back({"t" + std::to_string(5000 + i * 13), Output(i)});
  Builder b = Builder::memory();
  for (const auto& [k, v] : items) ASSERT_TRUE(b.insert(k, v));
  const auto good = std::move(b).into_bytes().value();
  int stopped = 0;
  // The first 16 and the last 16 bytes are left intact. Writing the test as pos + 16 < size avoids
  // unsigned wraparound for a short buffer.
  for (std::size_t pos = 16; pos + 16 < good.size(); ++pos) {
    auto bad = good;
    bad[pos] ^= 0xA5;
    auto fst = Fst::open(bad);
    // Damage that is already refused on opening gives no stream to test.
    if (!fst) continue;
    for (bool backward : {false, true}) {
      auto builder = range(*fst);
      if (backward) builder.backward();
      auto stream = builder.into_stream();
      // The counter turns a walk that never ends into a test failure instead of a hang.
      std::size_t n = 0;
      while (stream.next()) ASSERT_LT(++n, 100000u) << "walk does not end";
      if (stream.error() != nullptr) {
        EXPECT_EQ(stream.error()->kind(), Error::Kind::kInvalidFormat);
        ++stopped;
        if (backward) continue;
        // A union holding the damaged stream ends and exposes the same damage.
        std::vector<std::unique_ptr<Streamer>> streams;
        streams.push_back(std::make_unique<inner_map::Stream>(range(*fst).into_stream()));
        Union u(std::move(streams));
        while (u.next()) {
        }
        ASSERT_NE(u.error(), nullptr);
        EXPECT_EQ(u.error()->kind(), Error::Kind::kInvalidFormat);
      }
    }
  }
  // Without this the test would pass even if no flipped byte ever led to a stream error.
  EXPECT_GT(stopped, 0);
}

}  // namespace
}  // namespace wendrix_fst::raw
