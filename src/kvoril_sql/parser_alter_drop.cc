// ALTER (tables, search and vector index options, user passwords, cluster membership and names)
// and DROP of every object kind that CREATE makes.

#include "base/result.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using ast::Statement;
using token::Keyword;
using token::TokenKind;

namespace {

// A missing quoted string is reported with the form's own message instead of the reader's.
PResult<std::string> string_or(PResult<std::string> s, const char* message) {
  // Whatever error the string reader gave is dropped for the message, so the text does not name
  // the token found: ALTER NODE alpha yields the quoted-alias message with no mention of alpha. A
  // value passes through unchanged.
  if (!s) return std::unexpected(ParseError::other(message));
  return s;
}

}  // namespace

// Each branch is picked by the word after ALTER. TABLE comes last and is expected outright, so a
// word that matches no branch is reported against it: ALTER INDEX i gives a Keyword(Index) error
// expecting Table.
PResult<Statement> Parser::parse_alter() {
  KV_TRY(expect_keyword(Keyword::Alter));
  if (eat_ident_ci("node")) {
    Statement::AlterNodeName out;
    out.node =
        KV_TRY(string_or(expect_string(), "ALTER NODE takes a quoted alias / dotted name / id"));
    KV_TRY(expect_keyword(Keyword::Set));
    if (!eat_ident_ci("name")) return std::unexpected(unexpected("NAME after ALTER NODE ... SET"));
    out.name = KV_TRY(string_or(expect_string(), "ALTER NODE ... SET NAME takes a quoted name"));
    return Statement(std::move(out));
  }
  if (eat_ident_ci("cluster")) return parse_alter_cluster();
  if (eat_ident_ci("search")) {
    Statement::AlterSearchIndex out;
    KV_TRY(expect_keyword(Keyword::Index));
    out.name = KV_TRY(expect_ident());
    KV_TRY(expect_keyword(Keyword::Set));
    KV_TRY(expect_kind(TokenKind::LParen));
    // The opening parenthesis has to be consumed before this call; the list reader takes the
    // closing one itself, which is why no RParen is expected here.
    out.options = KV_TRY(parse_option_list());
    return Statement(std::move(out));
  }
  if (eat_keyword(Keyword::User)) {
    Statement::AlterUser out;
    out.name = KV_TRY(expect_ident());
    // Secrecy starts before PASSWORD is looked for, because a password may be written straight
    // after the name. ALTER USER u 'hunter2' then fails with the token kind Str and not its text.
    mark_secret();
    if (!eat_keyword(Keyword::Password)) return std::unexpected(unexpected("Password"));
    out.password = KV_TRY(expect_secret());
    return Statement(std::move(out));
  }
  if (eat_keyword(Keyword::Vector)) {
    Statement::AlterVectorIndex out;
    KV_TRY(expect_keyword(Keyword::Index));
    out.name = KV_TRY(expect_ident());
    KV_TRY(expect_keyword(Keyword::Set));
    KV_TRY(expect_kind(TokenKind::LParen));
    out.options = KV_TRY(parse_option_list());
    return Statement(std::move(out));
  }
  KV_TRY(expect_keyword(Keyword::Table));
  ast::AlterTable out;
  out.name = KV_TRY(parse_table_name());
  if (eat_keyword(Keyword::Set)) {
    KV_TRY(expect_kind(TokenKind::LParen));
    // Options are kept as key and value text and are not checked here, unlike those of CREATE
    // TABLE. A duration is already in milliseconds: ttl = 1h arrives as 3600000.
    out.action = ast::AlterAction::set_options(KV_TRY(parse_option_list()));
    return Statement(std::move(out));
  }
  KV_TRY(expect_keyword(Keyword::Rename));
  // COLUMN decides between the two rename forms. Columns are read as paths, so a nested a.b can
  // become a.c, while the table form reads a name that may carry a database.
  if (eat_keyword(Keyword::Column)) {
    std::string from = KV_TRY(parse_path());
    KV_TRY(expect_keyword(Keyword::To));
    std::string to = KV_TRY(parse_path());
    out.action = ast::AlterAction::rename_column(std::move(from), std::move(to));
    return Statement(std::move(out));
  }
  KV_TRY(expect_keyword(Keyword::To));
  out.action = ast::AlterAction::rename_table(KV_TRY(parse_table_name()));
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_alter_cluster() {
  if (eat_keyword(Keyword::Set)) {
    if (!eat_ident_ci("name")) return std::unexpected(unexpected("NAME after ALTER CLUSTER SET"));
    return Statement(Statement::AlterClusterName{
        KV_TRY(string_or(expect_string(), "ALTER CLUSTER SET NAME takes a quoted name"))});
  }
  // A word other than ADD or REMOVE returns from the chain below, so past it a false flag means
  // REMOVE.
  bool add = false;
  if (eat_ident_ci("add")) {
    add = true;
  } else if (!eat_ident_ci("remove")) {
    return std::unexpected(unexpected("ADD, REMOVE, or SET after ALTER CLUSTER"));
  }
  if (!eat_ident_ci("node"))
    return std::unexpected(unexpected("NODE after ALTER CLUSTER ADD/REMOVE"));
  std::string node = KV_TRY(
      string_or(expect_string(), "ALTER CLUSTER ADD/REMOVE NODE takes a quoted 'host:port' / id"));
  return Statement(Statement::AlterCluster{add, std::move(node)});
}

PResult<Statement> Parser::parse_drop() {
  KV_TRY(expect_keyword(Keyword::Drop));
  // Every form: [IF EXISTS] name.
  auto named = [&]<class T>(T out) -> PResult<Statement> {
    // Works for a record with if_exists and name fields. The name is one identifier: for DROP
    // INDEX db.i it stops after db, and the dot is left over and rejected as trailing input.
    out.if_exists = KV_TRY(parse_if_exists());
    out.name = KV_TRY(expect_ident());
    return Statement(std::move(out));
  };
  if (eat_keyword(Keyword::Table)) {
    Statement::DropTable out;
    out.if_exists = KV_TRY(parse_if_exists());
    out.name = KV_TRY(parse_table_name());
    return Statement(std::move(out));
  }
  if (eat_keyword(Keyword::Vector)) {
    KV_TRY(expect_keyword(Keyword::Index));
    return named(Statement::DropVectorIndex{});
  }
  if (eat_keyword(Keyword::User)) return named(Statement::DropUser{});
  if (eat_keyword(Keyword::Role)) return named(Statement::DropRole{});
  if (eat_ident_ci("geo")) {
    KV_TRY(expect_keyword(Keyword::Index));
    return named(Statement::DropGeoIndex{});
  }
  if (eat_ident_ci("job")) return named(Statement::DropJob{});
  if (eat_ident_ci("stream")) return named(Statement::DropStream{});
  if (eat_ident_ci("trigger")) return named(Statement::DropTrigger{});
  if (eat_ident_ci("procedure")) return named(Statement::DropProcedure{});
  if (eat_ident_ci("search")) {
    KV_TRY(expect_keyword(Keyword::Index));
    return named(Statement::DropSearchIndex{});
  }
  if (eat_keyword(Keyword::Index)) return named(Statement::DropIndex{});
  if (eat_ident_ci("database")) return named(Statement::DropDatabase{});
  // None of the tests above consumed the word, so the error can still name it, as in DROP IF
  // EXISTS TABLE t, where Keyword(If) is reported because IF EXISTS belongs after the object kind.
  return std::unexpected(unexpected("TABLE, INDEX, VECTOR INDEX, SEARCH INDEX, or DATABASE"));
}

}  // namespace kvoril_sql::parser
