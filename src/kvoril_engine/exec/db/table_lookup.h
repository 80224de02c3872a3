#pragma once
// Storage directories of tables and indexes, and the fixed system tables.

#include <filesystem>
#include <string_view>

namespace kvoril_engine::exec {

// <data_dir>/tables/<stored name> and <data_dir>/indexes/<stored name>; the stored name is used
// as it is, U+001F included.
std::filesystem::path table_dir(const std::filesystem::path& data_dir, std::string_view name);
std::filesystem::path index_dir(const std::filesystem::path& data_dir, std::string_view name);

// True for "drivers", "metrics", "witnesses", "node_stats", "cluster_meta", "node_aliases",
// "witness_gc_config" and "witness_sync_state" exactly (database "default" only).
bool is_system_table(std::string_view stored);

}  // namespace kvoril_engine::exec
