#pragma once
// Text helpers of the evaluator: Unicode trimming and lower-casing, number reading, LIKE.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvoril_engine::eval {

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_unicode_ws(std::string_view text);

// Full Unicode lower-casing (one character may become several, final sigma included).
std::string lower_unicode(std::string_view text);

// A decimal integer with an optional sign and nothing else; nothing on overflow.
std::optional<std::int64_t> parse_i64(std::string_view text);

// A floating-point number: optional sign, digits with an optional point, optional exponent, or
// inf, infinity, nan in any case. Nothing else may surround it. Out-of-range magnitudes become
// infinity or zero as correctly rounded reading gives them.
std::optional<double> parse_f64(std::string_view text);

// SQL LIKE over the whole text: % any run of characters, _ one character, everything else
// byte for byte. No escape character.
bool like_match(std::string_view text, std::string_view pattern);

}  // namespace kvoril_engine::eval
