#pragma once
// stream.journal: the redo log of statements that write tables with change streams. Each such
// statement's rows and events are one record, flushed before any of them reaches a table's log;
// the table logs are then appended without a flush of their own and synced together later, when
// the journal is reset. Until then a crash is repaired at open by applying the records again in
// order, every write under the stamp its record names, so a write a later one superseded is left
// alone. One flush per statement instead of a journal file written, renamed and removed and a
// flush of each table's log.
//
// Layout (integers little-endian), a file preallocated to kStreamJournalBytes so that a record
// overwrites written blocks and its flush moves no metadata:
//   0     6  magic "KVSTJ1"
//   6     8  generation, random, new at every reset
//   14    8  FNV-1a 64 of bytes 0..14
//   4096  …  records, back to back, until the first that does not check:
//               u32 body length n; u64 generation; n bytes body; u32 CRC-32 of the 12 + n
//               bytes before it
//             body: u32 entry count, then per entry
//               u32 table name length, name, u32 key length, key, u64 stamp physical,
//               u32 stamp logical, u8 1 put / 0 delete, put only: u32 length, document (tag 0A)
// A record of another generation, or one whose checksum fails, ends the journal: what follows
// is the tail of an earlier generation or a torn append. The generation is random so that no
// row value can pass for a record of the live one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/txn_journal.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::exec {

using StampMap = std::map<TxnKey, kvoril_storage::Hlc>;
template <class T>
using EResult = std::expected<T, EngineError>;

inline constexpr const char* kStreamJournalName = "stream.journal";
inline constexpr std::uint8_t kStreamJournalMagic[6] = {'K', 'V', 'S', 'T', 'J', '1'};
inline constexpr std::uint64_t kStreamJournalHeader = 4096;
inline constexpr std::uint64_t kStreamJournalBytes = 4u << 20;
inline constexpr std::uint64_t kRecordOverhead = 16;

// One statement's writes with the stamp of every one of them.
struct StreamRecord {
  TxnBuffer writes;
  StampMap stamps;
  friend bool operator==(const StreamRecord&, const StreamRecord&) = default;
};

// The record body; every write must have its stamp.
std::vector<std::uint8_t> encode_stream_record(const StreamRecord& record);
std::optional<StreamRecord> decode_stream_record(std::span<const std::uint8_t> body);

// The live records of a journal file's bytes, in order; none for a missing or damaged header.
std::vector<StreamRecord> parse_stream_journal(std::span<const std::uint8_t> bytes);

class StreamJournal {
 public:
  StreamJournal(kvoril_storage::posfile::FileSystem& fs, std::filesystem::path data_dir)
      : fs_(fs), dir_(std::move(data_dir)) {}

  // Whether a record body of this size fits an empty journal.
  static bool can_hold(std::size_t body) {
    return body + kRecordOverhead <= kStreamJournalBytes - kStreamJournalHeader;
  }
  // Whether it fits after the records already there.
  bool has_room(std::size_t body) const {
    return offset_ + body + kRecordOverhead <= kStreamJournalBytes;
  }
  bool empty() const { return offset_ == kStreamJournalHeader; }

  // Appends a record and flushes it; after a failure nothing of it can be read back.
  EResult<void> append(std::span<const std::uint8_t> body);
  // Takes back the record just appended, durably.
  EResult<void> retract_last();
  // Starts a new generation, durably: every record before it is dead. The caller has made their
  // writes durable first.
  EResult<void> reset();

 private:
  EResult<void> ensure_open();

  kvoril_storage::posfile::FileSystem& fs_;
  std::filesystem::path dir_;
  kvoril_storage::posfile::FileRef file_;
  std::uint64_t generation_ = 0;
  std::uint64_t offset_ = kStreamJournalHeader;
  std::uint64_t last_start_ = kStreamJournalHeader;
};

}  // namespace kvoril_engine::exec
