/*
 * Keeps the text list of an engine's tables, one line per table with its level and file name, and
 * deals with table files the list leaves out. manifest_text builds the text and write_manifest
 * replaces the whole file with it. On open, load_manifest scans the directory, opens each listed
 * table, and works out the next table number and the unlisted files. Its result then goes to
 * put_away_unlisted, which removes those files when a MANIFEST exists and moves them aside when
 * none does.
 */
#include "kvoril_storage/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/result.h"
#include "kvoril_storage/wal.h"
#include "kvoril_types/slog.h"

namespace kvoril_storage::engine {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits on runs of whitespace, so leading, trailing and doubled blanks give no empty fields. The
// fields are views into the line and live no longer than its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string name_of(const fs::path& path) {
  std::string name = path.filename().string();
  return wal::is_utf8(name) ? name : std::string();
}

}  // namespace

// Twenty digits hold the largest 64-bit number, so names sort in the order of their numbers: 7
// becomes 00000000000000000007.sst. With suffix and terminator that is 25 bytes of the 32.
std::string table_file_name(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020llu.sst", static_cast<unsigned long long>(n));
  return buf;
}

// Takes decimal digits after at most one plus sign; an empty text, a lone plus or any other
// character gives nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5 gives
    // exactly the 64-bit maximum and passes; for 6 the limit drops to 1844674407370955160 and the
    // text is refused.
    if (v > (~std::uint64_t{0} - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Matches the table itself and not its sidecars: 7.sst gives 7, while 7.sst.stamps gives nothing.
std::optional<std::uint64_t> table_number(std::string_view name) {
  constexpr std::string_view kSuffix = ".sst";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  return parse_unsigned(name.substr(0, name.size() - kSuffix.size()));
}

// Maps a table or one of its sidecars to the table it belongs to: 7.sst.stamps gives number 7 and
// table 7.sst. Any other ending, such as 7.sst.old, is not a table file, and so is neither counted
// nor put away.
std::optional<TableFile> table_file_of(std::string_view name) {
  constexpr std::string_view kSuffix = ".sst";
  std::size_t at = name.find(kSuffix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + kSuffix.size());
  if (!rest.empty() && rest != ".stamps" && rest != ".rewrap") return std::nullopt;
  auto n = parse_unsigned(name.substr(0, at));
  if (!n) return std::nullopt;
  return TableFile{*n, std::string(name.substr(0, at + kSuffix.size()))};
}

// For engines with one table per level: the position in levels, plus one, is the level written.
std::string manifest_text(const std::vector<fs::path>& l0, const std::vector<fs::path>& levels) {
  std::string text;
  for (const auto& p : l0) text += "0 " + name_of(p) + "\n";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    text += std::to_string(i + 1) + " " + name_of(levels[i]) + "\n";
  }
  return text;
}

// For levels of several tables. An empty level writes no line but keeps its number, so {{}, {b}}
// becomes "2 b" and not "1 b".
std::string manifest_text(const std::vector<fs::path>& l0,
                          const std::vector<std::vector<fs::path>>& levels) {
  std::string text;
  for (const auto& p : l0) text += "0 " + name_of(p) + "\n";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    for (const auto& p : levels[i]) text += std::to_string(i + 1) + " " + name_of(p) + "\n";
  }
  return text;
}

std::expected<std::vector<ManifestLine>, StorageError> parse_manifest(std::string_view text) {
  std::vector<ManifestLine> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so a last line with no line
    // end is still read.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = fields_of(line);
    // Comes before the level check: a blank line or a lone word is skipped, whereas two fields
    // with a bad level fail the whole parse. Fields after the second are ignored.
    if (fields.size() < 2) continue;
    auto level = parse_unsigned(fields[0]);
    if (!level) return std::unexpected(StorageError::corruption(0, "bad manifest level"));
    out.push_back(ManifestLine{*level, std::string(fields[1])});
  }
  return out;
}

// The text must name every table to be kept: one left out counts as unlisted at the next load, and
// put_away_unlisted then removes its file.
std::expected<void, StorageError> write_manifest(posfile::FileSystem& fs, const fs::path& dir,
                                                 std::string_view text) {
  fs::path sst = dir / kSstDir;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return posfile::replace_file_durably(fs, sst / kManifestName, sst / kManifestTmpName, bytes,
                                       0666);
}

namespace {

// An error with no I/O source, or with another system code such as a refused permission, is not
// taken for a missing file.
bool is_not_found(const StorageError& e) {
  const IoError* io = e.source();
  return io != nullptr && io->kind == IoError::Kind::Os && io->code == ENOENT;
}

// Stays at the maximum instead of wrapping to 0, which would lose the std::max against smaller
// numbers.
std::uint64_t after(std::uint64_t n) { return n == ~std::uint64_t{0} ? n : n + 1; }

}  // namespace

std::expected<LoadedTables, StorageError> load_manifest(posfile::FileSystem& fs,
                                                        const fs::path& dir,
                                                        const TableOpener& open) {
  fs::path sst = dir / kSstDir;
  fs::path manifest = sst / kManifestName;
  LoadedTables out;
  // A table number already on disk is never given out again, listed or not: a new table must
  // not land on a file that may still matter (or on a stale sidecar).
  std::vector<std::pair<std::string, std::string>> table_files;  // file, its table
  for (std::string& name : KV_TRY(fs.list_dir(sst))) {
    if (auto t = table_file_of(name)) {
      out.next_table_seq = std::max(out.next_table_seq, after(t->number));
      // Keeps the table's name beside the file's, so that a sidecar is later judged by whether its
      // table is listed. The name can be moved because t holds its own copy.
      table_files.emplace_back(std::move(name), std::move(t->table));
    }
  }
  std::sort(table_files.begin(), table_files.end());

  // Only a MANIFEST that is not there means an engine without tables: on any other error the
  // tables are there but unknown, and opening empty would write over them.
  if (auto st = fs.stat(manifest); !st) {
    if (!is_not_found(st.error())) return std::unexpected(st.error());
    for (auto& [file, table] : table_files) out.unlisted.push_back(file);
    return out;
  }
  out.has_manifest = true;
  auto bytes = KV_TRY(posfile::read_file(fs, manifest));
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!wal::is_utf8(text)) {
    return std::unexpected(
        StorageError::io(IoError::other("stream did not contain valid UTF-8")));
  }
  auto lines = KV_TRY(parse_manifest(text));
  std::set<std::string, std::less<>> listed;
  std::vector<std::pair<std::uint64_t, sstable::SsTableRef>> deeper;
  for (auto& line : lines) {
    fs::path path = sst / line.name;
    listed.insert(line.name);
    if (auto n = table_number(line.name)) {
      out.next_table_seq = std::max(out.next_table_seq, after(*n));
    }
    // One table that fails to open fails the whole load: going on without it would silently hide
    // its keys.
    auto table = open(path);
    if (!table) {
      kvoril_types::slog::server_log("kvoril: manifest " + manifest.string() + " references " +
                                     path.string() +
                                     " which failed to open: " + table.error().to_string());
      return std::unexpected(table.error());
    }
    if (line.level == 0) {
      out.l0.push_back(std::move(*table));
    } else {
      deeper.emplace_back(line.level, std::move(*table));
    }
  }
  // Lines may come in any level order, and tables of one level keep the order of their lines: "2
  // a", "1 b", "1 c" load as b, c, a with level_numbers 1, 1, 2. The two vectors stay parallel.
  std::stable_sort(deeper.begin(), deeper.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [level, table] : deeper) {
    out.levels.push_back(std::move(table));
    out.level_numbers.push_back(level);
  }
  for (auto& [file, table] : table_files) {
    if (listed.count(table) == 0) out.unlisted.push_back(file);
  }
  return out;
}

std::expected<void, StorageError> put_away_unlisted(posfile::FileSystem& fs, const fs::path& dir,
                                                    const LoadedTables& loaded,
                                                    std::uint64_t now_ms) {
  if (loaded.unlisted.empty()) return {};
  fs::path sst = dir / kSstDir;
  if (loaded.has_manifest) {
    std::uint64_t removed = 0;
    // Counts the files really removed. A failed removal is passed over, since the file is found
    // unlisted again at the next load while the MANIFEST still omits it.
    for (const auto& name : loaded.unlisted) removed += fs.remove_file(sst / name).has_value();
    (void)fs.sync_dir(sst);
    kvoril_types::slog::server_log("kvoril: removed " + std::to_string(removed) +
                                   " table files of " + sst.string() +
                                   " that its MANIFEST does not list");
    return {};
  }
  // Counts up from the current time until the name is free, so files set aside earlier are not
  // mixed with these: if 500 is taken, 501 is tried.
  std::uint64_t ms = now_ms;
  fs::path aside;
  do {
    aside = sst / (std::string(kUnreferencedPrefix) + std::to_string(ms++));
  } while (fs.exists(aside));
  KV_TRY(posfile::create_dir_all_durably(fs, aside, 0700));
  // A failed rename ends the call with some files already moved. These are out of "sst", and the
  // rest turn up as unlisted at the next load.
  for (const auto& name : loaded.unlisted) KV_TRY(fs.rename(sst / name, aside / name));
  // The new names first: flushing "sst" first could leave a file under neither name.
  KV_TRY(fs.sync_dir(aside));
  KV_TRY(fs.sync_dir(sst));
  kvoril_types::slog::server_log("kvoril: " + sst.string() + " has no MANIFEST but holds " +
                                 std::to_string(loaded.unlisted.size()) +
                                 " table files; moved them to " + aside.string() +
                                 " and kept them");
  return {};
}

}  // namespace kvoril_storage::engine
