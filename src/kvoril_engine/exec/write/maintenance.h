#pragma once
// Deferred index maintenance: the task a row-only replica write hands back, and its decoded form.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

using MaintBytes = std::vector<std::uint8_t>;

struct DecodedMaint {
  std::optional<kvoril_types::value::Document> old;
  std::optional<kvoril_types::value::Document> new_doc;
  std::string table;
  MaintBytes key;
  kvoril_storage::Hlc hlc;
};

// One row change whose index upkeep is left for later. The rows are the stored encodings.
struct MaintTask {
  std::string table;
  MaintBytes key;
  std::optional<MaintBytes> old_row;
  std::optional<MaintBytes> new_row;
  kvoril_storage::Hlc hlc;

  // Rows that do not decode to exactly one document count as absent; never fails.
  static DecodedMaint decode(MaintTask task);
};

// A row field as a document: only when it decodes whole to a document.
std::optional<kvoril_types::value::Document> decode_stored_doc(const std::optional<MaintBytes>& b);

// The text of applier.watermarks: a compact JSON array of [stored table name, wall-clock ms,
// logical counter] triples. Decoding gives none for anything but exactly that (a logical counter
// over 32 bits included); a later triple for a table replaces an earlier one. Encoding throws
// nlohmann::json::exception for a name that is not UTF-8.
std::string encode_applied_watermarks(const std::map<std::string, kvoril_storage::Hlc>& marks);
std::optional<std::map<std::string, kvoril_storage::Hlc>> decode_applied_watermarks(
    std::string_view text);

}  // namespace kvoril_engine::exec
