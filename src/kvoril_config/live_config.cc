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
#include <string>

#include "kvoril_config/reader.h"

namespace kvoril_config {
namespace {

std::string reason(int err) { return std::strerror(err); }

// Returns 0, or the errno of the failed write.
int write_all(int fd, std::string_view text) {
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
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  std::string dir = ".";
  std::string base = target;
  if (auto slash = target.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }

  mode_t mode = 0600;
  struct stat old {};
  bool replaces = ::stat(target.c_str(), &old) == 0;
  if (replaces) mode = old.st_mode & 07777;

  static std::atomic<unsigned> counter{0};
  std::string temp = fmt::format("{}/.{}.tmp.{}.{}", dir, base, ::getpid(), counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(reason(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(reason(err));
  };
  // fchmod after creation: the umask must not loosen or tighten the mode kept.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // The owner is kept where permitted; for an unprivileged server the file becomes its own.
  [[maybe_unused]] int owned = replaces ? ::fchown(fd, old.st_uid, old.st_gid) : 0;
  if (int err = write_all(fd, text); err != 0) return fail(err);
  if (::fsync(fd) != 0) return fail(errno);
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

LiveConfig::LiveConfig(Config initial, std::string file, ConfigFileWriter writer)
    : current_("config lock", std::move(initial)),
      writer_("config writer lock"),
      file_(std::move(file)),
      write_file_(std::move(writer)) {}

LiveConfig::LiveConfig(Config initial, Config file_settings, std::string file,
                       ConfigFileWriter writer)
    : LiveConfig(std::move(initial), std::move(file), std::move(writer)) {
  file_settings_ = std::move(file_settings);
}

Config LiveConfig::snapshot() const { return current_.read()->clone(); }

std::expected<Config, base::PoisonError> LiveConfig::try_snapshot() const {
  auto guard = current_.try_read();
  if (!guard) return std::unexpected(std::move(guard).error());
  return (*guard)->clone();
}

std::expected<LiveConfig::SetOutcome, std::string> LiveConfig::set_key(std::string_view key,
                                                                       std::string_view value) {
  auto serialised = writer_.lock();
  auto changed = snapshot().with_key_set(key, value);
  if (!changed) return std::unexpected(std::move(changed).error());
  std::optional<Config> file_form;
  if (!file_.empty()) {
    if (file_settings_) {
      auto own = file_settings_->with_key_set(key, value);
      if (!own) return std::unexpected(std::move(own).error());
      file_form = std::move(*own);
    }
    auto text = (file_form ? *file_form : *changed).to_toml_string();
    if (!text) return std::unexpected(std::move(text).error());
    if (auto written = write_file_(file_, *text); !written) {
      return std::unexpected(
          fmt::format("could not write {}: {}", read::utf8_lossy(file_), written.error()));
    }
  }
  *current_.write() = std::move(*changed);
  if (file_form) file_settings_ = std::move(*file_form);
  return SetOutcome{is_live_key(key)};
}

}  // namespace kvoril_config
