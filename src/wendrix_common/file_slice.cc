/*
 * Narrows a shared file handle to byte ranges and reads through them. A slice keeps offsets
 * absolute to its handle, so a sub-slice shifts by the parent's start and shares the same handle;
 * ends are checked against the slice before the handle is asked for bytes. BlockRunReader works on
 * top of a slice: it pulls blocks from a source, merges close ones into one range and reads that
 * range at once, carrying one block of lookahead from call to call.
 */
#include "wendrix_common/file_slice.h"

#include <algorithm>

namespace wendrix_common {

// data_ is declared before range_, so the length is asked of the stored handle, not of the
// moved-from parameter.
FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle)
    : data_(std::move(handle)), range_{0, data_->len()} {}

FileSlice::FileSlice(OwnedBytes bytes)
    : FileSlice(std::static_pointer_cast<const FileHandle>(
          std::make_shared<const OwnedBytes>(std::move(bytes)))) {}

IoResult<FileSlice> FileSlice::slice(ByteRange relative) const {
  if (const char* refusal = sub_range_refusal(relative, len())) {
    return std::unexpected(IoError::invalid_data(refusal));
  }
  // Relative offsets become absolute here: {0, 30} of a slice at 20..120 gives 20..50.
  return FileSlice(data_, {range_.start + relative.start, range_.start + relative.end});
}

IoResult<FileSlice> FileSlice::slice_from_end(std::size_t n) const {
  // More than the slice holds would start before it: refused as a start past the end, which is
  // what the wrapped-around start is.
  if (n > len()) return std::unexpected(IoError::invalid_data(kStartAfterEnd));
  return slice({len() - n, len()});
}

IoResult<std::pair<FileSlice, FileSlice>> FileSlice::split(std::size_t n) const {
  // An n past the end fails here, as an end beyond the slice; n equal to the length gives an empty
  // second half.
  auto left = slice_to(n);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = slice_from(n);
  if (!right) return std::unexpected(std::move(right.error()));
  return std::pair{std::move(*left), std::move(*right)};
}

IoResult<std::pair<FileSlice, FileSlice>> FileSlice::split_from_end(std::size_t n) const {
  // Must come first, since len() - n would wrap around.
  if (n > len()) return std::unexpected(IoError::invalid_data(kStartAfterEnd));
  return split(len() - n);
}

IoResult<OwnedBytes> FileSlice::read_bytes_slice(ByteRange relative) const {
  if (relative.end > len()) {
    return std::unexpected(
        IoError::invalid_data("end of requested range exceeds the fileslice length (" +
                              std::to_string(relative.end) + " > " + std::to_string(len()) + ")"));
  }
  return data_->read_bytes({range_.start + relative.start, range_.start + relative.end});
}

std::string FileSlice::debug_string() const {
  return "FileSlice(" + data_->debug_string() + ", " + range_.debug_string() + ")";
}

DeferredRead FileSlice::read_bytes_async(ByteRange relative) const {
  // The closure owns copies of the handle pointer and both ranges, so the slice itself may be gone
  // when it runs. The bounds check runs then too, so a bad range shows no error until the call.
  return [data = data_, range = range_, relative]() -> IoResult<OwnedBytes> {
    if (relative.end > range.len()) {
      return std::unexpected(IoError::invalid_data("`to` exceeds the fileslice length"));
    }
    return data->read_bytes_async({range.start + relative.start, range.start + relative.end})();
  };
}

BlockRunReader::BlockRunReader(BlockSource blocks, std::uint64_t first, std::uint64_t last,
                               bool is_last_excluded, std::uint64_t largest_gap, FileSlice data,
                               ErrorSlot error_slot)
    : blocks_(std::move(blocks)),
      first_(first),
      last_(last),
      is_last_excluded_(is_last_excluded),
      largest_gap_(largest_gap),
      data_(std::move(data)),
      error_slot_(std::move(error_slot)) {}

BlockRunReader::BlockSource BlockRunReader::from_list(std::vector<Block> blocks) {
  // The list and the position live in the closure, so a source can be walked only once.
  return [blocks = std::move(blocks), i = std::size_t{0}]() mutable -> std::optional<Block> {
    if (i == blocks.size()) return std::nullopt;
    return blocks[i++];
  };
}

bool BlockRunReader::is_wanted(std::uint64_t number) const {
  return number >= first_ && (is_last_excluded_ ? number < last_ : number <= last_);
}

std::optional<OwnedBytes> BlockRunReader::next() {
  std::optional<Block> start;
  if (!is_started_) {
    is_started_ = true;
    while (auto block = blocks_()) {
      if (is_wanted(block->number)) {
        start = block;
        break;
      }
    }
  } else {
    // The block that ended the previous run opens this one. The exchange clears it, so once the
    // source is used up the next call finds no start and returns nothing.
    start = std::exchange(held_back_, std::nullopt);
  }
  if (!start) return std::nullopt;

  ByteRange run = start->range;
  while (auto block = blocks_()) {
    // An unwanted block is skipped without ending the run; only the gap to the next wanted block
    // decides that.
    if (!is_wanted(block->number)) continue;
    // Saturating: offsets come from a file.
    const std::uint64_t reach =
        run.end > UINT64_MAX - largest_gap_ ? UINT64_MAX : run.end + largest_gap_;
    // With a run ending at 20 and an allowance of 5, a block at 25 joins and one at 26 does not.
    // The source will not give that block again, so it has to be kept for the next call.
    if (block->range.start > reach) {
      held_back_ = block;
      break;
    }
    // A corrupt block ending before the run must not shrink it.
    run.end = std::max(run.end, block->range.end);
  }

  auto bytes = data_.read_bytes_slice(run);
  if (!bytes) {
    *error_slot_ = std::move(bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace wendrix_common
