#pragma once
// FaultDirectory: wraps any Directory for tests and fails chosen calls.
//
// fail_nth(op, n, fault) makes the n-th call of op from now fail with an errno (turned into the
// slot's own error kind, e.g. ENOENT into FileDoesNotExist) or, for writes, accept only a prefix
// (a short write). pause_at(name) holds the next call of that name before it reaches the wrapped
// directory until the test resumes it, so a test can inspect or kill the process there. Names:
// "<op>:<path>" ("open_write:a.idx", "atomic_write:.managed.json", "write:a.idx",
// "terminate:a.idx") or the op alone for sync_directory and watch; a '*' in the name matches any
// run of characters ("open_write:*.del"). A pause may also ask for a thread-name pattern, so that
// only the calls of one pool stop there. Clones share the faults.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wendrix/directory/directory.h"

namespace wendrix::directory {

enum class FaultOp : std::uint8_t {
  kGetFileHandle,
  kOpenRead,
  kDelete,
  kExists,
  kOpenWrite,
  kAtomicRead,
  kAtomicWrite,  // the rename that replaces the file
  kSyncDirectory,
  kAcquireLock,
  kWatch,
  kWrite,      // one write of a stream from open_write
  kTerminate,  // a stream's final sync
};
inline constexpr std::size_t kFaultOpCount = 12;
const char* fault_op_name(FaultOp op);  // "get_file_handle", ..., "write", "terminate"

struct Fault {
  int error = 0;                           // errno, when the call fails
  std::optional<std::size_t> short_write;  // a write accepts at most this many bytes instead

  static Fault os_error(int code) { return {code, std::nullopt}; }
  static Fault short_write_of(std::size_t n) { return {0, n}; }
};

// A call held on its way to the wrapped directory.
class PausePoint {
 public:
  explicit PausePoint(std::function<void()> on_arrival) : on_arrival_(std::move(on_arrival)) {}

  // Blocks until the call has arrived; false when it has not within the time.
  bool wait_arrived(std::chrono::milliseconds timeout);
  void resume();

  // Called by the paused call.
  void arrive_and_wait();

 private:
  std::function<void()> on_arrival_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool resumed_ = false;
};

class FaultDirectory final : public Directory {
 public:
  explicit FaultDirectory(std::unique_ptr<Directory> inner);

  void fail_nth(FaultOp op, std::size_t n, Fault fault) const;
  // How many calls of op have been made.
  std::size_t calls(FaultOp op) const;
  // on_arrival runs on the paused thread when it arrives (e.g. to tell a parent process). With a
  // thread pattern, only a call made on a thread of a matching name pauses.
  std::shared_ptr<PausePoint> pause_at(std::string call, std::function<void()> on_arrival = {},
                                       std::string thread = "*") const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override;  // FaultDirectory(<wrapped>)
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

  struct Plan;

 private:
  FaultDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<Plan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  std::unique_ptr<Directory> inner_;
  std::shared_ptr<Plan> plan_;
};

}  // namespace wendrix::directory
