#pragma once
// Builds one new segment in memory on one indexing thread, then writes all of its files.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "wendrix/error.h"
#include "wendrix/fastfield/fast_fields_writer.h"
#include "wendrix/fieldnorm/writer.h"
#include "wendrix/index/segment.h"
#include "wendrix/indexer/delete_queue.h"
#include "wendrix/indexer/segment_serializer.h"
#include "wendrix/postings/indexing_context.h"
#include "wendrix/postings/postings_writer.h"
#include "wendrix/schema/document/compact_doc.h"
#include "wendrix/tokenizer/text_analyzer.h"
#include "wendrix_common/bitset.h"
#include "wendrix_common/json_path_writer.h"

namespace wendrix::indexer {

// Documents a caller hands over unbuilt: the indexing worker that takes entry i builds it, so
// that the caller's thread pays for the hand-off only. Called from any worker, concurrently.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // None when the entry gives no document.
  virtual Result<std::optional<schema::document::CompactDoc>> build(std::size_t entry) const = 0;
};

struct AddOperation {
  std::uint64_t opstamp = 0;
  schema::document::CompactDoc document;
  // When set, the document is source->build(entry), made by the worker before it is indexed.
  std::shared_ptr<const DocumentSource> source;
  std::size_t entry = 0;
};

// Slots of the term index for a per-thread budget: the largest 2^p, 10 <= p <= 19, whose
// 8-byte slots take less than a third of the budget.
Result<std::size_t> compute_initial_table_size(std::uint64_t per_thread_memory_budget);

// The term bytes of a value of a fixed-width field kind, in an order that follows the values.
std::uint64_t i64_to_term_u64(std::int64_t v);
std::uint64_t f64_to_term_u64(double v);
// Whole seconds, truncated toward zero, as nanoseconds.
std::int64_t truncate_date_to_seconds(std::int64_t nanos);

class SegmentWriter {
 public:
  // arena_pages: the page limit of each indexing arena, below the largest only in tests.
  static Result<SegmentWriter> for_segment(std::uint64_t memory_budget, index::Segment segment,
                                           std::uint32_t arena_pages = wendrix_stacker::kMaxPages);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) noexcept = default;

  // All or nothing: a refused document changes nothing. Values are checked before anything is
  // recorded, and when the indexing arenas run out or the document store fails half way, what
  // the document had recorded is taken out again.
  Result<void> add_document(const AddOperation& operation);

  std::uint32_t max_doc() const { return max_doc_; }
  std::uint64_t mem_usage() const;
  std::size_t term_index_slots() const { return ctx_->term_index.reserved_capacity(); }

  // The documents still alive once the deletes ahead of the cursor, up to the newest
  // document's opstamp, are applied, as apply_deletes would find them in the written segment
  // (an inner none: none was deleted), found in the term index instead of a reader over the
  // written files; the cursor then stands after them. Outer none, the cursor untouched, when one
  // of those deletes is not of a term whose field keeps only doc ids.
  std::optional<std::optional<wendrix_common::BitSet>> deletes_in_memory(
      DeleteCursor& cursor) const;

  // Writes every file of the segment; gives the opstamp of each document in doc-id order.
  Result<std::vector<std::uint64_t>> finalize() &&;

 private:
  SegmentWriter(schema::Schema schema, SegmentSerializer serializer,
                fastfield::FastFieldsWriter fast_fields, std::size_t table_size,
                std::uint32_t arena_pages);

  Result<void> check_document(const schema::document::CompactDoc& doc) const;
  // Records the document's postings; its fieldnorms wait in pending_fieldnorms_ until the whole
  // document is in.
  Result<void> index_document(const schema::document::CompactDoc& doc);
  // Takes out the postings index_document recorded for a document that is not added.
  void undo_indexing();

  schema::Schema schema_;
  std::uint32_t max_doc_ = 0;
  std::unique_ptr<postings::IndexingContext> ctx_;
  std::vector<std::unique_ptr<postings::PostingsWriter>> postings_writers_;
  SegmentSerializer segment_serializer_;
  fastfield::FastFieldsWriter fast_fields_writer_;
  fieldnorm::FieldNormsWriter fieldnorms_writer_;
  std::vector<std::uint64_t> doc_opstamps_;
  std::vector<tokenizer::TextAnalyzer> field_analyzers_;
  postings::IndexingTerm term_buffer_{0};
  wendrix_common::JsonPathWriter json_path_writer_;
  postings::IndexingPositionsPerPath json_positions_;
  // Per document: the postings writers it reached, and its fieldnorms not yet recorded.
  std::vector<postings::PostingsWriter*> begun_writers_;
  std::vector<std::pair<schema::Field, std::uint32_t>> pending_fieldnorms_;
};

}  // namespace wendrix::indexer
