// Table lookups and placement.

#include "kvoril_engine/exec/db/table_lookup.h"

#include <array>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::exec {

// open_internal_table passes the same location to open_engine a second time as "tables/" + name,
// so the two spellings have to stay in step.
std::filesystem::path table_dir(const std::filesystem::path& data_dir, std::string_view name) {
  return data_dir / "tables" / std::string(name);
}

std::filesystem::path index_dir(const std::filesystem::path& data_dir, std::string_view name) {
  return data_dir / "indexes" / std::string(name);
}

bool is_system_table(std::string_view stored) {
  // The count has to match the list: a larger one would leave empty entries at the end, and an
  // empty name would then pass as a system table.
  static constexpr std::array<std::string_view, 8> kSystem = {
      "drivers",      "metrics",      "witnesses",         "node_stats",
      "cluster_meta", "node_aliases", "witness_gc_config", "witness_sync_state"};
  for (auto s : kSystem)
    if (s == stored) return true;
  return false;
}

EResult<const catalog::TableDef*> Database::table_def(std::string_view name) const {
  auto it = catalog().tables.find(std::string(name));
  if (it == catalog().tables.end()) {
    return std::unexpected(EngineError::table_not_found(std::string(name)));
  }
  // Points into the catalog, so it is good only as long as that entry stays there.
  return &it->second;
}

Hlc Database::table_incarnation(std::string_view name) const {
  auto it = catalog().tables.find(std::string(name));
  // An unknown table gives a default Hlc, not an error.
  return it == catalog().tables.end() ? Hlc{} : it->second.incarnation;
}

EResult<std::vector<std::string>> Database::table_primary_key(std::string_view name) const {
  const catalog::TableDef* def = KV_TRY(table_def(name));
  return def->primary_key;
}

// Three answers: empty for an unknown table, otherwise its memory flag. Testing the optional
// itself only tells whether the table exists.
std::optional<bool> Database::table_is_memory(std::string_view name) const {
  auto it = catalog().tables.find(std::string(name));
  if (it == catalog().tables.end()) return std::nullopt;
  return it->second.memory;
}

std::uint64_t Database::table_distribute_cols(std::string_view name) const {
  // 0 can mean a name with the index prefix, an unknown table or a table without distribution
  // columns; callers cannot tell these apart.
  if (names::split(name).second.starts_with(kGidxPrefix)) return 0;
  auto it = catalog().tables.find(std::string(name));
  if (it == catalog().tables.end()) return 0;
  return it->second.distribute_by.size();
}

Placement Database::table_placement(std::string_view name) const {
  auto [db, base] = names::split(name);
  std::string owner(name);
  if (base.size() >= kGidxPrefix.size() && base.starts_with(kGidxPrefix)) {
    // A global index's entries are placed with the rows of the table it indexes.
    std::string index = names::qualify(db, base.substr(kGidxPrefix.size()));
    // The prefix is cut off and the rest looked up as an index of the same database; the table
    // that index names then replaces the entry name as owner. An unknown or non-global index gives
    // an empty placement.
    auto ix = catalog().indexes.find(index);
    if (ix == catalog().indexes.end() || !ix->second.global) return {};
    owner = ix->second.table;
  }
  auto it = catalog().tables.find(owner);
  if (it == catalog().tables.end()) return {};
  Placement p{{it->second.replication, it->second.pinned_nodes}, std::nullopt};
  if (const auto& prev = it->second.prev_placement) {
    p.previous = PlacementPair{prev->replication, prev->pinned_nodes};
  }
  return p;
}

std::vector<std::string> Database::tables_pinning(std::string_view member) const {
  std::vector<std::string> out;
  auto holds = [&](const std::vector<std::string>& nodes) {
    for (const auto& n : nodes)
      if (n == member) return true;
    return false;
  };
  for (const auto& [name, def] : catalog().tables) {
    // The previous placement counts as well, so a table that has one is still listed for a member
    // only its old pins name. A member in both lists adds the table once.
    if (holds(def.pinned_nodes) ||
        (def.prev_placement && holds(def.prev_placement->pinned_nodes))) {
      out.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> Database::persistent_table_names() const {
  std::vector<std::string> out;
  for (const auto& [name, def] : catalog().tables)
    if (!def.memory) out.push_back(name);
  return out;
}

EResult<void> Database::open_internal_table(const std::string& name,
                                            std::vector<std::string> primary_key,
                                            std::optional<std::int64_t> ttl_ms) {
  if (!tables_.contains(name)) {
    // The right side of an assignment is evaluated first, so a failed open returns before
    // tables_[name] can create an empty entry.
    tables_[name] = KV_TRY(open_engine(table_dir(data_dir_, name), "tables/" + name, false));
  }
  // Built afresh on every call, even if the engine was already open: a second call without a ttl
  // drops the one set by the first.
  catalog::TableDef def;
  def.primary_key = std::move(primary_key);
  def.ttl_ms = ttl_ms;
  catalog_mut().tables[name] = std::move(def);
  return {};
}

}  // namespace kvoril_engine::exec
