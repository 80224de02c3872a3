#pragma once
// meta.json, the commit point of an index: one JSON object, pretty-printed with two-space
// indentation, then one line feed. Keys in the order written:
//
//   "index_settings": {"docstore_compression": "lz4" | "none",
//                      "docstore_compress_dedicated_thread": false   (only when false),
//                      "docstore_blocksize": 16384},
//   "segments": [{"segment_id": "<hyphenated uuid>", "max_doc": N,
//                 "deletes": null | {"num_deleted_docs": N, "opstamp": N}}, ...],
//   "schema": [...],
//   "opstamp": N,
//   "payload": "..."   (only when present)
//
// Reading is lenient: keys in any order, unknown keys skipped, optional keys defaulted, and each
// object may also be an array of its values in the reader's order (top level: segments,
// index_settings, schema, opstamp, payload).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "wendrix/directory/directory.h"
#include "wendrix/error.h"
#include "wendrix/index/segment_meta.h"
#include "wendrix/schema/schema.h"
#include "wendrix/store/store_format.h"

namespace wendrix::index {

using store::StoreCompressor;

inline const std::filesystem::path META_FILEPATH = "meta.json";

struct IndexSettings {
  StoreCompressor docstore_compression = StoreCompressor::kLz4;
  bool docstore_compress_dedicated_thread = true;
  std::uint64_t docstore_blocksize = 16384;

  bool operator==(const IndexSettings&) const = default;
};

// meta.json as read, before its segment records are registered.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  schema::Schema schema;
  std::uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  schema::Schema schema;
  std::uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // A new index: default settings, no segments, opstamp 0, no payload.
  static IndexMeta with_schema(schema::Schema schema);
};

// Reads meta.json and registers its segment records, in file order, in the inventory.
Result<IndexMeta> load_metas(const directory::Directory& directory,
                             const SegmentMetaInventory& inventory);
// Writes the meta.json of a new index and makes the directory entries durable.
Result<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                            const directory::Directory& directory);

// The parse of meta.json's text; texts of errors are those of load_metas.
base::Result<UntrackedIndexMeta, DataCorruption> parse_meta_json(std::string_view text);

void encode_json(base::json::Writer& writer, const IndexSettings& settings);
void encode_json(base::json::Writer& writer, const IndexMeta& meta);
base::json::Status decode_json(base::json::Reader& reader, IndexSettings& settings);
base::json::Status decode_json(base::json::Reader& reader, UntrackedIndexMeta& meta);

inline constexpr const char* kZstdUnsupported =
    "unsupported variant `zstd`, please enable Wendrix's `zstd-compression` feature";
// The longest part of meta.json, and of a diagnostic quoting it, that an error repeats.
inline constexpr std::size_t kMetaContentShown = 1024;

}  // namespace wendrix::index
