#include "wendrix_sstable/block_reader.h"

#include <zstd.h>

#include <endian.h>

#include <cstring>
#include <memory>

#include "base/thread.h"

namespace wendrix_sstable {
namespace {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// One context per thread: creating one per block would dominate a point lookup.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) base::stop_thread("zstd returned null pointer when creating new context");
  return ctx.get();
}

}  // namespace

BlockReader::BlockReader(std::vector<wendrix_common::OwnedBytes> chunks)
    : chunks_(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end())) {}

wendrix_common::IoResult<bool> BlockReader::read_block() {
  buffer_.clear();
  offset_ = 0;
  while (current_.empty()) {
    if (chunks_.empty()) return false;
    current_owner_ = std::move(chunks_.front());
    chunks_.pop_front();
    current_ = current_owner_.as_slice();
  }
  if (current_.size() < 4) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to read block_len"));
  }
  std::uint32_t len;
  std::memcpy(&len, current_.data(), 4);
  len = le32toh(len);
  current_ = current_.subspan(4);
  if (len < 2) return false;
  if (current_.size() < len) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to read block content"));
  }
  const std::uint8_t flag = current_[0];
  const auto content = current_.subspan(1, len - 1);
  current_ = current_.subspan(len);
  if (flag == 1) {
    // Frames without a content size (never written here) get a fixed 1 MiB of room.
    unsigned long long bound = ZSTD_getFrameContentSize(content.data(), content.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR || bound == ZSTD_CONTENTSIZE_UNKNOWN) bound = 1u << 20;
    if (bound > kMaxBlockBodyLen) {
      return std::unexpected(IoError::invalid_data("sstable block claims more than 16 MiB"));
    }
    buffer_.resize(bound);
    const std::size_t n = ZSTD_decompressDCtx(thread_dctx(), buffer_.data(), buffer_.size(),
                                              content.data(), content.size());
    if (ZSTD_isError(n)) {
      buffer_.clear();
      return std::unexpected(IoError::other(ZSTD_getErrorName(n)));
    }
    buffer_.resize(n);
  } else {
    buffer_.assign(content.begin(), content.end());
  }
  return true;
}

}  // namespace wendrix_sstable
