#pragma once
// ISO 8601 timestamps with millisecond precision. Timestamps are signed 64-bit milliseconds
// since 1970-01-01T00:00:00Z in the proleptic Gregorian calendar; no zone but UTC is applied.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvoril_engine::eval {

// Reads YYYY-MM-DD, optionally followed by T or a blank, HH:MM, optional :SS, an optional
// fraction after the seconds and an optional zone (Z, z, +HH, +HH:MM, -HH, -HH:MM). The text
// must hold nothing else; callers that accept free text trim it first.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view text);

// YYYY-MM-DDTHH:MM:SS.mmmZ, or YYYY-MM-DDTHH:MM:SSZ when the milliseconds are zero.
std::string format_iso8601_ms(std::int64_t ms);

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

}  // namespace kvoril_engine::eval
