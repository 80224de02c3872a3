/*
 * Moves encrypted files to the keyring's current key in bounded passes and counts those still
 * behind. A pass walks the tables first and turns to the log only when the budget did not cut the
 * walk short, so a caller repeats it. Without a keyring both methods return 0.
 */
#include "kvoril_storage/kek_rotation.h"

#include "base/result.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

namespace {

// The active log's header as it is on disk: the header the records were sealed under.
Result<std::optional<wal::EncHeader>> active_header(posfile::FileSystem& fs, wal::Wal& log) {
  if (!log.is_encrypted()) return std::nullopt;
  auto file = KV_TRY(fs.open(log.path(), posfile::OpenOptions::read_only()));
  return wal::read_enc_header(*file);
}

}  // namespace

Result<std::uint64_t> Engine::rewrap_stale(std::uint64_t budget) {
  if (!opts_.keyring) return 0;
  const crypto::Keyring keyring = *opts_.keyring;
  std::uint64_t handled = 0;
  bool reached_end = true;
  std::optional<StorageError> error;
  for_each_table([&](const SsTableRef& t) {
    if (error || !reached_end) return;
    // Checked before looking at a table, so a spent budget puts off the log even if the remaining
    // tables are current. When the last table spends it, the log still follows and the result can
    // be budget + 1.
    if (handled >= budget) {
      reached_end = false;
      return;
    }
    auto done = t->rewrap_tail(keyring.current());
    if (!done) {
      error = std::move(done.error());
      return;
    }
    if (*done) ++handled;
  });
  if (error) return std::unexpected(std::move(*error));
  if (!reached_end || opts_.ephemeral) return handled;

  auto header = KV_TRY(active_header(*opts_.fs, *wal_));
  if (!header || !header_is_stale(*header, keyring)) return handled;
  // Nothing is written past the header, so truncating loses no record.
  if (wal_->sync()->written() <= header->header_len) {
    KV_TRY(wal_->truncate());
    return handled + 1;
  }
  if (!mem_.empty()) {
    KV_TRY(freeze());
    return handled + 1;
  }
  return handled;
}

std::uint64_t Engine::kek_stale_files() const {
  if (!opts_.keyring) return 0;
  const crypto::Keyring& keyring = *opts_.keyring;
  const std::uint64_t current = keyring.current().kek_id();
  std::uint64_t stale = 0;
  for_each_table([&](const SsTableRef& t) {
    // An encrypted table without a key id compares unequal and counts as stale.
    if (t->is_encrypted() && t->kek_id() != std::optional(current)) ++stale;
  });
  if (opts_.ephemeral) return stale;
  auto header = active_header(*opts_.fs, *wal_);
  // A header that cannot be read is not known to be current.
  if (!header || (*header && header_is_stale(**header, keyring))) ++stale;
  return stale + wal_->stale_segment_count(keyring);
}

}  // namespace kvoril_storage::engine
