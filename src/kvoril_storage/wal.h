#pragma once
// The write-ahead log of one engine: the active file "wal.log", its closed segments
// "wal.log.seg.NNNNNN", group commit through a shared WalSync handle, rotation, truncation and
// recovery. The byte layout of header and records is in wal_format.h.
//
// Durability: append_op returns a WalCommit; the caller keeps (shared WalSync, commit), releases
// its locks and calls WalSync::sync_through, so concurrent writers share one fdatasync. A write is
// durable once sync_through of its commit returned success. One flush runs at a time, outside
// the "wal sync lock"; callers that arrive meanwhile sleep until it ends and return at once when
// it covered them. A failed flush fails every later wait for that file that it did not cover.
//
// Recovery: the walk of a file stops at the first zero length word or damaged record, and only
// zeros may lie past that point. Unsynced appends reach the disk in any order, so in the active
// file anything else is a torn tail, even when valid records follow the damage: the open copies
// the bytes from there to the last one that is not zero into "wal.log.damaged-<ms>" (flushed,
// with its directory), logs it and only then cuts the file. The copy of an encrypted log also
// holds the header, and the tail at its own offset, so that its sealed records can still be
// opened. In a closed segment, which was flushed whole before it was closed, it is corruption
// at that offset.
//
// Nonces: an encrypted file seals each record under its data key with the nonce (the header's
// random nonce prefix, the record's offset). Bytes sealed before a crash may be gone from the
// file (zeros where they were) yet exist elsewhere, and after a failed append the append offset
// may already carry a sealed record. So an open that found an encrypted log, and a failed
// append, make the next append first move every valid record into a fresh file under a fresh
// data key and prefix (same name, new generation): no file written before is appended to.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/error.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_storage/wal_format.h"

namespace kvoril_storage::wal {

template <class T>
using Result = std::expected<T, StorageError>;
using StampRange = std::pair<Hlc, Hlc>;  // smallest, largest

inline constexpr std::uint64_t kMaxPreallocChunk = 1048576;
// Bytes per flush at or below which a log's growth is written rather than left a hole.
inline constexpr std::uint64_t kSmallFlushBytes = 8192;
// Flushes per preallocation chunk from which a log's growth is written whatever their size.
inline constexpr std::uint64_t kFlushesPerChunk = 4;

// Where a commit's record went: the file incarnation and the offset just past the record.
struct WalCommit {
  std::uint64_t generation = 0;
  std::uint64_t position = 0;
  friend bool operator==(const WalCommit&, const WalCommit&) = default;
};

// Group-commit handle of one log file, shared by the log and every holder of a pending commit.
class WalSync {
 public:
  WalSync(posfile::FileRef file, std::uint64_t start, std::uint64_t generation, bool ephemeral);
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;

  // Makes everything up to c.position durable with one data-only flush shared by every caller
  // waiting at the same time. Returns at once when the handle is ephemeral, when c belongs to
  // another generation (rotated: already flushed; truncated: discarded), or when already synced.
  Result<void> sync_through(const WalCommit& c);

  std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
  std::uint64_t synced() const { return synced_.load(std::memory_order_acquire); }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Disk flushes made through this handle.
  std::uint64_t syncs() const { return syncs_.load(std::memory_order_relaxed); }
  // Time spent in those flushes, all together.
  std::chrono::nanoseconds flush_time() const {
    return std::chrono::nanoseconds(flush_nanos_.load(std::memory_order_relaxed));
  }
  bool is_ephemeral() const { return ephemeral_; }

 private:
  friend class Wal;
  struct State {
    bool flushing = false;  // one flush at a time; it runs without the lock held
    // Set when a flush failed. Sticky for the rest of this file's generation.
    std::optional<StorageError> failed;
    // Callers not yet covered that arrived since the last flush began: the next flush's batch.
    std::uint64_t joined = 0;
    // The batch the last flush served, and how long that flush took.
    std::uint64_t last_batch = 0;
    std::chrono::nanoseconds last_flush{0};
  };

  bool covers(const WalCommit& c) const;
  // The sync lock, once no flush is running: for rotation's last flush and truncation.
  base::MutexGuard<State> lock_idle();

  std::atomic<std::uint64_t> written_;
  std::atomic<std::uint64_t> synced_;
  std::atomic<std::uint64_t> generation_;
  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<std::uint64_t> flush_nanos_{0};
  base::Mutex<State> lock_{"wal sync lock"};
  base::Condvar flush_done_;  // a flush ended: for rotation and truncation, which wait for none
  base::Condvar joined_;  // the batch a leader is gathering is complete
  // Counts finished flushes; callers waiting for a running flush wait on it.
  std::atomic<std::uint32_t> flush_epoch_{0};
  posfile::FileRef file_;
  bool ephemeral_;
};
using WalSyncRef = std::shared_ptr<WalSync>;

// The key a file's records are sealed under: the data key and the nonce prefix, which is the
// nonce kind of every record of the file.
struct SealKey {
  crypto::Dek dek;
  std::uint32_t nonce_prefix = kNonceKind;
};

// Encryption state of the active file.
struct WalCrypto {
  Bytes header;  // as written at offset 0
  crypto::Kek kek;
  SealKey key;
  std::uint64_t kek_id;

  // A fresh data key wrapped under kek, a fresh random nonce prefix, and their header.
  static Result<WalCrypto> fresh(const crypto::Kek& kek);
};

// An encryption header as read back.
struct EncHeader {
  Bytes region;                         // L bytes: [kek_id [nonce prefix]] wrapped key
  std::optional<std::uint64_t> kek_id;  // present when L is 68 or 72
  std::uint32_t nonce_prefix = kNonceKind;  // read when L = 72
  std::uint64_t header_len;             // 10 + L; the first record's offset
  std::span<const std::uint8_t> wrapped_dek() const {
    return std::span<const std::uint8_t>(region).last(kWrappedDekLen);
  }
};

// How a damaged record (bad CRC or cut short), or bytes other than zero after a zero length
// word, are judged.
enum class FileRole {
  // A closed segment or an archived copy: it was cut to its written length and fully flushed
  // before it was closed, so they are corruption.
  kSealed,
  // The active file: they are a torn tail, wherever they lie.
  kActive,
};

enum class Visit { kContinue, kStop };
using Visitor = std::function<Result<Visit>(WalRecord&&)>;

struct WalkEnd {
  std::uint64_t offset = 0;  // just past the last valid record visited
  bool torn = false;         // bytes other than zero lie at or past offset (active file only)
};

// Walks records from `start`; with a key each frame is opened first.
Result<WalkEnd> walk(posfile::File& file, const SealKey* key, std::uint64_t start,
                     FileRole role, const Visitor& visit);

// walk collecting every record.
Result<std::pair<std::vector<WalRecord>, WalkEnd>> replay(posfile::File& file,
                                                          const SealKey* key,
                                                          std::uint64_t start, FileRole role);

struct Recovered {
  std::vector<WalRecord> records;
  WalkEnd end;
  std::optional<EncHeader> header;
  std::optional<SealKey> key;
};

// Reads the header and every record of a file.
Result<Recovered> recover_file(posfile::File& file, const crypto::Keyring* keyring, FileRole role);

// No header (plain file), the header, or an error.
Result<std::optional<EncHeader>> read_enc_header(posfile::File& file);

// Header reading and walk with the caller's visitor, for archived segments.
Result<void> stream_records(posfile::File& file, const crypto::Keyring* keyring,
                            const Visitor& visit);

// Whether a file name is valid UTF-8 (names that are not get fixed replacements).
bool is_utf8(std::string_view s);

std::filesystem::path segment_path(const std::filesystem::path& log, std::uint64_t number);
// Closed segment numbers of the log, ascending; empty when the directory cannot be read.
std::vector<std::uint64_t> list_segments(posfile::FileSystem& fs, const std::filesystem::path& log);

// One put (value given), delete, or with purge_floor given a purge, of an append.
struct WalOp {
  Hlc stamp;
  ByteView key;
  std::optional<ByteView> value;
  std::optional<std::uint64_t> purge_floor;
};

class Wal {
 public:
  struct Opened;

  // Opens the log of a durable engine in `dir`: recovers the closed segments (ascending) and
  // "wal.log", sets up encryption and preallocation, and returns the log with every record read.
  // `now_ms` (wall-clock milliseconds) names the copy of a torn tail; when that name is taken,
  // the next free millisecond is used.
  static Result<Opened> open(posfile::FileSystemRef fs, const std::filesystem::path& dir,
                             const crypto::Keyring* keyring, bool at_rest,
                             std::uint64_t flush_threshold_bytes,
                             std::uint64_t now_ms = hlc::now_wall_ms());
  // The log of a memory-only engine: "wal.ephemeral", unlinked at once; waits return at once.
  static Result<std::unique_ptr<Wal>> open_ephemeral(posfile::FileSystemRef fs,
                                                     const std::filesystem::path& dir);

  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  ~Wal();

  // Appends one put (value given) or delete. Needs exclusive access to the log.
  Result<WalCommit> append_op(Hlc stamp, ByteView key, std::optional<ByteView> value);
  // Appends the ops with one write, as one batch when there are two or more: recovery after a
  // crash finds all of them or none. Nothing is appended when any op is too large. Needs
  // exclusive access to the log.
  Result<WalCommit> append_ops(std::span<const WalOp> ops);

  // Closes the active file into segment `number` and begins a new one; returns the stamps of
  // the closed file (empty when nothing was appended). On failure nothing is closed and the
  // stamp range stays with the active file.
  Result<std::optional<StampRange>> rotate(std::uint64_t number);
  // Empties the active file: its records must already be in tables.
  Result<void> truncate();

  bool has_unsealed_records();
  std::optional<StampRange> range();
  // Deletes every closed segment numbered at or below `number`.
  Result<void> drop_segments_through(std::uint64_t number);
  // Closed segments not wrapped under the keyring's current KEK (0 for a plain log).
  std::uint64_t stale_segment_count(const crypto::Keyring& keyring);

  // The group-commit handle of the active file; replaced at every rotation.
  WalSyncRef sync() const { return sync_; }
  // Disk flushes of every log file since open (each handle counts only its own file).
  std::uint64_t syncs_since_open() const {
    return retired_syncs_.load(std::memory_order_relaxed) + sync_->syncs();
  }
  const std::filesystem::path& path() const { return path_; }
  bool is_encrypted() const { return crypto_.has_value(); }
  std::uint64_t allocated() const { return allocated_.load(std::memory_order_relaxed); }
  // Whether the next append first moves the records to a fresh data key and nonce prefix.
  bool needs_fresh_key() const { return needs_fresh_key_; }

 private:
  Wal(posfile::FileSystemRef fs, std::filesystem::path path, std::optional<WalCrypto> crypto,
      WalSyncRef sync, std::uint64_t prealloc, std::uint64_t allocated);

  Result<void> rekey();
  Result<std::uint64_t> preallocate(posfile::File& file, std::uint64_t end, bool flush);

  posfile::FileSystemRef fs_;
  std::filesystem::path path_;
  std::optional<WalCrypto> crypto_;
  WalSyncRef sync_;
  std::atomic<std::uint64_t> retired_syncs_{0};
  std::uint64_t prealloc_;
  std::atomic<std::uint64_t> allocated_;
  base::Mutex<std::optional<StampRange>> range_{"wal seg range"};
  bool needs_fresh_key_ = false;
  // Where the active file last grew, or its generation began (generation, flush count, append
  // offset): the flushes per byte since then choose how it grows next.
  std::uint64_t grown_in_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t grown_at_syncs_ = 0;
  std::uint64_t grown_at_ = 0;
};

struct Wal::Opened {
  std::unique_ptr<Wal> wal;
  // Segments first, ascending, then "wal.log", each in file order.
  std::vector<WalRecord> records;
  // Closed segment numbers found, ascending.
  std::vector<std::uint64_t> segments;
};

}  // namespace kvoril_storage::wal
