/*
 * Translates index metadata to and from the JSON of meta.json. Loading runs in stages: read the
 * bytes, check that they are UTF-8, parse them into an untracked form, then register each segment
 * with the inventory to get tracked metas. Saving builds metas without segments from a schema and
 * settings, and leaves the writing to the segment updater's code. Parse failures become data
 * corruption errors that quote a bounded part of the file.
 */
#include "wendrix/index/index_meta.h"

#include <array>
#include <string_view>

#include "base/text.h"
#include "wendrix/indexer/segment_updater.h"
#include "wendrix_common/log.h"

namespace wendrix::index {
namespace {

namespace json = base::json;

constexpr std::string_view kLogTarget = "wendrix::index::index";

json::Status decode_compressor(json::Reader& reader, StoreCompressor& out) {
  return reader.read_string_with("a string", [&](std::string text) -> json::Status {
    if (text == "none") {
      out = StoreCompressor::kNone;
    } else if (text == "lz4") {
      out = StoreCompressor::kLz4;
    } else if (text.starts_with("zstd")) {
      // Matching on the prefix gives zstd names with trailing parameters this specific message
      // too, instead of the unknown variant error.
      return std::unexpected(json::Error::custom(kZstdUnsupported));
    } else {
      static constexpr std::array<std::string_view, 2> kExpected = {"none", "lz4"};
      return std::unexpected(json::Error::unknown_variant(text, kExpected));
    }
    return {};
  });
}

// The start of text up to limit bytes, ending on a character boundary.
std::string_view head_of(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Since text is longer than limit, text[end] is in range. Continuation bytes look like 10xxxxxx,
  // so the loop steps back to the start of a character. For the bytes 61 C3 A9 62 and limit 2, end
  // moves from 2 to 1 and only 61 is kept, not half of the two-byte character.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

IndexMeta IndexMeta::with_schema(schema::Schema schema) {
  IndexMeta meta;
  meta.schema = std::move(schema);
  return meta;
}

void encode_json(json::Writer& writer, const IndexSettings& settings) {
  writer.begin_object();
  writer.member("docstore_compression",
                std::string_view(store::store_compressor_name(settings.docstore_compression)));
  // Only false is written. Reading falls back to the default for a missing member, so the round
  // trip relies on that default being true.
  if (!settings.docstore_compress_dedicated_thread) {
    writer.member("docstore_compress_dedicated_thread", false);
  }
  writer.member("docstore_blocksize", settings.docstore_blocksize);
  writer.end_object();
}

void encode_json(json::Writer& writer, const IndexMeta& meta) {
  writer.begin_object();
  writer.member("index_settings", meta.index_settings);
  writer.member("segments", meta.segments);
  writer.member("schema", meta.schema);
  writer.member("opstamp", meta.opstamp);
  // An absent payload leaves no member at all, which the decoder accepts.
  if (meta.payload) writer.member("payload", *meta.payload);
  writer.end_object();
}

json::Status decode_json(json::Reader& reader, IndexSettings& settings) {
  auto compression = [&](json::Reader& r) {
    return decode_compressor(r, settings.docstore_compression);
  };
  return reader.read_struct(
      "IndexSettings",
      {json::field_with("docstore_compression", compression, json::Field::Presence::kDefault),
       json::field_or_default("docstore_compress_dedicated_thread",
                              settings.docstore_compress_dedicated_thread),
       json::field_or_default("docstore_blocksize", settings.docstore_blocksize)});
}

json::Status decode_json(json::Reader& reader, UntrackedIndexMeta& meta) {
  // Segments, schema and opstamp are required. Settings and payload may be missing, so a file
  // without them still loads with the defaults.
  return reader.read_struct(
      "UntrackedIndexMeta",
      {json::field("segments", meta.segments),
       json::field_or_default("index_settings", meta.index_settings),
       json::field("schema", meta.schema), json::field("opstamp", meta.opstamp),
       json::field_or_default("payload", meta.payload)});
}

base::Result<UntrackedIndexMeta, DataCorruption> parse_meta_json(std::string_view text) {
  auto parsed = json::from_str<UntrackedIndexMeta>(text);
  if (parsed) return std::move(*parsed);
  // A large or hostile file must not flood errors and logs: only the start of the file, and of
  // a diagnostic that quotes a value from it, is repeated.
  const std::string diagnostic = parsed.error().to_string();
  std::string problem(head_of(diagnostic, kMetaContentShown));
  // The sizes differ only when head_of cut something, so the ellipsis marks a real cut.
  if (problem.size() < diagnostic.size()) problem += "…";
  const std::string_view shown = head_of(text, kMetaContentShown);
  // Quoting comes after the cut: the limit counts raw file bytes, and the ellipsis lands outside
  // the quotes.
  std::string content = base::debug_quoted(shown);
  if (shown.size() < text.size()) content += "…";
  return std::unexpected(DataCorruption{
      META_FILEPATH, "Meta file cannot be deserialized. " + problem + ". Content: " + content});
}

Result<IndexMeta> load_metas(const directory::Directory& directory,
                             const SegmentMetaInventory& inventory) {
  const std::vector<std::uint8_t> bytes = KV_TRY(directory.atomic_read(META_FILEPATH));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // This check comes before parsing because the error path cuts and quotes the text as UTF-8. The
  // view borrows from bytes, which stays alive until the return.
  if (!base::is_valid_utf8(text)) {
    wendrix_common::log::error(kLogTarget, "Meta data is not valid utf8.");
    return std::unexpected(
        WendrixError(DataCorruption{META_FILEPATH, "Meta file does not contain valid utf8 file."}));
  }
  UntrackedIndexMeta untracked = KV_TRY(parse_meta_json(text));
  IndexMeta meta;
  meta.index_settings = untracked.index_settings;
  meta.segments.reserve(untracked.segments.size());
  // Registration turns each parsed record into a tracked meta and keeps the order of the file,
  // which searchable_segments passes on.
  for (InnerSegmentMeta& inner : untracked.segments) {
    meta.segments.push_back(inventory.register_(std::move(inner)));
  }
  meta.schema = std::move(untracked.schema);
  meta.opstamp = untracked.opstamp;
  meta.payload = std::move(untracked.payload);
  return meta;
}

Result<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                            const directory::Directory& directory) {
  IndexMeta meta = IndexMeta::with_schema(schema);
  meta.index_settings = settings;
  // The save comes before the directory sync, and success needs both. If the sync fails, the
  // caller gets an error although the save itself had succeeded.
  KV_TRY(indexer::save_metas(meta, directory));
  KV_TRY(directory.sync_directory());
  return {};
}

}  // namespace wendrix::index
