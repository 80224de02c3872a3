/*
 * Answers SUGGEST by asking a live full-text index for terms near the input and turning its
 * findings into rows. suggest_cmd takes a const database: it finds the index, settles which column
 * to search, queries it and builds the result. suggest_cmd_mut commits that index's pending
 * changes and then runs the same path, so the order of its two steps decides what can be
 * suggested.
 */
#include "kvoril_engine/search/search_suggest.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_engine/search/search_layer.h"

namespace kvoril_engine::search {

namespace {

constexpr std::string_view kSeveralTextColumns =
    "SUGGEST needs COLUMN <col> when the index covers several text columns";

}  // namespace

exec::EResult<exec::QueryOutput> suggest_cmd(const exec::Database& db, const std::string& index,
                                             const std::string& input,
                                             const std::optional<std::string>& column,
                                             std::uint64_t limit) {
  const auto def = db.catalog().search_indexes.find(index);
  const SearchIndexes* state = search_state(db);
  // With no search state there is no map to search, so a default iterator stands in. It must not
  // be compared; the null test in the condition below comes first and short-circuits that.
  const auto live = state == nullptr ? decltype(state->live.end()){} : state->live.find(index);
  if (def == db.catalog().search_indexes.end() || state == nullptr || live == state->live.end()) {
    return std::unexpected(EngineError::index_not_found(index));
  }
  std::string name;
  if (column) {
    name = *column;
  } else {
    // Without COLUMN the field is worked out from the declared paths and options. Exactly one text
    // field is needed, since otherwise there is no single default.
    auto config =
        kvoril_fts::SearchIndexConfig::from_declaration(def->second.paths, def->second.options);
    if (!config) return std::unexpected(fts_error(config.error()));
    std::vector<const kvoril_fts::FieldConfig*> text_fields;
    for (const auto& f : config->fields) {
      if (f.field_type.is_text_kind()) text_fields.push_back(&f);
    }
    if (text_fields.size() != 1) {
      return std::unexpected(EngineError::type(std::string(kSeveralTextColumns)));
    }
    // Copied out because text_fields points into config, which ends with this block.
    name = text_fields.front()->name;
  }
  // Clamped so that a limit wider than size_t is cut to its maximum, not wrapped to a small
  // number.
  const auto capped = static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  auto found = live->second.index.suggest(name, input, capped);
  if (!found) return std::unexpected(fts_error(found.error()));
  result::ResultSet rs{{"input", "suggestion", "distance", "doc_freq"}, {}};
  rs.rows.reserve(found->size());
  for (auto& s : *found) {
    // doc_freq is unsigned while SQL integers are signed; clamping keeps a huge count from turning
    // negative.
    const auto freq = static_cast<std::int64_t>(
        std::min<std::uint64_t>(s.doc_freq, std::numeric_limits<std::int64_t>::max()));
    rs.rows.push_back({exec::Value::from_string(std::move(s.input)),
                       exec::Value::from_string(std::move(s.suggestion)),
                       exec::Value::from_int(s.distance), exec::Value::from_int(freq)});
  }
  return exec::QueryOutput::rows(std::move(rs));
}

exec::EResult<exec::QueryOutput> suggest_cmd_mut(exec::Database& db, const std::string& index,
                                                 const std::string& input,
                                                 const std::optional<std::string>& column,
                                                 std::uint64_t limit) {
  // A failed commit ends the command here, so no suggestions are given from the older state.
  KV_TRY(commit_index_if_dirty(db, index));
  return suggest_cmd(db, index, input, column, limit);
}

}  // namespace kvoril_engine::search
