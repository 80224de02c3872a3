// BACKUP TO. A backup holds the catalog with its credential verifiers, so every directory it
// creates is private and catalog.json keeps mode 0600.

#include "kvoril_engine/exec/ops/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::exec {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so it must directly follow the failed system call. A
// return built from it is complete before an Fd destructor runs close, which could change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Closes a descriptor on every way out.
struct Fd {
  // A negative value means there is nothing to close, so a failed open can be stored here as it
  // is. Copying an Fd would make two destructors close the same descriptor.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns the bytes copied. O_EXCL makes an existing destination an error, and a failure midway
// leaves the partial file in place.
std::expected<std::uint64_t, std::error_code> copy_file(const fs::path& from, const fs::path& to,
                                                        mode_t mode) {
  // The caller has already seen a regular file here. If the name has since become a symbolic link,
  // O_NOFOLLOW makes the open fail instead of reading the link's target.
  Fd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(last_error());
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (out.fd < 0) return std::unexpected(last_error());
  std::uint64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked. With n = 65536 and a first write of 40000, the next
    // pass sends the remaining 25536 from buf + 40000. After EINTR the offset is unchanged, so the
    // same range is sent again.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out.fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      off += w;
    }
    total += static_cast<std::uint64_t>(n);
  }
  // The umask may have narrowed the mode; a copy keeps the source's, never more than it.
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) return std::unexpected(last_error());
  return total;
}

// Syncing a file does not by itself store its name in the parent directory; that takes an fsync on
// the directory.
std::error_code sync_dir(const fs::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0 || ::fsync(d.fd) != 0) return last_error();
  return {};
}

// Walks the tree depth first. `to` grows with the recursion for creating entries, while `rel`
// grows from an empty path and gives the names recorded in `count`.
std::error_code copy_into(const fs::path& from, const fs::path& to, const fs::path& rel,
                          CopyCount& count) {
  // An existing `to` fails with EEXIST, so a copy is not merged into a directory that is already
  // there.
  if (::mkdir(to.c_str(), 0700) != 0) return last_error();
  std::error_code ec;
  // A failed open or increment sets ec and ends the loop just as the last entry does; the check
  // after the loop tells the two apart.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return ec;
    const fs::path dst = to / it->path().filename();
    if (fs::is_directory(st)) {
      if (auto e = copy_into(it->path(), dst, rel / it->path().filename(), count); e) return e;
    } else if (fs::is_regular_file(st)) {
      mode_t mode = static_cast<mode_t>(st.permissions() & fs::perms::mask);
      // Applies to a file of this name at any depth, whatever mode the source has.
      if (it->path().filename() == "catalog.json") mode = 0600;
      auto n = copy_file(it->path(), dst, mode);
      if (!n) return n.error();
      count.bytes += *n;
      ++count.files;
      // For `tables/x` below the copied directory, exactly `tables/x` is recorded, so check_backup
      // can append it to the backup's own path.
      count.listed.emplace_back((rel / it->path().filename()).string(), *n);
    }
  }
  if (ec) return ec;
  // Comes after the loop, when the entries of this directory exist; subdirectories have synced
  // themselves in the recursion.
  return sync_dir(to);
}

// Compares whole path components after links in the existing part are resolved. With outer
// `/srv/d`, `/srv/d/b` is within because outer is used up first, but `/srv/d2` is not, since `d2`
// differs from `d`. Equal paths count as within.
bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto mismatch = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return mismatch.first == b.end();
}

}  // namespace

std::expected<CopyCount, std::error_code> copy_dir_all(const fs::path& from, const fs::path& to) {
  CopyCount count;
  if (auto ec = copy_into(from, to, fs::path(), count); ec) return std::unexpected(ec);
  return count;
}

EResult<result::ResultSet> backup_to(Database& db, const std::string& target) {
  const fs::path path(target);
  if (!path.is_absolute()) {
    return std::unexpected(
        EngineError::unsupported("backup target '" + target + "' must be an absolute path"));
  }
  std::error_code ec;
  // Not followed: a link at the target counts as something that exists.
  const fs::file_status st = fs::symlink_status(path, ec);
  // `none` means the status could not be read, which differs from knowing that nothing is there;
  // only then does ec supply the message.
  if (st.type() == fs::file_type::none) {
    return std::unexpected(EngineError::unsupported("backup to '" + target + "': " + ec.message()));
  }
  if (st.type() != fs::file_type::not_found) {
    return std::unexpected(EngineError::unsupported("backup target '" + target +
                                                    "' already exists — refusing to overwrite"));
  }
  // A target in there would be walked by the copy while the copy is filling it.
  if (is_within(path, db.data_dir())) {
    return std::unexpected(
        EngineError::unsupported("backup target '" + target + "' lies inside the data directory"));
  }
  // Search indexes with uncommitted changes are committed, so the copy holds committed states.
  std::set<std::string> searched;
  // The set gives a table with several search indexes a single commit.
  for (const auto& [name, def] : db.catalog().search_indexes) searched.insert(def.table);
  for (const auto& table : searched) KV_TRY(db.layers().search->commit_dirty(table));
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&](std::error_code e) {
    return std::unexpected(EngineError::unsupported("backup to '" + target + "': " + e.message()));
  };
  if (path.has_parent_path()) {
    // Creates missing parents one by one: for `/a/b/c` it tries `/`, `/a` and `/a/b`. Existing
    // ones give EEXIST and keep their mode. The target itself is left to copy_into, whose mkdir
    // fails if something has appeared there since the check.
    for (fs::path at; const auto& part : path.parent_path()) {
      at /= part;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_error());
    }
  }
  // A store sealing on its own thread writes and removes files while the copy walks them.
  ts_wait_sealed_all(db);
  auto copied = copy_dir_all(db.data_dir(), path);
  if (!copied) return fail(copied.error());
  // Starts as an explicit array so that an empty list is still written as `[]`, which check_backup
  // requires. Each pushed pair becomes a two-element array such as `["catalog.json", 120]`.
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [name, bytes] : copied->listed) files.push_back({name, bytes});
  const std::string manifest = nlohmann::json{{"files", files}, {"bytes", copied->bytes}}.dump();
  // Must stay after the copy: a run that failed earlier has returned without writing a manifest
  // for it.
  if (auto w = kvoril_storage::posfile::replace_file_durably(
          *kvoril_storage::posfile::default_file_system(), path / kBackupManifest,
          path / (std::string(kBackupManifest) + ".tmp"), Bytes(manifest.begin(), manifest.end()));
      !w) {
    return std::unexpected(
        EngineError::unsupported("backup to '" + target + "': " + w.error().to_string()));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  result::ResultSet rs;
  rs.columns = {"path", "files", "bytes", "elapsed_ms"};
  rs.rows.push_back({Value::from_string(target),
                     Value::from_int(static_cast<std::int64_t>(copied->files)),
                     Value::from_int(static_cast<std::int64_t>(copied->bytes)),
                     Value::from_int(std::max<std::int64_t>(0, elapsed.count()))});
  return rs;
}

// Goes from cheap checks to the costly one: the catalog's presence, the manifest's shape, each
// listed size, then a full catalog load.
EResult<void> check_backup(const fs::path& backup) {
  const std::string shown = backup.string();
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(backup / "catalog.json", ec))) {
    return std::unexpected(EngineError::unsupported(
        "'" + shown + "' does not look like a kvoril backup (no catalog.json)"));
  }
  auto incomplete = [&](const std::string& why) {
    return std::unexpected(
        EngineError::unsupported("'" + shown + "' is not a complete kvoril backup (" + why + ")"));
  };
  std::ifstream in(backup / kBackupManifest);
  if (!in) return incomplete("no " + std::string(kBackupManifest));
  // The false argument turns off exceptions, so malformed text comes back as a discarded value and
  // is tested on the next line.
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("files") ||
      !manifest["files"].is_array()) {
    return incomplete(std::string(kBackupManifest) + " is damaged");
  }
  for (const auto& f : manifest["files"]) {
    // Types are tested before the get calls below, which would throw on a mismatch. A size of -1
    // or 2.0 is not an unsigned number and is refused.
    if (!f.is_array() || f.size() != 2 || !f[0].is_string() || !f[1].is_number_unsigned()) {
      return incomplete(std::string(kBackupManifest) + " is damaged");
    }
    const fs::path rel(f[0].get<std::string>());
    // Listed paths stay inside the backup.
    if (rel.is_absolute() ||
        std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; })) {
      return incomplete(std::string(kBackupManifest) + " is damaged");
    }
    const fs::path file = backup / rel;
    // The status is taken without following links, so a link in place of a listed file counts as
    // missing.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) ||
        fs::file_size(file, ec) != f[1].get<std::uint64_t>()) {
      return incomplete(rel.string() + " is missing or has another size");
    }
  }
  // Only success matters here; the loaded catalog is not kept.
  KV_TRY(catalog::load_catalog(backup));
  return {};
}

EResult<std::int64_t> restore_target_ms(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(EngineError::unsupported(
        "TO TIMESTAMP '" + std::string(text) +
        "': expected an ISO-8601 instant (2026-08-19T14:06:00Z) or epoch milliseconds"));
  };
  std::string_view t = text;
  // Returns the byte length of one blank at the chosen end, or 0 if there is none, which ends the
  // trimming loops. U+00A0 counts 2 bytes and U+3000 counts 3.
  auto blank = [](std::string_view s, bool front) -> std::size_t {
    // ASCII white space, and the Unicode spaces written in UTF-8 that a copied instant carries.
    static constexpr std::string_view kWide[] = {"\u00a0", "\u2007", "\u202f", "\u3000",
                                                 "\u2009", "\u200a", "\u2002", "\u2003"};
    if (s.empty()) return 0;
    const char c = front ? s.front() : s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view w : kWide) {
      if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
    }
    return 0;
  };
  for (std::size_t n; (n = blank(t, true)) > 0;) t.remove_prefix(n);
  for (std::size_t n; (n = blank(t, false)) > 0;) t.remove_suffix(n);
  // The empty test is needed because all_of is true for an empty range.
  if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    // Digits beyond the 64-bit range, such as twenty nines, fail here and are not passed on to the
    // ISO parser.
    if (ec != std::errc{} || end != t.data() + t.size()) return fail();
    return ms;
  }
  if (auto ms = eval::parse_iso8601_ms(t)) return *ms;
  return fail();
}

fs::path previous_data_path(const fs::path& data_dir) {
  // A trailing separator leaves an empty filename, so `/srv/data/` is first reduced to
  // `/srv/data`; otherwise the extension would not attach to the directory's name.
  fs::path base = data_dir;
  while (!base.empty() && !base.has_filename()) base = base.parent_path();
  std::error_code ec;
  fs::path candidate = fs::path(base).replace_extension("pre-restore");
  // Looks at the link itself, so even a dangling link makes a name count as taken. The result is
  // only a name; nothing is created or reserved.
  for (std::uint64_t n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = fs::path(base).replace_extension("pre-restore-" + std::to_string(n));
  }
  return candidate;
}

}  // namespace kvoril_engine::exec
