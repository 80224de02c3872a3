#pragma once
// Reading chosen fields of a stored row straight into a result row, for scans that build many
// rows: no slot per field to fill, move out of and empty again for every row. And finding
// fields without decoding them, for filters that only compare numbers.

#include <cstddef>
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

// A field locate_fixed_fields did not find.
inline constexpr std::size_t kFieldAbsent = static_cast<std::size_t>(-1);

enum class FieldSpots : uint8_t {
  kFixed,  // every named field found holds a kind of fixed size
  kOther,  // a named field holds another kind, or the document holds a reserved field
};

// Finds the top-level fields of the encoded document `bytes` named in `names` without decoding
// them: the entry of `at` at a name's position gets the offset of its value's kind tag, or
// kFieldAbsent. Checks the document as scan_fields_row does and fails where it fails, except
// that it may stop early with kOther, which leaves the row for the caller to decode.
value::ValueResult<FieldSpots> locate_fixed_fields(std::span<const uint8_t> bytes,
                                                   std::span<const std::string> names,
                                                   std::span<std::size_t> at);

// The value of fixed size whose tag lies at `at`, an offset locate_fixed_fields gave for `bytes`.
value::Value fixed_value_at(std::span<const uint8_t> bytes, std::size_t at);

}  // namespace kvoril_types::codec
