// Repair digests: a scan of this member's stamps folded into 4096 buckets, the maintained
// digest preferred when it is current, a cache of scans of fully copied tables, and the check
// of the maintained digest against a scan.

#include <algorithm>
#include <chrono>
#include <thread>

#include "kvoril_cluster/repair/repair.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::repair {
namespace {

namespace erepair = kvoril_engine::exec::repair;
using kvoril_engine::exec::Database;

EngineError digest_lock_poisoned() { return EngineError::cluster("local lock poisoned"); }

std::mutex& sleep_mu() {
  static std::mutex mu;
  return mu;
}
SleepFn& sleep_hook() {
  static SleepFn hook;
  return hook;
}

bool has_member(const std::vector<NodeId>& replicas, const NodeId& id) {
  return std::find(replicas.begin(), replicas.end(), id) != replicas.end();
}

}  // namespace

void set_repair_sleep(SleepFn sleep) {
  std::lock_guard lock(sleep_mu());
  sleep_hook() = std::move(sleep);
}

void repair_sleep(std::chrono::milliseconds d) {
  SleepFn hook;
  {
    // The hook is copied under the lock and run outside it, so a slow hook holds nobody up and may
    // itself call set_repair_sleep.
    std::lock_guard lock(sleep_mu());
    hook = sleep_hook();
  }
  if (hook) {
    hook(d);
    return;
  }
  // sleep_for resumes after a signal on its own.
  std::this_thread::sleep_for(d);
}

Hlc digest_as_of_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::uint64_t wall = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  // A clock before the epoch, or less than the lag past it, yields 0; the unsigned subtraction
  // would otherwise wrap to a time far ahead and cut nothing off.
  return Hlc{wall > kDigestLagMs ? wall - kDigestLagMs : 0, 0};
}

EResult<DigestBuckets> repair_digest_scan(Node& node, std::string_view table, const NodeId& peer,
                                          std::optional<Hlc> as_of) {
  // Taken once, so that all keys are judged by the same placement however long the scan runs.
  const node::FullPlacement placement = node.table_placement_full(table);
  DigestBuckets buckets{};
  std::optional<erepair::Bytes> cursor;
  for (;;) {
    if (node.is_stopping()) return std::unexpected(repair_stopped());
    std::vector<kvoril_storage::engine::StampEntry> page;
    {
      // The guard lasts for one page and is gone before the folding and the sleep, so writers get
      // in between pages. The result is therefore no snapshot: a write made during the scan may or
      // may not be in it.
      auto guard = node.db().try_read();
      if (!guard) return std::unexpected(digest_lock_poisoned());
      auto read = erepair::local_scan_stamps_page(***guard, table, cursor, kRepairPageRows);
      if (!read) return std::unexpected(std::move(read.error()));
      page = std::move(*read);
    }
    if (page.empty()) break;
    cursor = page.back().key;
    for (const auto& s : page) {
      // A stamp equal to the cut-off still counts; only later ones are left out.
      if (as_of && *as_of < s.stamp) continue;
      const auto replicas = node.effective_replicas_in(placement, table, s.key);
      // A row counts if either side is one of its replicas; rows placed on neither stay out of the
      // comparison.
      if (replicas.empty() || !(has_member(replicas, node.id()) || has_member(replicas, peer))) {
        continue;
      }
      kvoril_storage::engine::content_digest_fold(buckets, s.key, s.stamp, s.live);
    }
    // A short page is the last one. With an exact multiple of the page size, the next read comes
    // back empty and ends the loop above.
    if (page.size() < kRepairPageRows) break;
    repair_sleep(std::chrono::milliseconds(25));
  }
  return buckets;
}

EResult<DigestBuckets> repair_digest(Node& node, std::string_view table, const NodeId& peer) {
  std::optional<erepair::RepairVersion> version;
  // The peer is not part of the cache key, so the cache is kept to full-copy tables, where the
  // choice of peer doesn't change which rows count.
  if (node.table_is_full_copy(table)) {
    if (auto guard = node.db().try_read()) {
      if (auto kept = erepair::table_content_digest(***guard, table)) return *kept;
    }
    {
      auto guard = node.db().try_read();
      if (!guard) return std::unexpected(digest_lock_poisoned());
      // Read before the scan: a write that lands during it moves the sequence on, so the entry
      // stored under the old number no longer matches instead of passing for current.
      version = erepair::table_repair_version(***guard, table);
    }
    if (version) {
      // A cache that is in use is skipped, here and when storing, at the cost of a scan, so no
      // caller waits for it.
      if (auto cache = node.digest_cache.try_lock()) {
        auto it = (*cache)->find(std::string(table));
        if (it != (*cache)->end() && it->second.first.first == version->schema &&
            it->second.first.second == version->write_seq &&
            it->second.second.size() == kvoril_storage::engine::kDigestBuckets) {
          DigestBuckets out{};
          std::copy(it->second.second.begin(), it->second.second.end(), out.begin());
          return out;
        }
      }
    }
  }
  auto scanned = repair_digest_scan(node, table, peer, std::nullopt);
  if (!scanned) return scanned;
  if (version) {
    if (auto cache = node.digest_cache.try_lock()) {
      (**cache)[std::string(table)] = {
          {version->schema, version->write_seq},
          std::vector<std::uint64_t>(scanned->begin(), scanned->end())};
    }
  }
  return scanned;
}

// Leaves the cache out, since its entries were scanned without a cut-off.
EResult<DigestBuckets> repair_digest_as_of(Node& node, std::string_view table, const NodeId& peer,
                                           Hlc as_of) {
  if (node.table_is_full_copy(table)) {
    if (auto guard = node.db().try_read()) {
      if (auto kept = erepair::table_content_digest_as_of(***guard, table, as_of)) return *kept;
    }
  }
  return repair_digest_scan(node, table, peer, as_of);
}

namespace {

// The table's write sequence, re-read once the scan disagreed; nothing when it cannot be read.
std::optional<std::uint64_t> reread_write_seq(Node& node, std::string_view table) {
  auto guard = node.db().try_read();
  if (!guard) return std::nullopt;
  auto seq = erepair::table_write_seq(***guard, table);
  if (!seq) return std::nullopt;
  return *seq;
}

}  // namespace

void digest_self_check(Node& node) {
  std::vector<std::string> candidates;
  {
    auto guard = node.db().try_read();
    if (!guard) return;
    const Database& db = ***guard;
    for (auto& name : db.persistent_table_names()) {
      if (erepair::table_content_digest(db, name)) candidates.push_back(std::move(name));
    }
  }
  if (candidates.empty()) return;
  // Checks one table a call, in turn: with three candidates, turn 5 picks index 2.
  const std::uint64_t turn = node.selfcheck_cursor.fetch_add(1);
  const std::string table = candidates[turn % candidates.size()];
  const Hlc as_of = digest_as_of_now();

  std::optional<std::uint64_t> seq_before;
  std::optional<DigestBuckets> kept;
  {
    // Sequence and digest are read under one guard, so the sequence belongs to that very state of
    // the digest.
    auto guard = node.db().try_read();
    if (!guard) return;
    if (auto seq = erepair::table_write_seq(***guard, table)) seq_before = *seq;
    kept = erepair::table_content_digest_as_of(***guard, table, as_of);
  }
  if (!kept) return;
  // Uses the same cut-off as the kept digest, so writes stamped later don't count on either side.
  // A failed scan gives no verdict.
  auto scanned = repair_digest_scan(node, table, node.id(), as_of);
  if (!scanned || *scanned == *kept) return;

  const std::optional<std::uint64_t> seq_after = reread_write_seq(node, table);
  // An unchanged sequence rules out a write in between, so the difference is real. If either
  // number couldn't be read, the result counts as inconclusive.
  if (seq_before && seq_after && *seq_before == *seq_after) {
    kvoril_types::slog::server_log(
        "kvoril: CONTENT DIGEST MISMATCH on '" + table +
        "' — a scan disagrees with the maintained digest on a quiet table. This is a bug (a "
        "write site the digest misses); dropping the digest so repair falls back to scans. "
        "Please report.");
  } else {
    kvoril_types::slog::server_log("kvoril: content digest self-check inconclusive on '" + table +
                                   "' (writes raced the scan) — rebuilding");
  }
  // Both outcomes drop the digest; without the write guard it stays as it is.
  if (auto guard = node.db().try_write()) {
    erepair::table_digest_invalidate(***guard, table);
  }
}

}  // namespace kvoril_cluster::repair
