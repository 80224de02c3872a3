// Stream DDL: the definition, its log table and engine, and the schema-version stamps.

#include "kvoril_engine/stream/stream_ddl.h"

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/stream/stream_events.h"
#include "kvoril_engine/stream/stream_layer.h"
#include "kvoril_sql/definitions.h"

namespace kvoril_engine::stream {
namespace {

namespace fs = std::filesystem;
using kvoril_types::value::Value;

// Creates, drops and lists streams, keeping a stream's catalog entry and its log table in step.
// Both changing statements settle the journal, then take a DDL stamp, and answer done without a
// change when the stream's recorded version makes that stamp stale. Creation edits the live
// catalog and opens the log's engine before the final save, so a later failure has to run one
// shared undo. Dropping saves the catalog first and deletes the log afterwards. A completed change
// records its stamp under the stream's version key, a drop as a tombstone, and replayed statements
// are measured against it.
std::string version_key(std::string_view stream) {
  return std::string(catalog::kVersionStream) + std::string(stream);
}

// Messages and listings show this part. The stored form also carries the database: "sales\x1fs"
// gives "s".
std::string bare(std::string_view stored) { return std::string(names::split(stored).second); }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The defaults are those of a statement without WITH: start now, no old row in the events, and no
// retention, which leaves the log without a TTL.
struct StreamOptions {
  std::optional<std::int64_t> retention_ms;
  bool pre_image = false;
  bool earliest = false;
};

// Start values match in any letter case, while pre_image takes the exact lower-case words, so
// 'TRUE' is refused. An unknown key is an error, raised before create_stream has changed anything.
EResult<StreamOptions> read_options(const kvoril_sql::ast::OptionList& options) {
  StreamOptions out;
  for (const auto& [key, value] : options) {
    if (key == "start") {
      if (equals_ascii_ci(value, "earliest")) {
        out.earliest = true;
      } else if (!equals_ascii_ci(value, "now")) {
        return std::unexpected(EngineError::constraint(
            "start = '" + value + "' is not supported — use 'now' or 'earliest'"));
      }
    } else if (key == "retention") {
      const std::int64_t ms = KV_TRY(stream_duration_ms("retention", value));
      if (ms < 0) return std::unexpected(EngineError::constraint("retention must not be negative"));
      // Zero means no limit: '0' leaves the retention unset, while '7d' gives 604800000.
      out.retention_ms = ms == 0 ? std::nullopt : std::optional<std::int64_t>(ms);
    } else if (key == "pre_image") {
      if (value != "true" && value != "false") {
        return std::unexpected(
            EngineError::constraint("pre_image must be true or false, got '" + value + "'"));
      }
      out.pre_image = value == "true";
    } else {
      return std::unexpected(EngineError::constraint("unknown stream option '" + key +
                                                     "' (expected start, retention, pre_image)"));
    }
  }
  return out;
}

catalog::SchemaVersion version_of(Hlc stamp, bool dropped) {
  return catalog::SchemaVersion{stamp.physical, stamp.logical, dropped};
}

// Without a StreamEventLayer on the database there is no cached parse, and this does nothing.
void forget_predicate(Database& db, std::string_view stream) {
  if (StreamEventLayer* layer = stream_layer(db)) layer->forget_predicate(stream);
}

// tables/<log>, refused unless it is a direct entry of the data directory's tables/.
EResult<fs::path> log_dir(const Database& db, const std::string& log) {
  const fs::path tables = db.data_dir() / "tables";
  const fs::path dir = exec::table_dir(db.data_dir(), log);
  // Both callers delete this directory, so it must not point elsewhere. A name with a separator
  // moves the parent away from tables/; "." and ".." keep that parent but mean tables/ itself and
  // the data directory, hence the separate tests.
  if (dir.parent_path() != tables || dir.filename() == "." || dir.filename() == ".." ||
      dir.filename().empty()) {
    return std::unexpected(
        EngineError::constraint("stream log '" + bare(log) + "' does not name a table directory"));
  }
  return dir;
}

}  // namespace

EResult<QueryOutput> create_stream(Database& db, const kvoril_sql::ast::CreateStream& st) {
  const std::string& name = st.name;
  KV_TRY(names::check_stored_name(name, "stream"));
  // 1 to 3. The source table, its owner and the log's name.
  const auto source = db.catalog().tables.find(st.table);
  if (source == db.catalog().tables.end()) {
    return std::unexpected(EngineError::table_not_found(st.table));
  }
  // The owner comes back as text for the message, such as "stream 'r'" or "the job system". A
  // stream over its own log would turn each event it writes into another change to capture.
  if (auto owner = db.stream_log_owner(st.table)) {
    return std::unexpected(EngineError::constraint("cannot create a stream on '" + bare(st.table) +
                                                   "': it belongs to " + *owner +
                                                   ", and a stream over it would capture its own "
                                                   "writes"));
  }
  const std::string log = stream_log_table(name);
  const bool exists = db.catalog().streams.contains(name);
  // An existing stream has its log in the catalog already, so the name clash counts just for a new
  // one.
  if (!exists && (db.catalog().tables.contains(log) || db.catalog().timeseries.contains(log))) {
    return std::unexpected(EngineError::constraint(
        "cannot create stream '" + bare(name) + "': table '" + bare(log) +
        "' already exists and would be its event log — drop or rename it first"));
  }
  // 4. Options.
  const StreamOptions options = KV_TRY(read_options(st.options));
  const fs::path dir = KV_TRY(log_dir(db, log));
  // 5 to 7. Stamp, replay check, an existing definition.
  KV_TRY(db.settle_journal());
  // One stamp serves twice: as the definition's start, which before_start compares writes with,
  // and as the schema version saved at the end.
  const Hlc stamp = db.ddl_stamp();
  // A stamp equal to the recorded one is stale too, so replaying a create at the stamp of a later
  // drop does not bring the stream back.
  if (db.is_stale(version_key(name), stamp)) return QueryOutput::done();
  std::optional<catalog::StreamDef> previous;
  if (auto old = db.catalog().streams.find(name); old != db.catalog().streams.end()) {
    if (!st.if_not_exists) {
      return std::unexpected(EngineError::constraint("stream '" + bare(name) + "' already exists"));
    }
    const catalog::StreamDef& d = old->second;
    // Retention and start are left out of the comparison: repeating the statement with '2h'
    // instead of '1h' keeps the old definition. A different table, predicate or pre_image goes on
    // as a redefinition, with the old one kept for undo.
    if (d.table == st.table && d.predicate == st.predicate_sql &&
        d.pre_image == options.pre_image) {
      return QueryOutput::done();
    }
    previous = d;
  }
  // 8 to 11. The definition, the log's engine and record. Every later failure takes them back.
  catalog::Catalog& cat = db.catalog_mut();
  // The definition has to be in the catalog before the backfill, which looks the stream up there
  // and does nothing if it is missing.
  cat.streams[name] = catalog::StreamDef{
      st.table, st.predicate_sql, st.options, options.retention_ms, stamp, options.pre_image};
  std::optional<catalog::TableDef> previous_log;
  if (auto t = cat.tables.find(log); t != cat.tables.end()) previous_log = t->second;
  bool opened = false;
  // Restores what was there before: the earlier definition and log record on a redefinition, no
  // entries on a first creation. The lambda captures by reference, so it sees the value of opened
  // at the moment of failure.
  auto undo = [&] {
    if (previous) {
      cat.streams[name] = *previous;
    } else {
      cat.streams.erase(name);
    }
    if (previous_log) {
      cat.tables[log] = *previous_log;
    } else {
      cat.tables.erase(log);
    }
    if (opened) {
      db.tables_mut().erase(log);
      db.remove_dir_logged(dir);
    }
    forget_predicate(db, name);
  };
  auto fail = [&](EngineError e) -> EResult<QueryOutput> {
    undo();
    return std::unexpected(std::move(e));
  };
  const auto table_def = cat.tables.find(st.table);
  if (table_def == cat.tables.end()) return fail(EngineError::table_not_found(st.table));
  const catalog::TableDef source_def = table_def->second;
  if (!db.tables_mut().contains(log)) {
    // A directory without an open engine is left by a log whose stream never committed.
    if (auto cleared = db.remove_dir_if_exists(dir); !cleared) return fail(cleared.error());
    auto engine = db.open_engine(dir, "tables/" + log, source_def.memory);
    if (!engine) return fail(engine.error());
    db.tables_mut()[log] = std::move(*engine);
    // Set once the engine is in the map. On a redefinition the log is usually open already, this
    // stays false, and undo keeps the engine and its directory.
    opened = true;
  }
  // The log is keyed by event id, expires rows by the retention, and takes memory mode and
  // placement from the source table. A redefinition replaces the whole record, so a retention left
  // out clears the old TTL.
  catalog::TableDef log_def;
  log_def.primary_key = {"id"};
  log_def.ttl_ms = options.retention_ms;
  log_def.memory = source_def.memory;
  log_def.replication = source_def.replication;
  log_def.witness = source_def.witness;
  log_def.pinned_nodes = source_def.pinned_nodes;
  cat.tables[log] = log_def;
  // The engine may have been open since before a redefinition, so the new TTL must reach it as
  // well as the catalog record.
  exec::set_engine_ttl(*db.tables_mut().at(log), options.retention_ms);
  forget_predicate(db, name);
  // 13. Backfill.
  if (options.earliest) {
    // Runs before the save, so a scan or write error still takes the new stream back.
    if (auto filled = stream_backfill(db, name, st.table); !filled) return fail(filled.error());
  }
  // 14. The stamp, and the catalog saved.
  auto saved =
      catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
        // The definition and log record are in the catalog by now; the version joins them in the
        // same save.
        c.schema_versions[version_key(name)] = version_of(stamp, false);
        return EResult<void>{};
      });
  if (!saved) return fail(saved.error());
  return QueryOutput::done();
}

EResult<QueryOutput> drop_stream(Database& db, const std::string& name, bool if_exists) {
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(version_key(name), stamp)) return QueryOutput::done();
  const bool exists = db.catalog().streams.contains(name);
  if (!exists && !if_exists) {
    return std::unexpected(EngineError::constraint("stream '" + bare(name) + "' does not exist"));
  }
  const std::string log = stream_log_table(name);
  std::optional<fs::path> dir;
  // Resolved before the commit, so a refused path leaves the stream untouched.
  if (exists) dir = KV_TRY(log_dir(db, log));
  // The catalog goes first. If the process stops before the files are removed, a directory without
  // an open engine remains, and create_stream clears it when the name is used again.
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    if (exists) {
      c.streams.erase(name);
      c.tables.erase(log);
      // A log that began as an ordinary table keeps its table stamp; it goes with the stream.
      const std::string table_key = std::string(catalog::kVersionTable) + log;
      if (c.schema_versions.contains(table_key))
        c.schema_versions[table_key] = version_of(stamp, true);
    }
    // Written even when no stream existed, so that a create with an older stamp arriving later is
    // skipped.
    c.schema_versions[version_key(name)] = version_of(stamp, true);
    return EResult<void>{};
  }));
  forget_predicate(db, name);
  if (!exists) return QueryOutput::done();
  // The definition is gone for good; the log's files go after it.
  db.tables_mut().erase(log);
  // The engine has left the map before its directory is removed. The path is set here because
  // exists was true.
  KV_TRY(db.remove_dir_if_exists(*dir));
  return QueryOutput::done();
}

result::ResultSet show_streams_in(const Database& db, std::string_view database) {
  result::ResultSet rs;
  rs.columns = {"name", "table", "predicate", "consumers", "lag"};
  // The shared pointer keeps the provider alive through the loop. Without a provider the figures
  // stay at their defaults, shown as 0 and 0.
  const std::shared_ptr<const StreamStats> stats = stream_stats(db);
  for (const auto& [name, def] : db.catalog().streams) {
    auto [db_part, bare_name] = names::split(name);
    if (db_part != database) continue;
    StreamStats::Figures figures;
    // Statistics are looked up by the full stored name, while the row shows the bare one.
    if (stats) figures = stats->stats(name);
    rs.rows.push_back({Value::from_string(std::string(bare_name)),
                       Value::from_string(bare(def.table)), Value::from_string(def.predicate),
                       Value::from_int(static_cast<std::int64_t>(figures.consumers)),
                       Value::from_int(static_cast<std::int64_t>(figures.lag))});
  }
  return rs;
}

}  // namespace kvoril_engine::stream
