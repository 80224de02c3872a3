/*
 * Stores a set of row ids in blocks of 65536 rows and converts between a row and its rank, the
 * number of set rows before it. A block is either a sorted list of u16 positions or, from
 * kDenseBlockThreshold rows on, a bitmap of 64-row mini-blocks that each carry a running rank. The
 * writer emits the row count, the block payloads, one record per non-empty block and the record
 * count; open reads the tail first, checks each payload and builds a block table that has entries
 * for empty blocks too. Lookups index that table directly and rely on the checks made by open. The
 * select cursor remembers its block and mini-block, so increasing ranks avoid a fresh scan.
 */
#include "wendrix_columnar/column_index/optional_index/optional_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_common/vint.h"

namespace wendrix_columnar {

using wendrix_common::Bytes;
using wendrix_common::IoError;
using wendrix_common::IoResult;
using wendrix_common::OwnedBytes;

namespace {

// Copies the bytes because p may be unaligned; the value is taken in host order, so the format's
// little-endian layout needs a little-endian host.
std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

struct MiniBlock {
  std::uint64_t word;
  // Set bits in the block before this word. At most 65472 rows precede the last 64, so a u16 is
  // enough even for a completely full block.
  std::uint16_t rank;
};
// Reads an eight-byte word followed by its two-byte rank. Nothing checks m, so callers must keep
// it below kMiniBlocks.
MiniBlock mini_block(std::span<const std::uint8_t> payload, std::uint32_t m) {
  const std::uint8_t* p = payload.data() + m * kMiniBlockBytes;
  return {load_u64(p), load_u16(p + 8)};
}

// Counts set bits strictly below bit, which must be under 64 for the shift to be defined. Word
// 0b1011 and bit 3 give mask 0b0111 and the result 2; bit 0 gives 0.
std::uint32_t popcount_below(std::uint64_t word, std::uint32_t bit) {
  return static_cast<std::uint32_t>(std::popcount(word & ((std::uint64_t{1} << bit) - 1)));
}

// The in-block index of the j-th set bit of word (j below its population count).
std::uint32_t select_in_word(std::uint64_t word, std::uint32_t j) {
  // Each step clears the lowest set bit, leaving the wanted one lowest: 0b1011 with j = 2 becomes
  // 0b1010, then 0b1000, and the answer is 3.
  for (std::uint32_t i = 0; i < j; ++i) word &= word - 1;
  return static_cast<std::uint32_t>(std::countr_zero(word));
}

// Index of the first sparse position >= q.
std::uint32_t lower_bound(std::span<const std::uint8_t> payload, std::uint32_t n, std::uint16_t q) {
  // Returns n when every position is below q, so a caller looking for an exact match must test the
  // result before loading from it.
  std::uint32_t lo = 0;
  std::uint32_t hi = n;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (load_u16(payload.data() + 2 * mid) < q) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The last mini-block from `from` on whose rank is <= j.
std::uint32_t find_mini_block(std::span<const std::uint8_t> payload, std::uint32_t from,
                              std::uint32_t j) {
  // Among mini-blocks of equal rank the last must win, since those before it are empty. With ranks
  // 0, 3, 3, 5 and j = 3 the walk stops at mini-block 2, which holds the bit.
  std::uint32_t m = from;
  while (m + 1 < kMiniBlocks && mini_block(payload, m + 1).rank <= j) ++m;
  return m;
}

IoError corrupt(std::string what) {
  return IoError::invalid_data("Corrupt optional index: " + std::move(what));
}

}  // namespace

bool OptionalIndex::contains(RowId row) const { return rank_if_exists(row).has_value(); }

std::optional<std::uint32_t> OptionalIndex::rank_if_exists(RowId row) const {
  // The high 16 bits name the block and the low 16 the position in it: row 65600 is block 1,
  // position 64, which in a dense block is mini-block 1, bit 0.
  const std::uint32_t block = row >> 16;
  if (block >= blocks_->size()) return std::nullopt;
  const OptionalBlockMeta& meta = (*blocks_)[block];
  const std::uint16_t q = static_cast<std::uint16_t>(row & 0xFFFF);
  const auto data = payload(meta);
  if (meta.is_dense) {
    const MiniBlock mb = mini_block(data, q >> 6);
    if (!((mb.word >> (q & 63)) & 1)) return std::nullopt;
    // Three counts add up to the rank: rows in earlier blocks, in earlier mini-blocks, and in
    // lower bits of this word.
    return meta.non_null_rows_before + mb.rank + popcount_below(mb.word, q & 63);
  }
  // An empty block is stored as sparse with num_vals 0, so the search returns 0 and the test below
  // fails without reading the payload.
  const std::uint32_t i = lower_bound(data, meta.num_vals, q);
  if (i < meta.num_vals && load_u16(data.data() + 2 * i) == q) {
    return meta.non_null_rows_before + i;
  }
  return std::nullopt;
}

// Counts set rows strictly before row, whether or not row itself is set, so it suits both ends of
// a range. With rows {0, 2} out of 3, ranks 1 and 2 are both 1, and rank(3) is 2.
std::uint32_t OptionalIndex::rank(RowId row) const {
  if (row >= num_rows_) return num_non_null_rows_;
  const std::uint32_t block = row >> 16;
  if (block >= blocks_->size()) return num_non_null_rows_;
  const OptionalBlockMeta& meta = (*blocks_)[block];
  const std::uint16_t q = static_cast<std::uint16_t>(row & 0xFFFF);
  const auto data = payload(meta);
  if (meta.is_dense) {
    const MiniBlock mb = mini_block(data, q >> 6);
    return meta.non_null_rows_before + mb.rank + popcount_below(mb.word, q & 63);
  }
  return meta.non_null_rows_before + lower_bound(data, meta.num_vals, q);
}

namespace {
// The block holding rank k, scanning from `from`: the one before the first whose count of
// earlier rows exceeds k, or the last.
std::uint32_t block_of_rank(const std::vector<OptionalBlockMeta>& blocks, std::uint32_t from,
                            std::uint32_t k) {
  // An empty block has the same earlier count as the block after it, so going one back from the
  // first larger count lands on the non-empty one. Counts 0, 5, 5, 9 with k = 5 give block 2, not
  // the empty block 1.
  for (std::uint32_t b = from; b < blocks.size(); ++b) {
    if (blocks[b].non_null_rows_before > k) return b == 0 ? 0 : b - 1;
  }
  return blocks.empty() ? 0 : static_cast<std::uint32_t>(blocks.size() - 1);
}
}  // namespace

// The inverse of rank for set rows: finds the block, then the position within it. A rank outside
// the set is a caller error and stops the thread.
RowId OptionalIndex::select(std::uint32_t k) const {
  if (k >= num_non_null_rows_) {
    base::stop_thread("select of rank " + std::to_string(k) + " in an optional index of " +
                      std::to_string(num_non_null_rows_) + " rows");
  }
  const std::uint32_t block = block_of_rank(*blocks_, 0, k);
  const OptionalBlockMeta& meta = (*blocks_)[block];
  const std::uint32_t j = k - meta.non_null_rows_before;
  const auto data = payload(meta);
  const RowId first_row = block * kOptionalBlockRows;
  if (!meta.is_dense) return first_row + load_u16(data.data() + 2 * j);
  const std::uint32_t m = find_mini_block(data, 0, j);
  const MiniBlock mb = mini_block(data, m);
  return first_row + m * 64 + select_in_word(mb.word, j - mb.rank);
}

// The cursor works through a pointer to this index, so the index must outlive it.
OptionalIndexSelectCursor OptionalIndex::select_cursor() const {
  return OptionalIndexSelectCursor(this);
}

void OptionalIndexSelectCursor::seek(std::uint32_t k) {
  const auto& blocks = *index_->blocks_;
  // The scan starts at the current block and so only moves forward; select has already refused
  // ranks that lie before that block.
  const std::uint32_t block = block_of_rank(blocks, current_block_id_, k);
  const OptionalBlockMeta& meta = blocks[block];
  current_block_id_ = static_cast<std::uint16_t>(block);
  current_block_rank_start_ = meta.non_null_rows_before;
  // The last block has no successor, so the largest u32 stands in as a bound and keeps select from
  // seeking further.
  next_block_rank_start_ = block + 1 < blocks.size() ? blocks[block + 1].non_null_rows_before
                                                     : std::uint32_t{0xFFFFFFFF};
  block_first_row_ = block * kOptionalBlockRows;
  current_is_dense_ = meta.is_dense;
  // The mini-block number belongs to the block being left, so it starts over with the new payload.
  current_mini_block_ = 0;
  payload_ = index_->payload(meta);
}

RowId OptionalIndexSelectCursor::select(std::uint32_t k) {
  if (k >= index_->num_non_null_rows_ || k < current_block_rank_start_) {
    base::stop_thread(
        "select cursor given rank " + std::to_string(k) +
        (k < current_block_rank_start_ ? " after a higher rank" : " past the set's rows"));
  }
  // Stays in the current block while the rank falls inside it. Ranks may even go down there, but
  // not below the block's first rank.
  if (k >= next_block_rank_start_) seek(k);
  const std::uint32_t j = k - current_block_rank_start_;
  if (!current_is_dense_) return block_first_row_ + load_u16(payload_.data() + 2 * j);
  // A lower rank inside the same block restarts the mini-block walk instead of underflowing.
  const std::uint32_t from =
      mini_block(payload_, current_mini_block_).rank <= j ? current_mini_block_ : 0;
  const std::uint32_t m = find_mini_block(payload_, from, j);
  current_mini_block_ = static_cast<std::uint16_t>(m);
  const MiniBlock mb = mini_block(payload_, m);
  return block_first_row_ + m * 64 + select_in_word(mb.word, j - mb.rank);
}

IoResult<OptionalIndex> OptionalIndex::open(const OwnedBytes& bytes) {
  Bytes all = bytes.as_slice();
  if (all.size() < 2) return std::unexpected(corrupt("shorter than its record count"));
  // The record count sits in the last two bytes, so reading starts from the end; the records lie
  // just before it.
  const std::uint16_t num_records = load_u16(all.data() + all.size() - 2);
  Bytes front = all.first(all.size() - 2);
  const std::uint32_t num_rows =
      static_cast<std::uint32_t>(KV_TRY(wendrix_common::VInt::deserialize(front)).value);
  const std::size_t records_len = std::size_t{num_records} * 4;
  if (records_len > front.size()) {
    return std::unexpected(corrupt(std::to_string(num_records) + " records do not fit"));
  }
  // Deserializing the row count has shortened front, and the difference gives the bytes it took.
  // For an 11-byte index with a one-byte row count and one record, front is 8, so data starts at 1
  // and is 4 bytes long.
  const std::size_t data_start = all.size() - 2 - front.size();
  const std::size_t data_len = front.size() - records_len;
  const std::uint8_t* records = front.data() + data_len;

  OptionalIndex index;
  index.num_rows_ = num_rows;
  index.block_data_ = KV_TRY(bytes.slice({data_start, data_start + data_len}));
  // Rounds up in 64 bits, since the addition could overflow 32 bits near the largest row count.
  // 140000 rows need 3 blocks.
  const std::uint64_t num_blocks =
      (std::uint64_t{num_rows} + kOptionalBlockRows - 1) / kOptionalBlockRows;
  auto blocks = std::make_shared<std::vector<OptionalBlockMeta>>();
  blocks->reserve(num_blocks);
  std::uint64_t running_count = 0;
  std::uint64_t running_offset = 0;
  const auto data = index.block_data_.as_slice();
  for (std::uint32_t r = 0; r < num_records; ++r) {
    const std::uint32_t block = load_u16(records + 4 * r);
    // The count is stored less one so that a full block of 65536 fits in a u16; a record therefore
    // cannot describe an empty block.
    const std::uint32_t n = std::uint32_t{load_u16(records + 4 * r + 2)} + 1;
    // The table size is the lowest block number still allowed, so this refuses repeated and
    // descending blocks as well as those past the row count.
    if (block < blocks->size() || block >= num_blocks) {
      return std::unexpected(corrupt("block " + std::to_string(block) + " out of order"));
    }
    // Fills gaps with empty entries so that row >> 16 stays a valid table index. They carry the
    // running count, which rank returns for rows inside them.
    while (blocks->size() < block) {
      blocks->push_back({false, 0, static_cast<std::uint32_t>(running_count),
                         static_cast<std::uint32_t>(running_offset)});
    }
    // The kind of block is not stored but derived from its count, so this threshold must match the
    // one used when writing.
    const bool dense = n >= kDenseBlockThreshold;
    const std::uint64_t payload_len = dense ? kDenseBlockBytes : 2 * n;
    if (running_offset + payload_len > data_len) {
      return std::unexpected(
          corrupt("payload of block " + std::to_string(block) + " runs past the block data"));
    }
    // The last block may be shorter, and positions past the row count are refused: with 70000
    // rows, block 1 has 4464.
    const std::uint64_t block_rows =
        std::min<std::uint64_t>(kOptionalBlockRows, num_rows - std::uint64_t{block} * 65536);
    const auto payload = data.subspan(running_offset, payload_len);
    if (dense) {
      std::uint32_t rank = 0;
      for (std::uint32_t m = 0; m < kMiniBlocks; ++m) {
        const MiniBlock mb = mini_block(payload, m);
        // The bits this mini-block may use: none past the end, all when it lies fully inside, else
        // the low ones. A block of 4464 rows allows 48 bits in mini-block 69. The full case stands
        // apart because shifting by 64 is undefined.
        const std::uint64_t allowed = m * 64 >= block_rows ? 0
                                      : block_rows - m * 64 >= 64
                                          ? ~std::uint64_t{0}
                                          : (std::uint64_t{1} << (block_rows - m * 64)) - 1;
        if (mb.rank != static_cast<std::uint16_t>(rank) || (mb.word & ~allowed) != 0) {
          return std::unexpected(corrupt("dense block " + std::to_string(block)));
        }
        rank += static_cast<std::uint32_t>(std::popcount(mb.word));
      }
      // The bitmap must hold as many rows as its record says, or the counts of all later blocks
      // would be off.
      if (rank != n) return std::unexpected(corrupt("dense block " + std::to_string(block)));
    } else {
      std::uint32_t previous = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t pos = load_u16(payload.data() + 2 * i);
        // Positions must strictly increase, as the binary search in lower_bound depends on it. The
        // first has no predecessor, so position 0 is valid there.
        if ((i > 0 && pos <= previous) || pos >= block_rows) {
          return std::unexpected(corrupt("sparse block " + std::to_string(block)));
        }
        previous = pos;
      }
    }
    // A dense block stores 0 for num_vals, since its count can reach 65536, which a u16 cannot
    // hold; dense lookups do not read the field.
    blocks->push_back({dense, static_cast<std::uint16_t>(dense ? 0 : n),
                       static_cast<std::uint32_t>(running_count),
                       static_cast<std::uint32_t>(running_offset)});
    running_count += n;
    running_offset += payload_len;
  }
  while (blocks->size() < num_blocks) {
    blocks->push_back({false, 0, static_cast<std::uint32_t>(running_count),
                       static_cast<std::uint32_t>(running_offset)});
  }
  // Fits in 32 bits, because the checks above keep each block's count within its number of rows.
  index.num_non_null_rows_ = static_cast<std::uint32_t>(running_count);
  index.blocks_ = std::move(blocks);
  return index;
}

// Writes one block's positions, which must be increasing; their number alone picks the sparse or
// dense form.
IoResult<void> serialize_optional_index_block(std::span<const std::uint16_t> positions,
                                              wendrix_common::Write& out) {
  if (positions.size() < kDenseBlockThreshold) {
    std::vector<std::uint8_t> buf(positions.size() * 2);
    std::memcpy(buf.data(), positions.data(), buf.size());  // little-endian host
    return out.write_all(buf);
  }
  std::vector<std::uint8_t> buf;
  buf.reserve(kDenseBlockBytes);
  auto put = [&buf](std::uint64_t word, std::uint16_t rank) {
    std::uint8_t mb[kMiniBlockBytes];
    std::memcpy(mb, &word, 8);
    std::memcpy(mb + 8, &rank, 2);
    buf.insert(buf.end(), mb, mb + kMiniBlockBytes);
  };
  std::uint32_t current = 0;
  std::uint64_t word = 0;
  std::uint32_t rank = 0;
  for (std::uint16_t p : positions) {
    const std::uint32_t m = p >> 6;
    if (m > current) {
      // The rank is written before this word's bits are added, because it counts only earlier
      // mini-blocks. Positions 3 and then 200 write mini-block 0 with rank 0, empty ones 1 and 2
      // with rank 1, then bit 8 of mini-block 3.
      put(word, static_cast<std::uint16_t>(rank));
      rank += static_cast<std::uint32_t>(std::popcount(word));
      for (std::uint32_t skip = current + 1; skip < m; ++skip)
        put(0, static_cast<std::uint16_t>(rank));
      current = m;
      word = 0;
    }
    word |= std::uint64_t{1} << (p & 63);
  }
  // The loop writes a word only when a later one begins, so the last is written here. Empty
  // mini-blocks then pad the payload to its fixed size.
  put(word, static_cast<std::uint16_t>(rank));
  rank += static_cast<std::uint32_t>(std::popcount(word));
  while (buf.size() < kDenseBlockBytes) put(0, static_cast<std::uint16_t>(rank));
  return out.write_all(buf);
}

// Rows must come in increasing order, since a block is closed as soon as a row of another block
// appears. Payloads go out as blocks close, so a later failure leaves partial output in out.
IoResult<void> serialize_optional_index(const Iterable<RowId>& rows, std::uint32_t num_rows,
                                        wendrix_common::Write& out) {
  KV_TRY(wendrix_common::VInt{num_rows}.serialize(out));
  std::vector<std::uint32_t> records;
  std::vector<std::uint16_t> positions;
  std::uint32_t current_block = 0;
  auto flush = [&]() -> IoResult<void> {
    // Nothing is pending when the first row lies beyond block 0, and no record is made for the
    // skipped block.
    if (positions.empty()) return {};
    KV_TRY(serialize_optional_index_block(positions, out));
    // The block sits in the low half so that it comes first in little-endian bytes. Two rows in
    // block 0 give 0x00010000, written as 00 00 01 00.
    records.push_back(((static_cast<std::uint32_t>(positions.size()) - 1) << 16) | current_block);
    positions.clear();
    return {};
  };
  auto it = rows.boxed_iter();
  while (auto row = it->next()) {
    const std::uint32_t block = *row >> 16;
    if (block != current_block) {
      KV_TRY(flush());
      current_block = block;
    }
    positions.push_back(static_cast<std::uint16_t>(*row & 0xFFFF));
  }
  // No further block change closes the last block, so it is flushed here.
  KV_TRY(flush());
  // The record count is a u16: more non-empty blocks than that cannot be written faithfully.
  if (records.size() > 0xFFFF) {
    return std::unexpected(IoError(wendrix_common::IoErrorKind::kInvalidInput,
                                   "An optional index holds at most 65535 non-empty blocks"));
  }
  for (std::uint32_t record : records) {
    std::uint8_t b[4];
    std::memcpy(b, &record, 4);
    KV_TRY(out.write_all(b));
  }
  const std::uint16_t count = static_cast<std::uint16_t>(records.size());
  std::uint8_t b[2];
  std::memcpy(b, &count, 2);
  return out.write_all(b);
}

}  // namespace wendrix_columnar
