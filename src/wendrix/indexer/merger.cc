/*
 * Merges segments into one new segment by concatenating their live documents in reader order and
 * numbering them from 0. open_with_custom_alive_set opens the readers and fixes the document
 * count; write then builds one mapping from new to old ids. Field norms, postings and fast fields
 * with deletes follow that mapping, while the document store reaches the same order by walking the
 * readers itself. The order of steps in write matters: field norms are finished first, because the
 * postings step reads them back from the new segment.
 */
#include "wendrix/indexer/merger.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/result.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/fieldnorm/writer.h"
#include "wendrix/query/term_query.h"
#include "wendrix/store/store_reader.h"
#include "wendrix/termdict/termdict.h"
#include "wendrix_columnar/columnar/merge/columnar_merge.h"
#include "wendrix_columnar/columnar/merge/merge_row_order.h"
#include "wendrix_common/log.h"

namespace wendrix::indexer {
namespace {

constexpr std::string_view kLogTarget = "wendrix::indexer::merger";
constexpr std::uint64_t kMaxMergedDocs = 2147483648;  // doc ids stay below END_OF_DOCS
// Stores with fewer blocks are recompressed rather than stacked.
constexpr std::size_t kMinStackedBlocks = 6;

// Calls f for the live documents of one segment; without a bitset, each id below max_doc counts as
// alive.
template <class F>
void for_each_alive(const index::SegmentReader& reader, F&& f) {
  if (const auto& alive = reader.alive_bitset()) {
    auto it = alive->bitset().iter();
    while (auto doc = it.next()) f(*doc);
  } else {
    for (std::uint32_t d = 0; d < reader.max_doc(); ++d) f(d);
  }
}

// Text and JSON fields are read back with the detail they were indexed with; other types, and text
// or JSON without indexing options, use the basic option.
schema::IndexRecordOption merge_record_option(const schema::FieldType& type) {
  if (const auto* text = type.text_options(); text && text->indexing) return text->indexing->record;
  if (const auto* json = type.json_object_options(); json && json->indexing) {
    return json->indexing->record;
  }
  return schema::IndexRecordOption::kBasic;
}

// The column type a fast field must have in the merged segment. JSON gives nullopt, as a JSON
// field has no single column type, so write_fast_fields lists no required column for it.
std::optional<wendrix_columnar::ColumnType> required_column_type(const schema::FieldType& type) {
  using Kind = schema::FieldType::Kind;
  using wendrix_columnar::ColumnType;
  switch (type.kind()) {
    case Kind::kStr:
    case Kind::kFacet:
      return ColumnType::kStr;
    case Kind::kU64:
      return ColumnType::kU64;
    case Kind::kI64:
      return ColumnType::kI64;
    case Kind::kF64:
      return ColumnType::kF64;
    case Kind::kBool:
      return ColumnType::kBool;
    case Kind::kDate:
      return ColumnType::kDateTime;
    case Kind::kBytes:
      return ColumnType::kBytes;
    case Kind::kIpAddr:
      return ColumnType::kIpAddr;
    case Kind::kJsonObject:
      return std::nullopt;
  }
  return std::nullopt;
}

// Without deletes the stored token total is used as it is. With deletes the live documents' field
// norms are summed, and if there are no norms, or they can't be read, the stored total is scaled
// by the live share: 1000 tokens with 30 of 40 documents alive give 750. A failure to open the
// norms is not reported; it just leads to the scaled figure.
std::uint64_t estimate_total_num_tokens(const index::SegmentReader& reader,
                                        const index::InvertedIndexReader& inverted,
                                        schema::Field field) {
  if (reader.max_doc() == reader.num_docs()) return inverted.total_num_tokens();
  auto norms = reader.fieldnorms_readers().reader_for_field(field);
  if (norms && norms->has_value()) {
    // Counting documents per norm id first means the value table is applied once per id, not once
    // per document.
    std::array<std::uint64_t, 256> counts{};
    for_each_alive(reader, [&](std::uint32_t d) { ++counts[(*norms)->id_of_doc(d)]; });
    std::uint64_t total = 0;
    for (std::size_t id = 0; id < counts.size(); ++id) {
      total += counts[id] * fieldnorm::FIELDNORM_VALUES[id];
    }
    return total;
  }
  if (reader.max_doc() == 0) return 0;
  const double estimate = static_cast<double>(inverted.total_num_tokens()) *
                          (static_cast<double>(reader.num_docs()) / reader.max_doc());
  // Written as a negation so that NaN gives 0 too. The upper bound is checked before the cast,
  // because converting a double outside the integer's range is undefined behaviour.
  if (!(estimate > 0)) return 0;
  if (estimate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

}  // namespace

// Turns ascending positions into gaps, the first measured from 0: 3, 7, 12 become 3, 4, 5. The
// buffer only grows and is reused, so entries past positions.size() are left over from earlier
// calls and the caller must take the length from positions. A falling position would wrap around.
void delta_encode_positions(std::span<const std::uint32_t> positions,
                            std::vector<std::uint32_t>& deltas) {
  if (deltas.size() < positions.size()) deltas.resize(positions.size(), 0);
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    deltas[i] = positions[i] - previous;
    previous = positions[i];
  }
}

// alive_sets is matched to segments by position and may be shorter; the segments beyond its end
// get no custom set. Segments whose metadata shows no live documents are skipped, so a segment's
// ordinal in the merger can be lower than its position in the input.
Result<IndexMerger> IndexMerger::open_with_custom_alive_set(
    schema::Schema schema, const std::vector<index::Segment>& segments,
    std::vector<std::optional<fastfield::AliveBitSet>> alive_sets) {
  std::vector<index::SegmentReader> readers;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].meta().num_docs() == 0) continue;
    std::optional<fastfield::AliveBitSet> custom =
        i < alive_sets.size() ? std::move(alive_sets[i]) : std::nullopt;
    index::SegmentReader reader =
        KV_TRY(index::SegmentReader::open_with_custom_alive_set(segments[i], std::move(custom)));
    total += reader.num_docs();
    readers.push_back(std::move(reader));
  }
  // The 64-bit sum is checked before it is narrowed to 32 bits; a total of exactly 2147483648 is
  // refused too.
  if (total >= kMaxMergedDocs) {
    return std::unexpected(WendrixError::invalid_argument(
        "The segment resulting from this merge would have " + std::to_string(total) +
        " docs,which exceeds the limit 2147483648."));
  }
  return IndexMerger(std::move(schema), std::move(readers), static_cast<std::uint32_t>(total));
}

// Lists the old address of each new document. If segment 0 has three documents with 1 deleted and
// segment 1 has two, new_to_old is (0,0), (0,2), (1,0), (1,1) and has_deletes is set.
// alive_bitsets keeps one entry per reader, empty where there is no bitset, so that it can be
// indexed by segment ordinal.
SegmentDocIdMapping IndexMerger::get_doc_id_from_concatenated_data() const {
  SegmentDocIdMapping mapping;
  mapping.new_to_old.reserve(max_doc_);
  for (std::size_t ord = 0; ord < readers_.size(); ++ord) {
    const index::SegmentReader& reader = readers_[ord];
    for_each_alive(reader, [&](std::uint32_t d) {
      mapping.new_to_old.push_back({static_cast<std::uint32_t>(ord), d});
    });
    if (reader.max_doc() != reader.num_docs()) mapping.has_deletes = true;
    const auto& alive = reader.alive_bitset();
    mapping.alive_bitsets.push_back(alive ? std::optional(alive->bitset()) : std::nullopt);
  }
  return mapping;
}

Result<void> IndexMerger::write_fieldnorms(SegmentSerializer& serializer,
                                           const SegmentDocIdMapping& mapping) const {
  wendrix_common::log::debug(kLogTarget, "write-fieldnorms");
  std::optional<fieldnorm::FieldNormsSerializer> out = serializer.take_fieldnorms_output();
  // With no field norms output to take there is nothing to write, which counts as success.
  if (!out) return {};
  std::vector<std::uint8_t> ids;
  ids.reserve(max_doc_);
  for (schema::Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema_.fields())) {
    std::vector<fieldnorm::FieldNormReader> norms;
    for (const index::SegmentReader& reader : readers_) {
      norms.push_back(KV_TRY(reader.get_fieldnorms_reader(field)));
    }
    // The buffer is refilled for each field with one norm id per new document, in new id order.
    ids.clear();
    for (const DocAddress& a : mapping.new_to_old) {
      ids.push_back(norms[a.segment_ord].id_of_doc(a.doc_id));
    }
    if (auto done = out->serialize_field(field, ids); !done) {
      return std::unexpected(WendrixError(std::move(done.error())));
    }
  }
  // write opens this file for reading right after this method returns, so it has to be closed
  // here.
  if (auto done = std::move(*out).close(); !done) {
    return std::unexpected(WendrixError(std::move(done.error())));
  }
  return {};
}

// Walks the terms of all segments in merged order and writes one combined posting list per term,
// with old document ids replaced by new ones. Streamers are added in reader order, so the ordinals
// the term merger reports also index inverted, readers_ and remap.
Result<void> IndexMerger::write_postings_for_field(
    schema::Field field, std::optional<fieldnorm::FieldNormReader> fieldnorms,
    postings::InvertedIndexSerializer& out, const SegmentDocIdMapping& mapping) const {
  std::vector<std::shared_ptr<const index::InvertedIndexReader>> inverted;
  std::vector<termdict::TermStreamer> streamers;
  for (const index::SegmentReader& reader : readers_) {
    inverted.push_back(KV_TRY(reader.inverted_index(field)));
    streamers.push_back(inverted.back()->terms().stream());
  }
  termdict::TermMerger merger(std::move(streamers));

  // The inverse of new_to_old, with no value for deleted documents. For new_to_old (0,0), (0,2),
  // (1,0), (1,1) it holds 0, none, 1 for segment 0 and 2, 3 for segment 1.
  std::vector<std::vector<std::optional<std::uint32_t>>> remap(readers_.size());
  for (std::size_t s = 0; s < readers_.size(); ++s) remap[s].resize(readers_[s].max_doc());
  for (std::size_t n = 0; n < mapping.new_to_old.size(); ++n) {
    const DocAddress& a = mapping.new_to_old[n];
    remap[a.segment_ord][a.doc_id] = static_cast<std::uint32_t>(n);
  }

  std::uint64_t total_num_tokens = 0;
  for (std::size_t s = 0; s < readers_.size(); ++s) {
    total_num_tokens += estimate_total_num_tokens(readers_[s], *inverted[s], field);
  }
  auto field_serializer = out.new_field(field, total_num_tokens, std::move(fieldnorms));
  if (!field_serializer) return std::unexpected(WendrixError(std::move(field_serializer.error())));
  const schema::IndexRecordOption record =
      merge_record_option(schema_.get_field_entry(field).field_type());

  std::vector<std::uint32_t> positions;
  positions.reserve(1000);
  std::vector<std::uint32_t> deltas(512, 0);
  std::vector<std::pair<std::size_t, postings::SegmentPostings>> term_postings;
  while (merger.advance()) {
    // The postings of a term are collected before any is written, since new_term needs the
    // document frequency summed over the segments.
    term_postings.clear();
    std::uint32_t total_doc_freq = 0;
    for (const auto& [ord, term_ord] : merger.current_segment_ordinals()) {
      auto info = merger.dictionary(ord).term_info_from_ord(term_ord);
      if (!info) return std::unexpected(WendrixError(std::move(info.error())));
      postings::SegmentPostings p = KV_TRY(inverted[ord]->read_postings_from_terminfo(*info, record));
      const auto& alive = readers_[ord].alive_bitset();
      // The stored frequency still counts deleted documents, so it is recounted against the
      // bitset. A term left with no live document in any segment is not written at all.
      const std::uint32_t doc_freq =
          alive ? p.doc_freq_given_deletes(alive->bitset().as_bytes().as_slice()) : info->doc_freq;
      if (doc_freq == 0) continue;
      total_doc_freq += doc_freq;
      term_postings.emplace_back(ord, std::move(p));
    }
    if (total_doc_freq == 0) continue;
    const bool has_term_freq = !term_postings.front().second.block_cursor().freqs().empty();
    for (auto& [ord, p] : term_postings) {
      // True when this segment disagrees with the first one. A term has to carry frequencies in
      // all its segments or in none, as new_term takes a single flag for the whole list.
      if (p.block_cursor().freqs().empty() == has_term_freq) {
        return std::unexpected(WendrixError(
            DataCorruption::comment_only("Term freqs are inconsistent across segments")));
      }
    }
    if (auto done = field_serializer->new_term(merger.current_term(), total_doc_freq,
                                               has_term_freq);
        !done) {
      return std::unexpected(WendrixError(std::move(done.error())));
    }
    for (auto& [ord, p] : term_postings) {
      for (query::DocId doc = p.doc(); doc != query::END_OF_DOCS; doc = p.advance()) {
        const std::optional<std::uint32_t> n = remap[ord][doc];
        // Posting lists still name deleted documents; these have no new id and are dropped here.
        if (!n) continue;
        positions.clear();
        std::uint32_t term_freq = 0;
        if (has_term_freq) {
          p.append_positions_with_offset(0, positions);
          term_freq = p.term_freq();
        }
        delta_encode_positions(positions, deltas);
        field_serializer->write_doc(*n, term_freq,
                                    std::span<const std::uint32_t>(deltas.data(), positions.size()));
      }
      // The loop above sees only document ids, so a read error has to be asked for before the term
      // is closed. The term merger is checked the same way after its loop.
      if (auto status = p.status(); !status) {
        return std::unexpected(WendrixError(std::move(status.error())));
      }
    }
    if (auto done = field_serializer->close_term(); !done) {
      return std::unexpected(WendrixError(std::move(done.error())));
    }
  }
  if (auto status = merger.status(); !status) {
    return std::unexpected(WendrixError(std::move(status.error())));
  }
  if (auto done = std::move(*field_serializer).close(); !done) {
    return std::unexpected(WendrixError(std::move(done.error())));
  }
  return {};
}

// Copies stored documents reader by reader, which gives the same order as the mapping. A segment's
// compressed blocks are taken over whole where possible; otherwise its live documents are added
// one at a time in raw form.
Result<void> IndexMerger::write_storable_fields(store::StoreWriter& store) const {
  wendrix_common::log::debug(kLogTarget, "write-storagefields");
  for (const index::SegmentReader& reader : readers_) {
    store::StoreReader source = KV_TRY(store::StoreReader::open(reader.doc_store_file(), 1));
    std::size_t blocks = 0;
    // Counting stops at 7 blocks, which is enough to decide the comparison with 6 without walking
    // a long skip index.
    for (auto cursor = source.skip_index().checkpoints(); blocks <= kMinStackedBlocks &&
                                                          cursor.next().has_value();) {
      ++blocks;
    }
    // Whole blocks can't leave out a deleted document, and they keep their compression, so
    // stacking needs a segment without deletes and the same compressor on both sides.
    if (reader.max_doc() == reader.num_docs() && blocks >= kMinStackedBlocks &&
        source.compressor() == store.compressor()) {
      // Documents still waiting in the current block come from earlier segments, so they must go
      // out before the stacked blocks or the store order would no longer match the new ids.
      if (auto done = store.send_current_block_to_compressor(); !done) {
        return std::unexpected(WendrixError(std::move(done.error())));
      }
      if (auto done = store.stack(std::move(source)); !done) {
        return std::unexpected(WendrixError(std::move(done.error())));
      }
      continue;
    }
    const auto& alive = reader.alive_bitset();
    auto docs = source.iter_raw(alive ? &*alive : nullptr);
    while (auto doc = docs.next()) {
      if (!*doc) return std::unexpected(std::move(doc->error()));
      if (auto done = store.add_raw_document((*doc)->as_slice()); !done) {
        return std::unexpected(WendrixError(std::move(done.error())));
      }
    }
  }
  return {};
}

Result<void> IndexMerger::write_fast_fields(SegmentSerializer& serializer,
                                            SegmentDocIdMapping mapping) const {
  wendrix_common::log::debug(kLogTarget, "write-fastfields");
  std::vector<std::pair<std::string, wendrix_columnar::ColumnType>> required;
  for (const schema::FieldEntry& entry : schema_.fields()) {
    if (!entry.is_fast()) continue;
    if (auto type = required_column_type(entry.field_type())) required.emplace_back(entry.name(), *type);
  }
  // Borrowed pointers, one per reader in ordinal order, to match the segment ordinals in the row
  // order.
  std::vector<const wendrix_columnar::ColumnarReader*> columnars;
  for (const index::SegmentReader& reader : readers_) {
    columnars.push_back(reader.fast_fields().columnar().get());
  }
  wendrix_columnar::MergeRowOrder order;
  // With deletes, rows are picked one by one through the mapping; without them, columns are simply
  // stacked in reader order, which gives the same numbering. The mapping is taken by value so that
  // its bitsets can be moved out, or its address list released before the columns are merged.
  if (mapping.has_deletes) {
    wendrix_columnar::ShuffledRowOrder shuffled;
    shuffled.new_to_old_rows.reserve(mapping.new_to_old.size());
    for (const DocAddress& a : mapping.new_to_old) {
      shuffled.new_to_old_rows.push_back({a.segment_ord, a.doc_id});
    }
    shuffled.alive_bitsets = std::move(mapping.alive_bitsets);
    order.order = std::move(shuffled);
  } else {
    order.order = wendrix_columnar::StackMergeOrder::stack(columnars);
    mapping = {};
  }
  if (auto done = wendrix_columnar::merge_columnar_files(columnars, required, order,
                                                         serializer.fast_fields_output_mut());
      !done) {
    return std::unexpected(WendrixError(std::move(done.error())));
  }
  return {};
}

// Consumes the serializer and returns the number of documents written. The mapping is moved into
// the fast fields step, so that step has to stay the last one to use it.
Result<std::uint32_t> IndexMerger::write(SegmentSerializer serializer) const {
  SegmentDocIdMapping mapping = get_doc_id_from_concatenated_data();
  KV_TRY(write_fieldnorms(serializer, mapping));

  wendrix_common::log::debug(kLogTarget, "write-postings");
  // Reads back the norms just written, already in new id order, so that each field's postings
  // serializer gets the merged segment's norms and not those of a source segment.
  auto norms_file = serializer.target_segment().open_read(index::SegmentFileKind::kFieldNorms);
  if (!norms_file) return std::unexpected(WendrixError(std::move(norms_file.error())));
  fieldnorm::FieldNormReaders norms = KV_TRY(fieldnorm::FieldNormReaders::open(*norms_file));
  for (std::size_t f = 0; f < schema_.num_fields(); ++f) {
    const schema::Field field(static_cast<std::uint32_t>(f));
    // Fields that aren't indexed have no postings to merge; their stored and fast values are
    // handled by the steps below.
    if (!query::is_indexed(schema_.get_field_entry(field).field_type())) continue;
    std::optional<fieldnorm::FieldNormReader> field_norms = KV_TRY(norms.reader_for_field(field));
    KV_TRY(write_postings_for_field(field, std::move(field_norms),
                                    serializer.inverted_index_output_mut(), mapping));
  }
  KV_TRY(write_storable_fields(serializer.doc_store_mut()));
  KV_TRY(write_fast_fields(serializer, std::move(mapping)));
  wendrix_common::log::debug(kLogTarget, "close-serializer");
  KV_TRY(std::move(serializer).close());
  return max_doc_;
}

}  // namespace wendrix::indexer
