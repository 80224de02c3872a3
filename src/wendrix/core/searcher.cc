/*
 * Answers questions about one view of the index by visiting its segments: the counts are sums over
 * the segment readers, and a stored document is fetched from the one store reader its address
 * names. All methods read the shared inner_ and change nothing in it. Where a segment can fail,
 * the first error ends the call and no partial sum is returned.
 */
#include "wendrix/core/searcher.h"

#include "base/result.h"
#include "wendrix/schema/document/binary_codec.h"

namespace wendrix::core {

SearcherGeneration SearcherGeneration::from_segment_readers(
    const std::vector<index::SegmentReader>& segment_readers, std::uint64_t generation_id) {
  SearcherGeneration generation;
  generation.generation_id = generation_id;
  for (const index::SegmentReader& reader : segment_readers) {
    // emplace keeps the first entry should a segment id occur twice.
    generation.segments.emplace(reader.segment_id(), reader.delete_opstamp());
  }
  return generation;
}

std::uint64_t Searcher::num_docs() const {
  std::uint64_t total = 0;
  for (const index::SegmentReader& reader : inner_->segment_readers) total += reader.num_docs();
  return total;
}

Result<std::uint64_t> Searcher::doc_freq(const schema::Term& term) const {
  std::uint64_t total = 0;
  // Drops the leading type code, which the field's dictionary keys do not carry. The term must
  // hold at least that byte.
  const schema::ByteSpan key = term.serialized_value_bytes().subspan(1);
  for (const index::SegmentReader& reader : inner_->segment_readers) {
    auto inverted = KV_TRY(reader.inverted_index(term.field()));
    auto info = inverted->terms().get(key);
    if (!info) return std::unexpected(WendrixError(std::move(info.error())));
    // A segment without the term is no error and adds nothing.
    if (info->has_value()) total += (*info)->doc_freq;
  }
  return total;
}

Result<std::uint64_t> Searcher::total_num_tokens(schema::Field field) const {
  std::uint64_t total = 0;
  for (const index::SegmentReader& reader : inner_->segment_readers) {
    auto inverted = KV_TRY(reader.inverted_index(field));
    total += inverted->total_num_tokens();
  }
  return total;
}

Result<std::uint64_t> Searcher::total_num_docs() const {
  std::uint64_t total = 0;
  // max_doc counts deleted documents too, as doc_freq does: ten documents with three deleted add
  // 10 here but 7 in num_docs.
  for (const index::SegmentReader& reader : inner_->segment_readers) total += reader.max_doc();
  return total;
}

Result<schema::document::CompactDoc> Searcher::doc(DocAddress address) const {
  const std::size_t num_segments = inner_->store_readers.size();
  // Checked first because operator[] below does no bounds check; with three segments, ordinals 0
  // to 2 pass.
  if (address.segment_ord >= num_segments) {
    return std::unexpected(WendrixError::invalid_argument(
        "segment ordinal " + std::to_string(address.segment_ord) + " is out of range (" +
        std::to_string(num_segments) + " segments)"));
  }
  const store::StoreReader& store = inner_->store_readers[address.segment_ord];
  wendrix_common::OwnedBytes bytes = KV_TRY(store.get_document_bytes(address.doc_id));
  // Only a view into bytes, which has to stay alive until decoding is done.
  std::span<const std::uint8_t> rest = bytes.as_slice();
  auto doc = schema::document::read_stored_document(
      rest, static_cast<std::uint8_t>(store.doc_store_version()));
  if (!doc) return std::unexpected(WendrixError(std::move(doc.error())));
  return std::move(*doc);
}

}  // namespace wendrix::core
