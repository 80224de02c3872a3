/*
 * Polls one file from a background thread and runs the subscribed callbacks when the checksum of
 * its lines differs from the last one broadcast. The first watch() starts the thread, which works
 * on shared state that it co-owns, so it can outlive the FileWatcher. The destructor asks it to
 * stop through the state and the wake flag, then joins it, or detaches it when called from a
 * callback.
 */
#include "wendrix/directory/mmap_directory/file_watcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/thread.h"
#include "wendrix/directory/footer.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/log.h"

namespace wendrix::directory {
namespace {

constexpr const char* kLogTarget = "wendrix::directory::mmap_directory::file_watcher";

}  // namespace

FileWatcher::FileWatcher(std::filesystem::path path) : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
}

FileWatcher::~FileWatcher() {
  {
    // The flag is set under the lock, so a thread that has just found it false cannot miss the
    // wake-up before it sleeps.
    auto wake = shared_->wake.lock();
    shared_->state.store(kStopRequested, std::memory_order_release);
    *wake = true;
  }
  shared_->wake_cv.notify_all();
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return;
  if (shared_->callbacks->is_callback_thread()) {
    // The last directory handle went away inside a watch callback. The watcher waits for this
    // very thread, so it cannot be joined here; it has been told to stop and ends right after.
    thread_.detach();
  } else {
    thread_.join();
  }
}

Result<WatchSubscription> FileWatcher::watch(WatchCallback callback) {
  // Subscribing comes before the start, so the first poll already reaches this callback.
  WatchSubscription subscription = shared_->callbacks->subscribe(std::move(callback));
  int expected = kNotStarted;
  // Only the call that moves the state from not started to running spawns the thread; others just
  // return their subscription.
  if (!shared_->state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
    return subscription;
  }
  std::lock_guard lock(thread_mu_);
  try {
    thread_ = base::spawn("thread-wendrix-meta-file-watcher", [shared = shared_] { run(shared); });
  } catch (const std::system_error&) {
    base::stop_thread("Failed to spawn meta file watcher thread");
  }
  return subscription;
}

// Both "a\r\nb" and "a\nb\n" feed "a" and then "b", so their checksums are equal.
std::optional<std::uint32_t> FileWatcher::lines_checksum(int fd) {
  base::Crc32 crc;
  std::vector<std::uint8_t> buf(8192);
  std::string line;
  auto feed_line = [&](bool ended_by_newline) {
    if (ended_by_newline && !line.empty() && line.back() == '\r') line.pop_back();
    if (!base::is_valid_utf8(line)) return false;
    crc.update({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
    line.clear();
    return true;
  };
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // The line goes on in the next chunk, so UTF-8 is checked only on whole lines and a
        // character split between two reads does no harm.
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      if (!feed_line(true)) return std::nullopt;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline keeps a trailing '\r', as that is not part of a line break.
  if (!line.empty() && !feed_line(false)) return std::nullopt;
  return crc.value();
}

void FileWatcher::run(const std::shared_ptr<Shared>& shared) {
  // The name the design gives is longer than the kernel keeps; the full one is in stop logs.
  pthread_setname_np(pthread_self(), "wendrix-meta-wa");
  std::optional<std::uint32_t> last;
  const std::string path_debug = base::debug_quoted(shared->path.native());
  while (shared->state.load(std::memory_order_acquire) == kRunning) {
    const int fd = ::open(shared->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      wendrix_common::log::warn(kLogTarget,
                                "Failed to open meta file " + path_debug + ": " +
                                    wendrix_common::IoError::from_errno(code).debug_string());
    } else {
      const std::optional<std::uint32_t> current = lines_checksum(fd);
      ::close(fd);
      // last starts empty, so the first readable content is broadcast. A failed read leaves last
      // as it was.
      if (current && current != last) {
        wendrix_common::log::info(kLogTarget, "Meta file " + path_debug + " was modified");
        // The callbacks are waited for before the next poll, so broadcasts from this thread do not
        // overlap.
        WatchCallbackList::Run broadcast = shared->callbacks->broadcast_run();
        (void)std::move(broadcast.result).wait();
        if (broadcast.thread.joinable()) broadcast.thread.join();
        last = current;
      }
    }
    auto wake = shared->wake.lock();
    shared->wake_cv.wait_for(wake, kMetaPollInterval, [&](bool woken) {
      return woken || shared->state.load(std::memory_order_acquire) != kRunning;
    });
  }
}

}  // namespace wendrix::directory
