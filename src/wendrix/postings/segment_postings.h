#pragma once
// A term's documents as a doc set, with term frequencies and positions. Damaged postings or
// positions end the walk at END_OF_DOCS; status() tells merges and deletes that it happened.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wendrix/positions/reader.h"
#include "wendrix/postings/block_segment_postings.h"
#include "wendrix/query/doc_set.h"

namespace wendrix::postings {

class SegmentPostings final : public query::DocSet {
 public:
  SegmentPostings(BlockSegmentPostings block, std::optional<positions::PositionReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}

  // Opens a term's postings (and positions when the lowered option records them); the requested
  // option is lowered to the field's.
  static wendrix_common::IoResult<SegmentPostings> open(
      std::uint32_t doc_freq, wendrix_common::OwnedBytes postings,
      std::optional<wendrix_common::OwnedBytes> positions, schema::IndexRecordOption field_option,
      schema::IndexRecordOption requested_option, std::uint32_t max_doc = query::END_OF_DOCS);

  query::DocId advance() override;
  query::DocId seek(query::DocId target) override;
  query::DocId doc() const override { return block_.doc(cur_); }
  std::uint32_t size_hint() const override { return block_.doc_freq(); }

  std::uint32_t term_freq() const { return block_.freq(cur_); }
  // Appends the current document's positions, each plus offset.
  void append_positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& out);
  // Alive documents of the term from here on, bit d % 8 of byte d / 8; this object stays put.
  std::uint32_t doc_freq_given_deletes(std::span<const std::uint8_t> alive_bits) const;

  Result<void> status() const;
  BlockSegmentPostings& block_cursor() { return block_; }
  const BlockSegmentPostings& block_cursor() const { return block_; }

 private:
  BlockSegmentPostings block_;
  std::size_t cur_ = 0;
  std::optional<positions::PositionReader> positions_;
};

}  // namespace wendrix::postings
