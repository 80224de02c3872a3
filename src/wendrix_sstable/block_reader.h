#pragma once
// Framed blocks, back to back:
//   u32 L (content length + 1) | u8 flag (1 = one zstd frame, 0 = stored) | L - 1 content bytes
// A length word below 2 ends the run of blocks. A block never spans two chunks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix_sstable {

// A zstd block may not claim to decompress to more than this: the claim comes from the file.
inline constexpr std::size_t kMaxBlockBodyLen = 16u << 20;

// Decodes the frame at the front of `in` into `out` and drops it from `in`. False at an end
// marker or when `in` is empty.
wendrix_common::IoResult<bool> decode_block_frame(std::span<const std::uint8_t>& in,
                                                  std::vector<std::uint8_t>& out);

class BlockReader {
 public:
  BlockReader() = default;
  explicit BlockReader(std::vector<wendrix_common::OwnedBytes> chunks);
  // One block already decoded: read_block() gives it once.
  explicit BlockReader(std::shared_ptr<const std::vector<std::uint8_t>> body);

  // True with a block body in buffer() (read offset 0); false when no block is left.
  wendrix_common::IoResult<bool> read_block();

  std::span<const std::uint8_t> buffer() const { return view_; }
  std::size_t offset() const { return offset_; }
  void advance(std::size_t n) { offset_ += n; }
  std::span<const std::uint8_t> rest() const {
    return view_.subspan(offset_);
  }

 private:
  std::deque<wendrix_common::OwnedBytes> chunks_;
  std::span<const std::uint8_t> current_;
  wendrix_common::OwnedBytes current_owner_;
  std::vector<std::uint8_t> buffer_;
  std::shared_ptr<const std::vector<std::uint8_t>> body_;  // the pending decoded block, if any
  std::shared_ptr<const std::vector<std::uint8_t>> held_;  // keeps view_ alive
  std::span<const std::uint8_t> view_;
  std::size_t offset_ = 0;
};

}  // namespace wendrix_sstable
