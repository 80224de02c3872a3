#pragma once
// BACKUP TO: a plain copy of the whole data directory, taken under the write side of the
// database lock. Memtables are not flushed: their contents are in the copied write-ahead logs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "kvoril_engine/database.h"

namespace kvoril_engine::exec {

struct CopyCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Copies the regular files and directories below `from` into `to`, which is created and must
// not exist. Directories are created 0700; symbolic links and special files are skipped, never
// followed. The first error stops the copy; what was copied stays.
std::expected<CopyCount, std::error_code> copy_dir_all(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Columns path, files, bytes, elapsed_ms. The target must be an absolute path where nothing
// exists yet, outside the data directory.
EResult<result::ResultSet> backup_to(Database& db, const std::string& target);

}  // namespace kvoril_engine::exec
