#pragma once
// Stamps sidecar: next to each table "<table>.stamps" holds, block for block, only the key, stamp
// and live flag of every entry, so stamp scans need not read values. Optional: a table without a
// valid sidecar is scanned through its data blocks instead.
//
// Stamp entry: key_len u32 LE | key | physical u64 BE | logical u32 BE | flag u8 (0 live,
//   1 tombstone)
// File: stamps blocks (block i = the entries of data block i, compressed with the table's codec;
//   for an encrypted table sealed under its DEK, stream kind 1, position = the block's offset in
//   the sidecar) | per block stored_len u32 LE, raw_len u32 LE | block_count u64 LE
//   | magic u64 LE "kvorilSP"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kvoril_storage/block_cache.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_storage/sstable_format.h"

namespace kvoril_storage::sstable {

class SsTable;

inline constexpr std::uint64_t kStampsMagic = 0x6B766F72696C5350;  // "kvorilSP"
inline constexpr std::size_t kStampsTrailerBytes = 16;             // block count + magic

std::filesystem::path stamps_path(const std::filesystem::path& table_path);

struct StampBlockMeta {
  std::uint64_t offset = 0;
  std::uint32_t stored_len = 0;
  std::uint32_t raw_len = 0;
};

// A loaded sidecar: where its blocks are, and the file kept open for positional reads.
struct StampsIndex {
  std::vector<StampBlockMeta> blocks;
  posfile::FileRef file;
};

// The sidecar of a table with `block_count` blocks, or nothing when it is missing, short, of
// another block count or magic, or otherwise invalid. Never an error.
std::optional<StampsIndex> load_stamps(posfile::FileSystem& fs,
                                       const std::filesystem::path& table_path,
                                       std::uint64_t block_count);

void encode_stamp_entry(Bytes& out, ByteView key, Hlc stamp, bool live);
// "unexpected end" for a truncated entry, "unknown op" for a flag other than 0 or 1.
Result<StampView> decode_stamp_entry(ByteView block, std::size_t pos);
// The sidecar's closing part: the index, the block count and the magic.
Bytes encode_stamps_trailer(const std::vector<StampBlockMeta>& blocks);

// One stamp-scan item, owned.
struct StampEntry {
  Bytes key;
  Hlc stamp;
  bool live = false;
  friend bool operator==(const StampEntry&, const StampEntry&) = default;
};

// Forward stamp scan from a block: the sidecar's blocks when the table has them, else the data
// blocks read straight from the file (not through the block cache). An error is yielded once;
// then the iterator ends.
class StampsIter {
 public:
  StampsIter(std::shared_ptr<const SsTable> table, std::size_t start_block);

  // Moves to the next item: true when there is one (see key(), stamp(), live()), false at the end.
  Result<bool> advance();
  ByteView key() const { return current_.key; }
  Hlc stamp() const { return current_.stamp; }
  bool live() const { return current_.live; }

  std::optional<Result<StampEntry>> next();

 private:
  std::shared_ptr<const SsTable> table_;
  std::size_t next_block_;
  bool from_sidecar_;
  Bytes block_;
  std::size_t pos_ = 0;
  StampView current_;
};

// Reverse stamp scan: blocks end_block - 1 down to 0, each block's entries last to first, keys at
// or above `upper` (exclusive bound) dropped. Errors as for StampsIter.
class StampsRevIter {
 public:
  // From the last block when `end_block` is absent.
  StampsRevIter(std::shared_ptr<const SsTable> table, std::optional<std::size_t> end_block,
                std::optional<Bytes> upper);

  Result<bool> advance();
  ByteView key() const { return current_.key; }
  Hlc stamp() const { return current_.stamp; }
  bool live() const { return current_.live; }

  std::optional<Result<StampEntry>> next();

 private:
  std::shared_ptr<const SsTable> table_;
  std::size_t block_index_;  // the block loaded last; the next one loaded is block_index_ - 1
  bool from_sidecar_;
  std::optional<Bytes> upper_;
  Bytes block_;
  std::vector<StampView> pending_;  // views into block_, in key order
  StampView current_;
};

}  // namespace kvoril_storage::sstable
