#pragma once
// An open sorted table: its block index, bloom filter and key material in memory, its blocks
// read on demand with positional reads and kept in the shared block cache. Byte layout in
// sstable_format.h; the writer in sstable_writer.h; the key re-wrap in rewrap.h.
//
// A table is immutable once written, except for the in-place key re-wrap (rewrap_tail), which
// needs the engine exclusively. It rewrites only the key envelope after the data, index and bloom
// filter, so iterators and merge builds holding the table on other threads read on beside it.
// Everything else may run on any number of threads at once; each iterator belongs to one thread.
// Dropping a table removes its blocks from the cache; it never deletes a file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kvoril_storage/block_cache.h"
#include "kvoril_storage/bloom.h"
#include "kvoril_storage/bytes.h"
#include "kvoril_storage/compress.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_storage/sstable_format.h"
#include "kvoril_storage/stamps_sidecar.h"

namespace kvoril_storage::sstable {

class SsTable;
using SsTableRef = std::shared_ptr<SsTable>;

// Where decoded blocks go: the shared cache when given, else a private one of `capacity_bytes`.
struct CacheSettings {
  std::uint64_t capacity_bytes = 16777216;
  BlockCacheRef shared;
};
BlockCacheRef resolve_cache(const CacheSettings& settings);

// Everything the writer needs besides the entries.
struct WriteOptions {
  std::filesystem::path path;
  std::uint64_t expected_entries = 0;  // sizes the bloom filter
  std::uint64_t block_bytes = 16384;   // target block size; at least 1024 is used
  std::uint8_t codec = compress::kCodecLz4;
  std::optional<crypto::Kek> kek;  // the table is encrypted exactly when a KEK is given
  CacheSettings cache;
};

// One entry handed to the writer; the bytes need only stay valid until the next pull.
struct EntryRef {
  ByteView key;
  Hlc stamp;
  std::optional<ByteView> value;  // absent: tombstone
};
// Pulls the next entry in strictly ascending key order; nothing at the end. An error ends the
// write with it.
using EntrySource = std::function<std::optional<Result<EntryRef>>()>;

// An entry whose key and value are slices of a shared decoded block (no copy).
struct SharedEntry {
  SharedBytes key;
  Hlc stamp;
  std::optional<SharedBytes> value;  // absent: tombstone
};

// A point read's answer: the entry's stamp and value (absent: tombstone), the value a slice of the
// cached block.
struct Found {
  Hlc stamp;
  std::optional<SharedBytes> value;
};

// The keys are views of the table's block index: valid while the table is.
struct PartitionHints {
  std::uint64_t total = 0;
  std::vector<std::pair<ByteView, std::uint32_t>> hints;  // (block first key, raw length)
};

// Forward iteration over a table's entries from a block, read through the block cache with a
// read-ahead on misses that starts at two blocks and doubles up to 256 KiB. It does not skip
// entries below the key it was positioned for.
// An error is yielded once; then the iterator ends.
class SsTableIter {
 public:
  SsTableIter(std::shared_ptr<const SsTable> table, std::size_t start_block);

  // Moves to the next entry: true when there is one, false at the end. The views stay valid until
  // the next call.
  Result<bool> advance();
  ByteView key() const { return current_.key; }
  Hlc stamp() const { return current_.stamp; }
  std::optional<ByteView> value() const { return current_.value; }
  // The current entry with key and value as slices of the block.
  SharedEntry shared_entry() const;
  // The current entry's value as a slice of the block; nothing for a tombstone. Scans that copy
  // the key take only this, one block reference instead of two.
  std::optional<SharedBytes> shared_value() const;

  // The index of the block the current entry is in (meaningful after advance returned true).
  std::size_t block_index() const { return next_block_ - 1; }
  // Whether the block of the current entry holds more entries after it: the next advance reads
  // one from it (or meets its damage) without loading a block.
  bool has_more_in_block() const { return block_ && pos_ < limit_; }
  // The block the current entry's views point into.
  const Block& block() const { return block_; }

  // The next entry, value copied.
  std::optional<Result<SstEntry>> next();
  // The next entry as slices of the block.
  std::optional<Result<SharedEntry>> next_shared();

 private:
  friend class SsTable;
  Result<void> load_block();
  // Starts decoding a block the cache did not take only as far as the walk needs it; the first
  // block of a seek is decoded up to the seek key.
  Result<void> load_prefix(const BlockMeta& meta);
  // Decodes more of a partly decoded block.
  Result<void> grow();
  // Where the first block's walk starts: at the seek key's place when the block's entry offsets
  // are known, else at its first entry.
  std::size_t first_position(const Block& block, const BlockIndex& index) const;

  std::shared_ptr<const SsTable> table_;
  // The key an iterator made by seek starts at.
  std::optional<Bytes> seek_;
  std::size_t start_pos_ = 0;
  // Read-ahead window; not zero-filled, only the bytes just read are ever looked at.
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::size_t ahead_len_ = 0;
  std::size_t ahead_cap_ = 0;
  std::uint64_t ahead_offset_ = 0;
  std::uint64_t ahead_window_ = 0;  // bytes of the next refill; grows while the scan goes on
  std::size_t blocks_loaded_ = 0;
  std::size_t next_block_;
  Block block_;
  std::size_t pos_ = 0;
  // The bytes of block_ the walk may read: all of them, or the prefix decoded so far while
  // prefix_ goes on decoding the rest (a seek and a few steps mostly read a part of a block).
  std::size_t limit_ = 0;
  std::optional<compress::Lz4Prefix> prefix_;
  EntryView current_;
};

// The same iteration yielding SharedEntry items.
class SsTableSharedIter {
 public:
  explicit SsTableSharedIter(SsTableIter inner) : inner_(std::move(inner)) {}
  std::optional<Result<SharedEntry>> next() { return inner_.next_shared(); }
  SsTableIter& inner() { return inner_; }
  const SsTableIter& inner() const { return inner_; }

 private:
  SsTableIter inner_;
};

class SsTable : public std::enable_shared_from_this<SsTable> {
 public:
  // Opens and checks the file. All corruption errors carry offset 0; every length, offset and
  // count read from the file is checked against its size. A re-wrap journal beside it is left
  // alone: it may belong to a re-wrap still being written.
  static Result<SsTableRef> open_tuned(posfile::FileSystemRef fs, const std::filesystem::path& path,
                                       const std::optional<crypto::Keyring>& keyring,
                                       const CacheSettings& cache);
  // Applies the re-wrap journal a crash left behind (apply_pending_rewrap), then open_tuned. Only
  // for an engine's open, when no re-wrap of the table can be running.
  static Result<SsTableRef> open_recovering(posfile::FileSystemRef fs,
                                            const std::filesystem::path& path,
                                            const std::optional<crypto::Keyring>& keyring,
                                            const CacheSettings& cache);
  // Writes a whole table (and its sidecar) from `entries` and returns it open.
  static Result<SsTableRef> write_stream(posfile::FileSystemRef fs, const WriteOptions& options,
                                         const EntrySource& entries);

  SsTable(const SsTable&) = delete;
  SsTable& operator=(const SsTable&) = delete;
  ~SsTable();

  // Nothing when the table does not hold the key (a bloom-negative key reads no block).
  Result<std::optional<Found>> get(ByteView key) const;
  // Entries with lower <= key < upper (absent bounds open), ascending.
  Result<std::vector<SstEntry>> range(std::optional<ByteView> lower,
                                      std::optional<ByteView> upper) const;
  // An iterator from the start of the block that may hold `key`.
  SsTableIter iter_from(ByteView key) const;
  // An iterator at the first entry at or after `key`; from the start of that block when the
  // block's entries cannot be indexed (the walk then reports the damage where it meets it).
  SsTableIter seek(ByteView key) const;
  SsTableIter iter() const;
  // As seek (from the first entry when no key is given), yielding slices of the blocks.
  SsTableSharedIter shared_iter_from(std::optional<ByteView> key) const;
  // Stamp scans from a block (see stamps_sidecar.h).
  StampsIter stamps_iter(std::size_t start_block) const;
  StampsRevIter stamps_rev_iter(std::optional<std::size_t> end_block,
                                std::optional<Bytes> upper) const;

  // Reads, opens and decompresses one block, bypassing the cache.
  Result<Bytes> read_block(const BlockMeta& meta) const;
  // The same through the cache.
  Result<Block> read_block_cached(const BlockMeta& meta) const;
  // One decoded sidecar block (never cached). Only for a table with a sidecar.
  Result<Bytes> read_stamp_block(std::size_t index) const;

  // Weight of the blocks a range touches, and their first keys above `lower` as split hints.
  PartitionHints partition_hints(std::optional<ByteView> lower,
                                 std::optional<ByteView> upper) const;

  // Moves the key envelope to `current` in place, crash-safely through a journal: true when it
  // re-wrapped, false for a plain table or one already under `current`. Needs exclusive access.
  Result<bool> rewrap_tail(const crypto::Kek& current);

  // (live entries, tombstones): from the writer for a new table, counted once on first request
  // for an opened one (entries that fail to decode are counted nowhere).
  std::pair<std::uint64_t, std::uint64_t> entry_counts() const;

  // The first key (none for a table without entries).
  std::optional<ByteView> smallest_key() const {
    if (blocks_.empty()) return std::nullopt;
    return ByteView(blocks_.front().first_key);
  }
  // The last key: known to the writer, read from the last block the first time an opened table
  // is asked; none for a table without entries.
  Result<std::optional<ByteView>> largest_key() const;
  // The greatest stamp of any entry: known to the writer, scanned once (sidecar, else data
  // blocks) for an opened table; none for a table without entries.
  Result<std::optional<Hlc>> max_stamp() const;
  // max_stamp when it is already known, without reading anything; none while it is not.
  std::optional<std::optional<Hlc>> known_max_stamp() const {
    if (!max_stamp_ready_.load(std::memory_order_acquire)) return std::nullopt;
    return max_stamp_;
  }

  // Block search over first keys: the last block whose first key is <= key (0 when none).
  std::size_t block_for(ByteView key) const;
  // Number of blocks whose first key is <= key, and < key.
  std::size_t blocks_at_or_below(ByteView key) const;
  std::size_t blocks_below(ByteView key) const;

  const std::filesystem::path& path() const { return path_; }
  std::optional<std::uint64_t> dek_off() const { return dek_off_; }
  const std::vector<BlockMeta>& blocks() const { return blocks_; }
  const bloom::Bloom& bloom() const { return bloom_; }
  bool has_stamps() const { return stamps_.has_value(); }
  const std::optional<StampsIndex>& stamps() const { return stamps_; }
  const BlockCacheRef& cache() const { return cache_; }
  std::uint64_t cache_id() const { return cache_id_; }
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint64_t file_size() const { return file_size_.load(std::memory_order_relaxed); }
  bool is_encrypted() const { return dek_.has_value(); }
  const std::optional<crypto::Dek>& dek() const { return dek_; }
  std::optional<std::uint64_t> kek_id() const {
    if (!has_kek_id_.load(std::memory_order_acquire)) return std::nullopt;
    return kek_id_.load(std::memory_order_relaxed);
  }
  std::uint8_t codec() const { return codec_; }
  // End of the last data block.
  std::uint64_t data_end() const { return data_end_; }
  // Whether block bytes are read through a mapping of the data region rather than copied out.
  bool is_mapped() const { return !mapped_.empty(); }

 private:
  friend class SsTableWriter;
  friend class SsTableIter;
  friend class StampsIter;
  friend class StampsRevIter;

  struct Parts {
    posfile::FileSystemRef fs;
    std::filesystem::path path;
    posfile::FileRef file;
    std::uint64_t file_size = 0;
    std::optional<std::uint64_t> dek_off;
    std::vector<BlockMeta> blocks;
    bloom::Bloom bloom = bloom::Bloom::for_keys(1);
    std::optional<StampsIndex> stamps;
    BlockCacheRef cache;
    std::uint64_t entry_count = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
    std::optional<crypto::Dek> dek;
    std::optional<std::uint64_t> kek_id;
    std::uint8_t codec = 0;
    std::optional<Bytes> largest_key;  // from the writer
    std::optional<Hlc> max_stamp;      // from the writer
    bool written = false;              // largest_key and max_stamp are known
  };
  explicit SsTable(Parts parts);

  // Opens and decompresses a block's stored bytes.
  Result<Bytes> decode_stored(const BlockMeta& meta, ByteView stored) const;
  // The same, and a block read, into buffers for the cache: decoded bytes are written once,
  // never zero-filled first.
  Result<Block> decode_block(const BlockMeta& meta, ByteView stored) const;
  Result<Block> load_block(const BlockMeta& meta) const;
  // A point lookup in a block the cache does not take.
  Result<std::optional<Found>> get_uncached(const BlockMeta& meta, ByteView key) const;

  posfile::FileSystemRef fs_;
  std::filesystem::path path_;
  posfile::FileRef file_;
  // The envelope's state: rewrap_tail changes it while other threads may hold the table.
  std::atomic<std::uint64_t> file_size_;
  std::optional<std::uint64_t> dek_off_;
  std::vector<BlockMeta> blocks_;
  bloom::Bloom bloom_;
  std::optional<StampsIndex> stamps_;
  BlockCacheRef cache_;
  std::uint64_t cache_id_;
  std::uint64_t entry_count_;
  std::uint64_t data_end_ = 0;
  // The data region mapped read-only, when the file system maps: a block is decoded straight from
  // the page cache, with no copy into a buffer first. Empty: blocks are read with read_at.
  std::span<const std::uint8_t> mapped_;
  ByteView mapped_block(const BlockMeta& meta) const {
    return mapped_.subspan(meta.offset, meta.stored_len);
  }
  // The block search runs over eight bytes of every first key packed in one array, taken after
  // the prefix all first keys share: a search then stays in one cache-resident array instead of
  // following each first key to its own allocation.
  std::size_t first_common_ = 0;
  std::vector<std::uint64_t> first_prefix_;
  // Where `key` falls against the shared prefix (-1, 0, 1), and its packed eight bytes after it.
  std::pair<int, std::uint64_t> search_prefix(ByteView key) const;
  mutable std::once_flag counts_once_;
  mutable std::pair<std::uint64_t, std::uint64_t> counts_{0, 0};
  std::optional<crypto::Dek> dek_;
  std::atomic<bool> has_kek_id_;
  std::atomic<std::uint64_t> kek_id_;
  std::uint8_t codec_;
  // Learnt once, on first request; a failed attempt is retried by the next.
  mutable std::mutex learnt_mu_;
  mutable bool largest_known_ = false;
  mutable std::optional<Bytes> largest_key_;
  mutable bool max_stamp_known_ = false;
  mutable std::optional<Hlc> max_stamp_;
  // Set once max_stamp_ is final, for readers that do not take the lock.
  mutable std::atomic<bool> max_stamp_ready_{false};
};

}  // namespace kvoril_storage::sstable
