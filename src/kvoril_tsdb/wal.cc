/*
 * Turns series and sample records into frames of length, checksum and payload, and appends them to
 * numbered segment files. An append encodes its frame directly into buf_; flush() writes the
 * buffer at file_pos_, sync() also makes it durable, and roll() moves on to the next segment once
 * the current one is large enough. Reading goes the other way: walk_frames checks each frame and
 * hands the decoded record to a callback until it meets a bad one. Static helpers list, archive
 * and delete old segments. A successful append alone promises no durability; callers need sync()
 * for that.
 */
#include "kvoril_tsdb/wal.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/result.h"
#include "base/text.h"
#include "kvoril_storage/crc32.h"
#include "kvoril_types/slog.h"

namespace kvoril_tsdb::wal {
namespace {

TsdbError corrupt(const char* text) { return TsdbError::corrupt(text); }

TsdbError io(const kvoril_storage::StorageError& e) { return TsdbError::from_storage(e); }

// Shifts instead of copying memory, so the file format does not depend on the host's byte order:
// 0x01020304 is stored as 04 03 02 01.
void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Expects d to stand at the sample count, after the type byte and any wall time. A count larger
// than the payload can hold fails at the first missing byte.
Result<std::vector<WalSample>> decode_samples(Dec& d) {
  std::uint64_t n = KV_TRY(d.uvarint());
  std::vector<WalSample> samples;
  // A sample takes at least 10 bytes: never reserve more than the payload can hold.
  samples.reserve(std::min<std::uint64_t>(n, d.remaining() / 10));
  for (std::uint64_t i = 0; i < n; ++i) {
    WalSample s;
    s.series_id = KV_TRY(d.uvarint());
    s.ts = KV_TRY(d.zigzag());
    s.value = std::bit_cast<double>(KV_TRY(d.u64_le()));
    samples.push_back(s);
  }
  return samples;
}

}  // namespace

Result<std::uint8_t> Dec::byte() {
  if (pos >= data.size()) return std::unexpected(corrupt("truncated byte"));
  return data[pos++];
}

// Reads seven bits per byte, lowest group first, until a byte without the top bit: AC 02 gives
// 0x2C + (2 << 7) = 300. A failure can leave pos in the middle of the number, so decoding must not
// go on after an error.
Result<std::uint64_t> Dec::uvarint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t b = KV_TRY(byte());
    // Nine bytes have supplied 63 bits, so the tenth can add just bit 63 and may not announce
    // another byte.
    if (i == 9) {
      if (b & 0x80) return std::unexpected(corrupt("truncated uvarint"));
      return v | (std::uint64_t{b} & 1) << 63;
    }
    v |= (std::uint64_t{b} & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;
}

Result<std::int64_t> Dec::zigzag() {
  std::uint64_t u = KV_TRY(uvarint());
  // ~(u & 1) + 1 is 0 for even u and all ones for odd u, computed unsigned to avoid signed
  // overflow. So 4 gives 2, and 3 gives 1 with all bits flipped, which is -2.
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

Result<std::string> Dec::string() {
  std::uint64_t len = KV_TRY(uvarint());
  // Both length checks must come before the string is built, since len is read from the file and
  // could point past the payload.
  if (len > std::numeric_limits<std::size_t>::max() - pos)
    return std::unexpected(corrupt("truncated length"));
  if (len > remaining()) return std::unexpected(corrupt("truncated bytes"));
  std::string s(reinterpret_cast<const char*>(data.data() + pos), len);
  // Bad UTF-8 rejects the whole record, and walk_frames then stops at its frame. put_string does
  // not check, so writers must pass valid UTF-8.
  if (!base::is_valid_utf8(s)) return std::unexpected(corrupt("invalid utf-8"));
  pos += len;
  return s;
}

Result<std::uint64_t> Dec::u64_le() {
  if (remaining() < 8) return std::unexpected(corrupt("truncated u64"));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{data[pos + i]} << (8 * i);
  pos += 8;
  return v;
}

void put_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits: seven of data plus the marker that more follows. 300
    // becomes AC 02, and 0 still takes one byte.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_zigzag(std::vector<std::uint8_t>& out, std::int64_t v) {
  // The right shift spreads the sign over all 64 bits, so small negative numbers stay short: -1
  // becomes 1 and -2 becomes 3.
  put_uvarint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  put_uvarint(out, s.size());
  std::size_t at = out.size();
  out.resize(at + s.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
}

Result<Record> Record::decode(std::span<const std::uint8_t> payload) {
  Dec d{payload};
  std::uint8_t type = KV_TRY(d.byte());
  switch (type) {
    case kSeriesRecord: {
      SeriesRecord r;
      r.id = KV_TRY(d.uvarint());
      std::uint64_t n = KV_TRY(d.uvarint());
      // A label takes at least two bytes, one length for the name and one for the value, so a
      // corrupt count cannot force a huge allocation.
      r.labels.reserve(std::min<std::uint64_t>(n, d.remaining() / 2));
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = KV_TRY(d.string());
        std::string value = KV_TRY(d.string());
        r.labels.emplace_back(std::move(name), std::move(value));
      }
      return Record{std::move(r)};
    }
    // This form has no wall time, so wall_ms keeps its default. It is only read here:
    // encode_samples_into writes kSamplesRecord, so re-encoding such a record adds the field.
    case kSamplesRecordNoWall: {
      SamplesRecord r;
      r.samples = KV_TRY(decode_samples(d));
      return Record{std::move(r)};
    }
    case kSamplesRecord: {
      SamplesRecord r;
      r.wall_ms = KV_TRY(d.zigzag());
      r.samples = KV_TRY(decode_samples(d));
      return Record{std::move(r)};
    }
    default:
      return std::unexpected(TsdbError::corrupt("unknown wal record " + std::to_string(type)));
  }
}

// Appends to out without clearing it, so that append_series can encode behind the frames already
// buffered. The field order must match Record::decode.
void encode_series_into(std::vector<std::uint8_t>& out, std::uint64_t id, const Labels& labels) {
  out.push_back(kSeriesRecord);
  put_uvarint(out, id);
  put_uvarint(out, labels.size());
  for (const auto& [name, value] : labels) {
    put_string(out, name);
    put_string(out, value);
  }
}

namespace {

// Does no bounds check: the caller must have room for ten bytes at p. Returns the position after
// the last byte written.
std::uint8_t* raw_uvarint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

std::uint64_t zigzag_of(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

}  // namespace

void encode_samples_into(std::vector<std::uint8_t>& out, std::int64_t wall_ms,
                         std::span<const WalSample> samples) {
  // Sized for the longest encoding, written through a pointer and cut back: the per-byte
  // capacity checks of push_back dominate a batch of small varints.
  std::size_t at = out.size();
  // One byte for the type, ten each for wall time and count, and 28 per sample: two samples
  // reserve 21 + 56 = 77 bytes. A new field must be added to this sum, or the pointer writes run
  // past the buffer.
  out.resize(at + 1 + 10 + 10 + samples.size() * (10 + 10 + 8));
  // Taken after the resize, which may have moved the storage.
  std::uint8_t* p = out.data() + at;
  *p++ = kSamplesRecord;
  p = raw_uvarint(p, zigzag_of(wall_ms));
  p = raw_uvarint(p, samples.size());
  for (const WalSample& s : samples) {
    p = raw_uvarint(p, s.series_id);
    p = raw_uvarint(p, zigzag_of(s.ts));
    // The bit pattern is stored rather than a converted number, so NaN and negative zero come back
    // unchanged.
    std::uint64_t bits = std::bit_cast<std::uint64_t>(s.value);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void Record::encode_into(std::vector<std::uint8_t>& out) const {
  if (const auto* s = std::get_if<SeriesRecord>(&body)) {
    encode_series_into(out, s->id, s->labels);
    return;
  }
  const auto& r = std::get<SamplesRecord>(body);
  encode_samples_into(out, r.wall_ms, r.samples);
}

std::vector<std::uint8_t> Record::encode() const {
  std::vector<std::uint8_t> out;
  encode_into(out);
  return out;
}

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes + payload.size());
  // The length field has 32 bits, so a payload must be shorter than 4 GiB.
  put_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  // An empty payload has checksum 0 by convention. walk_frames and end_frame apply the same rule,
  // and the three must agree.
  put_u32_le(out, payload.empty() ? 0 : kvoril_storage::crc32::value(payload));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Returns the offset of the first bad frame, or nullopt if none was found. Records before that
// offset have already gone to on_record, so a caller keeps them even when the walk stops early.
std::optional<std::uint64_t> walk_frames(std::span<const std::uint8_t> image,
                                         const std::function<void(Record&&)>& on_record) {
  std::uint64_t off = 0;
  // A tail shorter than a header ends the walk with nullopt. off never passes image.size(), so the
  // subtraction cannot wrap.
  while (image.size() - off >= kFrameHeaderBytes) {
    std::uint32_t len = get_u32_le(image.data() + off);
    std::uint32_t crc = get_u32_le(image.data() + off + 4);
    // Compares against the space left instead of adding len to off, so that a corrupt length is
    // caught before the payload is sliced.
    if (len > image.size() - off - kFrameHeaderBytes) return off;
    auto payload = image.subspan(off + kFrameHeaderBytes, len);
    std::uint32_t actual = payload.empty() ? 0 : kvoril_storage::crc32::value(payload);
    if (actual != crc) return off;
    auto record = Record::decode(payload);
    // This also stops at a run of zero bytes: length 0 and checksum 0 agree, but an empty payload
    // has no type byte to decode.
    if (!record) return off;
    on_record(std::move(*record));
    off += kFrameHeaderBytes + len;
  }
  return std::nullopt;
}

std::string segment_name(std::uint64_t seq) { return fmt::format("{:08}.wal", seq); }

std::optional<std::uint64_t> parse_segment_name(std::string_view name) {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".wal") return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - 4);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At v = 1844674407370955161 a next digit of 5 still
    // fits in 64 bits, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<std::uint64_t>> segment_seqs(posfile::FileSystem& fs,
                                                const std::filesystem::path& dir) {
  auto names = fs.list_dir(dir);
  if (!names) return std::unexpected(io(names.error()));
  std::vector<std::uint64_t> seqs;
  for (const std::string& name : *names) {
    // Other files in the directory, such as the watermark, do not parse as segment names and are
    // passed over.
    if (auto seq = parse_segment_name(name)) seqs.push_back(*seq);
  }
  // Sorts by number, because names stop sorting correctly beyond eight digits: "100000000.wal"
  // comes before "99999999.wal" as text.
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

Result<posfile::FileRef> Wal::create_segment(posfile::FileSystem& fs,
                                             const std::filesystem::path& dir, std::uint64_t seq) {
  // create_new makes the open fail if the segment exists, so a log with frames in it cannot be
  // overwritten.
  posfile::OpenOptions o{.read = true, .write = true, .create_new = true, .mode = 0666};
  auto file = fs.open(dir / segment_name(seq), o);
  if (!file) return std::unexpected(io(file.error()));
  // Without the directory sync, a crash could lose the new file's name together with frames synced
  // into it later.
  if (auto synced = fs.sync_dir(dir); !synced) return std::unexpected(io(synced.error()));
  return *file;
}

Result<std::unique_ptr<Wal>> Wal::create(posfile::FileSystemRef fs, std::filesystem::path dir,
                                         std::uint64_t seq) {
  posfile::FileRef file = KV_TRY(create_segment(*fs, dir, seq));
  return std::unique_ptr<Wal>(new Wal(std::move(fs), std::move(dir), std::move(file), seq));
}

Wal::Wal(posfile::FileSystemRef fs, std::filesystem::path dir, posfile::FileRef file,
         std::uint64_t seq)
    : fs_(std::move(fs)),
      dir_(std::move(dir)),
      file_(std::move(file)),
      seq_(seq),
      committed_seq_(seq) {
  buf_.reserve(kWriterBufferBytes);
}

// Writes what is still buffered but does not sync it, and a failure here goes unreported. After
// abandon() nothing is written.
Wal::~Wal() { (void)flush(); }

// Leaves room for the header, whose values are known only after encoding. It returns an offset
// because encoding may reallocate buf_. No flush or commit mark may come before the matching
// end_frame, or it would take in half a frame.
std::size_t Wal::begin_frame() {
  std::size_t start = buf_.size();
  buf_.resize(start + kFrameHeaderBytes);
  return start;
}

Result<void> Wal::end_frame(std::size_t start) {
  // buf_ may hold earlier frames, so the length counts from start: with start 40 and 60 bytes in
  // the buffer, the payload is 60 - 40 - 8 = 12 bytes.
  std::size_t len = buf_.size() - start - kFrameHeaderBytes;
  std::span<const std::uint8_t> payload(buf_.data() + start + kFrameHeaderBytes, len);
  std::uint32_t crc = len == 0 ? 0 : kvoril_storage::crc32::value(payload);
  for (int i = 0; i < 4; ++i) {
    buf_[start + i] = static_cast<std::uint8_t>(len >> (8 * i));
    buf_[start + 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  // Counts buffered frames as well, unlike file_pos_, which covers written bytes only.
  bytes_ += kFrameHeaderBytes + len;
  // The frame is encoded in place, so one write carries the buffered frames and this one.
  if (buf_.size() >= kWriterBufferBytes) {
    KV_TRY(flush());
    // A huge frame leaves a huge buffer behind; give it back.
    if (buf_.capacity() > kRetainedBufferBytes) {
      buf_ = std::vector<std::uint8_t>();
      buf_.reserve(kWriterBufferBytes);
    }
  }
  // Rolls after the frame is complete, so no frame spans two segments, and a segment can exceed
  // the limit by its last frame. An error from here does not mean the frame is gone: it may still
  // be in buf_ or the file.
  if (bytes_ >= kSegmentRollBytes) return roll();
  return {};
}

Result<void> Wal::append(const Record& record) {
  std::size_t start = begin_frame();
  record.encode_into(buf_);
  return end_frame(start);
}

// Replay drops samples whose id has no series record, so log a series before its samples.
Result<void> Wal::append_series(std::uint64_t id, const Labels& labels) {
  std::size_t start = begin_frame();
  encode_series_into(buf_, id, labels);
  return end_frame(start);
}

Result<void> Wal::append_samples(std::int64_t wall_ms, std::span<const WalSample> samples) {
  std::size_t start = begin_frame();
  encode_samples_into(buf_, wall_ms, samples);
  return end_frame(start);
}

void Wal::mark_committed() {
  committed_seq_ = seq_;
  // Includes frames still in the buffer: with 4096 bytes written and 100 buffered the mark is
  // 4196. Marking does no I/O.
  committed_pos_ = file_pos_ + buf_.size();
}

void Wal::mark_committed_through(WalPoint through) {
  // The mark only moves forward; a stale point could otherwise make abandon() cut off committed
  // frames.
  if (through <= committed()) return;
  committed_seq_ = through.seq;
  committed_pos_ = through.pos;
}

void Wal::abandon() {
  if (abandoned_) return;
  abandoned_ = true;
  buf_.clear();
  // If the mark lies in another segment, nothing in this one is committed and the file is cut to
  // zero.
  std::uint64_t keep = committed_seq_ == seq_ ? committed_pos_ : 0;
  // With the mark at 120 and 200 bytes written, the last 80 go. A mark beyond file_pos_ covers
  // frames that were still buffered; set_len would then lengthen the file, so it is skipped.
  if (file_pos_ > keep && file_->set_len(keep)) (void)file_->sync_data();
}

Result<void> Wal::flush() {
  // Checked before the empty buffer, so that sync() cannot report success after abandon().
  if (abandoned_)
    return std::unexpected(TsdbError::io(kvoril_storage::IoError::other("wal abandoned")));
  if (buf_.empty()) return {};
  auto written = posfile::write_all_at(*file_, buf_, file_pos_);
  if (!written) return std::unexpected(io(written.error()));
  // Position and buffer change only after a full write, so a retry writes the same bytes to the
  // same place.
  file_pos_ += buf_.size();
  buf_.clear();
  return {};
}

Result<void> Wal::sync() {
  KV_TRY(flush());
  if (auto synced = file_->sync_data(); !synced) return std::unexpected(io(synced.error()));
  return {};
}

Result<void> Wal::roll() {
  // Empties buf_ into the old segment first; frames left in it would otherwise land in the new
  // file.
  KV_TRY(sync());
  seq_++;
  posfile::FileRef next = KV_TRY(create_segment(*fs_, dir_, seq_));
  file_ = std::move(next);
  file_pos_ = 0;
  bytes_ = 0;
  return {};
}

namespace {

// Copies a segment into the archive and flushes the copy.
Result<void> copy_segment(posfile::FileSystem& fs, const std::filesystem::path& from,
                          const std::filesystem::path& to) {
  auto bytes = posfile::read_file(fs, from);
  if (!bytes) return std::unexpected(io(bytes.error()));
  // Truncates, so that a longer leftover copy cannot leave old bytes behind the new ones.
  auto target = fs.open(to, posfile::OpenOptions::create_truncate(0666));
  if (!target) return std::unexpected(io(target.error()));
  if (auto w = posfile::write_all_at(**target, *bytes, 0); !w)
    return std::unexpected(io(w.error()));
  // The caller deletes the source after this returns, so the copy must be on disk by then.
  if (auto s = (*target)->sync_all(); !s) return std::unexpected(io(s.error()));
  return {};
}

void log_archive_failure(const std::filesystem::path& dir, std::uint64_t seq,
                         const TsdbError& error) {
  kvoril_types::slog::server_log(fmt::format(
      "kvoril: TS WAL archive failed for {} segment {}: {} — segment retained (point-in-time "
      "recovery needs it)",
      dir.string(), seq, error.to_string()));
}

}  // namespace

Result<void> Wal::truncate_before(posfile::FileSystem& fs, const std::filesystem::path& dir,
                                  std::uint64_t limit,
                                  const std::optional<std::filesystem::path>& archive) {
  std::vector<std::uint64_t> seqs = KV_TRY(segment_seqs(fs, dir));
  for (std::uint64_t seq : seqs) {
    // The list is ascending, so the first segment at or above limit ends the work: with segments
    // 1, 2 and 5 and limit 5, 1 and 2 go.
    if (seq >= limit) break;
    std::filesystem::path segment = dir / segment_name(seq);
    if (archive) {
      if (auto made = posfile::create_dir_all_durably(fs, *archive, 0777); !made) {
        log_archive_failure(dir, seq, io(made.error()));
        // A segment that could not be archived stays in place and a later call tries it again,
        // while the loop goes on to the next one.
        continue;
      }
      std::filesystem::path target = *archive / segment_name(seq);
      (void)fs.remove_file(target);
      // A link fails if the target name exists, hence the removal before it, or if the archive is
      // on another file system, hence the copy.
      if (!fs.hard_link(segment, target)) {
        if (auto copied = copy_segment(fs, segment, target); !copied) {
          log_archive_failure(dir, seq, copied.error());
          continue;
        }
      }
      (void)fs.sync_dir(*archive);
    }
    if (auto removed = fs.remove_file(segment); !removed)
      return std::unexpected(io(removed.error()));
  }
  // One sync covers all the removals; before it, a crash may bring deleted segments back.
  if (auto synced = fs.sync_dir(dir); !synced) return std::unexpected(io(synced.error()));
  return {};
}

std::vector<std::pair<std::uint64_t, std::filesystem::path>> Wal::archived_segments(
    posfile::FileSystem& fs, const std::filesystem::path& archive) {
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> out;
  auto names = fs.list_dir(archive);
  // An archive that cannot be listed, for instance because it does not exist yet, counts as empty.
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!base::is_valid_utf8(name)) continue;
    // Keeps the name as found, since "7.wal" and "00000007.wal" both parse to 7 and a rebuilt path
    // could miss the file.
    if (auto seq = parse_segment_name(name)) out.emplace_back(*seq, archive / name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Works as far as it can: a file that cannot be examined or removed is left for a later sweep and
// not counted. A hard-linked segment shares its original's modification time, so its age runs from
// the last write, while a copy's runs from the copying.
std::uint64_t Wal::sweep_archive(posfile::FileSystem& fs, const std::filesystem::path& archive,
                                 std::int64_t cutoff_ms) {
  std::uint64_t removed = 0;
  for (const auto& [seq, path] : archived_segments(fs, archive)) {
    auto st = fs.stat(path);
    if (!st || st->mtime_ns < 0) continue;
    std::int64_t mtime_ms = st->mtime_ns / 1'000'000;
    // The comparison is strict: a file of 1'999'999 ns counts as 1 ms, so cutoff 2 removes it and
    // cutoff 1 keeps it.
    if (mtime_ms < cutoff_ms && fs.remove_file(path)) removed++;
  }
  return removed;
}

}  // namespace kvoril_tsdb::wal
