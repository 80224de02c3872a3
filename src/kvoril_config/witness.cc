#include <string>
#include <string_view>

#include "kvoril_config/config.h"

namespace kvoril_config {
namespace {

bool pattern_matches(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return !pattern.empty() && pattern == name;
}

}  // namespace

bool WitnessConfig::mirrors_table(std::string_view database, std::string_view table) const {
  std::string qualified;
  qualified.reserve(database.size() + 1 + table.size());
  qualified.append(database).append(".").append(table);
  if (!tables.empty()) {
    bool admitted = false;
    for (const auto& pattern : tables) {
      if (pattern_matches(pattern, qualified)) {
        admitted = true;
        break;
      }
    }
    if (!admitted) return false;
  }
  for (const auto& pattern : exclude_tables) {
    if (pattern_matches(pattern, qualified)) return false;
  }
  return true;
}

}  // namespace kvoril_config
