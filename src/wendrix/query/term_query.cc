#include "wendrix/query/term_query.h"

#include <array>
#include <optional>

#include "base/result.h"
#include "base/text.h"
#include "wendrix/index/segment_reader.h"

namespace wendrix::query {

bool is_indexed(const schema::FieldType& field_type) {
  using Kind = schema::FieldType::Kind;
  switch (field_type.kind()) {
    case Kind::kStr:
      return field_type.text_options()->indexing.has_value();
    case Kind::kJsonObject:
      return field_type.json_object_options()->indexing.has_value();
    case Kind::kFacet:
      return true;
    case Kind::kIpAddr:
      return field_type.ip_addr_options()->indexed;
    case Kind::kDate:
      return field_type.date_options()->indexed;
    case Kind::kBytes:
      return field_type.bytes_options()->indexed;
    default:
      return field_type.numeric_options()->indexed;
  }
}

Result<std::unique_ptr<Weight>> TermQuery::weight_without_scoring(
    const schema::Schema& schema) const {
  const schema::FieldEntry& entry = schema.get_field_entry(term_.field());
  if (!is_indexed(entry.field_type())) {
    return std::unexpected(WendrixError::schema_error(
        "Field " + base::debug_quoted(entry.name()) + " is not indexed."));
  }
  return std::unique_ptr<Weight>(std::make_unique<TermWeight>(term_));
}

Result<void> TermWeight::for_each_no_score(const index::SegmentReader& reader,
                                           const DocBatchCallback& callback) const {
  auto inverted = KV_TRY(reader.inverted_index(term_.field()));
  const schema::ByteSpan key = term_.serialized_value_bytes().subspan(1);
  auto info = inverted->terms().get(key);
  if (!info) return std::unexpected(WendrixError(std::move(info.error())));
  if (!info->has_value()) return {};
  std::array<DocId, DOC_BUFFER_LEN> buffer;
  if ((*info)->doc_freq == reader.max_doc()) {
    // Every document holds the term: no postings need decoding.
    DocId next = 0;
    for (;;) {
      std::size_t filled = 0;
      while (filled < buffer.size() && next < reader.max_doc()) buffer[filled++] = next++;
      callback(std::span<const DocId>(buffer.data(), filled));
      if (filled < buffer.size()) return {};
    }
  }
  auto postings = KV_TRY(
      inverted->read_postings_from_terminfo(**info, schema::IndexRecordOption::kBasic));
  for (;;) {
    std::size_t filled = 0;
    for (DocId doc = postings.doc(); filled < buffer.size() && doc != END_OF_DOCS;
         doc = postings.advance()) {
      buffer[filled++] = doc;
    }
    if (auto status = postings.status(); !status) {
      return std::unexpected(WendrixError(std::move(status.error())));
    }
    callback(std::span<const DocId>(buffer.data(), filled));
    if (filled < buffer.size()) return {};
  }
}

}  // namespace wendrix::query
