#pragma once
// FileSlice: a shared handle on a file's bytes plus a byte range within them. Taking sub-slices
// costs no I/O and copies nothing; bytes are fetched only when a slice, or a range of it, is read.
// A slice never reads outside its range, and a slice is itself a FileHandle, so slices nest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wendrix_common/file_handle.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix_common {

class FileSlice final : public FileHandle {
 public:
  // The whole handle.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  explicit FileSlice(OwnedBytes bytes);
  static FileSlice from_vec(std::vector<std::uint8_t> bytes) {
    return FileSlice(OwnedBytes(std::move(bytes)));
  }
  static FileSlice empty() { return FileSlice(OwnedBytes::empty()); }

  ByteRange range() const { return range_; }
  const std::shared_ptr<const FileHandle>& handle() const { return data_; }
  std::size_t len() const override { return range_.len(); }

  // Sub-slices by a range relative to this slice, refused (nothing made) with, in the order of the
  // checks: kStartAfterEnd, kEndBeforeStart, kEndAfterEnd.
  IoResult<FileSlice> slice(ByteRange relative) const;
  IoResult<FileSlice> slice_to(std::size_t n) const { return slice({0, n}); }
  IoResult<FileSlice> slice_from(std::size_t from) const { return slice({from, len()}); }
  // The last n bytes.
  IoResult<FileSlice> slice_from_end(std::size_t n) const;
  // The first n bytes and the rest.
  IoResult<std::pair<FileSlice, FileSlice>> split(std::size_t n) const;
  // The rest and the last n bytes.
  IoResult<std::pair<FileSlice, FileSlice>> split_from_end(std::size_t n) const;

  // Reads a range relative to the slice; an end beyond the slice is refused with
  // "end of requested range exceeds the fileslice length (E > L)" before anything is read.
  IoResult<OwnedBytes> read_bytes_slice(ByteRange relative) const;
  IoResult<OwnedBytes> read_bytes() const { return read_bytes_slice({0, len()}); }

  std::string debug_string() const override;  // "FileSlice(<handle>, 0..4096)"
  IoResult<OwnedBytes> read_bytes(ByteRange relative) const override {
    return read_bytes_slice(relative);
  }
  // Refuses an end beyond the slice with "`to` exceeds the fileslice length" when run.
  DeferredRead read_bytes_async(ByteRange relative) const override;

 private:
  FileSlice(std::shared_ptr<const FileHandle> handle, ByteRange range)
      : data_(std::move(handle)), range_(range) {}

  std::shared_ptr<const FileHandle> data_;
  ByteRange range_;
};

// Reads runs of wanted blocks of a block-addressed file (a dictionary's blocks), each run in one
// read. Blocks come from any source of (number, byte range within the data) in block order.
// Consecutive wanted blocks whose gap is at most largest_gap bytes are read together; blocks
// outside [first, last] (last excluded when asked) are passed over. A read error is put into the
// shared error slot and ends the run of buffers.
class BlockRunReader {
 public:
  struct Block {
    std::uint64_t number;
    ByteRange range;
  };
  using BlockSource = std::move_only_function<std::optional<Block>()>;
  using ErrorSlot = std::shared_ptr<std::optional<IoError>>;

  BlockRunReader(BlockSource blocks, std::uint64_t first, std::uint64_t last, bool is_last_excluded,
                 std::uint64_t largest_gap, FileSlice data, ErrorSlot error_slot);

  // A source over a list of blocks.
  static BlockSource from_list(std::vector<Block> blocks);

  // The bytes of the next run, or nothing when finished or after a read error.
  std::optional<OwnedBytes> next();

 private:
  bool is_wanted(std::uint64_t number) const;

  BlockSource blocks_;
  std::uint64_t first_, last_;
  bool is_last_excluded_;
  std::uint64_t largest_gap_;
  FileSlice data_;
  ErrorSlot error_slot_;
  bool is_started_ = false;
  std::optional<Block> held_back_;
};

}  // namespace wendrix_common
