#pragma once
// File primitives: the one seam through which the storage engine touches the file system.
//
// Everything goes through a FileSystem: the real one (default_file_system) or the in-memory,
// fault-injecting FaultFs of fault_fs.h that tests use to fail calls and to simulate crashes.
// Files are read and written at explicit offsets only; there is no shared file position.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kvoril_storage/error.h"

namespace kvoril_storage::posfile {

template <class T>
using Result = std::expected<T, StorageError>;

struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;      // create when missing
  bool create_new = false;  // fail with EEXIST when present
  bool truncate = false;
  std::uint32_t mode = 0666;  // permission bits of a created file, before the umask

  static OpenOptions read_only() { return {}; }
  // Read and write, created when missing (mode before the umask), not truncated.
  static OpenOptions read_write_create(std::uint32_t mode = 0666) {
    return {.read = true, .write = true, .create = true, .mode = mode};
  }
  // Write (and read), created or truncated.
  static OpenOptions create_truncate(std::uint32_t mode = 0666) {
    return {.read = true, .write = true, .create = true, .truncate = true, .mode = mode};
  }
};

// An open file. Shared by reference counting: a log's sync handle, its pending commits and a
// table's readers all hold the same descriptor; it closes with the last holder.
class File {
 public:
  virtual ~File() = default;
  // One positional read; returns the bytes read, 0 at end of file. May read fewer than asked.
  virtual Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
  // One positional write; returns the bytes written. May write fewer than given.
  virtual Result<std::size_t> write_at(std::span<const std::uint8_t> buf, std::uint64_t offset) = 0;
  // Data-only flush (fdatasync) and full flush (fsync); both retry when interrupted.
  virtual Result<void> sync_data() = 0;
  virtual Result<void> sync_all() = 0;
  // Truncates or extends (zero-filled) to `len` bytes.
  virtual Result<void> set_len(std::uint64_t len) = 0;
  virtual Result<std::uint64_t> len() = 0;
  // A hint that the range is complete: its dirty pages may go to the device now, so that a
  // later flush of a large file waits for little. Nothing is promised until that flush.
  virtual void start_writeback(std::uint64_t /*offset*/, std::uint64_t /*len*/) {}
  // A hint that the range will be read soon: the system may read it into its cache now, without
  // copying it anywhere. Returns false when the hint is not supported here.
  virtual bool prefetch(std::uint64_t /*offset*/, std::uint64_t /*len*/) { return false; }
  // The file's first `len` bytes mapped read-only, valid while the file is open: a reader views
  // them where read_at would copy them out. Empty when the file cannot be mapped here (the caller
  // reads instead). Only for a range that neither shrinks nor changes while the file is open.
  virtual std::span<const std::uint8_t> map_prefix(std::uint64_t /*len*/) { return {}; }
};
using FileRef = std::shared_ptr<File>;

struct Stat {
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<FileRef> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
  // Renames a file, replacing `to` when it exists.
  virtual Result<void> rename(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  virtual Result<void> remove_file(const std::filesystem::path& path) = 0;
  virtual Result<void> hard_link(const std::filesystem::path& existing,
                                 const std::filesystem::path& link) = 0;
  // Creates the directory and every missing parent; succeeds when it already exists.
  virtual Result<void> create_dir_all(const std::filesystem::path& path,
                                      std::uint32_t mode = 0777) = 0;
  virtual Result<void> remove_dir_all(const std::filesystem::path& path) = 0;
  // Entry names (raw bytes, possibly not UTF-8), in no particular order, without "." and "..".
  virtual Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) = 0;
  // Opens the directory read-only and flushes it, making entry changes in it durable.
  virtual Result<void> sync_dir(const std::filesystem::path& path) = 0;
  // Follows symbolic links; a missing path is the OS error ENOENT.
  virtual Result<Stat> stat(const std::filesystem::path& path) = 0;

  bool exists(const std::filesystem::path& path) { return stat(path).has_value(); }
};
using FileSystemRef = std::shared_ptr<FileSystem>;

// The operating system's file system, shared by the whole process.
FileSystemRef default_file_system();

// Writes all of `bytes` at `offset`, in as many positional writes as it takes; interrupted writes
// are retried; a write of zero bytes fails with "failed to write whole buffer".
Result<void> write_all_at(File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// Fills `buf` from `offset` with the same rules; a read of zero bytes before the buffer is full
// fails with the unexpected-end-of-file error "failed to fill whole buffer".
Result<void> read_exact_at(File& file, std::span<std::uint8_t> buf, std::uint64_t offset);

// Reads a whole file.
Result<std::vector<std::uint8_t>> read_file(FileSystem& fs, const std::filesystem::path& path);

// Crash-safe replacement: writes `bytes` to `tmp_path` (created with `mode`), flushes it, renames
// it over `path` and flushes the directory.
Result<void> replace_file_durably(FileSystem& fs, const std::filesystem::path& path,
                                  const std::filesystem::path& tmp_path,
                                  std::span<const std::uint8_t> bytes, std::uint32_t mode = 0666);

// create_dir_all, then flushes the parent of every directory it made and of `path` itself, so
// that the new entries survive a crash before anything is written into them.
Result<void> create_dir_all_durably(FileSystem& fs, const std::filesystem::path& path,
                                    std::uint32_t mode = 0777);

// Unlinks each table path and then its ".stamps" sidecar; every error is ignored.
void remove_files(FileSystem& fs, const std::vector<std::filesystem::path>& paths);

}  // namespace kvoril_storage::posfile
