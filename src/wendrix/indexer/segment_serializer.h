#pragma once
// The output files of one segment while it is written: opened together, filled by one caller,
// finished in a fixed order.

#include <optional>

#include "wendrix/directory/directory.h"
#include "wendrix/error.h"
#include "wendrix/fieldnorm/serializer.h"
#include "wendrix/index/segment.h"
#include "wendrix/postings/serializer.h"
#include "wendrix/store/store_writer.h"

namespace wendrix::indexer {

class SegmentSerializer {
 public:
  static Result<SegmentSerializer> for_segment(index::Segment segment);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const index::Segment& target_segment() const { return segment_; }
  // The first call hands the serializer over, later calls get none.
  std::optional<fieldnorm::FieldNormsSerializer> take_fieldnorms_output() {
    std::optional<fieldnorm::FieldNormsSerializer> out = std::move(fieldnorms_output_);
    fieldnorms_output_.reset();
    return out;
  }
  postings::InvertedIndexSerializer& inverted_index_output_mut() { return *inverted_index_output_; }
  wendrix_common::BufWriter& fast_fields_output_mut() { return *fast_fields_output_; }
  store::StoreWriter& doc_store_mut() { return *doc_store_; }
  const store::StoreWriter& doc_store() const { return *doc_store_; }

  // Fieldnorms (if still here), fast fields, postings, store; the first failure stops it.
  Result<void> close() &&;

 private:
  SegmentSerializer(index::Segment segment) : segment_(std::move(segment)) {}  // NOLINT

  index::Segment segment_;
  std::optional<store::StoreWriter> doc_store_;
  directory::WritePtr fast_fields_output_;
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_output_;
  std::optional<postings::InvertedIndexSerializer> inverted_index_output_;
};

}  // namespace wendrix::indexer
