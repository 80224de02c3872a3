#pragma once
// The read side of one finalized segment: its files opened once and kept for the reader's life,
// per-field inverted indexes (cached), fieldnorms, fast fields, the store file and the live
// documents. Copies share the files, the readers and the inverted-index cache.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/sync.h"
#include "wendrix/directory/composite_file.h"
#include "wendrix/error.h"
#include "wendrix/fastfield/alive_bitset.h"
#include "wendrix/fastfield/fast_field_readers.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/index/segment.h"
#include "wendrix/postings/segment_postings.h"
#include "wendrix/termdict/termdict.h"

namespace wendrix::index {

// One field of one segment: its term dictionary and the byte regions its terms' postings and
// positions live in. The postings it opens end, as DataCorruption, at the first id that is not
// below the segment's max_doc, so no scorer, alive-bit test or fieldnorm lookup meets one.
class InvertedIndexReader {
 public:
  InvertedIndexReader(termdict::TermDictionary terms, wendrix_common::FileSlice postings,
                      wendrix_common::FileSlice positions, schema::IndexRecordOption record_option,
                      std::uint64_t total_num_tokens, std::uint32_t max_doc)
      : terms_(std::move(terms)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        record_option_(record_option),
        total_num_tokens_(total_num_tokens),
        max_doc_(max_doc) {}

  // A field without data in the segment.
  static InvertedIndexReader empty(schema::IndexRecordOption record_option);

  const termdict::TermDictionary& terms() const { return terms_; }
  schema::IndexRecordOption record_option() const { return record_option_; }
  std::uint64_t total_num_tokens() const { return total_num_tokens_; }
  // The postings data (after the token count) and the positions data.
  const wendrix_common::FileSlice& postings_data() const { return postings_; }
  const wendrix_common::FileSlice& positions_data() const { return positions_; }

  // Positioned on the first block. A term range outside the postings data is DataCorruption.
  Result<postings::BlockSegmentPostings> read_block_postings_from_terminfo(
      const postings::TermInfo& info, schema::IndexRecordOption requested) const;
  // Frequencies and positions as far as both the request and the field have them.
  Result<postings::SegmentPostings> read_postings_from_terminfo(
      const postings::TermInfo& info, schema::IndexRecordOption requested) const;
  // None when the term is not in the dictionary.
  Result<std::optional<postings::SegmentPostings>> read_postings(
      std::span<const std::uint8_t> term, schema::IndexRecordOption requested) const;

 private:
  termdict::TermDictionary terms_;
  wendrix_common::FileSlice postings_;
  wendrix_common::FileSlice positions_;
  schema::IndexRecordOption record_option_;
  std::uint64_t total_num_tokens_;
  std::uint32_t max_doc_;
};

class SegmentReader {
 public:
  static Result<SegmentReader> open(const Segment& segment) {
    return open_with_custom_alive_set(segment, std::nullopt);
  }
  // The live documents are those of the segment's delete file and of the custom set.
  static Result<SegmentReader> open_with_custom_alive_set(
      const Segment& segment, std::optional<fastfield::AliveBitSet> custom_alive);

  // Not cached when the field is not indexed or has no postings here.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(schema::Field field) const;
  Result<fieldnorm::FieldNormReader> get_fieldnorms_reader(schema::Field field) const;

  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t max_doc() const { return max_doc_; }
  const SegmentId& segment_id() const { return segment_id_; }
  std::optional<std::uint64_t> delete_opstamp() const { return delete_opstamp_; }
  const schema::Schema& schema() const { return schema_; }
  const std::optional<fastfield::AliveBitSet>& alive_bitset() const { return *alive_bitset_; }
  bool is_alive(std::uint32_t doc) const {
    return !alive_bitset_->has_value() || (*alive_bitset_)->is_alive(doc);
  }
  const fastfield::FastFieldReaders& fast_fields() const { return *fast_fields_; }
  const fieldnorm::FieldNormReaders& fieldnorms_readers() const { return *fieldnorms_; }
  const wendrix_common::FileSlice& doc_store_file() const { return store_file_; }

 private:
  using Cache = base::RwLock<std::map<schema::Field, std::shared_ptr<const InvertedIndexReader>>>;
  SegmentReader() = default;

  SegmentId segment_id_;
  std::uint32_t max_doc_ = 0;
  std::uint32_t num_docs_ = 0;
  std::optional<std::uint64_t> delete_opstamp_;
  directory::CompositeFile termdict_composite_ = directory::CompositeFile::empty();
  directory::CompositeFile postings_composite_ = directory::CompositeFile::empty();
  directory::CompositeFile positions_composite_ = directory::CompositeFile::empty();
  std::shared_ptr<const fastfield::FastFieldReaders> fast_fields_;
  std::shared_ptr<const fieldnorm::FieldNormReaders> fieldnorms_;
  wendrix_common::FileSlice store_file_ = wendrix_common::FileSlice::empty();
  std::shared_ptr<const std::optional<fastfield::AliveBitSet>> alive_bitset_;
  schema::Schema schema_;
  std::shared_ptr<Cache> cache_;
};

// Both absent: none; one present: that one; both: their intersection. Sets over different
// document counts are an internal invariant failure.
std::optional<fastfield::AliveBitSet> intersect_alive_bitset(
    std::optional<fastfield::AliveBitSet> left, std::optional<fastfield::AliveBitSet> right);

}  // namespace wendrix::index
