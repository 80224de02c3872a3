// The tables against a std::map model: random key sets written as void and range tables, then
// every lookup and stream compared with what the model says; and damaged tables, which must end
// in errors rather than wrong reads.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "wendrix_fst/regex/regex.h"
#include "wendrix_sstable/dictionary.h"
#include "wendrix_sstable/test_util.h"

namespace wendrix_sstable {
namespace {

using testing::Bytes;
using Model = std::map<std::string, ByteRange>;

Key key_of(const std::string& s) { return wendrix_fst::raw::key_of(s); }

struct KeyGen {
  std::mt19937_64 rng;
  bool is_binary;
  std::string next() {
    static const char kAscii[] = "abcz";
    static const char kBinary[] = {'\0', '\x01', '\x7f', '\xff', 'a'};
    std::size_t len = rng() % 12;
    if (rng() % 50 == 0) len = 16 + rng() % 600;  // long keys take the long header form
    std::string k;
    for (std::size_t i = 0; i < len; ++i) {
      k.push_back(is_binary ? kBinary[rng() % sizeof kBinary] : kAscii[rng() % 4]);
    }
    return k;
  }
};

Model random_model(std::mt19937_64& rng, std::size_t n, bool is_binary) {
  KeyGen gen{std::mt19937_64(rng()), is_binary};
  std::set<std::string> keys;
  if (rng() % 2) keys.insert("");
  for (std::size_t tries = 0; keys.size() < n && tries < 20 * n + 100; ++tries) keys.insert(gen.next());
  Model m;
  std::uint64_t at = rng() % 1000;
  for (const auto& k : keys) {
    const std::uint64_t len = rng() % 3 == 0 ? 0 : rng() % 100000;
    m[k] = {at, at + len};
    at += len;
  }
  return m;
}

template <class VW>
Bytes write(const Model& m) {
  Writer<VW> w(std::make_unique<wendrix_common::VecWriter>());
  for (const auto& [k, v] : m) {
    if constexpr (std::is_same_v<VW, value::RangeValueWriter>) {
      EXPECT_TRUE(w.insert(key_of(k), v).has_value());
    } else {
      EXPECT_TRUE(w.insert(key_of(k), VoidValue{}).has_value());
    }
  }
  return testing::finish(std::move(w));
}

KeyBound random_bound(std::mt19937_64& rng, const std::vector<std::string>& keys, KeyGen& gen) {
  switch (rng() % 4) {
    case 0:
      return KeyBound::unbounded();
    case 1:
      return KeyBound::included(key_of(keys[rng() % keys.size()]));
    case 2:
      return KeyBound::excluded(key_of(keys[rng() % keys.size()]));
    default: {
      const std::string k = gen.next();
      return rng() % 2 ? KeyBound::included(key_of(k)) : KeyBound::excluded(key_of(k));
    }
  }
}

bool in_bounds(const std::string& k, const KeyBound& lo, const KeyBound& hi) {
  return !lo.subceeded_by(key_of(k)) && !hi.exceeded_by(key_of(k));
}

template <class S>
void check_table(const Model& m, const Bytes& bytes, std::mt19937_64& rng, bool is_binary) {
  const auto d = Dictionary<S>::open(wendrix_common::FileSlice::from_vec(bytes)).value();
  std::vector<std::string> keys;
  std::vector<ByteRange> values;
  for (const auto& [k, v] : m) keys.push_back(k), values.push_back(v);
  ASSERT_EQ(d.term_count(), keys.size());

  // Ordinals to keys, singly and sorted in bulk.
  const std::size_t probes = std::min<std::size_t>(keys.size(), 3000);
  std::vector<std::uint64_t> ords;
  for (std::size_t i = 0; i < probes; ++i) ords.push_back(keys.size() <= 3000 ? i : rng() % keys.size());
  Bytes buf;
  for (std::uint64_t o : ords) {
    ASSERT_TRUE(d.ord_to_term(o, buf).value());
    ASSERT_EQ(std::string(buf.begin(), buf.end()), keys[o]) << o;
  }
  EXPECT_FALSE(d.ord_to_term(keys.size(), buf).value());
  std::sort(ords.begin(), ords.end());
  std::size_t next = 0;
  ASSERT_TRUE(d.sorted_ords_to_terms(ords, [&](Key k) {
                 ASSERT_LT(next, ords.size());
                 EXPECT_EQ(std::string(k.begin(), k.end()), keys[ords[next]]);
                 ++next;
               }).has_value());
  EXPECT_EQ(next, ords.size());

  // Keys to ordinals: present keys and random probes, against the model's lower bound.
  KeyGen gen{std::mt19937_64(rng()), is_binary};
  for (std::size_t i = 0; i < probes; ++i) {
    const std::string k = i % 2 ? keys[rng() % keys.size()] : gen.next();
    const auto it = m.lower_bound(k);
    const auto got = d.term_ord_or_next(key_of(k)).value();
    if (it != m.end() && it->first == k) {
      ASSERT_EQ(got, OrdLookup::found(std::distance(m.begin(), it))) << k;
    } else if (it == m.end()) {
      // Above the last key: Next of the count in a one-block table, of 2^64 - 1 past the last
      // block key otherwise.
      ASSERT_EQ(got.kind, OrdLookup::Kind::Next);
      ASSERT_TRUE(got.ord == keys.size() || got.ord == UINT64_MAX) << got.ord;
    } else {
      ASSERT_EQ(got, OrdLookup::next(std::distance(m.begin(), it))) << k;
    }
  }

  // Bounded streams, some with a limit (which only bounds the blocks read).
  for (int round = 0; round < 30; ++round) {
    const KeyBound lo = random_bound(rng, keys, gen), hi = random_bound(rng, keys, gen);
    auto b = d.range();
    if (lo.kind == BoundKind::kIncluded) b.ge(lo.key);
    if (lo.kind == BoundKind::kExcluded) b.gt(lo.key);
    if (hi.kind == BoundKind::kIncluded) b.le(hi.key);
    if (hi.kind == BoundKind::kExcluded) b.lt(hi.key);
    std::optional<std::uint64_t> limit;
    if (rng() % 3 == 0) b.limit(*(limit = rng() % 50));
    auto s = b.into_stream().value();
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (in_bounds(keys[i], lo, hi)) expected.push_back(i);
    }
    std::size_t n = 0;
    while (s.advance()) {
      ASSERT_LT(n, expected.size());
      ASSERT_EQ(std::string(s.current_key().begin(), s.current_key().end()), keys[expected[n]]);
      ASSERT_EQ(s.current_ordinal(), expected[n]);
      if constexpr (std::is_same_v<S, RangeSSTable>) {
        ASSERT_EQ(s.current_value(), values[expected[n]]);
      }
      ++n;
    }
    ASSERT_TRUE(s.status().has_value());
    if (limit) {
      ASSERT_GE(n, std::min<std::size_t>(*limit, expected.size()));
    } else {
      ASSERT_EQ(n, expected.size());
    }
    // The ordinal bounds of the same key bounds select the same keys.
    const auto [olo, ohi] = d.term_bounds_to_ord(lo, hi).value();
    std::size_t selected = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const bool above = olo.kind == BoundKind::kUnbounded || (olo.kind == BoundKind::kIncluded ? i >= olo.ord : i > olo.ord);
      const bool below = ohi.kind == BoundKind::kUnbounded || (ohi.kind == BoundKind::kIncluded ? i <= ohi.ord : i < ohi.ord);
      if (above && below) {
        ASSERT_TRUE(in_bounds(keys[i], lo, hi)) << i;
        ++selected;
      }
    }
    ASSERT_EQ(selected, expected.size());
  }

  // Automaton streams, against RE2 over the model.
  if (is_binary) return;
  for (const char* pattern : {".*", "a.*", "[bc]a.*", ".*z", "b+", "(ab|ca)c*", "", "zzz.*", "a{3}.*"}) {
    const auto r = wendrix_fst::regex::Regex::with_size_limit(1 << 20, pattern).value();
    const RE2 re2(pattern);
    const KeyBound lo = random_bound(rng, keys, gen), hi = random_bound(rng, keys, gen);
    auto b = d.stream_builder(r);
    if (lo.kind == BoundKind::kIncluded) b.ge(lo.key);
    if (lo.kind == BoundKind::kExcluded) b.gt(lo.key);
    if (hi.kind == BoundKind::kIncluded) b.le(hi.key);
    if (hi.kind == BoundKind::kExcluded) b.lt(hi.key);
    auto s = b.into_stream().value();
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (in_bounds(keys[i], lo, hi) && RE2::FullMatch(keys[i], re2)) expected.push_back(i);
    }
    std::size_t n = 0;
    while (s.advance()) {
      ASSERT_LT(n, expected.size()) << pattern;
      ASSERT_EQ(std::string(s.current_key().begin(), s.current_key().end()), keys[expected[n]]) << pattern;
      ASSERT_EQ(s.current_ordinal(), expected[n]) << pattern;
      ++n;
    }
    ASSERT_TRUE(s.status().has_value());
    ASSERT_EQ(n, expected.size()) << pattern;
  }
}

TEST(SSTableDifferential, AgreesWithAMapModel) {
  std::mt19937_64 rng(20261217);
  for (std::size_t n : {1u, 2u, 3u, 40u, 700u, 5000u, 50000u}) {
    for (bool is_binary : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " binary=" << is_binary);
      const Model m = random_model(rng, n, is_binary);
      check_table<VoidSSTable>(m, write<value::VoidValueWriter>(m), rng, is_binary);
      check_table<RangeSSTable>(m, write<value::RangeValueWriter>(m), rng, is_binary);
    }
  }
}

// Runs every reader over the bytes; reports the first error, or nothing when all reads passed.
std::optional<wendrix_common::IoError> read_everything(const Bytes& bytes) {
  auto d = Dictionary<RangeSSTable>::open(wendrix_common::FileSlice::from_vec(bytes));
  if (!d) return d.error();
  auto s = d->stream();
  if (!s) return s.error();
  std::size_t n = 0;
  while (s->advance()) ++n;
  if (!s->status()) return s->status().error();
  Bytes buf;
  // A spread of point lookups touches every block without decoding each one per key.
  const std::uint64_t step = std::max<std::uint64_t>(7, n / 60);
  for (std::uint64_t o = 0; o < std::min<std::uint64_t>(d->term_count(), n + 1); o += step) {
    auto r = d->ord_to_term(o, buf);
    if (!r) return r.error();
    auto l = d->term_ord_or_next(buf);
    if (!l) return l.error();
  }
  const auto r = wendrix_fst::regex::Regex::with_size_limit(1 << 20, "k0.*5").value();
  auto a = d->stream_builder(r).into_stream();
  if (!a) return a.error();
  while (a->advance()) {
  }
  if (!a->status()) return a->status().error();
  return std::nullopt;
}

TEST(SSTableDamage, DamagedTablesEndInClearErrors) {
  // Compressible keys, so blocks are zstd frames, and enough of them for a transducer index.
  Model m;
  std::uint64_t at = 0;
  for (const auto& k : testing::numbered_keys(3000, 60)) {
    m[std::string(k.begin(), k.end())] = {at, at + 10};
    at += 10;
  }
  const Bytes good = write<value::RangeValueWriter>(m);
  ASSERT_EQ(read_everything(good), std::nullopt);
  ASSERT_EQ(good[4], 1);  // the first block is compressed

  const std::set<wendrix_common::IoErrorKind> kinds = {wendrix_common::IoErrorKind::kInvalidData,
                                                       wendrix_common::IoErrorKind::kUnexpectedEof,
                                                       wendrix_common::IoErrorKind::kOther};
  const auto expect_clean = [&](const std::optional<wendrix_common::IoError>& e, const std::string& what) {
    if (!e) return;
    EXPECT_TRUE(kinds.contains(e->kind)) << what << ": " << e->debug_string();
    EXPECT_FALSE(e->to_string().empty()) << what;
  };

  // Truncations: the footer moves, so the table must not open as if whole.
  for (std::size_t len = 0; len < good.size(); len += 1 + len / 8) {
    const Bytes cut(good.begin(), good.begin() + len);
    const auto e = read_everything(cut);
    ASSERT_TRUE(e.has_value()) << "truncated to " << len;
    expect_clean(e, "truncated to " + std::to_string(len));
  }

  // Flipped bytes everywhere: reads end, and any error is a clean one.
  for (std::size_t i = 0; i < good.size(); i += 1 + i / 64) {
    Bytes b = good;
    b[i] ^= 0xA5;
    expect_clean(read_everything(b), "flip at " + std::to_string(i));
  }

  // Named damage with its exact outcome.
  const std::size_t first_len = testing::le32_at(good, 0);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"length word past the data", [](Bytes& b) { b[3] = 0x7F; }, "failed to read block content"},
      {"zstd frame damaged", [&](Bytes& b) { b[5] ^= 0xFF; b[6] ^= 0xFF; }, "Unknown frame descriptor"},
      {"footer version 2 over a v3 index", [](Bytes& b) { b[b.size() - 4] = 2; }, "SSTable corruption"},
      // The run read holds the next block's bytes, which zstd refuses as part of the frame.
      {"frame longer than its block", [&](Bytes& b) { b[0] = static_cast<std::uint8_t>(first_len + 40); },
       "Src size is incorrect"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    const auto e = read_everything(b);
    ASSERT_TRUE(e.has_value()) << c.what;
    EXPECT_EQ(e->to_string(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace wendrix_sstable
