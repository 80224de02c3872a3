#pragma once
// WAL archive of one engine: copies of closed segments kept for point-in-time restore.
//
// Directory: <wal_archive_dir>/<last component of the storage directory>. Per segment, with
// NNNNNN its number as six zero-padded digits (wider numbers in full):
//   NNNNNN.wal   the segment byte for byte: a hard link to it, or a flushed copy across file
//                systems
//   NNNNNN.meta  six lines, each ended by "\n":
//                  v=1
//                  seq=<segment number>
//                  min=<physical>.<logical>   smallest stamp
//                  max=<physical>.<logical>   largest stamp
//                  bytes=<size of the .wal file>
//                  archived_at_ms=<wall-clock milliseconds>
// The .meta file is written (through NNNNNN.meta.tmp, flushed and renamed) only once the .wal
// file is complete and its name flushed; a segment counts as archived exactly when its .meta file
// exists and its .wal is that segment. Numbers can repeat across an engine's life, so a copy is
// matched by its size and its first bytes (its first record and stamp, or for an encrypted file
// its header with the file's own wrapped key), never by its number alone. The .meta stamps are
// those the log reported for the segment: they cover its records, possibly more.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kvoril_storage/crypto.h"
#include "kvoril_storage/error.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_storage/wal.h"

namespace kvoril_storage::wal_archive {

template <class T>
using Result = std::expected<T, StorageError>;

struct ArchivedSegment {
  std::filesystem::path path;  // the .wal file
  std::uint64_t seq = 0;
  Hlc first;
  Hlc last;
  std::uint64_t bytes = 0;
  std::uint64_t archived_at_ms = 0;
  friend bool operator==(const ArchivedSegment&, const ArchivedSegment&) = default;
};

// The archive directory name of a storage directory: its last component, or "unnamed" when it
// has none or it is not valid UTF-8.
std::string archive_name(const std::filesystem::path& storage_dir);

// The .meta text of a segment.
std::string meta_text(std::uint64_t seq, Hlc first, Hlc last, std::uint64_t bytes,
                      std::uint64_t archived_at_ms);

// What the archive holds under one segment number.
enum class Held {
  kNothing,  // no .meta (or one that cannot be read): not archived
  kSame,     // the segment itself: its size and first bytes
  kOther,    // another segment that had the same number, or a .meta that cannot be read
};

class WalArchive {
 public:
  // Creates <root>/<name> with missing parents, each new directory flushed into its parent.
  static Result<WalArchive> open(posfile::FileSystemRef fs, const std::filesystem::path& root,
                                 const std::string& name);

  // What the archive holds under number `seq` compared with the segment file; an error reading
  // the segment itself is returned.
  Result<Held> holds(std::uint64_t seq, const std::filesystem::path& segment);
  bool has(std::uint64_t seq, const std::filesystem::path& segment) {
    auto held = holds(seq, segment);
    return held && *held == Held::kSame;
  }
  // Whether this handle stored segment `seq` or found it held (kSame), and has not swept it
  // since. The engine never reuses a number while open, so this needs no second look.
  bool is_known(std::uint64_t seq) const { return known_.count(seq) != 0; }
  // The highest segment number of any file in the archive (.wal, .meta or an unfinished
  // .meta.tmp); none when it holds none.
  Result<std::optional<std::uint64_t>> highest_number();
  // Archives the segment file; returns the bytes archived. Every step, the directory flushes
  // included, must succeed before the segment counts as archived.
  Result<std::uint64_t> store(const std::filesystem::path& segment, std::uint64_t seq, Hlc first,
                              Hlc last, std::uint64_t archived_at_ms);
  // Archived segments with a complete version-1 .meta and their .wal, ascending by number.
  std::vector<ArchivedSegment> segments();
  // Removes the segments archived before `cutoff_ms`; returns how many.
  std::uint64_t sweep(std::uint64_t cutoff_ms);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  WalArchive(posfile::FileSystemRef fs, std::filesystem::path dir)
      : fs_(std::move(fs)), dir_(std::move(dir)) {}

  std::filesystem::path file_of(std::uint64_t seq, const char* suffix) const;

  posfile::FileSystemRef fs_;
  std::filesystem::path dir_;
  std::set<std::uint64_t> known_;
};

// Reads the records of an archived segment.
Result<void> stream_segment(posfile::FileSystem& fs, const std::filesystem::path& wal_path,
                            const crypto::Keyring* keyring, const wal::Visitor& visit);

// Flushes a directory; errors are ignored.
void sync_dir(posfile::FileSystem& fs, const std::filesystem::path& dir);

}  // namespace kvoril_storage::wal_archive
