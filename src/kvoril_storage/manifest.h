#pragma once
// MANIFEST: the durable list of an engine's live tables and their levels, "sst/MANIFEST".
//
// Plain text, one line per table, each ended by "\n": the level in decimal, one blank, the
// table's file name. Level-0 tables come first, newest first, each with level 0; then the deeper
// tables, level i for the i-th of them. No header, version or checksum; no tables, empty file.
//   0 00000000000000000005.sst
//   1 00000000000000000003.sst
// Read back: lines split at "\n" (one "\r" before it dropped), fields at white space; a line of
// fewer than two fields is skipped, fields after the second ignored. The level is an unsigned
// decimal ("+" accepted); anything else fails the load with "bad manifest level".
// Rewritten whole through "sst/MANIFEST.tmp": written, flushed, renamed over, directory flushed.
//
// At open, table files in "sst" that a MANIFEST does not list are leftovers of jobs a crash
// interrupted and are removed; with no MANIFEST at all they may be the only copy of their data,
// so they are moved into "sst/unreferenced-<ms>/" and kept.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_storage/error.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_storage::sstable {
class SsTable;
using SsTableRef = std::shared_ptr<SsTable>;
}  // namespace kvoril_storage::sstable

namespace kvoril_storage::engine {

inline constexpr std::string_view kSstDir = "sst";
inline constexpr std::string_view kManifestName = "MANIFEST";
inline constexpr std::string_view kManifestTmpName = "MANIFEST.tmp";
inline constexpr std::string_view kUnreferencedPrefix = "unreferenced-";

// The file name of table number n: 20 zero-padded digits and ".sst".
std::string table_file_name(std::uint64_t n);
// The number of a table file name of that form (any count of digits); none for other names.
std::optional<std::uint64_t> table_number(std::string_view name);
// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// The number of a table file name or of a file named after a table ("<n>.sst.stamps",
// "<n>.sst.rewrap"), with the table's own file name; none for other names.
struct TableFile {
  std::uint64_t number = 0;
  std::string table;
};
std::optional<TableFile> table_file_of(std::string_view name);

struct ManifestLine {
  std::uint64_t level = 0;
  std::string name;
  friend bool operator==(const ManifestLine&, const ManifestLine&) = default;
};

// The text for level-0 tables (newest first) and deeper tables (level 1 first), by path; a path
// without a UTF-8 last component is written as an empty name.
std::string manifest_text(const std::vector<std::filesystem::path>& l0,
                          const std::vector<std::filesystem::path>& levels);
// The same with several tables per level: levels[i] holds level i + 1's tables.
std::string manifest_text(const std::vector<std::filesystem::path>& l0,
                          const std::vector<std::vector<std::filesystem::path>>& levels);
// The lines of a MANIFEST text in file order.
std::expected<std::vector<ManifestLine>, StorageError> parse_manifest(std::string_view text);

// Replaces sst/MANIFEST with `text`, crash-safely.
std::expected<void, StorageError> write_manifest(posfile::FileSystem& fs,
                                                 const std::filesystem::path& dir,
                                                 std::string_view text);

struct LoadedTables {
  std::vector<sstable::SsTableRef> l0;      // file order
  std::vector<sstable::SsTableRef> levels;  // by level, stable
  std::vector<std::uint64_t> level_numbers;  // the level of each of `levels`
  // Above every table number in the MANIFEST and among the files in "sst".
  std::uint64_t next_table_seq = 0;
  bool has_manifest = false;
  // Table files and their sidecars in "sst" that the MANIFEST does not list (all of them when
  // there is none).
  std::vector<std::string> unlisted;
};
using TableOpener =
    std::function<std::expected<sstable::SsTableRef, StorageError>(const std::filesystem::path&)>;

// Reads sst/MANIFEST of the storage directory and opens every listed table with `open`. A
// missing MANIFEST (ENOENT) is an engine without tables; any other error reading it, or listing
// "sst", fails the load. A table that fails to open is logged and fails the load with its error.
std::expected<LoadedTables, StorageError> load_manifest(posfile::FileSystem& fs,
                                                        const std::filesystem::path& dir,
                                                        const TableOpener& open);

// Deals with the unlisted files of a load, before any job can run: with a MANIFEST they are
// removed (errors ignored); without one they are moved into a new "sst/unreferenced-<ms>/"
// (`now_ms` or the first later millisecond not taken), durably, and a failed move fails.
// Either is logged with its count.
std::expected<void, StorageError> put_away_unlisted(posfile::FileSystem& fs,
                                                    const std::filesystem::path& dir,
                                                    const LoadedTables& loaded,
                                                    std::uint64_t now_ms);

}  // namespace kvoril_storage::engine
