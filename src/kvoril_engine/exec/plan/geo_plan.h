#pragma once
// Geo cells and geo-scan planning: the key ranges of a geo index whose cells can meet the area of
// a filter's spatial condition. The ranges are a superset of the area; readers evaluate the exact
// condition on every candidate row.
//
// A cell code interleaves the quantised latitude (even bits) and longitude (odd bits); a cell of
// level k (even, 0 to 64) leaves its lowest k bits free. A geo index entry key is the code as 8
// bytes big-endian followed by the primary key, so codes [a, b] lie between the 8-byte forms of
// a (inclusive) and b + 1 (exclusive).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/plan/key_plan.h"

namespace kvoril_engine::exec {
class Database;
}  // namespace kvoril_engine::exec

namespace kvoril_engine::geo {

// Degrees; min_lon > max_lon: the box crosses the ±180° meridian.
struct BBox {
  double min_lat = 0;
  double min_lon = 0;
  double max_lat = 0;
  double max_lon = 0;

  static BBox around(double lat, double lon, double radius_m);
  bool operator==(const BBox&) const = default;
};

using CodeRange = std::pair<std::uint64_t, std::uint64_t>;  // both inclusive

// Cells covering the box, split depth first while the ranges emitted plus the cells pending
// stay below `max_ranges`, sorted and merged.
std::vector<CodeRange> cover_ranges(const BBox& box, std::size_t max_ranges);

}  // namespace kvoril_engine::geo

namespace kvoril_engine::exec {

struct GeoConjunct {
  std::string column;
  geo::BBox box;
};

struct GeoPlan {
  std::string index_name;
  std::vector<KeyRange> ranges;
};

// A constant Int, Float or Decimal expression as a float.
std::optional<double> const_f64(const Expr& e);
std::optional<GeoConjunct> geo_distance_bbox(const Expr& call, const Expr& radius);
std::optional<GeoConjunct> find_geo_conjunct(const Expr& filter);
std::optional<GeoPlan> plan_geo_scan(const Database& db, std::string_view table,
                                     const Expr* filter);

}  // namespace kvoril_engine::exec
