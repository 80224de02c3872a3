#pragma once
// Background duties over every storage engine of a database: flush, compaction, TTL-sweep and
// block-migration jobs, key re-wrapping, WAL-archive upkeep and memory relief. The server's and
// the cluster node's maintenance threads call them under the write side of the database lock.
// Jobs are collected under the lock, built with it released (Engine::build_flush,
// Engine::build_compact) and finished under it again, against the very engine they were taken
// from: a job whose engine was dropped, re-created or restored meanwhile is dropped with its
// reserved files. Each duty logs one engine's failure and goes on with the next.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/job_gate.h"
#include "kvoril_storage/compaction.h"
#include "kvoril_storage/flush.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_engine::exec {
class Database;
}

namespace kvoril_engine::exec::duties {

template <class T>
using EResult = std::expected<T, EngineError>;
using kvoril_storage::engine::CompactJob;
using kvoril_storage::engine::CompactOutput;
using kvoril_storage::engine::FlushJob;
using kvoril_storage::sstable::SsTableRef;
using kvoril_storage::StorageError;

// Memtables at least this large are flushed under severe or mild memory pressure.
inline constexpr std::uint64_t kSevereMemtableBytes = 65536;
inline constexpr std::uint64_t kMildMemtableBytes = 4194304;

template <class J>
struct DutyJob {
  bool is_index = false;  // an engine of the index map, else of the table map
  std::string name;
  std::uint64_t incarnation = 0;  // of the engine it was taken from
  J job;
  std::shared_ptr<JobTicket> ticket;  // lets a RESTORE stop the job or wait for its build
};

// The builds of handed-out jobs: refused, building nothing, when a RESTORE stopped the job
// before it began; a RESTORE waits for a build under way.
std::expected<SsTableRef, StorageError> build_flush_job(const DutyJob<FlushJob>& job);
std::expected<CompactOutput, StorageError> build_compact_job(const DutyJob<CompactJob>& job);

std::vector<DutyJob<FlushJob>> background_flush_jobs(Database& db);
EResult<void> finish_flush_job(Database& db, DutyJob<FlushJob> job,
                               std::expected<SsTableRef, StorageError> built);
// TTL compactions of every table that has one, and at most one block migration in all.
std::vector<DutyJob<CompactJob>> background_sweep_jobs(Database& db);
// At most one job per engine: compaction, else TTL compaction (tables), else the call's one
// block migration.
std::vector<DutyJob<CompactJob>> background_compact_jobs(Database& db);
// With `removals`, the files the install made obsolete are added to it for the caller to
// delete once it has released the database, instead of deleted under it.
EResult<void> finish_compact_job(Database& db, DutyJob<CompactJob> job,
                                 std::expected<CompactOutput, StorageError> built,
                                 std::vector<std::filesystem::path>* removals = nullptr);
// Files re-wrapped under the current key-encryption key, at most `budget`.
std::uint64_t rewrap_stale_tails(Database& db, std::uint64_t budget);
void archive_maintenance(Database& db);
// Retires stream.journal's live records, so that none lives longer than a maintenance round.
void retire_stream_journal(Database& db);
// An estimate of the bytes given back.
std::uint64_t release_memory_under_pressure(Database& db, bool severe);

}  // namespace kvoril_engine::exec::duties
