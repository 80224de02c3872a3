/*
 * Replaces the tail of an encrypted table, with a journal from which an interrupted replacement
 * can be finished. SsTable::rewrap_tail builds the new tail, journals it, patches the table and
 * then deletes the journal; apply_pending_rewrap runs a journal it finds through the same
 * patch_tail. The journal holds the complete tail, so finishing the job needs neither key.
 */
#include "kvoril_storage/rewrap.h"

#include <cerrno>

#include "base/result.h"
#include "kvoril_storage/crc32.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::sstable {
namespace {

// A bare file name has an empty parent; "." gives sync_dir a directory it can open.
std::filesystem::path dir_of(const std::filesystem::path& p) {
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Only ENOENT means there is no journal. Any other read error has to reach the caller, or a
// half-patched table would be taken for a whole one.
bool is_not_found(const StorageError& e) {
  const IoError* io = e.source();
  return io != nullptr && io->kind == IoError::Kind::Os && io->code == ENOENT;
}

}  // namespace

std::filesystem::path rewrap_journal_path(const std::filesystem::path& table_path) {
  std::filesystem::path p = table_path;
  p += ".rewrap";
  return p;
}

Bytes encode_rewrap_journal(std::uint64_t position, ByteView tail) {
  Bytes out;
  out.reserve(tail.size() + kJournalOverhead);
  append_u64_le(out, kRewrapMagic);
  append_u64_le(out, position);
  append_u64_le(out, tail.size());
  out.insert(out.end(), tail.begin(), tail.end());
  // The CRC is computed before the append, so it covers the 24 header bytes and the tail but not
  // itself. A 116-byte tail gives a journal of 144 bytes.
  append_u32_le(out, crc32::value(out));
  return out;
}

std::optional<RewrapJournal> decode_rewrap_journal(ByteView bytes) {
  // Must come first: it keeps the fixed offsets below in bounds and the subtractions from
  // wrapping. The extra 1 rejects an empty tail.
  if (bytes.size() < kJournalOverhead + 1) return std::nullopt;
  if (get_u64_le(bytes.data()) != kRewrapMagic) return std::nullopt;
  std::uint64_t len = get_u64_le(bytes.data() + 16);
  // Subtracting from the real size avoids adding 28 to an untrusted length, which could wrap for
  // values near 2^64.
  if (len != bytes.size() - kJournalOverhead) return std::nullopt;
  std::size_t crc_at = bytes.size() - 4;
  if (crc32::value(bytes.first(crc_at)) != get_u32_le(bytes.data() + crc_at)) return std::nullopt;
  auto tail = bytes.subspan(24, len);
  return RewrapJournal{get_u64_le(bytes.data() + 8), Bytes(tail.begin(), tail.end())};
}

Result<void> patch_tail(posfile::FileSystem& fs, const std::filesystem::path& table_path,
                        std::uint64_t position, ByteView tail) {
  posfile::OpenOptions opts{.read = true, .write = true};
  posfile::FileRef file = KV_TRY(fs.open(table_path, opts));
  KV_TRY(posfile::write_all_at(*file, tail, position));
  KV_TRY(file->set_len(position + tail.size()));
  return file->sync_all();
}

Result<void> apply_pending_rewrap(posfile::FileSystem& fs,
                                  const std::filesystem::path& table_path) {
  auto journal_path = rewrap_journal_path(table_path);
  auto bytes = posfile::read_file(fs, journal_path);
  if (!bytes) {
    if (is_not_found(bytes.error())) return {};
    return std::unexpected(std::move(bytes).error());
  }
  auto journal = decode_rewrap_journal(*bytes);
  if (journal) {
    // A patch never shortens the table below its envelope, so a journal pointing past the end
    // belongs to some other file.
    auto st = fs.stat(table_path);
    // If stat fails, the journal is kept and the open in patch_tail reports the problem. A
    // position equal to the size is accepted.
    if (st && journal->position > st->size) journal.reset();
  }
  if (!journal) {
    (void)fs.remove_file(journal_path);
    return {};
  }
  KV_TRY(patch_tail(fs, table_path, journal->position, journal->tail));
  (void)fs.remove_file(journal_path);
  return {};
}

Result<bool> SsTable::rewrap_tail(const crypto::Kek& current) {
  // A table without a stored KEK id never equals the current one, so a legacy envelope goes on to
  // be re-wrapped.
  if (!dek_ || !dek_off_ || kek_id() == current.kek_id()) return false;
  crypto::WrappedDek wrapped = KV_TRY(current.wrap_dek(*dek_));
  std::uint64_t size = KV_TRY(file_->len());
  if (size < kEncryptedFooterBytes) {
    return std::unexpected(corruption("file shorter than encrypted footer"));
  }
  Bytes tail;
  tail.reserve(kEncryptedTailBytes);
  auto id = crypto::kek_id_bytes(current.kek_id());
  tail.insert(tail.end(), id.begin(), id.end());
  tail.insert(tail.end(), wrapped.begin(), wrapped.end());
  // The id and wrapped key fill 8 + 60 bytes; this adds 48 for the footer. The footer is read
  // relative to the file's end because a legacy envelope is 8 bytes shorter, so its footer starts
  // at dek_off + 60, where the patch will overwrite it.
  tail.resize(kEncryptedTailBytes);
  KV_TRY(posfile::read_exact_at(*file_, std::span(tail).subspan(kEnvelopeBytes),
                                size - kEncryptedFooterBytes));

  // The journal and its name must be on disk before the first byte of the table changes: a torn
  // envelope without a journal would lose the table's key.
  auto journal_path = rewrap_journal_path(path_);
  {
    posfile::FileRef journal =
        KV_TRY(fs_->open(journal_path, posfile::OpenOptions::create_truncate(0666)));
    KV_TRY(posfile::write_all_at(*journal, encode_rewrap_journal(*dek_off_, tail), 0));
    KV_TRY(journal->sync_all());
  }
  KV_TRY(fs_->sync_dir(dir_of(path_)));
  KV_TRY(patch_tail(*fs_, path_, *dek_off_, tail));
  (void)fs_->remove_file(journal_path);

  // Memory changes only after the patch succeeded. The id is stored before the release store of
  // its flag, so a reader that acquires the flag as true also sees the id.
  kek_id_.store(current.kek_id(), std::memory_order_relaxed);
  has_kek_id_.store(true, std::memory_order_release);
  file_size_.store(*dek_off_ + tail.size(), std::memory_order_relaxed);
  return true;
}

}  // namespace kvoril_storage::sstable
