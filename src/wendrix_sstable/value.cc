/*
 * Codes the values of one block as a run of LEB128 numbers. The range writer gathers boundaries
 * until the block's section is written and then starts afresh, so one object serves block after
 * block. Each load replaces what its reader held and returns the length of the section, which
 * tells the caller where the rest of the block begins.
 */
#include "wendrix_sstable/value.h"

#include <string>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_sstable/vint.h"

namespace wendrix_sstable::value {

void RangeValueWriter::write(const ByteRange& range) {
  // The first range gives both its ends, later ones only their end: [0, 5) and [5, 9) are kept as
  // 0, 5, 9.
  if (boundaries_.empty()) {
    boundaries_.push_back(range.start);
  } else if (boundaries_.back() != range.start) {
    base::stop_thread("assertion `left == right` failed\n  left: " +
                      std::to_string(boundaries_.back()) +
                      "\n right: " + std::to_string(range.start));
  }
  boundaries_.push_back(range.end);
}

void RangeValueWriter::write_block_values(std::vector<std::uint8_t>& out) {
  // The boundaries 0, 5, 9 are written as 3, 0, 5, 4. With no ranges the section is a single 0.
  vint::serialize_into_vec(boundaries_.size(), out);
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < boundaries_.size(); ++i) {
    vint::serialize_into_vec(i == 0 ? boundaries_[0] : boundaries_[i] - previous, out);
    previous = boundaries_[i];
  }
  // Forgetting the last boundary lets the next block start at any offset.
  boundaries_.clear();
}

IoResult<std::size_t> RangeValueReader::load(std::span<const std::uint8_t> bytes) {
  const std::size_t total = bytes.size();
  ranges_.clear();
  const std::uint64_t m = KV_TRY(vint::deserialize_read(bytes));
  if (m > 0) {
    // Every boundary takes at least one byte: a count beyond the block is damage.
    if (m > bytes.size()) {
      return std::unexpected(wendrix_common::IoError::invalid_data("sstable range count beyond block"));
    }
    // The count has been checked by now, so a damaged one cannot ask for a huge allocation; m > 0
    // keeps m - 1 from wrapping.
    ranges_.reserve(m - 1);
    std::uint64_t previous = KV_TRY(vint::deserialize_read(bytes));
    for (std::uint64_t i = 1; i < m; ++i) {
      const std::uint64_t delta = KV_TRY(vint::deserialize_read(bytes));
      ranges_.push_back({previous, previous + delta});
      previous += delta;
    }
  }
  // Each read moves the front of the span forward, so the difference is what was consumed.
  return total - bytes.size();
}

IoResult<std::size_t> IndexValueReader::load(std::span<const std::uint8_t> bytes) {
  const std::size_t total = bytes.size();
  addrs_.clear();
  const std::uint64_t n = KV_TRY(vint::deserialize_read(bytes));
  // The start offset is present even when the count is 0, so it is read unconditionally.
  std::uint64_t start = KV_TRY(vint::deserialize_read(bytes));
  // An entry takes two numbers of at least one byte each, so 5 remaining bytes can hold at most 2
  // entries.
  if (n > bytes.size() / 2) {
    return std::unexpected(wendrix_common::IoError::invalid_data("sstable address count beyond block"));
  }
  addrs_.reserve(n);
  std::uint64_t ordinal = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t len = KV_TRY(vint::deserialize_read(bytes));
    const std::uint64_t delta = KV_TRY(vint::deserialize_read(bytes));
    // With start 10, the pairs (4, 0) and (6, 3) give [10, 14) at ordinal 0 and [14, 20) at
    // ordinal 3.
    ordinal += delta;
    addrs_.push_back({{start, start + len}, ordinal});
    start += len;
  }
  return total - bytes.size();
}

}  // namespace wendrix_sstable::value
