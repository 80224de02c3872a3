#pragma once
// Reads a term's position deltas (positions/serializer.h) by absolute index. Fastest when asked
// for non-decreasing indexes; an index before the current anchor restarts from the beginning.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "wendrix_bitpacker/bitpacker4x.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix::positions {

class PositionReader {
 public:
  static constexpr std::uint64_t kNoBlock = (std::uint64_t{1} << 63) - 1;

  static wendrix_common::IoResult<PositionReader> open(wendrix_common::OwnedBytes bytes);

  // Fills out with the deltas from index on. False (and nothing trustworthy in out) when the
  // data is damaged; status() then tells why.
  bool read(std::uint64_t index, std::span<std::uint32_t> out);
  wendrix_common::IoResult<void> status() const;
  // False, and the reader damaged, when len values from index cannot all exist.
  bool check_range(std::uint64_t index, std::uint64_t len);

  std::uint64_t anchor() const { return anchor_; }
  // No term holds more positions than its bytes can code: 128 per width byte plus one per
  // remaining byte.
  std::uint64_t max_positions() const {
    return 128 * std::uint64_t{initial_widths_.size()} + initial_positions_.size();
  }

 private:
  PositionReader() = default;
  void reset();
  bool advance_blocks(std::uint64_t k);
  bool load_block(std::uint64_t r);
  bool fail(std::string message);

  wendrix_common::OwnedBytes bytes_;
  std::span<const std::uint8_t> widths_;
  std::span<const std::uint8_t> positions_;
  std::span<const std::uint8_t> initial_widths_;
  std::span<const std::uint8_t> initial_positions_;
  std::uint32_t decoder_[128];
  std::size_t len_ = 0;
  std::uint64_t block_offset_ = kNoBlock;
  std::uint64_t anchor_ = 0;
  std::optional<std::string> damage_;
  wendrix_bitpacker::BitPacker4x packer_;
};

}  // namespace wendrix::positions
