#pragma once
// Test support: an index over a RAM directory with one field of every type, documents for it,
// and writing a segment and committing it to meta.json (what the index writer does later).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "wendrix/directory/composite_file.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/index.h"
#include "wendrix/index/segment.h"
#include "wendrix/indexer/segment_updater.h"
#include "wendrix/indexer/segment_writer.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix/schema/facet.h"
#include "wendrix/schema/schema.h"

namespace wendrix::testing {

using schema::FieldEntry;
using schema::FieldType;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// Field ids of every_type_schema().
enum EveryTypeField : std::uint32_t {
  kBody = 0,  // text with positions, stored
  kTitle,     // text with frequencies only
  kNum,       // u64, indexed, fast, stored, fieldnorms
  kSigned,    // i64, indexed, fast
  kReal,      // f64, indexed, fast
  kFlag,      // bool, indexed
  kWhen,      // date, indexed, fast
  kTag,       // facet
  kBlob,      // bytes, indexed
  kAttrs,     // JSON, indexed with positions, stored
  kAddr,      // IP address, indexed, fast
  kNote,      // text, stored only
};

inline schema::Schema every_type_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions body;
  body.stored = true;
  body.indexing =
      schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions, true, "default"};
  (void)b.add_field(FieldEntry("body", FieldType::str(body)));
  schema::TextOptions title;
  title.indexing =
      schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqs, true, "default"};
  (void)b.add_field(FieldEntry("title", FieldType::str(title)));
  schema::NumericOptions num;
  num.indexed = true;
  num.fieldnorms = true;
  num.fast = true;
  num.stored = true;
  (void)b.add_field(FieldEntry("num", FieldType::u64(num)));
  schema::NumericOptions fast_indexed;
  fast_indexed.indexed = true;
  fast_indexed.fast = true;
  (void)b.add_field(FieldEntry("signed", FieldType::i64(fast_indexed)));
  (void)b.add_field(FieldEntry("real", FieldType::f64(fast_indexed)));
  schema::NumericOptions indexed;
  indexed.indexed = true;
  (void)b.add_field(FieldEntry("flag", FieldType::boolean(indexed)));
  schema::DateOptions date;
  date.indexed = true;
  date.fast = true;
  (void)b.add_field(FieldEntry("when", FieldType::date(date)));
  (void)b.add_field(FieldEntry("tag", FieldType::facet(schema::FacetOptions{})));
  schema::BytesOptions bytes;
  bytes.indexed = true;
  (void)b.add_field(FieldEntry("blob", FieldType::bytes(bytes)));
  schema::JsonObjectOptions json;
  json.stored = true;
  json.indexing =
      schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions, true, "default"};
  (void)b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  schema::IpAddrOptions ip;
  ip.indexed = true;
  ip.fast = true;
  (void)b.add_field(FieldEntry("addr", FieldType::ip_addr(ip)));
  schema::TextOptions note;
  note.stored = true;
  (void)b.add_field(FieldEntry("note", FieldType::str(note)));
  return std::move(b).build();
}

inline OwnedValue json_value(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) throw std::runtime_error("bad JSON in a test: " + std::string(text));
  return OwnedValue::from_json(std::move(*parsed));
}

// Document i of a corpus over every_type_schema(): word w<i % 7> appears in every seventh
// document, "common" in all of them.
inline CompactDoc every_type_doc(std::uint32_t i) {
  CompactDoc doc;
  auto add = [&](std::uint32_t field, const OwnedValue& v) { (void)doc.add_field(field, v); };
  add(kBody, OwnedValue::str("common w" + std::to_string(i % 7) + " doc" + std::to_string(i)));
  add(kTitle, OwnedValue::str("title t" + std::to_string(i % 3)));
  add(kNum, OwnedValue::u64(i));
  add(kSigned, OwnedValue::i64(static_cast<std::int64_t>(i) - 500));
  add(kReal, OwnedValue::f64(i * 0.5));
  add(kFlag, OwnedValue::boolean(i % 2 == 0));
  add(kWhen, OwnedValue::date(wendrix_common::DateTime::from_timestamp_secs(1'700'000'000 + i)));
  add(kTag, OwnedValue::facet(*schema::Facet::from_text("/cat/c" + std::to_string(i % 4))));
  add(kBlob, OwnedValue::bytes({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  add(kAttrs, json_value("{\"k\": " + std::to_string(i % 5) + ", \"s\": \"v" +
                         std::to_string(i % 2) + "\"}"));
  schema::Ipv6Addr ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  ip[15] = static_cast<std::uint8_t>(i);
  add(kAddr, OwnedValue::ip_addr(ip));
  add(kNote, OwnedValue::str("note " + std::to_string(i)));
  return doc;
}

inline index::Index create_index(const std::shared_ptr<directory::RamDirectory>& ram,
                                 schema::Schema schema) {
  auto created = index::IndexBuilder().schema(std::move(schema)).create(ram->box_clone());
  if (!created) throw std::runtime_error(created.error().to_string());
  return std::move(*created);
}

// Writes the documents into a new segment; the segment is not committed.
inline Result<index::SegmentMeta> write_segment(const index::Index& index,
                                                const std::vector<CompactDoc>& docs) {
  index::Segment segment = KV_TRY(index.new_segment());
  indexer::SegmentWriter writer = KV_TRY(indexer::SegmentWriter::for_segment(50'000'000, segment));
  std::uint64_t opstamp = 0;
  for (const CompactDoc& doc : docs) KV_TRY(writer.add_document({opstamp++, doc}));
  const std::uint32_t max_doc = writer.max_doc();
  KV_TRY(std::move(writer).finalize());
  return segment.meta().with_max_doc(max_doc);
}

// Adds the segment to the index's meta.json, as a commit would.
inline Result<void> commit_segment(const index::Index& index, const index::SegmentMeta& meta) {
  index::IndexMeta metas = KV_TRY(index.load_metas());
  metas.segments.push_back(meta);
  metas.opstamp += meta.max_doc();
  return indexer::save_metas(metas, index.directory());
}

inline Result<index::SegmentMeta> write_and_commit(const index::Index& index,
                                                   const std::vector<CompactDoc>& docs) {
  index::SegmentMeta meta = KV_TRY(write_segment(index, docs));
  KV_TRY(commit_segment(index, meta));
  return meta;
}

inline std::vector<CompactDoc> every_type_docs(std::uint32_t n) {
  std::vector<CompactDoc> docs;
  docs.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) docs.push_back(every_type_doc(i));
  return docs;
}

// Rewrites one composite file of the segment under a fresh footer, each field's sub-file through
// edit (none drops it), as damage would leave it with the footer still valid.
inline void rewrite_composite(const index::Index& index, const directory::RamDirectory& ram,
                              const index::Segment& segment, index::SegmentFileKind kind,
                              const std::function<std::optional<std::vector<std::uint8_t>>(
                                  std::uint32_t, std::vector<std::uint8_t>)>& edit) {
  auto check = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("rewriting a composite file: ") + what);
  };
  const auto path = segment.relative_path(kind);
  auto slice = index.directory().open_read(path);
  check(slice.has_value(), "open");
  auto original = directory::CompositeFile::open(*slice);
  check(original.has_value(), "composite");
  auto out = index.directory().open_write("rewritten");
  check(out.has_value(), "write");
  auto composite = directory::CompositeWrite::wrap(std::move(*out));
  for (std::uint32_t f = 0; f < index.schema().num_fields(); ++f) {
    auto sub = original->open_read(f);
    if (!sub) continue;
    auto bytes = sub->read_bytes();
    check(bytes.has_value(), "read");
    auto edited = edit(f, {bytes->as_slice().begin(), bytes->as_slice().end()});
    if (edited) check(composite.for_field(f).write_all(*edited).has_value(), "field");
  }
  check(std::move(composite).close().has_value(), "close");
  auto rewritten = ram.atomic_read("rewritten");
  check(rewritten.has_value(), "reread");
  check(ram.delete_file(path).has_value(), "delete");
  check(ram.delete_file("rewritten").has_value(), "delete");
  check(ram.atomic_write(path, *rewritten).has_value(), "replace");
}

// Damages the postings of a field whose terms each hold one document, in document order (num,
// blob): the 8-byte token count, then per term the one-byte VInt of its document (stop bit 0x80).
// The term of document `victim` then names document max_doc, one past the segment's last.
inline void point_postings_past_the_segment(const index::Index& index,
                                            const directory::RamDirectory& ram,
                                            const index::Segment& segment, std::uint32_t field,
                                            std::uint8_t victim) {
  const std::uint32_t max_doc = segment.meta().max_doc();
  rewrite_composite(
      index, ram, segment, index::SegmentFileKind::kPostings,
      [&](std::uint32_t f,
          std::vector<std::uint8_t> bytes) -> std::optional<std::vector<std::uint8_t>> {
        if (f != field) return bytes;
        bool laid_out = max_doc < 127 && bytes.size() == 8 + max_doc;
        for (std::uint32_t d = 0; laid_out && d < max_doc; ++d) {
          laid_out = bytes[8 + d] == (0x80 | d);
        }
        if (!laid_out) throw std::runtime_error("postings not laid out as expected");
        bytes[8 + victim] = static_cast<std::uint8_t>(0x80 | max_doc);
        return bytes;
      });
}

}  // namespace wendrix::testing
