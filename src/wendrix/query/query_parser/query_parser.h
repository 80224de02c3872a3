#pragma once
// Turns a user's query string into a query object over an index schema: default fields for
// unnamed literals, per-field boosts, and the first error met when the string cannot be used.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrix/query/query.h"
#include "wendrix/query/query_parser/logical_ast.h"
#include "wendrix/query/query_parser/query_parser_error.h"
#include "wendrix/schema/schema.h"
#include "wendrix/tokenizer/tokenizer_manager.h"
#include "wendrix_query_grammar/user_input_ast.h"

namespace wendrix::query {

// An ast, or none when the node contributes nothing, with the errors met on the way.
using LenientLeaf = std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>>;

// The value rules shared by literals and range or set bounds.
std::expected<std::uint64_t, ParseIntErrorKind> parse_u64(std::string_view text);
std::expected<std::int64_t, ParseIntErrorKind> parse_i64(std::string_view text);
std::expected<double, ParseFloatErrorKind> parse_f64(std::string_view text);

class QueryParser {
 public:
  static QueryParser new_(schema::Schema schema, std::vector<schema::Field> default_fields,
                          tokenizer::TokenizerManager tokenizer_manager);

  void set_field_boost(schema::Field field, float boost) { field_boosts_[field] = boost; }

  std::expected<QueryBox, QueryParserError> parse_query(std::string_view query) const;

  // The steps of parse_query, exposed for the tests of each.
  std::pair<LogicalAst, std::vector<QueryParserError>> compute_logical_ast_with_occur_lenient(
      const wendrix_query_grammar::UserInputAst& ast) const;
  LenientLeaf compute_logical_ast_from_leaf_lenient(
      const wendrix_query_grammar::UserInputLeaf& leaf) const;
  std::expected<schema::Term, QueryParserError> compute_boundary_term(schema::Field field,
                                                                      std::string_view json_path,
                                                                      std::string_view text) const;

 private:
  QueryParser(schema::Schema schema, std::vector<schema::Field> default_fields,
              tokenizer::TokenizerManager tokenizer_manager)
      : schema_(std::move(schema)),
        default_fields_(std::move(default_fields)),
        tokenizer_manager_(std::move(tokenizer_manager)) {}

  using Literals = std::expected<std::vector<LogicalLiteral>, QueryParserError>;
  Literals compute_literals(schema::Field field, std::string_view json_path,
                            const wendrix_query_grammar::UserInputLiteral& literal) const;
  Literals generate_literals_for_str(schema::Field field, std::string_view phrase,
                                     std::uint32_t slop, bool prefix) const;
  Literals generate_literals_for_json_object(schema::Field field, std::string_view json_path,
                                             std::string_view phrase) const;
  LenientLeaf literal_leaf(const wendrix_query_grammar::UserInputLiteral& literal) const;
  LenientLeaf range_leaf(const wendrix_query_grammar::UserInputLeaf::Range& range) const;
  LenientLeaf set_leaf(const wendrix_query_grammar::UserInputLeaf::Set& set) const;

  schema::Schema schema_;
  std::vector<schema::Field> default_fields_;
  tokenizer::TokenizerManager tokenizer_manager_;
  std::map<schema::Field, float> field_boosts_;
};

// Through boosts; a leaf is not negative, a clause is when every child is excluded or itself
// negative (so the empty clause is).
bool all_negative(const LogicalAst& ast);
// Drops empty clauses, bottom up; none when nothing is left.
std::optional<LogicalAst> trim_ast(LogicalAst ast);
QueryBox convert_to_query(LogicalAst ast);

}  // namespace wendrix::query
