#include "kvoril_storage/wal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include "base/random.h"
#include "base/result.h"
#include "kvoril_storage/crc32.h"
#include "kvoril_types/slog.h"

namespace kvoril_storage::wal {
namespace {

namespace fs = std::filesystem;
using posfile::File;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kScanBuffer = 65536;
constexpr std::string_view kDamagedSealed = "damaged record in a closed WAL segment";
constexpr std::string_view kAuthFailed =
    "sealed WAL record fails authentication under the correct key";

std::uint32_t get_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t chunk) {
  return (n + chunk - 1) / chunk * chunk;
}

fs::path dir_of(const fs::path& log) {
  fs::path parent = log.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string segment_prefix(const fs::path& log) {
  std::string name = log.filename().string();
  if (name.empty() || !is_utf8(name)) name = "wal";
  return name + ".seg.";
}

// An unsigned decimal number, a leading "+" allowed; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fills as much of out as the file holds from offset; fewer bytes only at end of file.
Result<std::size_t> read_full(File& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = file.read_at(out.subspan(done), offset + done);
    if (!n) {
      if (n.error().source() && n.error().source()->is_interrupted()) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Reads through one buffer so that small records cost no system call each.
class Reader {
 public:
  explicit Reader(File& file) : file_(file), buf_(kReadBuffer) {}

  Result<std::size_t> read(std::uint64_t at, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      std::uint64_t pos = at + done;
      if (pos >= buf_off_ && pos < buf_off_ + buf_len_) {
        std::size_t from = pos - buf_off_;
        std::size_t n = std::min(buf_len_ - from, out.size() - done);
        std::copy_n(buf_.data() + from, n, out.data() + done);
        done += n;
        continue;
      }
      if (out.size() - done >= buf_.size())
        return done + KV_TRY(read_full(file_, out.subspan(done), pos));
      buf_off_ = pos;
      buf_len_ = KV_TRY(read_full(file_, buf_, pos));
      if (buf_len_ == 0) break;
    }
    return done;
  }

 private:
  File& file_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t buf_off_ = 0;
  std::size_t buf_len_ = 0;
};

// The payload of a frame that passed its CRC, or the corruption at its offset.
Result<WalRecord> open_frame(ByteView frame, const SealKey* key, std::uint64_t offset) {
  Bytes plain;
  ByteView payload = frame;
  if (key != nullptr) {
    auto opened = key->dek.open_in(key->nonce_prefix, offset, frame);
    if (!opened) return std::unexpected(StorageError::corruption(offset, std::string(kAuthFailed)));
    plain = std::move(*opened);
    payload = plain;
  }
  auto rec = decode_payload(payload);
  if (!rec) return std::unexpected(StorageError::corruption(offset, std::string(rec.error())));
  return std::move(*rec);
}

// The offset just past the last byte in [from, len) that is not zero, or `from` when there is
// none; reads the range at most once, from its end.
Result<std::uint64_t> end_of_data(File& file, std::uint64_t from, std::uint64_t len) {
  Bytes buf(kScanBuffer);
  for (std::uint64_t stop = len; stop > from;) {
    std::uint64_t begin = stop - std::min<std::uint64_t>(buf.size(), stop - from);
    auto chunk = std::span(buf).first(stop - begin);
    std::size_t got = KV_TRY(read_full(file, chunk, begin));
    auto last = std::find_if(std::make_reverse_iterator(chunk.begin() + got),
                             std::make_reverse_iterator(chunk.begin()),
                             [](std::uint8_t c) { return c != 0; });
    if (last.base() != chunk.begin()) return begin + (last.base() - chunk.begin());
    stop = begin;
  }
  return from;
}

// The walk, stopping before any record that would end past `limit`.
Result<WalkEnd> walk_until(File& file, const SealKey* key, std::uint64_t start, FileRole role,
                           std::uint64_t limit, const Visitor& visit) {
  std::uint64_t file_len = KV_TRY(file.len());
  Reader reader(file);
  std::uint64_t o = start;
  Bytes frame;

  // The walk ends at the first zero word or damaged record. Past that point only zeros may
  // follow: in a closed segment anything else is corruption, in the active file it is a torn
  // tail, whatever it holds. No search for later records: unsynced appends reach the disk in
  // any order, so valid records after damage are an ordinary crash state of the active file.
  auto stop_at = [&](bool damaged) -> Result<WalkEnd> {
    if (damaged && role == FileRole::kSealed) {
      return std::unexpected(StorageError::corruption(o, std::string(kDamagedSealed)));
    }
    bool dirty = KV_TRY(end_of_data(file, o, file_len)) > o;
    if (dirty && role == FileRole::kSealed) {
      return std::unexpected(StorageError::corruption(o, std::string(kDamagedSealed)));
    }
    return WalkEnd{o, dirty};
  };

  // The records of a batch are held back until its last one is read; a walk that ends inside a
  // batch ends where the batch began, and its bytes count as damage.
  std::vector<WalRecord> batch;
  std::uint64_t batch_start = 0;
  auto end_inside_batch = [&]() -> Result<WalkEnd> {
    o = batch_start;
    return stop_at(true);
  };
  auto stop = [&](bool damaged) -> Result<WalkEnd> {
    if (!batch.empty()) return end_inside_batch();
    return stop_at(damaged);
  };

  for (;;) {
    if (o >= limit) return batch.empty() ? WalkEnd{o, false} : WalkEnd{batch_start, false};
    std::uint8_t len_word[4];
    std::size_t got = KV_TRY(reader.read(o, len_word));
    if (got == 0) return batch.empty() ? WalkEnd{o, false} : end_inside_batch();
    if (got < 4) return stop(true);
    std::uint64_t n = get_u32_le(len_word);
    if (n == 0) return stop(false);
    if (o + kFrameOverhead + n > limit) {
      return batch.empty() ? WalkEnd{o, false} : WalkEnd{batch_start, false};
    }
    // A length running past the end of the file is a short read; never allocate for it.
    if (n > file_len - std::min(file_len, o + kFrameOverhead)) return stop(true);
    frame.resize(n + 4);
    got = KV_TRY(reader.read(o + 4, frame));
    if (got < frame.size()) return stop(true);
    ByteView body(frame.data(), n);
    if (crc32::value(body) != get_u32_le(frame.data() + n)) return stop(true);
    WalRecord rec = KV_TRY(open_frame(body, key, o));
    if (rec.batch_rest || !batch.empty()) {
      // A record that does not continue the open batch as its marks say means the batch was cut
      // and something else written after it: damage at the batch's start.
      bool continues = batch.empty() || (rec.batch_rest && batch.back().batch_rest &&
                                         *rec.batch_rest + 1 == *batch.back().batch_rest);
      if (!continues) return end_inside_batch();
      if (batch.empty()) batch_start = o;
      batch.push_back(std::move(rec));
      o += n + kFrameOverhead;
      if (*batch.back().batch_rest != 0) continue;
      Visit next = Visit::kContinue;
      for (auto& r : batch) {
        next = KV_TRY(visit(std::move(r)));
        if (next == Visit::kStop) break;
      }
      batch.clear();
      if (next == Visit::kStop) return WalkEnd{o, false};
      continue;
    }
    Visit next = KV_TRY(visit(std::move(rec)));
    o += n + kFrameOverhead;
    if (next == Visit::kStop) return WalkEnd{o, false};
  }
}

void widen(std::optional<StampRange>& range, Hlc stamp) {
  if (!range) {
    range = StampRange{stamp, stamp};
  } else {
    range->first = std::min(range->first, stamp);
    range->second = std::max(range->second, stamp);
  }
}

Result<void> zero_fill(File& file, std::uint64_t from, std::uint64_t to) {
  static const std::vector<std::uint8_t> zeros(65536);
  for (std::uint64_t at = from; at < to;) {
    std::uint64_t n = std::min<std::uint64_t>(zeros.size(), to - at);
    KV_TRY(posfile::write_all_at(file, std::span(zeros).first(n), at));
    at += n;
  }
  return {};
}

StorageError io_other(std::string message) {
  return StorageError::io(IoError::other(std::move(message)));
}

bool is_exists_error(const StorageError& e) {
  return e.source() && e.source()->kind == IoError::Kind::Os && e.source()->code == EEXIST;
}

// Names tried for one damaged copy before giving up, one per millisecond from the given one.
constexpr std::uint64_t kDamagedNameTries = 1000;

// Copies the bytes of the active log from `from` to its last byte of data (the zero fill after
// it is preallocation) into "<log>.damaged-<ms>", a name not yet taken, and makes the copy and
// its name durable. Only then may the caller cut the log: a torn tail can hold records that
// reached the disk out of order, and nothing is destroyed.
// Sealed records can only be opened at their own offset under the key of the file's header, so
// an encrypted log's copy holds the header (`header_len` bytes) and the tail at its own offset,
// the gap between them left unwritten; a plain log's copy is the tail alone. A crash during the
// copy leaves the log whole, so the next open copies again.
Result<void> keep_damaged_tail(posfile::FileSystem& fs, File& log, const fs::path& path,
                               std::uint64_t header_len, std::uint64_t from, std::uint64_t now_ms) {
  std::uint64_t file_len = KV_TRY(log.len());
  std::uint64_t len = KV_TRY(end_of_data(log, from, file_len));
  fs::path name;
  posfile::FileRef out;
  for (std::uint64_t i = 0;; ++i) {
    name = path;
    name += ".damaged-" + std::to_string(now_ms + i);
    posfile::OpenOptions create_new{.read = true, .write = true, .create_new = true, .mode = 0666};
    auto f = fs.open(name, create_new);
    if (f) {
      out = std::move(*f);
      break;
    }
    if (!is_exists_error(f.error()) || i + 1 == kDamagedNameTries) {
      return std::unexpected(f.error());
    }
  }
  Bytes buf(kScanBuffer);
  auto copy_range = [&](std::uint64_t begin, std::uint64_t end, std::uint64_t to) -> Result<void> {
    for (std::uint64_t at = begin; at < end;) {
      auto chunk = std::span(buf).first(std::min<std::uint64_t>(buf.size(), end - at));
      std::size_t got = KV_TRY(read_full(log, chunk, at));
      if (got == 0) break;
      KV_TRY(posfile::write_all_at(*out, chunk.first(got), to + (at - begin)));
      at += got;
    }
    return {};
  };
  auto copy = [&]() -> Result<void> {
    KV_TRY(copy_range(0, header_len, 0));
    KV_TRY(copy_range(from, len, header_len == 0 ? 0 : from));
    KV_TRY(out->sync_all());
    return fs.sync_dir(dir_of(path));
  };
  if (auto r = copy(); !r) {
    (void)fs.remove_file(name);
    return r;
  }
  kvoril_types::slog::server_log("kvoril: WAL " + path.string() + ": damaged record at offset " +
                                 std::to_string(from) + "; the " + std::to_string(len - from) +
                                 " bytes of data from there on are kept in " + name.string() +
                                 " and the log is recovered to that offset");
  return {};
}

}  // namespace

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// ---- WalSync ----

WalSync::WalSync(posfile::FileRef file, std::uint64_t start, std::uint64_t generation,
                 bool ephemeral)
    : written_(start),
      synced_(start),
      generation_(generation),
      file_(std::move(file)),
      ephemeral_(ephemeral) {}

bool WalSync::covers(const WalCommit& c) const {
  return ephemeral_ || c.generation != generation() || synced() >= c.position;
}

base::MutexGuard<WalSync::State> WalSync::lock_idle() {
  auto guard = lock_.lock();
  flush_done_.wait(guard, [](const State& st) { return !st.flushing; });
  return guard;
}

Result<void> WalSync::sync_through(const WalCommit& c) {
  if (covers(c)) return {};
  bool counted = false;
  std::uint64_t w = 0;
  std::uint64_t batch = 0;
  for (;;) {
    std::uint32_t epoch = 0;
    {
      auto guard = lock_.lock();
      if (covers(c)) return {};
      // After a failed flush the kernel may have dropped the dirty pages and report the next
      // flush as clean: nothing past the last good flush is ever reported durable again.
      if (guard->failed) return std::unexpected(*guard->failed);
      if (!counted) {
        counted = true;
        // A gathering leader is woken once, when the batch it waits for is complete, not by
        // every arrival.
        if (++guard->joined == guard->last_batch) joined_.notify_one();
      }
      if (!guard->flushing) {
        guard->flushing = true;
        // The writers the last flush released are appending again right now: a leader that
        // flushed at once would leave them all for the flush after, and writers would split into
        // two cohorts that take turns. Wait, briefly, for as many as the last flush served; a
        // lone writer (batch of one) never waits.
        if (guard->joined < guard->last_batch) {
          auto patience = std::min<std::chrono::nanoseconds>(guard->last_flush,
                                                             std::chrono::milliseconds(2));
          joined_.wait_for(guard, patience,
                           [&](const State& st) { return st.joined >= st.last_batch; });
        }
        batch = guard->joined;
        guard->joined = 0;
        // The offset written through, never the file length: the zero tail is not data.
        w = written();
        break;
      }
      epoch = flush_epoch_.load(std::memory_order_acquire);
    }
    // Waiting outside the lock: the end of a flush wakes every waiter at once, and those it
    // covered return without queueing for the lock one after another.
    flush_epoch_.wait(epoch, std::memory_order_acquire);
  }
  auto started = std::chrono::steady_clock::now();
  auto r = file_->sync_data();
  auto took = std::chrono::steady_clock::now() - started;
  {
    auto guard = lock_.lock();
    guard->flushing = false;
    guard->last_batch = batch;
    guard->last_flush = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    if (r) {
      syncs_.fetch_add(1, std::memory_order_relaxed);
      flush_nanos_.fetch_add(static_cast<std::uint64_t>(guard->last_flush.count()),
                             std::memory_order_relaxed);
      synced_.store(std::max(w, synced()), std::memory_order_release);
    } else {
      guard->failed = r.error();
    }
    flush_epoch_.fetch_add(1, std::memory_order_release);
  }
  flush_epoch_.notify_all();
  flush_done_.notify_all();
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- WalCrypto and headers ----

Result<WalCrypto> WalCrypto::fresh(const crypto::Kek& kek) {
  auto [dek, wrapped] = KV_TRY(kek.wrap_new_dek());
  std::uint8_t prefix_bytes[kNoncePrefixLen];
  if (!base::fill_os_random(prefix_bytes)) return std::unexpected(StorageError::crypto("rng"));
  std::uint32_t prefix = get_u32_le(prefix_bytes);
  return WalCrypto{encode_enc_header(kek.kek_id(), prefix, wrapped), kek, SealKey{dek, prefix},
                   kek.kek_id()};
}

Result<std::optional<EncHeader>> read_enc_header(File& file) {
  std::uint64_t len = KV_TRY(file.len());
  if (len < kMinHeaderFileLen) return std::nullopt;
  std::uint8_t head[10];
  KV_TRY(posfile::read_exact_at(file, head, 0));
  if (!std::equal(kEncMagic.begin(), kEncMagic.end(), head)) return std::nullopt;
  std::uint16_t region_len = static_cast<std::uint16_t>(head[8] | head[9] << 8);
  if (region_len != kRegionLen && region_len != kKekIdRegionLen &&
      region_len != kLegacyRegionLen) {
    return std::unexpected(
        StorageError::crypto("bad WAL wrapped-DEK region length " + std::to_string(region_len)));
  }
  EncHeader h;
  h.region.resize(region_len);
  KV_TRY(posfile::read_exact_at(file, h.region, 10));
  if (region_len != kLegacyRegionLen) {
    std::uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = id << 8 | h.region[i];
    h.kek_id = id;
  }
  if (region_len == kRegionLen) h.nonce_prefix = get_u32_le(h.region.data() + kKekIdLen);
  h.header_len = 10 + region_len;
  return h;
}

Result<WalkEnd> walk(File& file, const SealKey* key, std::uint64_t start, FileRole role,
                     const Visitor& visit) {
  return walk_until(file, key, start, role, std::numeric_limits<std::uint64_t>::max(), visit);
}

namespace {

Result<std::pair<std::optional<EncHeader>, std::optional<SealKey>>> open_header(
    File& file, const crypto::Keyring* keyring, std::string_view no_key_text) {
  auto header = KV_TRY(read_enc_header(file));
  if (!header) return std::pair{std::nullopt, std::nullopt};
  if (keyring == nullptr) return std::unexpected(StorageError::crypto(std::string(no_key_text)));
  crypto::Dek dek = KV_TRY(keyring->unwrap_dek(header->kek_id, header->wrapped_dek()));
  std::uint32_t prefix = header->nonce_prefix;
  return std::pair{std::move(header), std::optional<SealKey>(SealKey{std::move(dek), prefix})};
}

}  // namespace

Result<std::pair<std::vector<WalRecord>, WalkEnd>> replay(File& file, const SealKey* key,
                                                          std::uint64_t start, FileRole role) {
  std::vector<WalRecord> records;
  WalkEnd end = KV_TRY(walk(file, key, start, role, [&](WalRecord&& rec) -> Result<Visit> {
    records.push_back(std::move(rec));
    return Visit::kContinue;
  }));
  return std::pair{std::move(records), end};
}

Result<Recovered> recover_file(File& file, const crypto::Keyring* keyring, FileRole role) {
  Recovered out;
  auto [header, key] =
      KV_TRY(open_header(file, keyring, "WAL is encrypted but no keyfile is configured"));
  out.header = std::move(header);
  out.key = std::move(key);
  std::uint64_t start = out.header ? out.header->header_len : 0;
  auto [records, end] = KV_TRY(replay(file, out.key ? &*out.key : nullptr, start, role));
  out.records = std::move(records);
  out.end = end;
  return out;
}

Result<void> stream_records(File& file, const crypto::Keyring* keyring, const Visitor& visit) {
  auto [header, key] = KV_TRY(
      open_header(file, keyring, "archived WAL segment is encrypted but no keyfile is configured"));
  KV_TRY(
      walk(file, key ? &*key : nullptr, header ? header->header_len : 0, FileRole::kSealed, visit));
  return {};
}

// ---- segments ----

fs::path segment_path(const fs::path& log, std::uint64_t number) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(number));
  return dir_of(log) / (segment_prefix(log) + digits);
}

namespace {

Result<std::vector<std::uint64_t>> try_list_segments(posfile::FileSystem& fs, const fs::path& log) {
  auto names = KV_TRY(fs.list_dir(dir_of(log)));
  std::string prefix = segment_prefix(log);
  std::vector<std::uint64_t> out;
  for (const auto& name : names) {
    if (!is_utf8(name) || name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    if (auto n = parse_u64(std::string_view(name).substr(prefix.size()))) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::uint64_t> list_segments(posfile::FileSystem& fs, const fs::path& log) {
  return try_list_segments(fs, log).value_or(std::vector<std::uint64_t>{});
}

// ---- Wal ----

Wal::Wal(posfile::FileSystemRef fs, fs::path path, std::optional<WalCrypto> crypto, WalSyncRef sync,
         std::uint64_t prealloc, std::uint64_t allocated)
    : fs_(std::move(fs)),
      path_(std::move(path)),
      crypto_(std::move(crypto)),
      sync_(std::move(sync)),
      prealloc_(prealloc),
      allocated_(allocated) {}

Wal::~Wal() = default;

Result<Wal::Opened> Wal::open(posfile::FileSystemRef fs, const fs::path& dir,
                              const crypto::Keyring* keyring, bool at_rest,
                              std::uint64_t flush_threshold_bytes, std::uint64_t now_ms) {
  fs::path path = dir / "wal.log";
  auto file = KV_TRY(fs->open(path, posfile::OpenOptions::read_write_create(0666)));
  // The name may have just been created: commits in it rely on the name surviving a crash.
  KV_TRY(fs->sync_dir(dir));

  auto failed = [](const fs::path& p, StorageError e) {
    if (e.is_corruption())
      kvoril_types::slog::server_log("kvoril: WAL " + p.string() + ": " + e.to_string());
    return std::unexpected(std::move(e));
  };

  Opened out;
  std::optional<StampRange> range;
  out.segments = list_segments(*fs, path);
  for (std::uint64_t s : out.segments) {
    fs::path sp = segment_path(path, s);
    auto seg = KV_TRY(fs->open(sp, posfile::OpenOptions::read_only()));
    auto rec = recover_file(*seg, keyring, FileRole::kSealed);
    if (!rec) return failed(sp, rec.error());
    for (auto& r : rec->records) {
      widen(range, r.stamp);
      out.records.push_back(std::move(r));
    }
  }
  auto active = recover_file(*file, keyring, FileRole::kActive);
  if (!active) return failed(path, active.error());
  for (auto& r : active->records) {
    widen(range, r.stamp);
    out.records.push_back(std::move(r));
  }

  std::uint64_t end = active->end.offset;
  bool torn = active->end.torn;
  if (torn) {
    std::uint64_t header_len = active->header ? active->header->header_len : 0;
    KV_TRY(keep_damaged_tail(*fs, *file, path, header_len, end, now_ms));
    // Cut the torn bytes so that no remnant of them can later look like a record.
    KV_TRY(file->set_len(end));
  }
  std::optional<WalCrypto> wal_crypto;
  if (active->header) {
    WalCrypto c{{}, keyring->current(), *active->key, keyring->current().kek_id()};
    c.header.assign(kEncMagic.begin(), kEncMagic.end());
    c.header.push_back(static_cast<std::uint8_t>(active->header->region.size()));
    c.header.push_back(0);
    c.header.insert(c.header.end(), active->header->region.begin(), active->header->region.end());
    wal_crypto = std::move(c);
  } else if (end == 0 && at_rest) {
    if (keyring == nullptr) {
      return std::unexpected(StorageError::crypto("at-rest is on but no keyfile is configured"));
    }
    WalCrypto c = KV_TRY(WalCrypto::fresh(keyring->current()));
    KV_TRY(posfile::write_all_at(*file, c.header, 0));
    KV_TRY(file->sync_all());
    end = c.header.size();
    wal_crypto = std::move(c);
  }

  std::uint64_t chunk = std::min(flush_threshold_bytes, kMaxPreallocChunk);
  std::uint64_t file_len = KV_TRY(file->len());
  std::uint64_t allocated = file_len;
  if (chunk != 0) {
    std::uint64_t target = round_up(std::max<std::uint64_t>(end, 1), chunk);
    if (file_len < target) {
      KV_TRY(file->set_len(target));
      KV_TRY(file->sync_all());
    } else if (torn) {
      KV_TRY(file->sync_all());
    }
    allocated = std::max(file_len, target);
  } else if (torn) {
    KV_TRY(file->sync_all());
  }

  auto sync = std::make_shared<WalSync>(file, end, 0, false);
  out.wal.reset(new Wal(fs, path, std::move(wal_crypto), std::move(sync), chunk, allocated));
  *out.wal->range_.lock() = range;
  // Records sealed before the open may have been lost in a crash (zeros now, wherever else their
  // bytes went), torn bytes were sealed at the append offset: never seal again under this key.
  out.wal->needs_fresh_key_ = active->header.has_value();
  return out;
}

Result<std::unique_ptr<Wal>> Wal::open_ephemeral(posfile::FileSystemRef fs, const fs::path& dir) {
  fs::path path = dir / "wal.ephemeral";
  auto file = KV_TRY(fs->open(path, posfile::OpenOptions::create_truncate(0666)));
  (void)fs->remove_file(path);
  auto sync = std::make_shared<WalSync>(std::move(file), 0, 0, true);
  return std::unique_ptr<Wal>(new Wal(fs, path, std::nullopt, std::move(sync), 0, 0));
}

Result<std::uint64_t> Wal::preallocate(File& file, std::uint64_t end, bool flush) {
  if (prealloc_ == 0) return 0;
  std::uint64_t target = round_up(std::max<std::uint64_t>(end, 1), prealloc_);
  KV_TRY(file.set_len(target));
  if (flush) KV_TRY(file.sync_all());
  return target;
}

Result<WalCommit> Wal::append_op(Hlc stamp, ByteView key, std::optional<ByteView> value) {
  WalOp op{stamp, key, value};
  return append_ops(std::span(&op, 1));
}

Result<WalCommit> Wal::append_ops(std::span<const WalOp> ops) {
  constexpr std::uint64_t kMaxLen = std::numeric_limits<std::uint32_t>::max();
  if (ops.size() > kMaxLen) {
    return std::unexpected(io_other("batch too large for the write-ahead log"));
  }
  std::uint64_t total = 0;
  std::uint64_t mark_len = ops.size() > 1 ? kBatchMarkLen : 0;
  for (const WalOp& op : ops) {
    // A put carries its value length, a purge its table floor.
    const std::uint64_t fixed = op.value ? 21 : op.purge_floor ? 25 : 21;
    std::uint64_t payload_len =
        fixed + op.key.size() + (op.value ? op.value->size() : 0) + kTagLen + mark_len;
    if (op.key.size() > kMaxLen || (op.value && op.value->size() > kMaxLen) ||
        payload_len > kMaxLen) {
      return std::unexpected(io_other("record too large for the write-ahead log"));
    }
    total += payload_len + kFrameOverhead;
  }
  if (ops.empty()) return WalCommit{sync_->generation(), sync_->written()};
  if (sync_->is_ephemeral()) {
    // Nothing ever reads a memory-only engine's log back (it is unlinked, and its engine starts
    // empty at every open), so its records are only counted: positions and the log's size move
    // as if written, without the encoding and the write under the engine owner's lock.
    WalSync& s = *sync_;
    std::uint64_t len = 0;
    {
      auto range = range_.lock();
      for (std::size_t i = 0; i < ops.size(); ++i) {
        const WalOp& op = ops[i];
        std::optional<std::uint32_t> rest;
        if (ops.size() > 1) rest = static_cast<std::uint32_t>(ops.size() - 1 - i);
        len += payload_size(op.key, op.value, rest, op.purge_floor) + kFrameOverhead;
        widen(*range, op.stamp);
      }
    }
    const std::uint64_t end = s.written() + len;
    s.written_.store(end, std::memory_order_release);
    return WalCommit{s.generation(), end};
  }
  if (needs_fresh_key_) KV_TRY(rekey());
  WalSync& s = *sync_;  // rekey replaces the handle

  std::uint64_t at = s.written();
  Bytes record;
  record.reserve(total);
  bool batched = ops.size() > 1;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const WalOp& op = ops[i];
    std::optional<std::uint32_t> rest;
    if (batched) rest = static_cast<std::uint32_t>(ops.size() - 1 - i);
    if (crypto_) {
      Bytes payload = encode_payload(op.stamp, op.key, op.value, rest, op.purge_floor);
      const SealKey& key = crypto_->key;
      Bytes sealed = KV_TRY(key.dek.seal_in(key.nonce_prefix, at + record.size(), payload));
      append_frame(record, sealed);
    } else {
      append_payload_frame(record, op.stamp, op.key, op.value, rest, op.purge_floor);
    }
  }
  std::uint64_t end = at + record.size();

  if (grown_in_ != s.generation()) {
    grown_in_ = s.generation();
    grown_at_syncs_ = s.syncs();
    grown_at_ = at;
  }
  if (prealloc_ != 0 && allocated() < end) {
    std::uint64_t from = allocated();
    std::uint64_t target = round_up(end, prealloc_);
    // A log flushed every few KiB, or a few times per chunk, grows by written zeros: appends
    // into a hole make each of its data-only flushes commit a block allocation to the journal
    // as well (which waits on every other writer of the file system), and that costs more than
    // writing the chunk once. A bulk load, flushed rarely, keeps the hole and writes its bytes
    // once. Zeros that do not fit on the disk leave the hole as before.
    std::uint64_t flushes = s.syncs() - grown_at_syncs_;
    const std::uint64_t small = std::max(kSmallFlushBytes, prealloc_ / kFlushesPerChunk);
    bool small_flushes = flushes != 0 && from - grown_at_ <= flushes * small;
    if (!small_flushes || !zero_fill(*s.file_, from, target)) KV_TRY(s.file_->set_len(target));
    allocated_.store(target, std::memory_order_relaxed);
    grown_at_syncs_ = s.syncs();
    grown_at_ = at;
  }
  auto wrote = posfile::write_all_at(*s.file_, record, at);
  if (!wrote) {
    // The records are reported as not written, so none of them may be replayed later: cut
    // whatever reached the file (best effort; a torn remainder is cut at the next open anyway).
    // Their bytes were sealed at `at`, so an encrypted log must not seal there again either.
    if (s.file_->set_len(at)) allocated_.store(at, std::memory_order_relaxed);
    if (crypto_) needs_fresh_key_ = true;
    return std::unexpected(wrote.error());
  }
  {
    auto range = range_.lock();
    for (const WalOp& op : ops) widen(*range, op.stamp);
  }
  s.written_.store(end, std::memory_order_release);
  return WalCommit{s.generation(), end};
}

// Moves every valid record of the active file into a new file under a fresh data key and puts
// it in place of the old one; used before sealing at an offset that may already hold a sealed
// record. The records keep their order; offsets restart after the new header.
Result<void> Wal::rekey() {
  WalSync& old = *sync_;
  WalCrypto next = KV_TRY(WalCrypto::fresh(crypto_->kek));
  Bytes content = next.header;
  std::uint64_t start = crypto_->header.size();
  std::uint64_t end = old.written();
  if (end > start) {
    KV_TRY(walk_until(*old.file_, &crypto_->key, start, FileRole::kSealed, end,
                      [&](WalRecord&& rec) -> Result<Visit> {
                        std::optional<ByteView> v;
                        if (rec.value) v = ByteView(*rec.value);
                        Bytes sealed = KV_TRY(next.key.dek.seal_in(
                            next.key.nonce_prefix, content.size(),
                            encode_payload(rec.stamp, rec.key, v, rec.batch_rest,
                                           rec.purge_floor)));
                        append_frame(content, sealed);
                        return Visit::kContinue;
                      }));
  }

  fs::path tmp = path_;
  tmp += ".rekey";
  auto write_tmp = [&]() -> Result<posfile::FileRef> {
    auto f = KV_TRY(fs_->open(tmp, posfile::OpenOptions::create_truncate(0666)));
    KV_TRY(posfile::write_all_at(*f, content, 0));
    KV_TRY(preallocate(*f, content.size(), false));
    KV_TRY(f->sync_all());
    KV_TRY(fs_->rename(tmp, path_));
    return f;
  };
  auto file = write_tmp();
  if (!file) {
    (void)fs_->remove_file(tmp);
    return std::unexpected(file.error());
  }

  // From the rename on, the name holds the new file: appends must go there.
  std::uint64_t len = content.size();
  std::uint64_t allocated =
      prealloc_ == 0 ? len : round_up(std::max<std::uint64_t>(len, 1), prealloc_);
  WalSyncRef previous = sync_;
  retired_syncs_.fetch_add(sync_->syncs(), std::memory_order_relaxed);
  sync_ = std::make_shared<WalSync>(*file, len, old.generation() + 1, false);
  crypto_ = std::move(next);
  allocated_.store(allocated, std::memory_order_relaxed);
  needs_fresh_key_ = false;

  auto dir_synced = fs_->sync_dir(dir_of(path_));
  if (!dir_synced) {
    // Not yet sure which file the name will hold after a crash: do it again next time.
    needs_fresh_key_ = true;
    return std::unexpected(dir_synced.error());
  }
  // Every commit of the old file is now durable in the new one.
  {
    auto guard = previous->lock_.lock();
    previous->synced_.store(std::numeric_limits<std::uint64_t>::max(), std::memory_order_release);
  }
  return {};
}

Result<std::optional<StampRange>> Wal::rotate(std::uint64_t number) {
  WalSync& old = *sync_;
  {
    auto guard = old.lock_idle();
    if (auto r = old.file_->sync_data(); !r) {
      guard->failed = r.error();
      return std::unexpected(r.error());
    }
    KV_TRY(old.file_->set_len(old.written()));
    if (auto r = old.file_->sync_all(); !r) {
      guard->failed = r.error();
      return std::unexpected(r.error());
    }
    if (!guard->failed) old.synced_.store(old.written(), std::memory_order_release);
  }
  // The range moves to the segment only once the rotation has succeeded.
  std::optional<StampRange> closed = *range_.lock();

  fs::path seg = segment_path(path_, number);
  KV_TRY(fs_->rename(path_, seg));
  auto begin_new = [&]() -> Result<std::pair<posfile::FileRef, std::optional<WalCrypto>>> {
    auto f = KV_TRY(fs_->open(path_, posfile::OpenOptions::create_truncate(0666)));
    std::optional<WalCrypto> c;
    if (crypto_) {
      c = KV_TRY(WalCrypto::fresh(crypto_->kek));
      KV_TRY(posfile::write_all_at(*f, c->header, 0));
      KV_TRY(f->sync_all());
    }
    std::uint64_t u = c ? c->header.size() : 0;
    KV_TRY(preallocate(*f, u, true));
    // The rename and the new name are relied on from here.
    KV_TRY(fs_->sync_dir(dir_of(path_)));
    return std::pair{std::move(f), std::move(c)};
  };
  auto fresh = begin_new();
  if (!fresh) {
    // Put the active file back under its name, so that appends keep going to "wal.log".
    (void)fs_->rename(seg, path_);
    (void)fs_->sync_dir(dir_of(path_));
    return std::unexpected(fresh.error());
  }

  auto& [file, c] = *fresh;
  std::uint64_t u = c ? c->header.size() : 0;
  allocated_.store(prealloc_ == 0 ? 0 : round_up(std::max<std::uint64_t>(u, 1), prealloc_),
                   std::memory_order_relaxed);
  retired_syncs_.fetch_add(sync_->syncs(), std::memory_order_relaxed);
  sync_ = std::make_shared<WalSync>(std::move(file), u, old.generation() + 1, false);
  if (c) crypto_ = std::move(c);
  needs_fresh_key_ = false;
  range_.lock()->reset();
  return closed;
}

Result<void> Wal::truncate() {
  range_.lock()->reset();
  WalSync& s = *sync_;
  auto guard = s.lock_idle();
  KV_TRY(s.file_->set_len(0));
  auto rebuild = [&]() -> Result<std::optional<WalCrypto>> {
    std::optional<WalCrypto> c;
    if (crypto_) {
      c = KV_TRY(WalCrypto::fresh(crypto_->kek));
      KV_TRY(posfile::write_all_at(*s.file_, c->header, 0));
    }
    std::uint64_t h = c ? c->header.size() : 0;
    std::uint64_t chunk = std::max<std::uint64_t>(prealloc_, 1);
    std::uint64_t len = std::max(round_up(std::max<std::uint64_t>(h, 1), chunk), prealloc_);
    KV_TRY(s.file_->set_len(len));
    allocated_.store(len, std::memory_order_relaxed);
    KV_TRY(s.file_->sync_data());
    return c;
  };
  auto rebuilt = rebuild();
  // The old records are gone either way: later appends belong to a new generation, and a
  // failed flush of the discarded bytes no longer matters.
  guard->failed.reset();
  s.generation_.fetch_add(1, std::memory_order_acq_rel);
  if (!rebuilt) {
    allocated_.store(0, std::memory_order_relaxed);
    // An encrypted log takes a fresh key (and header) at its next append; there are no records
    // to carry over.
    std::uint64_t start = crypto_ ? crypto_->header.size() : 0;
    needs_fresh_key_ = crypto_.has_value();
    s.written_.store(start, std::memory_order_release);
    s.synced_.store(start, std::memory_order_release);
    return std::unexpected(rebuilt.error());
  }
  std::uint64_t h = 0;
  if (*rebuilt) {
    h = (*rebuilt)->header.size();
    crypto_ = std::move(**rebuilt);
  }
  s.syncs_.fetch_add(1, std::memory_order_relaxed);
  s.written_.store(h, std::memory_order_release);
  s.synced_.store(h, std::memory_order_release);
  needs_fresh_key_ = false;
  return {};
}

bool Wal::has_unsealed_records() { return range_.lock()->has_value(); }

std::optional<StampRange> Wal::range() { return *range_.lock(); }

Result<void> Wal::drop_segments_through(std::uint64_t number) {
  auto numbers = KV_TRY(try_list_segments(*fs_, path_));
  bool removed = false;
  for (std::uint64_t s : numbers) {
    if (s > number) break;
    removed |= fs_->remove_file(segment_path(path_, s)).has_value();
  }
  if (removed) (void)fs_->sync_dir(dir_of(path_));
  return {};
}

std::uint64_t Wal::stale_segment_count(const crypto::Keyring& keyring) {
  if (!crypto_) return 0;
  auto numbers = try_list_segments(*fs_, path_);
  if (!numbers) return 0;
  std::uint64_t current = keyring.current().kek_id();
  std::uint64_t stale = 0;
  for (std::uint64_t s : *numbers) {
    auto f = fs_->open(segment_path(path_, s), posfile::OpenOptions::read_only());
    if (!f) {
      ++stale;
      continue;
    }
    auto h = read_enc_header(**f);
    if (!h) {
      ++stale;
    } else if (*h && (*h)->kek_id != current) {
      ++stale;
    }
  }
  return stale;
}

}  // namespace kvoril_storage::wal
