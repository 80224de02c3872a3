#include "kvoril_storage/key_hint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kvoril_storage::memtable {
namespace {

using Key = std::vector<std::uint8_t>;

// Keys of every length from 0 to 33 bytes (whole words and every tail), the first byte telling
// the two sets apart.
Key key_of(std::mt19937_64& rng, bool present) {
  Key k(rng() % 34);
  for (auto& c : k) c = static_cast<std::uint8_t>(rng());
  if (!k.empty()) k[0] = present ? (k[0] | 1) : (k[0] & ~1);
  return k;
}

TEST(StorageKeyHint, EveryAddedKeyIsKeptAndMostOthersAreRefused) {
  // Sizes inside the first filter, across a few, and deep into the chain.
  for (std::size_t n : {std::size_t{1}, std::size_t{300}, std::size_t{20000},
                        std::size_t{300000}}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(n);
    KeyHint hint;
    std::vector<Key> keys;
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(key_of(rng, true));
      hint.add(keys.back());
    }
    for (const auto& k : keys) ASSERT_TRUE(hint.may_contain(k));
    std::size_t passed = 0;
    constexpr std::size_t kProbes = 50000;
    for (std::size_t i = 0; i < kProbes; ++i) {
      Key k = key_of(rng, false);
      if (k.empty()) continue;  // the empty key may have been added
      passed += hint.may_contain(k);
    }
    EXPECT_LT(passed, kProbes * 4 / 100);
  }
}

TEST(StorageKeyHint, AnEmptyHintHoldsNothing) {
  KeyHint hint;
  EXPECT_FALSE(hint.may_contain(Key{}));
  EXPECT_FALSE(hint.may_contain(Key{'a'}));
  hint.add(Key{});
  EXPECT_TRUE(hint.may_contain(Key{}));
}

}  // namespace
}  // namespace kvoril_storage::memtable
