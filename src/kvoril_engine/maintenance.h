#pragma once
// Deferred index maintenance: the task a row-only replica write hands back, and its decoded form.

#include <optional>
#include <string>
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

}  // namespace kvoril_engine::exec
