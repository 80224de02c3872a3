// SELECT (core, UNION, ORDER BY, LIMIT, OFFSET, AFTER), INSERT, UPDATE, DELETE and CALL.

#include <limits>

#include "base/result.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using ast::Expr;
using ast::Statement;
using token::Keyword;
using token::Token;
using token::TokenKind;

// Returns by value what select_core_into fills in place. parse_select_core serves the UNION
// operands: it stops before UNION, ORDER BY, LIMIT, OFFSET and AFTER, which select_into reads once
// for the whole statement.
PResult<ast::Select> Parser::parse_select_core() {
  ast::Select s;
  KV_TRY(select_core_into(s));
  return s;
}

// Fills `s`, which the caller made empty: a select is large, and building it in place spares the
// moves of returning it up through each caller.
PResult<void> Parser::select_core_into(ast::Select& s) {
  KV_TRY(expect_keyword(Keyword::Select));
  s.distinct = eat_keyword(Keyword::Distinct);
  // Growing the list item by item would move every expression parsed so far. An over-count (a
  // list without FROM followed by other clauses) only reserves more than needed, never past the
  // commas up to the next query.
  s.items.reserve(count_select_items());
  bool has_wildcard = false;
  // The test at the bottom eats the comma, so at least one item is required and a trailing comma
  // fails in parse_expr.
  do {
    if (eat_kind(TokenKind::Star)) {
      s.items.push_back(ast::SelectItem::wildcard());
      has_wildcard = true;
      // In a do-while, continue jumps to the comma test, so "*, a" goes on to read a. It also
      // skips alias handling: a wildcard takes no alias.
      continue;
    }
    Expr e = KV_TRY(parse_expr());
    std::optional<std::string> alias;
    // After AS a name is mandatory. Without AS, an identifier right after the expression is the
    // alias, including words the parser matches as identifiers elsewhere: in "SELECT a rank FROM
    // t", rank is the alias of a.
    if (eat_keyword(Keyword::As)) {
      alias = KV_TRY(expect_ident());
    } else if (current().is(TokenKind::Ident)) {
      alias = advance().take_text();
    }
    s.items.push_back(ast::SelectItem::of(std::move(e), std::move(alias)));
  } while (eat_kind(TokenKind::Comma));

  // A select without FROM ends here with s.from still empty, which select_into uses as its signal.
  // Any later clause stays unread. A wildcard has no table to expand from, so it makes FROM
  // mandatory.
  if (!current().is_keyword(Keyword::From)) {
    if (has_wildcard) return std::unexpected(unexpected("From"));
    return {};
  }
  advance();
  s.from = KV_TRY(parse_table_name());
  auto alias = KV_TRY(parse_table_alias());
  // from_alias is filled either way: with the written alias, or with a copy of what bare_table
  // gives for the table name. Joins below follow the same rule.
  s.from_alias = alias ? std::move(*alias) : std::string(bare_table(s.from));

  // Reads joins until a token starts none. Each branch that goes on sets kind; OUTER is optional
  // after LEFT and RIGHT, while JOIN is required after every leading word.
  while (true) {
    ast::JoinKind kind;
    if (eat_keyword(Keyword::Join)) {
      kind = ast::JoinKind::Inner;
    } else if (eat_keyword(Keyword::Inner)) {
      KV_TRY(expect_keyword(Keyword::Join));
      kind = ast::JoinKind::Inner;
    } else if (eat_keyword(Keyword::Left)) {
      eat_keyword(Keyword::Outer);
      KV_TRY(expect_keyword(Keyword::Join));
      kind = ast::JoinKind::Left;
    } else if (eat_keyword(Keyword::Right)) {
      eat_keyword(Keyword::Outer);
      KV_TRY(expect_keyword(Keyword::Join));
      kind = ast::JoinKind::Right;
    } else if (eat_keyword(Keyword::Cross)) {
      KV_TRY(expect_keyword(Keyword::Join));
      kind = ast::JoinKind::Cross;
    } else {
      break;
    }
    ast::Join j;
    j.kind = kind;
    j.table = KV_TRY(parse_table_name());
    auto join_alias = KV_TRY(parse_table_alias());
    j.alias = join_alias ? std::move(*join_alias) : std::string(bare_table(j.table));
    // ON is optional for every join kind at this stage; without it j.on keeps its default.
    if (eat_keyword(Keyword::On)) j.on = KV_TRY(parse_expr());
    s.joins.push_back(std::move(j));
  }

  // From here on the clauses have one fixed order: NEAREST, WHERE, RANK BY, RERANK, GROUP BY,
  // HAVING. Each is tried once, so a clause that is repeated or out of order is left unread for
  // whoever called.
  if (eat_keyword(Keyword::Nearest)) {
    KV_TRY(expect_kind(TokenKind::LParen));
    ast::Nearest n;
    n.path = KV_TRY(parse_path());
    KV_TRY(expect_kind(TokenKind::Comma));
    n.query = KV_TRY(parse_expr());
    KV_TRY(expect_kind(TokenKind::Comma));
    n.k = KV_TRY(parse_expr());
    KV_TRY(expect_kind(TokenKind::RParen));
    s.nearest = std::move(n);
  }

  if (eat_keyword(Keyword::Where)) s.filter = KV_TRY(parse_expr());

  // RANK, RRF, RERANK and TOP are matched as identifiers rather than keywords, so they remain
  // usable as ordinary names elsewhere.
  if (eat_ident_ci("rank")) {
    KV_TRY(expect_keyword(Keyword::By));
    if (!eat_ident_ci("rrf")) return std::unexpected(ParseError::other("expected RRF after RANK BY"));
    // Plain "RANK BY RRF" keeps 60; "RRF(10)" replaces it with 10.
    std::uint64_t k = 60;
    if (eat_kind(TokenKind::LParen)) {
      k = KV_TRY(expect_u64());
      KV_TRY(expect_kind(TokenKind::RParen));
      if (k == 0) return std::unexpected(ParseError::other("RRF constant must be >= 1"));
      // The number is read as 64 bits and checked before the cast below. 4294967295 passes;
      // 4294967296 would wrap to 0, the very value refused above.
      if (k > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ParseError::other("RRF constant too large"));
      }
    }
    s.rrf = ast::Rrf{static_cast<std::uint32_t>(k)};
  }

  // Every part of RERANK is optional but the order ON, WITH, QUERY, TOP is fixed. A bare RERANK
  // still sets s.rerank, with the defaults of ast::Rerank.
  if (eat_ident_ci("rerank")) {
    ast::Rerank r;
    if (eat_keyword(Keyword::On)) r.column = KV_TRY(parse_path());
    if (eat_ident_ci("with")) r.model = KV_TRY(expect_string());
    if (eat_ident_ci("query")) r.query = KV_TRY(expect_string());
    if (eat_ident_ci("top")) {
      r.top = KV_TRY(expect_u64());
      if (r.top == 0) return std::unexpected(ParseError::other("RERANK TOP must be >= 1"));
    }
    s.rerank = std::move(r);
  }

  if (eat_keyword(Keyword::Group)) {
    KV_TRY(expect_keyword(Keyword::By));
    s.group_by = KV_TRY(parse_expr_list());
    // Reads "GROUP BY a TOP 3 BY b ASC". TOP needs its own BY expression.
    if (eat_ident_ci("top")) {
      ast::GroupTopK top;
      top.k = KV_TRY(expect_u64());
      if (top.k == 0) return std::unexpected(ParseError::other("TOP 0 is not useful"));
      KV_TRY(expect_keyword(Keyword::By));
      top.by = KV_TRY(parse_expr());
      if (eat_keyword(Keyword::Asc)) {
        top.ascending = true;
      } else {
        // DESC is consumed but changes nothing: leaving out the direction gives the same result.
        eat_keyword(Keyword::Desc);
      }
      s.group_top = std::move(top);
    }
  }

  if (eat_keyword(Keyword::Having)) s.having = KV_TRY(parse_expr());
  return {};
}

// By-value form of select_into, used where the select becomes part of a larger statement, as in
// EXPLAIN SCORE.
PResult<ast::Select> Parser::parse_select() {
  ast::Select s;
  KV_TRY(select_into(s));
  return s;
}

// Reads the core, then the clauses that cover the whole statement. In "SELECT a FROM t UNION
// SELECT a FROM u ORDER BY a" the ORDER BY lands in s, the first select, because the operands are
// read by parse_select_core. Like select_core_into, it expects s to be empty.
PResult<void> Parser::select_into(ast::Select& s) {
  KV_TRY(select_core_into(s));
  if (s.from.empty()) return {};
  // Operands are collected left to right in one flat list; none holds set operations of its own.
  while (eat_keyword(Keyword::Union)) {
    ast::SetOp op;
    op.all = eat_keyword(Keyword::All);
    op.select = KV_TRY(parse_select_core());
    s.set_ops.push_back(std::move(op));
  }
  if (eat_keyword(Keyword::Order)) {
    KV_TRY(expect_keyword(Keyword::By));
    do {
      ast::OrderKey key;
      key.expr = KV_TRY(parse_expr());
      if (eat_keyword(Keyword::Desc)) {
        key.descending = true;
      } else {
        eat_keyword(Keyword::Asc);
      }
      s.order_by.push_back(std::move(key));
    } while (eat_kind(TokenKind::Comma));
  }
  // LIMIT and OFFSET each fill one of two fields: the parameter for a question mark, already eaten
  // when take_param runs, or the number itself.
  if (eat_keyword(Keyword::Limit)) {
    if (eat_kind(TokenKind::Question)) {
      s.limit_param = KV_TRY(take_param());
    } else {
      s.limit = KV_TRY(expect_u64());
    }
  }
  if (eat_keyword(Keyword::Offset)) {
    if (eat_kind(TokenKind::Question)) {
      s.offset_param = KV_TRY(take_param());
    } else {
      s.offset = KV_TRY(expect_u64());
    }
  }
  if (eat_ident_ci("after")) {
    KV_TRY(expect_kind(TokenKind::LParen));
    s.after = KV_TRY(parse_expr_list());
    KV_TRY(expect_kind(TokenKind::RParen));
  }
  return {};
}

// With dotted set, targets may be paths such as a.b, as UPDATE allows; ON CONFLICT passes false
// and gets plain names. Pairs keep their written order, and a target named twice appears twice.
PResult<std::vector<std::pair<std::string, Expr>>> Parser::parse_assignments(bool dotted) {
  std::vector<std::pair<std::string, Expr>> out;
  do {
    std::string target = dotted ? KV_TRY(parse_path()) : KV_TRY(expect_ident());
    KV_TRY(expect_kind(TokenKind::Eq));
    Expr value = KV_TRY(parse_expr());
    out.emplace_back(std::move(target), std::move(value));
  } while (eat_kind(TokenKind::Comma));
  return out;
}

PResult<ast::Insert> Parser::parse_insert() {
  KV_TRY(expect_keyword(Keyword::Insert));
  KV_TRY(expect_keyword(Keyword::Into));
  ast::Insert ins;
  ins.table = KV_TRY(parse_table_name());
  KV_TRY(expect_kind(TokenKind::LParen));
  ins.columns = KV_TRY(parse_ident_list());
  KV_TRY(expect_kind(TokenKind::RParen));
  KV_TRY(expect_keyword(Keyword::Values));
  do {
    KV_TRY(expect_kind(TokenKind::LParen));
    std::vector<Expr> row;
    // An empty "()" is caught before parse_expr_list and leaves row empty for the count check
    // below.
    if (!eat_kind(TokenKind::RParen)) {
      row = KV_TRY(parse_expr_list(ins.columns.size()));
      KV_TRY(expect_kind(TokenKind::RParen));
    }
    // Keeps the rule that each stored row has exactly one value per column. For columns (a, b),
    // the row (1) stops the whole statement with "1 values but 2 columns".
    if (row.size() != ins.columns.size()) {
      return std::unexpected(ParseError::other(
          "INSERT row has " + std::to_string(row.size()) + " values but " +
          std::to_string(ins.columns.size()) + " columns"));
    }
    ins.rows.push_back(std::move(row));
  } while (eat_kind(TokenKind::Comma));
  // No conflict target is read: DO must directly follow CONFLICT.
  if (eat_keyword(Keyword::On)) {
    if (!eat_ident_ci("conflict")) return std::unexpected(unexpected("CONFLICT after ON"));
    if (!eat_ident_ci("do")) return std::unexpected(unexpected("DO after ON CONFLICT"));
    ast::OnConflict oc;
    if (eat_ident_ci("nothing")) {
      oc.kind = ast::OnConflict::Kind::DoNothing;
    } else if (eat_keyword(Keyword::Update)) {
      KV_TRY(expect_keyword(Keyword::Set));
      oc.kind = ast::OnConflict::Kind::DoUpdate;
      oc.assignments = KV_TRY(parse_assignments(false));
    } else {
      return std::unexpected(unexpected("NOTHING or UPDATE SET after ON CONFLICT DO"));
    }
    ins.on_conflict = std::move(oc);
  }
  return ins;
}

PResult<ast::Update> Parser::parse_update() {
  KV_TRY(expect_keyword(Keyword::Update));
  ast::Update up;
  up.table = KV_TRY(parse_table_name());
  KV_TRY(expect_keyword(Keyword::Set));
  up.assignments = KV_TRY(parse_assignments(true));
  // Without WHERE the filter keeps its default; parse_delete works the same way.
  if (eat_keyword(Keyword::Where)) up.filter = KV_TRY(parse_expr());
  return up;
}

PResult<ast::Delete> Parser::parse_delete() {
  KV_TRY(expect_keyword(Keyword::Delete));
  KV_TRY(expect_keyword(Keyword::From));
  ast::Delete del;
  del.table = KV_TRY(parse_table_name());
  if (eat_keyword(Keyword::Where)) del.filter = KV_TRY(parse_expr());
  return del;
}

// parse_command has already looked ahead and seen CALL followed by an identifier, so the first
// token is skipped without a check.
PResult<Statement> Parser::parse_call() {
  advance();  // CALL
  ast::Call call;
  call.name = KV_TRY(expect_ident());
  KV_TRY(expect_kind(TokenKind::LParen));
  if (!eat_kind(TokenKind::RParen)) {
    call.args = KV_TRY(parse_expr_list());
    KV_TRY(expect_kind(TokenKind::RParen));
  }
  return Statement(std::move(call));
}

}  // namespace kvoril_sql::parser
