// RESTORE FROM and RESTORE … TO TIMESTAMP.
//
// The backup is copied into the previous-data path first and then swapped with the data
// directory in one rename exchange, so a crash at any point leaves either the old data or the
// restored copy in the data directory, never neither. The running database keeps its engines,
// open under the moved directory, until the restored copy has opened, so a copy that fails to
// open leaves it serving as before. Before the swap its background jobs are stopped or waited
// for and its engines' retired table files removed, since both act by path, which after the swap
// would name files of the restored copy.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "base/result.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/ops/backup.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_storage/archive.h"
#include "kvoril_storage/archive_upkeep.h"
#include "kvoril_storage/compaction.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_engine::exec {

namespace fs = std::filesystem;

void Database::take_over(std::unique_ptr<Database> restored) {
  using std::swap;
  Database& r = *restored;
  swap(dir_lock_, r.dir_lock_);
  swap(data_dir_, r.data_dir_);
  swap(options_, r.options_);
  swap(catalog_mut(), r.catalog_);
  swap(roles_, r.roles_);
  // Stamps already issued here stay below every later one.
  clock_.observe(r.clock_.peek());
  swap(tables_, r.tables_);
  swap(quarantined_, r.quarantined_);
  swap(indexes_, r.indexes_);
  swap(pending_index_backfills_, r.pending_index_backfills_);
  swap(pending_geo_backfills_, r.pending_geo_backfills_);
  swap(layers_, r.layers_);
  layers_.vectors->attach(*this);
  // The copy opened the search indexes and is destroyed below: re-feeds read this database.
  if (search::SearchIndexes* search = search::search_state(*this)) search->owner = this;
  // The stream layer stays: it keeps the figures the owner installed, nothing of the directory.
  swap(layers_.streams, r.layers_.streams);
  swap(session_txn_, r.session_txn_);
  swap(pending_journal_, r.pending_journal_);
  swap(stale_journal_, r.stale_journal_);
  swap(applying_journal_, r.applying_journal_);
  swap(stream_commits_, r.stream_commits_);
  swap(last_maintenance_error_, r.last_maintenance_error_);
  swap(applied_watermarks_, r.applied_watermarks_);
  swap(maint_in_flight_, r.maint_in_flight_);
  swap(orphaned_flush_files, r.orphaned_flush_files);
  std::lock_guard lock(field_types_mu_);
  field_types_.clear();
}

void Database::release_for_restore() {
  for (const auto& [name, def] : catalog_.timeseries) layers_.timeseries->close(name);
  indexes_.clear();
  tables_.clear();
  quarantined_.clear();
  pending_index_backfills_.clear();
  pending_geo_backfills_.clear();
  maint_in_flight_.clear();
  orphaned_flush_files.clear();
  session_txn_.reset();
  pending_journal_.reset();
  // Last: the reopen of this directory takes the lock again.
  dir_lock_ = DirectoryLock();
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

void sync_parent(const fs::path& p) {
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Swaps two directories. Where the file system cannot exchange in one step, three renames do
// it through a third name.
std::error_code exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    sync_parent(a);
    if (a.parent_path() != b.parent_path()) sync_parent(b);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  fs::path via = a;
  via += ".swap";
  std::error_code ec;
  fs::rename(a, via, ec);
  if (ec) return ec;
  fs::rename(b, a, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(via, a, ignored);
    return ec;
  }
  fs::rename(via, b, ec);
  sync_parent(a);
  return ec;
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Stamps compare physical, then logical.
bool older(const catalog::SchemaVersion& a, const catalog::SchemaVersion& b) {
  return a.physical != b.physical ? a.physical < b.physical : a.logical < b.logical;
}

struct Replayed {
  std::uint64_t segments = 0;
  std::uint64_t records = 0;
};

// Rolls one table forward through its archived segments. A record the restored table already
// holds at the same or a newer stamp is skipped: it is part of the backup, and applying it again
// would emit its change events twice.
EResult<void> replay_table(Database& db, const std::string& table, std::int64_t target,
                           Replayed& out) {
  const auto& options = db.options();
  const Hlc limit{static_cast<std::uint64_t>(target), std::numeric_limits<std::uint32_t>::max()};
  auto failed = [&](const std::string& why) {
    return std::unexpected(EngineError::unsupported("archive for " + table + ": " + why));
  };
  auto sub = kvoril_storage::engine::archive_subdir(table_dir(db.data_dir(), table),
                                                    fs::path("tables") / table);
  if (!sub) return failed(sub.error().to_string());
  auto archive = kvoril_storage::wal_archive::WalArchive::open(options.fs, *options.wal_archive_dir,
                                                               sub->string());
  if (!archive) return failed(archive.error().to_string());
  auto segments = archive->segments();
  std::sort(segments.begin(), segments.end(),
            [](const auto& a, const auto& b) { return a.seq < b.seq; });
  const auto engine_it = db.table_engines().find(table);
  if (engine_it == db.table_engines().end()) return {};
  const Engine& engine = *engine_it->second;
  Hlc newest{};
  for (const auto& seg : segments) {
    if (seg.first.physical > static_cast<std::uint64_t>(target)) continue;
    std::optional<EngineError> apply_error;
    auto read = kvoril_storage::wal_archive::stream_segment(
        *options.fs, seg.path, options.keyring ? &*options.keyring : nullptr,
        [&](kvoril_storage::wal::WalRecord&& rec)
            -> kvoril_storage::wal::Result<kvoril_storage::wal::Visit> {
          using kvoril_storage::wal::Visit;
          if (rec.stamp > limit) return Visit::kStop;
          // A purge dropped rows this member no longer owned; their owners keep them, and the
          // restored copy may hold them until a later reclaim.
          if (rec.is_purge()) return Visit::kContinue;
          auto held = engine.get_versioned(rec.key);
          if (!held) {
            apply_error = EngineError::storage(held.error());
            return Visit::kStop;
          }
          if (*held && (*held)->stamp >= rec.stamp) return Visit::kContinue;
          auto applied = rec.value ? apply_put(db, table, rec.key, *rec.value, rec.stamp)
                                   : apply_delete(db, table, rec.key, rec.stamp);
          if (!applied) {
            apply_error = std::move(applied.error());
            return Visit::kStop;
          }
          newest = std::max(newest, rec.stamp);
          ++out.records;
          return Visit::kContinue;
        });
    ++out.segments;
    if (!read) {
      return std::unexpected(EngineError::unsupported("replaying " + seg.path.string() + ": " +
                                                      read.error().to_string()));
    }
    if (apply_error) return std::unexpected(std::move(*apply_error));
  }
  // What was replayed went through full upkeep; a table whose log deletion waits on its
  // watermark may let those segments go.
  if (out.records > 0 && db.applied_watermarks().contains(table)) {
    set_applied_watermark(db, table, newest);
  }
  return {};
}

EResult<result::ResultSet> roll_forward(Database& db, const std::string& backup,
                                        std::int64_t requested, const fs::path& previous,
                                        const catalog::NameMap<catalog::SchemaVersion>& before) {
  const auto& options = db.options();
  if (!options.wal_archive_dir) {
    return std::unexpected(EngineError::unsupported(
        "RESTORE ... TO TIMESTAMP needs storage.wal_archive_dir — without an archive there is "
        "nothing to replay onto the backup"));
  }
  const std::int64_t target = std::max<std::int64_t>(requested, 0);
  std::vector<std::string> crossed;
  const auto& now = db.catalog().schema_versions;
  for (const auto& [key, v] : before) {
    if (v.physical > static_cast<std::uint64_t>(target)) continue;
    auto it = now.find(key);
    if (it == now.end() || older(it->second, v)) crossed.push_back(key);
  }
  if (!crossed.empty()) {
    std::sort(crossed.begin(), crossed.end());
    if (crossed.size() > 8) crossed.resize(8);
    std::string list;
    for (const auto& k : crossed) list += (list.empty() ? "" : ", ") + k;
    return std::unexpected(EngineError::unsupported(
        "RESTORE ... TO TIMESTAMP crosses a schema change (" + list +
        ") — the WAL archive holds row mutations only, so DDL inside the window cannot be "
        "replayed and rows belonging to it would be silently dropped. Restore to a point before "
        "the schema change, or use a backup taken after it."));
  }
  Replayed done;
  std::vector<std::string> tables;
  for (const auto& [name, def] : db.catalog().tables) tables.push_back(name);
  for (const auto& t : tables) KV_TRY(replay_table(db, t, target, done));
  if (!db.applied_watermarks().empty()) KV_TRY(persist_applied_watermarks(db));
  std::vector<std::string> ts_tables;
  for (const auto& [name, def] : db.catalog().timeseries) ts_tables.push_back(name);
  for (const auto& t : ts_tables) {
    const fs::path dir = *options.wal_archive_dir / "timeseries" / t;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    auto fail = [&](const std::string& why) {
      return std::unexpected(EngineError::timeseries("replaying " + t + ": " + why));
    };
    auto store = ts_store(db, t);
    if (!store) return fail(store.error().to_string());
    auto n = (*store)->replay_archive_to(dir, target);
    if (!n) return fail(n.error().to_string());
    done.records += *n;
  }
  result::ResultSet rs;
  rs.columns = {"restored_from", "previous_data", "replayed_to", "segments", "records"};
  rs.rows.push_back({Value::from_string(backup), Value::from_string(previous.string()),
                     Value::from_timestamp(requested),
                     Value::from_int(static_cast<std::int64_t>(done.segments)),
                     Value::from_int(static_cast<std::int64_t>(done.records))});
  return rs;
}

}  // namespace

EResult<result::ResultSet> restore_from_to(Database& db, const std::string& backup,
                                           std::optional<std::int64_t> target) {
  const fs::path from(backup);
  KV_TRY(check_backup(from));
  const fs::path data_dir = db.data_dir();
  const EngineOptions options = db.options();
  const auto versions_before = db.catalog().schema_versions;
  const fs::path previous = previous_data_path(data_dir);

  // No store may write into the data directory while it is swapped.
  ts_wait_sealed_all(db);
  // 1. The copy, beside the data directory; the running database is untouched if it fails.
  if (auto copied = copy_dir_all(from, previous); !copied) {
    remove_quietly(previous);
    return std::unexpected(EngineError::unsupported("restore from '" + backup +
                                                    "': " + copied.error().message() +
                                                    " (previous data restored)"));
  }
  // The restored directory is data, not a backup: a later BACKUP writes its own manifest.
  {
    std::error_code ignored;
    fs::remove(previous / kBackupManifest, ignored);
  }
  // The running database keeps its engines, open under the moved directory's files, until the
  // restored copy has opened; only its time-series stores, which write by path, close first.
  const auto ts_tables = db.catalog().timeseries;
  auto resume = [&]() -> EResult<void> {
    // A failed open of the copy may have left its stores in the shared layer, or replaced ours.
    if (TsStores* stores = db.layers().timeseries->stores()) {
      for (const auto& [name, store] : stores->all()) db.layers().timeseries->close(name);
    }
    KV_TRY(db.layers().timeseries->open_all(db));
    KV_TRY(db.layers().vectors->open_all(db));
    KV_TRY(db.layers().search->open_all(db));
    return {};
  };

  // 2. The swap: the data directory holds the copy, the previous-data path the old data. No
  // background job may write by path into the directory meanwhile: those not begun are stopped,
  // those being built are waited for. Table files the engines retired go while their paths are
  // still theirs.
  db.job_gate().stop_all();
  for (const auto& [name, def] : ts_tables) db.layers().timeseries->close(name);
  // Taking a compaction job removes the retired files first; the job itself is let go unbuilt.
  for (const auto& [name, engine] : db.table_engines()) (void)engine->take_compact_job();
  for (const auto& [name, engine] : db.index_engines()) (void)engine->take_compact_job();
  if (auto ec = exchange(previous, data_dir); ec) {
    remove_quietly(previous);
    KV_TRY(resume());
    return std::unexpected(EngineError::unsupported("restore: move aside: " + ec.message()));
  }

  // 3. The restored database, or the previous data back in place under the running database,
  // which never let go of it.
  auto restored = Database::open_with_options(data_dir, options, db.layers());
  if (!restored) {
    const std::string why = restored.error().to_string();
    if (auto ec = exchange(previous, data_dir); ec) {
      const std::string kept = "; it is kept at '" + previous.string() + "'";
      return std::unexpected(EngineError::unsupported(
          "restored data failed to open (" + why +
          ") and the previous data could not be moved back (" + ec.message() + ")" + kept));
    }
    remove_quietly(previous);
    KV_TRY(resume());
    return std::unexpected(EngineError::unsupported("restored data failed to open (" + why +
                                                    "); previous data reinstated"));
  }
  // The old engines close with `restored` once it holds them; nothing of theirs is retired.
  db.take_over(std::move(*restored));

  if (!target) {
    result::ResultSet rs;
    rs.columns = {"restored_from", "previous_data"};
    rs.rows.push_back({Value::from_string(backup), Value::from_string(previous.string())});
    return rs;
  }
  return roll_forward(db, backup, *target, previous, versions_before);
}

EResult<result::ResultSet> restore_to_timestamp(Database& db, const std::string& backup,
                                                std::string_view when) {
  const std::int64_t target = KV_TRY(restore_target_ms(when));
  return restore_from_to(db, backup, target);
}

}  // namespace kvoril_engine::exec
