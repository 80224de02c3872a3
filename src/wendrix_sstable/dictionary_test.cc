/*
 * Checks lookups, bounds, streams, block filtering, open errors and concurrent reads of a
 * dictionary whose tables are built in memory from key lists. The lists are in ascending byte
 * order, so a key's index in its list is also its ordinal, and the tests compare answers directly
 * with that index. Three-key tables pin the exact answers at the edges, while tables of 2000 or
 * more numbered keys also exercise lookups that must go through the block index first. Each test
 * builds its own table, and streams are run to their end by one helper that also checks how they
 * ended.
 */
#include "wendrix_sstable/dictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/thread.h"

#include "wendrix_fst/regex/regex.h"
#include "wendrix_sstable/test_util.h"

namespace wendrix_sstable {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::open_dict;
using testing::void_table;
using Dict = Dictionary<VoidSSTable>;
using wendrix_fst::regex::Regex;

Regex regex(std::string_view p) { return Regex::with_size_limit(1 << 20, p).value(); }

template <class Stream>
std::vector<std::pair<std::string, std::uint64_t>> drain(Stream s) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  while (s.advance()) out.emplace_back(std::string(s.current_key().begin(), s.current_key().end()), s.current_ordinal());
  // advance() returns false at the end and on a failed read alike, so without this check a stream
  // cut short by an error would pass for a short result.
  EXPECT_TRUE(s.status().has_value());
  return out;
}

using Items = std::vector<std::pair<std::string, std::uint64_t>>;

// Keys b0000.. in many blocks, then the three one-byte keys last; n long keys per block.
Bytes multi_block_table() { return void_table(testing::numbered_keys(2000)); }

TEST(SSTableDictionary, EmptyDictionary) {
  const Dict d = Dict::empty();
  EXPECT_EQ(d.term_count(), 0u);
  Bytes key;
  EXPECT_FALSE(d.ord_to_term(0, key).value());
  EXPECT_TRUE(drain(d.stream().value()).empty());
  EXPECT_EQ(d.term_ord_or_next("a").value(), OrdLookup::next(0));
}

TEST(SSTableDictionary, PointLookupsOverThreeKeys) {
  const Dict d = open_dict<VoidSSTable>(void_table({"a", "b", "c"}));
  struct Case {
    std::string key;
    OrdLookup expected;
  };
  // The "a\0" key is given its length because a plain literal would stop at the zero byte and
  // become "a". It sorts after "a" and before "b", hence next(1). "d" lies past the last key and
  // gets next(3), the term count; this holds for a one-block table, while a multi-block one
  // answers UINT64_MAX.
  const std::vector<Case> cases = {{"b", OrdLookup::found(1)},
                                   {std::string("a\0", 2), OrdLookup::next(1)},
                                   {"", OrdLookup::next(0)},
                                   {"a", OrdLookup::found(0)},
                                   {"bb", OrdLookup::next(2)},
                                   {"d", OrdLookup::next(3)}};
  for (const auto& c : cases) EXPECT_EQ(d.term_ord_or_next(c.key).value(), c.expected) << c.key;
  // The old contents must be replaced, not appended to.
  Bytes key = bytes_of("junk");
  ASSERT_TRUE(d.ord_to_term(2, key).value());
  EXPECT_EQ(key, bytes_of("c"));
  EXPECT_FALSE(d.ord_to_term(3, key).value());
}

TEST(SSTableDictionary, KeyAboveTheLastBlockKeyIsNextMax) {
  const Dict d = open_dict<VoidSSTable>(multi_block_table());
  // The UINT64_MAX answer below belongs to this index form, so the test first makes sure the table
  // is large enough to have it.
  ASSERT_TRUE(std::holds_alternative<sstable_index_v3::SSTableIndexV3>(d.index().form()));
  EXPECT_EQ(d.term_ord_or_next("z").value(), OrdLookup::next(UINT64_MAX));
  const auto keys = testing::numbered_keys(2000);
  EXPECT_EQ(d.term_ord_or_next(keys[1234]).value(), OrdLookup::found(1234));
  // Appending a zero byte gives the smallest key above keys[1234], so the lookup must land exactly
  // on 1235.
  Bytes k = keys[1234];
  k.push_back(0);
  EXPECT_EQ(d.term_ord_or_next(k).value(), OrdLookup::next(1235));
}

// A bound on a present key keeps its kind, but one on an absent key moves to the next ordinal and
// may change kind: a lower bound becomes included, an upper one excluded. "a0" falls between
// ordinals 0 and 1, so excluding it from below gives included 1, and a range from "a0" to "a0"
// gives included 1 to excluded 1, which selects nothing.
TEST(SSTableDictionary, TermBoundsToOrd) {
  const Dict d = open_dict<VoidSSTable>(void_table({"a", "b", "c"}));
  using B = KeyBound;
  using K = BoundKind;
  struct Case {
    B lower, upper;
    OrdBound lo, hi;
  };
  const auto k = [](std::string_view s) { return wendrix_fst::raw::key_of(s); };
  const std::vector<Case> cases = {
      {B::included(k("b")), B::excluded(k("c")), {K::kIncluded, 1}, {K::kExcluded, 2}},
      {B::excluded(k("b")), B::included(k("c")), {K::kExcluded, 1}, {K::kIncluded, 2}},
      {B::excluded(k("a0")), B::unbounded(), {K::kIncluded, 1}, {}},
      {B::included(k("a0")), B::included(k("a0")), {K::kIncluded, 1}, {K::kExcluded, 1}},
      {B::unbounded(), B::unbounded(), {}, {}},
  };
  for (const auto& c : cases) {
    const auto [lo, hi] = d.term_bounds_to_ord(c.lower, c.upper).value();
    EXPECT_EQ(lo, c.lo) << c.lower.key.size();
    EXPECT_EQ(hi, c.hi) << c.upper.key.size();
  }
}

// Ordinals stay those of the whole dictionary and don't restart at the lower bound: the first item
// after "b" is "c" with 2, not 0.
TEST(SSTableDictionary, BoundedStreams) {
  const Dict d = open_dict<VoidSSTable>(void_table({"a", "b", "c"}));
  EXPECT_EQ(drain(d.range().gt("b").into_stream().value()), (Items{{"c", 2}}));
  EXPECT_EQ(drain(d.range().ge("b").into_stream().value()), (Items{{"b", 1}, {"c", 2}}));
  EXPECT_EQ(drain(d.range().lt("c").into_stream().value()), (Items{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(drain(d.range().ge("a0").le("b").into_stream().value()), (Items{{"b", 1}}));
  // A lower bound above the upper bound yields nothing, in one block...
  EXPECT_TRUE(drain(d.range().ge("c").le("a").into_stream().value()).empty());
  // ...and across blocks.
  const Dict m = open_dict<VoidSSTable>(multi_block_table());
  const auto keys = testing::numbered_keys(2000);
  EXPECT_TRUE(drain(m.range().ge(keys[1900]).le(keys[10]).into_stream().value()).empty());
  const auto got = drain(m.range().gt(keys[999]).lt(keys[1003]).into_stream().value());
  EXPECT_EQ(got, (Items{{std::string(keys[1000].begin(), keys[1000].end()), 1000},
                        {std::string(keys[1001].begin(), keys[1001].end()), 1001},
                        {std::string(keys[1002].begin(), keys[1002].end()), 1002}}));
}

TEST(SSTableDictionary, SortedOrdsToTerms) {
  const Dict d = open_dict<VoidSSTable>(void_table({"a", "b", "c"}));
  std::vector<std::string> got;
  const auto collect = [&](Key k) { got.emplace_back(k.begin(), k.end()); };
  // A repeated ordinal must call back once per occurrence.
  const std::vector<std::uint64_t> ords = {0, 0, 2};
  ASSERT_TRUE(d.sorted_ords_to_terms(ords, collect).has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a", "c"}));
  got.clear();
  // Ordinals past the last term end the walk quietly: 1 yields "b", then 3 and 4 yield nothing,
  // and the call still succeeds.
  const std::vector<std::uint64_t> beyond = {1, 3, 4};
  ASSERT_TRUE(d.sorted_ords_to_terms(beyond, collect).has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"b"}));
  const std::vector<std::uint64_t> unsorted = {2, 1};
  // Unsorted input is reported by a throw, not through the returned result, so a normal return is
  // the failure here.
  try {
    (void)d.sorted_ords_to_terms(unsorted, collect);
    ADD_FAILURE() << "unsorted ordinals accepted";
  } catch (const base::ThreadStop& e) {
    EXPECT_EQ(std::string(e.what()), "Ordinals were not sorted: received 1 after 2");
  }
  // Across blocks of a large table.
  const Dict m = open_dict<VoidSSTable>(multi_block_table());
  const auto keys = testing::numbered_keys(2000);
  got.clear();
  const std::vector<std::uint64_t> spread = {3, 500, 500, 501, 1999};
  ASSERT_TRUE(m.sorted_ords_to_terms(spread, collect).has_value());
  ASSERT_EQ(got.size(), spread.size());
  for (std::size_t i = 0; i < spread.size(); ++i) {
    EXPECT_EQ(bytes_of(got[i]), keys[spread[i]]);
  }
}

TEST(SSTableBlockIndex, AutomatonBlockFilter) {
  using block_match_automaton::can_block_match_automaton;
  const auto k = [](std::string_view s) { return wendrix_fst::raw::key_of(s); };
  struct Case {
    const char* pattern;
    bool block0, block1;  // block 0 holds keys up to b, block 1 keys in (b, d]
  };
  // The filter sees only the block's bounds, lower exclusive and upper inclusive, not its keys.
  // The empty pattern fits block 0 alone, since the empty key sorts below "b". "bz*" fits both:
  // "b" itself closes block 0 and "bz" falls in (b, d]. "a.+" matches only keys below "b", so
  // block 1 is ruled out.
  const std::vector<Case> cases = {{"c", false, true},  {"b", true, false}, {"", true, false},
                                   {".*", true, true},  {"d", false, true}, {"e", false, false},
                                   {"bz*", true, true}, {"a.+", true, false}};
  for (const auto& c : cases) {
    const Regex r = regex(c.pattern);
    EXPECT_EQ(can_block_match_automaton(std::nullopt, k("b"), r), c.block0) << c.pattern;
    EXPECT_EQ(can_block_match_automaton(std::optional<Key>(k("b")), k("d"), r), c.block1) << c.pattern;
  }
}

TEST(SSTableDictionary, AutomatonStreamKeepsDictionaryOrdinalsAcrossSkippedBlocks) {
  // Three blocks: every key of block 0 and 2 starts with 'a' or 'c', the middle ones with 'b'.
  std::vector<Bytes> keys;
  for (char prefix : {'a', 'b', 'c'}) {
    for (int i = 0; i < 100; ++i) {
      std::string key(1, prefix);
      // Starting at 1000 keeps every number four digits wide, so byte order equals numeric order
      // and keys[i] has ordinal i.
      key += std::string(60, 'x') + std::to_string(1000 + i);
      keys.push_back(bytes_of(key));
    }
  }
  const Dict d = open_dict<VoidSSTable>(void_table(keys));
  const auto got = drain(d.stream_builder(regex("c.*")).into_stream().value());
  ASSERT_EQ(got.size(), 100u);
  // Had the keys of skipped blocks gone uncounted, this would be lower than 200.
  EXPECT_EQ(got.front().second, 200u);
  EXPECT_EQ(got.back().second, 299u);
  EXPECT_EQ(bytes_of(got.front().first), keys[200]);
}

TEST(SSTableDictionary, OpenErrors) {
  Bytes t = void_table({"a", "b", "c"});
  const auto open = [](Bytes b) { return Dict::open(wendrix_common::FileSlice::from_vec(std::move(b))); };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  // The cases rely on this footer layout: the fst length at byte 0, the index offset at byte 8 and
  // the version in the last four bytes. The position holds for each case because each damages a
  // fresh copy of the same table.
  const std::size_t footer = t.size() - kFooterLen;
  const std::vector<Case> cases = {
      {"version 4", [](Bytes& b) { b[b.size() - 4] = 4; },
       "Unsupported sstable version, expected one of [2, 3], found 4"},
      {"short", [](Bytes& b) { b.resize(19); }, "failed to fill whole buffer"},
      {"index offset past footer", [&](Bytes& b) { b[footer + 8] = 0xF0; }, "SSTable corruption"},
      {"fst length past index", [&](Bytes& b) { b[footer] = 0x40; }, "SSTable corruption"},
      {"index slice shorter than 8", [&](Bytes& b) { b[footer + 8] += 4; }, "SSTable corruption"},
  };
  for (const auto& c : cases) {
    Bytes b = t;
    c.damage(b);
    const auto d = open(std::move(b));
    ASSERT_FALSE(d.has_value()) << c.what;
    EXPECT_EQ(d.error().to_string(), c.message) << c.what;
  }
  // A damaged transducer in a multi-block index.
  Bytes m = multi_block_table();
  const std::size_t mf = m.size() - kFooterLen;
  const std::uint64_t index_offset = testing::le64_at(m, mf + 8);
  // XOR with a nonzero mask changes the byte whatever it held.
  m[index_offset] ^= 0x5A;  // the transducer's version word
  const auto d = open(std::move(m));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().to_string(), "SSTable corruption");
  EXPECT_EQ(d.error().kind, wendrix_common::IoErrorKind::kInvalidData);
}

TEST(SSTableDictionary, SharedBetweenThreads) {
  // Compressed blocks, so every thread decompresses while the others do.
  const auto keys = testing::numbered_keys(20000, 60);
  const Dict d = open_dict<VoidSSTable>(void_table(keys));
  std::atomic<int> wrong = 0;
  // Declared after the dictionary and the counter that the threads capture by reference, so it is
  // destroyed before them.
  base::ScopedThreads threads;
  for (int t = 0; t < 4; ++t) {
    threads.spawn([&, t] {
      Bytes buf;
      // Starting at 0 to 3 with a step of 13, the threads never share an ordinal, yet each crosses
      // the whole table.
      for (std::uint64_t o = static_cast<std::uint64_t>(t); o < keys.size(); o += 13) {
        if (!d.ord_to_term(o, buf).value_or(false) || buf != keys[o]) ++wrong;
        // next(0) never equals a found result, so a failed lookup counts as wrong too.
        if (d.term_ord_or_next(keys[o]).value_or(OrdLookup::next(0)) != OrdLookup::found(o)) ++wrong;
      }
    });
  }
  ASSERT_TRUE(threads.join().has_value());
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace wendrix_sstable
