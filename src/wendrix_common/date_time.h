#pragma once
// The library's timestamp: signed nanoseconds since 1970-01-01T00:00:00Z, no offset, no
// precision of its own. Range 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
// Text form: RFC 3339 (parsing takes any offset; formatting is always UTC with "Z").

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendrix_common {

// A calendar date-time with a UTC offset, as RFC 3339 text writes it.
struct OffsetDateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31, valid for the month
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;     // 0..999999999
  std::int32_t offset_seconds = 0;  // east of UTC
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" also accepted); the
// whole text must be one date-time. Fractions beyond nine digits are truncated.
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);

// The precision at which a date field keeps its values.
enum class DateTimePrecision : std::uint8_t {
  kSeconds,
  kMilliseconds,
  kMicroseconds,
  kNanoseconds
};

class DateTime {
 public:
  constexpr DateTime() = default;
  static constexpr DateTime from_timestamp_nanos(std::int64_t nanos) { return DateTime(nanos); }
  static constexpr DateTime from_timestamp_micros(std::int64_t micros) {
    return DateTime(micros * 1000);
  }
  static constexpr DateTime from_timestamp_secs(std::int64_t secs) {
    return DateTime(secs * 1000000000);
  }
  // The instant of the date-time; none when it lies outside the representable range.
  static std::optional<DateTime> from_utc(const OffsetDateTime& dt);

  constexpr std::int64_t into_timestamp_nanos() const { return nanos_; }
  // Truncated toward zero to the precision.
  DateTime truncate(DateTimePrecision precision) const;

  // RFC 3339 in UTC: the fraction only when not zero, trailing zeros removed.
  std::string debug_string() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  constexpr explicit DateTime(std::int64_t nanos) : nanos_(nanos) {}
  std::int64_t nanos_ = 0;
};

}  // namespace wendrix_common
