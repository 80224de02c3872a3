// CREATE PROCEDURE and the procedure language: blocks with EXCEPTION handlers, IF, WHILE, FOR,
// cursors, RETURN, DECLARE, assignments and embedded data statements.

#include <span>

#include "base/result.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using ast::ProcStmt;
using ast::Statement;
using token::Keyword;
using token::Token;
using token::TokenKind;

namespace {

// Parses a stored procedure into a tree of steps and also keeps the body's text.
// parse_create_procedure() reads the header and hands the body to parse_proc_block(), which reads
// steps through parse_proc_stmt(); compound steps come back to that method for their inner steps,
// and simple ones go to parse_proc_simple(). The context argument carries the procedure's name
// down for messages. The methods share the token list and position, and dropped_ counts tokens cut
// from the list so that the body's original length can still be worked out.
const std::string kTransactionMessage =
    ": a procedure body cannot open or end a transaction \xE2\x80\x94 run the CALL inside BEGIN "
    "ATOMIC PARTITION instead";
// UNSUPPORTED is left out because the two messages that use this list join it on differently. The
// run of spaces is part of the message, and the tests compare it exactly.
const std::string kConditionList =
    "OTHERS, NOT_FOUND, CONSTRAINT," + std::string(18, ' ') + "UNIQUE_VIOLATION, TYPE_ERROR";

ParseError fail(std::string message) { return ParseError::other(std::move(message)); }

// Messages passed here start with their own ": ", so p and ": an empty BEGIN block" give "p: an
// empty BEGIN block".
std::string with_context(std::string_view context, std::string_view message) {
  std::string out(context);
  out += message;
  return out;
}

// Only ASCII letters change; other bytes, including those of UTF-8 characters, pass through as
// they are.
std::string ascii_case(std::string s, bool to_upper) {
  for (char& c : s) {
    if (to_upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!to_upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Starts at the optional IF NOT EXISTS, so CREATE PROCEDURE must be taken already. On success the
// body's END has been taken as well.
PResult<Statement> Parser::parse_create_procedure() {
  ast::CreateProcedure out;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  KV_TRY(expect_kind(TokenKind::LParen));
  if (!eat_kind(TokenKind::RParen)) {
    while (true) {
      ast::ProcParam param;
      param.name = KV_TRY(expect_ident());
      // Names are compared exactly, so a and A are two different parameters while a second a is
      // refused.
      for (const ast::ProcParam& p : out.params) {
        if (p.name == param.name) {
          return std::unexpected(
              fail("duplicate parameter '" + param.name + "' in procedure " + out.name));
        }
      }
      param.ty = KV_TRY(parse_proc_type());
      out.params.push_back(std::move(param));
      if (eat_kind(TokenKind::Comma)) continue;
      KV_TRY(expect_kind(TokenKind::RParen));
      break;
    }
  }
  if (eat_ident_ci("definer")) out.definer = KV_TRY(expect_string());
  if (!eat_keyword(Keyword::Begin)) {
    return std::unexpected(fail("procedure " + out.name + " needs a BEGIN \xE2\x80\xA6 END body"));
  }
  // The body's text is rendered from the tokens as written: statement parsers move tokens out
  // of the live vector and SELECT … INTO cuts some away, so keep a copy from here on. A
  // procedure inside a body is always refused, so it keeps no copy: nested copies of the rest
  // of the text would grow with the square of its length.
  const std::size_t start = pos_;
  // Only the growth of dropped_ from here on belongs to this body, so the earlier count is
  // remembered.
  const std::size_t dropped_before = dropped_;
  // The flag is still clear only for a procedure that is not inside another one. A nested
  // procedure must neither copy the tokens nor clear the flag, since the outer body is still being
  // read.
  const bool is_outermost = !in_procedure_;
  std::vector<Token> copy;
  if (is_outermost) {
    copy.assign(tokens_.begin() + static_cast<std::ptrdiff_t>(start), tokens_.end());
  }
  in_procedure_ = true;
  // The body is the first nesting level of the procedure's blocks.
  auto block_result = [&]() -> PResult<ProcBlock> {
    // Inside this lambda a failing KV_TRY leaves only the lambda. The flag below is therefore
    // cleared on errors too, and nest ends with the body.
    KV_TRY(enter());
    Nest nest(*this);
    return parse_proc_block(out.name);
  }();
  if (is_outermost) in_procedure_ = false;
  // The error is passed on only here, after in_procedure_ has been put right.
  ProcBlock block = KV_TRY(std::move(block_result));
  const std::size_t end = pos_;
  // parse_proc_block() stops on the closing END without taking it, so end marks the first token
  // after the body's text.
  advance();  // END
  // Handlers do not count as a body: BEGIN EXCEPTION WHEN others THEN LEAVE; END is refused here.
  if (block.body.empty()) {
    return std::unexpected(fail("procedure " + out.name + " has an empty body"));
  }
  // The live list has lost the INTO targets, so its distance is too short by the tokens cut. For
  // the body SELECT 1 INTO z; the live distance is 3 and 2 tokens were dropped, which gives the 5
  // that were written.
  const std::size_t n = end - start + (dropped_ - dropped_before);
  if (is_outermost) out.body_sql = token::render_tokens(std::span<const Token>(copy.data(), n));
  out.body = std::move(block.body);
  out.handlers = std::move(block.handlers);
  return Statement(std::move(out));
}

// Reads steps and then optional handlers, and returns with END still unread on both paths, so the
// caller decides what has to follow it. An empty body is returned as it is; the callers refuse it.
PResult<Parser::ProcBlock> Parser::parse_proc_block(std::string_view context) {
  ProcBlock out;
  while (true) {
    if (eat_ident_ci("exception")) break;
    if (peek_ident_ci("end")) return out;
    if (current().is_eof()) {
      return std::unexpected(
          ParseError::unexpected_eof("END to close " + std::string(context) + "'s body"));
    }
    out.body.push_back(KV_TRY(parse_proc_stmt(context)));
  }
  while (eat_ident_ci("when")) {
    ast::ExceptionHandler handler;
    handler.conditions.push_back(KV_TRY(parse_condition_name()));
    while (eat_kind(TokenKind::Comma)) handler.conditions.push_back(KV_TRY(parse_condition_name()));
    if (!eat_ident_ci("then")) {
      return std::unexpected(unexpected("THEN after an EXCEPTION condition"));
    }
    // A nested compound step takes its own END, so an END or WHEN seen here belongs to this block.
    // WHEN starts the next handler and END finishes the block.
    while (!peek_ident_ci("end") && !peek_ident_ci("when")) {
      if (current().is_eof()) {
        return std::unexpected(ParseError::unexpected_eof("END to close " + std::string(context) +
                                                          "'s EXCEPTION block"));
      }
      handler.body.push_back(KV_TRY(parse_proc_stmt(context)));
    }
    if (handler.body.empty()) {
      return std::unexpected(
          fail(with_context(context, ": an EXCEPTION handler needs at least one statement")));
    }
    out.handlers.push_back(std::move(handler));
  }
  // Reached with no handlers only when EXCEPTION was not followed by WHEN.
  if (out.handlers.empty()) return std::unexpected(unexpected("WHEN after EXCEPTION"));
  return out;
}

// Leaves the stop word unread so that the caller can see which one ended the steps. The words are
// tested only where a step could start, and before the end-of-input check. No steps at all is a
// valid result, so IF a THEN END IF; has an empty branch.
PResult<std::vector<ProcStmt>> Parser::parse_proc_steps_until(
    std::string_view context, std::initializer_list<std::string_view> stop_words) {
  std::vector<ProcStmt> out;
  while (true) {
    for (std::string_view w : stop_words) {
      if (peek_ident_ci(w)) return out;
    }
    if (current().is_eof()) {
      return std::unexpected(
          ParseError::unexpected_eof("END to close a block in " + std::string(context)));
    }
    out.push_back(KV_TRY(parse_proc_stmt(context)));
  }
}

PResult<std::string> Parser::parse_condition_name() {
  auto name = expect_ident();
  // The error from expect_ident() is replaced by one that lists the accepted conditions.
  if (!name) {
    return std::unexpected(fail("an EXCEPTION condition is " + kConditionList + " or UNSUPPORTED"));
  }
  static const char* const kNames[] = {"others",           "not_found",  "constraint",
                                       "unique_violation", "type_error", "unsupported"};
  // The lower-case form is both what is compared and what is returned, so Not_Found is stored as
  // not_found. The error below quotes the name as written.
  std::string lower = ascii_case(*name, false);
  for (const char* n : kNames) {
    if (lower == n) return lower;
  }
  return std::unexpected(
      fail("unknown EXCEPTION condition '" + *name + "' (" + kConditionList + ", UNSUPPORTED)"));
}

// Serves parameters and DECLARE alike, which is why a bad type in a DECLARE is also reported as a
// parameter type.
PResult<std::string> Parser::parse_proc_type() {
  if (!current().is(TokenKind::Ident)) {
    advance();
    return std::unexpected(fail(
        "each procedure parameter needs a type (TEXT, INT, FLOAT, BOOL, TIMESTAMP, JSON, ARRAY, "
        "or ANY)"));
  }
  // Upper case makes the lookup ignore case: varchar becomes VARCHAR and is stored as TEXT. An
  // unknown type is therefore reported in capitals.
  std::string name = ascii_case(advance().take_text(), true);
  struct Entry {
    const char* written;
    const char* stored;
  };
  static const Entry kTypes[] = {
      {"INT", "INT"},      {"INTEGER", "INT"},   {"BIGINT", "INT"},   {"FLOAT", "FLOAT"},
      {"REAL", "FLOAT"},   {"DOUBLE", "FLOAT"},  {"TEXT", "TEXT"},    {"STRING", "TEXT"},
      {"VARCHAR", "TEXT"}, {"BOOL", "BOOL"},     {"BOOLEAN", "BOOL"}, {"TIMESTAMP", "TIMESTAMP"},
      {"JSON", "JSON"},    {"DOCUMENT", "JSON"}, {"ARRAY", "ARRAY"},  {"ANY", "ANY"},
  };
  for (const Entry& e : kTypes) {
    if (name == e.written) return std::string(e.stored);
  }
  return std::unexpected(fail("unknown parameter type '" + name +
                              "' (TEXT, INT, FLOAT, BOOL, TIMESTAMP, JSON, ARRAY, ANY)"));
}

// Takes END and then the word that must repeat the opening one, as in END WHILE. An empty closing
// word means a plain END is enough, as for a BEGIN block.
PResult<void> Parser::expect_proc_end(std::string_view context, std::string_view closing_word) {
  if (!eat_ident_ci("end")) return std::unexpected(unexpected("END in " + std::string(context)));
  if (closing_word.empty()) return {};
  // IF and FOR are keyword tokens and need eat_keyword(); WHILE is matched as an identifier. A new
  // closing word has to be sorted into the right group, or it will not be recognised.
  bool closed = closing_word == "if"    ? eat_keyword(Keyword::If)
                : closing_word == "for" ? eat_keyword(Keyword::For)
                                        : eat_ident_ci(closing_word);
  if (closed) return {};
  return std::unexpected(unexpected("END " + ascii_case(std::string(closing_word), true) + " in " +
                                    std::string(context)));
}

PResult<ProcStmt> Parser::parse_proc_stmt(std::string_view context) {
  const Token& t = current();
  const bool is_compound = t.is_keyword(Keyword::If) || t.is_keyword(Keyword::For) ||
                           t.is_keyword(Keyword::Begin) || peek_ident_ci("while");
  // Compound steps return from here because their own parsers take the semicolon, which is
  // optional after their END. Simple steps go on to the check below, where it is required even
  // before END.
  if (is_compound) {
    // Each compound statement is one nesting level; its body's statements are not another.
    KV_TRY(enter());
    Nest nest(*this);
    if (t.is_keyword(Keyword::If)) return parse_proc_if(context);
    if (t.is_keyword(Keyword::For)) return parse_proc_for(context);
    if (t.is_keyword(Keyword::Begin)) return parse_proc_block_stmt(context);
    return parse_proc_while(context);
  }
  ProcStmt step = KV_TRY(parse_proc_simple(context));
  if (!eat_kind(TokenKind::Semicolon)) {
    return std::unexpected(
        unexpected("';' after each statement in " + std::string(context) + "'s body"));
  }
  return step;
}

// Each round of the loop reads one condition, THEN and its steps; ELSEIF starts another round. IF
// a ... ELSEIF b ... ELSE ... END IF gives two branches and an else_body.
PResult<ProcStmt> Parser::parse_proc_if(std::string_view context) {
  advance();  // IF
  ProcStmt::If out;
  while (true) {
    ast::Expr cond = KV_TRY(parse_expr());
    if (!eat_ident_ci("then")) return std::unexpected(unexpected("THEN after IF <condition>"));
    out.branches.emplace_back(std::move(cond),
                              KV_TRY(parse_proc_steps_until(context, {"elseif", "else", "end"})));
    if (eat_ident_ci("elseif")) continue;
    // Only END stops the ELSE steps, so an ELSEIF after ELSE is not taken as a new branch but
    // handed to parse_proc_stmt() as a step.
    if (eat_ident_ci("else")) out.else_body = KV_TRY(parse_proc_steps_until(context, {"end"}));
    break;
  }
  KV_TRY(expect_proc_end(context, "if"));
  eat_kind(TokenKind::Semicolon);
  return ProcStmt(std::move(out));
}

PResult<ProcStmt> Parser::parse_proc_for(std::string_view context) {
  advance();  // FOR
  ProcStmt::ForIn out;
  out.var = KV_TRY(expect_ident());
  if (!eat_ident_ci("in")) {
    return std::unexpected(fail(with_context(context, ": FOR <var> IN (<query>) DO \xE2\x80\xA6")));
  }
  KV_TRY(expect_kind(TokenKind::LParen));
  // The query goes straight to parse_select(), so take_select_into() does not run on it; rows are
  // bound through the loop variable instead.
  out.select = KV_TRY(parse_select());
  KV_TRY(expect_kind(TokenKind::RParen));
  if (!eat_ident_ci("do")) return std::unexpected(unexpected("DO after FOR <var> IN (<query>)"));
  out.body = KV_TRY(parse_proc_steps_until(context, {"end"}));
  KV_TRY(expect_proc_end(context, "for"));
  eat_kind(TokenKind::Semicolon);
  return ProcStmt(std::move(out));
}

PResult<ProcStmt> Parser::parse_proc_while(std::string_view context) {
  advance();  // WHILE
  ProcStmt::While out;
  out.cond = KV_TRY(parse_expr());
  if (!eat_ident_ci("do")) return std::unexpected(unexpected("DO after WHILE <condition>"));
  // END is the only stop word; the END of an inner block is taken by that block's parser and does
  // not end the loop body.
  out.body = KV_TRY(parse_proc_steps_until(context, {"end"}));
  KV_TRY(expect_proc_end(context, "while"));
  eat_kind(TokenKind::Semicolon);
  return ProcStmt(std::move(out));
}

PResult<ProcStmt> Parser::parse_proc_block_stmt(std::string_view context) {
  // Checked while BEGIN is still current, looking one token ahead. Otherwise BEGIN would be taken
  // as the start of a block and the word after it read as a step, and the message about
  // transactions would be lost.
  if (peek().is_keyword(Keyword::Transaction) || peek_ident_ci("atomic", 1)) {
    return std::unexpected(fail(with_context(context, kTransactionMessage)));
  }
  advance();  // BEGIN
  ProcBlock block = KV_TRY(parse_proc_block(context));
  KV_TRY(expect_proc_end(context));
  eat_kind(TokenKind::Semicolon);
  // Tested after END, so a block that is never closed is reported as unclosed rather than empty. A
  // block with handlers but no steps is refused as well.
  if (block.body.empty()) {
    return std::unexpected(fail(with_context(context, ": an empty BEGIN block")));
  }
  return ProcStmt(ProcStmt::Block{std::move(block.body), std::move(block.handlers)});
}

// Finds INTO in the query at the current position, cuts it and its variables out of the live
// tokens and returns the names. The SELECT that remains can then go through the ordinary statement
// parser. An empty result means that no INTO was found, since INTO without a name is an error.
PResult<std::vector<std::string>> Parser::take_select_into() {
  std::size_t depth = 0;
  for (std::size_t i = pos_ + 1; i < tokens_.size(); ++i) {
    const Token& t = tokens_[i];
    if (t.is_eof() || t.is(TokenKind::Semicolon)) break;
    // FROM and INTO count only outside parentheses, so a subquery among the selected items does
    // not end the search.
    if (t.is(TokenKind::LParen)) {
      ++depth;
    } else if (t.is(TokenKind::RParen)) {
      // The test keeps an unmatched closing parenthesis from wrapping the unsigned depth below
      // zero.
      if (depth > 0) --depth;
    } else if (depth == 0 && t.is_keyword(Keyword::From)) {
      // Targets are looked for only before FROM. In SELECT a FROM t INTO x the INTO stays where it
      // is.
      break;
    } else if (depth == 0 && t.is_keyword(Keyword::Into)) {
      std::vector<std::string> names;
      std::size_t j = i + 1;
      while (true) {
        // Also catches a trailing comma: in INTO x, FROM t the step of two lands on FROM, which is
        // not an identifier.
        if (j >= tokens_.size() || !tokens_[j].is(TokenKind::Ident)) {
          return std::unexpected(fail("SELECT \xE2\x80\xA6 INTO needs one or more variable names"));
        }
        names.emplace_back(tokens_[j].text());
        if (j + 1 < tokens_.size() && tokens_[j + 1].is(TokenKind::Comma)) {
          j += 2;
          continue;
        }
        break;
      }
      // INTO, k names and k - 1 commas make 2k tokens; INTO x, y is four.
      const std::size_t removed = 2 * names.size();
      auto first = tokens_.begin() + static_cast<std::ptrdiff_t>(i);
      // Erasing shifts the later tokens down, so t and the iterators into this part must not be
      // used afterwards. The names are already held as strings of their own.
      tokens_.erase(first, first + static_cast<std::ptrdiff_t>(removed));
      // Without this count parse_create_procedure() would cut the stored body text too short.
      dropped_ += removed;
      return names;
    }
  }
  return std::vector<std::string>{};
}

PResult<ProcStmt> Parser::parse_proc_return(std::string_view context) {
  advance();  // RETURN
  // The semicolon is only looked at here, because parse_proc_stmt() takes it.
  if (current().is(TokenKind::Semicolon)) return ProcStmt(ProcStmt::Return{});
  ast::ReturnValue value;
  // An opening brace selects the document form, so it is tested before parse_expr() gets a chance
  // to read it. RETURN {} is a document with no fields, which differs from RETURN with no value.
  if (eat_kind(TokenKind::LBrace)) {
    value.kind = ast::ReturnValue::Kind::Document;
    if (!eat_kind(TokenKind::RBrace)) {
      while (true) {
        // Keys may be bare or quoted, so {a: 1, 'b c': x} has the fields a and b c. Repeated keys
        // are not checked for.
        Token key = advance();
        if (!key.is(TokenKind::Ident) && !key.is(TokenKind::Str)) {
          return std::unexpected(fail(
              with_context(context, ": RETURN {\xE2\x80\xA6} needs an identifier or string key," +
                                        std::string(38, ' ') + "found " + describe(key))));
        }
        KV_TRY(expect_kind(TokenKind::Colon));
        std::string name = key.take_text();
        value.fields.emplace_back(std::move(name), KV_TRY(parse_expr()));
        if (eat_kind(TokenKind::Comma)) continue;
        KV_TRY(expect_kind(TokenKind::RBrace));
        break;
      }
    }
  } else {
    value.scalar = KV_TRY(parse_expr());
  }
  return ProcStmt(ProcStmt::Return{std::move(value)});
}

PResult<ProcStmt> Parser::parse_proc_declare(std::string_view context) {
  advance();  // DECLARE
  std::string name = KV_TRY(expect_ident());
  // The word after the name decides between the two forms, so CURSOR is tried before a type is
  // read.
  if (eat_ident_ci("cursor")) {
    if (!eat_keyword(Keyword::For)) {
      return std::unexpected(
          fail(with_context(context, ": DECLARE " + name + " CURSOR FOR <query>")));
    }
    // Parsed before the record is built: leaving an aggregate initialisation early through
    // KV_TRY would skip destroying the name already moved into it.
    auto query = KV_TRY(parse_select());
    return ProcStmt(ProcStmt::DeclareCursor{std::move(name), std::move(query)});
  }
  ProcStmt::Declare out;
  out.name = std::move(name);
  out.ty = KV_TRY(parse_proc_type());
  // Without DEFAULT the value stays unset, so a variable declared with no default can be told from
  // one given a value.
  if (eat_ident_ci("default")) out.default_value = KV_TRY(parse_expr());
  return ProcStmt(std::move(out));
}

// The simple statements; the caller reads the ";" after them.
PResult<ProcStmt> Parser::parse_proc_simple(std::string_view context) {
  // Three tokens are checked before SET is read as an assignment. SET CONSISTENCY ONE has no
  // equals sign in third place, so it goes on to parse_statement() and is refused at the end.
  if (current().is_keyword(Keyword::Set) && peek().is(TokenKind::Ident) &&
      peek(2).is(TokenKind::Eq)) {
    advance();
    ProcStmt::Set out;
    out.name = advance().take_text();
    advance();  // =
    out.value = KV_TRY(parse_expr());
    return ProcStmt(std::move(out));
  }
  std::vector<std::string> into;
  // Has to run before parse_statement(), which is given the query without its INTO part. It
  // changes the token list, so the lookahead below is done afterwards.
  if (current().is_keyword(Keyword::Select)) into = KV_TRY(take_select_into());
  const bool named_next = peek().is(TokenKind::Ident);
  // OPEN, CLOSE and FETCH are plain identifiers, so they count as cursor steps only when another
  // identifier follows.
  if (into.empty() && named_next && (peek_ident_ci("open") || peek_ident_ci("close"))) {
    bool open = peek_ident_ci("open");
    advance();
    std::string cursor = advance().take_text();
    if (open) return ProcStmt(ProcStmt::Open{std::move(cursor)});
    return ProcStmt(ProcStmt::Close{std::move(cursor)});
  }
  if (into.empty() && named_next && peek_ident_ci("fetch")) {
    advance();
    ProcStmt::Fetch out;
    out.cursor = advance().take_text();
    if (!eat_keyword(Keyword::Into)) {
      return std::unexpected(
          fail(with_context(context, ": FETCH " + out.cursor + " INTO <var> [, <var>]")));
    }
    out.into = KV_TRY(parse_ident_list());
    return ProcStmt(std::move(out));
  }
  if (eat_ident_ci("leave")) return ProcStmt(ProcStmt::Leave{});
  if (peek_ident_ci("return")) return parse_proc_return(context);
  if (peek_ident_ci("declare")) return parse_proc_declare(context);

  // The remaining steps are parsed as full statements first and judged by kind afterwards. A
  // nested CREATE PROCEDURE is thus read to its end before it is refused.
  Statement stmt = KV_TRY(parse_statement());
  if (!into.empty()) {
    // The targets were cut from the tokens before the statement's kind was known, so the result
    // still has to prove to be a plain Select.
    auto* select = stmt.get_if<ast::Select>();
    if (select == nullptr)
      return std::unexpected(fail(with_context(context, ": INTO needs a SELECT")));
    return ProcStmt(ProcStmt::SelectInto{std::move(*select), std::move(into)});
  }
  // CALL is let through along with the data statements. Transaction statements get a message of
  // their own that points to BEGIN ATOMIC PARTITION.
  switch (stmt.kind()) {
    case Statement::Kind::Call:
    case Statement::Kind::Insert:
    case Statement::Kind::Select:
    case Statement::Kind::Update:
    case Statement::Kind::Delete:
      return ProcStmt(ProcStmt::Sql{std::move(stmt)});
    case Statement::Kind::Begin:
    case Statement::Kind::BeginAtomic:
    case Statement::Kind::Commit:
    case Statement::Kind::Rollback:
      return std::unexpected(fail(with_context(context, kTransactionMessage)));
    default:
      return std::unexpected(fail(with_context(
          context,
          ": a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no DDL, no session "
          "control)")));
  }
}

}  // namespace kvoril_sql::parser
