#pragma once
// catalog.json: the text form of the whole catalog.
//
// Layout: one pretty-printed JSON object (two-blank indent, "name": value) holding the thirteen
// members of Catalog in declaration order; map members are objects in ascending key order,
// `databases` an array of strings. Every field of every record is written, in declaration order,
// an absent optional as null and an empty list as []. Strings escape only '"', '\', and
// characters below U+0020 (\b \t \n \f \r, else \u00xx in lower case; the U+001F of a stored
// name is \u001f). No line break follows the closing brace. The empty catalog is 15 lines.
//
// Reading takes each record as an object (members in any order, unknown members skipped, a
// member given twice refused) or as an array of its fields in declaration order, and reports the
// first fault with the JSON reader's text and its place ("... at line L column C").

#include <expected>
#include <string>
#include <string_view>

#include "kvoril_engine/catalog/catalog.h"

namespace kvoril_engine::catalog {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The document text, or the writer's error (a string that is not valid UTF-8).
std::expected<std::string, std::string> to_json_text(const Catalog& catalog);

// The catalog a document describes, or the reader's message with its place.
std::expected<Catalog, std::string> from_json_text(std::string_view text);

}  // namespace kvoril_engine::catalog
