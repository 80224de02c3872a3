#pragma once
// Pieces of _search that read one member of the request body.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kvoril_sql/select.h"

namespace kvoril_server::es {

// (field, descending) per sort key, in order. The fields whose entry names an "unmapped_type"
// are added to `unmapped`: a field no document holds sorts them as all missing.
using SortList = std::vector<std::pair<std::string, bool>>;
std::expected<SortList, std::string> parse_sort(const base::json::Value& sort,
                                                std::set<std::string>* unmapped = nullptr);

struct SourceSpec {
  bool enabled = true;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;

  static std::vector<std::string> list(const base::json::Value* v);
  bool keeps(std::string_view column) const;
};
SourceSpec source_spec(const base::json::Value& body);

// The first tag of a field's option, else of the shared highlight object.
std::optional<std::string> highlight_args(const base::json::Value* field_options,
                                          const base::json::Value& highlight,
                                          std::string_view option);

// The output item highlighting `field`, aliased "_es_hl_<field>".
kvoril_sql::ast::SelectItem highlight_item(const std::string& field,
                                           const base::json::Value* field_options,
                                           const base::json::Value& highlight);

std::expected<void, std::string> apply_search_after(kvoril_sql::ast::Select& hits,
                                                    const SortList& sort,
                                                    const base::json::Value& after,
                                                    const std::string& id_column);

// from + size beyond this is refused: deeper pages go through search_after.
inline constexpr std::uint64_t kMaxResultWindow = 10000;

}  // namespace kvoril_server::es
