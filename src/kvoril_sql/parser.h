#pragma once
// The SQL parser: one text in, one Statement or a ParseError out. Recursive descent over the
// token vector, one pass, no backtracking; the first error ends the parse.
//
// Nesting limits (untrusted input never exhausts the stack):
//   kMaxNesting    128 nested parentheses, brackets, braces, function calls, prefix NOT / minus
//                  and EXPLAIN wrappers; beyond it: "statement nested too deeply (more than 128
//                  levels)".
//   kMaxExprDepth  1000 levels in one expression tree, operator chains included (a+a+…+a);
//                  beyond it: "expression too deep (more than 1000 levels)".
// Parsing at the nesting limit needs under 512 KB of stack; every tree the parser returns is
// shallow enough for the recursive walks, copies and debug forms of the syntax tree.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_sql/ast.h"
#include "kvoril_sql/parse_error.h"
#include "kvoril_sql/token.h"

namespace kvoril_sql::parser {

template <class T>
using PResult = std::expected<T, ParseError>;

inline constexpr std::size_t kMaxNesting = 128;
inline constexpr std::size_t kMaxExprDepth = 1000;

// Parses exactly one statement, an optional ";", then requires the end of the text.
PResult<ast::Statement> parse(std::string_view sql);

// The part after the last ".", or the whole name: db.orders gives orders.
std::string_view bare_table(std::string_view name);
// The value of a literal, or of a minus applied directly to an Int or Float literal.
std::optional<ast::Value> const_value(ast::Expr e);
ast::Expr bin(ast::BinaryOp op, ast::Expr left, ast::Expr right);
// rate, increase, delta, first, last (any ASCII case).
std::optional<ast::AggFunc> ts_agg_func(std::string_view name);

class Parser {
 public:
  explicit Parser(std::vector<token::Token> tokens);

  // ---- cursor ----
  const token::Token& current() const { return tokens_[pos_]; }
  // The token `ahead` places after the current one (Eof past the end).
  const token::Token& peek(std::size_t ahead = 1) const;
  std::size_t pos() const { return pos_; }
  // Tokens cut out of the vector by the procedure parser (SELECT … INTO lists).
  std::size_t dropped() const { return dropped_; }
  std::uint16_t next_param() const { return next_param_; }

  // Moves the current token out (its slot becomes Eof) and steps on, never past the last token.
  token::Token advance();
  bool eat(const token::Token& t);
  bool eat_kind(token::TokenKind k);
  PResult<void> expect(const token::Token& t);
  PResult<void> expect_kind(token::TokenKind k);
  bool eat_keyword(token::Keyword k);
  PResult<void> expect_keyword(token::Keyword k);
  bool eat_ident_ci(std::string_view word);
  bool peek_ident_ci(std::string_view word, std::size_t ahead = 0) const;
  PResult<std::string> expect_ident();
  PResult<std::string> expect_string();
  PResult<std::uint64_t> expect_u64();
  ParseError unexpected(std::string expected) const;

  // ---- statements ----
  PResult<ast::Statement> parse_statement();
  PResult<ast::Select> parse_select();
  PResult<ast::Select> parse_select_core();
  PResult<ast::Insert> parse_insert();
  PResult<ast::Update> parse_update();
  PResult<ast::Delete> parse_delete();
  PResult<ast::Statement> parse_call();
  PResult<ast::Statement> parse_create();
  PResult<ast::Statement> parse_drop();
  PResult<ast::Statement> parse_alter();
  PResult<ast::Statement> parse_grant();
  PResult<ast::Statement> parse_revoke();

  // ---- names ----
  PResult<std::string> parse_path();
  PResult<std::string> parse_table_name();
  PResult<std::optional<std::string>> parse_table_alias();
  PResult<std::vector<std::string>> parse_ident_list();
  PResult<std::string> parse_index_path();

  // ---- expressions ----
  PResult<ast::Expr> parse_expr();
  PResult<ast::Expr> parse_and();
  PResult<ast::Expr> parse_not();
  PResult<ast::Expr> parse_comparison();
  PResult<ast::Expr> parse_additive();
  PResult<ast::Expr> parse_multiplicative();
  PResult<ast::Expr> parse_unary();
  PResult<ast::Expr> parse_primary();

 private:
  // Leaves one nesting level on scope exit; created right after a successful enter().
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {}
    ~Nest() { p_.leave(); }

   private:
    Parser& p_;
  };

  PResult<void> expr_into(ast::Expr& out);
  PResult<void> and_into(ast::Expr& out);
  PResult<void> not_into(ast::Expr& out);
  PResult<void> comparison_into(ast::Expr& out);
  PResult<void> additive_into(ast::Expr& out);
  PResult<void> multiplicative_into(ast::Expr& out);
  PResult<void> unary_into(ast::Expr& out);
  PResult<void> primary_into(ast::Expr& out);
  PResult<std::uint16_t> take_param();
  PResult<void> enter();
  void leave() { --nesting_; }
  PResult<void> check_depth(std::size_t depth);
  PResult<ast::Expr> parse_call_args_and_finish(std::string name);
  PResult<ast::Expr> parse_aggregate(ast::AggFunc func);
  PResult<ast::Expr> parse_cast();
  PResult<ast::Expr> parse_array_literal();
  PResult<ast::Expr> parse_object_literal();
  PResult<std::vector<ast::Expr>> parse_expr_list();
  PResult<std::vector<std::pair<std::string, ast::Expr>>> parse_assignments(bool dotted);
  PResult<ast::Statement> parse_command();
  PResult<ast::Statement> parse_show();
  PResult<ast::Statement> parse_begin();
  PResult<ast::Statement> parse_set();
  PResult<ast::Statement> parse_explain();
  PResult<ast::Statement> parse_suggest();
  PResult<ast::Statement> parse_restore();
  PResult<ast::Statement> parse_describe();
  PResult<ast::Statement> not_supported_yet(std::string_view lead);

  std::vector<token::Token> tokens_;
  std::size_t pos_ = 0;
  std::size_t dropped_ = 0;
  std::uint16_t next_param_ = 0;
  std::size_t nesting_ = 0;
  // Depth of the expression the last expression level returned; kept beside the result so
  // operator chains are measured as they are folded.
  std::size_t last_depth_ = 0;
};

}  // namespace kvoril_sql::parser
