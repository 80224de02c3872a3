/*
 * Keeps the running configuration in memory and its file on disk in step. set_key takes the writer
 * lock, changes a copy, edits the remembered file text, hands it to the file writer and only then
 * swaps the copy in, so an earlier failure leaves the old configuration in force.
 * write_config_file is the default writer and replaces the file through a temporary one beside it.
 */
#include "kvoril_config/live_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kvoril_config/reader.h"
#include "kvoril_config/write_back.h"

namespace kvoril_config {
namespace {

std::string reason(int err) { return std::strerror(err); }

// The whole text of `path`; a missing file reads as empty.
std::expected<std::string, std::string> read_text(const std::string& path) {
  auto bytes = read::file_bytes(path);
  // Must come before the general error check: a server may be started with the name of a file that
  // the first change will create.
  if (!bytes && bytes.error() == ENOENT) return std::string();
  if (!bytes) return std::unexpected(reason(bytes.error()));
  std::string text = std::move(*bytes);
  if (!read::is_utf8(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Returns 0, or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  // One write may take only part of the text, so the rest is tried again, as is a call interrupted
  // by a signal.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> write_config_file(const std::string& path, std::string_view text) {
  // A symbolic link is followed: the file it names is the one replaced.
  std::string target = path;
  // Fails for a file that does not exist yet, and then the path is used as given. On success the
  // buffer is malloc'ed and ours to free.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  // `kvoril.toml` gives `.` and itself; `/kvoril.toml` has its slash at 0 and needs `/`, as the
  // part before it is empty.
  std::string dir = ".";
  std::string base = target;
  if (auto slash = target.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }

  mode_t mode = 0600;
  struct stat old {};
  bool replaces = ::stat(target.c_str(), &old) == 0;
  if (replaces) mode &= old.st_mode;

  // With the process id this keeps names apart between threads and processes; O_EXCL refuses a
  // name that exists anyway.
  static std::atomic<unsigned> counter{0};
  std::string temp = fmt::format("{}/.{}.tmp.{}.{}", dir, base, ::getpid(), counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(reason(errno));
  // Takes the error as an argument, because close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(reason(err));
  };
  // fchmod after creation: the umask must not change the mode chosen.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // The owner is kept where permitted; for an unprivileged server the file becomes its own.
  [[maybe_unused]] int owned = replaces ? ::fchown(fd, old.st_uid, old.st_gid) : 0;
  if (int err = write_all(fd, text); err != 0) return fail(err);
  // Flushed before the rename, or a crash could leave the final name on incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(reason(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(reason(err));
  }
  // The rename is durable only once the directory is flushed.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(reason(errno));
  int synced = ::fsync(dir_fd);
  int err = errno;
  ::close(dir_fd);
  if (synced != 0) return std::unexpected(reason(err));
  return {};
}

// file_ is declared before file_text_ and so is ready when the text is read. A read error is only
// stored here; set_key reports it.
LiveConfig::LiveConfig(Config initial, std::string file, ConfigFileWriter writer)
    : current_("config lock", std::move(initial)),
      writer_("config writer lock"),
      file_(std::move(file)),
      file_text_(file_.empty() ? std::string() : read_text(file_)),
      write_file_(std::move(writer)) {}

Config LiveConfig::snapshot() const { return current_.read()->clone(); }

std::expected<Config, base::PoisonError> LiveConfig::try_snapshot() const {
  auto guard = current_.try_read();
  if (!guard) return std::unexpected(std::move(guard).error());
  return (*guard)->clone();
}

std::expected<LiveConfig::SetOutcome, std::string> LiveConfig::set_key(std::string_view key,
                                                                       std::string_view value) {
  // Held until return, so the copy, the write and the swap of one change never interleave with
  // another's.
  auto serialised = writer_.lock();
  auto changed = snapshot().with_key_set(key, value);
  if (!changed) return std::unexpected(std::move(changed).error());
  std::optional<std::string> text;
  if (!file_.empty()) {
    auto cannot = [&](const std::string& why) {
      return std::unexpected(fmt::format("could not write {}: {}", read::utf8_lossy(file_), why));
    };
    // A file that could not be read is refused, not overwritten with a text holding just this key.
    if (!file_text_) return cannot(file_text_.error());
    auto edited = with_key_written(*file_text_, key, *changed);
    if (!edited) return cannot(edited.error());
    if (auto written = write_file_(file_, *edited); !written) return cannot(written.error());
    text = std::move(*edited);
  }
  *current_.write() = std::move(*changed);
  // Remembered only after a successful write, as the next edit starts from this text and does not
  // read the file again.
  if (text) file_text_ = std::move(*text);
  return SetOutcome{is_live_key(key)};
}

}  // namespace kvoril_config
