/*
 * Checks the address store by writing it to memory, reopening it and comparing what comes back
 * with the addresses put in. The helpers build contiguous blocks, since the format keeps no
 * separate end for inner blocks, and decode single records so that tests can look at slopes and
 * widths directly. Other tests cover the line fit alone, ordinal lookup, group boundaries and
 * damaged bytes.
 */
#include "wendrix_sstable/block_addr_store.h"

#include <gtest/gtest.h>

#include <random>

namespace wendrix_sstable::sstable_index_v3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes write_store(const std::vector<BlockAddr>& addrs) {
  BlockAddrStoreWriter w;
  for (const auto& a : addrs) EXPECT_TRUE(w.write_block_meta(a).has_value());
  wendrix_common::VecWriter out;
  EXPECT_TRUE(w.write_to(out).has_value());
  return out.bytes();
}

BlockAddrStore open_store(Bytes b) {
  return BlockAddrStore::open(wendrix_common::OwnedBytes(std::move(b))).value();
}

// Back-to-back blocks with the given sizes and key counts.
std::vector<BlockAddr> blocks(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes) {
  std::vector<BlockAddr> out;
  std::uint64_t start = 0, ord = 0;
  for (const auto& [len, keys] : sizes) {
    out.push_back({{start, start + len}, ord});
    start += len;
    ord += keys;
  }
  return out;
}

BlockAddrBlockMetadata record(const Bytes& store, std::size_t g) {
  // Skips the 8-byte length word in front of the records.
  return BlockAddrBlockMetadata::deserialize(std::span(store).subspan(8 + g * kRecordLen));
}

TEST(FitSlope, Lines) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::uint32_t slope;
    std::uint8_t num_bits;
  };
  // In the last case the single point gives (2^58 + 1) / 2 = 2^57, whose low 32 bits are 0. The
  // whole value is then deviation and needs 58 bits, so the width becomes 65, which the writer
  // refuses.
  const std::vector<Case> cases = {
      {{}, 0, 1},
      {{500}, 500, 1},
      {{100, 200, 300}, 100, 1},           // on the line: deviation 0
      {{100, 210, 290}, 100, 5},           // deviations 0, 10, 10 -> 4 bits + sign
      {{0, 0, 0}, 0, 1},
      {{std::uint64_t{1} << 57}, 0, 65},   // slope truncated to 32 bits: deviation too wide
  };
  for (const auto& c : cases) {
    const auto [slope, bits] = fit_slope(c.values);
    EXPECT_EQ(slope, c.slope) << ::testing::PrintToString(c.values);
    EXPECT_EQ(bits, c.num_bits) << ::testing::PrintToString(c.values);
  }
}

TEST(BlockAddrStore, TwoBlocksMakeOneGroup) {
  const auto addrs = blocks({{1000, 30}, {1200, 40}});
  const Bytes b = write_store(addrs);
  EXPECT_EQ(b.size() >= 8 + kRecordLen, true);
  EXPECT_EQ(b[0], kRecordLen);  // one record
  const auto r = record(b, 0);
  EXPECT_EQ(r.block_count_minus_one, 1);
  EXPECT_EQ(r.ref_byte_start, 0u);
  EXPECT_EQ(r.ref_ordinal, 0u);
  const auto store = open_store(b);
  EXPECT_EQ(store.get(0), addrs[0]);
  EXPECT_EQ(store.get(1), addrs[1]);
  // Block 2 falls in group 0 but past its count, while block 128 would need a second group.
  EXPECT_EQ(store.get(2), std::nullopt);
  EXPECT_EQ(store.get(128), std::nullopt);
}

// The second group has its reference at byte 512000 and one start point, 777, which lies on its
// own line. The packed value is 777 - 777 + 1 = 1 in a single bit, padded to one byte.
TEST(BlockAddrStore, LoneBlockOfAGroupStoresOnlyItsEnd) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(128, {4000, 100});
  sizes.push_back({777, 9});  // the 129th block
  const auto addrs = blocks(sizes);
  const Bytes b = write_store(addrs);
  const auto r0 = record(b, 0);
  EXPECT_EQ(r0.start_num_bits, 1);  // equal blocks lie on the lines
  EXPECT_EQ(r0.ordinal_num_bits, 1);
  const auto r = record(b, 1);
  EXPECT_EQ(r.block_count_minus_one, 0);
  EXPECT_EQ(r.start_slope, 777u);
  EXPECT_EQ(r.start_num_bits, 1);
  EXPECT_EQ(r.ordinal_slope, 0u);
  EXPECT_EQ(r.ordinal_num_bits, 1);
  EXPECT_EQ(b.back(), 1);  // its packed value
  const auto store = open_store(b);
  EXPECT_EQ(store.get(128), addrs[128]);
  EXPECT_EQ(store.get(129), std::nullopt);
  EXPECT_EQ(store.get(256), std::nullopt);
}

TEST(BlockAddrStore, BinarySearchOrd) {
  const auto addrs = blocks({{10, 5}, {10, 5}, {10, 7}, {10, 1}});  // first ords 0 5 10 17
  const auto store = open_store(write_store(addrs));
  struct Case {
    std::uint64_t ord, block;
  };
  // The ordinal line has slope 6, width 3 and shift 4, so block 2 is stored as 10 - 12 + 4 = 2.
  // For ordinal 16 the search sees 10, keeps block 2, then sees 17 and stops there.
  for (const auto& c : std::vector<Case>{{0, 0}, {4, 0}, {5, 1}, {9, 1}, {10, 2}, {16, 2}, {17, 3}, {1000, 3}}) {
    const auto [n, addr] = store.binary_search_ord(c.ord);
    EXPECT_EQ(n, c.block) << c.ord;
    EXPECT_EQ(addr, addrs[c.block]) << c.ord;
  }
}

TEST(BlockAddrStore, RandomBlocksRoundTrip) {
  std::mt19937_64 rng(11);
  // The counts lie on both sides of the 128-block group boundary and reach several groups, with
  // full and partial last ones.
  for (std::size_t n : {1u, 2u, 127u, 128u, 129u, 300u, 1000u}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
    // At least one key per block keeps first ordinals distinct, so each ordinal has exactly one
    // right block.
    for (std::size_t i = 0; i < n; ++i) sizes.push_back({1 + rng() % 9000, 1 + rng() % 300});
    const auto addrs = blocks(sizes);
    const auto store = open_store(write_store(addrs));
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(store.get(i), addrs[i]) << n << " " << i;
      ASSERT_EQ(store.binary_search_ord(addrs[i].first_ordinal).first, i);
      ASSERT_EQ(store.binary_search_ord(addrs[i].first_ordinal + sizes[i].second - 1).first, i);
    }
    EXPECT_EQ(store.get(n), std::nullopt);
  }
}

TEST(BlockAddrStore, DamagedStoresAreRefused) {
  // Start points 100, 250 and 340 give width 6 and ordinals 3 and 7 give width 2, so the packed
  // data is 22 bits in 3 bytes. Dropping one byte is therefore enough to fail the length check.
  const Bytes good = write_store(blocks({{100, 3}, {150, 4}, {90, 2}}));
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // Byte 0 is the low byte of the metadata length, and the record begins at byte 8. A length of 35
  // still fits inside the store, so it is the whole-record check that refuses it.
  const std::vector<Case> cases = {
      {"short", [](Bytes& b) { b.resize(5); }},
      {"metadata beyond store", [](Bytes& b) { b[0] = 200; }},
      {"metadata not whole records", [](Bytes& b) { b[0] = kRecordLen - 1; }},
      {"data offset beyond", [](Bytes& b) { b[8] = 100; }},
      {"start width 57", [](Bytes& b) { b[8 + 33] = 57; }},
      {"ordinal width 64", [](Bytes& b) { b[8 + 32] = 64; }},
      {"too many blocks", [](Bytes& b) { b[8 + 34] = 200; }},
      {"packed data cut", [](Bytes& b) { b.pop_back(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so damage does not add up.
    Bytes b = good;
    c.damage(b);
    const auto store = BlockAddrStore::open(wendrix_common::OwnedBytes(std::move(b)));
    ASSERT_FALSE(store.has_value()) << c.what;
    EXPECT_EQ(store.error().to_string(), "SSTable corruption") << c.what;
  }
}

}  // namespace
}  // namespace wendrix_sstable::sstable_index_v3
