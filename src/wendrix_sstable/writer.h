#pragma once
// The sorted-string table: sorted byte keys, each with a value, in framed blocks (block_reader.h,
// delta.h), then a block index and a footer. Offsets count from the table's first byte;
// integers are little-endian.
//
//   data blocks | u32 0 (end marker) | index region | u64 fst_length | u64 index_offset |
//   u64 term_count | u32 version = 3
//
// The index region (empty for fewer than 2 blocks) is a transducer of fst_length bytes mapping
// each block key to its block number, then the block address store (block_addr_store.h). A
// block key is >= every key of its block and < every key of the next one. An empty table is
// 32 bytes. Version 2 tables are read too.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/thread.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"
#include "wendrix_fst/error.h"
#include "wendrix_sstable/delta.h"
#include "wendrix_sstable/value.h"

namespace wendrix_sstable {

inline constexpr std::uint32_t SSTABLE_VERSION = 3;
inline constexpr std::size_t kFooterLen = 28;

// An I/O error inside a transducer error passes through; any other becomes kind Other.
wendrix_common::IoError fst_error_to_io_error(const wendrix_fst::Error& e);

// Cuts the block key K to a shorter key still >= K and < next; contract: K < next.
void tighten_block_key(std::vector<std::uint8_t>& block_key, std::span<const std::uint8_t> next);

namespace sstable_index_v3 {

class SSTableIndexBuilder {
 public:
  void add_block(std::span<const std::uint8_t> key, ByteRange range, std::uint64_t first_ordinal) {
    blocks_.push_back({{key.begin(), key.end()}, {range, first_ordinal}});
  }
  bool is_empty() const { return blocks_.empty(); }
  void tighten_last_block_key(std::span<const std::uint8_t> next) {
    tighten_block_key(blocks_.back().block_key, next);
  }
  // Writes the transducer and the address store; returns fst_length (0 for fewer than 2 blocks).
  IoResult<std::uint64_t> serialize(CountingBufWriter& out) const;
  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

}  // namespace sstable_index_v3

std::string quoted_key(std::span<const std::uint8_t> key);

template <class VW>
class Writer {
 public:
  using Value = typename VW::Value;

  explicit Writer(std::unique_ptr<wendrix_common::Write> out) : delta_(std::move(out)) {
    previous_key_.reserve(50);
  }

  // Keys must be strictly increasing; a key that is not is the caller's bug and stops the thread.
  IoResult<void> insert(std::span<const std::uint8_t> key, const Value& value) {
    if (block_start_ordinal_ == term_count_ && !index_.is_empty()) {
      index_.tighten_last_block_key(key);
    }
    std::size_t keep = 0;
    const std::size_t limit = std::min(previous_key_.size(), key.size());
    while (keep < limit && previous_key_[keep] == key[keep]) ++keep;
    // At a block start previous_key_ is empty and the block-key check above stands in.
    if (block_start_ordinal_ != term_count_) {
      const bool increasing = keep < key.size() &&
                              (keep == previous_key_.size() || previous_key_[keep] < key[keep]);
      if (!increasing) {
        base::stop_thread("Keys should be increasing. (" + quoted_key(previous_key_) + " > " +
                          quoted_key(key) + ")");
      }
    }
    previous_key_.assign(key.begin(), key.end());
    delta_.write_suffix(keep, key.subspan(keep));
    delta_.write_value(value);
    ++term_count_;
    if (delta_.is_block_full()) KV_TRY(close_block());
    return {};
  }
  IoResult<void> insert(std::string_view key, const Value& value) {
    return insert(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), value);
  }

  std::uint64_t term_count() const { return term_count_; }

  // Writes the last block, the end marker, the index and the footer; hands back the sink.
  IoResult<std::unique_ptr<wendrix_common::Write>> finish() && {
    KV_TRY(close_block());
    auto& out = delta_.output();
    const std::uint8_t marker[4] = {0, 0, 0, 0};
    KV_TRY(out.write_all(marker));
    const std::uint64_t index_offset = out.written_bytes();
    const std::uint64_t fst_length = KV_TRY(index_.serialize(out));
    std::vector<std::uint8_t> footer;
    for (std::uint64_t v : {fst_length, index_offset, term_count_}) {
      for (int i = 0; i < 8; ++i) footer.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    for (int i = 0; i < 4; ++i) footer.push_back(static_cast<std::uint8_t>(SSTABLE_VERSION >> (8 * i)));
    KV_TRY(out.write_all(footer));
    KV_TRY(out.flush());
    return std::move(out).into_inner();
  }

 private:
  IoResult<void> close_block() {
    const auto range = KV_TRY(delta_.flush_block());
    if (range) {
      index_.add_block(previous_key_, *range, block_start_ordinal_);
      block_start_ordinal_ = term_count_;
      previous_key_.clear();
    }
    return {};
  }

  std::vector<std::uint8_t> previous_key_;
  sstable_index_v3::SSTableIndexBuilder index_;
  DeltaWriter<VW> delta_;
  std::uint64_t term_count_ = 0;
  std::uint64_t block_start_ordinal_ = 0;
};

}  // namespace wendrix_sstable
