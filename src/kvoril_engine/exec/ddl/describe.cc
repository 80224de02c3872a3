// DESCRIBE and DESCRIBE FULL: the catalog's view of a table's columns, and the value kinds its
// stored rows hold.

#include "kvoril_engine/exec/ddl/describe.h"

#include <array>
#include <limits>

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/read/key_scan.h"

namespace kvoril_engine::exec {
namespace {

// Answers both statements from the catalog, and for the full form adds the kinds found in stored
// documents. describe_catalog is the shared first step: it resolves the table or fails, then
// yields the key columns in key order and a map from column to index labels. describe lays that
// out as rows, while describe_full merges in what scan_field_types collects from the table's
// engine. An exact scan of a table without a TTL is cached on the Database under field_types_mu,
// matched by the engine's write count, until forget_field_types or a later write ends its use.
constexpr std::uint64_t kDefaultSample = 1000;

// Cuts everything through the first 0x1f separator, so "shop\x1fix" is shown as "ix"; a name
// without one comes back whole.
std::string bare_index_name(const std::string& stored) {
  const auto sep = stored.find('\x1f');
  return sep == std::string::npos ? stored : stored.substr(sep + 1);
}

// "tags[]" and "tags" both give "tags", so their labels meet in one row. A dotted path such as
// "a.b" stays whole and gets a row of its own.
std::string covered_column(std::string_view path) {
  if (path.ends_with("[]")) path.remove_suffix(2);
  return std::string(path);
}

std::string joined(const auto& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::string_view kind_name(const Value& v) {
  // Indexed by the numeric value of the type, so the order here must follow that enum; at() throws
  // for a value past the end.
  static constexpr std::array<std::string_view, 11> kNames = {
      "null", "bool", "int", "float", "decimal", "string",
      "bytes", "uuid", "timestamp", "array", "document"};
  return kNames.at(static_cast<std::size_t>(v.type()));
}

Value text(std::string s) { return Value::from_string(std::move(s)); }

}  // namespace

EResult<CatalogDescription> describe_catalog(const Database& db, std::string_view table) {
  const std::string t(table);
  CatalogDescription out;
  if (auto it = db.catalog().tables.find(t); it != db.catalog().tables.end()) {
    out.key_columns = it->second.primary_key;
  } else if (auto ts = db.catalog().timeseries.find(t); ts != db.catalog().timeseries.end()) {
    out.key_columns = ts->second.series_key;
    // A series key of ["host"] becomes ["host", "ts"], so the time column counts in the key
    // positions.
    out.key_columns.emplace_back("ts");
  } else {
    return std::unexpected(EngineError::table_not_found(t));
  }
  // Labels pile up per column in the order of the loops below: secondary, vector, search, geo. An
  // index over (tenant, a.b) puts its label on both columns.
  auto add = [&](std::string_view path, const std::string& label) {
    out.indexes[covered_column(path)].push_back(label);
  };
  for (const auto& [name, def] : db.catalog().indexes) {
    if (def.table != t) continue;
    const std::string label =
        bare_index_name(name) + (def.building ? " (secondary, building)" : " (secondary)");
    for (const auto& p : def.paths) add(p, label);
  }
  for (const auto& [name, def] : db.catalog().vector_indexes) {
    if (def.table == t) add(def.path, bare_index_name(name) + " (vector)");
  }
  for (const auto& [name, def] : db.catalog().search_indexes) {
    if (def.table != t) continue;
    for (const auto& p : def.paths) add(p, bare_index_name(name) + " (search)");
  }
  for (const auto& [name, def] : db.catalog().geo_indexes) {
    if (def.table == t) add(def.path, bare_index_name(name) + " (geo)");
  }
  return out;
}

// Positions count from 1: for keys (tenant, id), "id" gives "primary key (2/2)". A single key
// column gets no position, a repeated name reports its first, and a column outside the key gives
// an empty cell.
std::string describe_key_cell(const std::vector<std::string>& key_columns,
                              std::string_view column) {
  for (std::size_t i = 0; i < key_columns.size(); ++i) {
    if (key_columns[i] != column) continue;
    if (key_columns.size() == 1) return "primary key";
    return "primary key (" + std::to_string(i + 1) + "/" + std::to_string(key_columns.size()) +
           ")";
  }
  return "";
}

EResult<result::ResultSet> describe(const Database& db, std::string_view table) {
  const CatalogDescription desc = KV_TRY(describe_catalog(db, table));
  const std::set<std::string> keys(desc.key_columns.begin(), desc.key_columns.end());
  std::vector<std::string> columns = desc.key_columns;
  for (const auto& [col, labels] : desc.indexes) {
    // An indexed key column already has its row from the key list; its labels are still found by
    // the lookup below.
    if (!keys.contains(col)) columns.push_back(col);
  }
  result::ResultSet rs;
  rs.columns = {"column", "key", "indexes"};
  for (const auto& col : columns) {
    auto it = desc.indexes.find(col);
    rs.rows.push_back({text(col), text(describe_key_cell(desc.key_columns, col)),
                       text(it == desc.indexes.end() ? "" : joined(it->second, ", "))});
  }
  return rs;
}

EResult<FieldTypeMap> scan_field_types(const Engine& engine, std::uint64_t limit) {
  FieldTypeMap out;
  auto it = engine.scan_range_iter(std::nullopt, std::nullopt);
  // The limit bounds rows visited, not documents found: a row that yields no document still uses
  // up one. A limit of 0 reads nothing and returns an empty map.
  for (std::uint64_t taken = 0; taken < limit; ++taken) {
    auto item = it.next();
    if (!item) break;
    if (!*item) return std::unexpected(EngineError::storage(item->error()));
    // A row that does not decode is damage to report, not a row to leave out of the picture.
    auto doc = KV_TRY(decode_stored_document((*item)->value.as_bytes()));
    if (!doc) continue;
    // Only top-level fields are named, so a nested document counts as "document" and its inner
    // fields are not listed.
    for (const auto& [name, value] : *doc) out[name].emplace(kind_name(value));
  }
  return out;
}

void forget_field_types(Database& db, std::string_view table) {
  // describe_full reads and fills the same map under this mutex, through a const Database.
  std::lock_guard lock(db.field_types_mu());
  db.field_types().erase(std::string(table));
}

EResult<result::ResultSet> describe_full(const Database& db, std::string_view table,
                                         std::optional<std::uint64_t> sample, bool exact) {
  const CatalogDescription desc = KV_TRY(describe_catalog(db, table));
  const std::string t(table);
  FieldTypeMap types;
  // Without an engine under this name the kinds stay empty, and the rows come from the catalog
  // alone.
  if (auto e = db.table_engines().find(t); e != db.table_engines().end()) {
    const Engine& engine = *e->second;
    if (!exact) {
      types = KV_TRY(scan_field_types(engine, sample.value_or(kDefaultSample)));
    } else if (engine.ttl_ms()) {
      // Rows with a TTL can go out of date by time alone, which a write count cannot be relied on
      // to show, so this path neither reads nor fills the cache.
      types = KV_TRY(scan_field_types(engine, std::numeric_limits<std::uint64_t>::max()));
    } else {
      // Taken before the scan: a write that lands during it leaves the stored count behind the
      // engine's, so the next call misses and scans again. Read afterwards, the count could vouch
      // for kinds the scan never saw.
      const std::uint64_t writes = engine.writes();
      bool cached = false;
      {
        // Held just for the lookup and the copy, not for the scan, so a long scan does not block
        // other tables' entries. Two callers that miss together may both scan.
        std::lock_guard lock(db.field_types_mu());
        if (auto c = db.field_types().find(t);
            c != db.field_types().end() && c->second.first == writes) {
          types = c->second.second;
          cached = true;
        }
      }
      if (!cached) {
        types = KV_TRY(scan_field_types(engine, std::numeric_limits<std::uint64_t>::max()));
        std::lock_guard lock(db.field_types_mu());
        // Counts only the scans that fill the cache; a failed scan has already returned and stores
        // nothing.
        ++db.field_type_scans_mut();
        db.field_types()[t] = {writes, types};
      }
    }
  }
  const std::set<std::string> keys(desc.key_columns.begin(), desc.key_columns.end());
  // The set merges indexed and stored names without duplicates and sorts them by byte, so "B"
  // comes before "a". Key columns stay out of it and keep their key order in front.
  std::set<std::string> others;
  for (const auto& [col, labels] : desc.indexes) {
    if (!keys.contains(col)) others.insert(col);
  }
  for (const auto& [col, kinds] : types) {
    if (!keys.contains(col)) others.insert(col);
  }
  std::vector<std::string> columns = desc.key_columns;
  columns.insert(columns.end(), others.begin(), others.end());
  result::ResultSet rs;
  rs.columns = {"column", "type", "key", "indexes"};
  for (const auto& col : columns) {
    auto ty = types.find(col);
    auto ix = desc.indexes.find(col);
    rs.rows.push_back({text(col), text(ty == types.end() ? "" : joined(ty->second, " | ")),
                       text(describe_key_cell(desc.key_columns, col)),
                       text(ix == desc.indexes.end() ? "" : joined(ix->second, ", "))});
  }
  return rs;
}

}  // namespace kvoril_engine::exec
