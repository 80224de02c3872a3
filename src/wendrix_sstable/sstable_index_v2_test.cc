// Version-2 tables are read, never written: the test builds one by hand from a version-3 table,
// keeping its data blocks and replacing the index by an embedded table of block addresses.

#include <gtest/gtest.h>

#include "wendrix_fst/regex/regex.h"
#include "wendrix_sstable/dictionary.h"
#include "wendrix_sstable/test_util.h"

namespace wendrix_sstable {
namespace {

using testing::Bytes;

// The block-address coding of a version-2 index block.
class IndexValueWriter {
 public:
  using Value = BlockAddr;
  void write(const BlockAddr& a) { addrs_.push_back(a); }
  void write_block_values(std::vector<std::uint8_t>& out) {
    vint::serialize_into_vec(addrs_.size(), out);
    vint::serialize_into_vec(addrs_.empty() ? 0 : addrs_[0].byte_range.start, out);
    std::uint64_t previous_ord = 0;
    for (const auto& a : addrs_) {
      vint::serialize_into_vec(a.byte_range.end - a.byte_range.start, out);
      vint::serialize_into_vec(a.first_ordinal - previous_ord, out);
      previous_ord = a.first_ordinal;
    }
    addrs_.clear();
  }

 private:
  std::vector<BlockAddr> addrs_;
};

Bytes as_v2(const Bytes& v3, const std::vector<BlockMeta>& blocks) {
  const std::uint64_t index_offset = testing::le64_at(v3, v3.size() - 20);
  const std::uint64_t term_count = testing::le64_at(v3, v3.size() - 12);
  Bytes out(v3.begin(), v3.begin() + index_offset);
  Writer<IndexValueWriter> index(std::make_unique<wendrix_common::VecWriter>());
  for (const auto& b : blocks) EXPECT_TRUE(index.insert(b.block_key, b.block_addr).has_value());
  const Bytes index_table = testing::finish(std::move(index));
  // Only its blocks and end marker: a version-2 reader stops at the marker.
  const std::uint64_t embedded_end = testing::le64_at(index_table, index_table.size() - 20);
  out.insert(out.end(), index_table.begin(), index_table.begin() + embedded_end);
  for (std::uint64_t v : {index_offset, term_count}) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  out.insert(out.end(), {2, 0, 0, 0});
  return out;
}

TEST(SSTableIndexV2, ReadsLikeTheVersion3Table) {
  const auto keys = testing::numbered_keys(20000);
  const Bytes v3 = testing::void_table(keys);
  const auto d3 = testing::open_dict<VoidSSTable>(v3);
  // The block metas as the version-3 index knows them.
  std::vector<BlockMeta> blocks;
  wendrix_fst::raw::StreamWithState<wendrix_fst::MatchAll> s(
      std::get<sstable_index_v3::SSTableIndexV3>(d3.index().form()).fst, {}, {}, {}, false);
  while (auto item = s.next()) {
    blocks.push_back({{item->first.begin(), item->first.end()}, *d3.index().get_block(item->second)});
  }
  ASSERT_GT(blocks.size(), 10u);
  const auto d2 = testing::open_dict<VoidSSTable>(as_v2(v3, blocks));
  ASSERT_TRUE(std::holds_alternative<sstable_index_v2::SSTableIndex>(d2.index().form()));
  ASSERT_EQ(std::get<sstable_index_v2::SSTableIndex>(d2.index().form()).blocks.size(), blocks.size());
  Bytes a, b;
  for (std::uint64_t o = 0; o < keys.size(); o += 97) {
    ASSERT_TRUE(d2.ord_to_term(o, a).value());
    ASSERT_EQ(a, keys[o]);
    ASSERT_EQ(d2.term_ord_or_next(keys[o]).value(), OrdLookup::found(o));
  }
  EXPECT_EQ(d2.term_ord_or_next("z").value(), OrdLookup::next(UINT64_MAX));
  const auto r = wendrix_fst::regex::Regex::with_size_limit(1 << 20, "k0+12.*").value();
  auto s2 = d2.stream_builder(r).into_stream().value();
  auto s3 = d3.stream_builder(r).into_stream().value();
  std::size_t n = 0;
  while (s3.advance()) {
    ASSERT_TRUE(s2.advance());
    ASSERT_TRUE(std::ranges::equal(s2.current_key(), s3.current_key()));
    ASSERT_EQ(s2.current_ordinal(), s3.current_ordinal());
    ++n;
  }
  EXPECT_FALSE(s2.advance());
  EXPECT_GT(n, 100u);
  // A damaged version-2 index is corruption.
  Bytes damaged = as_v2(v3, blocks);
  const std::uint64_t index_offset = testing::le64_at(damaged, damaged.size() - 20);
  damaged[index_offset] = 0xFF;  // the first length word now claims far too much
  const auto bad = Dictionary<VoidSSTable>::open(wendrix_common::FileSlice::from_vec(damaged));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "SSTable corruption");
}

}  // namespace
}  // namespace wendrix_sstable
