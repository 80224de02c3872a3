// SHOW CREATE TABLE, SHOW TABLES and SHOW INDEXES: answered from the catalog alone.

#include "kvoril_engine/exec/ddl/show_catalog.h"

#include <algorithm>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ddl/ddl_render.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

// The stored name is the database and the object joined by a separator, so "shop\x1forders" gives
// "orders" and an unprefixed "a" stays "a".
std::string bare(std::string_view stored) { return std::string(names::split(stored).second); }

bool in_database(std::string_view stored, std::string_view database) {
  return names::split(stored).first == database;
}

// The separator goes before each item but the first, so an empty list gives an empty string and
// {"id", "k"} with ", " gives "id, k".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Side tables that index maintenance keeps beside user tables.
bool is_hidden_side_table(std::string_view stored) {
  // Matching on the part after the database catches a side table whichever database its stored
  // name carries.
  const std::string_view b = names::split(stored).second;
  // Only the full prefix hides a table: a user table named "__toast_" is still listed, while
  // "__toast__b" is not.
  return b.starts_with(kGidxPrefix) || b.starts_with(kUniqPrefix) || b.starts_with(kToastPrefix) ||
         b == kTxnlogName;
}

std::string ts_key_text(const catalog::TsTableDef& def) {
  std::string out = joined(def.series_key, ", ");
  // The time column is not part of series_key, so it is added as the last key column: a series key
  // of host reads "host, ts".
  return out + ", ts";
}

// Rows arrive map by map, tables before time series, so one sort over the first cell is what
// merges them into a single name order. Each row must have at least one cell.
void sort_by_first(std::vector<std::vector<Value>>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a[0].total_cmp(b[0]) < 0; });
}

std::string search_analyzer(const catalog::SearchIndexDef& def) {
  std::string out = "standard";
  for (const auto& [k, v] : def.options)
    if (k == "analyzer") out = v;
  return out;
}

}  // namespace

// Takes a stored name and returns one statement per row: the table first, then its secondary,
// vector, search and geo indexes, so that replaying the rows in order creates the table before
// anything that refers to it. The rendered statements use bare names.
EResult<result::ResultSet> show_create_table(const Database& db, std::string_view table) {
  const std::string stored(table);
  const std::string name = bare(stored);
  result::ResultSet rs;
  rs.columns = {"statement"};
  auto add = [&](std::string text) { rs.rows.push_back({Value::from_string(std::move(text))}); };
  if (auto t = db.catalog().tables.find(stored); t != db.catalog().tables.end()) {
    add(table_create_ddl(name, t->second, TableDdlForm::kShow));
  } else if (auto ts = db.catalog().timeseries.find(stored); ts != db.catalog().timeseries.end()) {
    if (!ts->second.rollup_of) {
      add(ts_create_ddl(name, ts->second));
    } else {
      // A rollup's own definition names only its parent; the bucket width sits in the parent's
      // rollup list, under the rollup's stored name. It stays 0 if the parent or the entry is not
      // found.
      std::int64_t bucket = 0;
      if (auto p = db.catalog().timeseries.find(*ts->second.rollup_of);
          p != db.catalog().timeseries.end()) {
        for (const auto& r : p->second.rollups)
          if (r.name == stored) bucket = r.bucket_ms;
      }
      add(rollup_create_ddl(name, bare(*ts->second.rollup_of), bucket, ts->second.retention_ms));
    }
  } else {
    return std::unexpected(EngineError::table_not_found(stored));
  }
  // An index refers to its table by stored name, so the comparison uses that and not the bare
  // name; otherwise equally named tables in two databases would show each other's indexes.
  for (const auto& [n, def] : db.catalog().indexes)
    if (def.table == stored) add(index_show_ddl(bare(n), name, def));
  for (const auto& [n, def] : db.catalog().vector_indexes)
    if (def.table == stored) add(vector_index_create_ddl(bare(n), name, def, false));
  for (const auto& [n, def] : db.catalog().search_indexes)
    if (def.table == stored) add(search_index_create_ddl(bare(n), name, def, false));
  for (const auto& [n, def] : db.catalog().geo_indexes)
    if (def.table == stored) add(geo_index_create_ddl(bare(n), name, def, false));
  return rs;
}

result::ResultSet show_tables_in(const Database& db, std::string_view database) {
  result::ResultSet rs;
  rs.columns = {"table", "primary_key", "replication", "nodes", "witness", "transition", "kind"};
  for (const auto& [n, def] : db.catalog().tables) {
    if (!in_database(n, database) || is_hidden_side_table(n)) continue;
    // An explicit replication count wins, then the number of pinned nodes, else null: nodes n1 and
    // n2 without a count give 2, replication = 3 gives 3.
    Value replication = Value::null();
    if (def.replication) {
      replication = Value::from_int(*def.replication);
    } else if (!def.pinned_nodes.empty()) {
      replication = Value::from_int(static_cast<std::int64_t>(def.pinned_nodes.size()));
    }
    // Cells are positional and must keep the order of rs.columns. The transition cell is true
    // while the definition still holds a previous placement.
    rs.rows.push_back({Value::from_string(bare(n)),
                       Value::from_string(joined(def.primary_key, ", ")), std::move(replication),
                       def.pinned_nodes.empty() ? Value::null()
                                                : Value::from_string(joined(def.pinned_nodes, ",")),
                       Value::from_bool(def.witness),
                       Value::from_bool(def.prev_placement.has_value()),
                       Value::from_string("row")});
  }
  for (const auto& [n, def] : db.catalog().timeseries) {
    if (!in_database(n, database)) continue;
    // Replication, nodes, witness and transition are constants here, filling the columns that only
    // row tables take from their definition.
    rs.rows.push_back({Value::from_string(bare(n)), Value::from_string(ts_key_text(def)),
                       Value::null(), Value::null(), Value::from_bool(true),
                       Value::from_bool(false),
                       Value::from_string(def.rollup_of ? "rollup" : "timeseries")});
  }
  sort_by_first(rs.rows);
  return rs;
}

result::ResultSet show_tables(const Database& db) {
  result::ResultSet rs;
  rs.columns = {"table", "primary_key"};
  for (const auto& [n, def] : db.catalog().tables) {
    if (is_hidden_side_table(n)) continue;
    // The name keeps its database prefix, because rows of different databases share this list and
    // bare names could not be told apart.
    rs.rows.push_back({Value::from_string(n), Value::from_string(joined(def.primary_key, ", "))});
  }
  for (const auto& [n, def] : db.catalog().timeseries) {
    rs.rows.push_back({Value::from_string(n), Value::from_string(ts_key_text(def))});
  }
  sort_by_first(rs.rows);
  return rs;
}

namespace {

// The optional database decides two things at once: given, it filters the rows and shortens the
// names; absent, every index is listed under its stored name.
result::ResultSet indexes_result(const Database& db,
                                 const std::optional<std::string_view> database) {
  const catalog::Catalog& cat = db.catalog();
  result::ResultSet rs;
  rs.columns = {"index", "table", "kind", "columns", "local", "definition"};
  auto shown = [&](const std::string& stored) { return database ? bare(stored) : stored; };
  auto add = [&](const std::string& n, const std::string& table, std::string kind,
                 std::string columns, IndexKind health, std::string definition) {
    // The filter looks at the index's name, not the table's.
    if (database && !in_database(n, *database)) return;
    rs.rows.push_back({Value::from_string(shown(n)), Value::from_string(shown(table)),
                       Value::from_string(std::move(kind)), Value::from_string(std::move(columns)),
                       Value::from_string(std::string(db.index_local_health(n, health))),
                       Value::from_string(std::move(definition))});
  };
  for (const auto& [n, def] : cat.indexes) {
    // Uniqueness is not part of the kind: a unique index reads "secondary" and shows UNIQUE only
    // in its definition.
    std::string kind = def.global ? "global" : "secondary";
    if (def.building) kind += " (building)";
    add(n, def.table, std::move(kind), joined(def.paths, ", "), IndexKind::kSecondary,
        index_create_ddl(bare(n), bare(def.table), def));
  }
  for (const auto& [n, def] : cat.vector_indexes) {
    // A metric m with 3 dimensions reads "vector(m, dim=3)".
    add(n, def.table, "vector(" + def.metric + ", dim=" + std::to_string(def.dim) + ")", def.path,
        IndexKind::kVector, vector_index_create_ddl(bare(n), bare(def.table), def, true));
  }
  for (const auto& [n, def] : cat.search_indexes) {
    add(n, def.table, "search(" + search_analyzer(def) + ")", joined(def.paths, ", "),
        IndexKind::kSearch, search_index_create_ddl(bare(n), bare(def.table), def, true));
  }
  for (const auto& [n, def] : cat.geo_indexes) {
    add(n, def.table, "geo", def.path, IndexKind::kGeo,
        geo_index_create_ddl(bare(n), bare(def.table), def, true));
  }
  // The rows were appended kind by kind; sorting by name interleaves them. as_string fits because
  // add builds the first cell from a string.
  std::stable_sort(rs.rows.begin(), rs.rows.end(), [](const auto& a, const auto& b) {
    return a[0].as_string() < b[0].as_string();
  });
  return rs;
}

}  // namespace

result::ResultSet show_indexes_in(const Database& db, std::string_view database) {
  return indexes_result(db, database);
}

result::ResultSet show_indexes(const Database& db) { return indexes_result(db, std::nullopt); }

}  // namespace kvoril_engine::exec
