/*
 * Saves and loads the catalog file and applies changes to a live catalog. A change runs on a copy,
 * which is serialised, written to a temporary file and renamed into place before it replaces the
 * live value. Loading goes the other way: stat, read, UTF-8 check, parse, then name checks, and
 * the first failing step decides the error. The overloads without a file system argument pass the
 * default one to those that do the work, so tests can supply their own.
 */
#include "kvoril_engine/catalog/catalog_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_json.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::catalog {
namespace {

namespace posfile = kvoril_storage::posfile;

// The catalog file holds SCRAM verifiers.
constexpr std::uint32_t kCatalogMode = 0600;

// Keeps the system error number when there is one, so callers see the real cause, such as 13 for a
// denied permission. Other failures become a generic io_error that carries the storage layer's
// text.
EngineError io_error(const kvoril_storage::StorageError& err) {
  const kvoril_storage::IoError* io = err.source();
  if (io && io->kind == kvoril_storage::IoError::Kind::Os) {
    return EngineError::io(std::error_code(io->code, std::system_category()));
  }
  return EngineError::io(std::make_error_code(std::errc::io_error),
                         io ? io->to_string() : err.to_string());
}

// Returns 0 when the error holds no system error number. As 0 differs from ENOENT, such a failure
// is never mistaken for a missing file by the callers below.
int os_code(const kvoril_storage::StorageError& err) {
  const kvoril_storage::IoError* io = err.source();
  return io && io->kind == kvoril_storage::IoError::Kind::Os ? io->code : 0;
}

EngineError corrupt(const EngineError& name_error) {
  return EngineError::constraint("corrupt catalog: " + name_error.text());
}

// Names that become file and directory names must be safe to use as such.
std::expected<void, EngineError> check_names(const Catalog& c) {
  // Generic over the map's value type, since only the keys are looked at. It stops at the first
  // bad name in key order; `what` names the kind of object in the error text.
  auto check_map = [](const auto& map, std::string_view what) -> std::expected<void, EngineError> {
    for (const auto& entry : map) {
      auto ok = names::check_stored_name(entry.first, what);
      if (!ok) return std::unexpected(corrupt(ok.error()));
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
    // Databases are listed by their plain names, hence a different check from the one for stored
    // names above.
    auto ok = names::check_object_name(name, "database");
    if (!ok) return std::unexpected(corrupt(ok.error()));
  }
  return {};
}

}  // namespace

std::expected<void, EngineError> save_catalog(const Catalog& catalog,
                                              const std::filesystem::path& data_dir) {
  return save_catalog(catalog, data_dir, *posfile::default_file_system());
}

std::expected<void, EngineError> save_catalog(const Catalog& catalog,
                                              const std::filesystem::path& data_dir,
                                              FileSystem& fs) {
  // Serialising comes before the first file operation, so a catalog that has no text form cannot
  // disturb the directory.
  auto text = to_json_text(catalog);
  if (!text) {
    return std::unexpected(EngineError::constraint("cannot serialize catalog: " + text.error()));
  }
  const std::filesystem::path path = data_dir / kCatalogFileName;
  const std::filesystem::path temp = data_dir / kCatalogTempName;
  // A leftover temporary file would keep its own, possibly wider, mode when reopened: start
  // from a new file so the catalog is always created 0600.
  if (auto removed = fs.remove_file(temp); !removed && os_code(removed.error()) != ENOENT) {
    return std::unexpected(io_error(removed.error()));
  }
  // A view into `text`, which must stay alive and unchanged until the write is done.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  // Temporary file, flush, rename, directory flush: a crash leaves the old or the new file whole.
  auto replaced = posfile::replace_file_durably(fs, path, temp, bytes, kCatalogMode);
  if (!replaced) return std::unexpected(io_error(replaced.error()));
  return {};
}

std::expected<Catalog, EngineError> load_catalog(const std::filesystem::path& data_dir) {
  return load_catalog(data_dir, *posfile::default_file_system());
}

std::expected<Catalog, EngineError> load_catalog(const std::filesystem::path& data_dir,
                                                 FileSystem& fs) {
  const std::filesystem::path path = data_dir / kCatalogFileName;
  if (auto st = fs.stat(path); !st) {
    // Only a missing file means a new data directory. Any other failure (a permission error, a
    // failing disk) must not yield an empty catalog that the next save would write over the
    // real one.
    if (os_code(st.error()) == ENOENT) return Catalog{};
    return std::unexpected(io_error(st.error()));
  }
  auto bytes = posfile::read_file(fs, path);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked before parsing, so bad bytes are reported as an Io error and not as a corrupt
  // document.
  if (!is_valid_utf8(text)) {
    return std::unexpected(EngineError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                           "stream did not contain valid UTF-8"));
  }
  auto catalog = from_json_text(text);
  if (!catalog) {
    return std::unexpected(EngineError::constraint("corrupt catalog: " + catalog.error()));
  }
  // Runs before the catalog is handed out, so no caller can build a path from a refused name.
  KV_TRY(check_names(*catalog));
  // The parser's result has another error type, so the catalog is moved out explicitly; without
  // the move all its maps would be copied.
  return std::move(*catalog);
}

std::expected<void, EngineError> commit_change(
    Catalog& live, const std::filesystem::path& data_dir,
    const std::function<std::expected<void, EngineError>(Catalog&)>& change) {
  return commit_change(live, data_dir, *posfile::default_file_system(), change);
}

std::expected<void, EngineError> commit_change(
    Catalog& live, const std::filesystem::path& data_dir, FileSystem& fs,
    const std::function<std::expected<void, EngineError>(Catalog&)>& change) {
  // A full copy for each change, which is what lets the steps below return early without undoing
  // anything. No lock is taken here, so the caller must keep other threads off `live` meanwhile.
  Catalog next = live;
  KV_TRY(change(next));
  KV_TRY(save_catalog(next, data_dir, fs));
  // Must stay after the save: moved earlier, a failed write would leave the change in effect in
  // memory.
  live = std::move(next);
  return {};
}

}  // namespace kvoril_engine::catalog
