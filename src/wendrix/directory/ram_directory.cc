/*
 * Keeps a whole directory in memory as two maps from name to shared node: the names visible now,
 * and the names as of the last directory sync. Each node likewise holds current bytes and the
 * bytes that were last synced, so a crash can be computed from the durable map and the synced
 * bytes alone. Writers, lock guards and clones share one state, whose mutex guards the maps, the
 * nodes and the held locks. Mutating calls change that state under the mutex, release it, and only
 * then report their step, which lets a hook inspect or copy the directory.
 */
#include "wendrix/directory/ram_directory.h"

#include <map>
#include <mutex>
#include <set>

#include "base/result.h"
#include "base/sync.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix::directory {
namespace {

struct Node {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> synced;
};

using Names = std::map<std::filesystem::path, std::shared_ptr<Node>>;

// Both maps point to the same nodes. Terminating a writer therefore updates what a crash keeps
// under an already durable name, with no second directory sync.
struct Fs {
  Names names;
  Names durable_names;
  std::set<std::filesystem::path> held_locks;
  std::uint64_t temp_counter = 0;
  std::uint64_t epoch = 0;  // raised by a crash: locks taken before it are gone
};

}  // namespace

// Held by shared_ptr from directories, writers and lock guards, so a writer or guard stays usable
// after the RamDirectory that made it is destroyed.
struct RamDirectory::State {
  base::Mutex<Fs> fs{"ram directory"};
  base::Condvar lock_released;
  std::shared_ptr<WatchCallbackList> callbacks = std::make_shared<WatchCallbackList>();
  std::mutex hook_mu;
  StepHook hook;

  // The hook is copied under hook_mu and called after its release, so a hook may itself call
  // set_step_hook without deadlocking.
  void step(const std::string& name) {
    StepHook h;
    {
      std::lock_guard lock(hook_mu);
      h = hook;
    }
    if (h) h(name);
  }
};

namespace {

class RamWriter final : public wendrix_common::TerminatingWrite {
 public:
  RamWriter(std::shared_ptr<RamDirectory::State> state, std::shared_ptr<Node> node,
            std::string name)
      : state_(std::move(state)), node_(std::move(node)), name_(std::move(name)) {}

  // The writer reaches its node directly, not by name. After the file is deleted, writes still
  // succeed but no longer show in the directory.
  IoResult<std::size_t> write(Bytes buf) override {
    {
      auto fs = state_->fs.lock();
      node_->data.insert(node_->data.end(), buf.begin(), buf.end());
    }
    state_->step("write:" + name_);
    return buf.size();
  }
  // Written bytes are already visible to readers, and flushing adds no durability: only
  // termination fills synced.
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(wendrix_common::AntiCallToken) override {
    {
      auto fs = state_->fs.lock();
      node_->synced = node_->data;
    }
    state_->step("sync:" + name_);
    return {};
  }

 private:
  std::shared_ptr<RamDirectory::State> state_;
  std::shared_ptr<Node> node_;
  std::string name_;
};

class RamLock final : public DirectoryLock::Holder {
 public:
  RamLock(std::shared_ptr<RamDirectory::State> state, std::filesystem::path path,
          std::uint64_t epoch)
      : state_(std::move(state)), path_(std::move(path)), epoch_(epoch) {}
  ~RamLock() override {
    {
      auto fs = state_->fs.lock();
      // Suppose a guard is taken in epoch 0, a crash raises the epoch to 1, and someone else locks
      // the same path. The old guard sees 0 != 1 and leaves the new holder's entry alone.
      if (fs->epoch == epoch_) fs->held_locks.erase(path_);
    }
    // Waiters for different paths share this one condition variable, so all are woken and each
    // rechecks its own path.
    state_->lock_released.notify_all();
  }

 private:
  std::shared_ptr<RamDirectory::State> state_;
  std::filesystem::path path_;
  std::uint64_t epoch_;
};

// Call with the mutex of the map's owner held, since the nodes are read here. A durable name whose
// bytes were never synced survives as an empty file.
Names crashed_names(const Names& durable) {
  Names out;
  for (const auto& [name, node] : durable) {
    auto copy = std::make_shared<Node>();
    copy->data = node->synced;
    copy->synced = node->synced;
    out.emplace(name, std::move(copy));
  }
  return out;
}

OpenReadError not_found(const std::filesystem::path& path) {
  return {OpenReadError::FileDoesNotExist{path}};
}

}  // namespace

RamDirectory::RamDirectory() : state_(std::make_shared<State>()) {}

void RamDirectory::set_step_hook(StepHook hook) const {
  std::lock_guard lock(state_->hook_mu);
  state_->hook = std::move(hook);
}

void RamDirectory::crash() const {
  {
    auto fs = state_->fs.lock();
    // Nodes are rebuilt, so writers still open from before the crash change nothing visible.
    fs->names = crashed_names(fs->durable_names);
    fs->durable_names = fs->names;
    fs->held_locks.clear();
    // Guards created before this point now carry an older number, so their destructors release
    // nothing.
    ++fs->epoch;
  }
  state_->lock_released.notify_all();
}

// The copy starts with no step hook, no watch callbacks and no held locks.
RamDirectory RamDirectory::crashed_copy() const {
  auto copy = std::make_shared<State>();
  {
    auto fs = state_->fs.lock();
    auto out = copy->fs.lock();
    out->names = crashed_names(fs->durable_names);
    out->durable_names = out->names;
    // A temporary name can be durable if a directory sync ran during an atomic_write. Keeping the
    // counter avoids reusing it: after .tmp3 the copy continues with .tmp4.
    out->temp_counter = fs->temp_counter;
  }
  return RamDirectory(std::move(copy));
}

FutureResult<void> RamDirectory::fire_watch() const { return state_->callbacks->broadcast(); }

std::vector<std::string> RamDirectory::file_names() const {
  std::vector<std::string> out;
  auto fs = state_->fs.lock();
  for (const auto& [name, node] : fs->names) out.push_back(name.native());
  return out;
}

std::optional<std::vector<std::uint8_t>> RamDirectory::file_bytes(
    const std::filesystem::path& path) const {
  auto fs = state_->fs.lock();
  auto it = fs->names.find(path);
  if (it == fs->names.end()) return std::nullopt;
  return it->second->data;
}

// The clone shares the state, so files, locks, hook and callbacks are common to both.
std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(state_));
}

std::string RamDirectory::debug_string() const { return "RamDirectory"; }

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(open_read_refusal(path, ok.error()));
  auto fs = state_->fs.lock();
  auto it = fs->names.find(path);
  if (it == fs->names.end()) return std::unexpected(not_found(path));
  return std::make_shared<const wendrix_common::OwnedBytes>(it->second->data);
}

// Only the visible name goes; durable_names keeps its entry until sync_directory, so a crash
// before that brings the file back.
std::expected<void, DeleteError> RamDirectory::delete_file(
    const std::filesystem::path& path) const {
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(delete_refusal(path, ok.error()));
  {
    auto fs = state_->fs.lock();
    if (fs->names.erase(path) == 0) {
      return std::unexpected(DeleteError{DeleteError::FileDoesNotExist{path}});
    }
  }
  state_->step("delete:" + path.native());
  return {};
}

std::expected<bool, OpenReadError> RamDirectory::exists(const std::filesystem::path& path) const {
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(open_read_refusal(path, ok.error()));
  return state_->fs.lock()->names.contains(path);
}

std::expected<WritePtr, OpenWriteError> RamDirectory::open_write(
    const std::filesystem::path& path) const {
  if (auto ok = check_file_name(path); !ok) {
    return std::unexpected(open_write_refusal(path, ok.error()));
  }
  auto node = std::make_shared<Node>();
  {
    auto fs = state_->fs.lock();
    // One emplace both tests for the name and claims it, so of two concurrent callers just one
    // gets the file. An existing file is left untouched.
    if (!fs->names.emplace(path, node).second) {
      return std::unexpected(OpenWriteError{OpenWriteError::FileAlreadyExists{path}});
    }
  }
  state_->step("create:" + path.native());
  return make_write_ptr(std::make_unique<RamWriter>(state_, std::move(node), path.native()));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> RamDirectory::atomic_read(
    const std::filesystem::path& path) const {
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(open_read_refusal(path, ok.error()));
  auto fs = state_->fs.lock();
  auto it = fs->names.find(path);
  if (it == fs->names.end()) return std::unexpected(not_found(path));
  return it->second->data;
}

// Builds the contents in a fresh node and swaps it in by name. The mutex is released between steps
// so that the hook can observe each stage. With no other directory sync in between, a crash before
// the final one restores the old file, and a crash after it keeps the new one.
IoResult<void> RamDirectory::atomic_write(const std::filesystem::path& path, Bytes data) const {
  KV_TRY(check_file_name(path));
  auto node = std::make_shared<Node>();
  std::string temp;
  {
    auto fs = state_->fs.lock();
    temp = ".tmp" + std::to_string(++fs->temp_counter);
    fs->names.emplace(temp, node);
  }
  state_->step("create:" + temp);
  {
    auto fs = state_->fs.lock();
    node->data.assign(data.begin(), data.end());
  }
  state_->step("write:" + temp);
  {
    auto fs = state_->fs.lock();
    // Must precede the rename: otherwise a directory sync by another thread could make the name
    // durable while its synced bytes are still empty.
    node->synced = node->data;
  }
  state_->step("sync:" + temp);
  {
    auto fs = state_->fs.lock();
    // Both changes happen under one lock, so no reader finds the path missing or sees both names.
    fs->names.erase(temp);
    fs->names.insert_or_assign(path, node);
  }
  state_->step("rename:" + temp + "->" + path.native());
  return sync_directory();
}

IoResult<void> RamDirectory::sync_directory() const {
  {
    auto fs = state_->fs.lock();
    // Copies names, not bytes, and covers every pending creation, rename and deletion, including
    // those of other callers.
    fs->durable_names = fs->names;
  }
  state_->step("sync_directory");
  return {};
}

// Ownership is the entry in held_locks, not the existence of the file. The lock file is created if
// absent and stays after release.
std::expected<DirectoryLock, LockError> RamDirectory::acquire_lock(const LockSpec& lock) const {
  if (auto ok = check_file_name(lock.file_path); !ok)
    return std::unexpected(lock_refusal(ok.error()));
  bool created = false;
  std::uint64_t epoch = 0;
  {
    auto fs = state_->fs.lock();
    if (!fs->names.contains(lock.file_path)) {
      fs->names.emplace(lock.file_path, std::make_shared<Node>());
      created = true;
    }
    if (fs->held_locks.contains(lock.file_path)) {
      if (!lock.blocking) return std::unexpected(LockError{LockError::LockBusy{}});
      // The wait gives up the mutex while it sleeps, and the predicate is checked again on waking
      // because another waiter may have taken the lock first.
      state_->lock_released.wait(
          fs, [&](const Fs& f) { return !f.held_locks.contains(lock.file_path); });
    }
    fs->held_locks.insert(lock.file_path);
    // Read after the wait. A crash during it may have raised the epoch, and a guard holding the
    // older number would never release its lock.
    epoch = fs->epoch;
  }
  if (created) state_->step("create:" + lock.file_path.native());
  return DirectoryLock(std::make_unique<RamLock>(state_, lock.file_path, epoch));
}

Result<WatchSubscription> RamDirectory::watch(WatchCallback callback) const {
  return state_->callbacks->subscribe(std::move(callback));
}

}  // namespace wendrix::directory
