/*
 * Turns a geo predicate in a WHERE clause into key ranges to scan on a geo index. plan_geo_scan
 * looks for a usable geo_distance or geo_bbox term, reduces it to a latitude/longitude box, picks
 * an index on that column and has cover_ranges split the box into runs of cell codes, which become
 * big-endian key ranges. A cell code interleaves the two coordinates, latitude in the even bits
 * and longitude in the odd ones, so a square cell is one contiguous run of codes. Runs may reach
 * beyond the box, so scanned rows are candidates only. An empty optional at any step means no geo
 * plan.
 */
#include "kvoril_engine/exec/plan/geo_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::geo {
namespace {

constexpr double kMetresPerDegree = 111320.0;
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// Packs the bits at even positions into the low 32 by halving the gaps at each step: 0b0101
// becomes 0b0011, which is 3.
std::uint32_t even_bits(std::uint64_t code) {
  std::uint64_t x = code & 0x5555555555555555ULL;
  x = (x | x >> 1) & 0x3333333333333333ULL;
  x = (x | x >> 2) & 0x0F0F0F0F0F0F0F0FULL;
  x = (x | x >> 4) & 0x00FF00FF00FF00FFULL;
  x = (x | x >> 8) & 0x0000FFFF0000FFFFULL;
  x = (x | x >> 16) & 0x00000000FFFFFFFFULL;
  return static_cast<std::uint32_t>(x);
}

// The writer's own quantisation, read back out of its cell code.
std::uint32_t q_lat(double lat) { return even_bits(exec::geo_cell_code(lat, -180.0)); }
// The shift moves the longitude bits to even positions; the latitude passed here is arbitrary,
// since its bits are masked away.
std::uint32_t q_lon(double lon) { return even_bits(exec::geo_cell_code(-90.0, lon) >> 1); }

}  // namespace

// A box over the antimeridian comes back with min_lon greater than max_lon: centre 179.5 with a
// half-width of 1 gives 178.5 to -179.5. Callers must split such a box before covering it.
BBox BBox::around(double lat, double lon, double radius_m) {
  BBox b;
  const double dlat = radius_m / kMetresPerDegree;
  b.min_lat = std::max(lat - dlat, -90.0);
  b.max_lat = std::min(lat + dlat, 90.0);
  const double c = std::fabs(std::cos(lat * M_PI / 180.0));
  b.min_lon = -180.0;
  b.max_lon = 180.0;
  // Near a pole the cosine approaches zero and the division below would blow up, so the full
  // longitude circle is kept.
  if (c < 1e-6) return b;
  const double dlon = std::min(radius_m / (c * kMetresPerDegree), 360.0);
  if (dlon >= 180.0) return b;
  auto wrap = [](double x) { return x < -180.0 ? x + 360.0 : x > 180.0 ? x - 360.0 : x; };
  b.min_lon = wrap(lon - dlon);
  b.max_lon = wrap(lon + dlon);
  return b;
}

// Walks a quadtree from the whole code space, dropping cells outside the box and splitting those
// that straddle its edge. Needs min_lon <= max_lon.
std::vector<CodeRange> cover_ranges(const BBox& box, std::size_t max_ranges) {
  const std::uint64_t lat0 = q_lat(box.min_lat), lat1 = q_lat(box.max_lat);
  const std::uint64_t lon0 = q_lon(box.min_lon), lon1 = q_lon(box.max_lon);
  std::vector<CodeRange> out;
  std::vector<std::pair<std::uint64_t, int>> stack{{0, 64}};  // (code, level)
  while (!stack.empty()) {
    auto [code, level] = stack.back();
    stack.pop_back();
    const std::uint64_t lat = even_bits(code), lon = even_bits(code >> 1);
    // Cell side minus one, in quantised steps: level 4 leaves two free bits per axis, so w is 3.
    const std::uint64_t w = level == 64 ? 0xFFFFFFFFULL : (1ULL << (level / 2)) - 1;
    if (lat + w < lat0 || lat > lat1 || lon + w < lon0 || lon > lon1) continue;
    const bool inside = lat >= lat0 && lat + w <= lat1 && lon >= lon0 && lon + w <= lon1;
    auto emit = [&] {
      // Shifting a 64-bit value by 64 is undefined, so the whole space is a separate case.
      if (level == 64) {
        out.emplace_back(0, kAll);
      } else {
        out.emplace_back(code, code | ((1ULL << level) - 1));
      }
    };
    // Once the budget is used up, a straddling cell is taken whole, which widens the scan but
    // loses nothing. Four children may be pushed with one slot left, so a limit of 32 can give 35
    // ranges before merging.
    if (inside || level == 0 || out.size() + stack.size() >= max_ranges) {
      emit();
      continue;
    }
    const int child = level - 2;
    for (std::uint64_t c = 0; c < 4; ++c) stack.emplace_back(code + (c << child), child);
  }
  // The stack visits the highest child first, so ranges arrive out of order and merging needs them
  // sorted.
  std::sort(out.begin(), out.end());
  std::vector<CodeRange> merged;
  for (const auto& r : out) {
    if (!merged.empty()) {
      // Adding one to the top code would wrap to zero, hence the clamp. Adjacent runs such as 0-15
      // and 16-31 join into 0-31.
      const std::uint64_t next = merged.back().second == kAll ? kAll : merged.back().second + 1;
      if (r.first <= next) {
        merged.back().second = std::max(merged.back().second, r.second);
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

}  // namespace kvoril_engine::geo

namespace kvoril_engine::exec {
namespace {

constexpr std::size_t kMaxCoverRanges = 32;

// Most significant byte first, so comparing the bytes orders keys as the numbers are ordered.
Bytes be64(std::uint64_t x) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(x >> (56 - 8 * i));
  return out;
}

// A parameter names no column, so it has to be refused separately.
bool is_const(const Expr& e) {
  std::vector<std::string> cols;
  collect_filter_columns(e, cols);
  return cols.empty() && !e.is<Expr::Parameter>();
}

}  // namespace

std::optional<double> const_f64(const Expr& e) {
  const Document empty;
  auto v = eval::eval(e, empty);
  if (!v) return std::nullopt;
  if (const auto* i = v->get_int()) return static_cast<double>(*i);
  if (const auto* f = v->get_float()) return *f;
  if (const auto* d = v->get_decimal()) {
    const std::string text = d->to_string();
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return x;
  }
  return std::nullopt;
}

std::optional<GeoConjunct> geo_distance_bbox(const Expr& call, const Expr& radius) {
  const auto* f = call.get_if<Expr::Func>();
  if (f == nullptr || f->name != "geo_distance" || f->args.size() != 3) return std::nullopt;
  const auto* col = f->args[0].get_if<Expr::Column>();
  if (col == nullptr || !is_const(f->args[1]) || !is_const(f->args[2]) || !is_const(radius)) {
    return std::nullopt;
  }
  auto lat = const_f64(f->args[1]), lon = const_f64(f->args[2]), r = const_f64(radius);
  // A negative, infinite or NaN radius gives no box, and so no geo plan.
  if (!lat || !lon || !r || !std::isfinite(*r) || *r < 0) return std::nullopt;
  return GeoConjunct{col->name, geo::BBox::around(*lat, *lon, *r)};
}

std::optional<GeoConjunct> find_geo_conjunct(const Expr& filter) {
  if (const auto* b = filter.get_if<Expr::Binary>()) {
    if (b->op == BinaryOp::And) {
      // One side of an AND is enough, since it alone bounds the result; the left is preferred. OR
      // is not entered, because rows could match through its other side.
      if (auto g = find_geo_conjunct(*b->left)) return g;
      return find_geo_conjunct(*b->right);
    }
    if (b->op == BinaryOp::Lt || b->op == BinaryOp::LtEq)
      return geo_distance_bbox(*b->left, *b->right);
    // Handles the mirrored form, 500 > geo_distance(...). In geo_distance(...) > 500 the number
    // lands in the call position and is rejected.
    if (b->op == BinaryOp::Gt || b->op == BinaryOp::GtEq)
      return geo_distance_bbox(*b->right, *b->left);
    return std::nullopt;
  }
  const auto* f = filter.get_if<Expr::Func>();
  if (f == nullptr || f->name != "geo_bbox" || f->args.size() != 5) return std::nullopt;
  const auto* col = f->args[0].get_if<Expr::Column>();
  if (col == nullptr) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    if (!is_const(f->args[i + 1])) return std::nullopt;
    auto x = const_f64(f->args[i + 1]);
    if (!x) return std::nullopt;
    v[i] = *x;
  }
  // Reversed latitudes are refused, while reversed longitudes are kept as a box over the
  // antimeridian.
  if (v[0] > v[2]) return std::nullopt;
  return GeoConjunct{col->name, geo::BBox{v[0], v[1], v[2], v[3]}};
}

std::optional<GeoPlan> plan_geo_scan(const Database& db, std::string_view table,
                                     const Expr* filter) {
  if (filter == nullptr) return std::nullopt;
  auto conj = find_geo_conjunct(*filter);
  if (!conj) return std::nullopt;
  const std::string* index = nullptr;
  for (const auto& [name, def] : db.catalog().geo_indexes) {
    // An index still being built is passed over.
    if (def.table == table && !def.building && def.path == conj->column) {
      index = &name;
      break;
    }
  }
  if (index == nullptr) return std::nullopt;
  std::vector<geo::CodeRange> codes;
  geo::BBox box = conj->box;
  // Splits at the antimeridian: 178.5 to -179.5 becomes 178.5 to 180 and -180 to -179.5, each with
  // its own range budget.
  if (box.min_lon > box.max_lon) {
    codes = geo::cover_ranges({box.min_lat, box.min_lon, box.max_lat, 180.0}, kMaxCoverRanges);
    auto more = geo::cover_ranges({box.min_lat, -180.0, box.max_lat, box.max_lon}, kMaxCoverRanges);
    codes.insert(codes.end(), more.begin(), more.end());
  } else {
    codes = geo::cover_ranges(box, kMaxCoverRanges);
  }
  GeoPlan plan{*index, {}};
  for (const auto& [a, b] : codes) {
    KeyRange r{be64(a), std::nullopt};
    // Code runs include their end but the key's upper bound is exclusive, hence b + 1. For the
    // highest code that would overflow, so the range stays open.
    if (b != std::numeric_limits<std::uint64_t>::max()) r.upper = be64(b + 1);
    plan.ranges.push_back(std::move(r));
  }
  return plan;
}

}  // namespace kvoril_engine::exec
