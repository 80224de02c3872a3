#pragma once
// The row key that a stored document of a search index carries under `_key`.

#include <cstdint>
#include <optional>
#include <vector>

#include "kvoril_fts/index/search_index.h"
#include "wendrix/doc_address.h"

namespace kvoril_fts::index {

// None when the document holds no bytes value there.
Result<std::optional<std::vector<std::uint8_t>>> stored_key(const wendrix::core::Searcher& searcher,
                                                           wendrix::DocAddress address,
                                                           Field key_field);

}  // namespace kvoril_fts::index
