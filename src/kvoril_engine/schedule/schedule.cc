/*
 * Computes when a job fires next, from a fixed interval or from a five-field cron expression at a
 * fixed offset from UTC. Parsing turns each cron field into a bit set where bit v stands for value
 * v, so the search can test and skip with masks and bit scans. The search shifts a UTC time in
 * milliseconds to local minutes, splits them into a day and a minute of that day, walks forward to
 * a match and shifts the result back. A time that cannot be found or represented comes back as no
 * value.
 */
#include "kvoril_engine/schedule/schedule.h"

#include <array>
#include <bit>
#include <limits>
#include <vector>

#include "base/number_text.h"
#include "base/result.h"
#include "base/text.h"
#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/stream/stream_names.h"

namespace kvoril_engine::schedule {
namespace {

constexpr std::string_view kBlank = " \t\n\v\f\r";
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};
constexpr std::int64_t kMinuteMs = 60000;
constexpr std::int64_t kDayMinutes = 1440;

// Blank text gives an empty view; otherwise the result points into `text` and must not outlive it.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::uint32_t> unsigned32(std::string_view text) {
  const auto value = base::parse_unsigned_decimal(text);
  // Refuses what does not fit 32 bits instead of truncating it, so 4294967297 cannot pass as 1.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Rounds down where C++ division rounds to zero, so times before the epoch land in the right
// minute and day: -1 ms is in minute -1, not minute 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

using Civil = eval::CivilDate;

unsigned days_in_month(std::int64_t year, unsigned month) {
  // Entry 0 is a filler so that months 1 to 12 index directly.
  static constexpr std::array<unsigned, 13> kDays = {0,  31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  if (month != 2) return kDays[month];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

// Sunday is 0. Day 0, 1 January 1970, was a Thursday, hence the 4. Adding 7 keeps earlier days in
// range: day -5 gives -1, then 6, a Saturday.
unsigned weekday_of(std::int64_t days) { return static_cast<unsigned>(((days + 4) % 7 + 7) % 7); }

EngineError field_error(std::string_view text, std::string_view field, const std::string& detail) {
  return EngineError::constraint("cron '" + std::string(text) + "': field '" + std::string(field) +
                                 "' " + detail);
}

// No month of the set has a day of the day-of-month set (February counting its 29th): with the
// weekday field "*" such an expression can never fire.
bool never_matches(const CronExpr& c) {
  if (c.day_of_month_is_star || !c.day_of_week_is_star) return false;
  for (unsigned m = 1; m <= 12; ++m) {
    if ((c.months & (1U << m)) == 0) continue;
    const unsigned longest = m == 2 ? 29 : days_in_month(1, m);
    // Bits 1 to `longest`, so 2^31 - 2 for a 30-day month. Day 31 with months 4 and 6 misses both
    // masks, and the function returns true.
    const std::uint32_t valid = static_cast<std::uint32_t>((1ULL << (longest + 1)) - 2);
    if ((c.days_of_month & valid) != 0) return false;
  }
  return true;
}

}  // namespace

std::expected<std::uint32_t, std::string> value_of(std::string_view part, std::uint32_t low,
                                                   std::uint32_t high,
                                                   std::span<const std::string_view> names) {
  part = trimmed(part);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names count from `low`: "jan" is 1 + 0 and "sat" is 0 + 6.
    if (base::equals_ignore_ascii_case(part, names[i])) return low + static_cast<std::uint32_t>(i);
  }
  auto value = unsigned32(part);
  if (!value) return std::unexpected(std::string("is not a number or a known name"));
  if (*value < low || *value > high) {
    return std::unexpected("is outside " + std::to_string(low) + "..=" + std::to_string(high));
  }
  return *value;
}

std::expected<std::uint64_t, std::string> parse_field(std::string_view field, std::uint32_t low,
                                                      std::uint32_t high,
                                                      std::span<const std::string_view> names) {
  std::uint64_t set = 0;
  std::string_view rest = field;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    std::string_view base = item;
    std::uint64_t step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      auto parsed = unsigned32(item.substr(slash + 1));
      if (!parsed) return std::unexpected(std::string("has a non-numeric step"));
      if (*parsed == 0) return std::unexpected(std::string("has a zero step"));
      step = *parsed;
      stepped = true;
    }
    std::uint32_t from = low;
    std::uint32_t to = high;
    if (base != "*") {
      if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
        from = KV_TRY(value_of(base.substr(0, dash), low, high, names));
        to = KV_TRY(value_of(base.substr(dash + 1), low, high, names));
      } else {
        from = KV_TRY(value_of(base, low, high, names));
        // A lone value with a step above 1 runs to the end of the range: minute 5/15 gives 5, 20,
        // 35 and 50, while 5/1 gives just 5.
        to = stepped && step > 1 ? high : from;
      }
    }
    // A reversed range is read in ascending order: hours 22-2 cover 2 to 22 and do not wrap past
    // midnight.
    if (from > to) std::swap(from, to);
    // `v` has 64 bits, so even the largest 32-bit step cannot wrap it. The shift needs `high`
    // below 64; the fields parsed here reach 59.
    for (std::uint64_t v = from; v <= to; v += step) set |= 1ULL << v;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (set == 0) return std::unexpected(std::string("matches nothing"));
  return set;
}

EResult<CronExpr> CronExpr::parse(std::string_view text) {
  CronExpr out;
  out.text = std::string(trimmed(text));
  std::vector<std::string_view> fields;
  // The fields are views into out.text, which must stay unchanged until the last of them has been
  // read.
  std::string_view rest = out.text;
  while (true) {
    const std::size_t start = rest.find_first_not_of(kBlank);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(kBlank);
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() != 5) {
    return std::unexpected(EngineError::constraint(
        "cron '" + out.text +
        "' needs exactly 5 fields (minute hour day-of-month month day-of-week), got " +
        std::to_string(fields.size())));
  }
  struct Spec {
    std::uint32_t low;
    std::uint32_t high;
    std::span<const std::string_view> names;
  };
  const std::array<Spec, 5> specs = {Spec{0, 59, {}}, Spec{0, 23, {}}, Spec{1, 31, {}},
                                     Spec{1, 12, kMonthNames}, Spec{0, 7, kDayNames}};
  std::array<std::uint64_t, 5> sets{};
  for (std::size_t i = 0; i < 5; ++i) {
    auto set = parse_field(fields[i], specs[i].low, specs[i].high, specs[i].names);
    if (!set) return std::unexpected(field_error(out.text, fields[i], set.error()));
    sets[i] = *set;
  }
  out.minutes = sets[0];
  out.hours = static_cast<std::uint32_t>(sets[1]);
  out.days_of_month = static_cast<std::uint32_t>(sets[2]);
  out.months = static_cast<std::uint16_t>(sets[3]);
  std::uint64_t week = sets[4];
  // Sunday may be written as 0 or 7, and the search knows weekdays 0 to 6. Folding the finished
  // set instead of each number lets 5-7 become 5, 6 and 0; folding the 7 first would make it the
  // range 0-5.
  if ((week & (1ULL << 7)) != 0) week = (week & ~(1ULL << 7)) | 1ULL;
  out.days_of_week = static_cast<std::uint8_t>(week);
  // A bare "*" counts as unrestricted. "1-31" sets the same bits, but makes next_after treat the
  // field as restricted.
  out.day_of_month_is_star = fields[2] == "*";
  out.day_of_week_is_star = fields[4] == "*";
  return out;
}

// Walks the same positions as a minute-by-minute search that moves to the next local midnight
// whenever a day cannot match, but crosses whole months, days and minute runs at once, counting
// the steps that search would take so that its bound gives exactly the same answers.
std::optional<std::int64_t> CronExpr::next_after(std::int64_t t, std::int32_t offset_mins) const {
  if (never_matches(*this)) return std::nullopt;
  const std::int64_t offset_ms = static_cast<std::int64_t>(offset_mins) * kMinuteMs;
  std::int64_t local = 0;
  if (__builtin_add_overflow(t, offset_ms, &local)) return std::nullopt;
  // Starts at the minute after the one holding `t`, so the answer is later than `t`: asked at
  // exactly 09:00, a daily 09:00 job is due the next day.
  const std::int64_t start = floor_div(local, kMinuteMs) + 1;
  std::int64_t d = floor_div(start, kDayMinutes);
  std::int64_t r = start - d * kDayMinutes;

  // Bit j is set when weekday j % 7 is in the set; shifted by a month's first weekday it gives
  // the month's matching days.
  std::uint64_t week_pattern = 0;
  for (unsigned j = 0; j < 64; ++j) {
    if ((days_of_week & (1U << (j % 7))) != 0) week_pattern |= 1ULL << j;
  }
  // Finds the first matching minute of the day at or after `from`. Minutes before from % 60 are
  // masked out in the starting hour alone: with hour 9, minutes 0 and 30 and from = 550 (09:10),
  // bit 30 remains and the result is 570.
  auto next_minute = [&](std::int64_t from) -> std::optional<std::int64_t> {
    for (std::int64_t h = from / 60; h < 24; ++h) {
      if ((hours & (1U << h)) == 0) continue;
      const std::int64_t first = h == from / 60 ? from % 60 : 0;
      const std::uint64_t left = minutes & (~0ULL << first);
      if (left != 0) return h * 60 + std::countr_zero(left);
    }
    return std::nullopt;
  };

  // A day passed over costs one step; on a day that matches, each minute passed costs one.
  std::uint64_t steps = 0;
  // Moves on by `n` steps; false when the bound is used up before the next position is looked at.
  auto spend = [&](std::int64_t n) {
    steps += static_cast<std::uint64_t>(n);
    return steps < kNextAfterSteps;
  };
  Civil c = eval::civil_from_days(d);
  unsigned w = weekday_of(d);
  while (true) {
    const unsigned dim = days_in_month(c.year, c.month);
    std::uint64_t days = 0;
    if ((months & (1U << c.month)) != 0) {
      // Weekday of the 1st of the month. The 35 is a multiple of 7 that keeps the unsigned
      // subtraction from wrapping. On Wednesday the 10th, (3 + 35 - 9) % 7 = 1, so the 1st was a
      // Monday.
      const unsigned first_weekday = (w + 7 * 5 - (c.day - 1)) % 7;
      // After both shifts bit k stands for day k of the month. With the 1st a Monday and
      // Wednesdays wanted, bits 3, 10 and 17 go down by 1 and up by 1, naming the 3rd, 10th and
      // 17th.
      const std::uint64_t by_week = (week_pattern >> first_weekday) << 1;
      const std::uint64_t by_month = days_of_month;
      if (day_of_month_is_star && day_of_week_is_star) {
        days = ~0ULL;
      } else if (day_of_month_is_star) {
        days = by_week;
      } else if (day_of_week_is_star) {
        days = by_month;
      } else {
        // With both day fields restricted, a day matches if either one does.
        days = by_week | by_month;
      }
      // Keeps the days from c.day to the month's last, dropping days gone by and, say, the 31st in
      // a 30-day month.
      days &= ((1ULL << (dim + 1)) - 1) & ~((1ULL << c.day) - 1);
    }
    if (days == 0) {
      // This many days lead to the 1st of the next month: from the 10th of a 30-day month, 30 - 10
      // + 1 = 21.
      const std::int64_t rest_of_month = dim - c.day + 1;
      if (!spend(rest_of_month)) return std::nullopt;
      d += rest_of_month;
      r = 0;
      c = eval::civil_from_days(d);
      w = weekday_of(d);
      continue;
    }
    const auto match_day = static_cast<unsigned>(std::countr_zero(days));
    if (match_day > c.day) {
      const std::int64_t skipped = match_day - c.day;
      if (!spend(skipped)) return std::nullopt;
      // `d`, `w` and `c` describe the same day and must move together. A new day is searched from
      // midnight, while a match on the current day keeps `r`.
      d += skipped;
      w = static_cast<unsigned>((w + skipped) % 7);
      c.day = match_day;
      r = 0;
    }
    if (auto minute = next_minute(r)) {
      if (!spend(*minute - r)) return std::nullopt;
      std::int64_t at = 0;
      // Goes from local minutes back to UTC milliseconds: 09:00 on day 0 at +02:00 is 540 - 120 =
      // 420 minutes, or 25200000 ms.
      if (__builtin_mul_overflow(d, kDayMinutes, &at) || __builtin_add_overflow(at, *minute, &at) ||
          __builtin_sub_overflow(at, static_cast<std::int64_t>(offset_mins), &at) ||
          __builtin_mul_overflow(at, kMinuteMs, &at)) {
        return std::nullopt;
      }
      return at;
    }
    if (!spend(kDayMinutes - r)) return std::nullopt;
    d += 1;
    r = 0;
    w = (w + 1) % 7;
    // Within a month, raising the day is enough; past its end the date is computed afresh from
    // `d`.
    if (++c.day > dim) c = eval::civil_from_days(d);
  }
}

std::optional<std::int64_t> Schedule::next_after(std::int64_t t) const {
  if (const Interval* every = interval()) {
    std::int64_t next = 0;
    if (__builtin_add_overflow(t, every->ms, &next)) return std::nullopt;
    return next;
  }
  const Cron& c = *cron();
  return c.expr.next_after(t, c.offset_mins);
}

EResult<Schedule> job_schedule(std::string_view kind, std::string_view text,
                               std::int32_t offset_mins) {
  if (kind == "every") {
    const std::int64_t ms = KV_TRY(stream::stream_duration_ms("EVERY", text));
    // A zero interval would make next_after return `t` itself, and a negative one an earlier time.
    if (ms <= 0) return std::unexpected(EngineError::constraint("EVERY needs a positive duration"));
    return Schedule{Interval{ms}};
  }
  // A kind other than "every" is read as a cron expression.
  CronExpr expr = KV_TRY(CronExpr::parse(text));
  return Schedule{Cron{std::move(expr), offset_mins}};
}

EResult<std::int32_t> parse_timezone(std::string_view text) {
  const std::string_view t = trimmed(text);
  // Blank text means UTC. "Z" must be upper case, while "utc" matches in any case.
  if (t.empty() || t == "Z" || base::equals_ignore_ascii_case(t, "utc")) return 0;
  if (!t.starts_with('+') && !t.starts_with('-')) {
    return std::unexpected(EngineError::unsupported(
        "timezone '" + std::string(text) +
        "' is not supported \xE2\x80\x94 kvoril embeds no timezone database, so a named zone "
        "cannot be resolved (and would drift by an hour across DST). Use 'UTC' or a fixed "
        "offset like '+02:00'"));
  }
  auto malformed = [&] {
    return std::unexpected(EngineError::unsupported("timezone offset '" + std::string(text) +
                                                    "' must look like '+02:00' or '-05:30'"));
  };
  const std::int32_t sign = t[0] == '-' ? -1 : 1;
  const std::string_view rest = t.substr(1);
  std::string_view hours_text = rest;
  std::string_view minutes_text = "0";
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    hours_text = rest.substr(0, colon);
    // Four characters without a colon are read as hhmm. Other lengths are hours alone, so "+2" is
    // 120 minutes and "+530" fails as 530 hours.
    minutes_text = rest.substr(colon + 1);
  } else if (rest.size() == 4) {
    hours_text = rest.substr(0, 2);
    minutes_text = rest.substr(2);
  }
  // Plain digits only: a second sign (+-20:00) would flip the offset the first one names.
  auto number = [](std::string_view part) -> std::optional<std::uint64_t> {
    if (part.starts_with('+')) return std::nullopt;
    return base::parse_unsigned_decimal(part);
  };
  const auto hours = number(hours_text);
  const auto minutes = number(minutes_text);
  if (!hours || !minutes || *hours > 18 || *minutes > 59) return malformed();
  // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330.
  return sign * static_cast<std::int32_t>(*hours * 60 + *minutes);
}

}  // namespace kvoril_engine::schedule
