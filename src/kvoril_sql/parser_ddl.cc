// CREATE, DROP, ALTER, GRANT and REVOKE. Their grammars are not built yet: each statement is
// refused with an error naming its kind, so no caller ever receives a wrong tree.

#include "base/result.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using token::Keyword;
using token::Token;
using token::TokenKind;

namespace {

// Compares an identifier with word, ignoring ASCII case. Just the token side is folded, so word
// has to be given in lower case, as in the table below. The equal-length test comes first and
// keeps the index in range.
bool word_is(const Token& t, std::string_view word) {
  if (!t.is(TokenKind::Ident) || t.text().size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = t.text()[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The statement kind a CREATE, DROP or ALTER would build, from the word after it.
std::string_view kind_after(std::string_view lead, const Token& next) {
  // A row with a word is matched on that text and its keyword is not looked at, so the
  // Keyword::Select there is filler. A null kind means the lead word has no such statement.
  struct Entry {
    Keyword keyword;
    const char* word;
    const char* create;
    const char* drop;
    const char* alter;
  };
  static const Entry kEntries[] = {
      {Keyword::Table, nullptr, "CreateTable", "DropTable", "AlterTable"},
      {Keyword::Timeseries, nullptr, "CreateTimeseriesTable", nullptr, nullptr},
      {Keyword::Rollup, nullptr, "CreateRollup", nullptr, nullptr},
      {Keyword::Index, nullptr, "CreateIndex", "DropIndex", nullptr},
      {Keyword::Vector, nullptr, "CreateVectorIndex", "DropVectorIndex", "AlterVectorIndex"},
      {Keyword::User, nullptr, "CreateUser", "DropUser", "AlterUser"},
      {Keyword::Role, nullptr, "CreateRole", "DropRole", nullptr},
      {Keyword::Select, "unique", "CreateIndex", nullptr, nullptr},
      {Keyword::Select, "search", "CreateSearchIndex", "DropSearchIndex", "AlterSearchIndex"},
      {Keyword::Select, "geo", "CreateGeoIndex", "DropGeoIndex", nullptr},
      {Keyword::Select, "database", "CreateDatabase", "DropDatabase", nullptr},
      {Keyword::Select, "stream", "CreateStream", "DropStream", nullptr},
      {Keyword::Select, "trigger", "CreateTrigger", "DropTrigger", nullptr},
      {Keyword::Select, "job", "CreateJob", "DropJob", nullptr},
      {Keyword::Select, "procedure", "CreateProcedure", "DropProcedure", nullptr},
      {Keyword::Select, "cluster", nullptr, nullptr, "AlterCluster"},
      {Keyword::Select, "node", nullptr, nullptr, "AlterNodeName"},
  };
  // A match without a kind for this lead does not end the search, and running out of rows gives an
  // empty view: DROP TIMESERIES ends that way.
  for (const Entry& e : kEntries) {
    bool match = e.word != nullptr ? word_is(next, e.word) : next.is_keyword(e.keyword);
    if (!match) continue;
    // A lead other than CREATE or DROP reads the alter column, so GRANT and REVOKE must be kept
    // out, as not_supported_yet does.
    const char* kind = lead == "CREATE" ? e.create : lead == "DROP" ? e.drop : e.alter;
    if (kind != nullptr) return kind;
  }
  return {};
}

}  // namespace

// Steps over the lead word so that current() is the one that names the kind, then returns an error
// on every path. DROP VECTOR gives "DROP statements are not supported yet (DropVectorIndex)"; a
// word not in the table gives the message without the parentheses.
PResult<ast::Statement> Parser::not_supported_yet(std::string_view lead) {
  advance();
  std::string_view kind = lead == "GRANT" ? "Grant" : lead == "REVOKE" ? "Revoke"
                                                                       : kind_after(lead, current());
  if (kind.empty()) {
    return std::unexpected(
        ParseError::other(std::string(lead) + " statements are not supported yet"));
  }
  return std::unexpected(ParseError::other(std::string(lead) + " statements are not supported yet (" +
                                           std::string(kind) + ")"));
}

// The lead is compared as exact upper-case text and also opens the message.
PResult<ast::Statement> Parser::parse_create() { return not_supported_yet("CREATE"); }
PResult<ast::Statement> Parser::parse_drop() { return not_supported_yet("DROP"); }
PResult<ast::Statement> Parser::parse_alter() { return not_supported_yet("ALTER"); }
PResult<ast::Statement> Parser::parse_grant() { return not_supported_yet("GRANT"); }
PResult<ast::Statement> Parser::parse_revoke() { return not_supported_yet("REVOKE"); }

}  // namespace kvoril_sql::parser
