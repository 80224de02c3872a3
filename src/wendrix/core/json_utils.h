#pragma once
// Helpers for JSON field values: the walk that indexes one value into its path terms, the
// dictionary form of JSON terms, and reading user-written paths and values.
//
// While a segment is built a JSON term is keyed field id (u32 BE), unordered path id (u32 BE),
// type code, value bytes. In the term dictionary it is the path (segments joined by 0x01, any
// 0x00 written as "0"), 0x00, type code, value bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrix/error.h"
#include "wendrix_stacker/memory_arena.h"

namespace wendrix_common {
class JsonPathWriter;
}
namespace wendrix::tokenizer {
class TextAnalyzer;
}
namespace wendrix::postings {
class PostingsWriter;
class IndexingTerm;
class IndexingPositionsPerPath;
struct IndexingContext;
}  // namespace wendrix::postings
namespace wendrix::schema {
class Term;
}
namespace wendrix::schema::document {
class CompactDocValue;
}

namespace wendrix::core {

// Splits a user-written JSON path at its unescaped dots. A backslash is dropped and makes the
// next character literal; a trailing backslash is dropped. There is always at least one segment:
// "" gives [""], "a." gives ["a", ""].
std::vector<std::string> split_json_path(std::string_view path);

// Refuses the leaf kinds a JSON value cannot index (facets, bytes, IP addresses, pre-tokenized
// texts), so a document is checked whole before anything of it is recorded.
Result<void> check_json_value(const schema::document::CompactDocValue& value);

// Indexes every leaf below value under its path. Keys holding a 0x00 byte are skipped with
// their subtree, nulls and non-finite floats are not indexed. Fails only when the indexing
// arena is full.
wendrix_stacker::ArenaResult<void> index_json_value(
    std::uint32_t doc, const schema::document::CompactDocValue& value,
    tokenizer::TextAnalyzer& analyzer, postings::IndexingTerm& term_buffer,
    wendrix_common::JsonPathWriter& path_writer, postings::PostingsWriter& postings_writer,
    postings::IndexingContext& ctx, postings::IndexingPositionsPerPath& positions);

// The type code and mapped value of a finite float: integral values within range take the
// integer forms, so 3.0 and 3 are one term.
std::pair<char, std::uint64_t> json_float_code_and_value(double value);
// The same for a u64 (the signed form below 2^63).
std::pair<char, std::uint64_t> json_u64_code_and_value(std::uint64_t value);

struct JsonTermSerializer {
  // The path with 0x00 bytes as "0", then the end-of-path byte.
  static void append_json_path(std::string_view path, std::vector<std::uint8_t>& out);
};

// Query text typed for a JSON term that ends at its path: a date (RFC 3339, seconds only when
// truncate_date), a number or exactly "true"/"false"; none for any other text.
std::optional<schema::Term> convert_to_fast_value_and_append_to_json_term(
    const schema::Term& term, std::string_view text, bool truncate_date);

}  // namespace wendrix::core
