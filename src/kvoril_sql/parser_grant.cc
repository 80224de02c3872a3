// GRANT and REVOKE: one privilege on one object to or from a user or role, or a role to or from
// a user.

#include "base/result.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using ast::Statement;
using token::Keyword;

// Reads GRANT and REVOKE statements, each method taking its own verb first. A ROLE word right
// after the verb selects the role form; otherwise a privilege, ON, an object and a name follow,
// read with the shared parse_privilege() and parse_grant_object(). A failed step leaves through
// KV_TRY, so no half-filled statement is returned.
PResult<Statement> Parser::parse_grant() {
  KV_TRY(expect_keyword(Keyword::Grant));
  if (eat_keyword(Keyword::Role)) {
    Statement::GrantRole out;
    out.role = KV_TRY(expect_ident());
    KV_TRY(expect_keyword(Keyword::To));
    out.to = KV_TRY(expect_ident());
    return Statement(std::move(out));
  }
  Statement::Grant out;
  out.privilege = KV_TRY(parse_privilege());
  KV_TRY(expect_keyword(Keyword::On));
  out.object = KV_TRY(parse_grant_object());
  KV_TRY(expect_keyword(Keyword::To));
  out.to = KV_TRY(expect_ident());
  return Statement(std::move(out));
}

PResult<Statement> Parser::parse_revoke() {
  KV_TRY(expect_keyword(Keyword::Revoke));
  // Once ROLE is taken, the next name is the role: REVOKE ROLE r FROM u gives role r and from u.
  if (eat_keyword(Keyword::Role)) {
    Statement::RevokeRole out;
    out.role = KV_TRY(expect_ident());
    KV_TRY(expect_keyword(Keyword::From));
    out.from = KV_TRY(expect_ident());
    return Statement(std::move(out));
  }
  Statement::Revoke out;
  out.privilege = KV_TRY(parse_privilege());
  KV_TRY(expect_keyword(Keyword::On));
  out.object = KV_TRY(parse_grant_object());
  KV_TRY(expect_keyword(Keyword::From));
  out.from = KV_TRY(expect_ident());
  return Statement(std::move(out));
}

}  // namespace kvoril_sql::parser
