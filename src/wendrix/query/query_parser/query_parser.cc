/*
 * Turns query text into a query object in stages: the grammar gives a user tree, the schema and
 * tokenizers resolve its leaves into a LogicalAst, and that tree is trimmed and converted. The
 * leaf functions are lenient: they return what they could build together with the errors met, so
 * one bad leaf does not stop the walk. parse_query is strict on top of that: it fails with the
 * first collected error and simplifies and converts only a tree without errors. The parsing
 * helpers near the top decide how a word becomes a term of a field's type.
 */
#include "wendrix/query/query_parser/query_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "wendrix/core/json_utils.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/boost_query.h"
#include "wendrix/query/empty_query.h"
#include "wendrix/query/phrase_prefix_query/phrase_prefix_query.h"
#include "wendrix/query/phrase_query/phrase_query.h"
#include "wendrix/query/range_query/range_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/query/term_set_query/term_set_query.h"
#include "wendrix/schema/facet.h"
#include "wendrix/schema/field_indexed.h"
#include "wendrix/schema/ip_addr.h"
#include "wendrix_common/base64.h"
#include "wendrix_common/date_time.h"
#include "wendrix_query_grammar/query_grammar.h"

namespace wendrix::query {

namespace g = wendrix_query_grammar;
using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::Term;
using Kind = FieldType::Kind;

namespace {

constexpr float kF32Epsilon = 1.1920929e-7f;

// Only 1.0f and the float just below it pass; the next float above differs by exactly the epsilon
// and does not. Callers use this to leave out a boost node that would have no effect.
bool is_unit_boost(float b) { return std::fabs(b - 1.0f) < kF32Epsilon; }

// Digits are gathered on the side of zero the sign asks for, because the lowest signed value has
// no positive counterpart: in eight bits, -128 would build up as -1, -12, -128. The scan stops at
// the first problem, so a number that overflows before a stray letter reports overflow. A lone
// sign arrives here as empty text and reports InvalidDigit.
template <class T>
std::expected<T, ParseIntErrorKind> parse_digits(std::string_view text, bool negative) {
  if (text.empty()) return std::unexpected(ParseIntErrorKind::InvalidDigit);
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntErrorKind::InvalidDigit);
    const T digit = static_cast<T>(c - '0');
    // The builtins store a wrapped result in value on overflow, but the function returns at once,
    // so a wrapped number never reaches the next digit or the caller.
    if (__builtin_mul_overflow(value, T{10}, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(negative ? ParseIntErrorKind::NegOverflow
                                      : ParseIntErrorKind::PosOverflow);
    }
  }
  return value;
}

struct DebugTerms {
  std::string operator()(const std::vector<Term>& terms) const {
    std::string out = "[";
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i) out += ", ";
      out += terms[i].debug_string();
    }
    return out + "]";
  }
};

// The typed value rules of the non-text kinds; dates keep full precision unless truncated.
std::expected<Term, QueryParserError> typed_term(Field field, const FieldType& type,
                                                 std::string_view text, bool truncate_date) {
  // compute_literals asks for dates cut to seconds, while compute_boundary_term keeps the
  // fraction: 10:00:00.7 becomes 10:00:00 as a word but stays as it is as a range bound. Callers
  // handle text and JSON fields themselves, so those kinds only lead to the error at the end.
  switch (type.kind()) {
    case Kind::kU64: {
      auto v = parse_u64(text);
      if (!v) return std::unexpected(QueryParserError::expected_int(v.error()));
      return Term::from_field_u64(field, *v);
    }
    case Kind::kI64: {
      auto v = parse_i64(text);
      if (!v) return std::unexpected(QueryParserError::expected_int(v.error()));
      return Term::from_field_i64(field, *v);
    }
    case Kind::kF64: {
      auto v = parse_f64(text);
      if (!v) return std::unexpected(QueryParserError::expected_float(v.error()));
      return Term::from_field_f64(field, *v);
    }
    case Kind::kBool:
      if (text == "true") return Term::from_field_bool(field, true);
      if (text == "false") return Term::from_field_bool(field, false);
      return std::unexpected(QueryParserError::expected_bool());
    case Kind::kDate: {
      auto parsed = wendrix_common::parse_rfc3339(text);
      // Text that does not parse and a parsed time for which from_utc gives no value end in the
      // same error.
      auto dt = parsed ? wendrix_common::DateTime::from_utc(*parsed) : std::nullopt;
      if (!dt) return std::unexpected(QueryParserError::invalid_date());
      if (truncate_date) dt = dt->truncate(wendrix_common::DateTimePrecision::kSeconds);
      return Term::from_field_date(field, *dt);
    }
    case Kind::kFacet: {
      auto facet = schema::Facet::from_text(text);
      if (!facet) return std::unexpected(QueryParserError::invalid_facet(std::string(text)));
      return Term::from_facet(field, *facet);
    }
    case Kind::kBytes: {
      auto bytes = wendrix_common::base64_decode(text);
      if (!bytes) return std::unexpected(QueryParserError::expected_base64(bytes.error()));
      return Term::from_field_bytes(field, *bytes);
    }
    case Kind::kIpAddr: {
      auto addr = schema::parse_ip_addr(text);
      if (!addr) return std::unexpected(QueryParserError::invalid_ip());
      return Term::from_field_ip_addr(field, *addr);
    }
    case Kind::kStr:
    case Kind::kJsonObject:
      break;
  }
  return std::unexpected(QueryParserError::unsupported_query("Unsupported field type"));
}

// Gives null for a text or JSON field without indexing and for every other kind. The pointer is
// borrowed from the type's options, not owned.
const schema::TextFieldIndexing* indexing_of(const FieldType& type) {
  if (const auto* t = type.text_options()) return t->indexing ? &*t->indexing : nullptr;
  if (const auto* j = type.json_object_options()) return j->indexing ? &*j->indexing : nullptr;
  return nullptr;
}

// (position, text) of every token.
std::vector<std::pair<std::uint64_t, std::string>> tokenize(tokenizer::TextAnalyzer& analyzer,
                                                            std::string_view text) {
  // Texts are copied, so the result does not depend on the token lent to the callback. Positions
  // are kept as the analyzer gives them, not renumbered, so any gap between words survives into a
  // phrase.
  std::vector<std::pair<std::uint64_t, std::string>> tokens;
  analyzer.token_stream(text).process(
      [&](const wendrix_tokenizer_api::Token& t) { tokens.emplace_back(t.position, t.text); });
  return tokens;
}

// Works on a copy because callers reuse the same base for each token. The type code goes between
// path and text and marks the value as a string.
Term json_text_term(const Term& base, std::string_view text) {
  Term term = base;
  const std::uint8_t code = static_cast<std::uint8_t>(schema::Type::kStr);
  term.append_bytes(schema::ByteSpan(&code, 1));
  term.append_bytes(
      schema::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return term;
}

// A NUL byte would end the path inside the term; it stands as "0", as the term serializer
// writes it, so a query's path can never break the term's layout.
Term json_base_term(Field field, std::string_view json_path, bool expand_dots) {
  std::string path(json_path);
  std::ranges::replace(path, '\0', '0');
  return Term::from_field_json_path(field, path, expand_dots);
}

// Writes the shortest text that reads back as the same double, at most 24 characters, so the
// buffer is large enough. Printing the double keeps the message useful: 1e39 shows as 1e+39,
// though it is too large for a float.
std::string boost_text(double boost) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, boost);
  return std::string(buf, res.ptr);
}

}  // namespace

// One leading plus is accepted and a minus is not: "+7" gives 7, while "-7" and "+" give
// InvalidDigit. Only text with no characters gives Empty.
std::expected<std::uint64_t, ParseIntErrorKind> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntErrorKind::Empty);
  if (text.front() == '+') text.remove_prefix(1);
  return parse_digits<std::uint64_t>(text, false);
}

// The sign is cut off and handed on as a flag, so "--5" fails on its second minus as InvalidDigit.
std::expected<std::int64_t, ParseIntErrorKind> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntErrorKind::Empty);
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  return parse_digits<std::int64_t>(text, negative);
}

// Takes the whole text or nothing: "1e3", ".5" and "inf" parse, "1.5x" does not. The sign is
// removed first because from_chars refuses a leading plus, and it is applied again at the end.
std::expected<double, ParseFloatErrorKind> parse_f64(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseFloatErrorKind::Empty);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second sign and the "nan(...)" form; neither is decimal text.
  if (text.empty() || text.front() == '+' || text.front() == '-' ||
      text.find('(') != std::string_view::npos) {
    return std::unexpected(ParseFloatErrorKind::Invalid);
  }
  double value = 0;
  auto res =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // This test can come before the range check because from_chars moves ptr past the whole number
  // even if it is out of range: "1e999" goes on to become infinity, "1e999x" is invalid.
  if (res.ptr != text.data() + text.size()) return std::unexpected(ParseFloatErrorKind::Invalid);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as the nearest value, as strtod rounds.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (res.ec != std::errc{}) {
    return std::unexpected(ParseFloatErrorKind::Invalid);
  }
  return negative ? -value : value;
}

QueryParser QueryParser::new_(schema::Schema schema, std::vector<Field> default_fields,
                              tokenizer::TokenizerManager tokenizer_manager) {
  return QueryParser(std::move(schema), std::move(default_fields), std::move(tokenizer_manager));
}

// ---- leaves ----

QueryParser::Literals QueryParser::generate_literals_for_str(Field field, std::string_view phrase,
                                                             std::uint32_t slop,
                                                             bool prefix) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  // The dereference relies on compute_literals having refused unindexed fields. After that the
  // token count decides: two or more make a phrase, one makes a plain term, and none gives an
  // empty list, which is not an error unless a prefix was asked for.
  const schema::TextFieldIndexing& indexing = *indexing_of(entry.field_type());
  auto analyzer = tokenizer_manager_.get(indexing.tokenizer);
  if (!analyzer) {
    return std::unexpected(QueryParserError::unknown_tokenizer(indexing.tokenizer, entry.name()));
  }
  std::vector<std::pair<std::uint64_t, Term>> terms;
  for (auto& [position, text] : tokenize(*analyzer, phrase)) {
    terms.emplace_back(position, Term::from_field_text(field, text));
  }
  std::vector<LogicalLiteral> out;
  if (terms.size() >= 2) {
    // Word order cannot be checked without stored positions, so the phrase is refused instead of
    // being loosened into separate words.
    if (indexing.record != schema::IndexRecordOption::kWithFreqsAndPositions) {
      return std::unexpected(QueryParserError::no_positions_indexed(entry.name()));
    }
    out.push_back({LogicalLiteral::Phrase{std::move(terms), slop, prefix}});
  } else if (prefix) {
    // A prefix search needs at least two tokens. Text with none also ends here, so a prefix phrase
    // never yields an empty list.
    return std::unexpected(
        QueryParserError::phrase_too_short_for_prefix(std::string(phrase), indexing.tokenizer));
  } else if (terms.size() == 1) {
    out.push_back({std::move(terms.front().second)});
  }
  return out;
}

QueryParser::Literals QueryParser::generate_literals_for_json_object(
    Field field, std::string_view json_path, std::string_view phrase) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const schema::JsonObjectOptions& options = *entry.field_type().json_object_options();
  const schema::TextFieldIndexing& indexing = *options.indexing;
  const Term base = json_base_term(field, json_path, options.expand_dots_enabled);
  std::vector<LogicalLiteral> out;
  // A value under a JSON path can have two readings, and both are kept: if "42" converts, its
  // typed term stands beside the text term, and literal_leaf joins them as Should items. An error
  // further down discards the typed term too, since the result is either a list or an error.
  if (auto typed = core::convert_to_fast_value_and_append_to_json_term(base, phrase, true)) {
    out.push_back({std::move(*typed)});
  }
  auto analyzer = tokenizer_manager_.get(indexing.tokenizer);
  if (!analyzer) {
    return std::unexpected(QueryParserError::unknown_tokenizer(indexing.tokenizer, entry.name()));
  }
  std::vector<std::pair<std::uint64_t, Term>> terms;
  for (auto& [position, text] : tokenize(*analyzer, phrase)) {
    terms.emplace_back(position, json_text_term(base, text));
  }
  if (terms.size() >= 2) {
    if (indexing.record != schema::IndexRecordOption::kWithFreqsAndPositions) {
      return std::unexpected(QueryParserError::no_positions_indexed(entry.name()));
    }
    out.push_back({LogicalLiteral::Phrase{std::move(terms), 0, false}});
  } else if (terms.size() == 1) {
    out.push_back({std::move(terms.front().second)});
  }
  return out;
}

QueryParser::Literals QueryParser::compute_literals(Field field, std::string_view json_path,
                                                    const g::UserInputLiteral& literal) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  // This check must stay ahead of the switch, because the text and JSON generators dereference the
  // indexing options without testing them.
  if (!schema::is_indexed(type)) {
    return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
  }
  // Only JSON fields have paths. Without this check the path would be dropped and the whole field
  // searched; instead, path x on field title is reported as title.x.
  if (!json_path.empty() && type.kind() != Kind::kJsonObject) {
    return std::unexpected(
        QueryParserError::field_does_not_exist(entry.name() + "." + std::string(json_path)));
  }
  switch (type.kind()) {
    case Kind::kStr:
      return generate_literals_for_str(field, literal.phrase, literal.slop, literal.prefix);
    case Kind::kJsonObject:
      return generate_literals_for_json_object(field, json_path, literal.phrase);
    default: {
      auto term = typed_term(field, type, literal.phrase, true);
      if (!term) return std::unexpected(std::move(term.error()));
      // The other kinds skip the tokenizer: the entire phrase must parse as one value and gives
      // exactly one literal.
      return std::vector<LogicalLiteral>{{std::move(*term)}};
    }
  }
}

std::expected<Term, QueryParserError> QueryParser::compute_boundary_term(
    Field field, std::string_view json_path, std::string_view text) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  // Looser than compute_literals: a fast field without an index will do for a range or a set. Text
  // is tested again below, since its tokenizer comes from the indexing options.
  if (!type.is_fast() && !schema::is_indexed(type)) {
    return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
  }
  if (!json_path.empty() && type.kind() != Kind::kJsonObject) {
    return std::unexpected(QueryParserError::unsupported_query(
        "Json path is not supported for field " + base::debug_quoted(entry.name())));
  }
  if (type.kind() == Kind::kStr) {
    const schema::TextFieldIndexing* indexing = indexing_of(type);
    if (!indexing) return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
    auto analyzer = tokenizer_manager_.get(indexing->tokenizer);
    if (!analyzer) {
      return std::unexpected(
          QueryParserError::unknown_tokenizer(indexing->tokenizer, entry.name()));
    }
    std::vector<Term> terms;
    for (auto& [position, token] : tokenize(*analyzer, text)) {
      terms.push_back(Term::from_field_text(field, token));
    }
    // A bound must be a single term, so "new york" is refused if the analyzer splits it. Text that
    // yields no token is refused as well and shows as [] in the message.
    if (terms.size() == 1) return std::move(terms.front());
    return std::unexpected(QueryParserError::unsupported_query(
        "Range query boundary cannot have multiple tokens: " + base::debug_quoted(text) + " " +
        DebugTerms{}(terms) + "."));
  }
  if (type.kind() == Kind::kJsonObject) {
    const auto& options = *type.json_object_options();
    const Term base = json_base_term(field, json_path, options.expand_dots_enabled);
    // A bound gets one reading, where a word in generate_literals_for_json_object can get two: the
    // typed term if the text converts, otherwise the text exactly as written, without tokenizing.
    if (auto typed = core::convert_to_fast_value_and_append_to_json_term(base, text, false)) {
      return std::move(*typed);
    }
    return json_text_term(base, text);
  }
  return typed_term(field, type, text, false);
}

LenientLeaf QueryParser::literal_leaf(const g::UserInputLiteral& literal) const {
  struct Target {
    Field field;
    std::string json_path;
  };
  std::vector<Target> targets;
  // The targets are settled before any term is built. A name the schema resolves gives one target.
  // Any other name is tried as a path inside each indexed JSON default field: user.name with a
  // JSON default field attrs is looked up in attrs at path user.name. Without a name, each default
  // field is a target with an empty path.
  if (literal.field) {
    if (auto found = schema_.find_field(*literal.field)) {
      targets.push_back({found->first, std::string(found->second)});
    } else {
      for (Field f : default_fields_) {
        const FieldType& type = schema_.get_field_entry(f).field_type();
        if (type.kind() == Kind::kJsonObject && indexing_of(type)) {
          targets.push_back({f, *literal.field});
        }
      }
      if (targets.empty()) {
        return {std::nullopt, {QueryParserError::field_does_not_exist(*literal.field)}};
      }
    }
  } else {
    if (default_fields_.empty()) return {std::nullopt, {QueryParserError::no_default_field()}};
    for (Field f : default_fields_) targets.push_back({f, {}});
  }

  std::vector<QueryParserError> errors;
  std::vector<LogicalAst> asts;
  for (const Target& target : targets) {
    auto literals = compute_literals(target.field, target.json_path, literal);
    if (!literals) {
      errors.push_back(std::move(literals.error()));
      continue;
    }
    // The boost goes on each leaf and not on the joined clause, because targets can have different
    // boosts. With title boosted by 2, hello over title and body becomes a Should clause of
    // Boost(title:hello, 2) and body:hello.
    auto it = field_boosts_.find(target.field);
    const float boost = it == field_boosts_.end() ? 1.0f : it->second;
    for (LogicalLiteral& lit : *literals) {
      LogicalAst leaf = LogicalAst::leaf(std::move(lit));
      asts.push_back(is_unit_boost(boost) ? std::move(leaf)
                                          : LogicalAst::boost(std::move(leaf), boost));
    }
  }
  // One usable reading of the word is enough; the others' failures are not the user's fault.
  if (!asts.empty()) errors.clear();
  // A single tree is returned bare. Several are joined as Should, so a match in one target is
  // enough. With none, the clause is empty: errors come with it if targets failed, and no errors
  // if the text merely produced no tokens.
  if (asts.size() == 1) return {std::move(asts.front()), std::move(errors)};
  std::vector<LogicalClauseItem> items;
  for (LogicalAst& ast : asts) items.emplace_back(Occur::Should, std::move(ast));
  return {LogicalAst::clause(std::move(items)), std::move(errors)};
}

LenientLeaf QueryParser::range_leaf(const g::UserInputLeaf::Range& range) const {
  if (!range.field) {
    return {std::nullopt,
            {QueryParserError::unsupported_query("Range query need to target a specific field.")}};
  }
  auto found = schema_.find_field(*range.field);
  if (!found) return {std::nullopt, {QueryParserError::field_does_not_exist(*range.field)}};
  std::vector<QueryParserError> errors;
  // A bound that fails is recorded as an error and left open. On a u64 field, [5 TO abc] yields a
  // range from 5 upwards plus one error; the tree stays usable, while parse_query fails on the
  // error.
  auto bound = [&](const g::UserInputBound& b) -> schema::Bound<Term> {
    const std::string_view text =
        b.kind == g::UserInputBound::Kind::Unbounded ? std::string_view("*") : b.text;
    if (text == "*") return schema::Bound<Term>::unbounded();
    auto term = compute_boundary_term(found->first, found->second, text);
    if (!term) {
      errors.push_back(std::move(term.error()));
      return schema::Bound<Term>::unbounded();
    }
    return b.kind == g::UserInputBound::Kind::Inclusive
               ? schema::Bound<Term>::included(std::move(*term))
               : schema::Bound<Term>::excluded(std::move(*term));
  };
  // Two separate statements fix the order: an error in the lower bound is recorded before one in
  // the upper, and parse_query reports the first.
  auto lower = bound(range.lower);
  auto upper = bound(range.upper);
  // Open at both ends, the range gives no leaf, whether it was written that way or its bounds
  // failed. Errors are present only in the second case.
  if (lower.is_unbounded() && upper.is_unbounded()) return {std::nullopt, std::move(errors)};
  return {LogicalAst::leaf({LogicalLiteral::Range{std::move(lower), std::move(upper)}}),
          std::move(errors)};
}

LenientLeaf QueryParser::set_leaf(const g::UserInputLeaf::Set& set) const {
  if (!set.field) {
    return {std::nullopt,
            {QueryParserError::unsupported_query("Set query need to target a specific field.")}};
  }
  auto found = schema_.find_field(*set.field);
  if (!found) return {std::nullopt, {QueryParserError::field_does_not_exist(*set.field)}};
  std::vector<QueryParserError> errors;
  std::vector<Term> terms;
  // A failing element is recorded and skipped, so the others stay in the set. Duplicates are kept,
  // and the leaf is returned even if no term is left.
  for (const std::string& element : set.elements) {
    auto term = compute_boundary_term(found->first, found->second, element);
    if (term) {
      terms.push_back(std::move(*term));
    } else {
      errors.push_back(std::move(term.error()));
    }
  }
  return {LogicalAst::leaf({LogicalLiteral::Set{std::move(terms)}}), std::move(errors)};
}

LenientLeaf QueryParser::compute_logical_ast_from_leaf_lenient(const g::UserInputLeaf& leaf) const {
  // std::visit needs an overload for each alternative, so a new leaf kind does not compile until
  // it is handled here. Exists and regex leaves are recognised only to be refused with a clear
  // error.
  struct Visitor {
    const QueryParser& self;
    LenientLeaf operator()(const g::UserInputLiteral& l) const { return self.literal_leaf(l); }
    LenientLeaf operator()(const g::UserInputLeaf::All&) const {
      return {LogicalAst::leaf({LogicalLiteral::All{}}), {}};
    }
    LenientLeaf operator()(const g::UserInputLeaf::Range& r) const { return self.range_leaf(r); }
    LenientLeaf operator()(const g::UserInputLeaf::Set& s) const { return self.set_leaf(s); }
    LenientLeaf operator()(const g::UserInputLeaf::Exists&) const {
      return {std::nullopt,
              {QueryParserError::unsupported_query("Exists queries are not allowed.")}};
    }
    LenientLeaf operator()(const g::UserInputLeaf::Regex&) const {
      return {std::nullopt,
              {QueryParserError::unsupported_query("Regex queries are not allowed.")}};
    }
  };
  return std::visit(Visitor{*this}, leaf.value);
}

// ---- the tree ----

std::pair<LogicalAst, std::vector<QueryParserError>>
QueryParser::compute_logical_ast_with_occur_lenient(const g::UserInputAst& ast) const {
  std::vector<QueryParserError> errors;
  if (ast.is_clause()) {
    std::vector<LogicalClauseItem> items;
    for (const auto& [occur, child] : ast.as_clause().items) {
      auto [converted, child_errors] = compute_logical_ast_with_occur_lenient(child);
      // An item without an occurrence of its own counts as Should. Child errors are appended in
      // item order, so the leftmost failure is the first in the list.
      items.emplace_back(occur.value_or(Occur::Should), std::move(converted));
      for (auto& e : child_errors) errors.push_back(std::move(e));
    }
    return {LogicalAst::clause(std::move(items)), std::move(errors)};
  }
  if (ast.is_boost()) {
    const auto& b = ast.as_boost();
    auto [child, child_errors] = compute_logical_ast_with_occur_lenient(*b.child);
    // Narrowing comes before both tests because the node stores a float: 1.00000001 rounds to 1.0f
    // and gets no boost node.
    const float boost = static_cast<float>(b.boost);
    // A boost of many digits reads as infinity and would make every score infinite or NaN.
    if (!std::isfinite(boost)) {
      child_errors.push_back(QueryParserError::unsupported_query(
          "The boost " + boost_text(b.boost) + " is not a finite number."));
      return {std::move(child), std::move(child_errors)};
    }
    if (is_unit_boost(boost)) return {std::move(child), std::move(child_errors)};
    return {LogicalAst::boost(std::move(child), boost), std::move(child_errors)};
  }
  auto [leaf, leaf_errors] = compute_logical_ast_from_leaf_lenient(ast.as_leaf().leaf);
  // A leaf without a tree becomes an empty clause, which holds its place among its siblings until
  // simplify() or trim_ast removes it.
  return {leaf ? std::move(*leaf) : LogicalAst::clause({}), std::move(leaf_errors)};
}

// True if no branch offers anything to include: -a -b is all negative, a -b is not, because the
// leaf a returns false. A boost is looked through. An empty clause also gives true, as its loop
// finds nothing, which is why parse_query tests for an empty root first.
bool all_negative(const LogicalAst& ast) {
  if (ast.is_boost()) return all_negative(*ast.as_boost().child);
  if (ast.is_leaf()) return false;
  for (const auto& [occur, child] : ast.as_clause().items) {
    if (occur != Occur::MustNot && !all_negative(child)) return false;
  }
  return true;
}

// Removes empty clauses from the bottom up, so a clause whose children all vanish goes too;
// nullopt means nothing was left. A clause holding an empty group and a keeps only a. A boost is
// returned untouched, and convert_trimmed has its child trimmed later.
std::optional<LogicalAst> trim_ast(LogicalAst ast) {
  if (!ast.is_clause()) return ast;
  std::vector<LogicalClauseItem> kept;
  for (auto& [occur, child] : ast.as_clause().items) {
    if (auto trimmed = trim_ast(std::move(child))) kept.emplace_back(occur, std::move(*trimmed));
  }
  if (kept.empty()) return std::nullopt;
  return LogicalAst::clause(std::move(kept));
}

namespace {

QueryBox convert_trimmed(LogicalAst ast);

QueryBox convert_literal(const LogicalLiteral& literal) {
  struct Visitor {
    QueryBox operator()(const Term& term) const {
      return std::make_unique<TermQuery>(term, schema::IndexRecordOption::kWithFreqs);
    }
    QueryBox operator()(const LogicalLiteral::Phrase& p) const {
      // A phrase literal holds two or more terms of one field, which both constructors take.
      if (p.prefix) {
        if (auto q = PhrasePrefixQuery::new_with_offset(p.terms)) {
          return std::make_unique<PhrasePrefixQuery>(std::move(*q));
        }
      } else if (auto q = PhraseQuery::new_with_offset_and_slop(p.terms, p.slop)) {
        return std::make_unique<PhraseQuery>(std::move(*q));
      }
      // Reached if a constructor gives no query, so the caller still gets a query object and not a
      // null box.
      return std::make_unique<EmptyQuery>();
    }
    QueryBox operator()(const LogicalLiteral::Range& r) const {
      return std::make_unique<RangeQuery>(schema::BoundsRange<Term>{r.lower, r.upper});
    }
    QueryBox operator()(const LogicalLiteral::Set& s) const {
      return std::make_unique<TermSetQuery>(s.terms);
    }
    QueryBox operator()(const LogicalLiteral::All&) const { return std::make_unique<AllQuery>(); }
  };
  return std::visit(Visitor{}, literal.value);
}

// Expects a tree that has been through trim_ast, so a clause here has at least one item. Trimming
// stops at a boost, so the boost's child goes back through convert_to_query; a boosted empty
// clause becomes a BoostQuery around an EmptyQuery.
QueryBox convert_trimmed(LogicalAst ast) {
  if (ast.is_leaf()) return convert_literal(ast.as_leaf().literal);
  if (ast.is_boost()) {
    auto& b = ast.as_boost();
    return std::make_unique<BoostQuery>(convert_to_query(std::move(*b.child)), b.boost);
  }
  std::vector<BooleanQuery::Clause> clauses;
  bool all_should = true;
  for (auto& [occur, child] : ast.as_clause().items) {
    all_should = all_should && occur == Occur::Should;
    clauses.emplace_back(occur, convert_trimmed(std::move(child)));
  }
  // The second argument is 1 if all items are Should and 0 once one is Must or MustNot: two Should
  // items pass 1, a Must beside a Should passes 0.
  return std::make_unique<BooleanQuery>(std::move(clauses), all_should ? 1 : 0);
}

}  // namespace

// Serves both the root and the child of each boost. Trimming comes first because convert_trimmed
// would turn an empty clause into a BooleanQuery with no clauses.
QueryBox convert_to_query(LogicalAst ast) {
  auto trimmed = trim_ast(std::move(ast));
  if (!trimmed) return std::make_unique<EmptyQuery>();
  return convert_trimmed(std::move(*trimmed));
}

std::expected<QueryBox, QueryParserError> QueryParser::parse_query(std::string_view query) const {
  auto user_ast = g::parse_query(query);
  if (!user_ast) return std::unexpected(QueryParserError::syntax_error(std::string(query)));
  auto [ast, errors] = compute_logical_ast_with_occur_lenient(*user_ast);
  // An empty root, such as text without tokens leaves behind, is not called purely negative; if no
  // error was collected it becomes an EmptyQuery. A lone -a does fail, as it names nothing to
  // include. That error is added last, so an earlier leaf error is the one returned.
  const bool empty_clause = ast.is_clause() && ast.as_clause().items.empty();
  if (!empty_clause && all_negative(ast))
    errors.push_back(QueryParserError::only_excluding_terms());
  if (!errors.empty()) return std::unexpected(std::move(errors.front()));
  // simplify() consumes the tree, so it has to follow the checks above, which still read it.
  return convert_to_query(std::move(ast).simplify());
}

}  // namespace wendrix::query
