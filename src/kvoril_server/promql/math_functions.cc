#include "kvoril_server/promql/math_functions.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kvoril_server::promql {

namespace {

// max and min where NaN wins and +0 is above -0.
double nan_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
double nan_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

std::int64_t whole_seconds(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
std::int64_t euclid_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct Civil {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// Proleptic Gregorian date of a day counted from 1970-01-01, by 400-year eras.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

double date_field(MathFn fn, double x) {
  std::int64_t s = whole_seconds(x);
  std::int64_t days = floor_div(s, 86400);
  switch (fn) {
    case MathFn::Minute:
      return static_cast<double>(euclid_mod(floor_div(s, 60), 60));
    case MathFn::Hour:
      return static_cast<double>(euclid_mod(floor_div(s, 3600), 24));
    case MathFn::DayOfWeek:
      return static_cast<double>(euclid_mod(days + 4, 7));
    default:
      break;
  }
  Civil c = civil_from_days(days);
  switch (fn) {
    case MathFn::DayOfMonth:
      return c.day;
    case MathFn::DayOfYear: {
      int doy = c.day;
      for (int m = 1; m < c.month; ++m) doy += days_in(c.year, m);
      return doy;
    }
    case MathFn::DaysInMonth:
      return days_in(c.year, c.month);
    case MathFn::Month:
      return c.month;
    default:
      return static_cast<double>(c.year);
  }
}

}  // namespace

double apply_math(MathFn fn, double p1, double p2, double x) {
  switch (fn) {
    case MathFn::Abs:
      return std::fabs(x);
    case MathFn::Ceil:
      return std::ceil(x);
    case MathFn::Floor:
      return std::floor(x);
    case MathFn::Sqrt:
      return std::sqrt(x);
    case MathFn::Exp:
      return std::exp(x);
    case MathFn::Ln:
      return std::log(x);
    case MathFn::Log2:
      return std::log2(x);
    case MathFn::Log10:
      return std::log10(x);
    case MathFn::Sgn:
      return x > 0 ? 1.0 : x < 0 ? -1.0 : x;
    case MathFn::Round: {
      // Halves go up (-2.5 to -2); a to_nearest of 0 gives NaN through 0 * Inf or Inf / Inf.
      double inverse = 1.0 / p1;
      return std::floor(x * inverse + 0.5) / inverse;
    }
    case MathFn::Clamp:
      // A lower bound above the upper one drops the element before this is reached.
      return nan_max(p1, nan_min(p2, x));
    case MathFn::ClampMin:
      return nan_max(p1, x);
    case MathFn::ClampMax:
      return nan_min(p1, x);
    default:
      return date_field(fn, x);
  }
}

}  // namespace kvoril_server::promql
