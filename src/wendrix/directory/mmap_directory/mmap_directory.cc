/*
 * Implements Directory over a local folder with direct system calls. Handles share one Inner,
 * which owns the canonical root, the cache of live maps and the meta.json watcher, so a clone
 * copies just a pointer and the state goes with the last handle. Operations that take a name pass
 * it through check_file_name before joining it to the root, then turn errno into their own error
 * type. Durability is split for streams, where terminate_ref syncs the data and sync_directory the
 * name, while atomic_write does both before it returns.
 */
#include "wendrix/directory/mmap_directory/mmap_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "base/random.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/text.h"
#include "wendrix/directory/mmap_directory/file_watcher.h"
#include "wendrix_common/log.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix::directory {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;
using wendrix_common::OwnedBytes;

namespace {

constexpr const char* kLogTarget = "wendrix::directory::mmap_directory";

std::string quoted(const std::filesystem::path& p) { return base::debug_quoted(p.native()); }

// Reads errno, so it must run straight after the failing call, before a close or unlink can
// overwrite the value.
IoError last_os_error() { return IoError::from_errno(errno); }

SharedIoError shared(IoError e) { return std::make_shared<const IoError>(std::move(e)); }

// Retries a system call while a signal interrupts it.
template <class F>
auto retry_eintr(F f) {
  while (true) {
    auto r = f();
    // errno has a meaning only after a negative result, so the result is tested first.
    if (r >= 0 || errno != EINTR) return r;
  }
}

IoResult<void> fdatasync_fd(int fd) {
  if (retry_eintr([&] { return ::fdatasync(fd); }) < 0) return std::unexpected(last_os_error());
  return {};
}

// Owns one descriptor and closes it on every early return. -1 means none, so the result of a
// failed open can be stored first and tested through get(). Copying is barred because two owners
// would close the same number twice, and by the second time it may belong to another file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does nothing once ownership has moved on.
  int release() { return std::exchange(fd_, -1); }
  // close() reports a late write-back failure: check it where bytes were written.
  IoResult<void> close() {
    const int fd = release();
    // The number is given up before the call and is not closed again after EINTR: Linux has freed
    // it by then, and a retry could close a file another thread has just opened. A second close()
    // on this object finds -1 and reports success, which the fail path of atomic_write relies on.
    if (fd >= 0 && ::close(fd) < 0 && errno != EINTR) return std::unexpected(last_os_error());
    return {};
  }

 private:
  int fd_;
};

// One mapped file; unmapped when the last handle made from it is gone.
struct Mmap {
  void* addr = nullptr;
  // Must stay the length given to mmap, because munmap is called with it.
  std::size_t len = 0;
  ~Mmap() {
    if (addr) ::munmap(addr, len);
  }
};

using MmapCache = std::map<std::filesystem::path, std::weak_ptr<const Mmap>>;

// The held flock; closing the file releases it.
class ReleaseLockFile final : public DirectoryLock::Holder {
 public:
  // Takes ownership of fd, on which the lock must already be held.
  ReleaseLockFile(int fd, std::filesystem::path path) : file_(fd), path_(std::move(path)) {}
  ~ReleaseLockFile() override {
    // The body runs before file_ is destroyed, so the line is logged while the lock is still held.
    wendrix_common::log::debug(kLogTarget, "Releasing lock " + quoted(path_));
  }

 private:
  FileDescriptor file_;
  std::filesystem::path path_;
};

constexpr std::string_view kTempAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

IoResult<std::string> random_temp_name() {
  std::array<std::uint8_t, 6> bytes{};
  if (auto filled = base::fill_os_random(bytes); !filled) {
    return std::unexpected(IoError::other(filled.error()));
  }
  std::string name = ".tmp";
  // The alphabet has 62 characters, so byte 200 gives 200 % 62 = 14, the letter O. Six bytes make
  // a name of ten characters with the prefix. Names may repeat; atomic_write finds that out
  // through O_EXCL and draws again.
  for (std::uint8_t b : bytes) name.push_back(kTempAlphabet[b % kTempAlphabet.size()]);
  return name;
}

IoResult<void> write_whole(int fd, Bytes data) {
  // write may take less than it is offered: if 4096 of 10000 bytes go out, the next round offers
  // the remaining 5904. Empty data makes no call and succeeds.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // Without this check, a write that keeps accepting nothing would loop forever.
    if (n == 0) {
      return std::unexpected(IoError(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> sync_folder(const std::filesystem::path& folder) {
  // A folder is synced through a read-only descriptor on it, and O_DIRECTORY makes the open fail
  // on anything else.
  FileDescriptor dir(
      retry_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.get() < 0) return std::unexpected(last_os_error());
  return fdatasync_fd(dir.get());
}

}  // namespace

struct MmapDirectory::Inner {
  // The watcher's path is built from the member root_path, since the parameter has been moved from
  // by then; root_path must therefore stay declared before watcher. Destruction runs the other way
  // round, so the watcher goes before the cache and the path.
  explicit Inner(std::filesystem::path root)
      : root_path(std::move(root)), mmap_cache("mmap cache"), watcher(root_path / "meta.json") {}

  std::filesystem::path root_path;
  // Keyed by full path. The references are weak, so the cache alone keeps no file mapped.
  base::RwLock<MmapCache> mmap_cache;
  FileWatcher watcher;
};

SafeFileWriter::~SafeFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> SafeFileWriter::write(Bytes buf) {
  // Makes a single call and returns the count it accepted, which may be less than buf.size(); the
  // caller has to offer the rest. An interrupted call comes back as an error.
  const ssize_t n = ::write(fd_, buf.data(), buf.size());
  if (n < 0) return std::unexpected(last_os_error());
  written_ += static_cast<std::uint64_t>(n);
  if (written_ - handed_ >= kWritebackChunk) {
    // Rounds down to a whole chunk of 1048576 bytes. With handed_ at 0 and written_ at 1050000,
    // upto is 1048576 and the tail of 1424 bytes waits for a later round or the fdatasync. handed_
    // thus stays a multiple of the chunk.
    const std::uint64_t upto = written_ - written_ % kWritebackChunk;
    // Only a start of write-back: a failure shows again at the fdatasync, which decides.
    (void)::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(upto - handed_),
                            SYNC_FILE_RANGE_WRITE);
    handed_ = upto;
  }
  return static_cast<std::size_t>(n);
}

IoResult<void> SafeFileWriter::terminate_ref(wendrix_common::AntiCallToken) {
  // Syncs the data and the file size, not the folder entry. The descriptor stays open until the
  // destructor.
  return fdatasync_fd(fd_);
}

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(
    const std::filesystem::path& directory_path) {
  struct stat st {};
  // Any failure of stat, not just a missing path, is reported as DoesNotExist.
  if (::stat(directory_path.c_str(), &st) < 0) {
    return std::unexpected(OpenDirectoryError{OpenDirectoryError::DoesNotExist{directory_path}});
  }
  char resolved[PATH_MAX];
  if (::realpath(directory_path.c_str(), resolved) == nullptr) {
    return std::unexpected(
        OpenDirectoryError{OpenDirectoryError::IoError{shared(last_os_error()), directory_path}});
  }
  // The root is absolute with its links resolved, so a later change of working directory or of a
  // link in the given path does not move an open directory.
  std::filesystem::path canonical(resolved);
  if (::stat(canonical.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(OpenDirectoryError{OpenDirectoryError::NotADirectory{directory_path}});
  }
  // Each open builds a new Inner: two opens of one folder share neither maps nor watcher, while
  // box_clone shares both.
  return MmapDirectory(std::make_shared<Inner>(std::move(canonical)));
}

const std::filesystem::path& MmapDirectory::root_path() const { return inner_->root_path; }

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  // The constructor is private and so out of reach of make_unique, hence the plain new.
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug_string() const {
  return "MmapDirectory(" + quoted(inner_->root_path) + ")";
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  wendrix_common::log::debug(kLogTarget, "Open Read " + quoted(path));
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(open_read_refusal(path, ok.error()));
  const std::filesystem::path full_path = inner_->root_path / path;
  // Write access is needed even for a hit, because a dead entry may be erased. It is held until
  // the return, so two readers cannot map the same file side by side. If the lock is not obtained,
  // the call returns an error.
  auto cache = inner_->mmap_cache.try_write();
  if (!cache) {
    return std::unexpected(open_read_refusal(
        path, IoError::other("Failed to acquired write lock on mmap cache while reading " +
                             quoted(path))));
  }
  std::shared_ptr<const Mmap> map;
  if (auto it = (*cache)->find(full_path); it != (*cache)->end()) {
    // lock() gives null once the last handle on the map is gone. The dead entry is erased at once,
    // so none is left behind if the file turns out to be missing or empty. Dead entries of files
    // that are not asked for again stay in the cache.
    map = it->second.lock();
    if (!map) (*cache)->erase(it);
  }
  if (!map) {
    // The descriptor is closed at the end of this block; a mapping stays valid without it.
    FileDescriptor file(
        retry_eintr([&] { return ::open(full_path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (file.get() < 0) {
      if (errno == ENOENT) {
        return std::unexpected(OpenReadError{OpenReadError::FileDoesNotExist{full_path}});
      }
      return std::unexpected(open_read_refusal(full_path, last_os_error()));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) < 0) {
      return std::unexpected(open_read_refusal(full_path, last_os_error()));
    }
    // mmap rejects a length of zero, so an empty file gets an empty handle and no cache entry.
    if (st.st_size == 0) return std::make_shared<const OwnedBytes>();
    const auto len = static_cast<std::size_t>(st.st_size);
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, file.get(), 0);
    if (addr == MAP_FAILED) {
      return std::unexpected(open_read_refusal(full_path, last_os_error()));
    }
    // Created only after mmap has succeeded, so the destructor cannot be handed MAP_FAILED.
    auto fresh = std::make_shared<Mmap>();
    fresh->addr = addr;
    fresh->len = len;
    map = std::move(fresh);
    (*cache)->insert_or_assign(full_path, map);
  }
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(map->addr), map->len);
  // The strong pointer travels with the bytes. The cache holds a weak one only, so without this
  // owner the file would be unmapped on return.
  return std::make_shared<const OwnedBytes>(std::shared_ptr<const void>(map), bytes);
}

std::expected<void, DeleteError> MmapDirectory::delete_file(
    const std::filesystem::path& path) const {
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(delete_refusal(path, ok.error()));
  const std::filesystem::path full_path = inner_->root_path / path;
  // The cache entry and live maps are left alone, so current readers go on reading the deleted
  // file. A new file under the same name is not seen by get_file_handle until the last handle on
  // the old map is gone.
  if (::unlink(full_path.c_str()) < 0) {
    if (errno == ENOENT) return std::unexpected(DeleteError{DeleteError::FileDoesNotExist{path}});
    return std::unexpected(delete_refusal(path, last_os_error()));
  }
  return {};
}

std::expected<bool, OpenReadError> MmapDirectory::exists(const std::filesystem::path& path) const {
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(open_read_refusal(path, ok.error()));
  const std::filesystem::path full_path = inner_->root_path / path;
  struct stat st {};
  if (::stat(full_path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(open_read_refusal(path, last_os_error()));
}

std::expected<WritePtr, OpenWriteError> MmapDirectory::open_write(
    const std::filesystem::path& path) const {
  wendrix_common::log::debug(kLogTarget, "Open Write " + quoted(path));
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(open_write_refusal(path, ok.error()));
  const std::filesystem::path full_path = inner_->root_path / path;
  // O_EXCL makes the check and the creation one step, so an existing file is neither truncated nor
  // opened. The umask narrows the mode 0666.
  const int fd = retry_eintr(
      [&] { return ::open(full_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (fd < 0) {
    if (errno == EEXIST) {
      return std::unexpected(OpenWriteError{OpenWriteError::FileAlreadyExists{path}});
    }
    return std::unexpected(open_write_refusal(path, last_os_error()));
  }
  // The new name becomes durable with the next sync_directory, not here.
  return make_write_ptr(std::make_unique<SafeFileWriter>(fd));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    const std::filesystem::path& path) const {
  if (auto ok = check_file_name(path); !ok)
    return std::unexpected(open_read_refusal(path, ok.error()));
  const std::filesystem::path full_path = inner_->root_path / path;
  // Reads through a descriptor and bypasses the map cache, so it finds the file now under that
  // name. A rename during the loop does not mix contents, because the descriptor stays with the
  // file it opened.
  FileDescriptor file(retry_eintr([&] { return ::open(full_path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (file.get() < 0) {
    if (errno == ENOENT)
      return std::unexpected(OpenReadError{OpenReadError::FileDoesNotExist{path}});
    return std::unexpected(open_read_refusal(path, last_os_error()));
  }
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // The size is just a hint for the reservation: a failed fstat is ignored, and the loop reads to
  // the end of the file whatever the size was.
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<std::uint8_t, 8192> buf{};
  while (true) {
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(open_read_refusal(path, last_os_error()));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
  }
  return bytes;
}

IoResult<void> MmapDirectory::atomic_write(const std::filesystem::path& path, Bytes data) const {
  wendrix_common::log::debug(kLogTarget, "Atomic Write " + quoted(path));
  KV_TRY(check_file_name(path));
  const std::filesystem::path full_path = inner_->root_path / path;
  const std::filesystem::path folder = full_path.parent_path();
  if (folder.empty()) {
    return std::unexpected(
        IoError(IoErrorKind::kInvalidInput,
                "Path " + quoted(full_path) + " does not have parent directory."));
  }
  std::filesystem::path temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
    std::string name = KV_TRY(random_temp_name());
    // The temporary must lie in the target's own folder, because rename works only within one file
    // system.
    temp_path = folder / name;
    fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A name already taken or an interrupted open leads to another attempt with a new name; any
    // other error ends the search.
    if (fd < 0 && errno != EEXIST && errno != EINTR) return std::unexpected(last_os_error());
  }
  if (fd < 0) {
    return std::unexpected(IoError(IoErrorKind::kAlreadyExists,
                                   "too many temporary files exist at path " + quoted(folder)));
  }
  FileDescriptor temp(fd);
  // The argument is evaluated before the body runs, so last_os_error() is read before close and
  // unlink can change errno. Their own failures are dropped in favour of the first error.
  auto fail = [&](IoError error) -> IoResult<void> {
    temp.close();
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_whole(temp.get(), data); !written) {
    const IoError& e = written.error();
    return fail(IoError(e.kind, e.to_string() + " at path " + quoted(temp_path)));
  }
  // The data must be durable before the rename. Otherwise a crash could leave the target name on a
  // file whose content never reached the disk.
  if (auto synced = fdatasync_fd(temp.get()); !synced) return fail(std::move(synced.error()));
  if (auto closed = temp.close(); !closed) return fail(std::move(closed.error()));
  // Readers see either the old file or the new one. The target takes on the temporary's mode 0600.
  // If only the folder sync after this fails, the caller gets an error although the new content is
  // already in place.
  if (::rename(temp_path.c_str(), full_path.c_str()) < 0) return fail(last_os_error());
  // Without this the rename could be lost in a crash after the caller was told it succeeded.
  return sync_folder(folder);
}

IoResult<void> MmapDirectory::sync_directory() const { return sync_folder(inner_->root_path); }

std::expected<DirectoryLock, LockError> MmapDirectory::acquire_lock(const LockSpec& lock) const {
  if (auto ok = check_file_name(lock.file_path); !ok)
    return std::unexpected(lock_refusal(ok.error()));
  const std::filesystem::path full_path = inner_->root_path / lock.file_path;
  // The file is created when missing and stays after release. The lock belongs to the open file,
  // so removing the name would let someone else lock a new file beside a holder of the old one.
  FileDescriptor file(
      retry_eintr([&] { return ::open(full_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }));
  if (file.get() < 0) return std::unexpected(lock_refusal(last_os_error()));
  if (lock.blocking) {
    // Sleeps until the holder lets go, and resumes the wait after a signal.
    if (retry_eintr([&] { return ::flock(file.get(), LOCK_EX); }) < 0) {
      return std::unexpected(lock_refusal(last_os_error()));
    }
  } else if (::flock(file.get(), LOCK_EX | LOCK_NB) < 0) {
    return std::unexpected(LockError{LockError::LockBusy{}});
  }
  // release() hands the descriptor to the holder, so the local owner does not close it, and drop
  // the lock, on return.
  return DirectoryLock(std::make_unique<ReleaseLockFile>(file.release(), lock.file_path));
}

Result<WatchSubscription> MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.watch(std::move(callback));
}

std::size_t MmapDirectory::cache_entry_count() const { return inner_->mmap_cache.write()->size(); }

}  // namespace wendrix::directory
