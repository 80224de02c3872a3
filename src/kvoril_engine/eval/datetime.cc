/*
 * Converts between ISO 8601 text and milliseconds since 1970 with integer arithmetic alone.
 * Parsing reads fields at fixed positions, checks their ranges, turns the date into a day count,
 * adds the time of day and finally removes the zone offset; formatting splits the milliseconds
 * into days and a remainder and goes the other way. Both directions rest on days_from_civil() and
 * civil_from_days(), which must stay exact inverses of each other. No function keeps state between
 * calls.
 */
#include "kvoril_engine/eval/datetime.h"

#include <fmt/format.h>

namespace kvoril_engine::eval {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table; the parser checks that before calling.
unsigned month_length(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Reads `width` ASCII digits at `pos`; nothing if the text is too short or a byte is no digit.
std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t width) {
  if (pos + width > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Counts years from March, so that the leap day falls at the end of the year and January and
// February belong to the year before. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe
// = 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: 31 for April, 61
  // for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing, which keeps yoe within 0 to 399. On the last day of
  // an era, doe = 146096 gives 145999 / 365 = 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::optional<std::int64_t> parse_iso8601_ms(std::string_view s) {
  auto year = digits(s, 0, 4);
  // The length test stands before s[4] and s[7] are read.
  if (!year || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  if (!month || !day || *month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > month_length(*year, *month)) return std::nullopt;
  std::int64_t ms = days_from_civil(*year, *month, *day) * kMsPerDay;
  if (s.size() == 10) return ms;

  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  if (!hour || !minute || s.size() < 16 || s[13] != ':') return std::nullopt;
  if (*hour > 23 || *minute > 59) return std::nullopt;
  ms += *hour * 3'600'000LL + *minute * 60'000LL;
  std::size_t pos = 16;

  if (pos < s.size() && s[pos] == ':') {
    auto second = digits(s, pos + 1, 2);
    // Second 60 is accepted for leap seconds and simply runs into the next minute.
    if (!second || *second > 60) return std::nullopt;
    ms += *second * 1000LL;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
      unsigned frac = 0;
      int taken = 0;
      // Digits after the third are consumed but dropped, not rounded: .9999 gives 999.
      for (; pos < s.size() && is_digit(s[pos]); ++pos) {
        if (taken < 3) {
          frac = frac * 10 + static_cast<unsigned>(s[pos] - '0');
          ++taken;
        }
      }
      // Pads short fractions to milliseconds: .5 becomes 500 and .05 becomes 50.
      for (; taken < 3; ++taken) frac *= 10;
      ms += frac;
    }
  }

  if (pos == s.size()) return ms;
  const char zone = s[pos];
  if (zone == 'Z' || zone == 'z') {
    return pos + 1 == s.size() ? std::optional(ms) : std::nullopt;
  }
  if (zone != '+' && zone != '-') return std::nullopt;
  auto off_h = digits(s, pos + 1, 2);
  if (!off_h || *off_h > 14) return std::nullopt;
  std::int64_t offset = *off_h * 3'600'000LL;
  pos += 3;
  if (pos < s.size()) {
    if (s[pos] != ':') return std::nullopt;
    auto off_m = digits(s, pos + 1, 2);
    if (!off_m || *off_m > 59) return std::nullopt;
    offset += *off_m * 60'000LL;
    pos += 3;
  }
  if (pos != s.size()) return std::nullopt;
  // A zone east of UTC is ahead of it, so its offset is subtracted: 01:00+01:00 is 00:00 UTC.
  return zone == '+' ? ms - offset : ms + offset;
}

std::string format_iso8601_ms(std::int64_t ms) {
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rem = ms % kMsPerDay;
  // Before 1970 the remainder is negative, so a day is borrowed: -1 becomes day -1 with 86399999
  // ms.
  if (rem < 0) {
    rem += kMsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const auto hour = rem / 3'600'000;
  const auto minute = rem / 60'000 % 60;
  const auto second = rem / 1000 % 60;
  const auto milli = rem % 1000;
  if (milli != 0) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month,
                       date.day, hour, minute, second, milli);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, hour,
                     minute, second);
}

}  // namespace kvoril_engine::eval
