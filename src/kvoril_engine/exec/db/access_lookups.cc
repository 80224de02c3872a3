/*
 * Gathers the footprint pairs of a procedure and of those it reaches through calls by walking the
 * catalog with an explicit stack.
 */
#include <set>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

std::optional<std::vector<std::pair<std::string, std::string>>> Database::procedure_footprint(
    std::string_view name, std::string_view database) const {
  const std::string start = names::qualify(database, name);
  if (catalog_.procedures.find(start) == catalog_.procedures.end()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::pair<std::string, std::string>> seen_pairs;
  std::set<std::string> visited;
  std::vector<std::string> stack{start};
  // Depth first; cycles of calls end at the visited set.
  while (!stack.empty()) {
    std::string proc = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(proc).second) continue;
    auto it = catalog_.procedures.find(proc);
    // Callees are looked up as stored, without qualify; one the catalog lacks adds nothing,
    // whereas an unknown start gives nullopt.
    if (it == catalog_.procedures.end()) continue;
    for (const auto& pair : it->second.footprint) {
      // The set drops duplicates while the vector keeps first-seen order.
      if (seen_pairs.insert(pair).second) out.push_back(pair);
    }
    const auto& calls = it->second.calls;
    // Pushed in reverse so that calls {a, b} pop a first, and what a reaches precedes b.
    for (auto c = calls.rbegin(); c != calls.rend(); ++c) stack.push_back(*c);
  }
  return out;
}

}  // namespace kvoril_engine::exec
