#pragma once
// Saving and loading catalog.json in a data directory.
//
// A save writes the whole document to catalog.json.tmp (created 0600: the file holds SCRAM
// verifiers), flushes it, renames it over catalog.json and flushes the directory, so a crash
// leaves either the old or the new file whole. A leftover temporary file is ignored by loading
// and replaced by the next save.

#include <expected>
#include <filesystem>
#include <functional>

#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/error.h"

namespace kvoril_storage::posfile {
class FileSystem;
}  // namespace kvoril_storage::posfile

namespace kvoril_engine::catalog {

using FileSystem = kvoril_storage::posfile::FileSystem;

inline constexpr const char* kCatalogFileName = "catalog.json";
inline constexpr const char* kCatalogTempName = "catalog.json.tmp";

// Writes the catalog to <data_dir>/catalog.json. A catalog that cannot be serialised is a
// Constraint error ("cannot serialize catalog: ...") and touches nothing on disk; a failed file
// operation is an Io error and leaves the previous catalog.json as it was.
std::expected<void, EngineError> save_catalog(const Catalog& catalog,
                                              const std::filesystem::path& data_dir);
std::expected<void, EngineError> save_catalog(const Catalog& catalog,
                                              const std::filesystem::path& data_dir,
                                              FileSystem& fs);

// Reads <data_dir>/catalog.json: a new, empty catalog when the file's metadata cannot be read
// (no file is created); an Io error when it cannot be read or is not UTF-8; a Constraint error
// "corrupt catalog: ..." when the text is not a valid catalog document or names an object by a
// name that cannot be a file name.
std::expected<Catalog, EngineError> load_catalog(const std::filesystem::path& data_dir);
std::expected<Catalog, EngineError> load_catalog(const std::filesystem::path& data_dir,
                                                 FileSystem& fs);

// Applies a change to a copy of the live catalog and saves the copy; only when the save succeeds
// does the copy become the live catalog. A change or save that fails leaves `live` exactly as it
// was, so a definition change reported as failed is not in effect.
std::expected<void, EngineError> commit_change(
    Catalog& live, const std::filesystem::path& data_dir,
    const std::function<std::expected<void, EngineError>(Catalog&)>& change);
std::expected<void, EngineError> commit_change(
    Catalog& live, const std::filesystem::path& data_dir, FileSystem& fs,
    const std::function<std::expected<void, EngineError>(Catalog&)>& change);

}  // namespace kvoril_engine::catalog
