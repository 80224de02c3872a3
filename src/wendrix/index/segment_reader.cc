/*
 * Opens the files of one segment into a reader and builds the inverted index of a field when it is
 * asked for. Opening merges the delete file with a custom alive set into the one set that decides
 * which documents count. inverted_index tries a shared cache first, then joins the field's parts
 * of the term, postings and positions files; the result looks terms up in its dictionary and opens
 * their postings from the byte ranges found there. File errors and damage come back in the Result,
 * while a failed cache lock or alive sets of different sizes throw ThreadStop.
 */
#include "wendrix/index/segment_reader.h"

#include "base/result.h"
#include "base/text.h"
#include "base/thread.h"
#include "wendrix_common/log.h"

namespace wendrix::index {

using schema::FieldType;
using schema::IndexRecordOption;
using wendrix_common::ByteRange;
using wendrix_common::FileSlice;
using Kind = schema::FieldType::Kind;

namespace {

constexpr const char* kTarget = "wendrix::index::segment_reader";

// The field's record option, or none when the field is not indexed.
std::optional<IndexRecordOption> record_option_of(const FieldType& type) {
  // Text and JSON fields carry a record option of their own; the other kinds have at most an
  // indexed flag and get kBasic.
  switch (type.kind()) {
    case Kind::kStr:
      if (const auto& indexing = type.text_options()->indexing) return indexing->record;
      return std::nullopt;
    case Kind::kJsonObject:
      if (const auto& indexing = type.json_object_options()->indexing) return indexing->record;
      return std::nullopt;
    // No flag is tested for facets: they count as indexed unconditionally.
    case Kind::kFacet:
      return IndexRecordOption::kBasic;
    case Kind::kU64:
    case Kind::kI64:
    case Kind::kF64:
    case Kind::kBool:
      if (type.numeric_options()->indexed) return IndexRecordOption::kBasic;
      return std::nullopt;
    case Kind::kDate:
      if (type.date_options()->indexed) return IndexRecordOption::kBasic;
      return std::nullopt;
    case Kind::kBytes:
      if (type.bytes_options()->indexed) return IndexRecordOption::kBasic;
      return std::nullopt;
    case Kind::kIpAddr:
      if (type.ip_addr_options()->indexed) return IndexRecordOption::kBasic;
      return std::nullopt;
  }
  return std::nullopt;
}

// Both steps can fail, and either error is wrapped in a WendrixError so that callers can pass it
// on with KV_TRY.
Result<directory::CompositeFile> open_composite(const Segment& segment, SegmentFileKind kind) {
  auto slice = segment.open_read(kind);
  if (!slice) return std::unexpected(WendrixError(std::move(slice.error())));
  auto file = directory::CompositeFile::open(*slice);
  if (!file) return std::unexpected(WendrixError(std::move(file.error())));
  return std::move(*file);
}

// The bytes of range within data; a range that does not lie inside data comes only from a
// damaged file.
Result<wendrix_common::OwnedBytes> read_range(const FileSlice& data, const ByteRange& range,
                                              const char* what) {
  // Both tests are needed: in 10 bytes, the range 9..5 passes the second and fails only the first.
  // An empty range at the very end, 10..10, is accepted.
  if (range.start > range.end || range.end > data.len()) {
    return std::unexpected(DataCorruption::comment_only(
        std::string("term's ") + what + " range " + std::to_string(range.start) + ".." +
        std::to_string(range.end) + " lies outside the field's " + std::to_string(data.len()) +
        " bytes"));
  }
  auto bytes = data.read_bytes_slice(range);
  if (!bytes) return std::unexpected(WendrixError(std::move(bytes.error())));
  return std::move(*bytes);
}

}  // namespace

// The two zeros are the token count and max_doc. With an empty dictionary no term is found, so
// read_postings on this reader has no range to open.
InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  return InvertedIndexReader(termdict::TermDictionary::empty(), FileSlice::empty(),
                             FileSlice::empty(), record_option, 0, 0);
}

Result<postings::BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(
    const postings::TermInfo& info, IndexRecordOption requested) const {
  auto bytes = KV_TRY(read_range(postings_, info.postings_range, "postings"));
  // The request is handed on as it is, next to the field's own option, whereas
  // read_postings_from_terminfo lowers it first. Positions are not read on this path, even if
  // requested.
  auto block = postings::BlockSegmentPostings::open(info.doc_freq, std::move(bytes), record_option_,
                                                    requested, max_doc_);
  if (!block) return std::unexpected(WendrixError(std::move(block.error())));
  return std::move(*block);
}

Result<postings::SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const postings::TermInfo& info, IndexRecordOption requested) const {
  // The minimum relies on the enumerators being ordered from least to most recorded. A request for
  // positions on a kBasic field becomes kBasic, so the positions range below is not touched.
  const IndexRecordOption lowered = std::min(requested, record_option_);
  auto bytes = KV_TRY(read_range(postings_, info.postings_range, "postings"));
  std::optional<wendrix_common::OwnedBytes> positions;
  if (lowered == IndexRecordOption::kWithFreqsAndPositions) {
    positions = KV_TRY(read_range(positions_, info.positions_range, "positions"));
  }
  // open gets both options: the one the field was indexed with and the lowered one the caller is
  // served with. positions is empty unless the lowered option includes them.
  auto opened = postings::SegmentPostings::open(
      info.doc_freq, std::move(bytes), std::move(positions), record_option_, lowered, max_doc_);
  if (!opened) return std::unexpected(WendrixError(std::move(opened.error())));
  return std::move(*opened);
}

Result<std::optional<postings::SegmentPostings>> InvertedIndexReader::read_postings(
    std::span<const std::uint8_t> term, IndexRecordOption requested) const {
  auto info = terms_.get(term);
  if (!info) return std::unexpected(WendrixError(std::move(info.error())));
  // An unknown term is a successful result holding an empty optional, which callers must tell
  // apart from an error.
  if (!info->has_value()) return std::optional<postings::SegmentPostings>();
  auto postings = KV_TRY(read_postings_from_terminfo(**info, requested));
  return std::optional<postings::SegmentPostings>(std::move(postings));
}

std::optional<fastfield::AliveBitSet> intersect_alive_bitset(
    std::optional<fastfield::AliveBitSet> left, std::optional<fastfield::AliveBitSet> right) {
  // An absent set restricts nothing, so the other one passes through unchanged, its size
  // unchecked.
  if (!left) return right;
  if (!right) return left;
  // Bits are matched by document id, so an intersection has a meaning only over the same count: a
  // set over 12 documents against a delete file over 10 stops here.
  if (left->max_value() != right->max_value()) {
    throw base::ThreadStop("alive sets over " + std::to_string(left->max_value()) + " and " +
                           std::to_string(right->max_value()) + " documents cannot be intersected");
  }
  return fastfield::intersect_alive_bitsets(*left, *right);
}

Result<SegmentReader> SegmentReader::open_with_custom_alive_set(
    const Segment& segment, std::optional<fastfield::AliveBitSet> custom_alive) {
  // Filled step by step; an early return drops it, so callers get either a complete reader or an
  // error.
  SegmentReader reader;
  reader.termdict_composite_ = KV_TRY(open_composite(segment, SegmentFileKind::kTerms));
  auto store = segment.open_read(SegmentFileKind::kStore);
  if (!store) return std::unexpected(WendrixError(std::move(store.error())));
  reader.store_file_ = std::move(*store);
  reader.postings_composite_ = KV_TRY(open_composite(segment, SegmentFileKind::kPostings));
  // A segment written without positions has no ".pos" file at all.
  if (auto positions = segment.open_read(SegmentFileKind::kPositions)) {
    auto file = directory::CompositeFile::open(*positions);
    if (!file) return std::unexpected(WendrixError(std::move(file.error())));
    reader.positions_composite_ = std::move(*file);
  }
  auto fast = segment.open_read(SegmentFileKind::kFastFields);
  if (!fast) return std::unexpected(WendrixError(std::move(fast.error())));
  auto fast_readers = fastfield::FastFieldReaders::open(*fast, segment.schema());
  if (!fast_readers) return std::unexpected(WendrixError(std::move(fast_readers.error())));
  reader.fast_fields_ =
      std::make_shared<const fastfield::FastFieldReaders>(std::move(*fast_readers));
  auto norms = segment.open_read(SegmentFileKind::kFieldNorms);
  if (!norms) return std::unexpected(WendrixError(std::move(norms.error())));
  reader.fieldnorms_ = std::make_shared<const fieldnorm::FieldNormReaders>(
      KV_TRY(fieldnorm::FieldNormReaders::open(*norms)));

  const SegmentMeta& meta = segment.meta();
  std::optional<fastfield::AliveBitSet> from_file;
  // A delete record of 0 documents is no delete at all: its file is not even opened.
  if (meta.has_deletes()) {
    // The name of this file contains the delete opstamp, so the segment's meta selects which
    // delete file is read.
    auto file = segment.open_read(SegmentFileKind::kDelete);
    if (!file) return std::unexpected(WendrixError(std::move(file.error())));
    auto bytes = file->read_bytes();
    if (!bytes) return std::unexpected(WendrixError(std::move(bytes.error())));
    from_file = KV_TRY(fastfield::AliveBitSet::open_for_segment(std::move(*bytes), meta.max_doc()));
  }
  std::optional<fastfield::AliveBitSet> alive =
      intersect_alive_bitset(std::move(from_file), std::move(custom_alive));

  reader.segment_id_ = meta.id();
  reader.max_doc_ = meta.max_doc();
  // Taken from the meta alone: a delete record of 0 documents gives an opstamp here although no
  // delete file was read.
  reader.delete_opstamp_ = meta.delete_opstamp();
  // Counted from the merged set, since meta.num_docs() knows nothing of the custom one: of 10
  // documents with 3 deleted in the file and 1 other left out by the custom set, 6 remain. This
  // must come before alive is moved from below.
  reader.num_docs_ = alive ? alive->num_alive_docs() : meta.max_doc();
  // The pointer is set even when the optional inside is empty, because alive_bitset() and
  // is_alive() dereference it without a test.
  reader.alive_bitset_ =
      std::make_shared<const std::optional<fastfield::AliveBitSet>>(std::move(alive));
  reader.schema_ = segment.schema();
  // Copies of the reader copy this pointer, so a field opened through one copy is found by the
  // others.
  reader.cache_ = std::make_shared<Cache>("inverted index cache");
  return reader;
}

// Looks in the cache under the read lock, builds the reader with no lock held, then stores it
// under the write lock. Threads that miss at the same time may each build one; each returns its
// own and the last one stored stays cached. Errors are not stored, so a later call tries again.
Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(
    schema::Field field) const {
  {
    // The enclosing block drops the read guard before the slow file reads and before the write
    // lock is requested further down.
    auto guard = cache_->try_read();
    if (!guard) throw base::ThreadStop("Lock poisoned. This should never happen");
    if (auto it = (*guard)->find(field); it != (*guard)->end()) return it->second;
  }
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const std::optional<IndexRecordOption> option = record_option_of(entry.field_type());
  if (!option) {
    wendrix_common::log::warn(
        kTarget, "Field " + base::debug_quoted(entry.name()) + " does not seem indexed.");
    // Not being cached, this field logs the warning again on every call. kBasic merely fills the
    // parameter, as the field has no option.
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(IndexRecordOption::kBasic));
  }
  // Asked for first, because missing postings are the normal sign of a field without data in this
  // segment. Once postings exist, a missing term dictionary is reported as corruption.
  std::optional<FileSlice> postings = postings_composite_.open_read(field.id);
  if (!postings) {
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(*option));
  }
  std::optional<FileSlice> terms = termdict_composite_.open_read(field.id);
  if (!terms) {
    return std::unexpected(DataCorruption::comment_only(
        "Failed to open field " + base::debug_quoted(entry.name()) +
        "'s term dictionary in the composite file. Has the schema been modified?"));
  }
  std::optional<FileSlice> positions = positions_composite_.open_read(field.id);
  if (!positions) {
    return std::unexpected(DataCorruption::comment_only(
        "Failed to open field " + base::debug_quoted(entry.name()) +
        "'s positions in the composite file. Has the schema been modified?"));
  }
  auto dict = termdict::TermDictionary::open(*terms);
  if (!dict) return std::unexpected(WendrixError(std::move(dict.error())));
  // The first 8 bytes hold the token count. The postings ranges in the dictionary are applied to
  // the part after them, so offset 0 is byte 8 of the field's postings.
  auto split = postings->split(8);
  if (!split) return std::unexpected(WendrixError(std::move(split.error())));
  auto head = split->first.read_bytes();
  if (!head) return std::unexpected(WendrixError(std::move(head.error())));
  std::uint64_t total_num_tokens = 0;
  // Little-endian, whatever the byte order of the machine: the loop starts at the highest byte, so
  // 02 01 followed by six zero bytes gives 1, then 1 * 256 + 2 = 258.
  for (int i = 7; i >= 0; --i) total_num_tokens = (total_num_tokens << 8) | head->as_slice()[i];
  auto reader = std::make_shared<const InvertedIndexReader>(
      std::move(*dict), std::move(split->second), std::move(*positions), *option, total_num_tokens,
      max_doc_);
  {
    // Only a fully built reader gets this far, so the cache holds no placeholder for a failed or
    // empty field.
    auto guard = cache_->try_write();
    if (!guard)
      throw base::ThreadStop("Field reader cache lock poisoned. This should never happen.");
    (**guard)[field] = reader;
  }
  return reader;
}

Result<fieldnorm::FieldNormReader> SegmentReader::get_fieldnorms_reader(schema::Field field) const {
  std::optional<fieldnorm::FieldNormReader> reader = KV_TRY(fieldnorms_->reader_for_field(field));
  // No norms for the field is answered with a schema error, not with DataCorruption: the file is
  // intact, the field just has none.
  if (!reader) {
    return std::unexpected(
        WendrixError::schema_error("Field norm not found for field " +
                                   base::debug_quoted(schema_.get_field_entry(field).name()) +
                                   ". Was the field set to record norm during indexing?"));
  }
  // Readers index the norms by document id: a sub-file of another length is damage.
  if (reader->num_docs() != max_doc_) {
    // With 8 norms for 10 documents, a lookup for document 8 or 9 would go past the end. Comparing
    // the counts once here spares each lookup that test.
    return std::unexpected(DataCorruption::comment_only(
        "fieldnorms of field " + base::debug_quoted(schema_.get_field_entry(field).name()) +
        " cover " + std::to_string(reader->num_docs()) + " documents, the segment holds " +
        std::to_string(max_doc_)));
  }
  return std::move(*reader);
}

}  // namespace wendrix::index
