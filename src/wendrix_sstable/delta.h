#pragma once
// Block bodies: the values section, then for each key a header and its suffix.
//   header, keep < 16 and add < 16:  one byte add * 16 + keep
//   otherwise:                       0x01, LEB128 keep, LEB128 add
// keep counts the bytes shared with the previous key of the same block (0 for a block's first
// key); 0x01 is free for the long form because strictly increasing keys never keep 1, add 0.

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"
#include "wendrix_sstable/block_reader.h"
#include "wendrix_sstable/value.h"
#include "wendrix_sstable/vint.h"

namespace wendrix_sstable {

inline constexpr std::size_t kBlockSizeLimit = 4000;
// Bodies this small are stored as they are: compressing them rarely pays.
inline constexpr std::size_t kCompressionThreshold = 2048;
inline constexpr int kCompressionLevel = 3;
inline constexpr std::size_t kOutputBufferLen = 8192;

// Buffers writes to the caller's sink and counts every byte: the count is the table offset.
class CountingBufWriter {
 public:
  explicit CountingBufWriter(std::unique_ptr<wendrix_common::Write> out) : out_(std::move(out)) {
    buf_.reserve(kOutputBufferLen);
  }
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  IoResult<void> flush();
  std::uint64_t written_bytes() const { return written_; }
  std::unique_ptr<wendrix_common::Write> into_inner() && { return std::move(out_); }

 private:
  std::unique_ptr<wendrix_common::Write> out_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t written_ = 0;
};

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Writes the blocks of one table; the last block is written by flush_block at finish.
template <class VW>
class DeltaWriter {
 public:
  explicit DeltaWriter(std::unique_ptr<wendrix_common::Write> out) : out_(std::move(out)) {
    block_.reserve(8000);
  }

  void write_suffix(std::size_t keep, std::span<const std::uint8_t> suffix) {
    const std::size_t add = suffix.size();
    if (keep < 16 && add < 16) {
      block_.push_back(static_cast<std::uint8_t>(add * 16 + keep));
    } else {
      block_.push_back(1);
      vint::serialize_into_vec(keep, block_);
      vint::serialize_into_vec(add, block_);
    }
    block_.insert(block_.end(), suffix.begin(), suffix.end());
  }
  void write_value(const typename VW::Value& v) { value_writer_.write(v); }

  // Only key bytes count toward the limit.
  bool is_block_full() const { return block_.size() > block_size_limit_; }

  // The byte range of the block written, or nothing when no key is open.
  IoResult<std::optional<ByteRange>> flush_block() {
    if (block_.empty()) return std::nullopt;
    const std::uint64_t start = out_.written_bytes();
    value_writer_.write_block_values(scratch_);
    const std::size_t n = scratch_.size() + block_.size();
    if (n <= kCompressionThreshold) {
      KV_TRY(write_frame(n, 0, scratch_, block_));
    } else {
      scratch_.insert(scratch_.end(), block_.begin(), block_.end());
      block_.resize(ZSTD_compressBound(n));
      if (!cctx_) {
        cctx_.reset(ZSTD_createCCtx());
        if (!cctx_) base::stop_thread("zstd returned null pointer when creating new context");
      }
      const std::size_t c = ZSTD_compressCCtx(cctx_.get(), block_.data(), block_.size(),
                                              scratch_.data(), n, kCompressionLevel);
      if (ZSTD_isError(c)) {
        return std::unexpected(wendrix_common::IoError::other(ZSTD_getErrorName(c)));
      }
      if (c < n) {
        KV_TRY(write_frame(c, 1, std::span<const std::uint8_t>(block_.data(), c), {}));
      } else {
        KV_TRY(write_frame(n, 0, scratch_, {}));
      }
    }
    block_.clear();
    scratch_.clear();
    return ByteRange{start, out_.written_bytes()};
  }

  CountingBufWriter& output() { return out_; }

 private:
  IoResult<void> write_frame(std::size_t len, std::uint8_t flag, std::span<const std::uint8_t> a,
                             std::span<const std::uint8_t> b) {
    const std::uint32_t word = static_cast<std::uint32_t>(len + 1);
    const std::uint8_t head[5] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                  static_cast<std::uint8_t>(word >> 16),
                                  static_cast<std::uint8_t>(word >> 24), flag};
    KV_TRY(out_.write_all(head));
    KV_TRY(out_.write_all(a));
    return out_.write_all(b);
  }

  std::vector<std::uint8_t> block_;
  CountingBufWriter out_;
  VW value_writer_;
  std::vector<std::uint8_t> scratch_;
  std::size_t block_size_limit_ = kBlockSizeLimit;
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx_;
};

inline wendrix_common::IoError block_damage(const char* what) {
  return wendrix_common::IoError::invalid_data(std::string("damaged sstable block: ") + what);
}

// The keys section of one decoded block, walked without the per-key bookkeeping of a
// DeltaReader: point lookups scan half a block per call, so this loop is their cost once the
// block is cached. Same checks, same errors as DeltaReader; next() stays small enough to inline
// by keeping the error aside until status() is asked.
class BlockKeyScan {
 public:
  BlockKeyScan(std::span<const std::uint8_t> keys, std::size_t max_keys)
      : begin_(keys.data()), p_(keys.data()), end_(keys.data() + keys.size()), max_keys_(max_keys) {}

  // Continues after a key already known: its end offset, its length, and how many keys it
  // completes.
  void resume(std::size_t next_header, std::size_t key_len, std::size_t count) {
    p_ = begin_ + std::min(next_header, static_cast<std::size_t>(end_ - begin_));
    key_len_ = key_len;
    count_ = count;
  }
  // Where the next key's header starts.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // True with the next key's keep and suffix; false past the last key or at damage.
  [[gnu::always_inline]] bool next() {
    if (p_ == end_ || error_) return false;
    if (count_ >= max_keys_) return fail("damaged sstable block: more keys than values");
    const std::uint8_t b = *p_;
    std::size_t keep = b & 0x0F, add = b >> 4;
    ++p_;
    if (b == 1) [[unlikely]] {
      if (!read_long_header(keep, add)) return false;
    }
    if (add > static_cast<std::size_t>(end_ - p_)) [[unlikely]] {
      return fail("damaged sstable block: key runs past the block");
    }
    if (keep > key_len_) [[unlikely]] {
      return fail("damaged sstable block: key keeps more than its predecessor");
    }
    keep_ = keep;
    suffix_ = p_;
    add_ = add;
    key_len_ = keep + add;
    p_ += add;
    ++count_;
    return true;
  }

  IoResult<void> status() const {
    if (error_) return std::unexpected(wendrix_common::IoError::invalid_data(error_));
    return {};
  }

  std::size_t keep() const { return keep_; }
  std::span<const std::uint8_t> suffix() const { return {suffix_, add_}; }
  const std::uint8_t* suffix_data() const { return suffix_; }
  std::size_t suffix_len() const { return add_; }
  std::size_t key_len() const { return key_len_; }
  // Bytes readable from the suffix on, to the end of the keys section.
  std::size_t readable_from_suffix() const { return static_cast<std::size_t>(end_ - suffix_); }

 private:
  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  bool read_long_header(std::size_t& keep, std::size_t& add) {
    std::span<const std::uint8_t> rest(p_, end_);
    const auto k = vint::deserialize_read(rest);
    if (!k) return fail("invalid LEB128 number in sstable");
    const auto a = vint::deserialize_read(rest);
    if (!a) return fail("invalid LEB128 number in sstable");
    keep = *k;
    add = *a;
    p_ = rest.data();
    return true;
  }

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::size_t max_keys_;
  std::size_t count_ = 0;
  std::size_t keep_ = 0;
  std::size_t key_len_ = 0;
  const std::uint8_t* suffix_ = nullptr;
  std::size_t add_ = 0;
  const char* error_ = nullptr;
};

// Walks the keys of a run of blocks; the caller rebuilds each key by cutting its copy to
// kept_prefix_len() and appending suffix().
template <class VR>
class DeltaReader {
 public:
  DeltaReader() = default;
  explicit DeltaReader(BlockReader reader) : reader_(std::move(reader)) {}

  IoResult<bool> advance() {
    is_block_start_ = false;
    if (reader_.rest().empty()) {
      if (!KV_TRY(reader_.read_block())) return false;
      idx_ = 0;
      key_len_ = 0;
      is_block_start_ = true;
      ++blocks_read_;
      const std::size_t used = KV_TRY(value_reader_.load(reader_.buffer()));
      reader_.advance(used);
    } else {
      ++idx_;
    }
    auto rest = reader_.rest();
    if (rest.empty()) return false;
    const std::uint8_t b = rest[0];
    rest = rest.subspan(1);
    std::uint64_t keep, add;
    if (b == 1) {
      keep = KV_TRY(vint::deserialize_read(rest));
      add = KV_TRY(vint::deserialize_read(rest));
    } else {
      keep = b & 0x0F;
      add = b >> 4;
    }
    if (add > rest.size()) return std::unexpected(block_damage("key runs past the block"));
    // A key can only keep bytes the previous key of its block had.
    if (keep > key_len_) return std::unexpected(block_damage("key keeps more than its predecessor"));
    if (idx_ >= value_reader_.size()) return std::unexpected(block_damage("more keys than values"));
    suffix_ = rest.subspan(0, add);
    kept_prefix_len_ = keep;
    key_len_ = keep + add;
    reader_.advance(reader_.rest().size() - rest.size() + add);
    return true;
  }

  std::size_t kept_prefix_len() const { return kept_prefix_len_; }
  std::span<const std::uint8_t> suffix() const { return suffix_; }
  decltype(auto) value() const { return value_reader_.value_at(idx_); }
  // Whether the current key is the first of a block, and how many blocks were entered so far.
  bool is_block_start() const { return is_block_start_; }
  std::uint64_t blocks_read() const { return blocks_read_; }

 private:
  BlockReader reader_;
  VR value_reader_;
  std::size_t idx_ = 0;
  std::size_t kept_prefix_len_ = 0;
  std::size_t key_len_ = 0;
  std::span<const std::uint8_t> suffix_;
  bool is_block_start_ = false;
  std::uint64_t blocks_read_ = 0;
};

}  // namespace wendrix_sstable
