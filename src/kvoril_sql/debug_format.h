#pragma once
// Text forms shared by the debug forms of tokens, errors and syntax trees.

#include <string>
#include <string_view>

namespace kvoril_sql::debug {

// `s` between double quotes; `"`, `\`, tab, CR, LF and NUL are backslash-escaped, other control
// and invisible characters written as \u{hex}. The single quote stays as it is.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// `c` between single quotes, escaped like `append_quoted` but with the single quote escaped
// instead of the double quote: '%', '\'', '\u{200b}'.
void append_quoted_char(std::string& out, char32_t c);

// Shortest decimal text that reads back to the same double, always with a fraction (2.0), and in
// exponent form (1e16, 1.5e-7) when the magnitude is at least 1e16 or below 1e-4. Zero is 0.0;
// infinities are inf and -inf, NaN is NaN.
void append_float(std::string& out, double v);
std::string float_text(double v);

// "true" / "false".
inline std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace kvoril_sql::debug
