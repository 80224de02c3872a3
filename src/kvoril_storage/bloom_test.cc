#include "kvoril_storage/bloom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvoril_storage::bloom {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(StorageBloom, SizingForExpectedKeyCounts) {
  struct Case {
    std::uint64_t keys, bits;
    std::uint32_t hashes;
  };
  const Case cases[] = {{0, 16, 11}, {1, 16, 11}, {10, 96, 7}, {1000, 9592, 7}, {2, 24, 8}};
  for (const auto& c : cases) {
    Bloom b = Bloom::for_keys(c.keys);
    EXPECT_EQ(b.bit_count(), c.bits) << c.keys << " keys";
    EXPECT_EQ(b.hash_count(), c.hashes) << c.keys << " keys";
    EXPECT_EQ(b.encoded_size(), 12 + c.bits / 8);
  }
  for (std::uint64_t n = 1; n < 3000; ++n) {
    Bloom b = Bloom::for_keys(n);
    ASSERT_GE(b.hash_count(), 1u);
    ASSERT_LE(b.hash_count(), kMaxHashes);
    ASSERT_GE(static_cast<double>(b.bit_count()), n * 9.585) << n;
  }
}

// Encoded filters computed independently (a short Python model of the sizing and hashing rules).
TEST(StorageBloom, EncodedBytesArePinned) {
  Bloom one = Bloom::for_keys(1);
  one.add("a");
  EXPECT_EQ(one.encode(), hex("10000000000000000b0000005555"));

  Bloom three = Bloom::for_keys(3);
  for (const char* key : {"apple", "banana", "cherry"}) three.add(key);
  EXPECT_EQ(three.encode(), hex("2000000000000000070000003f545185"));
}

// The filter's bits against the hashing rule written out plainly (probe i sets bit
// (h1 + i*h2) mod m, the sum wrapping at 2^64), over filter sizes of every shape and keys whose
// probe sums wrap: the bits are the same, and every added key passes.
TEST(StorageBloom, ProbesFollowTheHashingRuleWhereverTheSumWraps) {
  auto fnv = [](std::uint64_t h, const std::string& key) {
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ULL;
    return h;
  };
  for (std::uint64_t n : {1, 3, 10, 999, 5000, 123457}) {
    Bloom b = Bloom::for_keys(n);
    const std::uint64_t m = b.bit_count();
    std::vector<std::uint8_t> want(m / 8);
    std::size_t wrapped = 0;
    for (int i = 0; i < 3000; ++i) {
      const std::string key = "k" + std::to_string(i * 7919 % 100003) + "-" + std::to_string(n);
      b.add(key);
      std::uint64_t h1 = fnv(0xcbf29ce484222325ULL, key);
      const std::uint64_t h2 = fnv(0x10000000000001b3ULL, key);
      for (std::uint32_t probe = 0; probe < b.hash_count(); ++probe) {
        want[(h1 % m) / 8] |= static_cast<std::uint8_t>(1u << ((h1 % m) % 8));
        wrapped += h1 + h2 < h1;
        h1 += h2;
      }
    }
    ASSERT_GT(wrapped, 100u) << n;
    std::vector<std::uint8_t> encoded = b.encode();
    EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin() + 12, encoded.end()), want) << n;
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(b.may_contain("k" + std::to_string(i * 7919 % 100003) + "-" + std::to_string(n)));
    }
  }
}

TEST(StorageBloom, AddedKeysPassAndOthersMostlyDoNot) {
  Bloom b = Bloom::for_keys(10000);
  for (int i = 0; i < 10000; ++i) b.add("key-" + std::to_string(i));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(b.may_contain("key-" + std::to_string(i)));
  int false_positives = 0;
  for (int i = 0; i < 100000; ++i) false_positives += b.may_contain("other-" + std::to_string(i));
  EXPECT_LT(false_positives, 2000);  // about one per cent by design

  auto decoded = Bloom::decode(b.encode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->encode(), b.encode());
  EXPECT_TRUE(decoded->may_contain("key-77"));
}

// A filter sized for far more keys than it got, then shrunk, is bit for bit the filter of its
// final size built from the same keys, and never smaller than the keys need.
TEST(StorageBloom, ShrinkingFoldsToTheFilterOfTheSmallerSize) {
  struct Case {
    std::uint64_t sized_for, added;
    bool shrinks;
  } cases[] = {{40000, 3000, true}, {40000, 25000, false}, {40000, 40000, false},
               {100000, 2000, true}, {5, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sized_for) + " " + std::to_string(c.added));
    Bloom b = Bloom::for_keys_shrinkable(c.sized_for);
    std::uint64_t before = b.bit_count();
    EXPECT_GE(before, Bloom::for_keys(c.sized_for).bit_count());
    for (std::uint64_t i = 0; i < c.added; ++i) b.add("key-" + std::to_string(i));
    b.shrink_for(c.added);
    EXPECT_EQ(b.bit_count() < before, c.shrinks);
    EXPECT_GE(b.bit_count(), Bloom::for_keys(c.added).bit_count());
    if (c.shrinks) {
      EXPECT_LT(b.bit_count(), 2 * Bloom::for_keys(c.added).bit_count());
    }

    // The same keys into an empty filter of the final size and hash count.
    std::vector<std::uint8_t> empty(12 + b.bit_count() / 8, 0);
    for (int i = 0; i < 8; ++i) empty[i] = static_cast<std::uint8_t>(b.bit_count() >> (8 * i));
    for (int i = 0; i < 4; ++i) empty[8 + i] = static_cast<std::uint8_t>(b.hash_count() >> (8 * i));
    auto fresh = Bloom::decode(empty);
    ASSERT_TRUE(fresh);
    for (std::uint64_t i = 0; i < c.added; ++i) fresh->add("key-" + std::to_string(i));
    EXPECT_EQ(fresh->encode(), b.encode());
  }
}

TEST(StorageBloom, DecodeRefusesMalformedSections) {
  auto good = Bloom::for_keys(1).encode();  // m = 16, two bytes of bits
  auto with = [&](auto edit) {
    auto bytes = good;
    edit(bytes);
    return Bloom::decode(bytes).has_value();
  };
  EXPECT_TRUE(with([](auto&) {}));
  EXPECT_FALSE(with([](auto& b) { b.resize(11); }));
  EXPECT_FALSE(with([](auto& b) { b.pop_back(); }));
  EXPECT_FALSE(with([](auto& b) { b.push_back(0); }));
  EXPECT_FALSE(with([](auto& b) { b[0] = 15; }));  // m not a whole number of bytes
  EXPECT_FALSE(with([](auto& b) { b[8] = 31; }));  // more hashes than any writer uses
  EXPECT_FALSE(with([](auto& b) { b.resize(12); }));

  std::vector<std::uint8_t> empty(12, 0);
  empty[8] = 3;
  auto none = Bloom::decode(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->bit_count(), 0u);
  EXPECT_TRUE(none->may_contain("anything"));  // no bits exclude nothing
}

}  // namespace
}  // namespace kvoril_storage::bloom
