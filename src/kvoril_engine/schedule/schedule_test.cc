#include "kvoril_engine/schedule/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

namespace kvoril_engine::schedule {
namespace {

namespace chr = std::chrono;

std::int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  const auto days = chr::sys_days(chr::year(y) / chr::month(mo) / chr::day(d));
  return days.time_since_epoch().count() * 86400000LL + h * 3600000LL + mi * 60000LL + s * 1000LL +
         ms;
}

CronExpr cron(std::string_view text) {
  auto c = CronExpr::parse(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().to_string());
  return c ? *c : CronExpr{};
}

// Whether the expression matches the local minute, from the calendar of the standard library.
bool matches(const CronExpr& c, std::int64_t local_minute) {
  const std::int64_t day = local_minute >= 0 ? local_minute / 1440 : (local_minute - 1439) / 1440;
  const std::int64_t r = local_minute - day * 1440;
  const chr::sys_days sd{chr::days(day)};
  const chr::year_month_day ymd(sd);
  const unsigned wd = chr::weekday(sd).c_encoding();
  const unsigned mo = static_cast<unsigned>(ymd.month());
  const unsigned dom = static_cast<unsigned>(ymd.day());
  if ((c.months & (1U << mo)) == 0) return false;
  const bool by_dom = (c.days_of_month & (1U << dom)) != 0;
  const bool by_dow = (c.days_of_week & (1U << wd)) != 0;
  bool day_ok = true;
  if (!c.day_of_month_is_star && !c.day_of_week_is_star) day_ok = by_dom || by_dow;
  if (c.day_of_month_is_star && !c.day_of_week_is_star) day_ok = by_dow;
  if (!c.day_of_month_is_star && c.day_of_week_is_star) day_ok = by_dom;
  return day_ok && (c.hours & (1U << (r / 60))) != 0 && (c.minutes & (1ULL << (r % 60))) != 0;
}

// The search exactly as specified: one step per minute in a matching day, one per rejected day.
std::optional<std::int64_t> stepwise_next_after(const CronExpr& c, std::int64_t t,
                                                std::int32_t offset) {
  const std::int64_t a = t + offset * 60000LL;
  std::int64_t m = (a >= 0 ? a / 60000 : (a - 59999) / 60000) + 1;
  for (std::uint64_t i = 0; i < kNextAfterSteps; ++i) {
    const std::int64_t d = m >= 0 ? m / 1440 : (m - 1439) / 1440;
    const std::int64_t r = m - d * 1440;
    const chr::sys_days sd{chr::days(d)};
    const chr::year_month_day ymd(sd);
    if ((c.months & (1U << static_cast<unsigned>(ymd.month()))) == 0) {
      m = m - r + 1440;
      continue;
    }
    CronExpr whole_day = c;
    whole_day.hours = 0xFFFFFF;
    whole_day.minutes = (1ULL << 60) - 1;
    if (!matches(whole_day, m)) {
      m = m - r + 1440;
      continue;
    }
    if (matches(c, m)) return (m - offset) * 60000;
    m += 1;
  }
  return std::nullopt;
}

TEST(CronNextAfter, Table) {
  struct Case {
    std::string_view expr;
    std::int32_t offset;
    std::int64_t t;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"*/15 * * * *", 0, utc(2025, 3, 4, 10, 7, 30), utc(2025, 3, 4, 10, 15)},
      {"*/15 * * * *", 0, utc(2025, 3, 4, 10, 15), utc(2025, 3, 4, 10, 30)},
      {"*/15 * * * *", 0, utc(2025, 3, 4, 10, 14, 59, 999), utc(2025, 3, 4, 10, 15)},
      // Friday 2025-01-03 09:00 local at +02:00 is 07:00 UTC; the weekend is skipped.
      {"0 9 * * mon-fri", 120, utc(2025, 1, 3, 6, 0), utc(2025, 1, 3, 7, 0)},
      {"0 9 * * mon-fri", 120, utc(2025, 1, 3, 7, 0), utc(2025, 1, 6, 7, 0)},
      {"0 2 * * *", -330, utc(2025, 1, 1), utc(2025, 1, 1, 7, 30)},
      {"59 23 31 12 *", 0, utc(2025, 12, 31, 23, 59), utc(2026, 12, 31, 23, 59)},
      {"0 0 29 2 *", 0, utc(2097, 1, 1), utc(2104, 2, 29)},
      {"0 0 30 2 *", 0, utc(2025, 1, 1), std::nullopt},
      {"0 0 31 4,6,9,11 *", 0, utc(2025, 1, 1), std::nullopt},
      // Before the epoch, and an answer past the end of the time line.
      {"30 0 1 1 *", 0, utc(1969, 12, 31, 23, 0), utc(1970, 1, 1, 0, 30)},
      {"* * * * *", 0, std::numeric_limits<std::int64_t>::max() - 1000, std::nullopt},
      {"* * * * *", 60, std::numeric_limits<std::int64_t>::max() - 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cron(c.expr).next_after(c.t, c.offset), c.want) << c.expr << " at " << c.t;
  }
}

TEST(CronNextAfter, DayFieldsAndWeekdayNames) {
  // Restricted on both day fields: every 13th and every Friday of 2026.
  const CronExpr both = cron("0 0 13 * fri");
  std::int64_t t = utc(2025, 12, 31, 12);
  const std::int64_t end = utc(2027, 1, 1);
  int fired = 0;
  while (auto next = both.next_after(t, 0)) {
    if (*next >= end) break;
    const chr::sys_days sd{chr::days(*next / 86400000)};
    const bool friday = chr::weekday(sd) == chr::Friday;
    const bool thirteenth = chr::year_month_day(sd).day() == chr::day(13);
    EXPECT_TRUE(friday || thirteenth) << *next;
    ++fired;
    t = *next;
  }
  // 52 Fridays and 12 thirteenths, of which February, March and November fall on a Friday.
  EXPECT_EQ(fired, 52 + 12 - 3);

  std::vector<std::int64_t> sundays;
  for (std::string_view expr : {"0 0 * * 7", "0 0 * * 0", "0 0 * * SUN", "0 0 * * sun-sun"}) {
    const CronExpr c = cron(expr);
    EXPECT_EQ(c.days_of_week, 1U) << expr;
    std::vector<std::int64_t> seen;
    std::int64_t at = utc(2026, 1, 1);
    for (int i = 0; i < 5; ++i) seen.push_back(at = *c.next_after(at, 0));
    if (sundays.empty()) sundays = seen;
    EXPECT_EQ(seen, sundays) << expr;
  }
  EXPECT_EQ(sundays.front(), utc(2026, 1, 4));

  const CronExpr stepped = cron("5/15 * * * *");
  EXPECT_EQ(stepped.minutes, (1ULL << 5) | (1ULL << 20) | (1ULL << 35) | (1ULL << 50));
  EXPECT_EQ(cron("10-5 * * * *").minutes, 0b11111100000ULL);
  EXPECT_EQ(cron("* * * JAN,dec *").months, (1U << 1) | (1U << 12));
}

TEST(CronNextAfter, NeverFiringExpressionsGiveNoneAsTheBoundedSearchDoes) {
  for (std::string_view expr : {"0 0 30 2 *", "0 0 31 2,4 *", "* * 31 11 *"}) {
    const CronExpr c = cron(expr);
    EXPECT_EQ(c.next_after(0, 0), std::nullopt) << expr;
    EXPECT_EQ(stepwise_next_after(c, 0, 0), std::nullopt) << expr;
  }
}

// Random expressions and offsets against a plain scan of every minute of the next four years,
// and against the step-by-step search.
TEST(CronNextAfter, AgreesWithAMinuteScan) {
  std::mt19937_64 rng(20260101);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto field = [&](int lo, int hi) {
    switch (pick(0, 5)) {
      case 0:
      case 1:
        return std::string("*");
      case 2:
        return std::to_string(pick(lo, hi));
      case 3:
        return std::to_string(pick(lo, hi)) + "-" + std::to_string(pick(lo, hi));
      case 4:
        return "*/" + std::to_string(pick(1, 9));
      default:
        return std::to_string(pick(lo, hi)) + "," + std::to_string(pick(lo, hi)) + "/" +
               std::to_string(pick(1, 20));
    }
  };
  constexpr std::int64_t kFourYears = 4LL * 366 * 1440;
  for (int i = 0; i < 150; ++i) {
    const std::string text = field(0, 59) + " " + field(0, 23) + " " + field(1, 31) + " " +
                             field(1, 12) + " " + field(0, 7);
    const CronExpr c = cron(text);
    const std::int32_t offset = pick(-18 * 60, 18 * 60);
    const std::int64_t t =
        utc(pick(1960, 2200), 1, 1) + pick(0, 365 * 1440) * 60000LL + pick(0, 59999);
    std::optional<std::int64_t> scanned;
    const std::int64_t local = t + offset * 60000LL;
    std::int64_t m = (local >= 0 ? local / 60000 : (local - 59999) / 60000) + 1;
    for (std::int64_t k = 0; k < kFourYears; ++k, ++m) {
      if (matches(c, m)) {
        scanned = (m - offset) * 60000;
        break;
      }
    }
    const auto got = c.next_after(t, offset);
    if (scanned) {
      EXPECT_EQ(got, scanned) << text << " offset " << offset << " at " << t;
    } else if (got) {
      EXPECT_GT(*got, t + kFourYears * 60000) << text;
    }
    if (scanned) EXPECT_EQ(stepwise_next_after(c, t, offset), got) << text;
  }
}

TEST(CronParse, ErrorTexts) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"60 * * * *", "cron '60 * * * *': field '60' is outside 0..=59"},
      {"0 25 * * *", "cron '0 25 * * *': field '25' is outside 0..=23"},
      {"* * * *",
       "cron '* * * *' needs exactly 5 fields (minute hour day-of-month month day-of-week), got 4"},
      {"  * * * * * *  ",
       "cron '* * * * * *' needs exactly 5 fields (minute hour day-of-month month day-of-week), "
       "got 6"},
      {"*/0 * * * *", "cron '*/0 * * * *': field '*/0' has a zero step"},
      {"*/x * * * *", "cron '*/x * * * *': field '*/x' has a non-numeric step"},
      {"*/ * * * *", "cron '*/ * * * *': field '*/' has a non-numeric step"},
      {"*/-1 * * * *", "cron '*/-1 * * * *': field '*/-1' has a non-numeric step"},
      {"*/4294967296 * * * *",
       "cron '*/4294967296 * * * *': field '*/4294967296' has a "
       "non-numeric step"},
      {"0 0 * foo *", "cron '0 0 * foo *': field 'foo' is not a number or a known name"},
      {"1,,2 * * * *", "cron '1,,2 * * * *': field '1,,2' is not a number or a known name"},
      {"1, * * * *", "cron '1, * * * *': field '1,' is not a number or a known name"},
      {"-5 * * * *", "cron '-5 * * * *': field '-5' is not a number or a known name"},
      {"0 0 0 * *", "cron '0 0 0 * *': field '0' is outside 1..=31"},
      {"0 0 * * 8", "cron '0 0 * * 8': field '8' is outside 0..=7"},
      {"0 0 * * mon-x", "cron '0 0 * * mon-x': field 'mon-x' is not a number or a known name"},
  };
  for (const auto& [text, want] : cases) {
    auto got = CronExpr::parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().to_string(), "constraint violation: " + std::string(want));
  }
  EXPECT_TRUE(CronExpr::parse("+5 +1 * * *"));
  EXPECT_TRUE(CronExpr::parse("0 0 30 2 *"));
}

TEST(ParseTimezone, OffsetsAndRefusals) {
  const std::vector<std::pair<std::string_view, std::int32_t>> good = {
      {"", 0},        {"Z", 0},         {" UTC ", 0},     {"uTc", 0}, {"+02:00", 120}, {"+2", 120},
      {"+0530", 330}, {"-05:30", -330}, {"+18:00", 1080}, {"-0", 0},  {" +01:30 ", 90}};
  for (const auto& [text, want] : good) {
    auto got = parse_timezone(text);
    ASSERT_TRUE(got) << text << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << text;
  }
  for (std::string_view text : {"+19:00", "+05:60", "+", "-", "+-20:00", "+05:+30", "+053",
                                "+05:", "+:30", "+ab:00", "+99999999999", "+05:30:00"}) {
    auto got = parse_timezone(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().to_string(), "unsupported: timezone offset '" + std::string(text) +
                                           "' must look like '+02:00' or '-05:30'");
  }
  auto named = parse_timezone("Europe/Paris");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().to_string(),
            "unsupported: timezone 'Europe/Paris' is not supported \xE2\x80\x94 kvoril embeds no "
            "timezone database, so a named zone cannot be resolved (and would drift by an hour "
            "across DST). Use 'UTC' or a fixed offset like '+02:00'");
}

TEST(JobSchedule, IntervalsAndCron) {
  auto every = job_schedule("every", "1s", 0);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->next_after(5), 1005);
  EXPECT_EQ(every->next_after(std::numeric_limits<std::int64_t>::max() - 10), std::nullopt);
  EXPECT_EQ(job_schedule("every", "300000ms", 0)->interval()->ms, 300000);
  for (std::string_view zero : {"0", "0s", "-5m"}) {
    EXPECT_EQ(job_schedule("every", zero, 0).error().to_string(),
              "constraint violation: EVERY needs a positive duration")
        << zero;
  }
  EXPECT_EQ(job_schedule("every", "soon", 0).error().to_string(),
            "constraint violation: EVERY must be a duration like '24h' (ms/s/m/h/d/w) or integer "
            "ms, got 'soon'");
  auto c = job_schedule("cron", "0 9 * * *", 120);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cron()->offset_mins, 120);
  EXPECT_EQ(c->next_after(utc(2026, 1, 1)), utc(2026, 1, 1, 7));
  EXPECT_FALSE(job_schedule("CRON", "* *", 0));
}

}  // namespace
}  // namespace kvoril_engine::schedule
