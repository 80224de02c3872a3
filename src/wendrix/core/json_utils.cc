/*
 * Turns JSON values into index terms and turns query text into terms of the same form. A document
 * goes through two walks: check_json_value refuses unsupported leaves, then index_json_value
 * descends again, keeping the current path in path_writer and refilling one shared term_buffer for
 * each leaf. Query text is parsed on its own, but ends in the same type codes and mapped values.
 * Both sides must keep agreeing on those mappings, or a typed number or date no longer finds what
 * was indexed.
 */
#include "wendrix/core/json_utils.h"

#include <cmath>
#include <limits>
#include <variant>

#include "base/thread.h"
#include "wendrix/postings/indexing_context.h"
#include "wendrix/postings/postings_writer.h"
#include "wendrix/schema/document/compact_doc.h"
#include "wendrix/schema/term.h"
#include "wendrix/tokenizer/text_analyzer.h"
#include "wendrix_columnar/column_values/column_type.h"
#include "wendrix_common/date_time.h"
#include "wendrix_common/json_path_writer.h"

namespace wendrix::core {

namespace {

using schema::document::BytesLeaf;
using schema::document::CompactDocValue;
using schema::document::DateTime;
using schema::document::FacetLeaf;
using schema::document::NullLeaf;
using schema::document::PreTokenizedString;
using schema::document::ReferenceValueLeaf;

// Serves as the mask of the top bit and as the number 2^63, the first u64 that no longer fits an
// i64.
constexpr std::uint64_t kSignBit = 0x8000000000000000ull;

// Flipping the sign bit makes unsigned order equal signed order: -1 becomes 0x7FFFFFFFFFFFFFFF, 0
// becomes 0x8000000000000000 and 1 follows directly after it.
std::uint64_t i64_mapped(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kSignBit; }

// Makes unsigned order follow float order. A positive value gains the top bit and so lands above
// the negatives; a negative one has all its bits inverted, because a larger magnitude must give a
// smaller number. 1.5 (0x3FF8 and zeros) becomes 0xBFF8 and zeros, -1.5 becomes 0x4007 followed by
// ones.
std::uint64_t f64_mapped(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kSignBit) ? ~bits : bits ^ kSignBit;
}

std::uint64_t date_mapped(const DateTime& date) {
  const std::int64_t nanos = date.into_timestamp_nanos();
  // Integer division cuts toward zero: 1.5 s becomes 1 s. The query conversion below repeats this
  // expression and has to round the same way.
  return i64_mapped(nanos / 1'000'000'000 * 1'000'000'000);
}

// Shared by the checking and the indexing walk so that both leave out the same subtrees.
bool has_zero_byte(std::string_view key) { return key.find('\0') != std::string_view::npos; }

}  // namespace

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool is_escaped = false;
  for (char c : path) {
    // Tested before the dot and the backslash, so an escaped one is plain text: a\.b.c gives "a.b"
    // and "c".
    if (is_escaped) {
      current.push_back(c);
      is_escaped = false;
    } else if (c == '\\') {
      is_escaped = true;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before the next segment.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

std::pair<char, std::uint64_t> json_float_code_and_value(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (std::trunc(x) == x) {
    if (std::fabs(x) <= kTwo63) {
      // 2^63 passes the bound above but does not fit an int64_t, and casting it would be
      // undefined, so it is clamped to the largest i64. -2^63 fits and is cast as it is.
      const std::int64_t v = x >= kTwo63 ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(x);
      return {'i', i64_mapped(v)};
    }
    // Reached by integral values beyond the signed range: 1e19 becomes a 'u' term, while 1e20
    // exceeds 2^64 and stays a float. 2^64 itself is clamped like 2^63 above.
    if (x >= 0 && x <= kTwo64) {
      const std::uint64_t v = x >= kTwo64 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(x);
      return {'u', v};
    }
  }
  return {'f', f64_mapped(x)};
}

std::pair<char, std::uint64_t> json_u64_code_and_value(std::uint64_t v) {
  if (v < kSignBit) return {'i', i64_mapped(static_cast<std::int64_t>(v))};
  return {'u', v};
}

Result<void> check_json_value(const CompactDocValue& value) {
  auto ref = value.as_value();
  if (auto* object = ref.as_object()) {
    for (const auto& [key, child] : *object) {
      // An unsupported leaf under such a key does not refuse the document, since index_json_value
      // never visits it.
      if (has_zero_byte(key)) continue;
      if (auto checked = check_json_value(child); !checked) return checked;
    }
    return {};
  }
  if (auto* array = ref.as_array()) {
    for (const CompactDocValue& child : *array) {
      if (auto checked = check_json_value(child); !checked) return checked;
    }
    return {};
  }
  const ReferenceValueLeaf& leaf = *ref.as_leaf();
  // A leaf holds one alternative, so at most one test below sets kind; it stays null for every
  // kind that can be indexed.
  const char* kind = nullptr;
  if (std::holds_alternative<FacetLeaf>(leaf)) kind = "Facet";
  if (std::holds_alternative<BytesLeaf>(leaf)) kind = "Bytes";
  if (std::holds_alternative<schema::Ipv6Addr>(leaf)) kind = "IP address";
  if (std::holds_alternative<PreTokenizedString>(leaf)) kind = "Pre-tokenized string";
  if (kind != nullptr) {
    return std::unexpected(WendrixError::schema_error(
        std::string(kind) + " support in dynamic fields is not yet implemented"));
  }
  return {};
}

wendrix_stacker::ArenaResult<void> index_json_value(
    std::uint32_t doc, const CompactDocValue& value, tokenizer::TextAnalyzer& analyzer,
    postings::IndexingTerm& term_buffer, wendrix_common::JsonPathWriter& path_writer,
    postings::PostingsWriter& postings_writer, postings::IndexingContext& ctx,
    postings::IndexingPositionsPerPath& positions) {
  auto ref = value.as_value();
  if (auto* object = ref.as_object()) {
    for (const auto& [key, child] : *object) {
      if (has_zero_byte(key)) continue;
      path_writer.push(key);
      auto done = index_json_value(doc, child, analyzer, term_buffer, path_writer,
                                   postings_writer, ctx, positions);
      // Popped before the result is looked at, so the writer is back at this object's path for the
      // next key and also when the walk ends early.
      path_writer.pop();
      if (!done) return done;
    }
    return {};
  }
  // Arrays push nothing: in {"a": [1, [2, 3]]} the three numbers all become terms of path a.
  if (auto* array = ref.as_array()) {
    for (const CompactDocValue& child : *array) {
      auto done = index_json_value(doc, child, analyzer, term_buffer, path_writer,
                                   postings_writer, ctx, positions);
      if (!done) return done;
    }
    return {};
  }
  const ReferenceValueLeaf& leaf = *ref.as_leaf();
  // Nulls and non-finite floats leave before get_or_allocate, so they do not give their path an
  // id.
  if (std::holds_alternative<NullLeaf>(leaf)) return {};
  if (const auto* f = std::get_if<double>(&leaf); f != nullptr && !std::isfinite(*f)) return {};

  // Filled for every leaf but a string, which takes the text branch further down.
  std::pair<char, std::uint64_t> coded;
  if (const auto* v = std::get_if<std::uint64_t>(&leaf)) {
    coded = json_u64_code_and_value(*v);
  } else if (const auto* v = std::get_if<std::int64_t>(&leaf)) {
    coded = {'i', i64_mapped(*v)};
  } else if (const auto* v = std::get_if<double>(&leaf)) {
    coded = json_float_code_and_value(*v);
  } else if (const auto* v = std::get_if<bool>(&leaf)) {
    coded = {'o', *v ? 1u : 0u};
  } else if (const auto* v = std::get_if<DateTime>(&leaf)) {
    coded = {'d', date_mapped(*v)};
  } else if (!std::holds_alternative<std::string_view>(leaf)) {
    // Refused by check_json_value before the document reached the indexer.
    throw base::ThreadStop("unsupported leaf kind inside a JSON value");
  }

  const std::uint32_t path_id = ctx.path_ids.get_or_allocate(path_writer.path());
  // One buffer serves the whole walk, so the previous leaf's value bytes are dropped before the
  // path id, type code and value are appended in key order.
  term_buffer.truncate_value_bytes(0);
  term_buffer.append_u32(path_id);
  if (const auto* text = std::get_if<std::string_view>(&leaf)) {
    const std::uint8_t code = 's';
    term_buffer.append_bytes(std::span(&code, 1));
    // Looked up by path id, so a second string under the same path continues the first one's
    // positions.
    postings::IndexingPosition& position = positions.get_position_from_id(path_id);
    auto stream = analyzer.token_stream(*text);
    return postings_writer.index_text(doc, stream, term_buffer, ctx, position);
  }
  term_buffer.append_type_and_fast_value(coded.first, coded.second);
  // A leaf that is not text gives a single term, recorded at position 0.
  return postings_writer.subscribe(doc, 0, term_buffer, ctx);
}

void JsonTermSerializer::append_json_path(std::string_view path, std::vector<std::uint8_t>& out) {
  // A 0x00 inside the path would read as its end, because readers stop at the first one.
  for (char c : path) out.push_back(c == '\0' ? std::uint8_t{'0'} : static_cast<std::uint8_t>(c));
  out.push_back(0);
}

std::optional<schema::Term> convert_to_fast_value_and_append_to_json_term(
    const schema::Term& term, std::string_view text, bool truncate_date) {
  const auto bytes = term.serialized_value_bytes();
  // The empty test comes first because bytes[0] is read right after it.
  if (bytes.empty() || !schema::type_from_code(bytes[0])) {
    throw base::ThreadStop("The term has an invalid type code");
  }
  // Starts behind the type code. For path "a" the bytes are code, 'a', 0x00, so the scan stops at
  // 2 and 2 + 1 equals the size, which means no value follows.
  std::size_t end_of_path = 1;
  while (end_of_path < bytes.size() && bytes[end_of_path] != 0) ++end_of_path;
  if (bytes[0] != static_cast<std::uint8_t>(schema::Type::kJson) || end_of_path == bytes.size()) {
    throw base::ThreadStop("expecting a Term with a json type and json path");
  }
  if (end_of_path + 1 != bytes.size()) throw base::ThreadStop("JSON value bytes should be empty");

  auto with = [&](schema::Type type, std::uint64_t mapped) {
    // Works on a copy, so the caller can try several texts on the same term.
    schema::Term out = term;
    out.append_type_and_fast_value_u64(type, mapped);
    return out;
  };
  if (auto parsed = wendrix_common::parse_rfc3339(text)) {
    // If no date comes out, the text goes on to the number and bool attempts.
    if (auto date = DateTime::from_utc(*parsed)) {
      std::int64_t nanos = date->into_timestamp_nanos();
      if (truncate_date) nanos = nanos / 1'000'000'000 * 1'000'000'000;
      return with(schema::Type::kDate, i64_mapped(nanos));
    }
  }
  if (auto number = wendrix_columnar::NumericalValue::from_str(text)) {
    std::pair<char, std::uint64_t> coded;
    switch (number->kind) {
      case wendrix_columnar::NumericalValue::Kind::kI64:
        coded = {'i', i64_mapped(number->i64)};
        break;
      case wendrix_columnar::NumericalValue::Kind::kU64:
        coded = json_u64_code_and_value(number->u64);
        break;
      case wendrix_columnar::NumericalValue::Kind::kF64:
        // json_float_code_and_value is meant for finite input, so infinities and NaN are given the
        // float code here.
        coded = std::isfinite(number->f64) ? json_float_code_and_value(number->f64)
                                           : std::pair<char, std::uint64_t>{'f', f64_mapped(number->f64)};
        break;
    }
    // The cast relies on each code character being the value of its schema::Type.
    return with(static_cast<schema::Type>(coded.first), coded.second);
  }
  if (text == "true" || text == "false") return with(schema::Type::kBool, text == "true" ? 1 : 0);
  return std::nullopt;
}

}  // namespace wendrix::core
