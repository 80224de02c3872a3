#include "kvoril_engine/catalog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/result.h"
#include "kvoril_engine/catalog_json.h"
#include "kvoril_engine/names.h"

namespace kvoril_engine::catalog {
namespace {

EngineError os_error(int err) { return EngineError::io(std::error_code(err, std::system_category())); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::expected<void, EngineError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, EngineError> fsync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Names that become file and directory names must be safe to use as such.
std::expected<void, EngineError> check_names(const Catalog& c) {
  auto check_map = [](const auto& map, std::string_view what) -> std::expected<void, EngineError> {
    for (const auto& [name, record] : map) {
      auto ok = names::check_stored_name(name, what);
      if (!ok) return std::unexpected(EngineError::constraint("corrupt catalog: " + ok.error().text()));
    }
    return {};
  };
  KV_TRY(check_map(c.tables, "table"));
  KV_TRY(check_map(c.timeseries, "table"));
  KV_TRY(check_map(c.indexes, "index"));
  KV_TRY(check_map(c.vector_indexes, "vector index"));
  KV_TRY(check_map(c.search_indexes, "search index"));
  KV_TRY(check_map(c.streams, "stream"));
  KV_TRY(check_map(c.procedures, "procedure"));
  KV_TRY(check_map(c.jobs, "job"));
  KV_TRY(check_map(c.geo_indexes, "geo index"));
  for (const auto& name : c.databases) {
    auto ok = names::check_object_name(name, "database");
    if (!ok) return std::unexpected(EngineError::constraint("corrupt catalog: " + ok.error().text()));
  }
  return {};
}

}  // namespace

std::expected<void, EngineError> save_catalog(const Catalog& catalog,
                                              const std::filesystem::path& data_dir) {
  auto text = to_json_text(catalog);
  if (!text) return std::unexpected(EngineError::constraint("cannot serialize catalog: " + text.error()));

  const std::filesystem::path path = data_dir / kCatalogFileName;
  const std::filesystem::path temp = data_dir / kCatalogTempName;
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    // A temporary file left by an older save may carry a wider mode.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error(errno));
    KV_TRY(write_all(fd.get(), *text));
    // The data must be on disk before the rename makes it the catalog.
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
    if (fd.close() != 0) return std::unexpected(os_error(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
  // The rename is durable only once the directory is flushed.
  return fsync_dir(data_dir);
}

std::expected<Catalog, EngineError> load_catalog(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kCatalogFileName;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means a new data directory. Any other failure (a permission error, a
    // failing disk) must not yield an empty catalog that the next save would write over the
    // real one.
    if (errno == ENOENT) return Catalog{};
    return std::unexpected(os_error(errno));
  }

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string text;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected(EngineError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                           "stream did not contain valid UTF-8"));
  }
  auto catalog = from_json_text(text);
  if (!catalog) return std::unexpected(EngineError::constraint("corrupt catalog: " + catalog.error()));
  KV_TRY(check_names(*catalog));
  return std::move(*catalog);
}

std::expected<void, EngineError> commit_change(
    Catalog& live, const std::filesystem::path& data_dir,
    const std::function<std::expected<void, EngineError>(Catalog&)>& change) {
  Catalog next = live;
  KV_TRY(change(next));
  KV_TRY(save_catalog(next, data_dir));
  live = std::move(next);
  return {};
}

}  // namespace kvoril_engine::catalog
