/*
 * Collects documents in memory for one segment and writes them out as its files. for_segment sizes
 * the term table and sets up an analyzer and a postings writer per field; add_document then checks
 * a document, indexes it field by field, stores it and records its fast fields and field norms.
 * The document id is max_doc_, which moves on only when every step has succeeded, so a refused
 * document leaves its id to the next one. deletes_in_memory can apply queued deletes to the
 * collected documents, and has to be called before finalize. finalize consumes the writer: norms
 * first, then the sorted terms, then the fast fields, and last it closes the serializer and
 * returns the opstamps by document id.
 */
#include "wendrix/indexer/segment_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <variant>

#include "base/text.h"
#include "base/thread.h"
#include "wendrix/core/json_utils.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/indexer/term_sort.h"
#include "wendrix/query/term_query.h"
#include "wendrix/schema/field_indexed.h"
#include "wendrix/tokenizer/facet_tokenizer.h"
#include "wendrix/tokenizer/pre_tokenized_string.h"
#include "wendrix_common/log.h"

namespace wendrix::indexer {

namespace {

using schema::FieldType;
using schema::document::BytesLeaf;
using schema::document::DateTime;
using schema::document::FacetLeaf;
using schema::document::PreTokenizedString;
using schema::document::ReferenceValueLeaf;
using Kind = FieldType::Kind;

// Bytes counted for one slot of the term table. The sizing of the table and the estimate in
// mem_usage share it, so that both measure the table alike.
constexpr std::uint64_t kSlotBytes = 8;

WendrixError arena_full(const wendrix_stacker::ArenaError& e) {
  return WendrixError::internal_error(e.to_string());
}

// Text has norms only when it is indexed and asks for them. Facets and JSON objects fall to the
// default and have none.
bool has_fieldnorms(const FieldType& type) {
  switch (type.kind()) {
    case Kind::kStr:
      return type.text_options()->indexing && type.text_options()->indexing->fieldnorms;
    case Kind::kU64:
    case Kind::kI64:
    case Kind::kF64:
    case Kind::kBool:
      return type.numeric_options()->fieldnorms;
    case Kind::kDate:
      return type.date_options()->fieldnorms;
    case Kind::kBytes:
      return type.bytes_options()->fieldnorms;
    case Kind::kIpAddr:
      return type.ip_addr_options()->fieldnorms;
    default:
      return false;
  }
}

// Whether the leaf is a value of the field's own kind.
bool leaf_matches(Kind kind, const ReferenceValueLeaf& leaf) {
  // The match is exact: an i64 leaf in a u64 field is no match even when its value would fit. Text
  // and JSON fall to the default, as check_document deals with them before it gets here.
  switch (kind) {
    case Kind::kU64:
      return std::holds_alternative<std::uint64_t>(leaf);
    case Kind::kI64:
      return std::holds_alternative<std::int64_t>(leaf);
    case Kind::kF64:
      return std::holds_alternative<double>(leaf);
    case Kind::kBool:
      return std::holds_alternative<bool>(leaf);
    case Kind::kDate:
      return std::holds_alternative<DateTime>(leaf);
    case Kind::kBytes:
      return std::holds_alternative<BytesLeaf>(leaf);
    case Kind::kIpAddr:
      return std::holds_alternative<schema::Ipv6Addr>(leaf);
    case Kind::kFacet:
      return std::holds_alternative<FacetLeaf>(leaf);
    default:
      return true;
  }
}

// The fast-field writer converts between numeric kinds only when the value fits; a value it
// would refuse must be refused before anything is recorded.
bool fast_numeric_accepts(Kind kind, const ReferenceValueLeaf& leaf) {
  // Up to 2^53 a double holds every integer exactly; 9007199254740993, which is 2^53 + 1, has no
  // double of its own.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  switch (kind) {
    case Kind::kU64:
      // For a u64 field the i64 value 5 passes and -1 does not. A double is refused whatever its
      // value, so 2.0 fails too. Leaves that are not numbers pass, since only numeric conversion
      // is judged here.
      if (const auto* v = std::get_if<std::int64_t>(&leaf)) return *v >= 0;
      if (std::holds_alternative<double>(leaf)) return false;
      return true;
    case Kind::kI64:
      if (const auto* v = std::get_if<std::uint64_t>(&leaf)) return *v <= 9223372036854775807ull;
      if (std::holds_alternative<double>(leaf)) return false;
      return true;
    case Kind::kF64:
      if (const auto* v = std::get_if<std::int64_t>(&leaf)) return *v >= -kExact && *v <= kExact;
      if (const auto* v = std::get_if<std::uint64_t>(&leaf)) return *v <= std::uint64_t(kExact);
      return true;
    default:
      return true;
  }
}

WendrixError expected_type(const schema::FieldEntry& entry) {
  return WendrixError::schema_error(std::string("Expected a ") +
                                    schema::type_name(entry.field_type().value_type()) +
                                    " for field " + base::debug_quoted(entry.name()));
}

// Writes the most significant byte first, so that comparing terms byte by byte gives numeric
// order: 258 becomes six zero bytes, then 1 and 2.
void append_u64(postings::IndexingTerm& term, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  term.append_bytes(b);
}

// The value bytes of a fixed-width or bytes leaf (already checked to match the field).
void append_value_bytes(postings::IndexingTerm& term, const ReferenceValueLeaf& leaf) {
  // Every fixed-width kind except the IP address is brought to a u64 whose order follows that of
  // its values, and takes eight bytes, a bool included. A leaf of a kind not listed adds nothing,
  // leaving an empty term, which is why the kind must have been checked before.
  if (const auto* v = std::get_if<std::uint64_t>(&leaf)) return append_u64(term, *v);
  if (const auto* v = std::get_if<std::int64_t>(&leaf)) return append_u64(term, i64_to_term_u64(*v));
  if (const auto* v = std::get_if<double>(&leaf)) return append_u64(term, f64_to_term_u64(*v));
  if (const auto* v = std::get_if<bool>(&leaf)) return append_u64(term, *v ? 1 : 0);
  if (const auto* v = std::get_if<DateTime>(&leaf)) {
    return append_u64(term,
                      i64_to_term_u64(truncate_date_to_seconds(v->into_timestamp_nanos())));
  }
  if (const auto* v = std::get_if<BytesLeaf>(&leaf)) return term.append_bytes(v->bytes);
  if (const auto* v = std::get_if<schema::Ipv6Addr>(&leaf)) return term.append_bytes(*v);
}

// The span must hold at least four bytes; the length is not checked here.
std::uint32_t read_be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

}  // namespace

// Flipping the sign bit puts negative numbers below the others in unsigned order: the smallest i64
// becomes 0, -1 becomes 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000.
std::uint64_t i64_to_term_u64(std::int64_t v) {
  return static_cast<std::uint64_t>(v) ^ 0x8000000000000000ull;
}

std::uint64_t f64_to_term_u64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & 0x8000000000000000ull) ? ~bits : bits ^ 0x8000000000000000ull;
}

// Integer division cuts toward zero, so 1'999'999'999 becomes 1'000'000'000 and -1'500'000'000
// becomes -1'000'000'000. Dates within the same second thus share one term.
std::int64_t truncate_date_to_seconds(std::int64_t nanos) {
  return nanos / 1'000'000'000 * 1'000'000'000;
}

// Picks the largest power of two, from 2^19 down to 2^10 slots, whose table takes less than a
// third of the budget. A budget of 3'000'000 leaves 1'000'000 bytes: 2^17 slots need 1'048'576 and
// are too many, 2^16 need 524'288 and are chosen. The comparison is strict, so the smallest budget
// accepted is 24'579 bytes.
Result<std::size_t> compute_initial_table_size(std::uint64_t budget) {
  const std::uint64_t table_bytes = budget / 3;
  for (int p = 19; p >= 10; --p) {
    const std::uint64_t slots = std::uint64_t{1} << p;
    if (slots * kSlotBytes < table_bytes) return static_cast<std::size_t>(slots);
  }
  return std::unexpected(WendrixError::invalid_argument(
      "per thread memory budget (=" + std::to_string(budget) +
      ") is too small. Raise the memory budget or lower the number of threads."));
}

// Leaves the analyzers and postings writers empty; for_segment fills them before it hands the
// writer out. The norms writer is built from the member schema_, because the parameter has been
// moved from by then.
SegmentWriter::SegmentWriter(schema::Schema schema, SegmentSerializer serializer,
                             fastfield::FastFieldsWriter fast_fields, std::size_t table_size,
                             std::uint32_t arena_pages)
    : schema_(std::move(schema)),
      ctx_(std::make_unique<postings::IndexingContext>(table_size, arena_pages)),
      segment_serializer_(std::move(serializer)),
      fast_fields_writer_(std::move(fast_fields)),
      fieldnorms_writer_(fieldnorm::FieldNormsWriter::for_schema(schema_)) {
  doc_opstamps_.reserve(1000);
}

Result<SegmentWriter> SegmentWriter::for_segment(std::uint64_t memory_budget,
                                                 index::Segment segment,
                                                 std::uint32_t arena_pages) {
  // Kept as a copy, since the segment itself is moved into the serializer further down while the
  // schema is still needed.
  const schema::Schema schema = segment.schema();
  auto table_size = KV_TRY(compute_initial_table_size(memory_budget));
  // Tokenizers are looked up before any file is opened, so that a bad schema leaves no files.
  std::vector<tokenizer::TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const schema::FieldEntry& entry : schema.fields()) {
    // Fields without a tokenizer of their own, numeric ones included, take the default one. This
    // keeps field_analyzers_ indexable by field id, and it means that creation fails for such a
    // field when no tokenizer is registered under that name.
    std::string name = "default";
    const FieldType& type = entry.field_type();
    if (type.kind() == Kind::kStr && type.text_options()->indexing) {
      name = type.text_options()->indexing->tokenizer;
    } else if (type.kind() == Kind::kJsonObject && type.json_object_options()->indexing) {
      name = type.json_object_options()->indexing->tokenizer;
    }
    std::optional<tokenizer::TextAnalyzer> analyzer = segment.tokenizers().get(name);
    if (!analyzer) {
      return std::unexpected(
          WendrixError::schema_error("Error getting tokenizer for field: " + entry.name()));
    }
    analyzers.push_back(std::move(*analyzer));
  }
  auto fast = KV_TRY(fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(
                          schema, segment.fast_field_tokenizers()));
  auto serializer = KV_TRY(SegmentSerializer::for_segment(std::move(segment)));
  SegmentWriter writer(schema, std::move(serializer), std::move(fast), table_size, arena_pages);
  writer.field_analyzers_ = std::move(analyzers);
  // One writer per field in schema order, as the vector is indexed by field id. Fields that are
  // not indexed get one too, or the ids after them would point at the wrong writer.
  for (const schema::FieldEntry& entry : schema.fields()) {
    const FieldType& type = entry.field_type();
    if (type.kind() == Kind::kStr) {
      const auto& indexing = type.text_options()->indexing;
      writer.postings_writers_.push_back(postings::postings_writer_for(
          indexing ? indexing->record : schema::IndexRecordOption::kBasic));
    } else if (type.kind() == Kind::kJsonObject) {
      const auto& indexing = type.json_object_options()->indexing;
      writer.postings_writers_.push_back(postings::json_postings_writer_for(
          indexing ? indexing->record : schema::IndexRecordOption::kBasic));
    } else {
      writer.postings_writers_.push_back(
          postings::postings_writer_for(schema::IndexRecordOption::kBasic));
    }
  }
  return writer;
}

// An estimate in bytes that counts reserved room rather than used room. Arena pages count whole,
// at 1 MiB each: two term pages and three postings pages add 5'242'880 however little they hold.
// It reads ctx_, which finalize releases.
std::uint64_t SegmentWriter::mem_usage() const {
  std::uint64_t total = ctx_->term_index.reserved_capacity() * kSlotBytes;
  total += (std::uint64_t{ctx_->term_index.arena().num_pages()} + ctx_->postings_arena.num_pages()) *
           1'048'576;
  for (std::uint32_t f = 0; f < schema_.num_fields(); ++f) {
    if (const auto* ids = fieldnorms_writer_.ids(schema::Field(f))) total += ids->capacity();
  }
  total += ctx_->journal.mem_usage();
  total += fast_fields_writer_.mem_usage();
  total += segment_serializer_.doc_store().mem_usage();
  return total;
}

Result<void> SegmentWriter::check_document(const schema::document::CompactDoc& doc) const {
  for (const auto& [field, value] : doc.fields()) {
    if (field >= schema_.num_fields()) {
      return std::unexpected(WendrixError::invalid_argument(
          "document names field id " + std::to_string(field) + ", which is not in the schema"));
    }
    const schema::FieldEntry& entry = schema_.get_field_entry(schema::Field(field));
    const Kind kind = entry.field_type().kind();
    // Text fields take any value here; index_document passes over those that are neither a string
    // nor pre-tokenized text.
    if (kind == Kind::kStr) continue;
    if (kind == Kind::kJsonObject) {
      if (schema::is_indexed(entry.field_type())) KV_TRY(core::check_json_value(value));
      continue;
    }
    const auto ref = value.as_value();
    const ReferenceValueLeaf* leaf = ref.as_leaf();
    // index_document reads the leaf of these fields without testing it again, so a missing leaf or
    // one of another kind must be stopped here.
    if (schema::is_indexed(entry.field_type()) &&
        (leaf == nullptr || !leaf_matches(kind, *leaf))) {
      return std::unexpected(expected_type(entry));
    }
    // Reached with a leaf of another kind only when the field is not indexed. A field that is fast
    // but not indexed may therefore hold a convertible number, such as an i64 of 5 in a u64 field.
    if (entry.is_fast() && leaf != nullptr && !fast_numeric_accepts(kind, *leaf)) {
      return std::unexpected(expected_type(entry));
    }
  }
  return {};
}

// Adds the document whole or returns an error with the terms, postings and norms as they were
// before. Both checks run before anything is recorded.
Result<void> SegmentWriter::add_document(const AddOperation& operation) {
  const schema::document::CompactDoc& doc = operation.document;
  KV_TRY(check_document(doc));
  KV_TRY(fast_fields_writer_.check_document(doc));
  // The steps that can fail half way come first, each undone when a later one fails; the fast
  // fields, checked above, and the bookkeeping cannot fail.
  if (auto indexed = index_document(doc); !indexed) {
    undo_indexing();
    return indexed;
  }
  if (auto stored = segment_serializer_.doc_store_mut().add_document(doc, schema_); !stored) {
    undo_indexing();
    return std::unexpected(WendrixError(std::move(stored.error())));
  }
  // The store already has the document and no step here takes it out again, so undoing the index
  // alone would leave the two out of step. A refusal at this point breaks the promise of the check
  // above and stops the thread.
  if (auto fast = fast_fields_writer_.add_document(doc); !fast) {
    base::stop_thread("fast-field writer refused a checked document: " + fast.error().to_string());
  }
  // The document is now kept. Entries left in the journal would let the failure of a later
  // document roll back this one's terms as well.
  ctx_->journal.clear();
  for (const auto& [field, fieldnorm] : pending_fieldnorms_) {
    fieldnorms_writer_.record(max_doc_, field, fieldnorm);
  }
  // The position in doc_opstamps_ is the document id, so exactly one stamp is added for each step
  // of max_doc_.
  doc_opstamps_.push_back(operation.opstamp);
  ++max_doc_;
  return {};
}

// Takes back what index_document recorded for the current document, also when it stopped half way
// through a field. Only writers that had begun the document are asked to undo it.
void SegmentWriter::undo_indexing() {
  ctx_->journal.undo(ctx_->term_index);
  for (postings::PostingsWriter* writer : begun_writers_) writer->undo_document();
  begun_writers_.clear();
  pending_fieldnorms_.clear();
}

// Indexes all values of a field as one run, with one begin_document and at most one norm per
// field. Norms wait in pending_fieldnorms_ until add_document knows that the document stays. On an
// error it returns at once and leaves the cleaning up to the caller.
Result<void> SegmentWriter::index_document(const schema::document::CompactDoc& doc) {
  const std::uint32_t doc_id = max_doc_;
  begun_writers_.clear();
  pending_fieldnorms_.clear();
  // Most documents list their fields in order and are read as they are; the others go through
  // a stably sorted list of their values.
  const std::vector<schema::document::FieldValueRef>& refs = doc.field_refs();
  // Equal neighbours count as in order: fields 0, 0, 2 are read directly, while 0, 2, 0 must be
  // sorted to bring the two values of field 0 together.
  const bool is_in_order = std::is_sorted(
      refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
  std::vector<std::pair<std::uint32_t, schema::document::CompactDocValue>> sorted;
  if (!is_in_order) {
    sorted = doc.iter_fields();
    // The sort must be stable, because the order of a text field's values decides the positions of
    // their tokens.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const auto field_at = [&](std::size_t i) -> std::uint32_t {
    return is_in_order ? refs[i].field : sorted[i].first;
  };
  const auto value_at = [&](std::size_t i) {
    return is_in_order ? schema::document::CompactDocValue(&doc, refs[i].addr) : sorted[i].second;
  };
  // Each round handles the run from begin up to end. Fields 0, 0, 2 give the runs 0 to 2 and 2 to
  // 3, the end not included.
  for (std::size_t begin = 0; begin < refs.size();) {
    const std::uint32_t field = field_at(begin);
    std::size_t end = begin;
    while (end < refs.size() && field_at(end) == field) ++end;
    const schema::FieldEntry& entry = schema_.get_field_entry(schema::Field(field));
    const FieldType& type = entry.field_type();
    if (!schema::is_indexed(type)) {
      begin = end;
      continue;
    }
    postings::PostingsWriter& writer = *postings_writers_[field];
    writer.begin_document();
    // Noted before any value is indexed, so that an error in the very first value still finds this
    // writer in undo_indexing.
    begun_writers_.push_back(&writer);
    term_buffer_.set_field(field);
    std::uint32_t fieldnorm = 0;
    switch (type.kind()) {
      case Kind::kStr: {
        // Shared by all values of the field: positions run on from one value to the next, and the
        // norm is the token count of them all.
        postings::IndexingPosition position;
        for (std::size_t i = begin; i < end; ++i) {
          const auto ref = value_at(i).as_value();
          const ReferenceValueLeaf* leaf = ref.as_leaf();
          if (leaf == nullptr) continue;
          if (const auto* text = std::get_if<std::string_view>(leaf)) {
            auto stream = field_analyzers_[field].token_stream(*text);
            auto done = writer.index_text(doc_id, stream, term_buffer_, *ctx_, position);
            if (!done) return std::unexpected(arena_full(done.error()));
          } else if (const auto* pre = std::get_if<PreTokenizedString>(leaf)) {
            tokenizer::PreTokenizedStream stream(*pre);
            auto done = writer.index_text(doc_id, stream, term_buffer_, *ctx_, position);
            if (!done) return std::unexpected(arena_full(done.error()));
          }
        }
        fieldnorm = position.token_count;
        break;
      }
      case Kind::kFacet: {
        for (std::size_t i = begin; i < end; ++i) {
          const auto ref = value_at(i).as_value();
          const auto& facet = std::get<FacetLeaf>(*ref.as_leaf());
          tokenizer::FacetTokenizer tokenizer;
          auto stream = tokenizer.token_stream(facet.encoded);
          // Unlike text, each facet starts with a fresh position, and no token count is kept.
          postings::IndexingPosition position;
          auto done = writer.index_text(doc_id, stream, term_buffer_, *ctx_, position);
          if (!done) return std::unexpected(arena_full(done.error()));
        }
        break;
      }
      case Kind::kJsonObject: {
        // Cleared once per field and not per value, so the values of one document go on from each
        // other's positions. The path writer, in contrast, starts anew for each value.
        json_positions_.clear();
        json_path_writer_.set_expand_dots(type.json_object_options()->expand_dots_enabled);
        for (std::size_t i = begin; i < end; ++i) {
          json_path_writer_.clear();
          auto done = core::index_json_value(doc_id, value_at(i), field_analyzers_[field],
                                             term_buffer_, json_path_writer_, writer, *ctx_,
                                             json_positions_);
          if (!done) return std::unexpected(arena_full(done.error()));
        }
        break;
      }
      default: {
        for (std::size_t i = begin; i < end; ++i) {
          const auto ref = value_at(i).as_value();
          // The buffer still holds the previous value. Without the cut a second u64 would be
          // appended to the first and give a term of sixteen bytes.
          term_buffer_.truncate_value_bytes(0);
          append_value_bytes(term_buffer_, *ref.as_leaf());
          auto done = writer.subscribe(doc_id, 0, term_buffer_, *ctx_);
          if (!done) return std::unexpected(arena_full(done.error()));
          // Here the norm counts values rather than tokens: a field with three numbers gets 3.
          ++fieldnorm;
        }
        break;
      }
    }
    if (has_fieldnorms(type) && type.kind() != Kind::kFacet &&
        type.kind() != Kind::kJsonObject) {
      pending_fieldnorms_.emplace_back(schema::Field(field), fieldnorm);
    }
    begin = end;
  }
  return {};
}

// The result has three forms. An empty outer optional means that the deletes cannot be settled
// here, and the cursor has not moved. An empty inner one means that no document was removed.
// Otherwise the set holds the documents still alive.
std::optional<std::optional<wendrix_common::BitSet>> SegmentWriter::deletes_in_memory(
    DeleteCursor& cursor) const {
  using Alive = std::optional<wendrix_common::BitSet>;
  if (doc_opstamps_.empty()) return std::nullopt;
  // The largest stamp, not the last, as the stamps need not be in order. With documents stamped 5,
  // 8 and 6 the target is 8: a delete at 7 removes the first and third if they match, and a delete
  // at 9 stays in the cursor for later.
  const Opstamp target = *std::max_element(doc_opstamps_.begin(), doc_opstamps_.end());
  auto alive = wendrix_common::BitSet::with_max_value_and_full(max_doc_);
  bool changed = false;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint32_t> docs;
  // Removals do not depend on each other's order; the set is dropped, and the cursor left
  // where it was, at the first delete that cannot be answered here.
  DeleteCursor ahead = cursor;
  for (const DeleteOperation* op = ahead.get(); op != nullptr && op->opstamp <= target;
       ahead.advance(), op = ahead.get()) {
    // Only a delete by a single term can be looked up in the term index; any other query gives up
    // the whole attempt.
    const auto* weight = dynamic_cast<const query::TermWeight*>(op->target.get());
    if (weight == nullptr) return std::nullopt;
    const schema::Term& term = weight->term();
    const std::uint32_t field = term.field().id;
    if (field >= postings_writers_.size() ||
        !schema::is_indexed(schema_.get_field_entry(term.field()).field_type())) {
      return std::nullopt;
    }
    // The term index's key: the field big-endian, then the value bytes without the type code.
    const std::span<const std::uint8_t> value = term.serialized_value_bytes();
    key.clear();
    for (int i = 3; i >= 0; --i) key.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
    key.insert(key.end(), value.begin() + 1, value.end());
    if (!postings_writers_[field]->docs_of(key, *ctx_, docs, scratch)) return std::nullopt;
    for (std::uint32_t doc : docs) {
      // A document stamped after the delete is newer than it and survives.
      if (doc_opstamps_[doc] >= op->opstamp) continue;
      alive.remove(doc);
      changed = true;
    }
  }
  // Every delete up to the target has been applied, so the caller's cursor may now move past them.
  // Doing this earlier would lose deletes on the early returns above.
  cursor = std::move(ahead);
  if (!changed) return Alive();
  return Alive(std::move(alive));
}

Result<std::vector<std::uint64_t>> SegmentWriter::finalize() && {
  // Documents at the end that lack a field have recorded no norm for it; padding brings each field
  // up to max_doc_ entries.
  fieldnorms_writer_.pad_to_max_doc(max_doc_);
  std::optional<fieldnorm::FieldNormsSerializer> norms = segment_serializer_.take_fieldnorms_output();
  if (norms) {
    auto written = fieldnorms_writer_.serialize(std::move(*norms));
    if (!written) return std::unexpected(WendrixError(std::move(written.error())));
  }
  const index::Segment& segment = segment_serializer_.target_segment();
  // The norms just written are read back, because each field's postings serializer takes a norm
  // reader. They must therefore be complete before the first field is opened.
  auto norms_slice = segment.open_read(index::SegmentFileKind::kFieldNorms);
  if (!norms_slice) return std::unexpected(WendrixError(std::move(norms_slice.error())));
  auto norm_readers = KV_TRY(fieldnorm::FieldNormReaders::open(*norms_slice));

  // Path ids in the term index are not in path order; this table turns each into its rank, so that
  // JSON terms can be sorted by path.
  const std::vector<std::uint32_t> ordered_ids = ctx_->path_ids.ordered_ids();
  const std::vector<std::string> ordered_paths = ctx_->path_ids.ordered_paths();
  std::vector<postings::TermAddr> terms;
  terms.reserve(ctx_->term_index.len());
  ctx_->term_index.for_each([&](std::span<const std::uint8_t> key, wendrix_stacker::Addr addr) {
    postings::TermAddr t;
    t.field = read_be32(key);
    const bool json =
        t.field < schema_.num_fields() &&
        schema_.get_field_entry(schema::Field(t.field)).field_type().kind() == Kind::kJsonObject;
    // A key starts with four bytes of field id. In a JSON field four bytes of path id follow, so
    // the term proper begins at byte 8 instead of 4.
    t.term = key.subspan(json ? 8 : 4);
    if (json) {
      const std::uint32_t unordered = read_be32(key.subspan(4));
      if (unordered >= ordered_ids.size()) {
        throw base::ThreadStop("JSON term names an unknown path id " + std::to_string(unordered));
      }
      t.ordered_path_id = ordered_ids[unordered];
    }
    t.addr = addr;
    // The first eight bytes as one number, for quick comparison. Shorter terms are filled up with
    // zeros, and the swap on a little-endian machine puts the first byte on top: "ab" gives
    // 0x6162000000000000. Equal prefixes do not prove equal terms, as "a" and "a" followed by a
    // zero byte share one.
    std::uint8_t head[8] = {};
    std::memcpy(head, t.term.data(), std::min<std::size_t>(t.term.size(), 8));
    std::memcpy(&t.prefix, head, 8);
    t.prefix = __builtin_bswap64(t.prefix);
    terms.push_back(t);
  });
  // The terms are collected: the slot table, a third of the budget, is not needed to write them,
  // while the other workers go on filling theirs.
  ctx_->term_index.release_table();
  sort_terms(terms);
  // Relies on the sort having put the terms of a field side by side. A field without terms opens
  // no serializer, and each one is closed before the next is opened.
  for (std::size_t begin = 0; begin < terms.size();) {
    const std::uint32_t field = terms[begin].field;
    std::size_t end = begin;
    while (end < terms.size() && terms[end].field == field) ++end;
    auto norm_reader = KV_TRY(norm_readers.reader_for_field(schema::Field(field)));
    const postings::PostingsWriter& writer = *postings_writers_[field];
    auto field_serializer = segment_serializer_.inverted_index_output_mut().new_field(
        schema::Field(field), writer.total_num_tokens(), std::move(norm_reader));
    if (!field_serializer) return std::unexpected(WendrixError(std::move(field_serializer.error())));
    auto written = writer.serialize(std::span(terms).subspan(begin, end - begin), ordered_paths,
                                    *ctx_, *field_serializer);
    if (!written) return std::unexpected(WendrixError(std::move(written.error())));
    auto closed = std::move(*field_serializer).close();
    if (!closed) return std::unexpected(WendrixError(std::move(closed.error())));
    begin = end;
  }
  wendrix_common::log::debug("wendrix::indexer::segment_writer", "fastfield-serialize");
  {
    auto written = fast_fields_writer_.serialize(max_doc_, segment_serializer_.fast_fields_output_mut());
    if (!written) return std::unexpected(WendrixError(std::move(written.error())));
  }
  wendrix_common::log::debug("wendrix::indexer::segment_writer", "serializer-close");
  KV_TRY(std::move(segment_serializer_).close());
  // Moved out before the writer's memory is let go. ctx_ had to last until here, since the
  // postings writers read it while serializing.
  std::vector<std::uint64_t> opstamps = std::move(doc_opstamps_);
  ctx_.reset();
  postings_writers_.clear();
  return opstamps;
}

}  // namespace wendrix::indexer
