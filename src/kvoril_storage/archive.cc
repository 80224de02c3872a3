/*
 * Keeps closed WAL segments in a directory as pairs of files, a .wal with the data and a .meta
 * that vouches for it, and matches, lists and expires them. store() makes the .wal durable before
 * it writes the .meta, and holds() and segments() start from the .meta, so a .wal left alone by an
 * interrupted store is not taken for an archived one. Ask holds() before store(), which replaces
 * what has the same number without looking. known_ is the memory of one handle: it starts empty,
 * store() and a matching holds() add to it, and sweep() takes away.
 */
#include "kvoril_storage/archive.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace kvoril_storage::wal_archive {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyChunk = 1 << 20;
// Leading bytes compared to tell a segment's archived copy from another segment's.
constexpr std::uint64_t kIdentityBytes = 4096;

// The whole string must be digits after at most one '+', which from_chars would not accept itself.
// "+7" gives 7; "", "+", "-7", "7x" and a value too large for T give nullopt.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Two integers, not a decimal fraction: "1.5" is {1, 5}, and "1.10" is {1, 10}, not {1, 1}. A
// second dot lands in the logical part and fails to parse there.
std::optional<Hlc> parse_stamp(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto p = parse_unsigned<std::uint64_t>(s.substr(0, dot));
  auto l = parse_unsigned<std::uint32_t>(s.substr(dot + 1));
  if (!p || !l) return std::nullopt;
  return Hlc{*p, *l};
}

// Pads but does not cut: 7 gives "000007", 1234567 gives "1234567". The largest 64-bit number has
// 20 digits, so 24 bytes hold it with its terminating zero.
std::string number_name(std::uint64_t seq) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(seq));
  return digits;
}

bool is_regular_file(posfile::FileSystem& fs, const fs::path& p) {
  auto st = fs.stat(p);
  return st && !st->is_dir;
}

// Copies by offset until a read returns 0 bytes, so short reads are harmless. An existing target
// is truncated first.
Result<std::uint64_t> copy_file(posfile::FileSystem& fs, const fs::path& from, const fs::path& to) {
  auto src = KV_TRY(fs.open(from, posfile::OpenOptions::read_only()));
  auto dst = KV_TRY(fs.open(to, posfile::OpenOptions::create_truncate(0666)));
  std::vector<std::uint8_t> buf(kCopyChunk);
  std::uint64_t done = 0;
  for (;;) {
    auto n = src->read_at(buf, done);
    if (!n) {
      // `done` has not moved, so the retry reads the same range again.
      if (n.error().source() && n.error().source()->is_interrupted()) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    KV_TRY(posfile::write_all_at(*dst, std::span<const std::uint8_t>(buf).first(*n), done));
    done += *n;
  }
  // Flushes the contents only; the caller must flush the directory for the new name to survive a
  // crash.
  KV_TRY(dst->sync_all());
  return done;
}

struct Meta {
  std::optional<std::uint32_t> v;
  std::optional<Hlc> min, max;
  std::optional<std::uint64_t> bytes, at;
  // A missing line and a malformed value both leave a field empty, so either makes the whole .meta
  // incomplete, as does any version but 1.
  bool is_complete() const { return v == 1u && min && max && bytes && at; }
};

// Tolerant of layout: CRLF endings, a last line without "\n", unknown keys and lines without '='
// are accepted. If a key repeats, its last line wins, even when that value is malformed and
// empties the field.
Meta parse_meta(std::string_view rest) {
  Meta m;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "v")
      m.v = parse_unsigned<std::uint32_t>(value);
    else if (key == "min")
      m.min = parse_stamp(value);
    else if (key == "max")
      m.max = parse_stamp(value);
    else if (key == "bytes")
      m.bytes = parse_unsigned<std::uint64_t>(value);
    else if (key == "archived_at_ms")
      m.at = parse_unsigned<std::uint64_t>(value);
  }
  return m;
}

std::optional<Meta> read_meta(posfile::FileSystem& fs, const fs::path& p) {
  auto text = posfile::read_file(fs, p);
  if (!text) return std::nullopt;
  return parse_meta(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

// The segment number of an archive file name: a numeric stem and one of the archive's suffixes.
std::optional<std::uint64_t> number_of(std::string_view name) {
  for (std::string_view suffix : {".meta.tmp", ".meta", ".wal"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return parse_unsigned<std::uint64_t>(name.substr(0, name.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string archive_name(const fs::path& storage_dir) {
  fs::path p = storage_dir;
  // "/data/orders/" becomes "/data/orders", whose last component is "orders". "/" is its own
  // parent and stays without a name.
  if (!p.empty() && !p.has_filename()) p = p.parent_path();  // a trailing separator
  std::string name = p.filename().string();
  // "." and ".." would place the archive in the root itself or in its parent.
  if (name.empty() || name == "." || name == ".." || !wal::is_utf8(name)) return "unnamed";
  return name;
}

std::string meta_text(std::uint64_t seq, Hlc first, Hlc last, std::uint64_t bytes,
                      std::uint64_t archived_at_ms) {
  // Both parts are plain decimal integers, the form parse_stamp() reads back.
  auto stamp = [](Hlc h) { return std::to_string(h.physical) + "." + std::to_string(h.logical); };
  return "v=1\nseq=" + std::to_string(seq) + "\nmin=" + stamp(first) + "\nmax=" + stamp(last) +
         "\nbytes=" + std::to_string(bytes) + "\narchived_at_ms=" + std::to_string(archived_at_ms) +
         "\n";
}

void sync_dir(posfile::FileSystem& fs, const fs::path& dir) { (void)fs.sync_dir(dir); }

Result<WalArchive> WalArchive::open(posfile::FileSystemRef fs, const fs::path& root,
                                    const std::string& name) {
  fs::path dir = root / name;
  KV_TRY(posfile::create_dir_all_durably(*fs, dir, 0777));
  return WalArchive(std::move(fs), std::move(dir));
}

fs::path WalArchive::file_of(std::uint64_t seq, const char* suffix) const {
  return dir_ / (number_name(seq) + suffix);
}

// The .meta decides first, then the sizes, then the leading bytes. Trouble with `segment` is
// returned as an error, while trouble with the archived files becomes a Held value.
Result<Held> WalArchive::holds(std::uint64_t seq, const fs::path& segment) {
  fs::path meta = file_of(seq, ".meta");
  auto st = fs_->stat(meta);
  if (!st) {
    const IoError* io = st.error().source();
    // Unsure whether anything is there: never treat it as free to overwrite.
    bool missing = io != nullptr && io->kind == IoError::Kind::Os && io->code == ENOENT;
    return missing ? Held::kNothing : Held::kOther;
  }
  if (st->is_dir) return Held::kOther;
  // A .meta that cannot be read may be the only record of another segment.
  auto m = read_meta(*fs_, meta);
  if (!m || !m->is_complete()) return Held::kOther;
  auto ours = KV_TRY(fs_->open(segment, posfile::OpenOptions::read_only()));
  std::uint64_t size = KV_TRY(ours->len());
  // Must come before the look at the copy: a missing copy may be replaced only if the .meta
  // describes a segment of our size.
  if (*m->bytes != size) return Held::kOther;
  auto copy = fs_->open(file_of(seq, ".wal"), posfile::OpenOptions::read_only());
  // Ours by its .meta, with the copy gone or cut: storing it again repairs it.
  if (!copy) return Held::kNothing;
  auto copy_size = (*copy)->len();
  if (!copy_size || *copy_size != size) return Held::kNothing;
  // A segment shorter than kIdentityBytes is compared whole; an empty one gives two empty buffers,
  // which are equal.
  std::vector<std::uint8_t> a(std::min<std::uint64_t>(size, kIdentityBytes));
  std::vector<std::uint8_t> b(a.size());
  KV_TRY(posfile::read_exact_at(*ours, a, 0));
  if (!posfile::read_exact_at(**copy, b, 0) || a != b) return Held::kOther;
  known_.insert(seq);
  return Held::kSame;
}

Result<std::optional<std::uint64_t>> WalArchive::highest_number() {
  std::optional<std::uint64_t> highest;
  for (const std::string& name : KV_TRY(fs_->list_dir(dir_))) {
    auto n = number_of(name);
    // Compared as numbers, since by name "1000000" would sort before "999999".
    if (n && (!highest || *n > *highest)) highest = n;
  }
  return highest;
}

Result<std::uint64_t> WalArchive::store(const fs::path& segment, std::uint64_t seq, Hlc first,
                                        Hlc last, std::uint64_t archived_at_ms) {
  // The old name has to go first: hard_link would fail on it, and truncating it for a copy could
  // empty a segment that shares the file through an earlier link.
  fs::path wal_file = file_of(seq, ".wal");
  (void)fs_->remove_file(wal_file);
  std::uint64_t bytes = 0;
  // A link shares the segment's data and flushes none of it, so the segment must already be
  // flushed when it is passed in.
  if (fs_->hard_link(segment, wal_file)) {
    bytes = KV_TRY(fs_->stat(wal_file)).size;
  } else {
    // Typically another file system (EXDEV): copy and flush instead.
    bytes = KV_TRY(copy_file(*fs_, segment, wal_file));
  }
  // The segment is deleted once archived: the copy's name must be on disk before the .meta says
  // it is there.
  KV_TRY(fs_->sync_dir(dir_));

  // Written through a temporary name: a torn .meta would count as archived yet be unreadable.
  std::string text = meta_text(seq, first, last, bytes, archived_at_ms);
  fs::path meta = file_of(seq, ".meta");
  fs::path tmp = file_of(seq, ".meta.tmp");
  // Truncation discards what an interrupted store left under the temporary name.
  auto out = KV_TRY(fs_->open(tmp, posfile::OpenOptions::create_truncate(0666)));
  KV_TRY(posfile::write_all_at(
      *out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0));
  // Flushed before the rename, so that the final name cannot appear after a crash with contents
  // that never reached the disk.
  KV_TRY(out->sync_all());
  KV_TRY(fs_->rename(tmp, meta));
  KV_TRY(fs_->sync_dir(dir_));
  // Reached only when both directory flushes succeeded, so is_known() does not vouch for a store
  // that failed.
  known_.insert(seq);
  return bytes;
}

std::vector<ArchivedSegment> WalArchive::segments() {
  std::vector<ArchivedSegment> out;
  auto names = fs_->list_dir(dir_);
  // An unreadable directory looks like an empty archive here, whereas highest_number() returns the
  // error.
  if (!names) return out;
  for (const std::string& name : *names) {
    constexpr std::string_view kMeta = ".meta";
    if (!wal::is_utf8(name) || name.size() <= kMeta.size() || !name.ends_with(kMeta)) continue;
    // 5 is the length of ".meta". The number comes from the file name; the seq line inside is not
    // read.
    auto seq = parse_unsigned<std::uint64_t>(std::string_view(name).substr(0, name.size() - 5));
    if (!seq) continue;
    // The .wal beside it has the same stem, whatever its form ("+7", "000007").
    fs::path wal_file = dir_ / (name.substr(0, name.size() - 5) + ".wal");
    if (!is_regular_file(*fs_, wal_file)) continue;
    auto m = read_meta(*fs_, dir_ / name);
    if (!m || !m->is_complete()) continue;
    out.push_back(ArchivedSegment{wal_file, *seq, *m->min, *m->max, *m->bytes, *m->at});
  }
  // Needed because list_dir promises no order here, and names of unequal width do not sort by
  // number.
  std::sort(out.begin(), out.end(),
            [](const ArchivedSegment& a, const ArchivedSegment& b) { return a.seq < b.seq; });
  return out;
}

std::uint64_t WalArchive::sweep(std::uint64_t cutoff_ms) {
  std::uint64_t removed = 0;
  for (const ArchivedSegment& s : segments()) {
    if (s.archived_at_ms >= cutoff_ms) continue;
    // Derived from the listed path, not from file_of(), so "+7.wal" leads to "+7.meta". The .meta
    // is removed first: a stop in between leaves a lone .wal, which does not count as archived.
    fs::path meta = s.path;
    meta.replace_extension(".meta");
    (void)fs_->remove_file(meta);
    (void)fs_->remove_file(s.path);
    known_.erase(s.seq);
    ++removed;
  }
  // One flush covers all removals of this sweep.
  if (removed != 0) sync_dir(*fs_, dir_);
  return removed;
}

// An encrypted segment needs `keyring`; with null, reading it ends in an error.
Result<void> stream_segment(posfile::FileSystem& fs, const fs::path& wal_path,
                            const crypto::Keyring* keyring, const wal::Visitor& visit) {
  auto file = KV_TRY(fs.open(wal_path, posfile::OpenOptions::read_only()));
  return wal::stream_records(*file, keyring, visit);
}

}  // namespace kvoril_storage::wal_archive
