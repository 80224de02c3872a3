#pragma once
// The SQL parser: one text in, one Statement or a ParseError out. Recursive descent over the
// token vector, one pass, no backtracking; the first error ends the parse.
//
// Nesting limits (untrusted input never exhausts the stack):
//   kMaxNesting    128 levels, each counted once: a parenthesis, an IN list, the argument list
//                  of a function, aggregate, CAST or IF, an array or object literal, a prefix NOT
//                  or minus, a statement wrapped by EXPLAIN, a procedure's body and each IF,
//                  WHILE, FOR or BEGIN block in it; beyond it: "statement nested too deeply (more
//                  than 128 levels)".
//   kMaxExprDepth  1000 levels in one expression tree, operator chains included (a+a+…+a);
//                  beyond it: "expression too deep (more than 1000 levels)".
// Parsing at the nesting limit needs under 1 MB of stack in an optimised build (nested calls
// are the costliest level, about 8 KB each; parentheses about 4 KB), well inside the default
// thread stack; every tree the parser returns is shallow enough for the recursive walks, copies
// and debug forms of the syntax tree.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_sql/ast.h"
#include "kvoril_sql/parse_error.h"
#include "kvoril_sql/token.h"

namespace kvoril_sql::parser {

template <class T>
using PResult = std::expected<T, ParseError>;

inline constexpr std::size_t kMaxNesting = 128;
inline constexpr std::size_t kMaxExprDepth = 1000;

// Parses exactly one statement, an optional ";", then requires the end of the text. Statements
// of a shape seen before are answered from this thread's statement cache (shape_cache.h).
PResult<ast::Statement> parse(std::string_view sql);
// As parse, always in full.
PResult<ast::Statement> parse_uncached(std::string_view sql);

// The part after the last "." (after the separator of a reference that holds one), or the whole
// name: db.orders gives orders.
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
  token::Token advance() {
    token::Token t = std::move(tokens_[pos_]);  // leaves the slot Eof
    step();
    return t;
  }
  // As advance, for a token nobody reads: the slot is emptied in place.
  void skip() {
    tokens_[pos_] = token::Token();
    step();
  }
  bool eat(const token::Token& t);
  bool eat_kind(token::TokenKind k) {
    if (!current().is(k)) return false;
    skip();
    return true;
  }
  PResult<void> expect(const token::Token& t);
  PResult<void> expect_kind(token::TokenKind k);
  bool eat_keyword(token::Keyword k) {
    if (!current().is_keyword(k)) return false;
    skip();
    return true;
  }
  PResult<void> expect_keyword(token::Keyword k);
  bool eat_ident_ci(std::string_view word);
  bool peek_ident_ci(std::string_view word, std::size_t ahead = 0) const;
  PResult<std::string> expect_ident();
  PResult<std::string> expect_string();
  // Marks the place where a secret may stand (see mark_secret) and reads a quoted string.
  PResult<std::string> expect_secret();
  PResult<std::uint64_t> expect_u64();
  ParseError unexpected(std::string expected) const;

  // From here to the end of the text a token may be (part of) a password, verifier or secret
  // setting: every later error names a token by its kind only ("Str", "Ident").
  void mark_secret() { after_secret_ = true; }
  bool after_secret() const { return after_secret_; }
  // A token as error texts show it: its debug form, or only its kind after a secret.
  std::string describe(const token::Token& t) const;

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
  // Called after CREATE and the word "procedure".
  PResult<ast::Statement> parse_create_procedure();

  // ---- definition pieces ----
  // After an opening "(": key = literal {, key = literal} then ")".
  PResult<ast::OptionList> parse_option_list();
  // WITH ( options ), or an empty list when no WITH ( follows.
  PResult<ast::OptionList> parse_with_options();
  PResult<bool> parse_if_not_exists();
  PResult<bool> parse_if_exists();
  PResult<ast::GrantObject> parse_grant_object();
  // Always consumes the current token.
  PResult<std::string> parse_privilege();

  // ---- procedure language; `context` is the procedure's name, used in messages ----
  struct ProcBlock {
    std::vector<ast::ProcStmt> body;
    std::vector<ast::ExceptionHandler> handlers;
  };
  PResult<ast::ProcStmt> parse_proc_stmt(std::string_view context);
  // Statements up to the word END, which is left unconsumed.
  PResult<ProcBlock> parse_proc_block(std::string_view context);
  // Statements up to one of the stop words, which is left unconsumed.
  PResult<std::vector<ast::ProcStmt>> parse_proc_steps_until(
      std::string_view context, std::initializer_list<std::string_view> stop_words);
  PResult<std::string> parse_proc_type();
  PResult<void> expect_proc_end(std::string_view context, std::string_view closing_word = {});
  PResult<std::string> parse_condition_name();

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

  // As parse_select_core and parse_select, into an empty `s`.
  PResult<void> select_core_into(ast::Select& s);
  PResult<void> select_into(ast::Select& s);
  PResult<void> expr_into(ast::Expr& out);
  PResult<void> and_into(ast::Expr& out);
  PResult<void> not_into(ast::Expr& out);
  PResult<void> comparison_into(ast::Expr& out);
  PResult<void> additive_into(ast::Expr& out);
  PResult<void> multiplicative_into(ast::Expr& out);
  PResult<void> unary_into(ast::Expr& out);
  PResult<void> primary_into(ast::Expr& out);
  void step() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  // Items of the select list starting at the cursor: top-level commas before FROM, plus one.
  std::size_t count_select_items() const;
  PResult<std::uint16_t> take_param();
  PResult<void> enter();
  void leave() { --nesting_; }
  PResult<void> check_depth(std::size_t depth);
  PResult<ast::Expr> parse_call_args_and_finish(std::string name);
  PResult<ast::Expr> parse_aggregate(ast::AggFunc func);
  PResult<ast::Expr> parse_cast();
  PResult<ast::Expr> parse_array_literal();
  PResult<ast::Expr> parse_object_literal();
  // `expected`: the number of items the caller knows to come, reserved ahead.
  PResult<std::vector<ast::Expr>> parse_expr_list(std::size_t expected = 0);
  PResult<std::vector<std::pair<std::string, ast::Expr>>> parse_assignments(bool dotted);
  PResult<ast::Statement> parse_command();
  PResult<ast::Statement> parse_show();
  PResult<ast::Statement> parse_begin();
  PResult<ast::Statement> parse_set();
  PResult<ast::Statement> parse_explain();
  PResult<ast::Statement> parse_suggest();
  PResult<ast::Statement> parse_restore();
  PResult<ast::Statement> parse_describe();
  PResult<ast::Statement> parse_create_table();
  PResult<ast::Statement> parse_create_timeseries();
  PResult<ast::Statement> parse_create_rollup();
  PResult<ast::Statement> parse_create_index(bool unique);
  PResult<ast::Statement> parse_create_vector_index();
  PResult<ast::Statement> parse_create_search_index();
  PResult<ast::Statement> parse_create_geo_index();
  PResult<ast::Statement> parse_create_stream();
  PResult<ast::Statement> parse_create_trigger();
  PResult<ast::Statement> parse_create_job();
  PResult<ast::Statement> parse_create_user();
  PResult<ast::Statement> parse_create_role();
  // Reads "( predicate )" after WHEN, returning the tree and its rendered tokens.
  PResult<std::pair<ast::Expr, std::string>> parse_captured_predicate();
  // Reads CALL name(args), returning the record and its rendered tokens.
  PResult<std::pair<ast::Call, std::string>> parse_captured_call();
  // The shared end of CREATE TRIGGER and CREATE JOB: CALL …, an optional DEFINER, WITH options.
  template <class Def>
  PResult<void> parse_call_definer_options(Def& out, std::string_view what);
  PResult<ast::Statement> parse_alter_cluster();
  PResult<ast::ProcStmt> parse_proc_if(std::string_view context);
  PResult<ast::ProcStmt> parse_proc_for(std::string_view context);
  PResult<ast::ProcStmt> parse_proc_while(std::string_view context);
  PResult<ast::ProcStmt> parse_proc_block_stmt(std::string_view context);
  PResult<ast::ProcStmt> parse_proc_return(std::string_view context);
  PResult<ast::ProcStmt> parse_proc_declare(std::string_view context);
  PResult<ast::ProcStmt> parse_proc_simple(std::string_view context);
  // Cuts the INTO clause out of a SELECT in a procedure body; empty when there is none.
  PResult<std::vector<std::string>> take_select_into();

  std::vector<token::Token> tokens_;
  std::size_t pos_ = 0;
  std::size_t dropped_ = 0;
  std::uint16_t next_param_ = 0;
  std::size_t nesting_ = 0;
  // Inside the body of a CREATE PROCEDURE.
  bool in_procedure_ = false;
  bool after_secret_ = false;
  // Depth of the expression the last expression level returned; kept beside the result so
  // operator chains are measured as they are folded.
  std::size_t last_depth_ = 0;
};

}  // namespace kvoril_sql::parser
