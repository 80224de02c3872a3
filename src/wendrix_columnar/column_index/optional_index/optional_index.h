#pragma once
// A set of row ids out of num_rows, with rank and select, in blocks of 65536 rows.
//
//   VInt num_rows | payload of every non-empty block, in block order | 4-byte record per
//   non-empty block: u16 LE block id, u16 LE (set rows - 1) | u16 LE number of records
// A block of 1..5119 set rows is sparse: its in-block positions as u16 LE, increasing. A block
// of 5120 or more is dense: 1024 mini-blocks of 10 bytes, a u64 LE word (bit i = position
// m*64 + i) and a u16 LE count of the set rows in the earlier mini-blocks of the block.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wendrix_columnar/column_values/column_values.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

inline constexpr std::uint32_t kOptionalBlockRows = 65536;
inline constexpr std::uint32_t kDenseBlockThreshold = 5120;
inline constexpr std::uint32_t kMiniBlocks = 1024;
inline constexpr std::uint32_t kMiniBlockBytes = 10;
inline constexpr std::uint32_t kDenseBlockBytes = kMiniBlocks * kMiniBlockBytes;

struct OptionalBlockMeta {
  bool is_dense = false;
  std::uint16_t num_vals = 0;  // set rows of a sparse block
  std::uint32_t non_null_rows_before = 0;
  std::uint32_t start_byte_offset = 0;
};

class OptionalIndexSelectCursor;

class OptionalIndex {
 public:
  std::uint32_t num_rows() const { return num_rows_; }
  std::uint32_t num_non_null_rows() const { return num_non_null_rows_; }

  bool contains(RowId row) const;
  std::optional<std::uint32_t> rank_if_exists(RowId row) const;
  // Set rows below row; num_non_null_rows for row >= num_rows.
  std::uint32_t rank(RowId row) const;
  // rank < num_non_null_rows.
  RowId select(std::uint32_t rank) const;
  OptionalIndexSelectCursor select_cursor() const;

  const std::vector<OptionalBlockMeta>& block_metas() const { return *blocks_; }

  // Opens one serialized index; the result shares bytes. Damage is refused: records out of
  // order or past num_rows, payloads outside the block data, sparse positions that do not
  // increase or pass num_rows, dense blocks whose words and ranks disagree with their record.
  static wendrix_common::IoResult<OptionalIndex> open(const wendrix_common::OwnedBytes& bytes);

 private:
  friend class OptionalIndexSelectCursor;

  std::span<const std::uint8_t> payload(const OptionalBlockMeta& meta) const {
    return block_data_.as_slice().subspan(meta.start_byte_offset);
  }

  std::uint32_t num_rows_ = 0;
  std::uint32_t num_non_null_rows_ = 0;
  wendrix_common::OwnedBytes block_data_;
  std::shared_ptr<const std::vector<OptionalBlockMeta>> blocks_ =
      std::make_shared<const std::vector<OptionalBlockMeta>>();
};

inline wendrix_common::IoResult<OptionalIndex> open_optional_index(
    const wendrix_common::OwnedBytes& bytes) {
  return OptionalIndex::open(bytes);
}

// A forward-only select: ranks given to one cursor must not decrease. It reads the index it
// came from, which must outlive it.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex* index) : index_(index) {}
  RowId select(std::uint32_t rank);

 private:
  void seek(std::uint32_t rank);

  const OptionalIndex* index_;
  std::uint16_t current_block_id_ = 0;
  bool current_is_dense_ = false;
  std::uint16_t current_mini_block_ = 0;
  std::span<const std::uint8_t> payload_;
  std::uint32_t current_block_rank_start_ = 0;
  std::uint32_t next_block_rank_start_ = 0;  // 0: the first select always seeks
  std::uint32_t block_first_row_ = 0;
};

// Writes the serialized index of rows (strictly increasing, below num_rows).
wendrix_common::IoResult<void> serialize_optional_index(const Iterable<RowId>& rows,
                                                        std::uint32_t num_rows,
                                                        wendrix_common::Write& out);
// One block payload of 1 to 65536 strictly increasing positions: dense or sparse by the count.
wendrix_common::IoResult<void> serialize_optional_index_block(
    std::span<const std::uint16_t> positions, wendrix_common::Write& out);

}  // namespace wendrix_columnar
