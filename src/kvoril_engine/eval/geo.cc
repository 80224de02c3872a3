/*
 * Converts text such as "5km" to metres by splitting it at the first ASCII letter, parsing the
 * front as a number and looking the rest up in a table of factors.
 */
#include "kvoril_engine/eval/geo.h"

#include <cmath>
#include <string>

#include "kvoril_engine/eval/eval_text.h"

namespace kvoril_engine::geo {

namespace {

struct Unit {
  std::string_view name;
  double factor;
};

// Names are lowercase because the unit is lowercased before the lookup. The empty name makes a
// bare number mean metres.
constexpr Unit kUnits[] = {
    {"", 1},
    {"m", 1},
    {"meter", 1},
    {"meters", 1},
    {"km", 1000},
    {"kilometer", 1000},
    {"kilometers", 1000},
    {"cm", 0.01},
    {"centimeter", 0.01},
    {"centimeters", 0.01},
    {"mm", 0.001},
    {"millimeter", 0.001},
    {"millimeters", 0.001},
    {"mi", 1609.344},
    {"mile", 1609.344},
    {"miles", 1609.344},
    {"yd", 0.9144},
    {"yard", 0.9144},
    {"yards", 0.9144},
    {"ft", 0.3048},
    {"feet", 0.3048},
    {"foot", 0.3048},
    {"in", 0.0254},
    {"inch", 0.0254},
    {"inches", 0.0254},
    {"nm", 1852},
    {"nmi", 1852},
    {"nauticalmile", 1852},
    {"nauticalmiles", 1852},
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// An exponent's "e" also ends the number: "1e3m" splits into "1" and "e3m", which matches no unit.
std::optional<double> parse_distance_m(std::string_view text) {
  text = eval::trim_unicode_ws(text);
  std::size_t split = 0;
  while (split < text.size() && !is_ascii_letter(text[split])) ++split;
  const auto number = eval::parse_f64(eval::trim_unicode_ws(text.substr(0, split)));
  if (!number) return std::nullopt;
  std::string unit(eval::trim_unicode_ws(text.substr(split)));
  for (char& c : unit) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    const double metres = *number * u.factor;
    // Also catches negative zero, which compares equal to 0 and is returned as plain 0.0.
    if (metres == 0) return 0.0;
    // Negative distances and products that overflow to infinity yield no value.
    if (std::isfinite(metres) && metres > 0) return metres;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kvoril_engine::geo
