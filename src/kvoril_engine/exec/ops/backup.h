#pragma once
// BACKUP TO: a plain copy of the whole data directory, taken under the write side of the
// database lock. Memtables are not flushed: their contents are in the copied write-ahead logs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

struct CopyCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // (path relative to the copied directory, bytes) of every file, in copy order.
  std::vector<std::pair<std::string, std::uint64_t>> listed;
};

// Written into a backup once every file is copied: {"files": [[path, bytes], …], "bytes": n}.
// A backup without it was cut short.
inline constexpr const char* kBackupManifest = "backup.manifest";

// Copies the regular files and directories below `from` into `to`, which is created and must
// not exist. Directories are created 0700; symbolic links and special files are skipped, never
// followed. The first error stops the copy; what was copied stays.
std::expected<CopyCount, std::error_code> copy_dir_all(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Columns path, files, bytes, elapsed_ms (the manifest not counted). The target must be an absolute
// path where nothing exists yet, outside the data directory.
EResult<result::ResultSet> backup_to(Database& db, const std::string& target);

// ---- RESTORE FROM ----

// Replaces the database's data by a copy of the backup and reopens it in place; the previous
// data is kept at previous_data_path. Columns restored_from, previous_data; with a target also
// replayed_to, segments, records, after the WAL archive is replayed up to that millisecond.
// A failure before the swap changes nothing; restored data that fails to open is replaced by
// the previous data again.
EResult<result::ResultSet> restore_from_to(Database& db, const std::string& backup,
                                           std::optional<std::int64_t> target);
// RESTORE … TO TIMESTAMP: the instant parsed by restore_target_ms, then restore_from_to.
EResult<result::ResultSet> restore_to_timestamp(Database& db, const std::string& backup,
                                                std::string_view when);

// ---- What a restore checks before it moves anything ----

// A directory holding a complete backup: catalog.json a regular file, the manifest present and
// every file it lists there with its size, and the catalog readable with its stored-name checks.
EResult<void> check_backup(const std::filesystem::path& backup);

// The instant of RESTORE … TO TIMESTAMP: after trimming blanks, ASCII digits alone are epoch
// milliseconds; anything else (a leading sign included) goes to the ISO-8601 parser.
EResult<std::int64_t> restore_target_ms(std::string_view text);

// Where a restore moves the data directory: its extension replaced by "pre-restore", or by
// "pre-restore-N" with the first N from 1 that names nothing.
std::filesystem::path previous_data_path(const std::filesystem::path& data_dir);

}  // namespace kvoril_engine::exec
