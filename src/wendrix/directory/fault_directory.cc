/*
 * Passes file, lock and watch calls through Plan::enter before handing them to the wrapped
 * directory. enter counts the call, may hold it at a pause, and returns the fault that is due,
 * which the slot turns into its own error instead of calling on. Streams from open_write carry a
 * FaultWriter that reports writes and termination to the same Plan. Clones and streams share that
 * Plan, so counts, faults and pauses span them all. A fault or pause must be set before the call
 * it is to catch.
 */
#include "wendrix/directory/fault_directory.h"

#include <pthread.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

namespace wendrix::directory {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;

const char* fault_op_name(FaultOp op) {
  // Indexed by the enumerator's value, so the order must follow FaultOp. These strings also begin
  // the names that pause patterns match: a pause on delete_file needs "delete:", not
  // "delete_file:".
  static constexpr std::array<const char*, kFaultOpCount> kNames = {
      "get_file_handle", "open_read",      "delete",       "exists", "open_write", "atomic_read",
      "atomic_write",    "sync_directory", "acquire_lock", "watch",  "write",      "terminate"};
  return kNames[static_cast<std::size_t>(op)];
}

bool PausePoint::wait_arrived(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate looks at a flag that stays set, so an arrival before this wait still returns
  // true at once.
  return cv_.wait_for(lock, timeout, [&] { return arrived_; });
}

void PausePoint::resume() {
  {
    std::lock_guard lock(mu_);
    resumed_ = true;
  }
  cv_.notify_all();
}

void PausePoint::arrive_and_wait() {
  {
    std::lock_guard lock(mu_);
    arrived_ = true;
  }
  cv_.notify_all();
  // Runs with mu_ released, so the callback may itself call resume(); the wait below then finds
  // resumed_ set and returns without blocking.
  if (on_arrival_) on_arrival_();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return resumed_; });
}

namespace {

// '*' matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy scan that backtracks to the latest '*'. For "open_write:*.del" against
  // "open_write:c.7.del" the star first takes nothing, then "c"; ".d" fails against ".7", so it
  // grows to "c.7" and ".del" matches the rest.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star take one more character and retry the pattern behind it. Earlier stars
      // need no second look, because the latest one can absorb whatever they would have.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the match holds only if nothing but stars was left in the pattern.
  return p == pattern.size();
}

std::string current_thread_name() {
  char name[64] = {};
  // A failed lookup gives an empty name, which a pattern such as "deleter_*" does not match.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace

// State shared by a FaultDirectory, its clones and their open streams; mu guards the counters and
// both lists.
struct FaultDirectory::Plan {
  struct Pause {
    std::string call;
    std::string thread;
    std::shared_ptr<PausePoint> point;
  };

  struct Armed {
    FaultOp op;
    // Absolute count of op at which the fault fires, not a distance from the time of arming.
    std::size_t at_call;
    Fault fault;
  };

  std::mutex mu;
  std::array<std::size_t, kFaultOpCount> calls{};
  std::vector<Armed> armed;
  std::vector<Pause> pauses;

  // Counts the call, holds it at a pause of its name, and gives the fault that is due.
  std::optional<Fault> enter(FaultOp op, const std::filesystem::path* path) {
    std::string name = fault_op_name(op);
    if (path) name += ":" + path->native();
    std::optional<Fault> due;
    std::shared_ptr<PausePoint> pause;
    {
      std::lock_guard lock(mu);
      // Counts start at 1 and include calls that then fail or pause.
      const std::size_t n = ++calls[static_cast<std::size_t>(op)];
      for (auto it = armed.begin(); it != armed.end(); ++it) {
        if (it->op == op && it->at_call == n) {
          due = it->fault;
          // A fault fires once. The erase invalidates the iterator, so the loop must end here; a
          // second fault armed for the same count stays in the list and never fires, as the count
          // has moved past it.
          armed.erase(it);
          break;
        }
      }
      for (auto it = pauses.begin(); it != pauses.end(); ++it) {
        if (glob_match(it->call, name) &&
            (it->thread == "*" || glob_match(it->thread, current_thread_name()))) {
          // Take the point out before erasing its entry. With the entry gone, later matching calls
          // run through unless another pause matches them.
          pause = std::move(it->point);
          pauses.erase(it);
          break;
        }
      }
    }
    // Must wait outside mu, or the held call would block every other call on the shared Plan, as
    // well as fail_nth and pause_at. The fault was chosen before the wait, so one armed during the
    // pause cannot hit this call.
    if (pause) pause->arrive_and_wait();
    return due;
  }
};

namespace {

IoError os_error(const Fault& fault) { return IoError::from_errno(fault.error); }

IoError short_write_error() {
  return IoError(IoErrorKind::kWriteZero, "failed to write whole buffer");
}

OpenReadError read_error(const std::filesystem::path& path, const Fault& fault) {
  // ENOENT has its own alternative in OpenReadError; other codes travel inside the IoError.
  if (fault.error == ENOENT) return {OpenReadError::FileDoesNotExist{path}};
  return open_read_refusal(path, os_error(fault));
}

class FaultWriter final : public wendrix_common::TerminatingWrite {
 public:
  FaultWriter(std::shared_ptr<FaultDirectory::Plan> plan,
              std::unique_ptr<wendrix_common::TerminatingWrite> inner, std::filesystem::path path)
      : plan_(std::move(plan)), inner_(std::move(inner)), path_(std::move(path)) {}

  IoResult<std::size_t> write(Bytes buf) override {
    // Sits behind the stream's buffer, so this counts the buffer's writes, not the caller's.
    if (auto fault = plan_->enter(FaultOp::kWrite, &path_)) {
      if (!fault->short_write) return std::unexpected(os_error(*fault));
      // Forwards only the prefix and reports what the inner writer took: with a limit of 3, a
      // buffer of 8192 bytes shrinks to 3. The min keeps first() within bounds when the buffer is
      // shorter than the limit.
      buf = buf.first(std::min(*fault->short_write, buf.size()));
      if (buf.empty()) return 0;
    }
    return inner_->write(buf);
  }
  // Not a FaultOp, so a flush is neither counted nor paused.
  IoResult<void> flush() override { return inner_->flush(); }
  IoResult<void> terminate_ref(wendrix_common::AntiCallToken token) override {
    if (auto fault = plan_->enter(FaultOp::kTerminate, &path_)) {
      // The inner writer is not terminated on this path. Termination has no byte count to cut
      // short, so a short-write fault becomes a kWriteZero error.
      return std::unexpected(fault->short_write ? short_write_error() : os_error(*fault));
    }
    return inner_->terminate_ref(token);
  }

 private:
  std::shared_ptr<FaultDirectory::Plan> plan_;
  std::unique_ptr<wendrix_common::TerminatingWrite> inner_;
  std::filesystem::path path_;
};

}  // namespace

FaultDirectory::FaultDirectory(std::unique_ptr<Directory> inner)
    : inner_(std::move(inner)), plan_(std::make_shared<Plan>()) {}

void FaultDirectory::fail_nth(FaultOp op, std::size_t n, Fault fault) const {
  std::lock_guard lock(plan_->mu);
  const std::size_t now = plan_->calls[static_cast<std::size_t>(op)];
  // Turns the relative n into an absolute count: after 2 calls, n = 1 is stored as 3. n starts at
  // 1; with 0 the stored count is already past and the fault never fires.
  plan_->armed.push_back({op, now + n, fault});
}

std::size_t FaultDirectory::calls(FaultOp op) const {
  std::lock_guard lock(plan_->mu);
  return plan_->calls[static_cast<std::size_t>(op)];
}

std::shared_ptr<PausePoint> FaultDirectory::pause_at(std::string call,
                                                     std::function<void()> on_arrival,
                                                     std::string thread) const {
  auto pause = std::make_shared<PausePoint>(std::move(on_arrival));
  std::lock_guard lock(plan_->mu);
  // The Plan and the caller both own the point, so it stays valid for the caller after enter drops
  // the entry.
  plan_->pauses.push_back({std::move(call), std::move(thread), pause});
  return pause;
}

std::unique_ptr<Directory> FaultDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new FaultDirectory(inner_->box_clone(), plan_));
}

std::string FaultDirectory::debug_string() const {
  return "FaultDirectory(" + inner_->debug_string() + ")";
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> FaultDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  if (auto fault = plan_->enter(FaultOp::kGetFileHandle, &path)) {
    return std::unexpected(read_error(path, *fault));
  }
  return inner_->get_file_handle(path);
}

std::expected<FileSlice, OpenReadError> FaultDirectory::open_read(
    const std::filesystem::path& path) const {
  if (auto fault = plan_->enter(FaultOp::kOpenRead, &path)) {
    return std::unexpected(read_error(path, *fault));
  }
  // Goes to the wrapped open_read, so this call does not add to the kGetFileHandle count or
  // trigger its faults.
  return inner_->open_read(path);
}

std::expected<void, DeleteError> FaultDirectory::delete_file(
    const std::filesystem::path& path) const {
  if (auto fault = plan_->enter(FaultOp::kDelete, &path)) {
    if (fault->error == ENOENT)
      return std::unexpected(DeleteError{DeleteError::FileDoesNotExist{path}});
    return std::unexpected(delete_refusal(path, os_error(*fault)));
  }
  return inner_->delete_file(path);
}

std::expected<bool, OpenReadError> FaultDirectory::exists(const std::filesystem::path& path) const {
  if (auto fault = plan_->enter(FaultOp::kExists, &path)) {
    // Does not use read_error: an injected ENOENT stays an IoError here, since a missing file is
    // an ordinary false for this slot.
    return std::unexpected(open_read_refusal(path, os_error(*fault)));
  }
  return inner_->exists(path);
}

std::expected<WritePtr, OpenWriteError> FaultDirectory::open_write(
    const std::filesystem::path& path) const {
  if (auto fault = plan_->enter(FaultOp::kOpenWrite, &path)) {
    if (fault->error == EEXIST) {
      return std::unexpected(OpenWriteError{OpenWriteError::FileAlreadyExists{path}});
    }
    return std::unexpected(open_write_refusal(path, os_error(*fault)));
  }
  auto stream = inner_->open_write(path);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Takes the terminating writer out of the new stream's buffer and puts it behind a FaultWriter
  // with a fresh buffer. Faults thus act between the only buffer and the file.
  auto file = std::move(**stream).into_inner();
  if (!file) return std::unexpected(open_write_refusal(path, std::move(file.error())));
  return make_write_ptr(std::make_unique<FaultWriter>(plan_, std::move(*file), path));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> FaultDirectory::atomic_read(
    const std::filesystem::path& path) const {
  if (auto fault = plan_->enter(FaultOp::kAtomicRead, &path)) {
    return std::unexpected(read_error(path, *fault));
  }
  return inner_->atomic_read(path);
}

IoResult<void> FaultDirectory::atomic_write(const std::filesystem::path& path, Bytes data) const {
  if (auto fault = plan_->enter(FaultOp::kAtomicWrite, &path)) {
    // Returns before the wrapped call, so both kinds of fault leave the target file as it was.
    return std::unexpected(fault->short_write ? short_write_error() : os_error(*fault));
  }
  return inner_->atomic_write(path, data);
}

IoResult<void> FaultDirectory::sync_directory() const {
  // Without a path the name is just "sync_directory", with no colon, and a pause has to match
  // that.
  if (auto fault = plan_->enter(FaultOp::kSyncDirectory, nullptr)) {
    return std::unexpected(os_error(*fault));
  }
  return inner_->sync_directory();
}

std::expected<DirectoryLock, LockError> FaultDirectory::acquire_lock(const LockSpec& lock) const {
  if (auto fault = plan_->enter(FaultOp::kAcquireLock, &lock.file_path)) {
    if (fault->error == EWOULDBLOCK) return std::unexpected(LockError{LockError::LockBusy{}});
    return std::unexpected(lock_refusal(os_error(*fault)));
  }
  return inner_->acquire_lock(lock);
}

Result<WatchSubscription> FaultDirectory::watch(WatchCallback callback) const {
  if (auto fault = plan_->enter(FaultOp::kWatch, nullptr)) {
    return std::unexpected(WendrixError(os_error(*fault)));
  }
  return inner_->watch(std::move(callback));
}

}  // namespace wendrix::directory
