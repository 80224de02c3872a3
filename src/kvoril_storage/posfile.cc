/*
 * Implements the File and FileSystem interfaces on POSIX calls and turns errno values into
 * StorageError. OsFileSystem opens paths and hands out shared OsFile objects, each owning its
 * descriptor and mappings. A single read or write may be short or interrupted, so the free
 * functions at the end loop over them to move whole buffers. The durable helpers build on those
 * and depend on order: contents are synced first, then the name is put in place, then the
 * directory holding it is synced.
 */
#include "kvoril_storage/posfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kvoril_storage::posfile {
namespace {

std::unexpected<StorageError> os_error(int code) {
  return std::unexpected(StorageError::io_errno(code));
}
// Must directly follow the failed call, as a later library call may overwrite errno. Code that has
// to do something in between saves the value and uses os_error.
std::unexpected<StorageError> last_os_error() { return os_error(errno); }

// Owns the descriptor and each mapping made from it. Spans from map_prefix end with this object,
// so whoever uses one must keep the file alive.
class OsFile final : public File {
 public:
  explicit OsFile(int fd) : fd_(fd) {}
  ~OsFile() override {
    for (const auto& [at, len] : maps_) ::munmap(at, len);
    ::close(fd_);
  }

  // One pread: the count may be less than asked for, and 0 for a non-empty buffer means the end of
  // the file. An interrupted call comes back as an error, which read_exact_at and read_file retry.
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) return last_os_error();
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> write_at(std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) return last_os_error();
    return static_cast<std::size_t>(n);
  }

  Result<void> sync_data() override {
    // Only an interruption is retried; any other failure is reported at once.
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return last_os_error();
    }
    return {};
  }

  Result<void> sync_all() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return last_os_error();
    }
    return {};
  }

  Result<void> set_len(std::uint64_t len) override {
    while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
      if (errno != EINTR) return last_os_error();
    }
    return {};
  }

  Result<std::uint64_t> len() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return last_os_error();
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Merely asks the kernel to begin writing the range, so the result is ignored. It promises no
  // durability; that still takes sync_data or sync_all.
  void start_writeback(std::uint64_t offset, std::uint64_t len) override {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len),
                            SYNC_FILE_RANGE_WRITE);
  }

  bool prefetch(std::uint64_t offset, std::uint64_t len) override {
    return ::readahead(fd_, static_cast<off64_t>(offset), static_cast<std::size_t>(len)) == 0;
  }

  // The length must lie within the file, since touching mapped pages wholly past its end raises
  // SIGBUS. An empty span stands for both a zero length, which mmap rejects, and a failed mapping.
  std::span<const std::uint8_t> map_prefix(std::uint64_t len) override {
    if (len == 0) return {};
    void* at = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) return {};
    // Guards only the list, so that threads mapping the same file at once do not corrupt it.
    std::lock_guard lock(maps_mu_);
    maps_.emplace_back(at, static_cast<std::size_t>(len));
    return {static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(len)};
  }

 private:
  int fd_;
  std::mutex maps_mu_;
  std::vector<std::pair<void*, std::size_t>> maps_;
};

class OsFileSystem final : public FileSystem {
 public:
  Result<FileRef> open(const std::filesystem::path& path, const OpenOptions& o) override {
    int flags = O_CLOEXEC;
    // With neither read nor write set, the file is opened read-only.
    if (o.read && o.write) {
      flags |= O_RDWR;
    } else if (o.write) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    if (o.create) flags |= O_CREAT;
    // Implies creation even when create is unset, and makes the open fail if the path already
    // exists.
    if (o.create_new) flags |= O_CREAT | O_EXCL;
    if (o.truncate) flags |= O_TRUNC;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    return std::make_shared<OsFile>(fd);
  }

  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
  }

  Result<void> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return {};
  }

  Result<void> hard_link(const std::filesystem::path& existing,
                         const std::filesystem::path& link) override {
    if (::link(existing.c_str(), link.c_str()) != 0) return last_os_error();
    return {};
  }

  // Works from the outside in: for /db/sst with only the root present, the call recurses to make
  // /db and then makes sst. A directory that already exists keeps its mode, and an existing path
  // of another kind gives EEXIST.
  Result<void> create_dir_all(const std::filesystem::path& path, std::uint32_t mode) override {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return os_error(EEXIST);
    }
    auto parent = path.parent_path();
    // The root is its own parent, so the comparison keeps the recursion from running forever.
    if (!parent.empty() && parent != path) {
      auto made = create_dir_all(parent, mode);
      if (!made) return made;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      // Saved because the stat below may overwrite errno, and the caller should see why mkdir
      // failed.
      int err = errno;
      // Lost a race with another creator, or the path ended in "." or "..".
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return os_error(err);
    }
    return {};
  }

  Result<void> remove_dir_all(const std::filesystem::path& path) override {
    std::error_code ec;
    struct stat st;
    // remove_all treats a missing path as success, so this check is what reports it as an error.
    // lstat does not follow links, so a dangling symlink still counts as present.
    if (::lstat(path.c_str(), &st) != 0) return last_os_error();
    std::filesystem::remove_all(path, ec);
    if (ec) return os_error(ec.value());
    return {};
  }

  Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_os_error();
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before the loop.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Taken before closedir, which may change errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return os_error(err);
    return names;
  }

  // Flushes the directory's entries, which syncing a file does not guarantee; a created or renamed
  // file needs this for its name to survive a crash.
  Result<void> sync_dir(const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    int err = errno;
    ::close(fd);
    if (rc != 0) return os_error(err);
    return {};
  }

  Result<Stat> stat(const std::filesystem::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_os_error();
    // The mask keeps the permission bits and drops the file type. The time is in nanoseconds: 2 s
    // and 5 ns become 2000000005.
    return Stat{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                static_cast<std::uint32_t>(st.st_mode & 07777),
                std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
};

}  // namespace

FileSystemRef default_file_system() {
  // Built on the first call, once even if threads race, and shared by every caller.
  static const FileSystemRef fs = std::make_shared<OsFileSystem>();
  return fs;
}

// Buffer and offset advance together: if 10 bytes go to offset 100 and the first call takes 4, the
// next writes the remaining 6 at 104. On an error the earlier part stays written.
Result<void> write_all_at(File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    auto n = file.write_at(bytes, offset);
    if (!n) {
      // Nothing has advanced yet, so the retry repeats the same range.
      if (n.error().source() && n.error().source()->is_interrupted()) continue;
      return std::unexpected(std::move(n).error());
    }
    // A write that makes no progress on a non-empty buffer would otherwise loop forever.
    if (*n == 0) {
      return std::unexpected(StorageError::io(IoError::write_zero("failed to write whole buffer")));
    }
    bytes = bytes.subspan(*n);
    offset += *n;
  }
  return {};
}

Result<void> read_exact_at(File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  while (!buf.empty()) {
    auto n = file.read_at(buf, offset);
    if (!n) {
      if (n.error().source() && n.error().source()->is_interrupted()) continue;
      return std::unexpected(std::move(n).error());
    }
    // The file ended before the buffer was full. The bytes read so far stay in the buffer, so its
    // contents are not to be used after an error.
    if (*n == 0) {
      return std::unexpected(
          StorageError::io(IoError::unexpected_eof("failed to fill whole buffer")));
    }
    buf = buf.subspan(*n);
    offset += *n;
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_file(FileSystem& fs, const std::filesystem::path& path) {
  auto file = KV_TRY(fs.open(path, OpenOptions::read_only()));
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[8192];
  std::uint64_t offset = 0;
  // Reads until a call returns 0 instead of asking for the length first, so an empty file gives an
  // empty vector.
  for (;;) {
    auto n = file->read_at(chunk, offset);
    if (!n) {
      if (n.error().source() && n.error().source()->is_interrupted()) continue;
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0) break;
    out.insert(out.end(), chunk, chunk + *n);
    offset += *n;
  }
  return out;
}

// A reader of path finds either the old contents or the new, never a mixture, because rename swaps
// the name in one step. Both paths must be on one file system for that. A failure before the
// rename leaves path untouched and may leave tmp_path behind.
Result<void> replace_file_durably(FileSystem& fs, const std::filesystem::path& path,
                                  const std::filesystem::path& tmp_path,
                                  std::span<const std::uint8_t> bytes, std::uint32_t mode) {
  {
    auto file = KV_TRY(fs.open(tmp_path, OpenOptions::create_truncate(mode)));
    KV_TRY(write_all_at(*file, bytes, 0));
    // Has to come before the rename; otherwise a crash could leave path naming a file whose bytes
    // never reached the disk.
    KV_TRY(file->sync_all());
  }
  KV_TRY(fs.rename(tmp_path, path));
  // The rename is only relied on once the directory entry is on disk.
  auto dir = path.parent_path();
  KV_TRY(fs.sync_dir(dir.empty() ? std::filesystem::path(".") : dir));
  return {};
}

Result<void> create_dir_all_durably(FileSystem& fs, const std::filesystem::path& path,
                                    std::uint32_t mode) {
  std::filesystem::path target = path.lexically_normal();
  // A trailing slash leaves an empty last component: /db/sst/ becomes /db/sst, so that parent_path
  // below really goes up one level.
  if (!target.empty() && !target.has_filename()) target = target.parent_path();
  if (target.empty() || target == target.root_path()) return fs.create_dir_all(path, mode);
  // The parents to flush: the target's own, then that of each directory about to be made.
  std::vector<std::filesystem::path> parents;
  // Must run before anything is created, since it stops at the first parent that exists. For
  // /db/sst/x with only /db present it collects /db/sst and /db, and the loop at the end syncs /db
  // first. The target's own parent is collected even if the target exists already.
  for (std::filesystem::path p = target;;) {
    std::filesystem::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    parents.push_back(parent);
    if (parent == p || parent == "." || parent == parent.root_path() || fs.exists(parent)) break;
    p = parent;
  }
  KV_TRY(fs.create_dir_all(target, mode));
  // Top down: a directory's own entry is made durable before the entries inside it.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) KV_TRY(fs.sync_dir(*it));
  return {};
}

// Best effort: results are ignored, so a missing file or sidecar does not stop the rest.
void remove_files(FileSystem& fs, const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    (void)fs.remove_file(path);
    auto sidecar = path;
    // Appends to the name itself, giving 1.sst.stamps beside 1.sst; the slash operator would name
    // a child instead.
    sidecar += ".stamps";
    (void)fs.remove_file(sidecar);
  }
}

}  // namespace kvoril_storage::posfile
