#pragma once
// Table key re-wrap: moves an encrypted table's key envelope to the current KEK in place, without
// touching its data (the DEK stays the same). A journal next to the table makes the rewrite safe
// against a crash: it is durable, name included, before the table is patched, and the engine's
// open applies a journal left behind (SsTable::open_recovering). Nothing else reads journals: a
// table opened while the engine runs might find one still being written, and discarding it as
// torn would leave the patch unprotected.
//
// Journal "<table>.rewrap", L + 28 bytes, little-endian:
//   magic u64 "kvorilRW" | position u64 (the table's dek_off) | L u64 | tail[L]
//   | crc32 u32 (IEEE, of every byte before it)
// The tail written by the re-wrap is 116 bytes: the current KEK's kek_id[8], the freshly wrapped
// DEK[60] and the table's existing 48-byte footer, unchanged.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "kvoril_storage/posfile.h"
#include "kvoril_storage/sstable_format.h"

namespace kvoril_storage::sstable {

inline constexpr std::uint64_t kRewrapMagic = 0x6B766F72696C5257;  // "kvorilRW"
inline constexpr std::size_t kJournalOverhead = 28;

std::filesystem::path rewrap_journal_path(const std::filesystem::path& table_path);

struct RewrapJournal {
  std::uint64_t position = 0;
  Bytes tail;
  friend bool operator==(const RewrapJournal&, const RewrapJournal&) = default;
};

Bytes encode_rewrap_journal(std::uint64_t position, ByteView tail);
// Nothing for a torn or damaged journal: shorter than 29 bytes, wrong magic, a length other than
// L + 28, or a CRC mismatch.
std::optional<RewrapJournal> decode_rewrap_journal(ByteView bytes);

// Writes the tail at `position`, cuts the file just after it and flushes it to disk. The file must
// exist; it is neither created nor truncated first.
Result<void> patch_tail(posfile::FileSystem& fs, const std::filesystem::path& table_path,
                        std::uint64_t position, ByteView tail);

// Applies or discards the table's journal. A missing journal is nothing to do; a damaged one, or
// one whose position lies past the end of the table, is deleted unapplied; a failed patch is
// returned and the journal stays for the next open. Applying one journal twice gives the same file.
Result<void> apply_pending_rewrap(posfile::FileSystem& fs, const std::filesystem::path& table_path);

}  // namespace kvoril_storage::sstable
