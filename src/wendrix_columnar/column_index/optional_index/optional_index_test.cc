/*
 * Round-trips row sets through serialize_optional_index and open_optional_index and checks what
 * the opened index answers. Small sets are compared with exact bytes, so those cases pin the
 * stored format and not just agreement between writer and reader. Larger sets aim at the edges of
 * the layout: the switch from sparse to dense, a full block, blocks without rows and the limit of
 * the u16 record count. The last test edits valid bytes and expects open to refuse them with a
 * given message.
 */
#include "wendrix_columnar/column_index/optional_index/optional_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "wendrix_columnar/test_util.h"

namespace wendrix_columnar {
namespace {

using testing::hex;
using testing::owned;

// Rows must be strictly increasing and below num_rows, as the writer requires. The check is an
// EXPECT because ASSERT macros can only return from a void function.
std::vector<std::uint8_t> serialize(const std::vector<RowId>& rows, std::uint32_t num_rows) {
  wendrix_common::VecWriter out;
  EXPECT_TRUE(serialize_optional_index(SpanIterable<RowId>(rows), num_rows, out).has_value());
  return std::move(out).take();
}

// A failed open is recorded and a default index with no rows is returned, so the caller never
// dereferences an error.
OptionalIndex open(const std::vector<std::uint8_t>& bytes) {
  auto index = open_optional_index(owned(bytes));
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  return index ? *index : OptionalIndex();
}

TEST(OptionalIndexTest, SmallIndexes) {
  const auto bytes = serialize({0, 2}, 3);
  // 83 is the VInt 3 with its stop bit set, then come positions 0 and 2, the record (block 0, 2 -
  // 1 = 1) and the record count 1.
  EXPECT_EQ(hex(bytes), "83 00 00 02 00 00 00 01 00 01 00");
  const OptionalIndex index = open(bytes);
  EXPECT_EQ(index.num_rows(), 3u);
  EXPECT_EQ(index.num_non_null_rows(), 2u);
  EXPECT_EQ(index.rank(1), 1u);
  EXPECT_EQ(index.rank(2), 1u);
  EXPECT_EQ(index.rank(3), 2u);
  EXPECT_EQ(index.rank_if_exists(1), std::nullopt);
  EXPECT_EQ(index.rank_if_exists(2), 1u);
  EXPECT_EQ(index.select(1), 2u);
  EXPECT_TRUE(index.contains(0));
  EXPECT_FALSE(index.contains(1));

  const auto none = serialize({}, 300);
  // 300 = 2 * 128 + 44, so the VInt is 2c, then 2 with the stop bit. No record is written for an
  // empty block, yet open still yields a meta for it.
  EXPECT_EQ(hex(none), "2c 82 00 00");
  const OptionalIndex empty = open(none);
  ASSERT_EQ(empty.block_metas().size(), 1u);
  EXPECT_FALSE(empty.block_metas()[0].is_dense);
  EXPECT_EQ(empty.block_metas()[0].num_vals, 0);
  // 300 is the first row past the end, and 70000 falls in a block the index does not have. Both
  // must answer like an unset row.
  for (RowId r : {0u, 1u, 299u, 300u, 70000u}) {
    EXPECT_EQ(empty.rank(r), 0u);
    EXPECT_EQ(empty.rank_if_exists(r), std::nullopt);
    EXPECT_FALSE(empty.contains(r));
  }

  const auto zero = serialize({}, 0);
  EXPECT_EQ(hex(zero), "80 00 00");
  const OptionalIndex no_rows = open(zero);
  EXPECT_TRUE(no_rows.block_metas().empty());
  EXPECT_EQ(no_rows.rank(0), 0u);
  EXPECT_EQ(no_rows.rank_if_exists(0), std::nullopt);
}

TEST(OptionalIndexTest, SparseUpTo5119RowsDenseFrom5120) {
  // The two layouts almost meet here: 5119 positions take 2 * 5119 = 10238 bytes, while a dense
  // block takes 1024 * 10 = 10240 whatever it holds.
  for (std::uint32_t n : {5119u, 5120u}) {
    std::vector<RowId> rows;
    // A step of 12 spreads the rows over the block yet keeps the last one, 5119 * 12 = 61428,
    // inside it.
    for (std::uint32_t i = 0; i < n; ++i) rows.push_back(i * 12);
    const auto bytes = serialize(rows, 65536);
    const std::size_t payload = n == 5119 ? 10238 : 10240;
    // 3 bytes of VInt for 65536, the payload, one 4-byte record and the 2-byte record count.
    EXPECT_EQ(bytes.size(), 3 + payload + 4 + 2) << n;
    const OptionalIndex index = open(bytes);
    EXPECT_EQ(index.block_metas()[0].is_dense, n == 5120);
    EXPECT_EQ(index.select(n - 1), (n - 1) * 12);
    // Rows 0, 12, ..., 1200 lie below 1201, which makes 101.
    EXPECT_EQ(index.rank(12 * 100 + 1), 101u);
  }
}

// 65536 set rows do not fit a u16, which is why the record stores the count minus one. The
// mini-block ranks do fit, as the last one is 64 * 1023 = 65472.
TEST(OptionalIndexTest, FullBlock) {
  std::vector<RowId> rows(65536);
  for (RowId i = 0; i < rows.size(); ++i) rows[i] = i;
  const auto bytes = serialize(rows, 65536);
  // Record: block 0, 65535 in its high half.
  const std::size_t record_at = bytes.size() - 6;
  EXPECT_EQ(bytes[record_at + 2], 0xFF);
  EXPECT_EQ(bytes[record_at + 3], 0xFF);
  for (std::uint32_t m = 0; m < 1024; ++m) {
    std::uint64_t word;
    std::uint16_t rank;
    // Mini-blocks are 10 bytes apart after the 3-byte VInt, so the words are not aligned and have
    // to be copied out.
    std::memcpy(&word, bytes.data() + 3 + 10 * m, 8);
    std::memcpy(&rank, bytes.data() + 3 + 10 * m + 8, 2);
    ASSERT_EQ(word, ~0ull);
    ASSERT_EQ(rank, 64 * m);
  }
  const OptionalIndex index = open(bytes);
  EXPECT_EQ(index.num_non_null_rows(), 65536u);
  EXPECT_EQ(index.select(65535), 65535u);
  EXPECT_EQ(index.rank(40000), 40000u);
}

TEST(OptionalIndexTest, EmptyBlocksBetweenRecords) {
  const OptionalIndex index = open(serialize({0, 200000}, 300000));
  const auto& metas = index.block_metas();
  // 300000 rows span five blocks, and row 200000 is in block 3, which starts at 196608. Blocks 1,
  // 2 and 4 have no record, but their metas must carry the running count so that rank works inside
  // them.
  ASSERT_EQ(metas.size(), 5u);
  for (std::size_t b : {1u, 2u}) {
    EXPECT_FALSE(metas[b].is_dense);
    EXPECT_EQ(metas[b].num_vals, 0);
    EXPECT_EQ(metas[b].non_null_rows_before, 1u);
  }
  EXPECT_EQ(metas[3].non_null_rows_before, 1u);
  // Block 0 holds one sparse position, so its payload ends at byte 2.
  EXPECT_EQ(metas[3].start_byte_offset, 2u);
  EXPECT_EQ(metas[3].num_vals, 1);
  EXPECT_EQ(metas[4].non_null_rows_before, 2u);
  EXPECT_EQ(index.select(1), 200000u);
  auto cursor = index.select_cursor();
  EXPECT_EQ(cursor.select(0), 0u);
  // The cursor has to pass over the two empty blocks to reach rank 1.
  EXPECT_EQ(cursor.select(1), 200000u);
}

// The record count is a u16, so 65535 non-empty blocks is the most the format can hold. One row in
// each of 65536 blocks must fail, and dropping the last row must succeed.
TEST(OptionalIndexTest, RefusesMoreNonEmptyBlocksThanTheRecordCountHolds) {
  std::vector<RowId> one_per_block;
  for (std::uint32_t b = 0; b < 65536; ++b) one_per_block.push_back(b * 65536);
  wendrix_common::VecWriter out;
  auto done = serialize_optional_index(SpanIterable<RowId>(one_per_block), 0xFFFFFFFF, out);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, wendrix_common::IoErrorKind::kInvalidInput);
  one_per_block.pop_back();
  const OptionalIndex index = open(serialize(one_per_block, 0xFFFFFFFF));
  EXPECT_EQ(index.num_non_null_rows(), 65535u);
  EXPECT_EQ(index.select(65534), 65534u * 65536);
  EXPECT_EQ(index.block_metas().size(), 65536u);
}

// A set with empty, sparse and dense blocks, checked against a vector<bool>.
TEST(OptionalIndexTest, MatchesABitVectorModel) {
  // The fixed seed makes each run draw the same sets.
  std::mt19937 rng(23);
  // Per block: fraction of rows set (0 = empty block).
  const std::vector<std::vector<double>> layouts = {{0.0},
                                                    {0.001},
                                                    {0.5},
                                                    {1.0},
                                                    {0.0, 0.0, 0.3, 0.0, 0.02},
                                                    {0.078, 0.0782, 0.9, 0.0, 1.0, 0.00002},
                                                    {0.2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.7}};
  for (const auto& layout : layouts) {
    // At most 39999 rows are cut, less than one block, so the number of blocks stays the same and
    // layout[r >> 16] stays in range. The last block is then partial in some layouts.
    const std::uint32_t num_rows =
        static_cast<std::uint32_t>(layout.size() * 65536 - (rng() % 2 ? rng() % 40000 : 0));
    std::vector<bool> model(num_rows);
    std::vector<RowId> rows;
    for (RowId r = 0; r < num_rows; ++r) {
      // Fractions 0.078 and 0.0782 expect about 5112 and 5125 rows in a full block, on either side
      // of the 5120 threshold.
      model[r] = std::uniform_real_distribution<double>(0, 1)(rng) < layout[r >> 16];
      if (model[r]) rows.push_back(r);
    }
    const OptionalIndex index = open(serialize(rows, num_rows));
    ASSERT_EQ(index.num_rows(), num_rows);
    ASSERT_EQ(index.num_non_null_rows(), rows.size());
    // Counts the set rows below r, so it is raised only after the checks for r.
    std::uint32_t rank = 0;
    for (RowId r = 0; r < num_rows; ++r) {
      ASSERT_EQ(index.contains(r), model[r]) << r;
      ASSERT_EQ(index.rank(r), rank) << r;
      ASSERT_EQ(index.rank_if_exists(r),
                model[r] ? std::optional<std::uint32_t>(rank) : std::nullopt)
          << r;
      rank += model[r];
    }
    ASSERT_EQ(index.rank(num_rows), rows.size());
    auto cursor = index.select_cursor();
    for (std::uint32_t k = 0; k < rows.size(); ++k) {
      ASSERT_EQ(cursor.select(k), rows[k]) << k;
      if (k % 97 == 0) {
        ASSERT_EQ(index.select(k), rows[k]) << k;
      }
    }
    // Skipping and repeating ranks, never going back.
    auto skipping = index.select_cursor();
    for (std::uint32_t k = 0; k < rows.size(); k += 1 + rng() % 3000) {
      ASSERT_EQ(skipping.select(k), rows[k]) << k;
      ASSERT_EQ(skipping.select(k), rows[k]) << k;
    }
  }
}

// Each case changes one part of a valid index, or is a short handmade input, and must give its
// exact message.
TEST(OptionalIndexTest, DamagedBytesAreRefused) {
  const auto sparse = serialize({0, 2, 9}, 10);  // 8a | 00 00 02 00 09 00 | 00 00 02 00 | 01 00
  std::vector<RowId> dense_rows;
  for (RowId r = 0; r < 6000; ++r) dense_rows.push_back(r * 3);
  const auto dense = serialize(dense_rows, 70000);
  // Takes the bytes by value, so the valid original can be reused. The patch must fit, since
  // nothing grows the vector.
  auto patched = [](std::vector<std::uint8_t> b, std::size_t at, std::vector<std::uint8_t> v) {
    std::memcpy(b.data() + at, v.data(), v.size());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // In sparse, positions start at byte 1, the block id is at 7, the count minus one at 9 and the
  // record count at 11. In dense, byte 3 + 18 is the rank of mini-block 1, which should be 22 for
  // the multiples of 3 below 64.
  const Case cases[] = {
      {"one byte", {0x00}, "Corrupt optional index: shorter than its record count"},
      {"row count cut", {0x00, 0x00, 0x00}, "Reach end of buffer while reading VInt"},
      {"records past bytes", patched(sparse, sparse.size() - 2, {0x05, 0x00}),
       "Corrupt optional index: 5 records do not fit"},
      {"payload past data", patched(sparse, 9, {0x05, 0x00}),
       "Corrupt optional index: payload of block 0 runs past the block data"},
      {"block past rows", patched(sparse, 7, {0x01, 0x00}),
       "Corrupt optional index: block 1 out of order"},
      {"positions not increasing", patched(sparse, 3, {0x00, 0x00}),
       "Corrupt optional index: sparse block 0"},
      {"position past rows", patched(sparse, 5, {0x0A, 0x00}),
       "Corrupt optional index: sparse block 0"},
      {"dense rank wrong", patched(dense, 3 + 18, {0x00, 0x00}),
       "Corrupt optional index: dense block 0"},
      {"dense bits disagree with count", patched(dense, 3, {0xFF}),
       "Corrupt optional index: dense block 0"},
  };
  for (const Case& c : cases) {
    auto index = open_optional_index(owned(c.bytes));
    ASSERT_FALSE(index.has_value()) << c.name;
    EXPECT_EQ(index.error().kind, wendrix_common::IoErrorKind::kInvalidData) << c.name;
    EXPECT_EQ(index.error().message, c.message) << c.name;
  }
  // Records out of block order are refused too.
  std::vector<RowId> two_blocks = {1, 70000};
  auto swapped = serialize(two_blocks, 80000);
  // Two 4-byte records sit just before the record count. Swapping them puts block 1 ahead of block
  // 0.
  const std::size_t records = swapped.size() - 2 - 8;
  std::swap_ranges(swapped.begin() + records, swapped.begin() + records + 4,
                   swapped.begin() + records + 4);
  EXPECT_FALSE(open_optional_index(owned(swapped)).has_value());
  // A prefix may itself be a valid (smaller) index; what opens answers within its rows.
  for (std::size_t len = 0; len < sparse.size(); ++len) {
    auto index = open_optional_index(owned({sparse.begin(), sparse.begin() + len}));
    if (!index) continue;
    ASSERT_LE(index->num_non_null_rows(), index->num_rows()) << len;
    auto cursor = index->select_cursor();
    for (std::uint32_t k = 0; k < index->num_non_null_rows(); ++k) {
      ASSERT_LT(cursor.select(k), index->num_rows()) << len;
    }
  }
}

}  // namespace
}  // namespace wendrix_columnar
