#include "kvoril_server/witness_pull/cycle.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "kvoril_cluster/host/host.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/duties.h"
#include "kvoril_engine/exec/read/counts.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/witness_pull/sync_state.h"
#include "kvoril_server/witness_pull/ts_pull.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::witness_pull {
namespace {

namespace msg = kvoril_proto::message;
namespace kx = kvoril_engine::exec;
using kvoril_config::WitnessConfig;
using kvoril_types::value::Value;

const msg::Rows* rows_of(const PrimaryResponse& r) { return std::get_if<msg::Rows>(&r.body); }

// The first value of the first row when it is a string.
std::optional<std::string> first_string(const PrimarySql::Answer& got) {
  if (!got) return std::nullopt;
  const msg::Rows* rows = rows_of(*got);
  if (rows == nullptr || rows->rows.empty() || rows->rows.front().empty()) return std::nullopt;
  const std::string* s = rows->rows.front().front().get_string();
  if (s == nullptr) return std::nullopt;
  return *s;
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> split_commas(std::string_view s, bool keep_empty) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = s.find(',');
    std::string part = trimmed(s.substr(0, comma));
    if (keep_empty || !part.empty()) out.push_back(std::move(part));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::optional<std::size_t> column(const std::vector<std::string>& columns, std::string_view name) {
  auto it = std::find(columns.begin(), columns.end(), name);
  if (it == columns.end()) return std::nullopt;
  return static_cast<std::size_t>(it - columns.begin());
}

// Every table a listing names, mirrored here or not.
std::set<std::string> listed_names(const PrimaryResponse& listing) {
  std::set<std::string> out;
  const msg::Rows* rows = rows_of(listing);
  if (rows == nullptr) return out;
  const auto at = column(rows->columns, "table");
  for (const msg::Row& row : rows->rows) {
    if (!at || *at >= row.size()) continue;
    if (const std::string* name = row[*at].get_string()) out.insert(*name);
  }
  return out;
}

const Value* cell(const msg::Row& row, std::optional<std::size_t> at) {
  if (!at || *at >= row.size()) return nullptr;
  return &row[*at];
}

std::expected<void, std::string> run_local(shared::Context& ctx, const std::string& sql) {
  auto done = naming::exec(ctx, sql);
  if (!done) return std::unexpected(sql + ": " + done.error());
  return {};
}

class Cycle {
 public:
  Cycle(shared::Context& ctx, const WitnessConfig& config, CycleEnv& env)
      : ctx_(ctx), config_(config), env_(env) {}

  std::expected<std::vector<TableSyncStat>, std::string> run() {
    auto connected = env_.connect(config_);
    if (!connected) return std::unexpected(connected.error());
    PrimarySql& primary = **connected;
    if (auto ok = register_witness(primary, config_); !ok) {
      return std::unexpected(ok.error());
    }
    mirror_names(ctx_, primary, config_);
    apply_oom_reset(ctx_, primary, config_, env_.log);
    if (auto ddl = naming::exec(ctx_, kCreateSyncState); !ddl) {
      return std::unexpected("sync state ddl: " + ddl.error());
    }
    if (auto ddl = naming::exec(ctx_, kCreateMirrored); !ddl) {
      return std::unexpected("sync state ddl: " + ddl.error());
    }

    now_ms_ = env_.wall_ms();
    started_ = env_.monotonic();
    progress_at_ = started_;
    duty_ratio_ = duty_ratio(config_.duty_pct);

    for (const std::string& database : config_.databases) {
      // Start-up refuses such a name; the check stays here because the name becomes SQL text.
      if (!is_plain_identifier(database)) {
        return std::unexpected("USE " + database + ": not a plain identifier");
      }
      if (auto used = primary.execute("USE " + database); !used) {
        return std::unexpected("USE " + database + ": " + used.error());
      }
      auto listing = primary.execute("SHOW TABLES");
      if (!listing) return std::unexpected("SHOW TABLES in " + database + ": " + listing.error());
      auto tables = table_list(config_, database, *listing);
      if (!tables) return std::unexpected(tables.error());
      if (auto ok = follow_drops(database, listed_names(*listing)); !ok) {
        return std::unexpected(ok.error());
      }
      for (const PrimaryTable& table : *tables) {
        if (auto ok = handle(database, table, tables->size()); !ok) {
          return std::unexpected(ok.error());
        }
      }
    }

    if (auto used = primary.execute("USE default"); !used) {
      return std::unexpected("USE default: " + used.error());
    }
    if (auto sent = primary.execute(register_sql(config_, watermarks_text(results_))); !sent) {
      return std::unexpected("witness heartbeat: " + sent.error());
    }
    return std::move(results_);
  }

 private:
  // A mirrored table missing from two listings in a row was dropped at the source: one missing
  // listing alone may be a table dropped and re-created between two statements.
  std::expected<void, std::string> follow_drops(const std::string& database,
                                                const std::set<std::string>& listed) {
    auto got =
        naming::exec_bound(ctx_, "SELECT tbl, name, misses FROM witness_mirrored WHERE db = ?",
                           {Value::from_string(database)});
    if (!got) return std::unexpected("mirrored tables read: " + got.error());
    const msg::Rows* rows = std::get_if<msg::Rows>(&got->body);
    if (rows == nullptr) return {};
    for (const msg::Row& row : rows->rows) {
      if (row.size() < 3 || !row[0].get_string() || !row[1].get_string()) continue;
      const std::string& name = *row[1].get_string();
      const std::int64_t misses = row[2].get_int() ? *row[2].get_int() : 0;
      if (listed.contains(name)) {
        if (misses != 0) {
          if (auto ok = save_mirrored(database, name, 0); !ok) return ok;
        }
        continue;
      }
      if (misses < 1) {
        if (auto ok = save_mirrored(database, name, misses + 1); !ok) return ok;
        continue;
      }
      if (auto ok = drop_local(database, name); !ok) return ok;
      auto gone = naming::exec_bound(ctx_, "DELETE FROM witness_mirrored WHERE tbl = ?",
                                     {Value::from_string(*row[0].get_string())});
      if (!gone) return std::unexpected("mirrored tables save: " + gone.error());
      env_.log("witness: table " + database + "." + name +
               " dropped at every source — dropped here");
    }
    return {};
  }

  // A row table listed with another primary key than the local copy's was re-created at the
  // source: rows under the old key would never be replaced, so the copy starts over.
  std::expected<void, std::string> follow_identity(const std::string& database,
                                                   const PrimaryTable& table) {
    const std::string stored = stored_table_name(database, table.name);
    std::optional<std::vector<std::string>> local_key;
    if (shared::LocalBackend* local = ctx_.backend().as_local(); local && !table.is_timeseries) {
      if (auto guard = local->lock().try_read(); guard && **guard) {
        if (auto def = (***guard).table_def(stored)) local_key = (*def)->primary_key;
      }
    }
    if (local_key && *local_key != table.key_columns) {
      if (auto ok = drop_local(database, table.name); !ok) return ok;
      env_.log("witness: table " + database + "." + table.name +
               " was re-created at the source with PRIMARY KEY (" + joined(table.key_columns) +
               ") — re-created here");
    }
    return save_mirrored(database, table.name, 0);
  }

  // Drops the local copy (its side table goes with it) and forgets how far it was pulled.
  std::expected<void, std::string> drop_local(const std::string& database,
                                              const std::string& name) {
    if (auto ok = run_local(ctx_, "DROP TABLE IF EXISTS " + database + "." + name); !ok) {
      return ok;
    }
    for (const std::string& t : {name, std::string(kSideTablePrefix) + name}) {
      if (auto ok = forget_sync_state(ctx_, stored_table_name(database, t)); !ok) return ok;
    }
    return {};
  }

  std::expected<void, std::string> save_mirrored(const std::string& database,
                                                 const std::string& name, std::int64_t misses) {
    auto saved = naming::exec_bound(
        ctx_, "INSERT INTO witness_mirrored (tbl, db, name, misses) VALUES (?, ?, ?, ?)",
        {Value::from_string(stored_table_name(database, name)), Value::from_string(database),
         Value::from_string(name), Value::from_int(misses)});
    if (!saved) return std::unexpected("mirrored tables save: " + saved.error());
    return {};
  }

  std::expected<void, std::string> handle(const std::string& database, const PrimaryTable& table,
                                          std::size_t listed) {
    progress(database, table, listed);
    ++started_tables_;
    if (!table.is_side_table) {
      if (auto ok = follow_identity(database, table); !ok) return ok;
    }

    std::string create;
    if (table.is_timeseries) {
      std::vector<std::string> series_key;
      for (const auto& k : table.key_columns) {
        if (k != "ts" && !k.empty()) series_key.push_back(k);
      }
      if (series_key.empty()) {
        return std::unexpected(database + "." + table.name + ": empty series key in listing");
      }
      create = "CREATE TIMESERIES TABLE IF NOT EXISTS " + database + "." + table.name +
               " (SERIES KEY (" + joined(series_key) + "))";
    } else {
      create = "CREATE TABLE IF NOT EXISTS " + database + "." + table.name + " (PRIMARY KEY (" +
               joined(table.key_columns) + "))";
    }
    if (auto ok = run_local(ctx_, "CREATE DATABASE IF NOT EXISTS " + database); !ok) return ok;
    if (auto ok = run_local(ctx_, create); !ok) return ok;

    const std::string stored = stored_table_name(database, table.name);
    const std::string shown = database + "." + table.name;
    const std::uint64_t synced_at = env_.wall_ms();

    if (table.is_timeseries) {
      if (ctx_.backend().is_cluster()) {
        return std::unexpected(stored + ": witness pull requires a standalone backend");
      }
      TsPullEnv ts_env{env_.source, env_.log, env_.sleep};
      auto got = pull_ts_table(ctx_, config_, ts_env, TsPullJob{stored, now_ms_, duty_ratio_});
      if (!got) return std::unexpected(stored + ": " + got.error());
      results_.push_back({shown, got->pulled, got->applied, 0, synced_at});
      return {};
    }

    const std::vector<std::string>& members = config_.primary_internode_addrs;
    std::vector<std::string> sources;
    bool all_members = false;
    if (table.in_transition) {
      sources = members;
      for (const auto& n : table.nodes) {
        if (std::find(sources.begin(), sources.end(), n) == sources.end()) sources.push_back(n);
      }
      all_members = true;
    } else if (!table.nodes.empty()) {
      sources = table.nodes;
    } else if (table.replication && *table.replication < members.size()) {
      sources = members;
      all_members = true;
    } else {
      sources = members;
    }

    // A source holding the table as created anew: the copy of the base table (its side table
    // goes with it) starts over, then this table is created again for its full pass.
    const std::string base = table.is_side_table
                                 ? table.name.substr(kSideTablePrefix.size())
                                 : table.name;
    auto recreate = [this, database, base, create]() -> std::expected<void, std::string> {
      if (auto ok = drop_local(database, base); !ok) return ok;
      if (auto ok = run_local(ctx_, create); !ok) return ok;
      env_.log("witness: table " + database + "." + base +
               " was created anew at the source — its copy starts over");
      return {};
    };

    SyncCounts counts;
    if (all_members) {
      for (const auto& source : sources) {
        auto got = sync_from_member(ctx_, env_.source, job(stored, source, true, recreate));
        if (got) {
          counts.pulled += got->pulled;
          counts.applied += got->applied;
          continue;
        }
        const std::string rf =
            table.replication ? std::to_string(*table.replication) : std::string("none");
        env_.log("witness: " + stored + " shard @" + source + " unavailable this cycle" +
                 std::string(30, ' ') + "(sharded table, rf=" + rf + "): " + got.error());
      }
    } else {
      std::string last_error;
      bool reached = false;
      for (const auto& source : sources) {
        auto got = sync_from_member(ctx_, env_.source, job(stored, source, false, recreate));
        if (got) {
          counts = *got;
          reached = true;
          break;
        }
        last_error = got.error();
      }
      if (!reached) {
        const std::string folded = lower(last_error);
        if (table.is_side_table && (folded.find("not found") != std::string::npos ||
                                    folded.find("does not exist") != std::string::npos)) {
          // The primary keeps no side table for it.
          return {};
        }
        return std::unexpected(stored + ": no source reachable: " + last_error);
      }
    }

    std::uint64_t rows = 0;
    if (shared::LocalBackend* local = ctx_.backend().as_local()) {
      if (auto guard = local->lock().try_read(); guard && **guard) {
        auto counted = kx::local_count_rows(***guard, stored);
        if (counted && *counted) rows = **counted;
      }
    }
    results_.push_back({shown, counts.pulled, counts.applied, rows, synced_at});

    if (counts.pulled > 0) {
      if (shared::LocalBackend* local = ctx_.backend().as_local()) {
        if (auto guard = local->lock().try_write(); guard && **guard) {
          (void)kx::duties::release_memory_under_pressure(***guard, /*severe=*/false);
        }
      }
    }
    return {};
  }

  MemberSync job(const std::string& stored, const std::string& member, bool per_member,
                 std::function<std::expected<void, std::string>()> recreate) const {
    MemberSync j;
    j.recreate = std::move(recreate);
    j.stored_table = stored;
    j.member = member;
    j.per_member = per_member;
    j.now_ms = now_ms_;
    j.full_sweep_interval_secs = config_.full_sweep_interval_secs;
    j.duty_pct = config_.duty_pct;
    j.sleep = env_.sleep;
    j.log = env_.log;
    return j;
  }

  void progress(const std::string& database, const PrimaryTable& table, std::size_t listed) {
    const auto now = env_.monotonic();
    if (now - progress_at_ < std::chrono::seconds(60)) return;
    std::uint64_t applied = 0;
    for (const auto& r : results_) applied += r.applied;
    const double secs = std::chrono::duration<double>(now - started_).count();
    env_.log("witness: cycle in progress — " + std::to_string(started_tables_) + "/" +
             std::to_string(listed) + " tables in " + database + ", " + std::to_string(applied) +
             " rows applied in " + std::to_string(static_cast<std::uint64_t>(std::llround(secs))) +
             "s (now " + table.name + ")");
    progress_at_ = now;
  }

  shared::Context& ctx_;
  const WitnessConfig& config_;
  CycleEnv& env_;
  std::uint64_t now_ms_ = 0;
  std::chrono::steady_clock::time_point started_, progress_at_;
  double duty_ratio_ = 1.0;
  std::uint64_t started_tables_ = 0;
  std::vector<TableSyncStat> results_;
};

}  // namespace

std::string stored_table_name(std::string_view database, std::string_view table) {
  if (database == "default") return std::string(table);
  std::string out(database);
  out += '\x1f';
  out += table;
  return out;
}

std::expected<std::vector<PrimaryTable>, std::string> table_list(const WitnessConfig& config,
                                                                 std::string_view database,
                                                                 const PrimaryResponse& listing) {
  const std::string where = "SHOW TABLES in " + std::string(database);
  const msg::Rows* rows = rows_of(listing);
  if (rows == nullptr) return std::unexpected(where + ": unexpected response");
  const auto table_at = column(rows->columns, "table");
  const auto key_at = column(rows->columns, "primary_key");
  if (!table_at || !key_at) return std::unexpected(where + ": missing columns");
  const auto witness_at = column(rows->columns, "witness");
  const auto replication_at = column(rows->columns, "replication");
  const auto nodes_at = column(rows->columns, "nodes");
  const auto kind_at = column(rows->columns, "kind");
  const auto transition_at = column(rows->columns, "transition");

  std::vector<PrimaryTable> accepted;
  for (const msg::Row& row : rows->rows) {
    if (const Value* w = cell(row, witness_at); w != nullptr && w->get_bool() && !*w->get_bool()) {
      continue;
    }
    const Value* name = cell(row, table_at);
    const Value* key = cell(row, key_at);
    if (name == nullptr || key == nullptr || !name->get_string() || !key->get_string()) continue;
    if (!config.mirrors_table(database, *name->get_string())) continue;
    PrimaryTable t;
    t.name = *name->get_string();
    t.key_columns = split_commas(*key->get_string(), /*keep_empty=*/true);
    // Names from the primary go into statement text; anything but a plain identifier is left out.
    if (!is_sql_identifier(t.name)) continue;
    if (!std::all_of(t.key_columns.begin(), t.key_columns.end(),
                     [](const std::string& k) { return k.empty() || is_sql_identifier(k); })) {
      continue;
    }
    if (const Value* n = cell(row, nodes_at); n != nullptr && n->get_string()) {
      t.nodes = split_commas(*n->get_string(), /*keep_empty=*/false);
    }
    if (const Value* r = cell(row, replication_at); r != nullptr && r->get_int()) {
      t.replication = static_cast<std::uint32_t>(*r->get_int());
    }
    if (const Value* k = cell(row, kind_at); k != nullptr && k->get_string()) {
      t.is_timeseries = *k->get_string() == "timeseries" || *k->get_string() == "rollup";
    }
    if (const Value* tr = cell(row, transition_at); tr != nullptr && tr->get_bool()) {
      t.in_transition = *tr->get_bool();
    }
    accepted.push_back(std::move(t));
  }
  // A table's side table comes just before it: base rows pulled first would name large values
  // the witness does not hold yet, and a read in between would find them missing.
  std::vector<PrimaryTable> out;
  for (PrimaryTable& base : accepted) {
    if (!base.is_timeseries && !base.name.starts_with(kSideTablePrefix)) {
      PrimaryTable side;
      side.name = std::string(kSideTablePrefix) + base.name;
      side.key_columns = {"k"};
      side.nodes = base.nodes;
      side.replication = base.replication;
      side.in_transition = base.in_transition;
      side.is_side_table = true;
      out.push_back(std::move(side));
    }
    out.push_back(std::move(base));
  }
  return out;
}

void mirror_names(shared::Context& ctx, PrimarySql& primary, const WitnessConfig& config) {
  const auto cluster =
      first_string(primary.execute("SELECT name FROM cluster_meta WHERE id = 'cluster'"));
  const auto alias = first_string(primary.execute(
      "SELECT alias FROM witnesses WHERE witness_id = '" + sql_quoted(config.witness_id) + "'"));
  (void)naming::exec(ctx, naming::kCreateClusterMeta);
  (void)naming::exec(ctx, naming::kCreateNodeAliases);
  // Local statements bind their values; nothing read from the primary becomes SQL text here.
  if (cluster) {
    (void)naming::exec_bound(ctx, "INSERT INTO cluster_meta (id, name) VALUES ('cluster', ?)",
                             {Value::from_string(*cluster)});
  }
  if (alias) {
    (void)naming::exec_bound(
        ctx, "INSERT INTO node_aliases (node_id, alias, function) VALUES ('local', ?, 'witness')",
        {Value::from_string(*alias)});
  }
}

void apply_oom_reset(shared::Context& ctx, PrimarySql& primary, const WitnessConfig& config,
                     const std::function<void(std::string_view)>& log) {
  auto got = primary.execute("SELECT oom_reset_at FROM witnesses WHERE witness_id = '" +
                             sql_quoted(config.witness_id) + "'");
  if (!got) return;
  const msg::Rows* rows = rows_of(*got);
  if (rows == nullptr || rows->rows.empty() || rows->rows.front().empty()) return;
  const std::int64_t* stamp = rows->rows.front().front().get_int();
  if (stamp == nullptr || *stamp <= 0) return;
  const auto dir = ctx.backend().data_dir();
  if (!dir) return;
  const std::filesystem::path data_dir(*dir);
  const std::uint64_t wanted = static_cast<std::uint64_t>(*stamp);
  if (wanted <= kvoril_cluster::host::read_runtime_counter(data_dir, kOomResetCounter)) return;
  auto absorbed = kvoril_cluster::host::reset_oom_counter(data_dir);
  if (!absorbed) {
    log("kvoril: witness RESET OOM COUNTER failed: " + absorbed.error());
    return;
  }
  (void)kvoril_cluster::host::write_runtime_counter(data_dir, kOomResetCounter, wanted);
  log("kvoril: witness applied RESET OOM COUNTER (stamped " + std::to_string(wanted) +
      "): absorbed " + std::to_string(*absorbed));
}

std::string watermarks_text(const std::vector<TableSyncStat>& results) {
  std::string out;
  for (const auto& r : results) {
    if (!out.empty()) out += ", ";
    out += "'" + sql_quoted(r.name) + "': {rows: " + std::to_string(r.rows) +
           ", synced_at: " + std::to_string(r.synced_at_ms) + "}";
  }
  return out;
}

std::string for_log(std::string line) {
  std::replace(line.begin(), line.end(), '\x1f', '.');
  return line;
}

std::expected<std::vector<TableSyncStat>, std::string> run_cycle_with(shared::Context& ctx,
                                                                      const WitnessConfig& config,
                                                                      CycleEnv& env) {
  CycleEnv shown = env;
  shown.log = [&env](std::string_view line) { env.log(for_log(std::string(line))); };
  return Cycle(ctx, config, shown).run();
}

std::expected<std::vector<TableSyncStat>, std::string> run_cycle(
    shared::Context& ctx, const WitnessConfig& config, kvoril_cluster::internode::Pool& pool) {
  const std::vector<std::string> secrets = witness_secrets(ctx.config_snapshot());
  PoolSource source(pool, [](std::string_view line) { kvoril_types::slog::server_log(line); });
  CycleEnv env{
      [&ctx](const WitnessConfig& c) { return connect_primary_sql(ctx, c); },
      source,
      [&secrets](std::string_view line) {
        kvoril_types::slog::server_log(without_secrets(std::string(line), secrets));
      },
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      [] { return wall_clock_ms(); },
      [] { return std::chrono::steady_clock::now(); },
  };
  return run_cycle_with(ctx, config, env);
}

}  // namespace kvoril_server::witness_pull
