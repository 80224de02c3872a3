// Background duties over every storage engine of a database; see duties.h.

#include "kvoril_engine/exec/db/duties.h"

#include <algorithm>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec::duties {
namespace {

using kvoril_storage::engine::Engine;
using EngineMap = std::map<std::string, std::unique_ptr<Engine>>;

void log(const std::string& line) { kvoril_types::slog::server_log(line); }

// The engine a job was taken from, if it is still the one open under that name.
Engine* same_engine(Database& db, bool is_index, const std::string& name,
                    std::uint64_t incarnation) {
  const EngineMap& map = is_index ? db.index_engines() : db.table_engines();
  // A name alone is not enough: a table dropped and created again while the job was being built
  // has the same name but another incarnation. Installing the old output there would bring back
  // foreign rows, so a mismatch counts as gone.
  auto it = map.find(name);
  if (it == map.end() || it->second->incarnation() != incarnation) return nullptr;
  return it->second.get();
}

// Removes a stale job's reserved files, except one that the engine now open under the same name
// (re-created on the same directory, so numbering its tables afresh) lists as its own.
void remove_stale(Database& db, bool is_index, const std::string& name,
                  const kvoril_storage::posfile::FileSystemRef& fs,
                  std::vector<std::filesystem::path> paths) {
  // Without a file system there is nothing to remove from.
  if (!fs) return;
  const EngineMap& map = is_index ? db.index_engines() : db.table_engines();
  // Looked up by name only, without the incarnation, because the danger is exactly a newer engine
  // that reuses a file name. If the stale job reserved two files and the new engine lists one of
  // them, only the other is removed.
  if (auto it = map.find(name); it != map.end()) {
    const Engine& now = *it->second;
    auto listed = [&](const std::filesystem::path& p) {
      auto same = [&](const SsTableRef& t) { return t->path() == p; };
      return std::any_of(now.l0().begin(), now.l0().end(), same) ||
             std::any_of(now.levels().begin(), now.levels().end(), same);
    };
    std::erase_if(paths, listed);
  }
  kvoril_storage::posfile::remove_files(*fs, paths);
}

std::vector<std::filesystem::path> reserved_outputs(const CompactJob& job) {
  // A trivial move writes no new file, so its output path must not be treated as something to
  // delete.
  if (job.trivial_move) return {};
  std::vector<std::filesystem::path> out{job.output};
  out.insert(out.end(), job.more_outputs.begin(), job.more_outputs.end());
  return out;
}

// Keeps the freeze away from engines that have no use for it: memory-only ones, and those with an
// empty memtable, which would otherwise qualify if the threshold were 0.
bool at_threshold(const Engine& e) {
  return !e.is_ephemeral() && e.memtable().entry_count() != 0 &&
         e.memtable().size() >= e.options().flush_threshold_bytes;
}

template <class J>
void add(std::vector<DutyJob<J>>& out, Database& db, bool is_index, const std::string& name,
         const Engine& e, J job) {
  // Records the incarnation now, while the engine is at hand, so the finish step can tell whether
  // it is still the same one. The ticket lets a RESTORE mark the job as replaced while it is under
  // way.
  out.push_back(DutyJob<J>{is_index, name, e.incarnation(), std::move(job), db.job_gate().issue()});
}

// A job whose directory a RESTORE replaced: what it built went with the old directory, and a
// file of its name now belongs to the restored copy.
template <class J>
bool replaced(const DutyJob<J>& job) {
  return job.ticket && job.ticket->replaced();
}

// Brackets the build with the ticket's begin and end. If begin refuses, nothing is built and end
// is not called. A job without a ticket is built ungated.
template <class J, class Build>
auto build_gated(const DutyJob<J>& job, Build build) -> decltype(build(job.job)) {
  if (job.ticket && !job.ticket->begin()) {
    return std::unexpected(StorageError::io(kvoril_storage::IoError::other(
        "background job stopped: the data directory was replaced by RESTORE")));
  }
  auto built = build(job.job);
  if (job.ticket) job.ticket->end();
  return built;
}

}  // namespace

// First step of a background flush: freeze what is full, then take at most one job per engine. The
// caller passes each job to build_flush_job, which needs no database, and the result to
// finish_flush_job. A failed freeze is only logged, so the remaining engines still get their turn.
std::vector<DutyJob<FlushJob>> background_flush_jobs(Database& db) {
  std::vector<DutyJob<FlushJob>> out;
  for (const auto& [name, e] : db.table_engines()) {
    if (at_threshold(*e)) {
      if (auto frozen = e->freeze(); !frozen) {
        log("kvoril: background freeze of " + name + " failed: " + frozen.error().to_string());
      }
    }
    // Asked of tables only, whether or not they are at the threshold, so expired rows in a small,
    // quiet table are reclaimed too.
    if (auto expired = e->freeze_expired(); !expired) {
      log("kvoril: TTL reclaim freeze of " + name + " failed: " + expired.error().to_string());
    }
    if (auto job = e->take_flush_job()) add(out, db, false, name, *e, std::move(*job));
  }
  for (const auto& [name, e] : db.index_engines()) {
    if (at_threshold(*e)) {
      if (auto frozen = e->freeze(); !frozen) {
        log("kvoril: background freeze of index " + name + " failed: " +
            frozen.error().to_string());
      }
    }
    if (auto job = e->take_flush_job()) add(out, db, true, name, *e, std::move(*job));
  }
  return out;
}

std::expected<SsTableRef, StorageError> build_flush_job(const DutyJob<FlushJob>& job) {
  return build_gated(job, [](const FlushJob& j) { return Engine::build_flush(j); });
}

std::expected<CompactOutput, StorageError> build_compact_job(const DutyJob<CompactJob>& job) {
  return build_gated(job, [](const CompactJob& j) { return Engine::build_compact(j); });
}

EResult<void> finish_flush_job(Database& db, DutyJob<FlushJob> job,
                               std::expected<SsTableRef, StorageError> built) {
  // Must come before any file or engine is touched: after a RESTORE the same path may name a live
  // file of the restored copy.
  if (replaced(job)) {
    if (built) built->reset();
    return {};
  }
  Engine* e = same_engine(db, job.is_index, job.name, job.incarnation);
  if (e == nullptr) {
    // Its memtable belongs to an engine that is gone: the table is nobody's.
    if (built) built->reset();
    remove_stale(db, job.is_index, job.name, job.job.fs, {job.job.path});
    return {};
  }
  if (!built) {
    // Hands the job back to the engine. The failure is not reported as an error from here.
    e->abandon_flush(job.job);
    return {};
  }
  // Copied first, because the next line moves the job away and the path is still needed if the
  // install fails.
  const std::filesystem::path path = job.job.path;
  auto installed = e->install_flush(std::move(job.job), std::move(*built));
  auto& orphans = db.orphaned_flush_files;
  if (!installed) {
    // The MANIFEST write failed: the file may be listed by a renamed MANIFEST, so it stays
    // until this engine's next MANIFEST is written without it.
    const auto& l0 = e->l0();
    // If the engine lists the table in spite of the error, the file is in use and must not be
    // recorded as an orphan.
    if (std::none_of(l0.begin(), l0.end(), [&](const SsTableRef& t) { return t->path() == path; })) {
      orphans.emplace_back(job.incarnation, path);
    }
    return std::unexpected(EngineError::storage(std::move(installed.error())));
  }
  std::vector<std::filesystem::path> gone;
  // A successful install means this engine has written a new MANIFEST, so files held back from its
  // earlier failures can go. Entries of other incarnations stay: after a success for 7, an orphan
  // of 8 still waits for its own engine.
  std::erase_if(orphans, [&](const auto& o) {
    if (o.first != job.incarnation) return false;
    gone.push_back(o.second);
    return true;
  });
  if (!gone.empty() && e->options().fs) kvoril_storage::posfile::remove_files(*e->options().fs, gone);
  return {};
}

// Takes only TTL and block-migration work, leaving out ordinary compaction. At most one migration
// is handed out per call across the whole database, with tables asked before indexes; TTL jobs
// have no such limit.
std::vector<DutyJob<CompactJob>> background_sweep_jobs(Database& db) {
  std::vector<DutyJob<CompactJob>> out;
  bool migrating = false;
  for (const auto& [name, e] : db.table_engines()) {
    if (auto job = e->take_ttl_compact_job()) {
      add(out, db, false, name, *e, std::move(*job));
    } else if (!migrating) {
      if (auto m = e->take_block_migrate_job()) {
        add(out, db, false, name, *e, std::move(*m));
        migrating = true;
      }
    }
  }
  for (const auto& [name, e] : db.index_engines()) {
    if (migrating) break;
    if (auto m = e->take_block_migrate_job()) {
      add(out, db, true, name, *e, std::move(*m));
      migrating = true;
    }
  }
  return out;
}

std::vector<DutyJob<CompactJob>> background_compact_jobs(Database& db) {
  std::vector<DutyJob<CompactJob>> out;
  bool migrating = false;
  // Gives each engine at most one job, in order of priority: ordinary compaction, then TTL for
  // tables, then a migration if none was handed out in this call. The early returns keep a second
  // job from being taken from the same engine.
  auto visit = [&](bool is_index, const std::string& name, Engine& e) {
    if (auto job = e.take_compact_job()) return add(out, db, is_index, name, e, std::move(*job));
    if (!is_index) {
      if (auto job = e.take_ttl_compact_job())
        return add(out, db, is_index, name, e, std::move(*job));
    }
    if (migrating) return;
    if (auto job = e.take_block_migrate_job()) {
      add(out, db, is_index, name, e, std::move(*job));
      migrating = true;
    }
  };
  for (const auto& [name, e] : db.table_engines()) visit(false, name, *e);
  for (const auto& [name, e] : db.index_engines()) visit(true, name, *e);
  return out;
}

EResult<void> finish_compact_job(Database& db, DutyJob<CompactJob> job,
                                 std::expected<CompactOutput, StorageError> built,
                                 std::vector<std::filesystem::path>* removals) {
  // As with flushes, checked first so that no restored file is deleted by its name.
  if (replaced(job)) {
    if (built) built->tables.clear();
    return {};
  }
  Engine* e = same_engine(db, job.is_index, job.name, job.incarnation);
  if (e == nullptr || !built) {
    // Either nobody installs the output, or it was never completed: its reserved files go. A
    // failed build leaves the inputs with the engine, to be offered again.
    if (built) built->tables.clear();
    remove_stale(db, job.is_index, job.name, job.job.fs, reserved_outputs(job.job));
    return {};
  }
  // With a removals list, the paths to delete are gathered for the caller, who then has to delete
  // them. The flag is set only around this install.
  if (removals) e->set_deferred_removal(true);
  auto installed = e->install_compact(std::move(job.job), std::move(built->tables), built->dropped);
  if (removals) {
    // Collected before the result is checked, so a failed install neither loses paths nor leaves
    // the flag set.
    auto taken = e->take_removals();
    removals->insert(removals->end(), taken.begin(), taken.end());
    e->set_deferred_removal(false);
  }
  if (!installed) return std::unexpected(EngineError::storage(std::move(installed.error())));
  return {};
}

// Spends one budget across all engines, tables first. With a budget of 10, a first engine that
// rewraps 4 leaves 6 for the next. An engine that fails is logged, uses up nothing, and does not
// stop the walk.
std::uint64_t rewrap_stale_tails(Database& db, std::uint64_t budget) {
  std::uint64_t count = 0;
  auto walk = [&](const EngineMap& map, const char* what) {
    for (const auto& [name, e] : map) {
      if (count >= budget) return;
      auto done = e->rewrap_stale(budget - count);
      if (done) {
        count += *done;
      } else {
        log(std::string("kvoril: kek rewrap failed on ") + what + " " + name + ": " +
            done.error().to_string());
      }
    }
  };
  walk(db.table_engines(), "table");
  walk(db.index_engines(), "index");
  return count;
}

void archive_maintenance(Database& db) {
  // Covers tables only. A failed seal is logged, and the same engine still goes on to the catch-up
  // and the sweep.
  for (const auto& [name, e] : db.table_engines()) {
    if (auto sealed = e->seal_if_archive_lagging(); !sealed) {
      log("kvoril: archive seal of " + name + " failed: " + sealed.error().to_string());
    }
    (void)e->archive_catch_up();
    (void)e->sweep_archive();
  }
}

void retire_stream_journal(Database& db) {
  // A failure is only logged, so the duty loop that calls this carries on.
  if (auto retired = db.retire_stream_journal(); !retired) {
    log("kvoril: retiring stream.journal failed: " + retired.error().to_string());
  }
}

// Returns roughly how many bytes were freed. Both levels flush large memtables, shrink the block
// cache and commit search data; the severe level also empties the read caches and releases
// time-series heads.
std::uint64_t release_memory_under_pressure(Database& db, bool severe) {
  const std::uint64_t threshold = severe ? kSevereMemtableBytes : kMildMemtableBytes;
  std::uint64_t total = 0;
  auto relieve = [&](Engine& e) {
    // Measured before the flush, which empties the memtable. The bytes count only if the flush
    // succeeded.
    const std::uint64_t held = e.memtable().size();
    // A memory-only engine never flushes: its memtable is all it has.
    if (!e.is_ephemeral() && held >= threshold && e.flush()) total += held;
    // These bytes are not part of the returned total.
    if (severe) e.read_cache().clear();
  };
  for (const auto& [name, e] : db.table_engines()) relieve(*e);
  for (const auto& [name, e] : db.index_engines()) relieve(*e);
  if (const auto& cache = db.options().shared_block_cache) {
    if (severe) {
      // Read before clearing, since the cache would report nothing afterwards.
      total += cache->bytes();
      cache->clear();
    } else {
      total += cache->shrink_to(1, 4);
    }
  }
  db.layers().search->commit_uncommitted();
  // Through the database, so every flushed head also feeds its rollups.
  if (severe) total += ts_release_heads(db, threshold);
  return total;
}

}  // namespace kvoril_engine::exec::duties
