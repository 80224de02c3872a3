#pragma once
// Walks a term's skip entries (skip.h), one per full block, tracking where the current block's
// bytes and positions start. Past the full blocks comes the VInt tail (possibly of 0 documents).

#include <cstdint>
#include <span>

#include "wendrix/query/doc_set.h"
#include "wendrix/schema/field_type.h"

namespace wendrix::postings {

class SkipReader {
 public:
  static constexpr std::uint64_t kPastTail = ~std::uint64_t{0};

  SkipReader() = default;
  SkipReader(std::span<const std::uint8_t> skip_data, std::uint32_t doc_freq,
             schema::IndexRecordOption skip_option);

  // Moves to the next block. False when the next entry is damaged: the reader is then past the
  // end, as after the tail.
  bool advance();
  // Moves to the first block whose last doc is at least target; true when it moved.
  bool seek(std::uint32_t target);
  // Jumps past everything (damaged data).
  void terminate();

  bool is_packed() const { return packed_; }
  bool is_damaged() const { return damaged_; }
  std::uint64_t byte_offset() const { return byte_offset_; }
  std::uint64_t position_offset() const { return position_offset_; }
  std::uint32_t last_doc_in_block() const { return last_doc_in_block_; }
  std::uint32_t last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  std::uint32_t remaining_docs() const { return remaining_docs_; }
  std::uint8_t doc_num_bits() const { return doc_num_bits_; }
  bool is_delta_minus_one() const { return minus_one_; }
  std::uint8_t tf_num_bits() const { return tf_num_bits_; }
  std::uint32_t tf_sum() const { return tf_sum_; }
  std::uint8_t block_max_fieldnorm_id() const { return block_max_fieldnorm_id_; }
  std::uint32_t block_max_tf() const { return block_max_tf_; }
  std::uint32_t tail_len() const { return tail_len_; }

 private:
  bool read_block_info();

  std::span<const std::uint8_t> skip_data_;
  schema::IndexRecordOption option_ = schema::IndexRecordOption::kBasic;
  std::uint64_t byte_offset_ = 0;
  std::uint64_t position_offset_ = 0;
  std::uint32_t last_doc_in_block_ = query::END_OF_DOCS;
  std::uint32_t last_doc_in_previous_block_ = 0;
  std::uint32_t remaining_docs_ = 0;
  bool packed_ = false;
  bool damaged_ = false;
  std::uint8_t doc_num_bits_ = 0;
  bool minus_one_ = false;
  std::uint8_t tf_num_bits_ = 0;
  std::uint32_t tf_sum_ = 0;
  std::uint8_t block_max_fieldnorm_id_ = 0;
  std::uint32_t block_max_tf_ = 0;
  std::uint32_t tail_len_ = 0;
};

}  // namespace wendrix::postings
