#pragma once
// Small text helpers shared by every component: UTF-8 checks and decoding, the debug form of a
// string, and ASCII case folding.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Decodes one code point at s[i] and advances i; a byte that starts no valid sequence gives
// U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

void append_utf8(std::string& out, char32_t c);

// The debug form of a string: in double quotes, with \0 \t \r \n \\ \" and \u{..} for control,
// format, combining and private-use characters; everything else as it stands.
std::string debug_quoted(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);

std::string ascii_lower(std::string_view s);

// A finite double as the shortest digits that read back to it, in plain notation without an
// exponent: 0.5, 2, 0.0001, 100000000000000000000000 (1e23). NaN and infinities are the
// caller's to spell.
std::string plain_float_text(double f);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Unicode White_Space (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);
// s without the Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace base
