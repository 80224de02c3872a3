#pragma once
// Decodes a term's postings one block of up to 128 documents (and frequencies) at a time, skips
// blocks through the skip data and bounds each block's scores. Damaged data ends the list at
// END_OF_DOCS and is kept in status(); nothing is read outside the term's bytes, and no id at or
// above the segment's document count is handed out.

#include <cstdint>
#include <optional>
#include <span>

#include "wendrix/error.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/postings/skip_reader.h"
#include "wendrix/query/bm25.h"
#include "wendrix/schema/field_type.h"
#include "wendrix_bitpacker/bitpacker4x.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix::postings {

enum class FreqHandling : std::uint8_t { kAbsent, kSkipped, kDecoded };

class BlockSegmentPostings {
 public:
  static constexpr std::size_t kBlockLen = 128;

  // Positioned on its first block, decoded. The first id at or above max_doc ends the list as
  // DataCorruption.
  static wendrix_common::IoResult<BlockSegmentPostings> open(
      std::uint32_t doc_freq, wendrix_common::OwnedBytes bytes,
      schema::IndexRecordOption field_option, schema::IndexRecordOption requested_option,
      std::uint32_t max_doc = query::END_OF_DOCS);

  void load_block();
  void advance();
  void seek_block(std::uint32_t target);
  // Index of the first doc of the reached block at least target; the block is decoded.
  std::size_t seek(std::uint32_t target);
  float block_max_score(const fieldnorm::FieldNormReader& fieldnorms,
                        const query::Bm25Weight& weight);

  std::span<const std::uint32_t> docs() const { return {docs_, doc_len_}; }
  std::span<const std::uint32_t> freqs() const { return {freqs_, freq_len_}; }
  std::uint32_t doc(std::size_t i) const { return docs_[i]; }
  std::uint32_t freq(std::size_t i) const { return freqs_[i]; }
  std::uint32_t doc_freq() const { return doc_freq_; }
  FreqHandling freq_handling() const { return freq_handling_; }
  std::uint64_t position_offset() const { return skip_.position_offset(); }
  const SkipReader& skip_reader() const { return skip_; }
  bool is_loaded() const { return loaded_; }
  // Blocks decoded since the postings were opened.
  std::uint64_t blocks_decoded() const { return blocks_decoded_; }
  // The first damage met, or success: an id beyond the segment is DataCorruption, other damage
  // an invalid-data I/O error.
  Result<void> status() const;

 private:
  BlockSegmentPostings() = default;
  bool load_packed();
  bool load_tail();
  void fail(std::string message);
  // Ends the list before entry i of the decoded block, whose id lies beyond the segment.
  void end_before_foreign_doc(std::size_t i);
  void check_within_segment();

  std::uint32_t docs_[kBlockLen];
  std::uint32_t freqs_[kBlockLen];
  std::size_t doc_len_ = 0;
  std::size_t freq_len_ = 0;
  FreqHandling freq_handling_ = FreqHandling::kAbsent;
  std::optional<float> block_max_score_cache_;
  std::uint32_t doc_freq_ = 0;
  wendrix_common::OwnedBytes bytes_;
  std::span<const std::uint8_t> data_;
  SkipReader skip_;
  bool loaded_ = false;
  std::uint64_t blocks_decoded_ = 0;
  std::optional<std::string> damage_;
  bool damage_is_corruption_ = false;
  std::uint32_t max_doc_ = query::END_OF_DOCS;
  wendrix_bitpacker::BitPacker4x packer_;
};

}  // namespace wendrix::postings
