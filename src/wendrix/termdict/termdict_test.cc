/*
 * Checks the term dictionary from its packed term info store up to merging and damaged files.
 * Seeded generators make term infos and key models; store_bytes and build turn them into bytes in
 * memory, and open_store and open_dict read these back. Layout tests compare bytes at fixed
 * offsets, damage tests alter copies of good bytes and check the errors that result, and the model
 * test compares lookups and streams with a std::map. The seeds are fixed, so a failure repeats
 * with the same data.
 */
#include "wendrix/termdict/termdict.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "wendrix_fst/regex/regex.h"

namespace wendrix::termdict {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fst_termdict::TermInfoStore;
using fst_termdict::TermInfoStoreWriter;
using Model = std::map<std::string, TermInfo>;

// The span views the string's bytes without copying them, so s must outlive it. Passing the size
// keeps keys with a zero byte whole.
std::span<const std::uint8_t> key_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t le64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  // Each byte is widened before the shift, because the int it would otherwise promote to cannot be
  // shifted by 32 or more. The bytes 01 02 followed by six zeros give 0x0201.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// n term infos with contiguous postings and, when asked, contiguous positions.
std::vector<TermInfo> term_infos(std::size_t n, std::mt19937_64& rng, bool has_positions,
                                 std::uint32_t max_doc_freq = 1000) {
  std::vector<TermInfo> out;
  // p and q carry the end of one range into the start of the next. Lengths may be 0, so empty
  // ranges occur. Without positions q stays 0 and the positions range is {0, 0} throughout.
  std::uint64_t p = rng() % 100, q = has_positions ? rng() % 100 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    TermInfo t;
    t.doc_freq = 1 + static_cast<std::uint32_t>(rng() % max_doc_freq);
    const std::uint64_t plen = rng() % 5000, qlen = has_positions ? rng() % 9000 : 0;
    t.postings_range = {p, p + plen};
    t.positions_range = {q, q + qlen};
    p += plen;
    q += qlen;
    out.push_back(t);
  }
  return out;
}

Bytes store_bytes(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
  for (const auto& t : infos) EXPECT_TRUE(w.add_term_info(t).has_value());
  wendrix_common::VecWriter out;
  EXPECT_TRUE(w.serialize(out).has_value());
  return out.bytes();
}

// For bytes that should open; tests of a refusal call TermInfoStore::open themselves and look at
// its result.
TermInfoStore open_store(Bytes b) {
  return TermInfoStore::open(wendrix_common::FileSlice::from_vec(std::move(b))).value();
}

TEST(TermInfoStore, BlockLayout) {
  std::mt19937_64 rng(3);
  struct Case {
    std::size_t terms;
    std::size_t blocks;
  };
  // Sizes on both sides of the 256-term block edge: 256 terms fill one block, 257 start a second,
  // and 513 = 2 * 256 + 1 need a third.
  for (const auto& c : std::vector<Case>{{1, 1}, {255, 1}, {256, 1}, {257, 2}, {513, 3}}) {
    const auto infos = term_infos(c.terms, rng, true);
    const Bytes b = store_bytes(infos);
    // The store begins with two u64 words, the byte length of the metas (M) and the term count
    // (N). At 39 bytes a meta, 513 terms give M = 39 * 3 = 117.
    EXPECT_EQ(le64_at(b, 0), 39 * c.blocks) << c.terms;
    EXPECT_EQ(le64_at(b, 8), c.terms) << c.terms;
    const auto store = open_store(b);
    for (std::size_t i = 0; i < c.terms; ++i) ASSERT_EQ(store.get(i).value(), infos[i]) << c.terms << " " << i;
  }
}

TEST(TermInfoStore, OneTermIsAReferenceAndAClosingEntry) {
  // Both nonzero widths come from the closing entry alone, which records how far the ends lie from
  // the reference's starts.
  const TermInfo t{7, {100, 180}, {5, 9}};
  const Bytes b = store_bytes({t});
  // Meta at 16: widths after the reference fields; packed area after the 39-byte meta.
  EXPECT_EQ(b[16 + 36], 0);      // doc_freq width: no entry but the reference
  EXPECT_EQ(b[16 + 37], 7);      // 180 - 100 = 80 -> 7 bits
  EXPECT_EQ(b[16 + 38], 3);      // 9 - 5 = 4 -> 3 bits
  EXPECT_EQ(b.size(), 16 + 39 + 2u);  // closing entry of 10 bits in 2 bytes
  EXPECT_EQ(open_store(b).get(0).value(), t);
}

TEST(TermInfoStore, DocFreqWidthIgnoresTheReference) {
  std::vector<TermInfo> infos;
  // Term 0 alone has the doc_freq 100000, which would need 17 bits. The other nine hold 1, so a
  // width of 1 shows that the reference's own value is left out of the choice.
  for (std::uint64_t i = 0; i < 10; ++i) infos.push_back({i == 0 ? 100000u : 1u, {i * 3, i * 3 + 3}, {0, 0}});
  const Bytes b = store_bytes(infos);
  EXPECT_EQ(b[16 + 36], 1);
  EXPECT_EQ(b[16 + 38], 0);  // no positions: width 0
  const auto store = open_store(b);
  for (std::size_t i = 0; i < infos.size(); ++i) {
    EXPECT_EQ(store.get(i).value(), infos[i]);
    EXPECT_EQ(store.get(i)->positions_range, (wendrix_common::ByteRange{0, 0}));
  }
}

TEST(TermInfoStore, UnreadableEntriesAreErrors) {
  std::mt19937_64 rng(5);
  // 300 terms make two blocks: the second meta begins at 16 + 39 = 55, and ordinal 3 is read
  // through the first.
  const Bytes good = store_bytes(term_infos(300, rng, true));
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::uint64_t ord;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"postings width 57", [](Bytes& b) { b[16 + 37] = 57; }, 3, "assertion failed: num_bits <= 56"},
      {"positions width 64", [](Bytes& b) { b[16 + 38] = 64; }, 3, "assertion failed: num_bits <= 56"},
      {"doc_freq width 40", [](Bytes& b) { b[16 + 36] = 40; }, 3, "assertion failed: num_bits <= 56"},
      {"ordinal at N", [](Bytes&) {}, 300, "term ordinal 300 is beyond the 300 terms of the dictionary"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    // open_store has to succeed here: widths and ordinals are judged when an entry is read, not at
    // open.
    const auto got = open_store(b).get(c.ord);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().to_string(), c.message) << c.what;
  }
  // Headers the metas cannot back, and blocks outside the packed entries, are refused at open.
  for (auto damage : std::vector<std::function<void(Bytes&)>>{
           [](Bytes& b) { b[7] = 1; },          // M beyond the store
           [](Bytes& b) { b[8 + 2] = 1; },      // N needs more blocks than M holds
           [](Bytes& b) { b[16 + 39 + 7] = 0x10; },  // block 1 starts past the packed entries
       }) {
    Bytes b = good;
    // The first case sets the top byte of M, making it at least 2^56. The second adds 65536 to N:
    // 65836 terms need 258 blocks, while M still covers two.
    damage(b);
    EXPECT_FALSE(TermInfoStore::open(wendrix_common::FileSlice::from_vec(b)).has_value());
  }
}

TEST(TermInfoStore, ReferenceLengthOf4GiBIsRefused) {
  TermInfoStoreWriter w;
  // The length 2^32 is one more than 32 bits can hold. The count of 0 afterwards shows that a
  // refused term is not counted.
  const auto r = w.add_term_info({1, {0, std::uint64_t{1} << 32}, {0, 0}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(w.num_terms(), 0u);
}

Bytes build(const Model& m) {
  auto b = TermDictionaryBuilder::create(std::make_unique<wendrix_common::VecWriter>()).value();
  // std::map orders std::string keys by unsigned byte value, which is the ascending order add_key
  // demands, even with \xff in a key.
  for (const auto& [k, t] : m) {
    EXPECT_TRUE(b.add_key(key_of(k)).has_value());
    EXPECT_TRUE(b.add_term_info(t).has_value());
  }
  auto w = std::move(b).finish().value();
  // The downcast holds because create was given a VecWriter and finish hands that writer back.
  return std::move(static_cast<wendrix_common::VecWriter&>(*w)).take();
}

TermDictionary open_dict(Bytes b) {
  return TermDictionary::open(wendrix_common::FileSlice::from_vec(std::move(b))).value();
}

TEST(TermDictionary, EmptyDictionary) {
  const Bytes& file = Bytes(fst_termdict::EMPTY_TERM_DICT_FILE().as_slice().begin(),
                            fst_termdict::EMPTY_TERM_DICT_FILE().as_slice().end());
  ASSERT_GE(file.size(), 28u);
  // These bytes end in the 16-byte store header, the u64 store length S and the u32 version: 16 +
  // 8 + 4 = 28. An empty store is just its header, hence S = 16. The dictionary type code is not
  // part of them, so the version comes last.
  const std::size_t tail = file.size() - 28;
  EXPECT_EQ(le64_at(file, tail), 0u);       // M
  EXPECT_EQ(le64_at(file, tail + 8), 0u);   // N
  EXPECT_EQ(le64_at(file, tail + 16), 16u); // S
  EXPECT_EQ(file.back() | 0, 0);            // version 1, little-endian: 01 00 00 00
  EXPECT_EQ(file[file.size() - 4], 1);
  const TermDictionary d = TermDictionary::empty();
  EXPECT_EQ(d.num_terms(), 0u);
  for (const std::string k : {"", "a", "zz"}) EXPECT_EQ(d.get(key_of(k)).value(), std::nullopt);
  auto s = d.stream();
  EXPECT_FALSE(s.advance());
  // advance returns false at the end and on an error alike; status tells the two apart.
  EXPECT_TRUE(s.status().has_value());
}

TEST(TermDictionary, OpenErrors) {
  std::mt19937_64 rng(9);
  Model m;
  const auto infos = term_infos(3, rng, false);
  m["a"] = infos[0], m["b"] = infos[1], m["c"] = infos[2];
  const Bytes good = build(m);
  // Shows that the undamaged bytes work, so the errors below come from the damage.
  ASSERT_EQ(open_dict(good).get(key_of("b")).value(), infos[1]);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string message;
    wendrix_common::IoErrorKind kind;
  };
  using K = wendrix_common::IoErrorKind;
  // Counted from the end, the type code takes bytes 4 to 1, the version 8 to 5 and the store
  // length 16 to 9. Three bytes are too few for the type code; 15 leave 11 after it, where version
  // and length need 12. The tenth byte from the end is the second highest of the length, so 0x7F
  // makes the store far longer than the file.
  const std::vector<Case> cases = {
      {"type 2", [](Bytes& b) { b[b.size() - 4] = 2; },
       "Unsupported dictionary type, compiled wendrix with Fst, but got SSTable", K::kOther},
      {"type 7", [](Bytes& b) { b[b.size() - 4] = 7; }, "Unsupported dictionary type, found 7", K::kOther},
      {"version 2", [](Bytes& b) { b[b.size() - 8] = 2; }, "Unsupported fst version, expected 1, found 2",
       K::kOther},
      {"type only", [](Bytes& b) { b.erase(b.begin(), b.end() - 3); }, "failed to fill whole buffer",
       K::kUnexpectedEof},
      {"short trailer", [](Bytes& b) { b.erase(b.begin(), b.end() - 15); }, "failed to fill whole buffer",
       K::kUnexpectedEof},
      {"store length beyond the file", [](Bytes& b) { b[b.size() - 10] = 0x7F; },
       "term info store runs before the dictionary", K::kInvalidData},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    const auto d = TermDictionary::open(wendrix_common::FileSlice::from_vec(b));
    ASSERT_FALSE(d.has_value()) << c.what;
    EXPECT_EQ(d.error().to_string(), c.message) << c.what;
    EXPECT_EQ(d.error().kind, c.kind) << c.what;
  }
  // A damaged transducer: its version word.
  Bytes b = good;
  // The transducer comes first in the file, so byte 0 belongs to its version word. The trailer
  // stays intact, which lets open get as far as the transducer.
  b[0] = 9;
  const auto d = TermDictionary::open(wendrix_common::FileSlice::from_vec(b));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().to_string().starts_with("Fst data is corrupted: ")) << d.error().to_string();
  EXPECT_EQ(d.error().kind, wendrix_common::IoErrorKind::kInvalidData);
  // A store shorter than its 16-byte header.
  const auto short_store = TermInfoStore::open(wendrix_common::FileSlice::from_vec(Bytes(10, 0)));
  ASSERT_FALSE(short_store.has_value());
  EXPECT_EQ(short_store.error().to_string(), "failed to fill whole buffer");
}

TEST(TermDictionary, KeysOutOfOrderOrRepeatedAreRefused) {
  // The two refusals have their own messages: "b" after "b" is a duplicate, "a" after "b" is out
  // of order.
  for (const std::string second : {"b", "a"}) {
    auto b = TermDictionaryBuilder::create(std::make_unique<wendrix_common::VecWriter>()).value();
    ASSERT_TRUE(b.add_key(key_of("b")).has_value());
    ASSERT_TRUE(b.add_term_info({1, {0, 1}, {0, 0}}).has_value());
    const auto r = b.add_key(key_of(second));
    ASSERT_FALSE(r.has_value()) << second;
    EXPECT_EQ(r.error().kind, wendrix_common::IoErrorKind::kOther);
    EXPECT_TRUE(r.error().to_string().starts_with(second == "b" ? "Error inserting duplicate key"
                                                                 : "Error inserting out-of-order key"))
        << r.error().to_string();
  }
}

TEST(TermMerger, EachTermOnceWithItsSegmentsInOrder) {
  std::mt19937_64 rng(1);
  // Each dictionary numbers its own terms in key order, so "shared" has ordinal 1 in segment 0 and
  // ordinal 2 in segment 2.
  const auto dict = [&](std::initializer_list<const char*> keys) {
    Model m;
    const auto infos = term_infos(keys.size(), rng, false);
    std::size_t i = 0;
    for (const char* k : keys) m[k] = infos[i++];
    return open_dict(build(m));
  };
  // "shared" sits in segments 2 and 0 only; segment 2 is listed last.
  const std::vector<TermDictionary> segments = {dict({"apple", "shared"}), dict({"beta", "zeta"}),
                                                dict({"apple", "gamma", "shared"})};
  std::vector<TermStreamer> streamers;
  // A streamer's position in this vector is the segment number the merger reports.
  for (const auto& d : segments) streamers.push_back(d.stream());
  TermMerger merger(std::move(streamers));
  using Pairs = std::vector<TermMerger::SegmentOrdinal>;
  std::vector<std::pair<std::string, Pairs>> got;
  while (merger.advance()) {
    const auto t = merger.current_term();
    const auto p = merger.current_segment_ordinals();
    got.emplace_back(std::string(t.begin(), t.end()), Pairs(p.begin(), p.end()));
  }
  ASSERT_TRUE(merger.status().has_value());
  const std::vector<std::pair<std::string, Pairs>> expected = {
      {"apple", {{0, 0}, {2, 0}}}, {"beta", {{1, 0}}},  {"gamma", {{2, 1}}},
      {"shared", {{0, 1}, {2, 2}}}, {"zeta", {{1, 1}}}};
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(merger.advance());
}

Model random_model(std::mt19937_64& rng, std::size_t n) {
  std::set<std::string> keys;
  if (rng() % 2) keys.insert("");
  // An array of chars rather than a string, so '\0' is a key byte like the others. The first four
  // make plain text; binary models draw from all six.
  static const char kBytes[] = {'a', 'b', 'c', 'z', '\0', '\xff'};
  const bool is_binary = rng() % 2;
  // The set drops repeats, so drawing goes on until there are exactly n distinct keys.
  while (keys.size() < n) {
    std::size_t len = rng() % 10;
    // About one key in a hundred is 50 to 449 bytes long, against the usual 0 to 9.
    if (rng() % 100 == 0) len = 50 + rng() % 400;
    std::string k;
    for (std::size_t i = 0; i < len; ++i) k.push_back(kBytes[rng() % (is_binary ? 6 : 4)]);
    keys.insert(k);
  }
  const auto infos = term_infos(keys.size(), rng, rng() % 2);
  Model m;
  std::size_t i = 0;
  for (const auto& k : keys) m[k] = infos[i++];
  return m;
}

TEST(TermDictionary, AgreesWithAMapModel) {
  std::mt19937_64 rng(42);
  // The middle sizes straddle the edge of a 256-term store block; 50000 terms spread over 196
  // blocks.
  for (std::size_t n : {1u, 2u, 255u, 256u, 257u, 3000u, 50000u}) {
    SCOPED_TRACE(::testing::Message() << "n=" << n);
    const Model m = random_model(rng, n);
    const TermDictionary d = open_dict(build(m));
    ASSERT_EQ(d.num_terms(), m.size());
    std::vector<std::string> keys;
    std::uint64_t ord = 0;
    // Ordinals follow the map's key order, so ord counts along with the loop. get goes by key and
    // term_info_from_ord by rank, and both must reach the same info.
    for (const auto& [k, t] : m) {
      keys.push_back(k);
      ASSERT_EQ(d.get(key_of(k)).value(), t) << ord;
      ASSERT_EQ(d.term_info_from_ord(ord).value(), t) << ord;
      ++ord;
    }
    EXPECT_FALSE(d.term_info_from_ord(m.size()).has_value());
    for (const std::string absent : {"\x01", "y", "abcabcabcabcabcabc!"}) {
      if (!m.contains(absent)) {
        EXPECT_EQ(d.get(key_of(absent)).value(), std::nullopt);
      }
    }
    // A bounded stream, and regex streams checked against RE2 over the model.
    const std::string& lo = keys[rng() % keys.size()];
    // lo is a key of the model and ge includes its bound, so the first key streamed is lo itself.
    // The stream must then match the model to its last key and stop there.
    auto s = d.range().ge(key_of(lo)).into_stream();
    for (auto it = m.lower_bound(lo); it != m.end(); ++it) {
      ASSERT_TRUE(s.advance());
      ASSERT_EQ(std::string(s.key().begin(), s.key().end()), it->first);
      ASSERT_EQ(s.value().value(), it->second);
    }
    EXPECT_FALSE(s.advance());
    for (const char* pattern : {"a.*", "[bc]+", ".*z.*", "(ab|ba)c?"}) {
      // The automaton has to accept a whole key, hence FullMatch below and not a partial match.
      const RE2 re(pattern);
      auto r = d.search(wendrix_fst::regex::Regex::with_size_limit(1 << 20, pattern).value()).into_stream();
      std::vector<std::string> got, expected;
      while (r.advance()) got.emplace_back(r.key().begin(), r.key().end());
      ASSERT_TRUE(r.status().has_value());
      for (const auto& k : keys) {
        // The automaton works on UTF-8 text; RE2 would match bytes of invalid text differently.
        if (k.find('\xff') == std::string::npos && RE2::FullMatch(k, re)) expected.push_back(k);
      }
      // Drops the keys that expected leaves out, so both lists cover the same ones. Both are in
      // ascending order and can be compared directly.
      std::erase_if(got, [](const std::string& k) { return k.find('\xff') != std::string::npos; });
      ASSERT_EQ(got, expected) << pattern;
    }
  }
}

// Every reader over the bytes; the first error, or nothing when every read passed.
std::optional<wendrix_common::IoError> read_everything(const Bytes& bytes, const Model& m) {
  auto d = TermDictionary::open(wendrix_common::FileSlice::from_vec(bytes));
  if (!d) return d.error();
  auto s = d->stream();
  while (s.advance()) {
    // Asking for the value reads the term info too, which walking the keys alone would not do.
    if (auto t = s.value(); !t) return t.error();
  }
  if (auto st = s.status(); !st) return st.error();
  for (const auto& [k, t] : m) {
    // Only failures count: a key no longer found, or an info that differs from the model, passes
    // here.
    if (auto got = d->get(key_of(k)); !got) return got.error();
  }
  return std::nullopt;
}

TEST(TermDictionary, DamagedFilesEndInClearErrors) {
  std::mt19937_64 rng(77);
  const Model m = random_model(rng, 600);
  const Bytes good = build(m);
  ASSERT_EQ(read_everything(good, m), std::nullopt);
  const std::set<wendrix_common::IoErrorKind> kinds = {wendrix_common::IoErrorKind::kInvalidData,
                                                       wendrix_common::IoErrorKind::kUnexpectedEof,
                                                       wendrix_common::IoErrorKind::kOther};
  // Cutting the file moves its trailer, so no prefix opens as the whole.
  for (std::size_t len = 0; len < good.size(); len += 1 + len / 16) {
    // The step grows with the length: 1 below 16, 2 from 16, 5 at 64. Short prefixes are thus
    // tried densely and long ones sparsely.
    const auto e = read_everything(Bytes(good.begin(), good.begin() + len), m);
    ASSERT_TRUE(e.has_value()) << len;
    EXPECT_TRUE(kinds.contains(e->kind)) << len << ": " << e->debug_string();
  }
  // A spread over the file, then every one of its last 64 bytes (the trailer among them).
  for (std::size_t i = 0; i < good.size(); i += i + 64 >= good.size() ? 1 : 1 + i / 32) {
    Bytes b = good;
    // XOR with a nonzero value changes the byte whatever it held.
    b[i] ^= 0x5A;
    // A changed byte may still read without an error, so none is demanded. If one comes, its kind
    // must be in the set and its message must not be empty.
    if (const auto e = read_everything(b, m)) {
      EXPECT_TRUE(kinds.contains(e->kind)) << i << ": " << e->debug_string();
      EXPECT_FALSE(e->to_string().empty()) << i;
    }
  }
}

}  // namespace
}  // namespace wendrix::termdict
