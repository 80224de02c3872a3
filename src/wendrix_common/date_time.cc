/*
 * Converts between RFC 3339 text, calendar fields and a signed 64-bit count of nanoseconds since
 * 1970 in UTC. Parsing checks the fields and keeps the offset apart; from_utc then subtracts the
 * offset and refuses instants that do not fit. Printing goes the other way, splitting the count
 * into days, seconds and a fraction. Both directions share a calendar whose year starts in March,
 * which puts the leap day last.
 */
#include "wendrix_common/date_time.h"

#include <cstdio>
#include <limits>

namespace wendrix_common {

namespace {

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year. 2000-02-29 becomes year 1999,
  // month index 11 and day 365 of that year, and ends up as day 11016.
  y -= m <= 2;
  // Shifting a negative year by 399 makes the division round down, so yoe stays within 0 to 399;
  // year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 becomes unsigned and the sum wraps back, so March is month 0 and February month 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing. For the last day of an era, 146096, they
  // leave 145999 and thus year 399, where a plain division by 365 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// A failed digits call may already have moved the position, so the caller has to give up then.
// literal moves only on a match, which lets alternatives be tried in turn. next does no range
// check and needs a successful peek_digit first.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool one_of(char a, char b) { return literal(a) || literal(b); }
  bool at_end() const { return pos_ == text_.size(); }
  bool peek_digit() const {
    return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  }
  char next() { return text_[pos_++]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<OffsetDateTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') ||
      !c.digits(2, day) || !c.one_of('T', 't') || !c.digits(2, hour) || !c.literal(':') ||
      !c.digits(2, minute) || !c.literal(':') || !c.digits(2, second)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month uses it as an index. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (c.literal('.')) {
    if (!c.peek_digit()) return std::nullopt;
    int count = 0;
    while (c.peek_digit()) {
      const int digit = c.next() - '0';
      // Digits after the ninth are read but dropped, so the fraction is cut and not rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(digit);
      ++count;
    }
    // Scales short fractions to nanoseconds: ".5" leaves 5, and eight more steps make it
    // 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  int offset = 0;
  if (!c.one_of('Z', 'z')) {
    int sign = 0;
    if (c.literal('+')) {
      sign = 1;
    } else if (c.literal('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int oh, om;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "-05:30" gives -19800 seconds; from_utc subtracts it, so 12:00 at that offset is 17:30 UTC.
    offset = sign * (oh * 3600 + om * 60);
  }
  // Trailing text makes the whole input invalid.
  if (!c.at_end()) return std::nullopt;
  return OffsetDateTime{year,
                        static_cast<std::uint8_t>(month),
                        static_cast<std::uint8_t>(day),
                        static_cast<std::uint8_t>(hour),
                        static_cast<std::uint8_t>(minute),
                        static_cast<std::uint8_t>(second),
                        nanos,
                        offset};
}

std::optional<DateTime> DateTime::from_utc(const OffsetDateTime& dt) {
  const std::int64_t days = days_from_civil(dt.year, dt.month, dt.day);
  // 128 bits hold the product for years whose nanoseconds exceed 64 bits, such as 9999, so the
  // range check below sees the true value.
  const __int128 seconds = static_cast<__int128>(days) * 86400 + dt.hour * 3600 + dt.minute * 60 +
                           dt.second - dt.offset_seconds;
  const __int128 nanos = seconds * 1000000000 + dt.nanosecond;
  if (nanos < std::numeric_limits<std::int64_t>::min() ||
      nanos > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return DateTime(static_cast<std::int64_t>(nanos));
}

DateTime DateTime::truncate(DateTimePrecision precision) const {
  std::int64_t unit = 1;
  switch (precision) {
    case DateTimePrecision::kSeconds:
      unit = 1000000000;
      break;
    case DateTimePrecision::kMilliseconds:
      unit = 1000000;
      break;
    case DateTimePrecision::kMicroseconds:
      unit = 1000;
      break;
    case DateTimePrecision::kNanoseconds:
      break;
  }
  // Integer division rounds toward zero: in seconds, 1.9 s becomes 1 s and -1.5 s becomes -1 s.
  return DateTime(nanos_ / unit * unit);
}

std::string DateTime::debug_string() const {
  std::int64_t secs = nanos_ / 1000000000;
  std::int64_t frac = nanos_ % 1000000000;
  // Remainders of negative counts are negative, so one unit is borrowed here and again for days. A
  // count of -1 prints as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  // A nonzero fraction has a nonzero digit, so trimming zeros stops before the point: ".500000000"
  // becomes ".5".
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out += 'Z';
  return out;
}

}  // namespace wendrix_common
