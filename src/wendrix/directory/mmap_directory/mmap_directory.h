#pragma once
// MmapDirectory: the Directory over one folder of the local file system.
//
// Reads go through read-only shared memory maps, one per file while anybody reads it (a cache of
// weak references). New files are written straight from the stream's 8192-byte buffer and made
// durable by fdatasync when terminated. atomic_write replaces a file through ".tmp" plus six
// random letters or digits, fdatasync, rename and a sync of the folder. Lock files are flock()
// locks on the open file, so a second holder in the same process is refused like one in another.
// A watcher thread polls meta.json (file_watcher.h).
//
// Operators: a mapped file must never be truncated or rewritten in place by another program
// while the index is open; reading a page past the new end raises SIGBUS and kills the server.
// Index files are only ever created, read and deleted, never changed in place.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wendrix/directory/directory.h"

namespace wendrix::directory {

// A file written directly: one write system call per write, flush does nothing, termination is
// fdatasync (repeated while interrupted). Destroying it closes the file. Every full MiB written
// is handed to the disk at once, so that the final fdatasync waits only for the tail.
class SafeFileWriter final : public wendrix_common::TerminatingWrite {
 public:
  explicit SafeFileWriter(int fd) : fd_(fd) {}
  ~SafeFileWriter() override;
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;

  IoResult<std::size_t> write(Bytes buf) override;
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(wendrix_common::AntiCallToken token) override;

  static constexpr std::uint64_t kWritebackChunk = 1 << 20;

 private:
  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t handed_ = 0;  // bytes whose write-back has been started
};

class MmapDirectory final : public Directory {
 public:
  // Opens an existing folder: DoesNotExist, IoError (canonicalising) or NotADirectory, each with
  // the path given. Starts no thread.
  static std::expected<MmapDirectory, OpenDirectoryError> open(
      const std::filesystem::path& directory_path);

  const std::filesystem::path& root_path() const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override;  // MmapDirectory("/canonical/root")
  // Errors name the full path; every other slot names the path the caller gave.
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  std::expected<WritePtr, OpenWriteError> open_write(
      const std::filesystem::path& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override;
  IoResult<void> atomic_write(const std::filesystem::path& path, Bytes data) const override;
  IoResult<void> sync_directory() const override;
  std::expected<DirectoryLock, LockError> acquire_lock(const LockSpec& lock) const override;
  Result<WatchSubscription> watch(WatchCallback callback) const override;

  // How many files the cache currently has an entry for, live or dead (tests).
  std::size_t cache_entry_count() const;

 private:
  struct Inner;
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace wendrix::directory
