#pragma once
// Reading chosen fields of a stored row straight into a result row, for scans that build many
// rows: no slot per field to fill, move out of and empty again for every row.

#include <cstdint>
#include <span>
#include <string>

#include "kvoril_types/value.h"

namespace kvoril_types::codec {

// Decodes the top-level fields of the encoded document `bytes` named in `names` into the entry
// of `row` at the same position; `row` has one entry per name, each Null on entry, and a field
// the document lacks leaves its entry Null. The other fields are skipped unread. Returns whether
// the document holds a reserved field; fails as Value::scan_fields_into does.
value::ValueResult<bool> scan_fields_row(std::span<const uint8_t> bytes,
                                         std::span<const std::string> names,
                                         std::span<value::Value> row);

}  // namespace kvoril_types::codec
