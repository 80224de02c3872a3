// The schema snapshot and its replay.

#include "kvoril_engine/schema_sync.h"

#include <fmt/format.h>

#include <optional>
#include <span>

#include "kvoril_engine/database.h"
#include "kvoril_engine/names.h"
#include "kvoril_engine/row_keys.h"
#include "kvoril_engine/users.h"
#include "kvoril_sql/render.h"
#include "kvoril_sql/token.h"

namespace kvoril_engine::exec {
namespace {

using catalog::Catalog;

Hlc stamp_of(const Catalog& c, std::string_view prefix, std::string_view name) {
  auto it = c.schema_versions.find(std::string(prefix) + std::string(name));
  if (it == c.schema_versions.end()) return Hlc{};
  return Hlc{it->second.physical, it->second.logical};
}

std::string bare(std::string_view stored) { return std::string(names::split(stored).second); }
std::string database_of(std::string_view stored) {
  return std::string(names::split(stored).first);
}

// A column path: each point-separated component as a name, a trailing "[]" kept as written.
std::string sql_path(std::string_view path) {
  std::string_view suffix;
  if (path.ends_with("[]")) {
    suffix = "[]";
    path.remove_suffix(2);
  }
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    out += sql_name(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  out += suffix;
  return out;
}

std::string path_list(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += sql_path(paths[i]);
  }
  return out;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

bool is_side_table(std::string_view stored) {
  const std::string_view b = names::split(stored).second;
  return b.starts_with(kGidxPrefix) || b.starts_with(kUniqPrefix) || b.starts_with(kToastPrefix) ||
         b == kTxnlogName;
}

std::string table_ddl(std::string_view stored, const catalog::TableDef& def) {
  std::vector<std::string> options;
  if (def.ttl_ms) options.push_back(fmt::format("ttl = {}", *def.ttl_ms));
  if (def.memory) options.emplace_back("memory = true");
  if (def.toast_threshold) options.push_back(fmt::format("toast_threshold = {}", *def.toast_threshold));
  if (!def.distribute_by.empty()) {
    options.push_back("distribute_by = (" + path_list(def.distribute_by) + ")");
  }
  std::string out = "CREATE TABLE IF NOT EXISTS " + sql_name(bare(stored)) + " (PRIMARY KEY (" +
                    path_list(def.primary_key) + "))";
  if (!options.empty()) out += " WITH (" + fmt::format("{}", fmt::join(options, ", ")) + ")";
  return out;
}

// Tombstone prefixes: the statement, and whether the name is a plain (database, user or role)
// name that runs in "default" rather than a stored name.
struct TombstoneKind {
  std::string_view prefix;
  std::string_view statement;
  bool plain_name;
};
constexpr TombstoneKind kTombstones[] = {
    {"d", "DROP DATABASE IF EXISTS ", true},   {"t", "DROP TABLE IF EXISTS ", false},
    {"i", "DROP INDEX IF EXISTS ", false},      {"v", "DROP VECTOR INDEX IF EXISTS ", false},
    {"s", "DROP SEARCH INDEX IF EXISTS ", false}, {"g", "DROP GEO INDEX IF EXISTS ", false},
    {"str", "DROP STREAM IF EXISTS ", false},   {"prc", "DROP PROCEDURE IF EXISTS ", false},
    {"job", "DROP JOB IF EXISTS ", false},      {"usr", "DROP USER IF EXISTS ", true},
    {"rol", "DROP ROLE IF EXISTS ", true},
};

// Time-series tables, secondary indexes and search indexes are written by the engine's DDL
// renderers; until those are part of this build their sections stay empty rather than carry a
// text a peer might read differently.
std::optional<std::string> render_timeseries_ddl(std::string_view, const catalog::TsTableDef&) {
  return std::nullopt;
}
std::optional<std::string> render_index_ddl(std::string_view, std::string_view,
                                            const catalog::IndexDef&) {
  return std::nullopt;
}
std::optional<std::string> render_search_index_ddl(std::string_view, std::string_view,
                                                   const catalog::SearchIndexDef&) {
  return std::nullopt;
}

}  // namespace

std::string sql_name(std::string_view name) {
  kvoril_sql::token::Token t = kvoril_sql::token::Token::ident(name);
  return kvoril_sql::token::render_tokens(std::span<const kvoril_sql::token::Token>(&t, 1));
}

SchemaSnapshot Database::schema_sync() const {
  const Catalog& c = catalog_;
  SchemaSnapshot out;
  auto add = [&](std::string database, std::string ddl, Hlc stamp) {
    out.push_back(SchemaEntry{std::move(database), std::move(ddl), stamp});
  };
  const std::string kDefault(names::kDefaultDatabase);

  for (const auto& name : c.databases) {
    add(kDefault, "CREATE DATABASE IF NOT EXISTS " + sql_name(name),
        stamp_of(c, catalog::kVersionDatabase, name));
  }
  for (const auto& [name, def] : c.tables) {
    if (is_side_table(name)) continue;
    add(database_of(name), table_ddl(name, def), stamp_of(c, catalog::kVersionTable, name));
  }
  for (const auto& [name, def] : c.timeseries) {
    if (def.rollup_of) continue;
    auto ts_ddl = render_timeseries_ddl(bare(name), def);
    if (!ts_ddl) continue;
    add(database_of(name), std::move(*ts_ddl), stamp_of(c, catalog::kVersionTable, name));
    for (const auto& rollup : def.rollups) {
      auto r = c.timeseries.find(rollup.name);
      if (r == c.timeseries.end()) continue;
      std::string ddl = fmt::format("CREATE ROLLUP IF NOT EXISTS {} ON {} BUCKET {}ms",
                                    sql_name(bare(rollup.name)), sql_name(bare(name)),
                                    rollup.bucket_ms);
      if (r->second.retention_ms) ddl += fmt::format(" RETENTION {}ms", *r->second.retention_ms);
      add(database_of(rollup.name), std::move(ddl), stamp_of(c, catalog::kVersionTable, rollup.name));
    }
  }
  for (const auto& [name, def] : c.indexes) {
    if (auto ddl = render_index_ddl(bare(name), bare(def.table), def)) {
      add(database_of(name), std::move(*ddl), stamp_of(c, catalog::kVersionIndex, name));
    }
  }
  for (const auto& [name, def] : c.vector_indexes) {
    add(database_of(name),
        fmt::format("CREATE VECTOR INDEX IF NOT EXISTS {} ON {} ({}) DIM {} USING {}{}{}",
                    sql_name(bare(name)), sql_name(bare(def.table)), sql_path(def.path), def.dim,
                    def.metric, def.quantized ? " QUANTIZED" : "",
                    def.embed ? " EMBED" : ""),
        stamp_of(c, catalog::kVersionVectorIndex, name));
  }
  for (const auto& [name, def] : c.search_indexes) {
    if (auto ddl = render_search_index_ddl(bare(name), bare(def.table), def)) {
      add(database_of(name), std::move(*ddl), stamp_of(c, catalog::kVersionSearchIndex, name));
    }
  }
  for (const auto& [name, def] : c.streams) {
    if (bare(name).starts_with("__trg_")) continue;
    add(database_of(name),
        fmt::format("CREATE STREAM IF NOT EXISTS {} ON {} WHEN ({}){}", sql_name(bare(name)),
                    sql_name(bare(def.table)), def.predicate, def.with_clause()),
        stamp_of(c, catalog::kVersionStream, name));
  }
  for (const auto& [name, def] : c.geo_indexes) {
    add(database_of(name),
        fmt::format("CREATE GEO INDEX IF NOT EXISTS {} ON {} ({})", sql_name(bare(name)),
                    sql_name(bare(def.table)), sql_path(def.path)),
        stamp_of(c, catalog::kVersionGeoIndex, name));
  }
  for (const auto& [name, def] : c.procedures) {
    std::vector<kvoril_sql::ast::ProcParam> params;
    for (const auto& [pname, ty] : def.params) params.push_back({pname, ty});
    add(database_of(name),
        kvoril_sql::ast::render_create_procedure(bare(name), true, params, def.definer, def.body),
        stamp_of(c, catalog::kVersionProcedure, name));
  }
  for (const auto& [name, def] : c.jobs) {
    std::string ddl;
    if (def.stream) {
      auto s = c.streams.find(*def.stream);
      if (s == c.streams.end()) continue;
      ddl = kvoril_sql::ast::render_create_trigger(bare(name), true, bare(s->second.table),
                                                   s->second.predicate, def.call, def.definer,
                                                   def.options);
    } else {
      ddl = kvoril_sql::ast::render_create_job(bare(name), true, def.schedule_kind, def.schedule,
                                               def.call, def.definer, def.options);
    }
    add(database_of(name), std::move(ddl), stamp_of(c, catalog::kVersionJob, name));
  }
  // Verifiers travel in the clear inside the snapshot: it is a secret and is only sent over an
  // authenticated link between members.
  for (const auto& [name, user] : c.users) {
    std::string ddl = "CREATE USER " + sql_name(name);
    ddl += user.auth_kind == catalog::AuthKind::Gssapi ? " GSSAPI"
                                                       : " VERIFIER " + single_quoted(user.credential);
    add(kDefault, std::move(ddl), stamp_of(c, catalog::kVersionUser, name));
  }
  for (const auto& [name, role] : c.auth_roles) {
    add(kDefault,
        "CREATE ROLE " + sql_name(name) + " GRANTS " + single_quoted(render_role_state(role)),
        stamp_of(c, catalog::kVersionRole, name));
  }
  for (const auto& [key, version] : c.schema_versions) {
    if (!version.dropped) continue;
    const std::size_t colon = key.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view prefix = std::string_view(key).substr(0, colon);
    const std::string rest = key.substr(colon + 1);
    for (const TombstoneKind& kind : kTombstones) {
      if (kind.prefix != prefix) continue;
      add(kind.plain_name ? kDefault : database_of(rest),
          std::string(kind.statement) + sql_name(kind.plain_name ? rest : bare(rest)),
          Hlc{version.physical, version.logical});
      break;
    }
  }
  return out;
}

std::expected<void, EngineError> apply_schema_entry(Database& db, const SchemaEntry& entry) {
  auto out = db.execute_session_with_hlc(entry.database, entry.ddl, entry.stamp.physical,
                                         entry.stamp.logical);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

std::vector<std::pair<std::size_t, std::string>> apply_schema_snapshot(
    Database& db, const SchemaSnapshot& snapshot) {
  std::vector<std::pair<std::size_t, std::string>> failures;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (auto r = apply_schema_entry(db, snapshot[i]); !r) {
      failures.emplace_back(i, r.error().to_string());
    }
  }
  return failures;
}

}  // namespace kvoril_engine::exec
