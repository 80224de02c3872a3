// The two renderers of a search index record.

#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/exec/ddl/ddl_render.h"

namespace kvoril_engine::catalog {

// Renders the definition's WITH clause through the exec layer and decides whether a column counts
// as covered, reading the definition's paths and options without changing them.
std::string SearchIndexDef::with_clause() const { return exec::search_with_clause(*this); }

bool SearchIndexDef::covers(std::string_view column) const {
  for (const auto& p : paths) {
    if (p == column) return true;
  }
  constexpr std::string_view kKeyword = ".keyword";
  if (column.size() >= kKeyword.size() && column.ends_with(kKeyword)) {
    const std::string_view base = column.substr(0, column.size() - kKeyword.size());
    bool indexed = false;
    for (const auto& p : paths) indexed = indexed || p == base;
    if (indexed) {
      // The last entry for a key wins: title.keyword set to "true" and later to "false" is not
      // covered by this branch.
      const std::string* last = nullptr;
      for (const auto& [key, value] : options) {
        if (key == column) last = &value;
      }
      if (last != nullptr && *last == "true") return true;
    }
  }
  for (const auto& [key, value] : options) {
    if (key.ends_with(".copy_to") && value == column) return true;
  }
  return false;
}

}  // namespace kvoril_engine::catalog
