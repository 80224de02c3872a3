#include "wendrix/store/skip_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace wendrix::store {
namespace {

// `count` consecutive checkpoints of varying sizes, starting at document 0 and byte 0.
std::vector<Checkpoint> make_checkpoints(std::size_t count, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<Checkpoint> out;
  std::uint32_t doc = 0;
  std::uint64_t byte = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t docs = 1 + rng() % 300;
    const std::uint64_t bytes = 1 + rng() % 40000;
    out.push_back({{doc, doc + docs}, {byte, byte + bytes}});
    doc += docs;
    byte += bytes;
  }
  return out;
}

std::vector<std::uint8_t> build(const std::vector<Checkpoint>& checkpoints) {
  SkipIndexBuilder builder;
  for (const Checkpoint& c : checkpoints) EXPECT_TRUE(builder.add_checkpoint(c).has_value());
  return std::move(builder).serialize();
}

SkipIndex load(const std::vector<std::uint8_t>& bytes) {
  auto index = SkipIndex::load(OwnedBytes(bytes));
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  return std::move(*index);
}

// An independent decoder of one layer's bytes: the checkpoint counts of its blocks.
std::vector<std::size_t> block_sizes(const OwnedBytes& layer) {
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  auto vint = [&] {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = layer[at++];
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b & 0x80) return v;
    }
  };
  while (at < layer.len()) {
    const std::uint64_t count = vint();
    vint();
    vint();
    for (std::uint64_t i = 0; i < 2 * count; ++i) vint();
    sizes.push_back(count);
  }
  return sizes;
}

std::vector<Checkpoint> collect(LayerCursor cursor) {
  std::vector<Checkpoint> out;
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

TEST(SkipIndexTest, LayerShapesFollowTheCheckpointCount) {
  struct Case {
    std::size_t checkpoints;
    std::vector<std::vector<std::size_t>> layers;  // block sizes, top layer first
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{1}}},
      {8, {{1}, {8}}},
      {9, {{2}, {8, 1}}},
      {64, {{1}, {8}, {8, 8, 8, 8, 8, 8, 8, 8}}},
      {65, {{2}, {8, 1}, {8, 8, 8, 8, 8, 8, 8, 8, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkpoints);
    const std::vector<Checkpoint> checkpoints = make_checkpoints(c.checkpoints);
    const SkipIndex index = load(build(checkpoints));
    ASSERT_EQ(index.num_layers(), c.layers.size());
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
      EXPECT_EQ(block_sizes(index.layer(i)), c.layers[i]) << "layer " << i;
    }
    EXPECT_EQ(collect(index.checkpoints()), checkpoints);
    // Every checkpoint of a higher layer covers exactly one checkpoint block below it.
    for (std::size_t i = 0; i + 1 < index.num_layers(); ++i) {
      const std::vector<Checkpoint> upper = collect(LayerCursor(index.layer(i)));
      ASSERT_FALSE(upper.empty());
      EXPECT_EQ(upper.front().byte_range.start, 0u);
      EXPECT_EQ(upper.back().byte_range.end, index.layer(i + 1).len());
      EXPECT_EQ(upper.back().doc_range.end, checkpoints.back().doc_range.end);
    }
  }
}

TEST(SkipIndexTest, SerializedBytes) {
  EXPECT_EQ(build({}), (std::vector<std::uint8_t>{0x80}));
  // One layer of 5 bytes: count 1, first doc 0, first byte 0, 5 documents, 120 bytes.
  EXPECT_EQ(build({{{0, 5}, {0, 120}}}),
            (std::vector<std::uint8_t>{0x81, 0x85, 0x81, 0x80, 0x80, 0x85, 0xF8}));
}

TEST(SkipIndexTest, LocateMatchesALinearSearch) {
  for (std::size_t n : {1, 7, 8, 9, 63, 64, 65, 600}) {
    SCOPED_TRACE(n);
    const std::vector<Checkpoint> checkpoints = make_checkpoints(n, static_cast<std::uint32_t>(n));
    const SkipIndex index = load(build(checkpoints));
    std::size_t block = 0;
    for (std::uint32_t doc = 0; doc < checkpoints.back().doc_range.end; ++doc) {
      if (doc >= checkpoints[block].doc_range.end) ++block;
      auto found = index.locate_checkpoint(doc);
      ASSERT_TRUE(found.has_value());
      ASSERT_EQ(*found, checkpoints[block]) << doc;
    }
    EXPECT_EQ(*index.locate_checkpoint(checkpoints.back().doc_range.end), std::nullopt);
    EXPECT_EQ(*index.locate_checkpoint(UINT32_MAX), std::nullopt);
  }
}

TEST(SkipIndexTest, EmptyIndexLocatesTheStartingCheckpoint) {
  const SkipIndex index = load(build({}));
  EXPECT_EQ(index.num_layers(), 0u);
  EXPECT_TRUE(collect(index.checkpoints()).empty());
  const Checkpoint start{{0, 1}, {0, 0}};
  EXPECT_EQ(*index.locate_checkpoint(0), start);
  EXPECT_EQ(*index.locate_checkpoint(5), start);
}

TEST(SkipIndexTest, CheckpointThatDoesNotFollowIsRefused) {
  SkipIndexBuilder builder;
  ASSERT_TRUE(builder.add_checkpoint({{0, 3}, {0, 100}}).has_value());
  EXPECT_FALSE(builder.add_checkpoint({{4, 6}, {100, 150}}).has_value());  // document gap
  EXPECT_FALSE(builder.add_checkpoint({{3, 6}, {90, 150}}).has_value());   // byte overlap
  ASSERT_TRUE(builder.add_checkpoint({{3, 6}, {100, 150}}).has_value());
  EXPECT_EQ(collect(load(std::move(builder).serialize()).checkpoints()).size(), 2u);
}

TEST(SkipIndexTest, DamagedBytes) {
  // A truncated layer table.
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{},
                                                 std::vector<std::uint8_t>{0x02},
                                                 {0x82, 0x85},
                                                 {0xFF, 0x81, 0x81}}) {
    auto index = SkipIndex::load(OwnedBytes(bytes));
    ASSERT_FALSE(index.has_value());
    ASSERT_NE(index.error().io_error(), nullptr);
    EXPECT_EQ((*index.error().io_error())->message, "Reach end of buffer while reading VInt");
    EXPECT_EQ((*index.error().io_error())->kind, wendrix_common::IoErrorKind::kInvalidData);
  }
  // Layer ends out of order or beyond the bytes.
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{0x82, 0x83, 0x81, 0, 0, 0}, {0x81, 0x90, 0x80}}) {
    auto index = SkipIndex::load(OwnedBytes(bytes));
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().kind(), WendrixError::Kind::kDataCorruption);
  }
  // A top checkpoint pointing past the bottom layer fails the lookup instead of reading on.
  // Top layer: one checkpoint of 5 documents whose block starts at byte 64 of the 5-byte bottom.
  const std::vector<std::uint8_t> bytes = {0x82, 0x85, 0x8A,               // 2 layers
                                           0x81, 0x80, 0xC0, 0x85, 0x85,   // top
                                           0x81, 0x80, 0x80, 0x85, 0x8A};  // bottom
  const SkipIndex index = load(bytes);
  auto located = index.locate_checkpoint(0);
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error().kind(), WendrixError::Kind::kDataCorruption);
}

TEST(SkipIndexTest, CursorStopsAtUndecodableBlocks) {
  const std::vector<Checkpoint> good = make_checkpoints(9);
  const SkipIndex index = load(build(good));
  const OwnedBytes bottom = index.layer(1);
  // Cut inside the second block: the first block's checkpoints still come out, then nothing.
  std::vector<std::uint8_t> cut(bottom.as_slice().begin(), bottom.as_slice().end() - 1);
  EXPECT_EQ(collect(LayerCursor(OwnedBytes(cut))),
            std::vector<Checkpoint>(good.begin(), good.begin() + 8));
  // A block that declares no checkpoint, a 32-bit value without a stop bit in 5 bytes, and a
  // count far beyond the bytes.
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{0x80, 0x80, 0x80},
        {0x81, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80},
        {0x7F, 0x7F, 0x7F, 0x8F, 0x80, 0x80, 0x81, 0x81}}) {
    EXPECT_TRUE(collect(LayerCursor(OwnedBytes(bytes))).empty());
  }
}

}  // namespace
}  // namespace wendrix::store
