#include "kvoril_server/witness_pull/member_sync.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/internode/pool.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/duties.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/purge_rows.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_server/context.h"
#include "kvoril_server/witness_pull/sync_state.h"
#include "kvoril_storage/arrival_log.h"

namespace kvoril_server::witness_pull {
namespace {

namespace kin = kvoril_cluster::internode;
namespace kx = kvoril_engine::exec;
using kvoril_storage::Hlc;
using SteadyClock = std::chrono::steady_clock;

MemberSource::Answer answer_from(kin::IoResult<Response> got) {
  if (!got) return std::unexpected(got.error().to_string());
  return std::move(*got);
}

std::string key_text(const Bytes& key) { return std::string(key.begin(), key.end()); }

constexpr std::uint32_t kAbsenceBit = 0x80000000u;

Hlc one_tick_after(Hlc stamp) {
  if (stamp.logical == std::numeric_limits<std::uint32_t>::max()) return {stamp.physical + 1, 0};
  return {stamp.physical, stamp.logical + 1};
}

std::string opened_text(const Response::TableVersion& v) {
  return std::to_string(v.started_ms) + "." + std::to_string(v.incarnation);
}

std::string created_text(const Response::TableVersion& v) {
  return std::to_string(v.schema.physical) + "." + std::to_string(v.schema.logical);
}

struct LocalVersion {
  Hlc stamp;
  bool live = false;
};

bool in_range(const Bytes& key, const CoveredRange& range) {
  return (!range.after || key > *range.after) && (!range.through || key <= *range.through);
}

// The local versions of every key from the page's smallest to its largest, widened to the
// covered range when there is one. A member is expected to send its page in key order; the
// bounds do not rely on it, so no incoming row escapes the comparison.
std::expected<std::unordered_map<std::string, LocalVersion>, std::string> local_versions(
    const kx::Database& db, std::string_view table, const std::vector<MemberRow>& rows,
    const std::optional<CoveredRange>& covered) {
  std::optional<Bytes> lo, hi;
  for (const auto& r : rows) {
    if (!lo || r.key < *lo) lo = r.key;
    if (!hi || r.key > *hi) hi = r.key;
  }
  bool to_end = false;
  if (covered) {
    if (!covered->after) {
      lo.reset();
    } else if (!lo || *covered->after < *lo) {
      // Starting after `after` reads everything above it.
      lo = covered->after;
      lo->push_back(0);
    }
    if (!covered->through) {
      to_end = true;
    } else if (!hi || *hi < *covered->through) {
      hi = covered->through;
    }
  }
  // Just below lo: the scan starts after its key, so lo itself is read.
  std::optional<Bytes> after;
  if (lo && !lo->empty()) after = Bytes(lo->begin(), lo->end() - 1);
  std::unordered_map<std::string, LocalVersion> out;
  for (;;) {
    auto page = kx::repair::local_scan_stamps_page(db, table, after, kLocalStampPageRows);
    if (!page)
      return std::unexpected("stamps " + std::string(table) + ": " + page.error().to_string());
    for (const auto& entry : *page) {
      if (lo && entry.key < *lo) continue;
      if (!to_end && hi && entry.key > *hi) return out;
      out.emplace(key_text(entry.key), LocalVersion{entry.stamp, entry.live});
    }
    if (page->size() < kLocalStampPageRows) return out;
    after = page->back().key;
  }
}

// A row is skipped because of the local version it lost to, and the pass then counts it as in:
// that version must be on disk. A failed log flush stays failed for that log, so the engine
// writes its memtable to a table file instead, which also starts a fresh log.
std::expected<void, std::string> make_local_durable(kx::Database& db, std::string_view table) {
  auto it = db.table_engines().find(std::string(table));
  if (it == db.table_engines().end()) return {};
  auto& engine = *it->second;
  const auto log = engine.wal_sync();
  auto synced = log->sync_through({log->generation(), log->written()});
  if (synced || engine.flush()) return {};
  return std::unexpected("wal sync " + std::string(table) + ": " + synced.error().to_string());
}

void relieve_memory(DatabaseLock& lock) {
  auto guard = lock.try_write();
  if (!guard || !**guard) return;
  (void)kx::duties::release_memory_under_pressure(***guard, /*severe=*/false);
}

std::uint64_t saturating_ms(std::uint64_t secs) {
  return secs > std::numeric_limits<std::uint64_t>::max() / 1000
             ? std::numeric_limits<std::uint64_t>::max()
             : secs * 1000;
}

// Bytes since the last relief; relieves every 64 MiB and once at the end of a pass that pulled
// anything.
class ReliefMeter {
 public:
  explicit ReliefMeter(DatabaseLock& lock) : lock_(lock) {}
  void page(std::uint64_t bytes, bool last) {
    if (count_ + bytes >= kMemoryReliefBytes) {
      relieve_memory(lock_);
      count_ = 0;
    } else if (last) {
      if (count_ + bytes != 0) relieve_memory(lock_);
    } else {
      count_ += bytes;
    }
  }

 private:
  DatabaseLock& lock_;
  std::uint64_t count_ = 0;
};

struct PageFigures {
  std::uint64_t bytes = 0;
  std::uint64_t max_wall = 0;
};

PageFigures figures_of(const std::vector<MemberRow>& rows) {
  PageFigures f;
  for (const auto& r : rows) {
    f.bytes += r.key.size() + r.document.size();
    f.max_wall = std::max(f.max_wall, r.stamp.physical);
  }
  return f;
}

class TableSync {
 public:
  TableSync(shared::Context& ctx, MemberSource& source, const MemberSync& job, DatabaseLock& lock,
            std::string state_key, SyncState state, SyncState fresh)
      : ctx_(ctx),
        source_(source),
        job_(job),
        lock_(lock),
        state_key_(std::move(state_key)),
        old_(std::move(state)),
        fresh_(std::move(fresh)),
        relief_(lock) {}

  // Rows stamped from `from` on; by default from the overlap before the watermark.
  std::expected<SyncCounts, std::string> delta(std::optional<std::uint64_t> from = std::nullopt) {
    const std::uint64_t since = from ? *from
                                : old_.watermark > kDeltaOverlapMs
                                    ? old_.watermark - kDeltaOverlapMs
                                    : 0;
    std::optional<Bytes> cursor;
    for (;;) {
      const auto started = SteadyClock::now();
      auto got = source_.scan_since(job_.member, job_.stored_table, since, cursor, kMemberPageRows);
      auto* page = got ? std::get_if<Response::DeltaPage>(&got->kind) : nullptr;
      if (page == nullptr) return std::unexpected(failure("delta", got));
      if (!page->done && !page->cursor) return std::unexpected(failure("delta", got));
      const PageFigures f = figures_of(page->rows);
      max_wall_ = std::max(max_wall_, f.max_wall);
      const std::uint64_t n = page->rows.size();
      if (n != 0) {
        auto applied = apply_rows_guarded(lock_, job_.stored_table, std::move(page->rows));
        if (!applied) return std::unexpected(applied.error());
        counts_.applied += *applied;
      }
      counts_.pulled += n;
      relief_.page(f.bytes, page->done);
      if (page->done) break;
      job_.sleep(pace_after(SteadyClock::now() - started, job_.duty_pct));
      cursor = std::move(page->cursor);
    }
    return finish(std::max(old_.watermark, max_wall_), old_.last_full);
  }

  // Nothing to read; the state takes the member's count.
  std::expected<SyncCounts, std::string> unchanged() {
    return finish(old_.watermark, old_.last_full);
  }

  std::expected<SyncCounts, std::string> full() {
    std::optional<Bytes> after;
    for (;;) {
      const auto started = SteadyClock::now();
      auto got = source_.scan_page(job_.member, job_.stored_table, after, kMemberPageRows);
      auto* page = got ? std::get_if<Response::Scan>(&got->kind) : nullptr;
      if (page == nullptr) return std::unexpected(failure("ScanPage", got));
      const bool last = page->rows.size() < kMemberPageRows;
      std::optional<Bytes> next = page->rows.empty() ? after : page->rows.back().key;
      std::optional<CoveredRange> covered;
      // Only a member holding the whole table vouches for what it lacks.
      if (!job_.per_member) covered = CoveredRange{after, last ? std::nullopt : next};
      const PageFigures f = figures_of(page->rows);
      max_wall_ = std::max(max_wall_, f.max_wall);
      const std::uint64_t n = page->rows.size();
      if (n != 0 || covered) {
        auto applied = apply_rows_guarded(lock_, job_.stored_table, std::move(page->rows), covered);
        if (!applied) return std::unexpected(applied.error());
        counts_.applied += *applied;
      }
      counts_.pulled += n;
      relief_.page(f.bytes, last);
      if (last) break;
      job_.sleep(pace_after(SteadyClock::now() - started, job_.duty_pct));
      after = std::move(next);
    }
    return finish(std::max(old_.watermark, max_wall_), job_.now_ms);
  }

 private:
  std::string failure(std::string_view what, const MemberSource::Answer& got) const {
    std::string out = std::string(what) + " " + job_.stored_table + " @" + job_.member + ": ";
    if (!got) return out + got.error();
    if (const auto* err = std::get_if<Response::Err>(&got->kind)) return out + err->text;
    return out + "unexpected " + got->debug_string();
  }

  // The state moves forward only once the whole pass is in.
  std::expected<SyncCounts, std::string> finish(std::uint64_t watermark, std::uint64_t last_full) {
    SyncState state = fresh_;
    state.watermark = watermark;
    state.last_full = last_full;
    if (auto saved = save_sync_state(ctx_, state_key_, state); !saved)
      return std::unexpected(saved.error());
    return counts_;
  }

  shared::Context& ctx_;
  MemberSource& source_;
  const MemberSync& job_;
  DatabaseLock& lock_;
  std::string state_key_;
  SyncState old_;
  SyncState fresh_;  // member, sequence and version as just read
  ReliefMeter relief_;
  std::uint64_t max_wall_ = 0;
  SyncCounts counts_;
};

}  // namespace

MemberSource::Answer PoolSource::table_seq(const std::string& member, const std::string& table) {
  return answer_of(member, pool_.call(member, kin::Request{kin::Request::TableSeq{table}}));
}

MemberSource::Answer PoolSource::table_version(const std::string& member, const std::string& table,
                                               std::optional<std::uint64_t> since) {
  return answer_of(
      member,
      pool_.call(member, kin::Request{kin::Request::TableVersion{table, kin::TrailingU64{since}}}));
}

MemberSource::Answer PoolSource::scan_since(const std::string& member, const std::string& table,
                                            std::uint64_t since, const std::optional<Bytes>& cursor,
                                            std::uint32_t limit) {
  return answer_of(
      member,
      pool_.call(member, kin::Request{kin::Request::ScanSince{table, since, cursor, limit}}));
}

MemberSource::Answer PoolSource::scan_page(const std::string& member, const std::string& table,
                                           const std::optional<Bytes>& after, std::uint32_t limit) {
  return answer_of(member,
                   pool_.call(member, kin::Request{kin::Request::ScanPage{table, after, limit}}));
}

MemberSource::Answer PoolSource::ts_query_capped(const std::string& member,
                                                 const std::string& table, std::int64_t start,
                                                 std::int64_t end, std::uint32_t cap) {
  return answer_of(
      member,
      pool_.call(member, kin::Request{kin::Request::TsQueryCapped{table, {}, start, end, cap}}));
}

MemberSource::Answer PoolSource::ts_query(const std::string& member, const std::string& table,
                                          std::int64_t t0, std::int64_t t1) {
  return answer_of(member,
                   pool_.call(member, kin::Request{kin::Request::TsQuery{table, {}, t0, t1}}));
}

MemberSource::Answer PoolSource::answer_of(const std::string& member, kin::IoResult<Response> got) {
  if (!got && got.error().message == kvoril_cluster::transport::kCredentialRefused && log_ &&
      refused_.insert(member).second) {
    log_(kCredentialRefusedLine);
  }
  return answer_from(std::move(got));
}

Hlc absence_mark(Hlc stamp) {
  if ((stamp.logical & kAbsenceBit) != 0) return one_tick_after(stamp);
  return {stamp.physical, stamp.logical | kAbsenceBit};
}

bool is_absence_mark(Hlc stamp, bool live) { return !live && (stamp.logical & kAbsenceBit) != 0; }

double duty_ratio(std::uint32_t duty_pct) {
  const double d = duty_pct == 0 ? 1.0 : static_cast<double>(std::min<std::uint32_t>(duty_pct, 90));
  return (100.0 - d) / d;
}

std::chrono::nanoseconds pace_after(std::chrono::nanoseconds elapsed, std::uint32_t duty_pct) {
  const double scaled = static_cast<double>(elapsed.count()) * duty_ratio(duty_pct);
  const auto pause = std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::min(scaled, static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))));
  return std::max<std::chrono::nanoseconds>(pause, kMinPace);
}

std::expected<SyncCounts, std::string> sync_from_member(shared::Context& ctx, MemberSource& source,
                                                        const MemberSync& job) {
  const std::string key = job.per_member ? job.stored_table + "|" + job.member : job.stored_table;
  SyncState state = load_sync_state(ctx, key);
  // The count seen means something only to the opening it was read from; the answer is used
  // only when the member names that opening again.
  std::optional<std::uint64_t> asked;
  if (!state.opened.empty() && state.member == job.member) asked = state.seq;
  std::optional<std::uint64_t> seq;
  std::optional<Response::TableVersion> version;
  bool older_member = false;
  if (auto got = source.table_version(job.member, job.stored_table, asked)) {
    if (const auto* v = std::get_if<Response::TableVersion>(&got->kind)) {
      version = *v;
      seq = v->write_seq;
    } else if (const auto* e = std::get_if<Response::Err>(&got->kind)) {
      older_member = e->text.find(kvoril_cluster::dispatch::kUnknownOp) != std::string::npos;
    }
  }
  if (older_member) {
    if (auto got = source.table_seq(job.member, job.stored_table)) {
      if (const auto* s = std::get_if<Response::TableSeq>(&got->kind)) seq = s->write_seq;
    }
  }
  SyncState fresh{job.member, 0, 0, 0};
  if (version) {
    fresh.opened = opened_text(*version);
    fresh.late = version->late_writes;
    fresh.created = created_text(*version);
  }
  // The sequence counts from the table's opening and misses late-stamped writes, so it stands
  // for the table only while both are as they were.
  const bool reopened = version && (state.opened != fresh.opened || state.late != fresh.late ||
                                    state.created != fresh.created);
  // A schema stamp moves with any DDL on the table, CREATE TABLE IF NOT EXISTS included, so a new
  // one with a new opening is read as a re-creation only where it matters: a member holding a
  // part of the table vouches for nothing it lacks, while a full pass from a member holding all
  // of it deletes what the old table had.
  const bool recreated = job.per_member && version && !state.created.empty() &&
                         state.created != fresh.created && state.opened != fresh.opened;
  const std::uint64_t since_full = job.now_ms > state.last_full ? job.now_ms - state.last_full : 0;
  const bool sweep_due = since_full >= saturating_ms(job.full_sweep_interval_secs);
  // The member tells the lowest stamp written after the count this pass saw last: a delta from
  // it reads everything that arrived since, late-stamped writes included, with no overlap.
  std::optional<std::int64_t> written_from;
  if (asked && version && version->lowest_since && state.opened == fresh.opened &&
      state.created == fresh.created && state.watermark != 0 && !sweep_due) {
    written_from = version->lowest_since;
  }
  bool full = true;
  if (written_from) {
    full = false;
    if (*seq == state.seq) return SyncCounts{};
  } else if (seq && state.member == job.member && *seq == state.seq && state.watermark != 0 &&
             !reopened) {
    if (!sweep_due) return SyncCounts{};
  } else if (seq) {
    full = state.watermark == 0 || sweep_due || reopened;
  }
  shared::LocalBackend* local = ctx.backend().as_local();
  if (local == nullptr) return std::unexpected("witness pull requires a standalone backend");
  if (recreated) {
    if (job.recreate) {
      if (auto ok = job.recreate(); !ok) return std::unexpected(ok.error());
    }
    state = SyncState{};
  }
  fresh.seq = seq.value_or(0);
  const std::uint64_t watermark = state.watermark;
  TableSync pass(ctx, source, job, local->lock(), key, std::move(state), std::move(fresh));
  if (full) return pass.full();
  if (!written_from) return pass.delta();
  // Only removals arrived (a retention pass): nothing to read.
  if (*written_from == kvoril_storage::ArrivalLog::kNothing) return pass.unchanged();
  const std::uint64_t from = *written_from < 0 ? 0 : static_cast<std::uint64_t>(*written_from);
  if (job.log && from + kDeltaOverlapMs < watermark) {
    job.log("witness: " + job.stored_table + " @" + job.member + " delta from " +
            std::to_string(from) + " (writes stamped before the watermark arrived)");
  }
  return pass.delta(from);
}

std::expected<std::uint64_t, std::string> apply_rows_guarded(
    DatabaseLock& lock, std::string_view table, std::vector<MemberRow> rows,
    const std::optional<CoveredRange>& covered) {
  auto guard = lock.try_write();
  if (!guard) return std::unexpected("local lock poisoned");
  if (!**guard) return std::unexpected("local lock poisoned");
  kx::Database& db = ***guard;
  if (rows.empty() && !covered) return 0;
  if (auto durable = make_local_durable(db, table); !durable)
    return std::unexpected(durable.error());

  auto local = local_versions(db, table, rows, covered);
  if (!local) return std::unexpected(local.error());

  std::vector<kx::BatchRow> batch;
  std::vector<kx::ConfirmedRow> unmarked;
  std::unordered_set<std::string> held;
  for (auto& r : rows) {
    std::string k = key_text(r.key);
    auto it = local->find(k);
    bool newer = it == local->end() || it->second.stamp < r.stamp;
    // The mark outranks the source's own version in the engine's order, so it goes first.
    if (!newer && is_absence_mark(it->second.stamp, it->second.live)) {
      unmarked.push_back({r.key, it->second.stamp});
      newer = true;
    }
    if (covered) held.insert(std::move(k));
    if (newer) batch.push_back({std::move(r.key), std::move(r.document), r.stamp, r.present});
  }
  if (!unmarked.empty()) {
    auto purged = kx::purge_confirmed_rows(db, table, unmarked);
    if (!purged)
      return std::unexpected("apply " + std::string(table) + ": " + purged.error().to_string());
  }
  if (covered) {
    for (const auto& [k, v] : *local) {
      if (!v.live || held.contains(k)) continue;
      Bytes key(k.begin(), k.end());
      if (!in_range(key, *covered)) continue;
      batch.push_back({std::move(key), {}, absence_mark(v.stamp), false});
    }
  }
  if (batch.empty()) return 0;

  auto applied = kx::apply_batch_buffered(db, table, batch);
  if (!applied)
    return std::unexpected("apply " + std::string(table) + ": " + applied.error().to_string());
  if (*applied) {
    if (auto synced = (*applied)->sync(); !synced)
      return std::unexpected("wal sync " + std::string(table) + ": " + synced.error().to_string());
  }
  return batch.size();
}

}  // namespace kvoril_server::witness_pull
