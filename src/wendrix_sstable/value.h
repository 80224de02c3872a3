#pragma once
// The values section at the start of every block body, one coding per table kind:
//   void:   nothing
//   range:  LEB128 m, the first of m boundaries, then m - 1 LEB128 differences; range i of the
//           block is [boundary i, boundary i + 1), so a block's ranges are contiguous
//   index:  (version-2 indexes only, read never written) LEB128 n, LEB128 s, then n pairs
//           LEB128 length, LEB128 ordinal delta; entry i is [s_i, s_i + length_i) with
//           s_{i+1} = s_i + length_i, first ordinal = sum of deltas 0..i

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "wendrix_common/file_handle.h"
#include "wendrix_common/io_error.h"

namespace wendrix_sstable {

using wendrix_common::ByteRange;
using wendrix_common::IoResult;

struct BlockAddr {
  ByteRange byte_range;
  std::uint64_t first_ordinal = 0;
  friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};

struct BlockMeta {
  std::vector<std::uint8_t> block_key;
  BlockAddr block_addr;
};

struct VoidValue {
  friend bool operator==(VoidValue, VoidValue) { return true; }
};

namespace value {

class VoidValueWriter {
 public:
  using Value = VoidValue;
  void write(VoidValue) {}
  void write_block_values(std::vector<std::uint8_t>&) {}
};

class RangeValueWriter {
 public:
  using Value = ByteRange;
  // Ranges of one block must be contiguous; a gap is a caller contract violation.
  void write(const ByteRange& range);
  void write_block_values(std::vector<std::uint8_t>& out);

 private:
  std::vector<std::uint64_t> boundaries_;
};

// Readers decode a values section from the front of a block body and say how many bytes it
// took; size() bounds the keys a block may hold.
class VoidValueReader {
 public:
  using Value = VoidValue;
  IoResult<std::size_t> load(std::span<const std::uint8_t>) { return 0; }
  VoidValue value_at(std::size_t) const { return {}; }
  std::size_t size() const { return std::numeric_limits<std::size_t>::max(); }
};

class RangeValueReader {
 public:
  using Value = ByteRange;
  IoResult<std::size_t> load(std::span<const std::uint8_t> bytes);
  const ByteRange& value_at(std::size_t i) const { return ranges_[i]; }
  std::size_t size() const { return ranges_.size(); }

 private:
  std::vector<ByteRange> ranges_;
};

class IndexValueReader {
 public:
  using Value = BlockAddr;
  IoResult<std::size_t> load(std::span<const std::uint8_t> bytes);
  const BlockAddr& value_at(std::size_t i) const { return addrs_[i]; }
  std::size_t size() const { return addrs_.size(); }

 private:
  std::vector<BlockAddr> addrs_;
};

}  // namespace value
}  // namespace wendrix_sstable
