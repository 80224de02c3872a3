// CREATE: tables, time-series tables, rollups, the index families, databases, change streams,
// triggers, jobs, users and roles. CREATE PROCEDURE lives with the procedure language.

#include <algorithm>
#include <charconv>
#include <span>

#include "base/result.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using ast::Statement;
using token::Keyword;
using token::Token;
using token::TokenKind;

namespace {

ParseError fail(std::string message) { return ParseError::other(std::move(message)); }

// Succeeds only when the whole string is one number that fits T. from_chars stops at the first
// foreign character, so the end check is what refuses "1.5" after 1 has been read; range errors
// come back in ec, as for 4294967296 into 32 bits. Empty text, leading blanks and a plus sign fail
// too. out may hold a partial value after a failure, so callers parse into a local.
template <class T>
bool parse_decimal(const std::string& s, T& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// The comparison is exact: an unquoted TRUE reaches this as "true", but a quoted 'True' keeps its
// case and is refused.
std::optional<bool> parse_flag(const std::string& v) {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::nullopt;
}

// Members separated by ",", each trimmed of surrounding blanks; empty members are dropped.
std::vector<std::string> split_members(const std::string& v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // When no comma is left, the end of the string stands in for one, and start then moves past
  // v.size(), which ends the loop. For "a,,b" start goes 0, 2, 3, 5 and yields a, nothing, b.
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::size_t b = start;
    std::size_t e = comma;
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    if (e > b) out.emplace_back(v, b, e - b);
    start = comma + 1;
  }
  return out;
}

// Called once per option in the order written, and a repeated key overwrites its field, so ttl =
// 5, ttl = 9 leaves 9. Keys are matched in lower case, the form in which the option list delivers
// them.
PResult<void> apply_table_option(ast::CreateTable& t, const std::string& key,
                                 const std::string& value) {
  auto quoted = [&] { return "'" + value + "'"; };
  if (key == "ttl") {
    // The option list has already turned a bare duration into milliseconds, so 30d comes as
    // "2592000000", too large for 32 bits. A quoted '30d' is still text and fails. The signed type
    // lets '-5' parse and then fall to the positive check.
    std::int64_t ms = 0;
    if (!parse_decimal(value, ms)) {
      return std::unexpected(fail("ttl must be a duration or integer ms, got " + quoted()));
    }
    if (ms < 1) return std::unexpected(fail("ttl must be positive"));
    t.ttl_ms = ms;
  } else if (key == "memory" || key == "witness") {
    auto flag = parse_flag(value);
    if (!flag) return std::unexpected(fail(key + " must be true or false, got " + quoted()));
    (key == "memory" ? t.memory : t.witness) = *flag;
  } else if (key == "replication") {
    // Being unsigned, this refuses negative text and values above 4294967295 while parsing; zero
    // does parse, which is why it has its own check.
    std::uint32_t n = 0;
    if (!parse_decimal(value, n)) {
      return std::unexpected(fail("replication must be a positive integer, got " + quoted()));
    }
    if (n == 0) return std::unexpected(fail("replication must be >= 1"));
    t.replication = n;
  } else if (key == "toast_threshold") {
    std::uint32_t n = 0;
    if (!parse_decimal(value, n)) {
      return std::unexpected(fail("toast_threshold must be a byte count, got " + quoted()));
    }
    // Zero means no threshold, the same state as leaving the option out, and it also clears a
    // value set earlier in the same list.
    if (n > 0) {
      t.toast_threshold = n;
    } else {
      t.toast_threshold.reset();
    }
  } else if (key == "nodes") {
    // A repeated option replaces the list. A value such as ',' is not empty text but has no
    // members, so the test is on the split result.
    t.nodes = split_members(value);
    if (t.nodes.empty()) return std::unexpected(fail("nodes needs at least one member"));
  } else if (key == "distribute_by") {
    t.distribute_by = split_members(value);
    if (t.distribute_by.empty()) {
      return std::unexpected(fail("distribute_by needs at least one column"));
    }
  } else {
    return std::unexpected(fail("unknown table option '" + key +
                                "' (supported: ttl, memory, replication, nodes, witness, "
                                "toast_threshold, distribute_by)"));
  }
  return {};
}

// ASCII letters only; parse_create_job uses it to show its lower-case schedule kind as CRON or
// EVERY in an error.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// Reserved kinds are chosen in the switch, the others by comparing identifiers without regard to
// case. The kind word is consumed before its method runs, and the methods for two-word kinds such
// as VECTOR INDEX expect the second word themselves. UNIQUE differs: its INDEX is taken here, and
// the flag tells parse_create_index which form it was.
PResult<Statement> Parser::parse_create() {
  KV_TRY(expect_keyword(Keyword::Create));
  const Token& t = current();
  if (t.is(TokenKind::Keyword)) {
    switch (t.keyword_value()) {
      case Keyword::Table:
        advance();
        return parse_create_table();
      case Keyword::Timeseries:
        advance();
        return parse_create_timeseries();
      case Keyword::Rollup:
        advance();
        return parse_create_rollup();
      case Keyword::Vector:
        advance();
        return parse_create_vector_index();
      case Keyword::User:
        advance();
        return parse_create_user();
      case Keyword::Role:
        advance();
        return parse_create_role();
      // Other keywords fall through unconsumed; INDEX is one of them and is taken further down.
      default:
        break;
    }
  }
  if (eat_ident_ci("geo")) return parse_create_geo_index();
  if (eat_ident_ci("job")) return parse_create_job();
  if (eat_ident_ci("stream")) return parse_create_stream();
  if (eat_ident_ci("search")) return parse_create_search_index();
  if (eat_ident_ci("unique")) {
    KV_TRY(expect_keyword(Keyword::Index));
    return parse_create_index(true);
  }
  if (eat_ident_ci("trigger")) return parse_create_trigger();
  if (eat_ident_ci("procedure")) return parse_create_procedure();
  if (eat_keyword(Keyword::Index)) return parse_create_index(false);
  if (eat_ident_ci("database")) {
    Statement::CreateDatabase out;
    out.if_not_exists = KV_TRY(parse_if_not_exists());
    out.name = KV_TRY(expect_ident());
    return Statement(std::move(out));
  }
  return std::unexpected(unexpected("TABLE, INDEX, or DATABASE"));
}

PResult<Statement> Parser::parse_create_table() {
  ast::CreateTable out;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(parse_table_name());
  KV_TRY(expect_kind(TokenKind::LParen));
  // The body holds the key clause and nothing else: CREATE TABLE t (id, PRIMARY KEY (id)) fails at
  // id.
  KV_TRY(expect_keyword(Keyword::Primary));
  KV_TRY(expect_keyword(Keyword::Key));
  KV_TRY(expect_kind(TokenKind::LParen));
  out.primary_key = KV_TRY(parse_ident_list());
  KV_TRY(expect_kind(TokenKind::RParen));
  KV_TRY(expect_kind(TokenKind::RParen));
  // WITH is taken here and not through parse_with_options, which leaves a WITH without a
  // parenthesis after it in place. Here WITH x fails at x, expecting LParen.
  if (eat_ident_ci("with")) {
    KV_TRY(expect_kind(TokenKind::LParen));
    for (const auto& [key, value] : KV_TRY(parse_option_list())) {
      KV_TRY(apply_table_option(out, key, value));
    }
    // Checked after the loop so that the order of the two options makes no difference.
    if (out.replication && !out.nodes.empty()) {
      return std::unexpected(fail(
          "replication and nodes are mutually exclusive (pinned placement IS the replica count)"));
    }
  }
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_timeseries() {
  ast::CreateTimeseriesTable out;
  KV_TRY(expect_keyword(Keyword::Table));
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(parse_table_name());
  KV_TRY(expect_kind(TokenKind::LParen));
  KV_TRY(expect_keyword(Keyword::Series));
  KV_TRY(expect_keyword(Keyword::Key));
  KV_TRY(expect_kind(TokenKind::LParen));
  out.series_key = KV_TRY(parse_ident_list());
  KV_TRY(expect_kind(TokenKind::RParen));
  // Clauses may come in any order and may repeat, the later value replacing the earlier. The
  // pointer picks the target so that both share one duration check.
  while (eat_kind(TokenKind::Comma)) {
    std::optional<std::int64_t>* field = nullptr;
    if (eat_keyword(Keyword::Retention)) {
      field = &out.retention_ms;
    } else if (eat_keyword(Keyword::Ooo)) {
      field = &out.ooo_ms;
    } else {
      return std::unexpected(unexpected("RETENTION or OOO"));
    }
    // The token is taken before its kind is known, so the error can describe it. Duration tokens
    // carry milliseconds: 90d gives 7776000000, stored as is, while a quoted '90d' is a string and
    // is refused.
    Token d = advance();
    if (!d.is(TokenKind::Duration)) {
      return std::unexpected(fail("expected a duration like 30d or 12h, found " + describe(d)));
    }
    *field = d.int_value();
  }
  KV_TRY(expect_kind(TokenKind::RParen));
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_rollup() {
  ast::CreateRollup out;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(parse_table_name());
  KV_TRY(expect_keyword(Keyword::On));
  out.table = KV_TRY(parse_table_name());
  KV_TRY(expect_keyword(Keyword::Bucket));
  Token bucket = advance();
  if (!bucket.is(TokenKind::Duration)) {
    return std::unexpected(fail("BUCKET expects a duration like 5m, found " + describe(bucket)));
  }
  out.bucket_ms = bucket.int_value();
  if (eat_keyword(Keyword::Retention)) {
    Token d = advance();
    if (!d.is(TokenKind::Duration)) {
      return std::unexpected(fail("RETENTION expects a duration like 90d, found " + describe(d)));
    }
    out.retention_ms = d.int_value();
  }
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_index(bool unique) {
  ast::CreateIndex out;
  out.unique = unique;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  KV_TRY(expect_keyword(Keyword::On));
  out.table = KV_TRY(parse_table_name());
  KV_TRY(expect_kind(TokenKind::LParen));
  // Index paths accept a form such as tags[]. The first one is read outside the loop, so an empty
  // list is an error.
  out.paths.push_back(KV_TRY(parse_index_path()));
  while (eat_kind(TokenKind::Comma)) out.paths.push_back(KV_TRY(parse_index_path()));
  KV_TRY(expect_kind(TokenKind::RParen));
  for (const auto& [key, value] : KV_TRY(parse_with_options())) {
    if (key != "global" && key != "ready") {
      return std::unexpected(fail("unknown CREATE INDEX option '" + key + "' (supported: global)"));
    }
    // Stricter than the table options: 1 and 0 are refused here.
    if (value != "true" && value != "false") {
      return std::unexpected(fail(key + " must be true or false, got '" + value + "'"));
    }
    (key == "global" ? out.global : out.ready) = value == "true";
  }
  // Tested once every option is in, since a later entry may turn global off again.
  if (out.unique && out.global) {
    return std::unexpected(fail("UNIQUE and global indexes cannot be combined"));
  }
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_vector_index() {
  ast::CreateVectorIndex out;
  KV_TRY(expect_keyword(Keyword::Index));
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  KV_TRY(expect_keyword(Keyword::On));
  out.table = KV_TRY(parse_table_name());
  KV_TRY(expect_kind(TokenKind::LParen));
  out.path = KV_TRY(parse_path());
  KV_TRY(expect_kind(TokenKind::RParen));
  bool has_dim = false;
  // Clauses come in any order without commas and may repeat, so DIM 3 DIM 4 leaves 4. The first
  // token that starts no clause ends the loop and is left for the caller. Without USING the record
  // keeps its own default metric, cosine.
  while (true) {
    if (eat_keyword(Keyword::Dim)) {
      out.dim = KV_TRY(expect_u64());
      // A separate flag is needed because DIM 0 is accepted, so the value of dim cannot tell
      // whether the clause was given.
      has_dim = true;
    } else if (eat_keyword(Keyword::Using)) {
      out.metric = KV_TRY(expect_ident());
    } else if (eat_keyword(Keyword::Embed)) {
      out.embed = true;
    } else if (eat_ident_ci("quantized")) {
      out.quantized = true;
    } else {
      break;
    }
  }
  if (!has_dim) return std::unexpected(fail("CREATE VECTOR INDEX requires DIM <n>"));
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_search_index() {
  ast::CreateSearchIndex out;
  KV_TRY(expect_keyword(Keyword::Index));
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  KV_TRY(expect_keyword(Keyword::On));
  out.table = KV_TRY(parse_table_name());
  KV_TRY(expect_kind(TokenKind::LParen));
  out.paths.push_back(KV_TRY(parse_path()));
  while (eat_kind(TokenKind::Comma)) out.paths.push_back(KV_TRY(parse_path()));
  KV_TRY(expect_kind(TokenKind::RParen));
  out.options = KV_TRY(parse_with_options());
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_geo_index() {
  ast::CreateGeoIndex out;
  KV_TRY(expect_keyword(Keyword::Index));
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  KV_TRY(expect_keyword(Keyword::On));
  out.table = KV_TRY(parse_table_name());
  KV_TRY(expect_kind(TokenKind::LParen));
  out.path = KV_TRY(parse_path());
  KV_TRY(expect_kind(TokenKind::RParen));
  return Statement(std::move(out));
}

// Returns the predicate both as a tree and as text. The text has to be rendered first, because
// parsing moves the tokens out. The scan finds the parenthesis matching the one just consumed: for
// WHEN ((a = 1) OR (b = 2)) the inner pairs raise and lower depth, and the text is (a = 1) OR (b =
// 2), without the outer pair.
PResult<std::pair<ast::Expr, std::string>> Parser::parse_captured_predicate() {
  KV_TRY(expect_kind(TokenKind::LParen));
  std::size_t end = pos_;
  for (std::size_t depth = 0; end < tokens_.size() && !tokens_[end].is_eof(); ++end) {
    if (tokens_[end].is(TokenKind::LParen)) {
      ++depth;
    } else if (tokens_[end].is(TokenKind::RParen)) {
      // Tested before the decrement, as depth is unsigned and would wrap. If the input ends first,
      // the scan stops and the parse below reports the error.
      if (depth == 0) break;
      --depth;
    }
  }
  std::string sql = token::render_tokens(std::span<const Token>(tokens_.data() + pos_, end - pos_));
  ast::Expr predicate = KV_TRY(parse_expr());
  KV_TRY(expect_kind(TokenKind::RParen));
  return std::pair{std::move(predicate), std::move(sql)};
}

PResult<std::pair<ast::Call, std::string>> Parser::parse_captured_call() {
  // The call's tokens are moved out as they are read; keep a copy of them, up to the closing
  // parenthesis, to render them afterwards.
  const std::size_t start = pos_;
  std::size_t end = start;
  // Here the opening parenthesis belongs to the call, so depth reaches 1 at p( and the scan ends
  // just past the token that brings it back to 0. A closing parenthesis at depth 0 is skipped,
  // which keeps the counter from wrapping.
  for (std::size_t depth = 0; end < tokens_.size() && !tokens_[end].is_eof(); ++end) {
    if (tokens_[end].is(TokenKind::LParen)) {
      ++depth;
    } else if (tokens_[end].is(TokenKind::RParen) && depth > 0 && --depth == 0) {
      ++end;
      break;
    }
  }
  std::vector<Token> copy(tokens_.begin() + static_cast<std::ptrdiff_t>(start),
                          tokens_.begin() + static_cast<std::ptrdiff_t>(end));
  Statement call = KV_TRY(parse_call());
  // The text is cut to the tokens the call really consumed, in case the copy runs further. It is
  // rendered from tokens, not copied from the source: CALL p() becomes CALL p ().
  std::string sql = token::render_tokens(
      std::span<const Token>(copy.data(), std::min(copy.size(), pos_ - start)));
  return std::pair{std::move(*call.get_if<ast::Call>()), std::move(sql)};
}

PResult<Statement> Parser::parse_create_stream() {
  ast::CreateStream out;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  KV_TRY(expect_keyword(Keyword::On));
  out.table = KV_TRY(parse_table_name());
  if (!eat_ident_ci("when")) {
    return std::unexpected(unexpected("WHEN (<predicate>) after the stream's table"));
  }
  auto [predicate, sql] = KV_TRY(parse_captured_predicate());
  out.predicate = std::move(predicate);
  out.predicate_sql = std::move(sql);
  out.options = KV_TRY(parse_with_options());
  return Statement(std::move(out));
}

// Shared tail of CREATE TRIGGER and CREATE JOB: CALL, then an optional DEFINER, then options, in
// that order. out.name must be set before, as the error text uses it.
template <class Def>
PResult<void> Parser::parse_call_definer_options(Def& out, std::string_view what) {
  // Peeked, not eaten: the captured text has to begin with CALL.
  if (!peek_ident_ci("call")) {
    return std::unexpected(
        unexpected("CALL <procedure>(\xE2\x80\xA6) in " + std::string(what) + " " + out.name));
  }
  auto [call, call_sql] = KV_TRY(parse_captured_call());
  out.call = std::move(call);
  out.call_sql = std::move(call_sql);
  if (eat_ident_ci("definer")) out.definer = KV_TRY(expect_string());
  out.options = KV_TRY(parse_with_options());
  return {};
}

PResult<Statement> Parser::parse_create_trigger() {
  ast::CreateTrigger out;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  if (!eat_keyword(Keyword::On))
    return std::unexpected(fail("trigger " + out.name + " needs ON <table>"));
  out.table = KV_TRY(parse_table_name());
  if (!eat_ident_ci("when")) {
    return std::unexpected(unexpected("WHEN (<predicate>) after trigger " + out.name + "'s table"));
  }
  auto [predicate, predicate_sql] = KV_TRY(parse_captured_predicate());
  out.predicate = std::move(predicate);
  out.predicate_sql = std::move(predicate_sql);
  KV_TRY(parse_call_definer_options(out, "trigger"));
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_job() {
  ast::CreateJob out;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  if (!eat_keyword(Keyword::On)) {
    return std::unexpected(fail("job " + out.name + " needs ON SCHEDULE \xE2\x80\xA6"));
  }
  if (!eat_ident_ci("schedule")) return std::unexpected(unexpected("SCHEDULE after ON"));
  if (eat_ident_ci("cron")) {
    out.schedule_kind = "cron";
  } else if (eat_ident_ci("every")) {
    out.schedule_kind = "every";
  } else {
    return std::unexpected(unexpected("EVERY '<duration>' or CRON '<expr>'"));
  }
  Token value = advance();
  if (value.is(TokenKind::Str)) {
    // Quoted text is stored as written and not checked here, so '0  3 * * *' keeps both blanks.
    out.schedule = value.take_text();
  } else if (out.schedule_kind == "every" && value.is(TokenKind::Duration)) {
    // A bare duration is allowed for EVERY alone and is written back in milliseconds: 5m becomes
    // "300000ms", while a quoted '10s' stays "10s".
    out.schedule = std::to_string(value.int_value()) + "ms";
  } else {
    return std::unexpected(fail("job " + out.name + ": " + upper(out.schedule_kind) +
                                " takes a quoted value, found " + describe(value)));
  }
  KV_TRY(parse_call_definer_options(out, "job"));
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_user() {
  ast::CreateUser out;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  // A password written without its keyword would stand right here.
  mark_secret();
  if (eat_keyword(Keyword::Password)) {
    out.password = KV_TRY(expect_secret());
  } else if (eat_keyword(Keyword::Verifier)) {
    out.verifier = KV_TRY(expect_secret());
  } else if (eat_keyword(Keyword::Gssapi)) {
    out.gssapi = true;
  } else {
    return std::unexpected(unexpected("PASSWORD, VERIFIER, or GSSAPI"));
  }
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_create_role() {
  Statement::CreateRole out;
  out.if_not_exists = KV_TRY(parse_if_not_exists());
  out.name = KV_TRY(expect_ident());
  // The text is kept as given, inner blanks included, and is not parsed here.
  if (eat_keyword(Keyword::Grants)) out.state = KV_TRY(expect_string());
  return Statement(std::move(out));
}

}  // namespace kvoril_sql::parser
