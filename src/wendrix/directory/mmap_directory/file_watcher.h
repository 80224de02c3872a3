#pragma once
// The meta-file watcher of a memory-mapped directory: a thread that polls meta.json every 500 ms
// and broadcasts to the directory's watch callbacks when the file's lines changed (line breaks
// alone do not count). The first poll that reads the file always broadcasts.
//
// The thread starts with the first watch() and shares only its stop state, the path and the
// callback list, never the directory. Destroying the FileWatcher wakes it at once and joins it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sync.h"
#include "wendrix/directory/watch_event_router.h"
#include "wendrix/error.h"

namespace wendrix::directory {

inline constexpr std::chrono::milliseconds kMetaPollInterval{500};

class FileWatcher {
 public:
  explicit FileWatcher(std::filesystem::path path);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Subscribes the callback and starts the thread if it is not running yet.
  Result<WatchSubscription> watch(WatchCallback callback);

  // The CRC-32 of the file's lines without their terminators, or nothing when the file cannot
  // be read or a line is not UTF-8.
  static std::optional<std::uint32_t> lines_checksum(int fd);

 private:
  enum State : int { kNotStarted = 0, kRunning = 1, kStopRequested = 2 };
  struct Shared {
    std::filesystem::path path;
    std::shared_ptr<WatchCallbackList> callbacks = std::make_shared<WatchCallbackList>();
    std::atomic<int> state{kNotStarted};
    base::Mutex<bool> wake{"meta file watcher", false};
    base::Condvar wake_cv;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::mutex thread_mu_;
  std::thread thread_;
};

}  // namespace wendrix::directory
