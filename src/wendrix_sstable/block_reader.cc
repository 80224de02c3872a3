/*
 * Turns chunks of framed file bytes into block bodies, one per call. read_block() refills current_
 * from the chunk queue when it runs dry, then decode_block_frame() consumes one frame into
 * buffer_, which view_ exposes until the next call. A reader built on an already decoded body
 * skips the decoding and hands out that body.
 */
#include "wendrix_sstable/block_reader.h"

#include <zstd.h>

#include <endian.h>

#include <cstring>
#include <memory>

#include "base/result.h"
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

wendrix_common::IoResult<bool> decode_block_frame(std::span<const std::uint8_t>& in,
                                                  std::vector<std::uint8_t>& out) {
  out.clear();
  // No bytes at all is a normal end, while one to three leftover bytes are a truncated length word
  // and an error.
  if (in.empty()) return false;
  if (in.size() < 4) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to read block_len"));
  }
  std::uint32_t len;
  std::memcpy(&len, in.data(), 4);
  len = le32toh(len);
  in = in.subspan(4);
  // Past this test the flag byte is counted in len and len - 1 is at least 1: a word of 5 means
  // one flag byte and 4 content bytes, 9 bytes consumed in all.
  if (len < 2) return false;
  if (in.size() < len) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to read block content"));
  }
  const std::uint8_t flag = in[0];
  const auto content = in.subspan(1, len - 1);
  in = in.subspan(len);
  if (flag == 1) {
    // Frames without a content size (never written here) get a fixed 1 MiB of room.
    unsigned long long bound = ZSTD_getFrameContentSize(content.data(), content.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR || bound == ZSTD_CONTENTSIZE_UNKNOWN) bound = 1u << 20;
    // Checked before the resize, so a claimed size above the limit allocates nothing.
    if (bound > kMaxBlockBodyLen) {
      return std::unexpected(IoError::invalid_data("sstable block claims more than 16 MiB"));
    }
    out.resize(bound);
    const std::size_t n = ZSTD_decompressDCtx(thread_dctx(), out.data(), out.size(),
                                              content.data(), content.size());
    if (ZSTD_isError(n)) {
      out.clear();
      return std::unexpected(IoError::other(ZSTD_getErrorName(n)));
    }
    out.resize(n);
  } else {
    out.assign(content.begin(), content.end());
  }
  return true;
}

BlockReader::BlockReader(std::vector<wendrix_common::OwnedBytes> chunks)
    : chunks_(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end())) {}

BlockReader::BlockReader(std::shared_ptr<const std::vector<std::uint8_t>> body)
    : body_(std::move(body)) {}

wendrix_common::IoResult<bool> BlockReader::read_block() {
  offset_ = 0;
  view_ = {};
  held_.reset();
  if (body_) {
    // The move leaves body_ null, so the next call falls through to the empty chunk queue and
    // returns false.
    held_ = std::move(body_);
    view_ = *held_;
    return true;
  }
  while (current_.empty()) {
    if (chunks_.empty()) return false;
    // current_ points into current_owner_, so the owner is replaced only once current_ is used up.
    current_owner_ = std::move(chunks_.front());
    chunks_.pop_front();
    current_ = current_owner_.as_slice();
  }
  if (!KV_TRY(decode_block_frame(current_, buffer_))) return false;
  view_ = buffer_;
  return true;
}

}  // namespace wendrix_sstable
