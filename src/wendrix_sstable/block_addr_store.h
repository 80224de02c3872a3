#pragma once
// The block address store of a version-3 index: block number -> BlockAddr, and key ordinal ->
// block. Blocks go in groups of 128; each group keeps its first block's address and two fitted
// lines (byte start, first ordinal) and bit-packs only the deviations from them.
//
//   u64 M | M bytes: one 36-byte record per group | packed data of all groups
//
// Record, little-endian:
//   0 u64 data_offset (within the packed data) | 8 u64 ref_byte_start | 16 u64 ref_ordinal
//  24 u32 start_slope | 28 u32 ordinal_slope | 32 u8 ordinal_num_bits | 33 u8 start_num_bits
//  34 u16 block_count_minus_one
//
// Packed data of a group of n blocks, least significant bit first, padded to a byte:
//   for i = 1..n-1: s_i - i*start_slope + start_shift   (start_num_bits)
//                   o_i - i*ordinal_slope + ordinal_shift (ordinal_num_bits)
//   then            e - n*start_slope + start_shift       (start_num_bits)
// where s_i, o_i are relative to the references, e is the last block's end, and
// shift = 2^(num_bits - 1). Arithmetic wraps at 64 bits.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_common/writer.h"
#include "wendrix_sstable/value.h"

namespace wendrix_sstable::sstable_index_v3 {

inline constexpr std::size_t kStoreBlockLen = 128;
inline constexpr std::size_t kRecordLen = 36;
inline constexpr unsigned kMaxNumBits = 56;

// The line through points (i, v_i), i = 1..N, and the width that holds every deviation from it
// with its sign shift.
std::pair<std::uint32_t, std::uint8_t> fit_slope(std::span<const std::uint64_t> values);

struct BlockAddrBlockMetadata {
  std::uint64_t data_offset = 0;
  std::uint64_t ref_byte_start = 0;
  std::uint64_t ref_ordinal = 0;
  std::uint32_t start_slope = 0;
  std::uint32_t ordinal_slope = 0;
  std::uint8_t ordinal_num_bits = 0;
  std::uint8_t start_num_bits = 0;
  std::uint16_t block_count_minus_one = 0;

  void serialize_into(std::vector<std::uint8_t>& out) const;
  static BlockAddrBlockMetadata deserialize(std::span<const std::uint8_t> b);
  // Bytes of packed data the group needs.
  std::uint64_t packed_len() const;
};

// The address of inner block k, or nothing beyond the group or its data. Widths must be at most
// 56 bits (the store checks this when opened).
std::optional<BlockAddr> deserialize_block_addr(const BlockAddrBlockMetadata& meta,
                                                std::span<const std::uint8_t> data, std::size_t k);

class BlockAddrStoreWriter {
 public:
  BlockAddrStoreWriter() { pending_.reserve(kStoreBlockLen); }

  // Addresses in block order.
  IoResult<void> write_block_meta(const BlockAddr& addr);
  IoResult<void> flush_block();
  IoResult<void> write_to(wendrix_common::Write& out);

 private:
  std::vector<std::uint8_t> meta_bytes_;
  std::vector<std::uint8_t> data_bytes_;
  std::vector<BlockAddr> pending_;
};

class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  // Refuses (InvalidData) a metadata length beyond the store, a record whose data lies outside
  // the packed data, and widths above 56 bits.
  static IoResult<BlockAddrStore> open(wendrix_common::OwnedBytes bytes);

  std::size_t num_groups() const { return meta_.len() / kRecordLen; }
  std::optional<BlockAddr> get(std::uint64_t block) const;
  // The block holding the ordinal; an ordinal beyond the last key gives the last block.
  std::pair<std::uint64_t, BlockAddr> binary_search_ord(std::uint64_t ordinal) const;

 private:
  BlockAddrBlockMetadata record(std::size_t g) const {
    return BlockAddrBlockMetadata::deserialize(meta_.as_slice().subspan(g * kRecordLen));
  }
  std::span<const std::uint8_t> group_data(const BlockAddrBlockMetadata& m) const {
    return data_.as_slice().subspan(m.data_offset);
  }

  wendrix_common::OwnedBytes meta_;
  wendrix_common::OwnedBytes data_;
};

}  // namespace wendrix_sstable::sstable_index_v3
