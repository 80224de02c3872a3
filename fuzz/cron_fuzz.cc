// Cron expressions and timezone offsets as a client writes them in CREATE JOB. Input: the
// expression, then after a line feed the timezone text, then eight bytes of a time. An accepted
// expression parses again from its own text to the same sets, and its next firing time is a
// whole local minute after the time that the expression matches, the minute before it not.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_engine/schedule/schedule.h"

namespace {

namespace chr = std::chrono;
using kvoril_engine::schedule::CronExpr;

bool matches(const CronExpr& c, std::int64_t local_minute) {
  const std::int64_t day = local_minute >= 0 ? local_minute / 1440 : (local_minute - 1439) / 1440;
  const std::int64_t r = local_minute - day * 1440;
  const chr::sys_days sd{chr::days(day)};
  const chr::year_month_day ymd(sd);
  const unsigned wd = chr::weekday(sd).c_encoding();
  const bool by_dom = (c.days_of_month & (1U << static_cast<unsigned>(ymd.day()))) != 0;
  const bool by_dow = (c.days_of_week & (1U << wd)) != 0;
  bool day_ok = true;
  if (!c.day_of_month_is_star && !c.day_of_week_is_star) day_ok = by_dom || by_dow;
  if (c.day_of_month_is_star && !c.day_of_week_is_star) day_ok = by_dow;
  if (!c.day_of_month_is_star && c.day_of_week_is_star) day_ok = by_dom;
  return (c.months & (1U << static_cast<unsigned>(ymd.month()))) != 0 && day_ok &&
         (c.hours & (1U << (r / 60))) != 0 && (c.minutes & (1ULL << (r % 60))) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kvoril_fuzz::as_text({data, size}));
  const std::size_t line = text.find('\n');
  const std::string expr = text.substr(0, line);
  std::string zone;
  std::int64_t t = 0;
  if (line != std::string::npos) {
    const std::string rest = text.substr(line + 1);
    zone = rest.substr(0, rest.size() >= 8 ? rest.size() - 8 : 0);
    if (rest.size() >= 8) {
      kvoril_fuzz::Input in(reinterpret_cast<const std::uint8_t*>(rest.data()) + rest.size() - 8,
                            8);
      t = static_cast<std::int64_t>(in.u64());
    }
  }

  std::int32_t offset = 0;
  if (auto tz = kvoril_engine::schedule::parse_timezone(zone)) {
    offset = *tz;
    FUZZ_CHECK(offset >= -(18 * 60 + 59) && offset <= 18 * 60 + 59, "offset out of range: " + zone);
  }
  auto c = CronExpr::parse(expr);
  if (!c) return 0;
  auto again = CronExpr::parse(c->text);
  FUZZ_CHECK(again && *again == *c, "an expression does not parse again to itself: " + expr);

  // Times the calendar check can follow: about 1685 to 2285.
  constexpr std::int64_t kSpan = 600LL * 365 * 86400000;
  const std::int64_t near =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(t) % static_cast<std::uint64_t>(kSpan)) -
      kSpan / 2;
  if (auto next = c->next_after(near, offset)) {
    FUZZ_CHECK(*next > near, "not after the time: " + expr);
    const std::int64_t local = *next + offset * 60000LL;
    FUZZ_CHECK(local % 60000 == 0, "not a whole minute: " + expr);
    FUZZ_CHECK(matches(*c, local / 60000), "the answer does not match: " + expr);
    if (*next - 60000 > near) {
      FUZZ_CHECK(!matches(*c, local / 60000 - 1), "an earlier minute matches: " + expr);
    }
  }
  // Any time at all, the ends of the time line included: an answer or none, never a fault.
  if (auto far = c->next_after(t, offset)) FUZZ_CHECK(*far > t, "not after the time: " + expr);
  return 0;
}
