#pragma once
// txn.journal: the write set of a committing session transaction, made durable before any of it
// is applied, so that a commit cut short is completed at the next open.
//
// Layout (integers little-endian):
//   0      6  magic "KVTXJ1"
//   6      4  entry count, u32
//   10     …  entries in write-set order:
//                u32 table name length n, n bytes stored table name (UTF-8)
//                u32 key length m, m bytes primary key
//                u8  1 for a put (any non-zero reads as a put), 0 for a delete
//                put only: u32 document length d, d bytes value-codec document (tag 0A)
//   len-8  8  FNV-1a 64 of every byte before it
// An empty write set is 18 bytes. The file is written as txn.journal.tmp, flushed, renamed and
// the directory flushed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_types/value.h"

namespace kvoril_storage::posfile {
class FileSystem;
}  // namespace kvoril_storage::posfile

namespace kvoril_engine::exec {

using kvoril_types::value::Document;

// (stored table name, primary-key bytes), ordered bytewise by table and then key.
using TxnKey = std::pair<std::string, std::vector<std::uint8_t>>;
// An open session transaction: each row's new document, or nothing for a delete.
using TxnBuffer = std::map<TxnKey, std::optional<Document>>;

inline constexpr const char* kJournalName = "txn.journal";
inline constexpr const char* kJournalTempName = "txn.journal.tmp";
inline constexpr std::uint8_t kJournalMagic[6] = {'K', 'V', 'T', 'X', 'J', '1'};
inline constexpr std::size_t kJournalMinBytes = 18;

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_txn_journal(const TxnBuffer& writes);
// The write set, or nothing for bytes that are short, wrongly marked, fail the checksum or do not
// decode whole.
std::optional<TxnBuffer> decode_txn_journal(std::span<const std::uint8_t> bytes);

// Writes and flushes the journal. Every failure is an Io error, and after one no journal is left
// in place: a journal renamed into place whose directory flush failed is removed again.
std::expected<void, EngineError> write_txn_journal(kvoril_storage::posfile::FileSystem& fs,
                                                   const std::filesystem::path& data_dir,
                                                   const TxnBuffer& writes);
// The write set of an intact journal; nothing when it is missing, unreadable or damaged.
std::optional<TxnBuffer> read_txn_journal(kvoril_storage::posfile::FileSystem& fs,
                                          const std::filesystem::path& data_dir);
// Removes the journal and flushes the directory; a journal that is already gone is success.
std::expected<void, EngineError> remove_txn_journal(kvoril_storage::posfile::FileSystem& fs,
                                                    const std::filesystem::path& data_dir);

}  // namespace kvoril_engine::exec
