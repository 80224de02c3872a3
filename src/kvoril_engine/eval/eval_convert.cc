/*
 * Turns a Value into epoch milliseconds, a double or a latitude and longitude pair, and measures
 * the distance between two points. A kind that a conversion does not accept comes back as an empty
 * optional, so callers decide whether that means an error or NULL. Points read their coordinates
 * through the double conversion, and millisecond reading sends Floats through the saturating cast.
 */
#include "kvoril_engine/eval/eval_convert.h"

#include <cmath>
#include <limits>

#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/eval/eval_text.h"

namespace kvoril_engine::eval {

std::int64_t saturate_to_i64(double f) {
  // Casting NaN or an out-of-range double to an integer is undefined, so all such inputs must
  // leave before the cast.
  if (std::isnan(f)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::optional<std::int64_t> as_int_ms(const Value& v) {
  if (const auto* i = v.get_int()) return *i;
  if (const auto* t = v.get_timestamp()) return *t;
  if (const auto* f = v.get_float()) return saturate_to_i64(*f);
  if (const auto* s = v.get_string()) return parse_iso8601_ms(trim_unicode_ws(*s));
  return std::nullopt;
}

std::optional<double> as_f64(const Value& v) {
  if (const auto* i = v.get_int()) return static_cast<double>(*i);
  if (const auto* f = v.get_float()) return *f;
  if (const auto* d = v.get_decimal()) return parse_f64(d->to_string());
  return std::nullopt;
}

std::optional<std::pair<double, double>> read_point(const Value& v) {
  if (const auto* doc = v.get_document()) {
    const Value* lat = doc->get("lat");
    if (lat == nullptr) return std::nullopt;
    const auto lat_f = as_f64(*lat);
    if (!lat_f) return std::nullopt;
    const Value* lon = doc->get("lon");
    if (lon == nullptr) lon = doc->get("lng");
    // "lng" is tried only when "lon" is absent; a "lon" that is present but not numeric gives no
    // point.
    if (lon == nullptr) return std::nullopt;
    const auto lon_f = as_f64(*lon);
    if (!lon_f) return std::nullopt;
    return std::pair{*lat_f, *lon_f};
  }
  if (const auto* arr = v.get_array()) {
    if (arr->size() != 2) return std::nullopt;
    const auto lat_f = as_f64((*arr)[0]);
    const auto lon_f = as_f64((*arr)[1]);
    if (!lat_f || !lon_f) return std::nullopt;
    return std::pair{*lat_f, *lon_f};
  }
  return std::nullopt;
}

double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double r = 0.017453292519943295;
  // Half-angle sines need no wrap at the date line: 179 and -179 differ by 358 degrees, whose half
  // has the same squared sine as 1 degree.
  const double s_lat = std::sin((lat2 - lat1) * r / 2);
  const double s_lon = std::sin((lon2 - lon1) * r / 2);
  const double a = s_lat * s_lat + std::cos(lat1 * r) * std::cos(lat2 * r) * s_lon * s_lon;
  return 12742000.0 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

}  // namespace kvoril_engine::eval
