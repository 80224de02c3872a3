// Archiving, sealing, sweeping and deleting closed log segments; see archive_upkeep.h.

#include "kvoril_storage/archive_upkeep.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/result.h"
#include "kvoril_storage/archive.h"
#include "kvoril_storage/engine.h"
#include "kvoril_types/slog.h"

namespace kvoril_storage::engine {

// Streams the segment once and widens the range record by record, because stamps need not come in
// order: records stamped 12, 10, 11 give {10, 12}. A failed open or read comes back as the error,
// which a caller must keep apart from an empty range.
std::expected<std::optional<wal::StampRange>, StorageError> segment_stamp_range(
    posfile::FileSystem& fs, const std::filesystem::path& segment, const crypto::Keyring* keyring) {
  auto file = KV_TRY(fs.open(segment, posfile::OpenOptions::read_only()));
  std::optional<wal::StampRange> range;
  KV_TRY(wal::stream_records(*file, keyring, [&](wal::WalRecord&& r) -> Result<wal::Visit> {
    if (!range) {
      range = wal::StampRange{r.stamp, r.stamp};
    } else {
      range->first = std::min(range->first, r.stamp);
      range->second = std::max(range->second, r.stamp);
    }
    return wal::Visit::kContinue;
  }));
  return range;
}

std::expected<std::filesystem::path, StorageError> archive_subdir(
    const std::filesystem::path& storage_dir, const std::optional<std::filesystem::path>& place) {
  if (!place) return std::filesystem::path(wal_archive::archive_name(storage_dir));
  // An empty path has no parts, so the loop below would let it through; it has to be caught here.
  bool plain = !place->empty() && place->is_relative() && !place->has_root_name();
  // Checking part by part catches ".." in the middle as well as in front. A trailing slash fails
  // too: "a/" iterates as "a" and an empty part.
  for (const auto& part : *place) {
    std::string name = part.string();
    plain = plain && !name.empty() && name != "." && name != ".." && wal::is_utf8(name);
  }
  if (!plain) {
    return std::unexpected(StorageError::io(IoError::other(
        "WAL archive place must be a relative path of plain names: " + place->string())));
  }
  return *place;
}

namespace {

bool is_pending(const std::vector<std::pair<std::uint64_t, wal::StampRange>>& pending,
                std::uint64_t seq) {
  return std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return p.first == seq; });
}

}  // namespace

// True means the archive does not stand in the way of deleting the segment; it says nothing about
// whether the records are in a table, which release_segments_through checks by its bound. False
// means the failure is logged and the segment waits in archive_pending_.
bool Engine::archive_segment(std::uint64_t seq, std::optional<wal::StampRange> range) {
  if (!archive_ || !range) return true;
  auto forget = [&] {
    std::erase_if(archive_pending_, [&](const auto& p) { return p.first == seq; });
  };
  if (archive_->is_known(seq)) {
    forget();
    return true;
  }
  std::filesystem::path segment = wal::segment_path(wal_->path(), seq);
  // The lambda gives KV_TRY a Result to return into, so a failed check, a foreign copy and a
  // failed store all end on the one failure path below.
  auto stored = [&]() -> Result<std::uint64_t> {
    switch (KV_TRY(archive_->holds(seq, segment))) {
      // An identical copy is a success of 0 bytes and leaves both counters alone.
      case wal_archive::Held::kSame:
        return 0;
      case wal_archive::Held::kOther:
        // Overwriting it would lose the segment it describes.
        return std::unexpected(StorageError::io(
            IoError::other("the archive holds another segment numbered " + std::to_string(seq))));
      case wal_archive::Held::kNothing:
        break;
    }
    std::uint64_t bytes =
        KV_TRY(archive_->store(segment, seq, range->first, range->second, now_ms()));
    ++archived_segments_;
    archived_bytes_ += bytes;
    return bytes;
  }();
  if (stored) {
    forget();
    return true;
  }
  // A retry that fails again must not add a second entry, or the next catch-up would try and count
  // the segment twice.
  if (!is_pending(archive_pending_, seq)) archive_pending_.emplace_back(seq, *range);
  kvoril_types::slog::server_log("kvoril: WAL archive failed for " + dir_.string() + " segment " +
                                 std::to_string(seq) + ": " + stored.error().to_string() +
                                 " — segment retained (point-in-time recovery needs it)");
  return false;
}

Result<void> Engine::release_segments_through(std::uint64_t bound) {
  // Segments above flushed_seq_ may hold records that no table has yet, so a larger bound is cut
  // down.
  bound = std::min(bound, flushed_seq_);
  // Deletion is a prefix: it stops before the first segment still owed deferred upkeep, even
  // when a later memtable's own stamps are all covered (replicated stamps arrive out of order).
  for (const auto& [seq, newest] : held_segments_) {
    // With a bound of 7 and segment 5 the first one above the watermark, the bound becomes 4.
    // Stopping at the first hit relies on held_segments_ being ordered by number.
    if (applied_watermark_ && newest > *applied_watermark_) {
      bound = std::min(bound, seq - 1);
      break;
    }
  }
  std::optional<std::uint64_t> last_clear;
  for (std::uint64_t s : wal::list_segments(*opts_.fs, wal_->path())) {
    if (s > bound) break;
    if (archive_ && !archive_->is_known(s)) {
      // Failed before: only a catch-up retries it, and nothing from here on may go.
      if (is_pending(archive_pending_, s)) break;
      const crypto::Keyring* keyring = opts_.keyring ? &*opts_.keyring : nullptr;
      auto range = segment_stamp_range(*opts_.fs, wal::segment_path(wal_->path(), s), keyring);
      // A missing `range` is a read failure and stops the walk; a range that was read but is empty
      // belongs to a segment without records, which archive_segment lets pass.
      if (!range || !archive_segment(s, *range)) break;
    }
    last_clear = s;
  }
  if (!last_clear) return {};
  KV_TRY(wal_->drop_segments_through(*last_clear));
  // The bookkeeping is trimmed only after the drop succeeded, so an error leaves it in place for
  // the next call.
  std::erase_if(held_segments_, [&](const auto& h) { return h.first <= *last_clear; });
  std::erase_if(segment_oldest_, [&](const auto& s) { return s.first <= *last_clear; });
  return {};
}

std::uint64_t Engine::archive_catch_up() {
  if (!archive_) return 0;
  // A copy, because archive_segment adds to and erases from archive_pending_ while the loop runs.
  std::vector<std::pair<std::uint64_t, wal::StampRange>> candidates = archive_pending_;
  for (const FrozenMem& f : frozen_) {
    if (f.seg_range && !is_pending(candidates, f.wal_seq)) {
      candidates.emplace_back(f.wal_seq, *f.seg_range);
    }
  }
  std::uint64_t failures = 0;
  for (const auto& [seq, range] : candidates) {
    if (!archive_segment(seq, range)) ++failures;
  }
  (void)release_segments_through(flushed_seq_);
  return failures;
}

std::uint64_t Engine::sweep_archive() {
  if (!archive_ || opts_.wal_archive_retention_secs == 0) return 0;
  std::uint64_t now = now_ms();
  // A clock that stepped back gives 0 instead of a huge wrapped difference.
  std::uint64_t since = now > last_archive_sweep_ms_ ? now - last_archive_sweep_ms_ : 0;
  if (since < kArchiveSweepEveryMs) return 0;
  last_archive_sweep_ms_ = now;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A retention too large to count in milliseconds keeps everything.
  if (opts_.wal_archive_retention_secs > kMax / 1000) return 0;
  std::uint64_t retention_ms = opts_.wal_archive_retention_secs * 1000;
  // At now = 5000000 and a retention of 3600 seconds the cutoff is 1400000; a retention longer
  // than the clock's value gives 0.
  return archive_->sweep(now > retention_ms ? now - retention_ms : 0);
}

Result<bool> Engine::seal_if_archive_lagging() {
  if (!archive_ || opts_.ephemeral || opts_.wal_archive_max_lag_secs == 0) return false;
  if (!wal_->has_unsealed_records()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // An oversized lag saturates instead of wrapping to a small one that would seal far too often.
  std::uint64_t lag_ms =
      opts_.wal_archive_max_lag_secs > kMax / 1000 ? kMax : opts_.wal_archive_max_lag_secs * 1000;
  std::uint64_t now = now_ms();
  std::uint64_t since = now > last_freeze_ms_ ? now - last_freeze_ms_ : 0;
  if (since < lag_ms) return false;
  std::uint64_t seq = next_wal_seq_++;
  auto range = KV_TRY(rotate_log(seq));
  // Set only once the rotation succeeded, so after a failure the lag keeps counting and the next
  // call tries again.
  last_freeze_ms_ = now;
  // Its records are still only in the active memtable: it stays on disk until a flush covers it.
  (void)archive_segment(seq, range);
  return true;
}

}  // namespace kvoril_storage::engine
