#pragma once
// The Directory seam: a flat store of named files below one root, through which every index file
// is written and read. Implementations: MmapDirectory (the local file system), ManagedDirectory
// (records created files and adds the file footer), RamDirectory and FaultDirectory (tests).
//
// Paths are relative to the root and are plain file names: every slot refuses an empty name, an
// absolute one, "." or "..", one with a "/" or a NUL byte, so no file outside the root is reached.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wendrix/directory/watch_event_router.h"
#include "wendrix/error.h"
#include "wendrix_common/file_handle.h"
#include "wendrix_common/file_slice.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix::directory {

using wendrix_common::Bytes;
using wendrix_common::FileHandle;
using wendrix_common::FileSlice;
using wendrix_common::IoResult;

// The stream of a new file: an 8192-byte buffer in front of the directory's terminating writer.
// Its bytes are complete and durable once terminated.
using WritePtr = std::unique_ptr<wendrix_common::BufWriter>;
WritePtr make_write_ptr(std::unique_ptr<wendrix_common::TerminatingWrite> inner);

// A lock file and whether to wait for it.
struct LockSpec {
  std::filesystem::path file_path;
  bool blocking = false;
};

// Both live until the process ends and are never destroyed: a watch callback may still be
// reloading a reader, and taking the meta lock, while the process exits.
// Taken by the index writer for its whole life; a second holder fails at once.
extern const LockSpec& INDEX_WRITER_LOCK;
// Taken while a searcher generation is opened and while garbage is collected; waits.
extern const LockSpec& META_LOCK;

// Holds a lock from a successful acquire_lock until destroyed. The lock file stays behind.
class DirectoryLock {
 public:
  // What an implementation keeps while the lock is held; destroying it releases the lock.
  class Holder {
   public:
    virtual ~Holder() = default;
  };

  explicit DirectoryLock(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;

 private:
  std::unique_ptr<Holder> holder_;
};

class Directory {
 public:
  virtual ~Directory() = default;

  // 1. A new handle on the same files, sharing the implementation's state.
  virtual std::unique_ptr<Directory> box_clone() const = 0;
  // 2. The debug text, e.g. MmapDirectory("/data/idx").
  virtual std::string debug_string() const = 0;
  // 3. Read-only random access to the file's current content.
  virtual std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const = 0;
  // 4. The readable content of the file; by default the whole handle of get_file_handle.
  virtual std::expected<FileSlice, OpenReadError> open_read(
      const std::filesystem::path& path) const;
  // 5. Removes the file (the slot the design calls `delete`).
  virtual std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const = 0;
  // 6.
  virtual std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const = 0;
  // 7. Creates a file that must not exist yet.
  virtual std::expected<WritePtr, OpenWriteError> open_write(
      const std::filesystem::path& path) const = 0;
  // 8. The whole content of a small file that is replaced as a whole.
  virtual std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const = 0;
  // 9. Replaces the whole file: a reader, or a crash, sees the old or the new content.
  virtual IoResult<void> atomic_write(const std::filesystem::path& path, Bytes data) const = 0;
  // 10. Makes the creation, renaming and removal of files durable.
  virtual IoResult<void> sync_directory() const = 0;
  // 11.
  virtual std::expected<DirectoryLock, LockError> acquire_lock(const LockSpec& lock) const = 0;
  // 12. The callback runs after each change of meta.json that the directory notices, until the
  // subscription is dropped.
  virtual Result<WatchSubscription> watch(WatchCallback callback) const = 0;
};

// Refuses a path that is not a plain file name inside the root, with an InvalidInput error.
IoResult<void> check_file_name(const std::filesystem::path& path);

// The same refusal as each slot's error.
OpenReadError open_read_refusal(const std::filesystem::path& path, wendrix_common::IoError error);
OpenWriteError open_write_refusal(const std::filesystem::path& path, wendrix_common::IoError error);
DeleteError delete_refusal(const std::filesystem::path& path, wendrix_common::IoError error);
LockError lock_refusal(wendrix_common::IoError error);

}  // namespace wendrix::directory
