/*
 * Opens a table by reading its 20-byte footer, splitting block data from index at the offset found
 * there, and loading the index in the form the version asks for. The index is checked against the
 * data length before the table is returned. read_block_runs() fetches the raw chunks for a chosen
 * set of blocks, ready for a BlockReader to decode.
 */
#include "wendrix_sstable/dictionary.h"

#include <endian.h>

#include <cstring>

namespace wendrix_sstable {
namespace {

using wendrix_common::IoError;

// Builds the number byte by byte, so neither alignment nor host byte order matters: 01 02 followed
// by six zero bytes gives 1 + 2 * 256 = 513.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// Every block of the index must lie inside the data: checked once here, so lookups never
// meet an address outside it.
bool blocks_are_inside(const SSTableIndex& index, std::uint64_t data_len) {
  bool ok = true;
  index.for_each_block_from(0, UINT64_MAX, [&](std::uint64_t, const BlockAddr& a) {
    // ok holds only the latest block's verdict, so the walk has to stop at the first false.
    ok = a.byte_range.start <= a.byte_range.end && a.byte_range.end <= data_len;
    return ok;
  });
  return ok;
}

}  // namespace

IoResult<OpenedTable> open_table(const wendrix_common::FileSlice& slice) {
  if (slice.len() < 20) return std::unexpected(IoError::unexpected_eof());
  auto [body, footer_slice] = KV_TRY(slice.split_from_end(20));
  const auto footer = KV_TRY(footer_slice.read_bytes());
  const std::uint64_t index_offset = le64(footer.data());
  const std::uint64_t term_count = le64(footer.data() + 8);
  std::uint32_t version;
  std::memcpy(&version, footer.data() + 16, 4);
  version = le32toh(version);
  if (version != 2 && version != 3) {
    return std::unexpected(IoError::other(
        "Unsupported sstable version, expected one of [2, 3], found " + std::to_string(version)));
  }
  // Must precede the split: a 100-byte slice has an 80-byte body, so offset 60 gives 60 bytes of
  // data and 20 of index, while 81 is refused.
  if (index_offset > body.len()) return std::unexpected(sstable_corruption());
  auto [data, index_slice] = KV_TRY(body.split(index_offset));
  auto index_bytes = KV_TRY(index_slice.read_bytes());
  std::optional<SSTableIndex> index;
  if (version == 2) {
    auto v2 = sstable_index_v2::SSTableIndex::load(std::move(index_bytes));
    if (!v2) return std::unexpected(sstable_corruption());
    index.emplace(std::move(*v2));
  } else {
    if (index_bytes.len() < 8) return std::unexpected(sstable_corruption());
    const std::uint64_t fst_length = le64(index_bytes.data() + index_bytes.len() - 8);
    // A zero length selects the form without a stored index structure: one block with first
    // ordinal 0 covers all the data.
    if (fst_length == 0) {
      index.emplace(sstable_index_v3::SingleBlock{{{0, index_offset}, 0}});
    } else {
      auto rest = KV_TRY(index_bytes.slice({0, index_bytes.len() - 8}));
      auto v3 = sstable_index_v3::SSTableIndexV3::load(std::move(rest), fst_length);
      if (!v3) return std::unexpected(sstable_corruption());
      index.emplace(std::move(*v3));
    }
  }
  if (!blocks_are_inside(*index, index_offset)) return std::unexpected(sstable_corruption());
  return OpenedTable{std::move(data), std::move(*index), term_count};
}

IoResult<std::vector<wendrix_common::OwnedBytes>> read_block_runs(
    const wendrix_common::FileSlice& data, std::vector<std::pair<std::uint64_t, BlockAddr>> blocks,
    std::uint64_t first, std::uint64_t last) {
  std::vector<wendrix_common::BlockRunReader::Block> list;
  list.reserve(blocks.size());
  for (const auto& [n, a] : blocks) list.push_back({n, a.byte_range});
  auto slot = std::make_shared<std::optional<IoError>>();
  wendrix_common::BlockRunReader runs(wendrix_common::BlockRunReader::from_list(std::move(list)),
                                      first, last, false, 0, data, slot);
  std::vector<wendrix_common::OwnedBytes> chunks;
  while (auto run = runs.next()) chunks.push_back(std::move(*run));
  // An error left in the slot discards the chunks gathered so far, so a partial list is not taken
  // for a complete one.
  if (*slot) return std::unexpected(std::move(**slot));
  return chunks;
}

}  // namespace wendrix_sstable
