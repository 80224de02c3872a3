#pragma once
// When a scheduled job fires: a fixed interval, or the minutes a five-field cron expression
// names, read in a fixed offset from UTC. No time-zone database is embedded, so only UTC and
// fixed offsets are understood. Times are signed milliseconds since the Unix epoch, UTC.
//
// Cron fields: minute 0..59, hour 0..23, day of month 1..31, month 1..12 (jan..dec), day of
// week 0..7 (sun..sat, 7 is Sunday again). Items are separated by ","; each is "*", a value, a
// range a-b, and optionally "/step". When both day fields are restricted a day matching either
// fires.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kvoril_engine/error.h"

namespace kvoril_engine::schedule {

template <class T>
using EResult = std::expected<T, EngineError>;

// The search for the next firing time gives up after this many steps, each one minute inside a
// matching day or one whole day (1464 days of minutes).
inline constexpr std::uint64_t kNextAfterSteps = 1464ULL * 1440ULL;

struct CronExpr {
  std::string text;  // trimmed
  std::uint64_t minutes = 0;
  std::uint32_t hours = 0;
  std::uint32_t days_of_month = 0;
  std::uint16_t months = 0;
  std::uint8_t days_of_week = 0;  // bit 0 Sunday .. bit 6 Saturday
  bool day_of_month_is_star = false;
  bool day_of_week_is_star = false;

  // Constraint errors name the expression, the field and what is wrong with it.
  static EResult<CronExpr> parse(std::string_view text);

  // The start of the first minute strictly after `t` that matches in local time `offset_mins`
  // from UTC; none when the bounded search finds nothing or the answer is out of range.
  std::optional<std::int64_t> next_after(std::int64_t t, std::int32_t offset_mins) const;

  friend bool operator==(const CronExpr&, const CronExpr&) = default;
};

struct Interval {
  std::int64_t ms = 0;  // positive
  friend bool operator==(const Interval&, const Interval&) = default;
};

struct Cron {
  CronExpr expr;
  std::int32_t offset_mins = 0;
  friend bool operator==(const Cron&, const Cron&) = default;
};

struct Schedule {
  std::variant<Interval, Cron> value;

  // Interval: t plus the interval (none on overflow); cron: the expression's next time.
  std::optional<std::int64_t> next_after(std::int64_t t) const;
  const Interval* interval() const { return std::get_if<Interval>(&value); }
  const Cron* cron() const { return std::get_if<Cron>(&value); }

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// One cron field as a bit set, bit v for value v. `names` stand for low, low + 1, …, matched
// ignoring ASCII case. The error is the detail text ("has a zero step", "is outside 0..=59", …).
std::expected<std::uint64_t, std::string> parse_field(std::string_view field, std::uint32_t low,
                                                      std::uint32_t high,
                                                      std::span<const std::string_view> names);
// One value of a field: a known name or decimal digits with an optional "+", within low..high.
std::expected<std::uint32_t, std::string> value_of(std::string_view part, std::uint32_t low,
                                                   std::uint32_t high,
                                                   std::span<const std::string_view> names);

// "every" reads `text` as a duration; any other kind reads it as a cron expression kept with
// `offset_mins`.
EResult<Schedule> job_schedule(std::string_view kind, std::string_view text,
                               std::int32_t offset_mins);

// The `timezone` option: "", "Z" or "utc" is 0, otherwise a sign and hours[:minutes] (or hhmm).
// Named zones and malformed offsets are unsupported-feature errors.
EResult<std::int32_t> parse_timezone(std::string_view text);

}  // namespace kvoril_engine::schedule
