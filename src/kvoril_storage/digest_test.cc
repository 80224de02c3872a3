/*
 * Pins the digest's hash values and bucket choice to exact numbers, then checks the two properties
 * the build relies on: folds cancel and commute, and the recent-folds record trims itself by room
 * and by age. The tests use no engine or files.
 */
#include "kvoril_storage/digest.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kvoril_storage::engine {
namespace {

// Borrows the characters without copying, so the string must outlive the span; the literals used
// here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(StorageDigest, FoldFormat) {
  EXPECT_EQ(content_digest_bucket({}), 3263u);
  // FNV-1a 64 of "a" is 0xaf63dc4c8601ec8c.
  EXPECT_EQ(fnv1a64(bytes_of("a")), 0xaf63dc4c8601ec8cull);
  // The bucket is the hash's top 12 bits: 0xaf63... gives 0xaf6. For the empty key, the FNV offset
  // basis 0xcbf2... gives 0xcbf, the 3263 above.
  EXPECT_EQ(content_digest_bucket(bytes_of("a")), 0xaf6u);
  // FNV-1a 64 of the entry bytes "a", 00 00 00 00 00 00 00 05, 00 00 00 01, 01.
  EXPECT_EQ(content_digest_entry_hash(bytes_of("a"), {5, 1}, true), 0x24eb5a676d34ea83ull);
  EXPECT_NE(content_digest_entry_hash(bytes_of("a"), {5, 1}, true),
            content_digest_entry_hash(bytes_of("a"), {5, 1}, false));
}

TEST(StorageDigest, RingTokenIsFnvThenSplitMix) {
  EXPECT_EQ(fnv1a64(bytes_of("abc")), 0xe71fa2190541574bull);
  EXPECT_EQ(ring_token({}), 17665956581633026203ull);
  EXPECT_EQ(ring_token(bytes_of("abc")), 996580060897260808ull);
}

TEST(StorageDigest, FoldIsItsOwnInverseAndOrderFree) {
  DigestBuckets a{}, b{};
  content_digest_fold(a, bytes_of("x"), {1, 0}, true);
  content_digest_fold(a, bytes_of("y"), {2, 0}, false);
  content_digest_fold(b, bytes_of("y"), {2, 0}, false);
  content_digest_fold(b, bytes_of("x"), {1, 0}, true);
  EXPECT_EQ(a, b);
  // Without this, a fold that did nothing would pass both equality checks.
  EXPECT_NE(a, DigestBuckets{});
  content_digest_fold(a, bytes_of("x"), {1, 0}, true);
  content_digest_fold(a, bytes_of("y"), {2, 0}, false);
  EXPECT_EQ(a, DigestBuckets{});
}

TEST(StorageDigest, RecentFoldsTrimByCapacityAndAge) {
  const std::uint64_t now = 10'000'000;
  RecentFolds rf;
  for (std::uint32_t i = 0; i <= RecentFolds::kCapacity; ++i) {
    rf.push_at(bytes_of("k"), i, {now, i}, now);
  }
  // 32769 pushes: the oldest was dropped for room and raised the floor.
  EXPECT_EQ(rf.entries().size(), RecentFolds::kCapacity);
  EXPECT_EQ(rf.floor(), (Hlc{now, 0}));
  EXPECT_EQ(rf.entries().front().stamp, (Hlc{now, 1}));

  RecentFolds aged;
  aged.push_at(bytes_of("old"), 1, {now - RecentFolds::kMaxAgeMs - 1, 0}, now);
  EXPECT_TRUE(aged.entries().empty());  // dropped at once: past the cutoff
  aged.push_at(bytes_of("edge"), 2, {now - RecentFolds::kMaxAgeMs, 0}, now);
  // The later clock moves the cutoff one millisecond past "edge", so this push drops it.
  aged.push_at(bytes_of("new"), 3, {now, 0}, now + 1);
  ASSERT_EQ(aged.entries().size(), 1u);
  EXPECT_EQ(aged.entries().front().hash, 3u);
  // Dropping by age leaves the floor alone, which is why digest_as_of checks the age window
  // separately.
  EXPECT_EQ(aged.floor(), Hlc{});
}

}  // namespace
}  // namespace kvoril_storage::engine
