/*
 * Steps through a term's skip entries without touching the packed blocks themselves. The
 * constructor loads the first entry if there is a full block, advance() adds the current block's
 * sizes to the offsets before loading the next entry, and seek() repeats that until the block can
 * hold the target. Damaged entries lead to terminate(), whose END_OF_DOCS state also ends a
 * running seek.
 */
#include "wendrix/postings/skip_reader.h"

#include "wendrix/postings/skip.h"

namespace wendrix::postings {

using schema::IndexRecordOption;

namespace {
std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
}  // namespace

// skip_option must match the entries as written for this term, since it alone sets their length.
// tail_len_ counts only once packed_ is false: with 300 documents it starts at 300 and becomes 44
// after the second block.
SkipReader::SkipReader(std::span<const std::uint8_t> skip_data, std::uint32_t doc_freq,
                       IndexRecordOption skip_option)
    : skip_data_(skip_data), option_(skip_option), remaining_docs_(doc_freq), tail_len_(doc_freq) {
  if (doc_freq >= 128 && !read_block_info()) terminate();
}

void SkipReader::terminate() {
  damaged_ = true;
  packed_ = false;
  tail_len_ = 0;
  remaining_docs_ = 0;
  byte_offset_ = kPastTail;
  last_doc_in_block_ = query::END_OF_DOCS;
  skip_data_ = {};
}

// May return false with some fields already overwritten, so both callers follow a failure with
// terminate(). A previous last doc of 0 means no previous block, as 128 increasing ids end at 127
// or higher.
bool SkipReader::read_block_info() {
  const std::size_t entry_len = option_ == IndexRecordOption::kBasic       ? 5
                                : option_ == IndexRecordOption::kWithFreqs ? 8
                                                                           : 12;
  if (skip_data_.size() < entry_len) return false;
  const std::uint8_t* p = skip_data_.data();
  const std::uint32_t last_doc = read_u32(p);
  const std::uint8_t doc_bits = p[4] & kWidthMask;
  // Deltas of a full block are at most 31 bits, and a block ends past the previous one.
  if ((p[4] & 0xA0) != 0 || last_doc >= query::END_OF_DOCS ||
      (last_doc_in_previous_block_ != 0 && last_doc <= last_doc_in_previous_block_)) {
    return false;
  }
  last_doc_in_block_ = last_doc;
  doc_num_bits_ = doc_bits;
  minus_one_ = (p[4] & kDeltaMinusOneFlag) != 0;
  tf_num_bits_ = 0;
  tf_sum_ = 0;
  block_max_fieldnorm_id_ = 0;
  std::uint8_t block_max_tf = 0;
  if (option_ == IndexRecordOption::kWithFreqs) {
    tf_num_bits_ = p[5];
    block_max_fieldnorm_id_ = p[6];
    block_max_tf = p[7];
  } else if (option_ == IndexRecordOption::kWithFreqsAndPositions) {
    tf_num_bits_ = p[5];
    tf_sum_ = read_u32(p + 6);
    block_max_fieldnorm_id_ = p[10];
    block_max_tf = p[11];
  }
  if (tf_num_bits_ > 32) return false;
  // A capped byte still bounds the true frequency from above.
  block_max_tf_ = block_max_tf == 255 ? 0xFFFFFFFFu : block_max_tf;
  packed_ = true;
  skip_data_ = skip_data_.subspan(entry_len);
  return true;
}

bool SkipReader::advance() {
  if (packed_) {
    remaining_docs_ -= 128;
    // Uses the widths of the block being left, so it must run before read_block_info() replaces
    // them. Widths 4 and 2 move it by 96 bytes.
    byte_offset_ += (std::uint64_t{doc_num_bits_} + tf_num_bits_) * 16;
    position_offset_ += tf_sum_;
  } else {
    remaining_docs_ = 0;
    byte_offset_ = kPastTail;
  }
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ >= 128) {
    if (!read_block_info()) {
      terminate();
      return false;
    }
  } else {
    last_doc_in_block_ = query::END_OF_DOCS;
    packed_ = false;
    tail_len_ = remaining_docs_;
  }
  return true;
}

// Never moves back. With blocks ending at 391 and 775, seek(391) stays in the first and seek(400)
// moves to the second.
bool SkipReader::seek(std::uint32_t target) {
  // Targets above the end are clamped so the walk always stops.
  if (target > query::END_OF_DOCS) target = query::END_OF_DOCS;
  if (last_doc_in_block_ >= target) return false;
  while (last_doc_in_block_ < target) advance();
  return true;
}

}  // namespace wendrix::postings
