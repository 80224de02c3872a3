#pragma once
// ManagedDirectory: the directory an index works on. It wraps another directory, records every
// file the library creates there in ".managed.json" so unreferenced files can be collected, ends
// every file written through it with the footer (footer.h), and hands readers the body only.
//
// .managed.json: a compact JSON array of the managed file names, then one line feed, e.g.
// ["a.idx","meta.json"]\n (order carries no meaning; the empty list is []\n). No footer; it is
// replaced whole through the wrapped directory's atomic_write. Names starting with "." (lock
// files, the list itself) are never managed.
//
// A file is registered, and the list made durable, before the file is created, so after a crash
// every file the library created is listed; a listed file may be missing.

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/sync.h"
#include "wendrix/directory/directory.h"

namespace wendrix::directory {

inline const std::filesystem::path MANAGED_FILEPATH = ".managed.json";

struct GarbageCollectionResult {
  std::vector<std::filesystem::path> deleted_files;
  std::vector<std::filesystem::path> failed_to_delete_files;
};

struct MetaInformation {
  std::set<std::filesystem::path> managed_paths;

  std::string debug_string() const;  // MetaInformation { managed_paths: {"a.idx", "b.idx"} }
};

// Whether garbage collection may ever delete the file: everything but UTF-8 names starting "."
bool is_managed(const std::filesystem::path& path);

// Writes the list file through directory's atomic_write. A name that is not UTF-8 cannot be
// written ("path contains invalid UTF-8 characters") and leaves the file as it was.
IoResult<void> save_managed_paths(const Directory& directory,
                                  const std::set<std::filesystem::path>& managed_paths);

class ManagedDirectory final : public Directory {
 public:
  using LivingPaths = std::function<std::set<std::filesystem::path>()>;

  // Loads ".managed.json" (nothing is written when there is none). A damaged list is
  // DataCorruption "Managed file cannot be deserialized: <error>. "; a listed name that is not a
  // plain file name is DataCorruption naming it.
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;

  // Adds the path to the list and saves it; the first registration also syncs the folder.
  IoResult<void> register_file_as_managed(const std::filesystem::path& path) const;
  // The same for several files with one save of the list: a writer that is about to create
  // them all pays for one durable list write instead of one per file. Calls made while a save
  // is under way wait for it and then share the next save. On failure none of the files of the
  // failed save is added, and every call that shared it gets the error.
  IoResult<void> register_files_as_managed(std::span<const std::filesystem::path> paths) const;
  std::set<std::filesystem::path> list_managed_files() const;
  // Whether the CRC-32 of the file's body matches its footer.
  std::expected<bool, OpenReadError> validate_checksum(const std::filesystem::path& path) const;
  // Deletes every managed file that living_paths (asked under the meta lock) does not name.
  Result<GarbageCollectionResult> collect_garbage(const LivingPaths& living_paths) const;

  const Directory& wrapped() const { return *directory_; }

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  std::expected<FileSlice, OpenReadError> open_read(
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

 private:
  using SharedMeta = std::shared_ptr<base::RwLock<MetaInformation>>;
  struct RegistrationQueue;
  ManagedDirectory(std::unique_ptr<Directory> directory, SharedMeta meta);

  // Adds the paths of every request of one batch and saves the list once.
  IoResult<void> save_registrations(std::span<const std::vector<std::filesystem::path>* const>
                                        batch) const;

  std::unique_ptr<Directory> directory_;
  SharedMeta meta_informations_;
  std::shared_ptr<RegistrationQueue> registrations_;
};

}  // namespace wendrix::directory
