/*
 * Pins down the written bytes, the lookups and the error reports of transducers. The usual path is
 * to build key and value pairs in memory, open the resulting bytes and compare lookups or decoded
 * nodes with known answers. Exact layouts, sizes and hashes are compared too, so a change of
 * format shows even when lookups still agree. Other tests write or damage bytes by hand to reach
 * the opening checks, the version 1 layout and the decoding errors.
 */
#include "wendrix_fst/raw/fst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "wendrix_fst/raw/builder.h"

namespace wendrix_fst::raw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Items must be in ascending key order without repeats, because insert refuses others. A refused
// key is recorded as a test failure with its name, and the remaining items are still inserted.
Bytes build(const std::vector<std::pair<std::string, Output>>& items) {
  Builder b = Builder::memory();
  for (const auto& [k, v] : items) EXPECT_TRUE(b.insert(k, v).has_value()) << k;
  return std::move(b).into_bytes().value();
}

// Lowest byte first, as header and footer store numbers: 18 becomes 0x12 followed by seven zero
// bytes.
Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Version 2 and type 0, the sixteen bytes expected at the start of each built transducer.
const Bytes kHeader = concat({le64(2), le64(0)});

// Unwraps the outer result, so a decoding error cannot pass for an absent key, which stays an
// empty optional.
std::optional<Output> get(const Fst& fst, std::string_view key) { return fst.get(key).value(); }

// Compares whole files byte by byte. In "ab 3" the 'b' node takes offsets 16 to 18 and the root 19
// to 22. The root's state byte 0x85 means a SingleNode with common index 5, which is 'a'; its
// delta 1 leads from node start 19 back to address 18, and the byte 0x03 is the output. The empty
// key with value 0 needs no node at all, so its root address is 0.
TEST(FstBytesTest, SmallTransducersHaveTheirExactBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Output>> items;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, concat({kHeader, {0x00, 0x00, 0x00}, le64(0), le64(18)})},
      {"empty key 0", {{"", 0}}, concat({kHeader, le64(1), le64(0)})},
      {"empty key 5", {{"", 5}}, concat({kHeader, {0x05, 0x01, 0x00, 0x40}, le64(1), le64(19)})},
      {"ab 3",
       {{"ab", 3}},
       concat({kHeader, {0x00, 0x10, 0x9A, 0x03, 0x01, 0x11, 0x85}, le64(1), le64(22)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build(c.items), c.want) << c.name;
  }
}

// Key sets that cache and evict written nodes in every way, built without outputs and with
// them: their bytes hash to what the builder has always written, so a change to the node
// cache that changes which nodes are shared shows here.
TEST(FstBytesTest, BytesStayTheSameAcrossKeyShapes) {
  // The fixed seed makes the keys and outputs the same on each run, which the stored hashes depend
  // on.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  // The splitmix64 generator. Its state is shared by the random keys and the outputs further down,
  // so adding, removing or reordering calls changes the later values and with them the hashes.
  const auto next = [&seed] {
    seed += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  // The builder refuses repeated and out-of-order keys, so generated sets are sorted and stripped
  // of duplicates. std::string compares its characters as unsigned bytes, which is the builder's
  // order too.
  const auto sorted = [](std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  };
  std::vector<std::string> suffixes;
  for (int i = 0; i < 20000; ++i) {
    static const char* const kEnds[] = {"ing", "tion", "ed", "ers", "ingly"};
    std::string k;
    // Writes i in base 26, lowest digit first; the k.empty() test gives 0 its one letter. For i =
    // 27 the digits are 'b' and 'b', and 27 % 5 picks "ed", so the key is "bbed".
    for (int n = i; n > 0 || k.empty(); n /= 26) k += static_cast<char>('a' + n % 26);
    suffixes.push_back(k + kEnds[i % 5]);
  }
  std::vector<std::string> numbers;
  for (int i = 0; i < 300000; ++i) {
    char buf[16];
    // Padding to nine digits makes byte order equal numeric order, so this set needs no sorting.
    // The largest value, 2099993, fits well within the padding.
    std::snprintf(buf, sizeof buf, "%09d", i * 7);
    numbers.push_back(buf);
  }
  std::vector<std::string> random_bytes;
  for (int i = 0; i < 100000; ++i) {
    // The length, 1 to 20, is drawn before the bytes, so no key is empty. The bytes cover the full
    // range, zero included.
    std::string k(1 + next() % 20, '\0');
    for (char& ch : k) ch = static_cast<char>(next() % 256);
    random_bytes.push_back(k);
  }
  std::vector<std::string> wide;
  for (int a = 0; a < 256; ++a) {
    // Gives the root 256 transitions and each node below it 40, both enough for an index. The
    // second byte reaches at most 234, and the loops already produce ascending keys.
    for (int b = 0; b < 40; ++b) wide.push_back({static_cast<char>(a), static_cast<char>(b * 6)});
  }
  // Holds one hash for the build where each value is 0 and one for the build with generated
  // outputs.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::uint64_t want_plain;
    std::uint64_t want_outputs;
  };
  const std::vector<Case> cases = {
      {"few", {"a", "ab", "abc", "b", "bc"}, 8158413922947357006ull, 7508727936538402827ull},
      {"shared suffixes", sorted(suffixes), 13120401852327686765ull, 14906051853247592730ull},
      {"dense numbers", numbers, 741868252778174354ull, 2023525966579339881ull},
      {"random bytes", sorted(random_bytes), 10101679168132582294ull, 3704941615020640939ull},
      {"wide nodes", wide, 2510007275620205793ull, 15818751157610512889ull},
  };
  // The 64-bit FNV-1a hash over all bytes, with the length mixed in at the end.
  const auto fnv = [](const Bytes& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h ^ bytes.size();
  };
  // The cases must stay in this order: each key draws one output from the shared generator, so
  // moving a case would give the later ones other outputs.
  for (const Case& c : cases) {
    Builder plain = Builder::memory();
    Builder with_outputs = Builder::memory();
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      ASSERT_TRUE(plain.insert(c.keys[i], 0).has_value()) << c.name;
      // Outputs stay below 2 to the power 40, so each fits in five bytes.
      ASSERT_TRUE(with_outputs.insert(c.keys[i], next() % (1ull << 40)).has_value()) << c.name;
    }
    EXPECT_EQ(fnv(std::move(plain).into_bytes().value()), c.want_plain) << c.name;
    EXPECT_EQ(fnv(std::move(with_outputs).into_bytes().value()), c.want_outputs) << c.name;
  }
}

// Covers the roots that need special care: a non-final root without transitions, the unwritten
// root at address 0, and a final root that stores its own output. The value of the empty key is
// read both by lookup and through the metadata where the two could differ.
TEST(FstBytesTest, LookupsOnSmallTransducers) {
  const Fst empty = Fst::open(build({})).value();
  EXPECT_EQ(get(empty, ""), std::nullopt);
  EXPECT_EQ(get(empty, "a"), std::nullopt);
  EXPECT_EQ(empty.meta().empty_final_output(empty.as_slice()).value(), std::nullopt);

  // Here the value is 0 and present, which must not be confused with the absent key of the empty
  // transducer.
  const Fst zero = Fst::open(build({{"", 0}})).value();
  EXPECT_EQ(zero.len(), 1u);
  EXPECT_EQ(get(zero, ""), 0u);
  EXPECT_EQ(get(zero, "x"), std::nullopt);
  EXPECT_EQ(zero.meta().empty_final_output(zero.as_slice()).value(), 0u);

  const Fst five = Fst::open(build({{"", 5}})).value();
  EXPECT_EQ(get(five, ""), 5u);

  const Fst ab = Fst::open(build({{"ab", 3}})).value();
  EXPECT_EQ(get(ab, "ab"), 3u);
  // The misses are a prefix of the key, an extension of it, a wrong first byte and the empty key.
  for (const char* miss : {"a", "abc", "b", ""}) EXPECT_EQ(get(ab, miss), std::nullopt) << miss;
  EXPECT_EQ(ab.meta().empty_final_output(ab.as_slice()).value(), std::nullopt);
}

TEST(FstBytesTest, SharedSuffixIsWrittenOnce) {
  // 'x' -> final is one SingleNode; both roots' transitions must point at it.
  const Bytes shared = build({{"ax", 0}, {"bx", 0}});
  // Header and footer, the 'x' node (3 bytes) once, the two-transition root (6 bytes).
  EXPECT_EQ(shared.size(), 32u + 3 + 6);
  const Fst fst = Fst::open(shared).value();
  const NodeView root = fst.root().value();
  ASSERT_EQ(root.len(), 2u);
  EXPECT_EQ(root.transition(0).value().addr, root.transition(1).value().addr);
  EXPECT_EQ(get(fst, "ax"), 0u);
  EXPECT_EQ(get(fst, "bx"), 0u);
  // The shared node can be reached only through 'a' or 'b', so its suffix alone is not a key.
  EXPECT_EQ(get(fst, "x"), std::nullopt);
}

// The cast may give a negative char for values above 127, but lookups read the same bits back as
// an unsigned byte.
std::string key_of_byte(int b) { return std::string(1, static_cast<char>(b)); }

// A root with n one-byte keys: its count byte, index and lookups through it.
TEST(FstBytesTest, WideNodesUseCountByteAndIndex) {
  // The sizes sit on the limits: 32 is the last without an index, 33 the first with one, 64 the
  // first whose count no longer fits in six bits, and 256 the largest possible.
  for (int n : {32, 33, 64, 256}) {
    std::vector<std::pair<std::string, Output>> items;
    for (int b = 0; b < n; ++b) items.push_back({key_of_byte(b), static_cast<Output>(b)});
    const Bytes bytes = build(items);
    const Fst fst = Fst::open(bytes).value();
    const std::size_t root = fst.meta().root_addr;
    const std::uint8_t state = bytes[root];
    // Six zero bits mean that the count is stored in the byte just below the state byte.
    const bool has_count_byte = (state & 0x3F) == 0;
    EXPECT_EQ(has_count_byte, n >= 64) << n;
    if (n == 256) {
      // One byte cannot hold 256. The value 1 is free for it, because a real count of 1 fits in
      // the state byte.
      EXPECT_EQ(bytes[root - 1], 1) << "256 is stored as 1";
    }
    if (n == 64) {
      EXPECT_EQ(bytes[root - 1], 64);
    }
    const NodeView view = fst.root().value();
    ASSERT_EQ(view.len(), static_cast<std::size_t>(n));
    // Index presence shows in the node size: 256 bytes more from 33 transitions on.
    const std::size_t node_bytes = root + 1 - view.node_start();
    // Each transition takes one byte for input, delta and output. The sizes byte and the state
    // byte follow, plus a count byte if needed: 33 transitions give 99 + 1 + 1 = 101 bytes, and
    // the index brings that to 357.
    const std::size_t body = n * (1 + 1 + 1) + 1 + (has_count_byte ? 2 : 1);
    EXPECT_EQ(node_bytes, body + (n >= 33 ? 256 : 0)) << n;
    for (int b = 0; b < n; ++b) ASSERT_EQ(get(fst, key_of_byte(b)), static_cast<Output>(b));
    if (n < 256) {
      // Byte n is the first one without a transition; with n = 256 there is no such byte to try.
      EXPECT_EQ(get(fst, key_of_byte(n)), std::nullopt);
    }
  }
}

TEST(FstBytesTest, SingleNextNodeOnlyForZeroOutputToPreviousNode) {
  // "abc": c-node then b-node pointing to it with output 0 -> one-byte SingleNextNode for 'b'.
  const Bytes zero = build({{"abc", 0}});
  const Fst z = Fst::open(zero).value();
  const NodeView root = z.root().value();
  const NodeView b_node = z.node(root.transition(0).value().addr).value();
  // The c node points at address 0, not at a previous node; the chain above it is one byte each.
  const NodeView c_node = z.node(b_node.transition(0).value().addr).value();
  EXPECT_EQ(c_node.kind(), NodeKind::kSingle);
  EXPECT_EQ(b_node.kind(), NodeKind::kSingleNext);
  EXPECT_EQ(root.kind(), NodeKind::kSingleNext);
  // Header and footer take 32 bytes, the 'c' node three (delta, sizes, state), and the 'b' node
  // and the root one each.
  EXPECT_EQ(zero.size(), 32u + 3 + 1 + 1);
  EXPECT_EQ(get(z, "abc"), 0u);

  // The root again points at the node just before it, but its output of 1 has no place in the
  // one-byte form, so a full SingleNode is written.
  const Fst one = Fst::open(build({{"ab", 1}})).value();
  EXPECT_EQ(one.root().value().kind(), NodeKind::kSingle);
  EXPECT_EQ(get(one, "ab"), 1u);
}

// A refused insert must leave the builder usable: the three accepted keys are finished at the end
// and keep their first values.
TEST(FstBuilderTest, OrderErrorsKeepEarlierKeys) {
  Builder b = Builder::memory();
  ASSERT_TRUE(b.insert("ab", 1));
  auto dup = b.insert("ab", 2);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "Error inserting duplicate key: ab.");
  // Accepted after the refused duplicate, because the order check still compares with "ab".
  ASSERT_TRUE(b.insert("b", 2));
  auto back = b.insert("a", 3);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().to_string(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
  // The byte 255 cannot occur in UTF-8, so the message lists byte values instead of text. The key
  // still sorts after "b", since 104 is above 98.
  const std::uint8_t bad[] = {104, 255};
  ASSERT_TRUE(b.insert(std::span<const std::uint8_t>(bad), 4));
  auto dup_bin = b.insert(std::span<const std::uint8_t>(bad), 4);
  EXPECT_EQ(dup_bin.error().to_string(), "Error inserting duplicate key: [104, 255].");
  const Fst fst = Fst::open(std::move(b).into_bytes().value()).value();
  EXPECT_EQ(fst.len(), 3u);
  EXPECT_EQ(get(fst, "ab"), 1u);
  EXPECT_EQ(get(fst, "b"), 2u);
  EXPECT_EQ(fst.get(std::span<const std::uint8_t>(bad)).value(), 4u);
}

// Each case inserts two keys and checks only whether the second is accepted. A prefix sorts before
// its extensions, and bytes compare as unsigned, so 0xff comes after 0x01 even where char is
// signed.
TEST(FstBuilderTest, KeysFollowUnsignedByteOrder) {
  using namespace std::string_literals;
  struct Case {
    std::string first;
    std::string second;
    bool accepted;
  };
  // The s suffix keeps the zero byte; a plain literal would end at it and leave just "a".
  const Case cases[] = {
      {"ab", "abc", true},     {"abc", "ab", false},      {"", "a", true},
      {"a", "", false},        {"\x01", "\xff", true},    {"\xff", "\x01", false},
      {"a\0"s, "a\x01", true}, {"a\0"s, "a", false},      {"abcdefghij", "abcdefghik", true},
  };
  for (const Case& c : cases) {
    Builder b = Builder::memory();
    ASSERT_TRUE(b.insert(std::string_view(c.first), 1));
    auto second = b.insert(std::string_view(c.second), 2);
    EXPECT_EQ(second.has_value(), c.accepted) << c.first << " then " << c.second;
    if (!c.accepted) {
      EXPECT_EQ(second.error().fst().kind(), Error::Kind::kOutOfOrderKey) << c.first;
    }
  }
}

TEST(FstOpenTest, OpeningChecks) {
  // One byte short of header plus footer. The version here reads as 0 as well, so the expected
  // kind shows that the length is checked first.
  auto short_file = Fst::open(Bytes(31, 0));
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error().fst().kind(), Error::Kind::kInvalidFormat);
  EXPECT_EQ(short_file.error().to_string(),
            "Error opening FST: An unknown error occurred. This usually means you're trying\n"
            "to read data that isn't actually an encoded FST.");

  // The values just outside the accepted versions 1 and 2. The reported expected version is 2 for
  // both.
  for (std::uint64_t version : {0, 3}) {
    Bytes bytes = build({{"ab", 3}});
    const Bytes v = le64(version);
    std::copy(v.begin(), v.end(), bytes.begin());
    auto opened = Fst::open(bytes);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().fst().kind(), Error::Kind::kUnsupportedVersion);
    EXPECT_EQ(opened.error().fst().expected(), 2u);
    EXPECT_EQ(opened.error().fst().got(), version);
  }

  // Root address 0 allows no node bytes, so the eight extra ones make this data invalid.
  Bytes forty = concat({kHeader, Bytes(8, 0), le64(0), le64(0)});
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(Fst::open(forty).error().fst().kind(), Error::Kind::kInvalidFormat);
}

TEST(FstOpenTest, VersionOneWideNodesAreScanned) {
  // A version-1 node of 40 transitions has no index: build one by hand.
  const int n = 40;
  Bytes node;
  for (int i = n - 1; i >= 0; --i) node.push_back(static_cast<std::uint8_t>(i));  // outputs
  // Delta 0 sends each transition to the final node at address 0, so each one-byte key ends there.
  for (int i = 0; i < n; ++i) node.push_back(0);                                  // deltas
  for (int i = n - 1; i >= 0; --i) node.push_back(static_cast<std::uint8_t>('0' + i));
  node.push_back(0x11);  // tsize 1, osize 1
  // The count 40 fits in the low six bits and leaves the top two clear, which makes this a
  // non-final MultiNode without a count byte.
  node.push_back(static_cast<std::uint8_t>(n));
  // The root address is that of the node's last byte: 122 node bytes after the header give 16 +
  // 122 - 1 = 137.
  const Bytes bytes = concat({le64(1), le64(0), node, le64(n), le64(16 + node.size() - 1)});
  const Fst fst = Fst::open(bytes).value();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(get(fst, std::string(1, static_cast<char>('0' + i))), static_cast<Output>(i));
  }
  // The stored inputs run from '0' to 'W', so the scan passes over all forty without a match.
  EXPECT_EQ(get(fst, "z"), std::nullopt);
}

// Single-byte corruptions of a built transducer either fail to open or report the damage as
// InvalidFormat from lookups; none may read outside the data.
TEST(FstOpenTest, DamagedNodesAreErrorsNotCrashes) {
  std::vector<std::pair<std::string, Output>> items;
  for (int i = 0; i < 60; ++i) items.push_back({"k" + std::to_string(1000 + i * 7), i * 3u});
  const Bytes good = build(items);
  int errors = 0;
  // Starts behind the header, because a damaged version would give another error kind. The footer
  // is included, so root addresses are damaged too.
  for (std::size_t pos = 16; pos < good.size(); ++pos) {
    // Flips the lowest bit, a bit that helps choose the node form when it hits a state byte, and
    // finally all eight bits.
    for (std::uint8_t flip : {0x01, 0x40, 0xFF}) {
      Bytes bad = good;
      bad[pos] ^= flip;
      auto fst = Fst::open(bad);
      if (!fst) {
        ++errors;
        continue;
      }
      for (const auto& [k, v] : items) {
        // A damaged byte may also yield a wrong value or a missing key without an error. Only the
        // kind of a reported error is checked.
        auto got = fst->get(k);
        if (!got) {
          EXPECT_EQ(got.error().fst().kind(), Error::Kind::kInvalidFormat);
          ++errors;
        }
      }
    }
  }
  // Guards against a loop that passes without having met any damage.
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace wendrix_fst::raw
