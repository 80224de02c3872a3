/*
 * Emulates a disk in memory, with injected faults and simulated power loss. It keeps two views of
 * the tree: the names and bytes the running process sees, and those that outlast a crash. Flushing
 * a file copies its bytes to the durable side, flushing a directory does so for the names directly
 * in it, and crash() rebuilds the running view from the durable one. The file system object and
 * its open handles share one State under one mutex. Operations pass through State::check, which
 * counts them and picks injected errors; the put_, contents and mode helpers bypass it.
 */
#include "kvoril_storage/fault_fs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace kvoril_storage::posfile {
namespace {

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names and handles share an inode by pointer, so hard links see the same bytes and an open handle
// keeps working after its name is renamed or removed. In a file made by open, durable starts out
// empty: if its name was flushed but its bytes were not, it comes back empty under Fate::kLose.
struct Inode {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> durable;  // contents as of the last flush
  std::uint32_t mode = 0;
  std::int64_t mtime_ns = wall_ns();
};
using InodeRef = std::shared_ptr<Inode>;

// A directory's identity tells a directory removed and made again from the one that was there.
struct Dir {
  std::uint64_t id = 0;
  std::uint32_t mode = 0;
};
using DirMap = std::map<std::string, Dir>;

// The three spellings of a root must be present from the start: parent_of stops changing at "/" or
// "", so the upward walks in put_dir and create_dir_all end because these keys count as
// directories.
DirMap root_dirs() { return {{"/", {0, 0755}}, {"", {0, 0755}}, {".", {0, 0755}}}; }
bool is_root(const std::string& key) { return key == "/" || key.empty() || key == "."; }

std::string key_of(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Keys are normalized paths without a trailing "/": the parent is what comes before the last "/".
std::string parent_of(const std::string& key) {
  std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : key.substr(0, slash);
}

std::string name_of(const std::string& key) {
  std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// The entries of a sorted map at or below directory `dir`, as an iterator range.
template <class Map>
auto entries_below(Map& map, const std::string& dir) {
  if (dir.empty() || dir == ".") return std::pair{map.begin(), map.end()};
  std::string prefix = dir == "/" ? dir : dir + "/";
  // The range ends at the prefix with its last "/" raised to the next character, "0". For "/a"
  // that is from "/a/" up to "/a0", which takes in "/a/b/c" but neither "/a" itself nor "/a-b".
  // For "/" the root's own entry falls inside, so list_dir and sync_dir filter it out.
  std::string end = prefix;
  end.back() = static_cast<char>('/' + 1);
  return std::pair{map.lower_bound(prefix), map.lower_bound(end)};
}

bool is_under(const std::string& key, const std::string& dir) {
  // Strictly below: a directory is not under itself. The separator test keeps "/ab" from matching
  // "/a"; for "/" the separator is already the last character of dir.
  return key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 &&
         (dir.back() == '/' || key[dir.size()] == '/');
}

std::unexpected<StorageError> fail(int code) {
  return std::unexpected(StorageError::io_errno(code));
}

}  // namespace

// Shared by the FaultFs and its handles, so a handle stays usable after the FaultFs is gone. The
// methods here take no lock and expect the caller to hold mu, which is not recursive.
struct FaultFs::State {
  struct Rule {
    Fault fault;
    std::uint64_t seen = 0;
  };

  std::mutex mu;
  std::map<std::string, InodeRef> files;          // names as the running process sees them
  std::map<std::string, InodeRef> durable_files;  // names that survive a crash
  DirMap dirs = root_dirs();
  DirMap durable_dirs = root_dirs();
  std::uint64_t next_dir_id = 1;
  std::vector<Rule> rules;
  std::uint32_t interrupt_ops = 0;
  std::uint64_t interrupts_left = 0;
  std::size_t max_io = 0;
  std::chrono::microseconds flush_time{0};
  bool names_durable = false;
  CrashModel model;
  // Must stay declared after model, since members are initialized in that order and this one reads
  // the seed.
  std::mt19937_64 rng{model.seed};
  std::uint64_t epoch = 0;
  std::uint64_t counts[15] = {};

  // Counts the call and returns the error it must fail with, if any. Caller holds mu.
  std::optional<int> check(std::uint32_t which, const std::string& path) {
    // The position of the lowest set bit is the slot: 1 << 3 counts in counts[3]. Counting comes
    // first, so calls that then fail are counted too.
    if (unsigned i = std::countr_zero(which); i < 15) counts[i]++;
    // An injected EINTR returns before the rules are looked at, so an interrupted call does not
    // advance a rule towards its nth.
    if ((interrupt_ops & which) != 0 && interrupts_left > 0) {
      interrupts_left--;
      return EINTR;
    }
    std::optional<int> result;
    for (auto& rule : rules) {
      if ((rule.fault.ops & which) == 0) continue;
      if (!rule.fault.path_contains.empty() &&
          path.find(rule.fault.path_contains) == std::string::npos)
        continue;
      // Matching rules go on counting after one has fired, so nth stays a position among matching
      // calls. With nth 2, a plain rule fires on the second match and a sticky one from the second
      // on; if two fire at once, the one added first gives the error.
      rule.seen++;
      bool fires =
          rule.seen == rule.fault.nth || (rule.fault.sticky && rule.seen >= rule.fault.nth);
      if (fires && !result) result = rule.fault.error;
    }
    return result;
  }

  bool is_dir(const std::string& key) const { return dirs.count(key) != 0; }

  void set_name(const std::string& key, InodeRef inode) {
    files[key] = inode;
    if (names_durable) durable_files[key] = std::move(inode);
  }
  void drop_name(const std::string& key) {
    files.erase(key);
    if (names_durable) durable_files.erase(key);
  }
  void add_dir(const std::string& key, std::uint32_t mode) {
    Dir dir{next_dir_id++, mode};
    dirs[key] = dir;
    if (names_durable) durable_dirs[key] = dir;
  }

  // Forgets a durable directory and everything durable beneath it.
  void drop_durable_tree(const std::string& key) {
    std::erase_if(durable_files, [&](const auto& entry) { return is_under(entry.first, key); });
    std::erase_if(durable_dirs, [&](const auto& entry) { return is_under(entry.first, key); });
    durable_dirs.erase(key);
  }

  // Whether every directory above a durable name is itself durable.
  bool has_durable_parents(const std::string& key) const {
    for (std::string dir = parent_of(key); !is_root(dir); dir = parent_of(dir)) {
      if (durable_dirs.count(dir) == 0) return false;
    }
    return true;
  }

  // The bytes of a file after a power loss, by the crash model.
  std::vector<std::uint8_t> survivor(const Inode& inode) {
    const auto& old = inode.durable;
    const auto& now = inode.data;
    // Unchanged files and the two fixed fates return before drawing from rng, so they don't shift
    // the random outcome of other files.
    if (old == now) return old;
    if (model.fate == CrashModel::Fate::kLose) return old;
    if (model.fate == CrashModel::Fate::kKeep) return now;
    auto old_at = [&](std::size_t i) -> std::uint8_t { return i < old.size() ? old[i] : 0; };
    // Past the current length the old bytes stay: a cut that did not reach the disk.
    auto new_at = [&](std::size_t i) { return i < now.size() ? now[i] : old_at(i); };
    // Length and contents survive independently. If 100 flushed bytes grew to 300, the file may
    // come back with 300 bytes whose lost part reads as zeros, or cut back to 100.
    std::size_t len = (rng() & 1) != 0 ? now.size() : old.size();
    std::vector<std::uint8_t> out(len);
    bool stopped = false;  // in order: a page was lost or torn, so every later one is lost
    for (std::size_t page = 0; page < len; page += kCrashPageBytes) {
      std::size_t end = std::min(len, page + kCrashPageBytes);
      bool changed = false;
      for (std::size_t i = page; i < end && !changed; ++i) changed = new_at(i) != old_at(i);
      enum { kKept, kLost, kTorn } fate = kLost;
      if (changed && !(model.in_order && stopped)) {
        // Without torn pages the draw is between kept and lost; with them, torn is the third
        // choice. Unchanged pages draw no fate, as their old and new bytes are the same.
        std::uint64_t pick = rng() % (model.torn_pages ? 3 : 2);
        fate = pick == 0 ? kKept : pick == 1 ? kLost : kTorn;
      }
      if (changed && fate != kKept) stopped = true;
      // A torn page in order is a prefix of new sectors; otherwise any mix.
      std::size_t new_sectors = 1 + rng() % (kCrashPageBytes / kCrashSectorBytes);
      for (std::size_t sector = page; sector < end; sector += kCrashSectorBytes) {
        bool take_new = fate == kKept;
        if (fate == kTorn) {
          take_new = model.in_order ? (sector - page) / kCrashSectorBytes < new_sectors - 1
                                    : (rng() & 1) != 0;
        }
        for (std::size_t i = sector; i < std::min(end, sector + kCrashSectorBytes); ++i) {
          out[i] = take_new ? new_at(i) : old_at(i);
        }
      }
    }
    return out;
  }
};

namespace {

// An open handle. It keeps the path it was opened by, so fault rules go on matching that path
// after a rename, and the epoch it was opened in, which tells whether a crash has happened since.
class FaultFile final : public File {
 public:
  FaultFile(std::shared_ptr<FaultFs::State> state, InodeRef inode, std::string path, bool readable,
            bool writable, std::uint64_t epoch)
      : state_(std::move(state)),
        inode_(std::move(inode)),
        path_(std::move(path)),
        readable_(readable),
        writable_(writable),
        epoch_(epoch) {}

  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    std::lock_guard lock(state_->mu);
    if (auto err = prelude(op::kRead)) return fail(*err);
    if (!readable_) return fail(EBADF);
    const auto& data = inode_->data;
    // Reading at or past the end yields 0 bytes, and this return also keeps the subtraction below
    // from wrapping.
    if (offset >= data.size()) return std::size_t{0};
    std::size_t n = std::min<std::uint64_t>(buf.size(), data.size() - offset);
    if (state_->max_io != 0) n = std::min(n, state_->max_io);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }

  Result<std::size_t> write_at(std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    std::lock_guard lock(state_->mu);
    if (auto err = prelude(op::kWrite)) return fail(*err);
    if (!writable_) return fail(EBADF);
    std::size_t n = buf.size();
    if (state_->max_io != 0) n = std::min(n, state_->max_io);
    auto& data = inode_->data;
    // A write past the end fills the gap with zeros: 4 bytes at offset 10 of an empty file make it
    // 14 long. The durable bytes stay as they are until a flush.
    if (data.size() < offset + n) data.resize(offset + n);
    std::copy_n(buf.begin(), n, data.begin() + static_cast<std::ptrdiff_t>(offset));
    inode_->mtime_ns = wall_ns();
    return n;
  }

  Result<void> sync_data() override { return sync(op::kSyncData); }
  // Both flushes do the same work and differ in the operation bit that is counted and matched by
  // faults.
  Result<void> sync_all() override { return sync(op::kSyncAll); }

  Result<void> set_len(std::uint64_t len) override {
    std::lock_guard lock(state_->mu);
    if (auto err = prelude(op::kSetLen)) return fail(*err);
    if (!writable_) return fail(EINVAL);
    inode_->data.resize(len);
    return {};
  }

  Result<std::uint64_t> len() override {
    std::lock_guard lock(state_->mu);
    if (auto err = prelude(op::kLen)) return fail(*err);
    return static_cast<std::uint64_t>(inode_->data.size());
  }

 private:
  // A handle from before a crash belongs to a process that no longer exists.
  std::optional<int> prelude(std::uint32_t which) {
    // Tested before State::check, so a call on a stale handle is not counted and spends no fault.
    if (epoch_ != state_->epoch) return EIO;
    return state_->check(which, path_);
  }

  Result<void> sync(std::uint32_t which) {
    std::chrono::microseconds time;
    {
      std::lock_guard lock(state_->mu);
      time = state_->flush_time;
    }
    // Sleeps without the lock so that other threads can work during a slow flush.
    if (time.count() > 0) std::this_thread::sleep_for(time);
    std::lock_guard lock(state_->mu);
    // The check comes after the sleep: a crash in the meantime yields EIO, and a failed flush
    // leaves durable as it was. Bytes other threads wrote during the sleep are flushed along.
    if (auto err = prelude(which)) return fail(*err);
    inode_->durable = inode_->data;
    return {};
  }

  std::shared_ptr<FaultFs::State> state_;
  InodeRef inode_;
  std::string path_;
  bool readable_;
  bool writable_;
  std::uint64_t epoch_;
};

}  // namespace

FaultFs::FaultFs() : state_(std::make_shared<State>()) {}
FaultFs::~FaultFs() = default;

void FaultFs::add_fault(Fault fault) {
  std::lock_guard lock(state_->mu);
  // seen starts at 0, so nth counts matching calls from this moment: nth 1 is the next one.
  state_->rules.push_back({std::move(fault), 0});
}

void FaultFs::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->rules.clear();
  state_->interrupts_left = 0;
}

void FaultFs::interrupt_next(std::uint32_t ops, std::uint64_t count) {
  std::lock_guard lock(state_->mu);
  // Bits other than read and write are dropped, and a new request replaces what was left of the
  // last one.
  state_->interrupt_ops = ops & (op::kRead | op::kWrite);
  state_->interrupts_left = count;
}

void FaultFs::set_max_io_per_call(std::size_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->max_io = bytes;
}

void FaultFs::set_flush_time(std::chrono::microseconds time) {
  std::lock_guard lock(state_->mu);
  state_->flush_time = time;
}

void FaultFs::set_names_durable_at_once(bool yes) {
  std::lock_guard lock(state_->mu);
  state_->names_durable = yes;
}

std::uint64_t FaultFs::calls(std::uint32_t ops) const {
  std::lock_guard lock(state_->mu);
  std::uint64_t total = 0;
  for (int i = 0; i < 15; ++i) {
    if ((ops >> i) & 1u) total += state_->counts[i];
  }
  return total;
}

void FaultFs::set_crash_model(CrashModel model) {
  std::lock_guard lock(state_->mu);
  state_->model = model;
  // Reseeding makes a crash repeatable: the same seed followed by the same operations gives the
  // same outcome.
  state_->rng.seed(model.seed);
}

void FaultFs::crash() {
  std::lock_guard lock(state_->mu);
  State& st = *state_;
  // A name survives only if the directories above it are durable: if "/a/b" was flushed but "/"
  // was not after "/a" was made, "/a/b/f" is lost. Unreachable entries are erased here, so they
  // cannot turn up again when "/a" is later recreated.
  std::erase_if(st.durable_dirs, [&](const auto& d) { return !st.has_durable_parents(d.first); });
  std::erase_if(st.durable_files, [&](const auto& f) { return !st.has_durable_parents(f.first); });
  st.dirs = st.durable_dirs;
  st.files = st.durable_files;
  std::set<const Inode*> done;  // a file with several names is one file
  for (auto& [name, inode] : st.files) {
    if (!done.insert(inode.get()).second) continue;
    inode->data = st.survivor(*inode);
    // What survived now counts as on disk, so a second crash right away changes nothing more.
    inode->durable = inode->data;
  }
  st.epoch++;
}

std::optional<std::vector<std::uint8_t>> FaultFs::contents(
    const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->files.find(key_of(path));
  if (it == state_->files.end()) return std::nullopt;
  return it->second->data;
}

std::optional<std::uint32_t> FaultFs::mode(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  std::string key = key_of(path);
  if (auto it = state_->files.find(key); it != state_->files.end()) return it->second->mode;
  if (auto it = state_->dirs.find(key); it != state_->dirs.end()) return it->second.mode;
  return std::nullopt;
}

void FaultFs::put_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       std::uint32_t mode) {
  std::string key = key_of(path);
  // Has to run before the lock is taken, as put_dir locks mu itself.
  put_dir(parent_of(key), 0755);
  std::lock_guard lock(state_->mu);
  auto inode = std::make_shared<Inode>();
  inode->data.assign(bytes.begin(), bytes.end());
  inode->durable = inode->data;
  inode->mode = mode;
  state_->files[key] = inode;
  state_->durable_files[key] = inode;
}

void FaultFs::put_dir(const std::filesystem::path& path, std::uint32_t mode) {
  std::lock_guard lock(state_->mu);
  // Walks up to the nearest existing directory, giving each missing one the same mode; modes of
  // existing ones stay.
  for (std::string dir = key_of(path); !state_->is_dir(dir); dir = parent_of(dir)) {
    Dir made{state_->next_dir_id++, mode};
    state_->dirs[dir] = made;
    state_->durable_dirs[dir] = made;
  }
}

Result<FileRef> FaultFs::open(const std::filesystem::path& path, const OpenOptions& o) {
  std::lock_guard lock(state_->mu);
  std::string key = key_of(path);
  if (auto err = state_->check(op::kOpen, key)) return fail(*err);
  if (state_->is_dir(key)) return fail(EISDIR);
  if (!state_->is_dir(parent_of(key))) return fail(ENOENT);
  bool writable = o.write;
  InodeRef inode;
  if (auto it = state_->files.find(key); it != state_->files.end()) {
    if (o.create_new) return fail(EEXIST);
    inode = it->second;
  } else {
    if (!o.create && !o.create_new) return fail(ENOENT);
    if (!writable) return fail(EINVAL);
    inode = std::make_shared<Inode>();
    inode->mode = o.mode;
    state_->set_name(key, inode);
  }
  // Truncation empties just the running bytes, so a crash before the next flush can bring the old
  // ones back.
  if (o.truncate && writable) inode->data.clear();
  return std::make_shared<FaultFile>(state_, inode, key, o.read, writable, state_->epoch);
}

Result<void> FaultFs::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::lock_guard lock(state_->mu);
  std::string src = key_of(from);
  std::string dst = key_of(to);
  if (auto err = state_->check(op::kRename, src)) return fail(*err);
  if (state_->is_dir(src)) {
    // Kinder than a disk: a directory rename is durable at once, in both views, and carries
    // every name under it with it. Keying durable names by path leaves no way to hand a
    // directory's contents to its new name only once a parent is flushed.
    if (state_->files.count(dst) != 0) return fail(ENOTDIR);
    if (state_->is_dir(dst)) return fail(ENOTEMPTY);
    if (!state_->is_dir(parent_of(dst)) || is_under(dst, src)) return fail(EINVAL);
    auto move_under = [&](auto& map) {
      std::vector<std::pair<std::string, typename std::decay_t<decltype(map)>::mapped_type>> moved;
      // Collects first and inserts afterwards, so the scan does not meet keys it has just added.
      // The tail of each key is kept: with "/a" renamed to "/x", "/a/b/f" becomes "/x/b/f", and
      // "/a" itself, with an empty tail, "/x".
      std::erase_if(map, [&](const auto& entry) {
        if (entry.first != src && !is_under(entry.first, src)) return false;
        moved.emplace_back(dst + entry.first.substr(src.size()), entry.second);
        return true;
      });
      for (auto& [key, value] : moved) map[key] = std::move(value);
    };
    move_under(state_->files);
    move_under(state_->durable_files);
    move_under(state_->dirs);
    move_under(state_->durable_dirs);
    return {};
  }
  auto it = state_->files.find(src);
  if (it == state_->files.end()) return fail(ENOENT);
  if (state_->is_dir(dst)) return fail(EISDIR);
  if (!state_->is_dir(parent_of(dst))) return fail(ENOENT);
  if (src == dst) return {};
  // Takes its own reference, since drop_name erases the map entry the iterator points to.
  InodeRef inode = it->second;
  state_->drop_name(src);
  // An existing dst is replaced. Unless names_durable is set, the durable names stay as they were
  // until the parents are flushed; across two directories, flushing just the target's leaves the
  // file under both names after a crash.
  state_->set_name(dst, std::move(inode));
  return {};
}

Result<void> FaultFs::remove_file(const std::filesystem::path& path) {
  std::lock_guard lock(state_->mu);
  std::string key = key_of(path);
  if (auto err = state_->check(op::kRemove, key)) return fail(*err);
  if (state_->is_dir(key)) return fail(EISDIR);
  if (state_->files.count(key) == 0) return fail(ENOENT);
  // Open handles and other links keep the inode, and until the parent is flushed a crash can bring
  // the name back.
  state_->drop_name(key);
  return {};
}

Result<void> FaultFs::hard_link(const std::filesystem::path& existing,
                                const std::filesystem::path& link) {
  std::lock_guard lock(state_->mu);
  std::string src = key_of(existing);
  std::string dst = key_of(link);
  if (auto err = state_->check(op::kLink, src)) return fail(*err);
  auto it = state_->files.find(src);
  if (it == state_->files.end()) return fail(state_->is_dir(src) ? EPERM : ENOENT);
  if (state_->files.count(dst) != 0 || state_->is_dir(dst)) return fail(EEXIST);
  if (!state_->is_dir(parent_of(dst))) return fail(ENOENT);
  state_->set_name(dst, it->second);
  return {};
}

Result<void> FaultFs::create_dir_all(const std::filesystem::path& path, std::uint32_t mode) {
  std::lock_guard lock(state_->mu);
  std::string key = key_of(path);
  if (auto err = state_->check(op::kCreateDir, key)) return fail(*err);
  std::vector<std::string> missing;
  for (std::string dir = key; !state_->is_dir(dir); dir = parent_of(dir)) {
    // Nothing is created before the whole walk has passed, so a file in the way leaves the tree
    // untouched. At the path itself it gives EEXIST, higher up ENOTDIR.
    if (state_->files.count(dir) != 0) return fail(dir == key ? EEXIST : ENOTDIR);
    missing.push_back(dir);
  }
  // Unless names_durable is set, each new directory needs a flush of its own parent to last: for a
  // new "/a/b", sync_dir on both "/" and "/a".
  for (const auto& dir : missing) state_->add_dir(dir, mode);
  return {};
}

Result<void> FaultFs::remove_dir_all(const std::filesystem::path& path) {
  std::lock_guard lock(state_->mu);
  std::string key = key_of(path);
  if (auto err = state_->check(op::kRemoveDir, key)) return fail(*err);
  if (state_->files.count(key) != 0) return fail(ENOTDIR);
  if (!state_->is_dir(key)) return fail(ENOENT);
  // The tree goes from the running view at once; on disk once the parent is flushed.
  std::erase_if(state_->files, [&](const auto& entry) { return is_under(entry.first, key); });
  std::erase_if(state_->dirs, [&](const auto& entry) { return is_under(entry.first, key); });
  state_->dirs.erase(key);
  if (state_->names_durable) state_->drop_durable_tree(key);
  return {};
}

Result<std::vector<std::string>> FaultFs::list_dir(const std::filesystem::path& path) {
  std::lock_guard lock(state_->mu);
  std::string key = key_of(path);
  if (auto err = state_->check(op::kListDir, key)) return fail(*err);
  if (state_->files.count(key) != 0) return fail(ENOTDIR);
  if (!state_->is_dir(key)) return fail(ENOENT);
  std::vector<std::string> names;
  for (auto [it, end] = entries_below(state_->files, key); it != end; ++it) {
    // The range spans the whole subtree, so deeper names are filtered out by their parent.
    if (parent_of(it->first) == key) names.push_back(name_of(it->first));
  }
  for (auto [it, end] = entries_below(state_->dirs, key); it != end; ++it) {
    const std::string& name = it->first;
    if (name != key && !is_root(name) && parent_of(name) == key) names.push_back(name_of(name));
  }
  return names;
}

Result<void> FaultFs::sync_dir(const std::filesystem::path& path) {
  std::lock_guard lock(state_->mu);
  std::string key = key_of(path);
  if (auto err = state_->check(op::kSyncDir, key)) return fail(*err);
  if (!state_->is_dir(key)) return fail(state_->files.count(key) ? ENOTDIR : ENOENT);
  State& st = *state_;
  auto is_child = [&](const std::string& name) {
    return !is_root(name) && name != key && parent_of(name) == key;
  };
  // Clears the durable file names directly in this directory, then copies in the live ones, so
  // creations, removals and renames land together. Deeper names wait for their own directory's
  // flush, and file bytes for the file's.
  for (auto [it, end] = entries_below(st.durable_files, key); it != end;) {
    it = is_child(it->first) ? st.durable_files.erase(it) : std::next(it);
  }
  for (auto [it, end] = entries_below(st.files, key); it != end; ++it) {
    if (is_child(it->first)) st.durable_files[it->first] = it->second;
  }
  // Subdirectory entries: a removed or replaced one takes its durable contents with it.
  std::vector<std::string> gone;
  for (auto [it, end] = entries_below(st.durable_dirs, key); it != end; ++it) {
    if (!is_child(it->first)) continue;
    auto live = st.dirs.find(it->first);
    // The same path with another id is a directory removed and made again; without the id test,
    // the old one's durable files would reappear inside the new one.
    if (live == st.dirs.end() || live->second.id != it->second.id) gone.push_back(it->first);
  }
  // Done after the loop, because dropping a tree erases from the map being walked, and before the
  // copy below, because it erases the name the copy puts back.
  for (const auto& name : gone) st.drop_durable_tree(name);
  for (auto [it, end] = entries_below(st.dirs, key); it != end; ++it) {
    if (is_child(it->first)) st.durable_dirs[it->first] = it->second;
  }
  return {};
}

Result<Stat> FaultFs::stat(const std::filesystem::path& path) {
  std::lock_guard lock(state_->mu);
  std::string key = key_of(path);
  if (auto err = state_->check(op::kStat, key)) return fail(*err);
  if (auto it = state_->files.find(key); it != state_->files.end()) {
    return Stat{false, it->second->data.size(), it->second->mode, it->second->mtime_ns};
  }
  if (auto it = state_->dirs.find(key); it != state_->dirs.end()) {
    // Directories report size 0 and leave the modification time at its default.
    return Stat{true, 0, it->second.mode};
  }
  return fail(ENOENT);
}

}  // namespace kvoril_storage::posfile
