// The schema snapshot and its replay.

#include "kvoril_engine/exec/ddl/schema_sync.h"

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ddl/ddl_render.h"
#include "kvoril_engine/exec/ddl/users.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/render.h"

namespace kvoril_engine::exec {
namespace {

using catalog::Catalog;

// Turns a catalog into a list of stamped DDL statements and runs such a list against a database.
// schema_sync walks the catalog's maps kind by kind and looks up each stamp in schema_versions,
// under the kind's prefix joined to the stored name; a missing key gives a zero stamp. The result
// is replayed front to back, so tables precede their indexes and a time-series table precedes its
// rollups. apply_schema_snapshot passes the entries one at a time to apply_schema_entry, which
// runs them through the database's session call, and collects the errors.
Hlc stamp_of(const Catalog& c, std::string_view prefix, std::string_view name) {
  auto it = c.schema_versions.find(std::string(prefix) + std::string(name));
  if (it == c.schema_versions.end()) return Hlc{};
  return Hlc{it->second.physical, it->second.logical};
}

// Stored names join database and object name: for "orders" in "sales" this gives "orders" and
// database_of gives "sales". A name without a database part belongs to "default".
std::string bare(std::string_view stored) { return std::string(names::split(stored).second); }
std::string database_of(std::string_view stored) { return std::string(names::split(stored).first); }

// Tests the bare name, so a side table is recognised in whichever database it lives. It needs no
// entry of its own: replaying the statement of t also brings __toast__t up to date.
bool is_side_table(std::string_view stored) {
  const std::string_view b = names::split(stored).second;
  return b.starts_with(kGidxPrefix) || b.starts_with(kUniqPrefix) || b.starts_with(kToastPrefix) ||
         b == kTxnlogName;
}

// Tombstone prefixes: the statement, and whether the name is a plain (database, user or role)
// name that runs in "default" rather than a stored name.
struct TombstoneKind {
  // The part of a version key before its first colon, such as "t" in "t:tmp".
  std::string_view prefix;
  std::string_view statement;
  bool plain_name;
};
// Prefixes are compared whole, so "s" does not match a "str:" key. A dropped version whose prefix
// is not listed here produces no entry.
constexpr TombstoneKind kTombstones[] = {
    {"d", "DROP DATABASE IF EXISTS ", true},      {"t", "DROP TABLE IF EXISTS ", false},
    {"i", "DROP INDEX IF EXISTS ", false},        {"v", "DROP VECTOR INDEX IF EXISTS ", false},
    {"s", "DROP SEARCH INDEX IF EXISTS ", false}, {"g", "DROP GEO INDEX IF EXISTS ", false},
    {"str", "DROP STREAM IF EXISTS ", false},     {"prc", "DROP PROCEDURE IF EXISTS ", false},
    {"job", "DROP JOB IF EXISTS ", false},        {"usr", "DROP USER IF EXISTS ", true},
    {"rol", "DROP ROLE IF EXISTS ", true},
};

}  // namespace

// Iterates the live catalog by reference, so the catalog must not change until this returns.
SchemaSnapshot schema_sync(const Database& db, TableDdlForm tables) {
  const Catalog& c = db.catalog();
  SchemaSnapshot out;
  auto add = [&](std::string database, std::string ddl, Hlc stamp) {
    out.push_back(SchemaEntry{std::move(database), std::move(ddl), stamp});
  };
  const std::string kDefault(names::kDefaultDatabase);

  for (const auto& name : c.databases) {
    add(kDefault, "CREATE DATABASE IF NOT EXISTS " + ddl_name(name),
        stamp_of(c, catalog::kVersionDatabase, name));
  }
  for (const auto& [name, def] : c.tables) {
    // Must come before rendering, or the peer would be sent tables that it maintains as part of
    // another one.
    if (is_side_table(name)) continue;
    add(database_of(name), table_create_ddl(bare(name), def, tables),
        stamp_of(c, catalog::kVersionTable, name));
    // add() leaves the incarnation at zero, so it is filled in on the entry just appended.
    out.back().incarnation = def.incarnation;
  }
  for (const auto& [name, def] : c.timeseries) {
    // Rollups sit in the same map as their source. They are skipped here and emitted right after
    // the source, which a replay needs to find first.
    if (def.rollup_of) continue;
    add(database_of(name), ts_create_ddl(bare(name), def),
        stamp_of(c, catalog::kVersionTable, name));
    for (const auto& rollup : def.rollups) {
      auto r = c.timeseries.find(rollup.name);
      // The retention is read from the rollup's own definition, so a listed rollup without one
      // cannot be rendered.
      if (r == c.timeseries.end()) continue;
      std::string ddl = rollup_create_ddl(bare(rollup.name), bare(name), rollup.bucket_ms,
                                          r->second.retention_ms);
      add(database_of(rollup.name), std::move(ddl),
          stamp_of(c, catalog::kVersionTable, rollup.name));
    }
  }
  for (const auto& [name, def] : c.indexes) {
    add(database_of(name), index_create_ddl(bare(name), bare(def.table), def),
        stamp_of(c, catalog::kVersionIndex, name));
  }
  for (const auto& [name, def] : c.vector_indexes) {
    add(database_of(name),
        vector_index_create_ddl(bare(name), bare(def.table), def, /*if_not_exists=*/true),
        stamp_of(c, catalog::kVersionVectorIndex, name));
  }
  for (const auto& [name, def] : c.search_indexes) {
    add(database_of(name), search_index_create_ddl(bare(name), bare(def.table), def),
        stamp_of(c, catalog::kVersionSearchIndex, name));
  }
  for (const auto& [name, def] : c.streams) {
    // These streams get no statement of their own. One that a job names still reaches the peer,
    // because the trigger statement below carries its table and predicate.
    if (bare(name).starts_with("__trg_")) continue;
    add(database_of(name),
        "CREATE STREAM IF NOT EXISTS " + ddl_name(bare(name)) + " ON " + ddl_name(bare(def.table)) +
            " WHEN (" + def.predicate + ")" + def.with_clause(),
        stamp_of(c, catalog::kVersionStream, name));
  }
  for (const auto& [name, def] : c.geo_indexes) {
    add(database_of(name),
        geo_index_create_ddl(bare(name), bare(def.table), def, /*if_not_exists=*/true),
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
    // A job bound to a stream is rendered as a trigger, any other as a scheduled job.
    if (def.stream) {
      auto s = c.streams.find(*def.stream);
      // The table and predicate come from the stream, so a job naming an absent stream is left
      // out.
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
  // Roles come before users: a user's creation keeps an existing personal role, so the role's
  // grants must already be in place when the peer creates the user under an equal stamp.
  for (const auto& [name, role] : c.auth_roles) {
    add(kDefault,
        "CREATE ROLE " + ddl_name(name) + " GRANTS " + ddl_quoted(render_role_state(role)),
        stamp_of(c, catalog::kVersionRole, name));
  }
  // Verifiers travel in the clear inside the snapshot: it is a secret and is only sent over an
  // authenticated link between members.
  for (const auto& [name, user] : c.users) {
    std::string ddl = "CREATE USER " + ddl_name(name);
    // The stored credential is sent rather than a password, so the peer ends up with the same
    // verifier.
    ddl += user.auth_kind == catalog::AuthKind::Gssapi ? " GSSAPI"
                                                       : " VERIFIER " + ddl_quoted(user.credential);
    add(kDefault, std::move(ddl), stamp_of(c, catalog::kVersionUser, name));
  }
  // Live and dropped versions share this map. Live ones are passed over, as their stamps went out
  // with the objects above.
  for (const auto& [key, version] : c.schema_versions) {
    if (!version.dropped) continue;
    // Splits at the first colon, so a name may hold colons itself: "t:a:b" gives "t" and "a:b".
    const std::size_t colon = key.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view prefix = std::string_view(key).substr(0, colon);
    const std::string rest = key.substr(colon + 1);
    for (const TombstoneKind& kind : kTombstones) {
      if (kind.prefix != prefix) continue;
      // User, role and database names are used whole; splitting them as stored names could cut
      // them apart.
      add(kind.plain_name ? kDefault : database_of(rest),
          std::string(kind.statement) + ddl_name(kind.plain_name ? rest : bare(rest)),
          Hlc{version.physical, version.logical});
      break;
    }
  }
  return out;
}

std::expected<void, EngineError> apply_schema_entry(Database& db, const SchemaEntry& entry) {
  auto out = db.execute_session_with_hlc(entry.database, entry.ddl, entry.stamp.physical,
                                         entry.stamp.logical, entry.incarnation);
  // The statement's result is dropped on success; the error is handed on unchanged.
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

std::vector<std::pair<std::size_t, std::string>> apply_schema_snapshot(
    Database& db, const SchemaSnapshot& snapshot) {
  std::vector<std::pair<std::size_t, std::string>> failures;
  // Runs by index because a failure is reported by its position in the snapshot. An empty result
  // means that every entry ran.
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (auto r = apply_schema_entry(db, snapshot[i]); !r) {
      failures.emplace_back(i, r.error().to_string());
    }
  }
  return failures;
}

}  // namespace kvoril_engine::exec
