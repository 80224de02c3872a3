/*
 * Checks reading, refusing and intersecting live-document sets. The reading tests use hand-written
 * bytes, a 4-byte little-endian document count followed by 8-byte words, so the stored layout
 * itself is pinned. The intersection checks build their sets from lists of deleted documents and
 * compare counts as well as single documents.
 */
#include "wendrix/fastfield/alive_bitset.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/thread.h"

namespace wendrix::fastfield {
namespace {

using wendrix_common::OwnedBytes;

TEST(AliveBitSetTest, ReadsTheStoredSetOfADeleteFile) {
  // max_value 10, one word: documents 0, 2, 9 alive (bits 0, 2 of byte 0 and bit 1 of byte 1).
  const std::vector<std::uint8_t> stored = {10, 0, 0, 0, 0x05, 0x02, 0, 0, 0, 0, 0, 0};
  auto alive = AliveBitSet::open(OwnedBytes(stored));
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->max_value(), 10u);
  EXPECT_EQ(alive->num_alive_docs(), 3u);
  std::vector<std::uint32_t> live;
  for (std::uint32_t d = 0; d < 10; ++d) {
    if (alive->is_alive(d)) live.push_back(d);
    EXPECT_NE(alive->is_alive(d), alive->is_deleted(d));
  }
  EXPECT_EQ(live, (std::vector<std::uint32_t>{0, 2, 9}));
}

TEST(AliveBitSetTest, BytesThatHoldNoSetAreRefused) {
  // In turn: two bytes cannot hold the header; 65 documents need two words but one follows; 8
  // documents need a whole word but only three bytes of it are there.
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{1, 0},
                                                 {65, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0},
                                                 {8, 0, 0, 0, 1, 2, 3}}) {
    EXPECT_FALSE(AliveBitSet::open(OwnedBytes(bytes)).has_value());
  }
}

TEST(AliveBitSetTest, SegmentDeleteFilesMustFitTheSegment) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint32_t max_doc;
    bool opens;
  };
  // The refused cases each break one rule of open_for_segment. In the case with a bit past the
  // end, 0x06 in byte 1 sets bits 9 and 10, and for 10 documents the last valid bit is 9. The
  // extra word makes 20 bytes where 12 are expected.
  const std::vector<Case> cases = {
      {"fits", {10, 0, 0, 0, 0x05, 0x02, 0, 0, 0, 0, 0, 0}, 10, true},
      {"no documents", {0, 0, 0, 0}, 0, true},
      {"other document count", {10, 0, 0, 0, 0x05, 0x02, 0, 0, 0, 0, 0, 0}, 11, false},
      {"partial word", {10, 0, 0, 0, 0x05, 0x02, 0, 0}, 10, false},
      {"extra word", {10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 10, false},
      {"bit past the end", {10, 0, 0, 0, 0x05, 0x06, 0, 0, 0, 0, 0, 0}, 10, false},
      {"no header", {1, 0}, 1, false},
  };
  for (const auto& c : cases) {
    auto alive = AliveBitSet::open_for_segment(OwnedBytes(c.bytes), c.max_doc);
    ASSERT_EQ(alive.has_value(), c.opens) << c.what;
    if (!alive) {
      EXPECT_EQ(alive.error().kind(), WendrixError::Kind::kDataCorruption) << c.what;
    } else {
      EXPECT_EQ(alive->max_value(), c.max_doc);
    }
  }
  // All alive: the count is the size, and a set intersected with itself stays the same.
  const AliveBitSet all = AliveBitSet::for_test_from_deleted_docs({}, 130);
  // 130 documents fill two words and two bits of a third, so this count also shows that the unused
  // tail bits are not set.
  EXPECT_EQ(all.num_alive_docs(), 130u);
  const AliveBitSet same = intersect_alive_bitsets(all, all);
  EXPECT_EQ(same.num_alive_docs(), 130u);
  for (std::uint32_t d = 0; d < 130; ++d) EXPECT_TRUE(same.is_alive(d));
}

TEST(AliveBitSetTest, IntersectionKeepsDocumentsAliveInBoth) {
  const AliveBitSet a = AliveBitSet::for_test_from_deleted_docs({1, 5, 70}, 100);
  const AliveBitSet b = AliveBitSet::for_test_from_deleted_docs({2, 5, 99}, 100);
  EXPECT_EQ(a.num_alive_docs(), 97u);
  const AliveBitSet both = intersect_alive_bitsets(a, b);
  // The deleted documents are the union {1, 2, 5, 70, 99}. Document 5 is deleted in both sets but
  // counts once, so 100 - 5 = 95 stay alive.
  EXPECT_EQ(both.num_alive_docs(), 95u);
  for (std::uint32_t d : {1u, 2u, 5u, 70u, 99u}) EXPECT_TRUE(both.is_deleted(d)) << d;
  EXPECT_TRUE(both.is_alive(0));
  const AliveBitSet other_size = AliveBitSet::for_test_from_deleted_docs({}, 64);
  // A size mismatch goes through base::stop_thread, which a caller sees as a ThreadStop exception
  // and not as an error result.
  EXPECT_THROW((void)intersect_alive_bitsets(a, other_size), base::ThreadStop);
}

}  // namespace
}  // namespace wendrix::fastfield
