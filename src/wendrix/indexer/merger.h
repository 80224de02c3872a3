#pragma once
// Turns several segments of one index into one new segment: the alive documents of the first
// source in doc id order, then those of the second, and so on.

#include <cstdint>
#include <optional>
#include <vector>

#include "wendrix/doc_address.h"
#include "wendrix/error.h"
#include "wendrix/fastfield/alive_bitset.h"
#include "wendrix/index/segment.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/indexer/segment_serializer.h"
#include "wendrix_common/bitset.h"

namespace wendrix::indexer {

// The order of the merged segment's documents: entry n is where new document n comes from.
struct SegmentDocIdMapping {
  std::vector<DocAddress> new_to_old;
  bool has_deletes = false;
  std::vector<std::optional<wendrix_common::ReadOnlyBitSet>> alive_bitsets;
};

// Delta-encodes positions: the first as it is, every further one minus its predecessor.
void delta_encode_positions(std::span<const std::uint32_t> positions,
                            std::vector<std::uint32_t>& deltas);

class IndexMerger {
 public:
  // Segments without an alive document take no part. alive_sets holds one entry per segment;
  // a present one is combined with the segment's own deletes.
  static Result<IndexMerger> open_with_custom_alive_set(
      schema::Schema schema, const std::vector<index::Segment>& segments,
      std::vector<std::optional<fastfield::AliveBitSet>> alive_sets);
  static Result<IndexMerger> open(schema::Schema schema,
                                  const std::vector<index::Segment>& segments) {
    return open_with_custom_alive_set(
        std::move(schema), segments,
        std::vector<std::optional<fastfield::AliveBitSet>>(segments.size()));
  }

  SegmentDocIdMapping get_doc_id_from_concatenated_data() const;
  // Writes every component and closes the serializer; gives the document count.
  Result<std::uint32_t> write(SegmentSerializer serializer) const;

  std::uint32_t max_doc() const { return max_doc_; }
  const std::vector<index::SegmentReader>& readers() const { return readers_; }

 private:
  IndexMerger(schema::Schema schema, std::vector<index::SegmentReader> readers,
              std::uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  Result<void> write_fieldnorms(SegmentSerializer& serializer,
                                const SegmentDocIdMapping& mapping) const;
  Result<void> write_postings_for_field(schema::Field field,
                                        std::optional<fieldnorm::FieldNormReader> fieldnorms,
                                        postings::InvertedIndexSerializer& out,
                                        const SegmentDocIdMapping& mapping) const;
  Result<void> write_storable_fields(store::StoreWriter& store) const;
  Result<void> write_fast_fields(SegmentSerializer& serializer, SegmentDocIdMapping mapping) const;

  schema::Schema schema_;
  std::vector<index::SegmentReader> readers_;
  std::uint32_t max_doc_;
};

}  // namespace wendrix::indexer
