// Statement dispatch and the statements the dispatcher reads itself: transactions, session,
// administration, configuration, EXPLAIN, SUGGEST, DESCRIBE and SHOW.

#include <charconv>

#include "base/result.h"
#include "base/text.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using ast::Statement;
using token::Keyword;
using token::Token;
using token::TokenKind;

namespace {

using S = Statement;

// Names the expected words for parse_show's final error, where they are passed to unexpected().
// The run of spaces is part of the message text.
const std::string kShowExpected =
    "TABLES, CREATE TABLE, INDEXES, STREAMS, GRANTS, STATUS, DATABASES, CLUSTER," +
    std::string(26, ' ') + "CONFIG, QUERIES, or SLOW QUERIES after SHOW";
// Ends in "found " because fail() appends the token's description directly.
const std::string kSlowLimitMessage =
    "SHOW SLOW QUERIES LIMIT expects a positive integer," + std::string(38, ' ') + "found ";

// Joins the two parts with nothing between them, so a message must bring its own trailing space.
ParseError fail(std::string_view message, const std::string& found) {
  return ParseError::other(std::string(message) + found);
}

// The kind is tested first, so int_value() is read only from an integer token. Zero fails. Callers
// rely on this check before casting to uint64_t.
bool is_positive_int(const Token& t) { return t.is(TokenKind::Int) && t.int_value() > 0; }


}  // namespace

// Chooses a parser from the first token without consuming it; each parser then takes its own
// leading word. COMMIT and ROLLBACK are short enough to be read here. parse_explain calls back
// into this method for the statement it wraps.
PResult<Statement> Parser::parse_statement() {
  // This is a reference to the current token, so it is read only before a branch starts consuming.
  const Token& t = current();
  if (t.is(TokenKind::Keyword)) {
    switch (t.keyword_value()) {
      case Keyword::Select: {
        // The select is built inside the statement so that it need not be moved in afterwards.
        // get_if cannot give null here, since st was just created holding a Select.
        Statement st{ast::Select{}};
        KV_TRY(select_into(*st.get_if<ast::Select>()));
        return st;
      }
      case Keyword::Insert: return Statement(KV_TRY(parse_insert()));
      case Keyword::Update: return Statement(KV_TRY(parse_update()));
      case Keyword::Delete: return Statement(KV_TRY(parse_delete()));
      case Keyword::Create: return parse_create();
      case Keyword::Drop: return parse_drop();
      case Keyword::Alter: return parse_alter();
      case Keyword::Grant: return parse_grant();
      case Keyword::Revoke: return parse_revoke();
      case Keyword::Begin: return parse_begin();
      case Keyword::Commit:
        advance();
        // TRANSACTION is optional after COMMIT, and after ROLLBACK and BEGIN as well.
        eat_keyword(Keyword::Transaction);
        return Statement(S::Commit{});
      case Keyword::Rollback:
        advance();
        eat_keyword(Keyword::Transaction);
        return Statement(S::Rollback{});
      case Keyword::Set: return parse_set();
      case Keyword::Show: return parse_show();
      // DESC is a keyword because ORDER BY uses it, whereas DESCRIBE arrives as an identifier
      // through parse_command. Both end in parse_describe, which skips whichever word led there.
      case Keyword::Desc: return parse_describe();
      default: break;
    }
  } else if (t.is(TokenKind::Ident)) {
    return parse_command();
  }
  return std::unexpected(unexpected("a statement"));
}

// Forms led by a command word (an identifier matched ignoring ASCII case).
PResult<Statement> Parser::parse_command() {
  if (eat_ident_ci("use")) {
    // DATABASE counts as a filler word only when another identifier follows. "USE DATABASE shop"
    // selects shop, while "USE database" selects a database called database.
    if (peek_ident_ci("database") && peek().is(TokenKind::Ident)) advance();
    return Statement(S::UseDatabase{KV_TRY(expect_ident())});
  }
  if (eat_ident_ci("kill")) {
    if (!eat_ident_ci("query")) return std::unexpected(unexpected("QUERY after KILL"));
    Token id = advance();
    // Zero is accepted as an id. A negative value must be refused before the cast, which would
    // turn -1 into 18446744073709551615.
    if (!id.is(TokenKind::Int) || id.int_value() < 0) {
      return std::unexpected(
          fail("KILL QUERY expects a query id from SHOW QUERIES, found ", describe(id)));
    }
    return Statement(S::KillQuery{static_cast<std::uint64_t>(id.int_value())});
  }
  // CALL needs a following identifier to count as a command. Otherwise nothing is consumed and
  // control falls through to the general error at the end.
  if (peek_ident_ci("call") && peek().is(TokenKind::Ident)) return parse_call();
  if (eat_ident_ci("reset")) {
    if (!eat_ident_ci("oom")) return std::unexpected(unexpected("OOM after RESET"));
    if (!eat_ident_ci("counter")) return std::unexpected(unexpected("COUNTER after RESET OOM"));
    S::ResetOomCounter out;
    // ON is optional; without it out.node keeps its default.
    if (eat_keyword(Keyword::On)) {
      Token node = advance();
      if (!node.is(TokenKind::Str)) {
        return std::unexpected(
            fail("RESET OOM COUNTER ON expects a node id string (as shown by SHOW CLUSTER / "
                 "node_stats), found ",
                 describe(node)));
      }
      out.node = node.take_text();
    }
    return Statement(std::move(out));
  }
  if (eat_ident_ci("register")) {
    if (!eat_ident_ci("witness")) return std::unexpected(unexpected("WITNESS after REGISTER"));
    S::RegisterWitness out;
    // The result is tested by hand instead of with KV_TRY, so that the message of expect_string is
    // replaced by one naming the clause. REGION, BACKUP and RESTORE do the same.
    auto id = expect_string();
    if (!id)
      return std::unexpected(ParseError::other("REGISTER WITNESS takes a quoted witness id"));
    out.witness_id = std::move(*id);
    if (eat_ident_ci("region")) {
      auto region = expect_string();
      if (!region) return std::unexpected(ParseError::other("REGION takes a quoted region"));
      out.region = std::move(*region);
    }
    if (eat_ident_ci("watermarks")) {
      // Checking the brace first gives a wrong kind of value its own message; errors inside the
      // braces come from parse_object_literal unchanged.
      if (!current().is(TokenKind::LBrace)) {
        return std::unexpected(ParseError::other("WATERMARKS takes an object literal {...}"));
      }
      ast::Expr object = KV_TRY(parse_object_literal());
      // Relies on parse_object_literal returning a Literal node: std::get throws if the variant
      // holds anything else.
      out.watermarks = std::move(std::get<ast::Expr::Literal>(object.node).value);
    }
    return Statement(std::move(out));
  }
  if (eat_ident_ci("backup")) {
    if (!expect_keyword(Keyword::To)) {
      return std::unexpected(ParseError::other("BACKUP TO '<path>'"));
    }
    auto path = expect_string();
    if (!path) return std::unexpected(ParseError::other("BACKUP TO takes a quoted path"));
    return Statement(S::Backup{std::move(*path)});
  }
  if (eat_ident_ci("repair")) {
    if (!eat_ident_ci("cluster")) return std::unexpected(unexpected("CLUSTER after REPAIR"));
    return Statement(S::RepairCluster{});
  }
  if (eat_ident_ci("reclaim")) return Statement(S::Reclaim{});
  if (eat_ident_ci("rebuild")) {
    if (!eat_ident_ci("search")) return std::unexpected(unexpected("SEARCH INDEX after REBUILD"));
    KV_TRY(expect_keyword(Keyword::Index));
    return Statement(S::RebuildSearchIndex{KV_TRY(expect_ident())});
  }
  // These four words are only peeked at, because their parsers begin with advance(). Using
  // eat_ident_ci here would make them skip the token after the word.
  if (peek_ident_ci("explain")) return parse_explain();
  if (peek_ident_ci("suggest")) return parse_suggest();
  if (peek_ident_ci("restore")) return parse_restore();
  if (peek_ident_ci("describe")) return parse_describe();
  return std::unexpected(unexpected("a statement"));
}

PResult<Statement> Parser::parse_explain() {
  advance();
  // SCORE is tested before the general form, which would hand the word to parse_statement as the
  // start of a statement. It takes a select only, followed by FOR and a key.
  if (eat_ident_ci("score")) {
    ast::Select select = KV_TRY(parse_select());
    if (!eat_keyword(Keyword::For)) {
      return std::unexpected(
          ParseError::other("EXPLAIN SCORE needs `FOR <primary-key literal>`"));
    }
    // Any expression is parsed, then const_value decides whether it is a literal; an empty result
    // means it is not.
    auto key = const_value(KV_TRY(parse_expr()));
    if (!key) {
      return std::unexpected(
          ParseError::other("EXPLAIN SCORE FOR takes a literal primary-key value"));
    }
    return Statement(S::ExplainScore{std::move(select), std::move(*key)});
  }
  // EXPLAIN recurses through parse_statement, and the check against nested EXPLAIN runs only after
  // the inner call returns. A long chain of EXPLAIN words would therefore recurse once per word,
  // so enter() must get its chance to refuse before each descent.
  KV_TRY(enter());
  Nest nest(*this);
  Statement inner = KV_TRY(parse_statement());
  if (inner.is<S::Explain>() || inner.is<S::ExplainScore>()) {
    return std::unexpected(ParseError::other("EXPLAIN cannot wrap another EXPLAIN"));
  }
  return Statement(S::Explain{std::move(inner)});
}

PResult<Statement> Parser::parse_suggest() {
  advance();
  // The token is taken as a value before its kind is known, so that a wrong one can be described
  // in the error and a right one can give up its text after ON has been read.
  Token text = advance();
  if (!text.is(TokenKind::Str)) {
    return std::unexpected(fail("SUGGEST expects a quoted input string, found ", describe(text)));
  }
  KV_TRY(expect_keyword(Keyword::On));
  S::Suggest out;
  out.text = text.take_text();
  out.index = KV_TRY(expect_ident());
  // COLUMN and LIMIT are both optional, in this order. The column may be a dotted path.
  if (eat_keyword(Keyword::Column)) out.column = KV_TRY(parse_path());
  if (eat_keyword(Keyword::Limit)) {
    Token n = advance();
    if (!is_positive_int(n)) {
      return std::unexpected(fail("SUGGEST LIMIT expects a positive integer, found ", describe(n)));
    }
    out.limit = static_cast<std::uint64_t>(n.int_value());
  }
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_restore() {
  advance();
  if (!eat_keyword(Keyword::From)) return std::unexpected(ParseError::other("RESTORE FROM '<path>'"));
  auto path = expect_string();
  if (!path) return std::unexpected(ParseError::other("RESTORE FROM takes a quoted path"));
  S::Restore out{std::move(*path), std::nullopt};
  // Without TO the timestamp stays nullopt. With it, the quoted text is stored as written; its
  // format is not examined here.
  if (eat_keyword(Keyword::To)) {
    if (!eat_ident_ci("timestamp")) {
      return std::unexpected(ParseError::other("RESTORE FROM '<path>' TO TIMESTAMP '<when>'"));
    }
    auto when = expect_string();
    if (!when) return std::unexpected(ParseError::other("TO TIMESTAMP takes a quoted instant"));
    out.to_timestamp = std::move(*when);
  }
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_describe() {
  advance();
  S::Describe out;
  out.table = KV_TRY(parse_table_name());
  // EXACT and SAMPLE are looked for only after FULL, and they exclude each other: "FULL EXACT
  // SAMPLE 5" leaves SAMPLE unread.
  if (eat_ident_ci("full")) {
    out.full = true;
    if (eat_ident_ci("exact")) {
      out.exact = true;
    } else if (eat_ident_ci("sample")) {
      Token n = advance();
      if (!is_positive_int(n)) {
        return std::unexpected(
            fail("DESCRIBE \xE2\x80\xA6 SAMPLE expects a positive integer, found ", describe(n)));
      }
      out.sample = static_cast<std::uint64_t>(n.int_value());
    }
  }
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_begin() {
  advance();
  // Without ATOMIC this is an ordinary transaction. With it, a parenthesised partition is
  // mandatory.
  if (!eat_ident_ci("atomic")) {
    eat_keyword(Keyword::Transaction);
    return Statement(S::Begin{});
  }
  if (!eat_ident_ci("partition")) {
    return std::unexpected(ParseError::other("expected PARTITION after BEGIN ATOMIC"));
  }
  KV_TRY(expect_kind(TokenKind::LParen));
  S::BeginAtomic out;
  // Collects pairs such as (region = 'eu', id = 7). At least one is required, and a trailing comma
  // fails because the next token must be an identifier. Pairs keep their order and repeated names
  // are not merged.
  while (true) {
    Token col = advance();
    if (!col.is(TokenKind::Ident)) {
      return std::unexpected(fail("expected a partition column name, found ", describe(col)));
    }
    // The name is taken out early because both errors below quote it; it is moved into the result
    // only after they can no longer occur.
    std::string name = col.take_text();
    KV_TRY(expect_kind(TokenKind::Eq));
    auto value = const_value(KV_TRY(parse_expr()));
    if (!value) {
      return std::unexpected(ParseError::other("partition value for " + name + " must be a literal"));
    }
    // NULL is a literal and gets past const_value, so it needs its own refusal.
    if (value->is_null()) {
      return std::unexpected(
          ParseError::other("partition value for " + name + " must not be NULL"));
    }
    out.partition.emplace_back(std::move(name), std::move(*value));
    if (eat_kind(TokenKind::Comma)) continue;
    KV_TRY(expect_kind(TokenKind::RParen));
    break;
  }
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_set() {
  advance();
  if (eat_ident_ci("consistency")) {
    Token t = advance();
    std::string level;
    // ONE and QUORUM arrive as identifiers but ALL is a keyword, hence the two branches. All three
    // end up in capitals, the form the check below compares with.
    if (t.is(TokenKind::Ident)) {
      level = t.text();
      for (char& c : level) {
        // Only ASCII letters change, whatever the locale: 'q' is 113, and 113 - 97 + 65 gives 81,
        // 'Q'.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    } else if (t.is_keyword(Keyword::All)) {
      level = "ALL";
    } else {
      return std::unexpected(
          fail("SET CONSISTENCY takes ONE, QUORUM, or ALL \xE2\x80\x94 found ", describe(t)));
    }
    if (level != "ONE" && level != "QUORUM" && level != "ALL") {
      return std::unexpected(ParseError::other("SET CONSISTENCY takes ONE, QUORUM, or ALL"));
    }
    return Statement(S::SetConsistency{std::move(level)});
  }
  if (eat_ident_ci("config")) {
    // The key is read part by part: what follows a secret key is hidden, even a broken rest of
    // the path.
    std::string key = KV_TRY(expect_ident());
    while (true) {
      // Tests every prefix as it grows: for a.b.c that is a, then a.b, then a.b.c. The mark must
      // be set before the next token is demanded, since that step can fail and return.
      if (ast::is_secret_key(key)) mark_secret();
      if (!eat_kind(TokenKind::Dot)) break;
      key += '.';
      key += KV_TRY(expect_ident());
    }
    KV_TRY(expect_kind(TokenKind::Eq));
    // Whatever its kind, the value is stored as text, so 7 and '7' both become "7" and TRUE in any
    // case becomes "true". Bare words other than TRUE and FALSE are refused.
    Token t = advance();
    std::string value;
    if (t.is_keyword(Keyword::True)) {
      value = "true";
    } else if (t.is_keyword(Keyword::False)) {
      value = "false";
    } else if (t.is(TokenKind::Int)) {
      value = std::to_string(t.int_value());
    } else if (t.is(TokenKind::Float)) {
      value = base::plain_float_text(t.float_value());
    } else if (t.is(TokenKind::Str)) {
      value = t.take_text();
    } else {
      return std::unexpected(fail("SET CONFIG expects a literal value, found ", describe(t)));
    }
    return Statement(S::SetConfig{std::move(key), std::move(value)});
  }
  return std::unexpected(unexpected("CONFIG or CONSISTENCY after SET"));
}

// Tries one form after another. Some second words are keywords and others identifiers, which
// decides between eat_keyword and eat_ident_ci; a word matched with the wrong one would never be
// found.
PResult<Statement> Parser::parse_show() {
  advance();
  if (eat_keyword(Keyword::Tables)) return Statement(S::ShowTables{});
  if (eat_keyword(Keyword::Create)) {
    if (!eat_keyword(Keyword::Table)) return std::unexpected(unexpected("TABLE after SHOW CREATE"));
    return Statement(S::ShowCreateTable{KV_TRY(parse_table_name())});
  }
  if (eat_keyword(Keyword::Indexes)) return Statement(S::ShowIndexes{});
  if (eat_ident_ci("streams")) return Statement(S::ShowStreams{});
  if (eat_ident_ci("procedures")) return Statement(S::ShowProcedures{});
  if (eat_ident_ci("jobs")) return Statement(S::ShowJobs{});
  if (eat_ident_ci("triggers")) return Statement(S::ShowTriggers{});
  if (eat_keyword(Keyword::Grants)) {
    S::ShowGrants out;
    // Without FOR the role keeps its default.
    if (eat_keyword(Keyword::For)) out.role = KV_TRY(expect_ident());
    return Statement(std::move(out));
  }
  if (eat_ident_ci("status")) return Statement(S::ShowStatus{});
  if (eat_ident_ci("databases")) return Statement(S::ShowDatabases{});
  if (eat_ident_ci("cluster")) return Statement(S::ShowCluster{});
  if (eat_ident_ci("config")) {
    S::ShowConfig out;
    // LIKE is optional, but once present it must be followed by a quoted pattern.
    if (eat_ident_ci("like")) {
      Token pattern = advance();
      if (!pattern.is(TokenKind::Str)) {
        return std::unexpected(
            fail("SHOW CONFIG LIKE expects a quoted pattern, found ", describe(pattern)));
      }
      out.like = pattern.take_text();
    }
    return Statement(std::move(out));
  }
  if (eat_ident_ci("queries")) return Statement(S::ShowQueries{});
  if (eat_ident_ci("maintenance")) return Statement(S::ShowMaintenance{});
  // SLOW must be followed by QUERIES; plain SHOW QUERIES was handled above. The limit is optional
  // and, when given, must be at least 1.
  if (eat_ident_ci("slow")) {
    if (!eat_ident_ci("queries")) return std::unexpected(unexpected("QUERIES after SHOW SLOW"));
    S::ShowSlowQueries out;
    if (eat_keyword(Keyword::Limit)) {
      Token n = advance();
      if (!is_positive_int(n)) return std::unexpected(fail(kSlowLimitMessage, describe(n)));
      out.limit = static_cast<std::uint64_t>(n.int_value());
    }
    return Statement(std::move(out));
  }
  // SHOW is already consumed, so the error concerns the word after it.
  return std::unexpected(unexpected(kShowExpected));
}

}  // namespace kvoril_sql::parser
