#pragma once
// The Kerberos side of HTTP Negotiate logins: one client token, accepted either as SPNEGO with
// Kerberos V5 inside it (what curl and browsers send) or as a raw Kerberos V5 token, mapped to
// the GSSAPI user named by the whole principal. Any token the server would have to answer is
// refused, since HTTP carries exactly one.

#include <optional>
#include <string>
#include <string_view>

namespace kvoril_server::shared {
class Context;
}  // namespace kvoril_server::shared

namespace kvoril_server::gssapi_login {

// The user of a Negotiate credential (the Base64 text after the scheme), or nothing when GSSAPI
// is off, the text or token is refused, or the principal has no GSSAPI user.
std::optional<std::string> negotiate_user(shared::Context& ctx, std::string_view credential);

// The database user a principal logs in as: the GSSAPI user of exactly that name, never the
// configured superuser.
std::optional<std::string> user_for_principal(shared::Context& ctx, std::string_view principal);

}  // namespace kvoril_server::gssapi_login
