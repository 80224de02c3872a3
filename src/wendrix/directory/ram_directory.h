#pragma once
// RamDirectory: an in-memory Directory for tests, with the durability rules of a local file
// system, so a test can crash it at any step.
//
// A file's bytes become durable when its stream is terminated (or, for atomic_write, before the
// rename); names (creations, renames, deletions) become durable with sync_directory. crash()
// keeps exactly that: the synced bytes under the synced names. atomic_write goes through a
// temporary file and a rename like the real directory, and every step is reported to the step
// hook, so a test can take crashed_copy() after any one of them. watch() callbacks are called
// only when the test calls fire_watch().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrix/directory/directory.h"

namespace wendrix::directory {

class RamDirectory final : public Directory {
 public:
  RamDirectory();

  // Called after each change, with its name: "create:a.idx", "write:a.idx", "sync:a.idx",
  // "rename:.tmp1->meta.json", "delete:a.idx", "sync_directory". It runs without any lock of the
  // directory held, on the thread that made the change.
  using StepHook = std::function<void(std::string_view step)>;
  void set_step_hook(StepHook hook) const;

  // Loses everything that was not made durable; held locks are released.
  void crash() const;
  // A separate directory holding what a crash at this moment would leave; this one is unchanged.
  RamDirectory crashed_copy() const;
  // Broadcasts to the callbacks subscribed through watch().
  FutureResult<void> fire_watch() const;

  // The current names, sorted, and the current bytes of one file.
  std::vector<std::string> file_names() const;
  std::optional<std::vector<std::uint8_t>> file_bytes(const std::filesystem::path& path) const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override;  // RamDirectory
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

  struct State;

 private:
  explicit RamDirectory(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace wendrix::directory
