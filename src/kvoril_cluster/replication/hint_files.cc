/*
 * Appends records to log files, reads files whole and forces files or directories to disk, using
 * POSIX calls directly. append_to_log writes a head and optionally the rest of another descriptor,
 * then tries to undo the append if writing or syncing failed. Reads and writes interrupted by a
 * signal are retried, and the sync helpers return 0 or an errno value.
 */
#include "kvoril_cluster/replication/hint_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kvoril_cluster::replication {
namespace {

constexpr mode_t kLogMode = 0600;

bool hint_write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write may take only part of the buffer, so the loop advances by what was taken. Zero
    // progress counts as failure, or the loop could spin forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool hint_copy_rest(int src_fd, int dst_fd) {
  std::vector<std::uint8_t> buf(1 << 16);
  while (true) {
    const long n = read_retrying(src_fd, buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!hint_write_all(dst_fd, buf.data(), static_cast<std::size_t>(n))) return false;
  }
}

bool hint_write_head_and_rest(int fd, std::span<const std::uint8_t> head, int src_fd) {
  if (!hint_write_all(fd, head.data(), head.size())) return false;
  // A negative src_fd means the head is the whole record. Otherwise copying starts at that
  // descriptor's current offset.
  return src_fd < 0 || hint_copy_rest(src_fd, fd);
}

}  // namespace

long read_retrying(int fd, std::uint8_t* out, std::size_t n) {
  while (true) {
    const ssize_t r = ::read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<long>(r);
  }
}

bool append_to_log(const std::filesystem::path& path, std::span<const std::uint8_t> head,
                   int src_fd, bool& created, int* sync_error) {
  created = false;
  if (sync_error) *sync_error = 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Creation is a separate step so that created is exact: O_EXCL makes this open fail if another
    // process made the file in between.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kLogMode);
    created = fd >= 0;
  }
  if (fd < 0) return false;
  struct stat st {};
  // The size before writing is the point to cut back to: if a 50-byte append to a 100-byte log
  // stops after 30, the file is truncated to 100.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  bool ok = hint_write_head_and_rest(fd, head, src_fd);
  if (ok && sync_error) {
    // A new file also needs its directory synced, or its name may not survive a crash. Without
    // sync_error no sync is made.
    if (::fsync(fd) != 0) {
      *sync_error = errno;
    } else if (created) {
      *sync_error = fsync_dir(path.parent_path());
    }
    ok = *sync_error == 0;
  }
  if (!ok && created) {
    // Cut back to nothing, the log would stay behind with a creation no sync ever covers, since
    // the next append would find it there: it goes, and the next append creates it again.
    if (::unlink(path.c_str()) == 0) created = false;
  } else if (!ok && ::ftruncate(fd, st.st_size) != 0) {
    // Nothing more can be done; the reader steps over the torn record by its checksum.
  }
  const bool closed = ::close(fd) == 0;
  return ok && closed;
}

// An empty file gives empty bytes; a failed open or read gives nullopt, never partial contents.
std::optional<Bytes> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  std::vector<std::uint8_t> buf(1 << 16);
  while (true) {
    const long n = read_retrying(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

int fsync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file has nothing to sync and counts as success.
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

int fsync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace kvoril_cluster::replication
