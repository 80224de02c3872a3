#pragma once
// WAL archive upkeep: when closed log segments are archived, retried, sealed, swept and deleted
// (Engine::archive_segment, archive_catch_up, sweep_archive, seal_if_archive_lagging, in
// archive_upkeep.cc; the archive's files are archive.h).
//
// A closed segment is deleted from the storage directory only when every record in it is in an
// installed table (its memtable's flush is installed), its memtable's newest stamp is at most
// the engine's applied watermark (when one is set) and, with an archive configured, it is
// archived. Segments are deleted as a prefix: the deletion stops before the first segment that
// does not qualify, whichever path asks for it (flush install, archive catch-up). A segment whose
// archiving failed stays on disk and in archive_pending until a catch-up archives it, and its
// failure is logged as
//   kvoril: WAL archive failed for <storage dir> segment <n>: <error> — segment retained
//   (point-in-time recovery needs it)
// (one line). Segments from before the engine opened are archived on their way out, their stamp
// range read back from the segment itself.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "kvoril_storage/crypto.h"
#include "kvoril_storage/error.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_storage/wal.h"

namespace kvoril_storage::engine {

// A retention sweep of the archive runs at most once per this many milliseconds.
inline constexpr std::uint64_t kArchiveSweepEveryMs = 60000;

// The archive directory of an engine, relative to wal_archive_dir: its place in the data
// directory when the owner gives one (for example "shop/indexes/orders"), so that a table and an
// index of the same name never share one; else the storage directory's last component ("unnamed"
// when it has none or it is not UTF-8). A place must be a relative path of plain names (no "."
// or "..", nothing empty, valid UTF-8): anything else fails the open.
std::expected<std::filesystem::path, StorageError> archive_subdir(
    const std::filesystem::path& storage_dir, const std::optional<std::filesystem::path>& place);

// The smallest and largest stamp of the records in a closed segment; none when it holds none.
std::expected<std::optional<wal::StampRange>, StorageError> segment_stamp_range(
    posfile::FileSystem& fs, const std::filesystem::path& segment, const crypto::Keyring* keyring);

}  // namespace kvoril_storage::engine
