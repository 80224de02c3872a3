/*
 * Walks a term's documents with a slot index, cur_, inside the block that block_ has decoded.
 * advance and seek move the slot and the block together, so doc() and term_freq() read the same
 * entry. Positions are located by counting the frequencies that precede the current document.
 */
#include "wendrix/postings/segment_postings.h"

#include <algorithm>

#include "base/result.h"

namespace wendrix::postings {

using query::END_OF_DOCS;
using schema::IndexRecordOption;

wendrix_common::IoResult<SegmentPostings> SegmentPostings::open(
    std::uint32_t doc_freq, wendrix_common::OwnedBytes postings,
    std::optional<wendrix_common::OwnedBytes> positions, IndexRecordOption field_option,
    IndexRecordOption requested_option, std::uint32_t max_doc) {
  // Relies on the enumerators rising with the amount recorded, so the smaller one is what both
  // sides can supply.
  const IndexRecordOption lowered = std::min(field_option, requested_option);
  BlockSegmentPostings block = KV_TRY(
      BlockSegmentPostings::open(doc_freq, std::move(postings), field_option, lowered, max_doc));
  std::optional<positions::PositionReader> reader;
  if (lowered == IndexRecordOption::kWithFreqsAndPositions && positions.has_value()) {
    positions::PositionReader opened =
        KV_TRY(positions::PositionReader::open(std::move(*positions)));
    reader.emplace(std::move(opened));
  }
  return SegmentPostings(std::move(block), std::move(reader));
}

query::DocId SegmentPostings::advance() {
  if (cur_ == BlockSegmentPostings::kBlockLen - 1) {
    cur_ = 0;
    block_.advance();
  } else {
    ++cur_;
  }
  return doc();
}

query::DocId SegmentPostings::seek(query::DocId target) {
  const query::DocId current = doc();
  if (current >= target) return current;
  // Tries the neighbouring slot before the block search. On the last slot next equals cur_, whose
  // doc is already below target, so the search runs.
  const std::size_t next = std::min(cur_ + 1, BlockSegmentPostings::kBlockLen - 1);
  if (block_.doc(next) >= target) {
    cur_ = next;
    return doc();
  }
  cur_ = block_.seek(target);
  return doc();
}

void SegmentPostings::append_positions_with_offset(std::uint32_t offset,
                                                   std::vector<std::uint32_t>& out) {
  if (!positions_.has_value() || doc() == END_OF_DOCS) return;
  const std::uint32_t tf = term_freq();
  // Positions lie in doc order: with frequencies 2, 1, 3 and cur_ at 2, this doc's start 3 entries
  // past the block's offset.
  std::uint64_t index = block_.position_offset();
  for (std::size_t i = 0; i < cur_; ++i) index += block_.freq(i);
  // A damaged frequency must not size an allocation beyond what the bytes can hold.
  if (!positions_->check_range(index, tf)) return;
  const std::size_t start = out.size();
  out.resize(start + tf, 0);
  std::span<std::uint32_t> added(out.data() + start, tf);
  if (!positions_->read(index, added)) {
    // A failed read leaves out as the caller passed it.
    out.resize(start);
    return;
  }
  // Deltas become absolute positions: offset 10 with deltas 3 and 4 gives 13 and 17.
  std::uint32_t position = offset;
  for (std::uint32_t& v : added) {
    position += v;
    v = position;
  }
}

std::uint32_t SegmentPostings::doc_freq_given_deletes(
    std::span<const std::uint8_t> alive_bits) const {
  SegmentPostings copy = *this;
  std::uint32_t count = 0;
  for (query::DocId d = copy.doc(); d != END_OF_DOCS; d = copy.advance()) {
    // Doc 10 is bit 2 of byte 1. A doc past the end of the bitmap is not counted.
    if (d / 8 < alive_bits.size() && (alive_bits[d / 8] >> (d % 8)) & 1) ++count;
  }
  return count;
}

Result<void> SegmentPostings::status() const {
  KV_TRY(block_.status());
  if (positions_.has_value()) {
    if (auto positions = positions_->status(); !positions) {
      return std::unexpected(WendrixError(std::move(positions.error())));
    }
  }
  return {};
}

}  // namespace wendrix::postings
