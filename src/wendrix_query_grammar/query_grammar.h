#pragma once
// The query-string language: which texts are queries and the syntax tree each one yields.
// Ordered alternatives with backtracking; each operand is parsed once and nesting is capped, so
// parse time grows linearly with the text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrix_query_grammar/user_input_ast.h"

namespace wendrix_query_grammar {

// The operator written between two operands; one byte.
enum class BinaryOperand : std::uint8_t { Or = 0, And = 1 };

struct SequenceItem {
  std::optional<BinaryOperand> op;
  std::optional<Occur> occur;
  std::optional<UserInputAst> ast;
};

struct LenientErrorInternal {
  std::size_t position = 0;
  std::string message;
  bool operator==(const LenientErrorInternal&) const = default;
};

// Carries nothing: the caller reports it with the query text.
struct SyntaxError {};

// Deeper nesting of parentheses, field groups and NOT is a syntax error.
inline constexpr int kMaxNesting = 256;

std::expected<UserInputAst, SyntaxError> parse_query(std::string_view query);

std::pair<UserInputAst, std::vector<LenientErrorInternal>> aggregate_infallible_expressions(
    std::vector<SequenceItem> items);

// Drops repeated pairs of a clause and lifts lone pairs of unmarked sub-clauses.
UserInputAst rewrite_ast(UserInputAst ast);

// Drops a backslash before a character that is escapable in words; other backslashes stay.
std::string interpret_escape(std::string_view word);

}  // namespace wendrix_query_grammar
