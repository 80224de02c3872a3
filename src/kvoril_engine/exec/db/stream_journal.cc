/*
 * Turns a statement's writes and stamps into record bytes and back, and keeps the fixed-size file
 * those records are appended to. encode_stream_record builds a body, append frames it with length,
 * generation and CRC-32 and flushes it, and parse_stream_journal walks the same frames and hands
 * each body to decode_stream_record. The append side works from the generation and offsets held in
 * memory and does not load them from the file. An object's first append therefore resets the
 * journal if nothing has yet, so records left by an earlier process have to be parsed and applied
 * before that.
 */
#include "kvoril_engine/exec/db/stream_journal.h"

#include <random>

#include "base/crc32.h"
#include "base/result.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_types/codec.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {
namespace {

namespace posfile = kvoril_storage::posfile;
using Bytes = std::vector<std::uint8_t>;
using kvoril_types::value::Value;

template <class T>
void sj_put(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class T>
T sj_get(std::span<const std::uint8_t> bytes, std::size_t at) {
  T v = 0;
  // Widened to T before the shift: a plain byte would be promoted to int, too narrow for the
  // shifts of up to 56 a u64 needs. The range is not checked here, so callers make sure that
  // sizeof(T) bytes follow `at`.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{bytes[at + i]} << (8 * i));
  return v;
}

void sj_put_sized(Bytes& out, std::span<const std::uint8_t> b) {
  sj_put<std::uint32_t>(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// Reads below the end of `bytes` only; every read past it fails.
struct SjCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  template <class T>
  std::optional<T> num() {
    // pos never passes bytes.size(), so this subtraction cannot wrap.
    if (bytes.size() - pos < sizeof(T)) return std::nullopt;
    T v = sj_get<T>(bytes, pos);
    pos += sizeof(T);
    return v;
  }
  std::optional<std::span<const std::uint8_t>> sized() {
    auto n = num<std::uint32_t>();
    // The length is compared with what is left instead of being added to pos, so a huge one read
    // from a short body simply fails.
    if (!n || bytes.size() - pos < *n) return std::nullopt;
    auto s = bytes.subspan(pos, *n);
    pos += *n;
    return s;
  }
};

Bytes sj_header(std::uint64_t generation) {
  Bytes h(std::begin(kStreamJournalMagic), std::end(kStreamJournalMagic));
  sj_put(h, generation);
  // The hash is computed before its own bytes are appended, so it covers the 6 magic and 8
  // generation bytes; the result is 22 bytes long.
  sj_put(h, fnv1a64(h));
  return h;
}

std::optional<std::uint64_t> sj_generation(std::span<const std::uint8_t> bytes) {
  // Only 22 bytes are read here, but the full 4096 are required: parse_stream_journal starts at
  // that offset and subtracts it from the size.
  if (bytes.size() < kStreamJournalHeader) return std::nullopt;
  if (!std::equal(std::begin(kStreamJournalMagic), std::end(kStreamJournalMagic), bytes.begin())) {
    return std::nullopt;
  }
  if (fnv1a64(bytes.first(14)) != sj_get<std::uint64_t>(bytes, 14)) return std::nullopt;
  return sj_get<std::uint64_t>(bytes, 6);
}

}  // namespace

Bytes encode_stream_record(const StreamRecord& record) {
  Bytes out;
  sj_put<std::uint32_t>(out, static_cast<std::uint32_t>(record.writes.size()));
  for (const auto& [at, doc] : record.writes) {
    const auto& [table, key] = at;
    sj_put_sized(out, std::span(reinterpret_cast<const std::uint8_t*>(table.data()), table.size()));
    sj_put_sized(out, key);
    // Throws std::out_of_range if a write has no stamp.
    const kvoril_storage::Hlc stamp = record.stamps.at(at);
    sj_put(out, stamp.physical);
    sj_put(out, stamp.logical);
    out.push_back(doc ? 1 : 0);
    if (doc) sj_put_sized(out, Value::encode_document(*doc));
  }
  return out;
}

std::optional<StreamRecord> decode_stream_record(std::span<const std::uint8_t> body) {
  SjCursor c{body};
  auto count = c.num<std::uint32_t>();
  if (!count) return std::nullopt;
  StreamRecord out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto table = c.sized();
    if (!table || !kvoril_types::codec::is_valid_utf8(*table)) return std::nullopt;
    auto key = c.sized();
    auto physical = c.num<std::uint64_t>();
    auto logical = c.num<std::uint32_t>();
    auto flag = c.num<std::uint8_t>();
    // The reads above may run on after one has failed; nothing they return is used unless all four
    // succeeded.
    if (!key || !physical || !logical || !flag) return std::nullopt;
    std::optional<Document> doc;
    if (*flag != 0) {
      auto bytes = c.sized();
      if (!bytes) return std::nullopt;
      auto v = Value::decode(*bytes);
      if (!v || !v->get_document()) return std::nullopt;
      doc = std::move(*v->get_document());
    }
    TxnKey at{std::string(reinterpret_cast<const char*>(table->data()), table->size()),
              Bytes(key->begin(), key->end())};
    // The key is copied here and moved only on the next line. If a body names a key twice, the
    // later entry wins in both maps, so a write keeps the stamp it came with.
    out.stamps.insert_or_assign(at, kvoril_storage::Hlc{*physical, *logical});
    out.writes.insert_or_assign(std::move(at), std::move(doc));
  }
  return out;
}

std::vector<StreamRecord> parse_stream_journal(std::span<const std::uint8_t> bytes) {
  std::vector<StreamRecord> out;
  const auto generation = sj_generation(bytes);
  if (!generation) return out;
  std::size_t pos = kStreamJournalHeader;
  while (bytes.size() - pos >= kRecordOverhead) {
    const std::uint32_t n = sj_get<std::uint32_t>(bytes, pos);
    // Space still zeroed, or zeroed again by retract_last, reads as length 0 and ends the walk.
    if (n == 0 || bytes.size() - pos - kRecordOverhead < n) break;
    if (sj_get<std::uint64_t>(bytes, pos + 4) != *generation) break;
    // Length and generation take 12 bytes. With n = 100 the checksum covers 112 bytes, sits at pos
    // + 112, and the next record starts at pos + 116.
    const auto sealed = bytes.subspan(pos, 12 + std::size_t{n});
    if (base::Crc32::of(sealed) != sj_get<std::uint32_t>(bytes, pos + 12 + n)) break;
    auto record = decode_stream_record(sealed.subspan(12));
    if (!record) break;
    out.push_back(std::move(*record));
    pos += kRecordOverhead + n;
  }
  return out;
}

EResult<void> StreamJournal::ensure_open() {
  if (file_) return {};
  const auto path = dir_ / kStreamJournalName;
  auto file = fs_.open(path, posfile::OpenOptions::read_write_create(0600));
  if (!file) return std::unexpected(io_error_of(file.error()));
  auto len = (*file)->len();
  if (!len) return std::unexpected(io_error_of(len.error()));
  if (*len < kStreamJournalBytes) {
    // Written, not just sized: a record then overwrites allocated blocks.
    const Bytes zeros(1u << 16, 0);
    // Starts at the current length, so bytes already in the file are kept and only the missing
    // tail is filled.
    for (std::uint64_t at = *len; at < kStreamJournalBytes; at += zeros.size()) {
      const std::size_t n = std::min<std::uint64_t>(zeros.size(), kStreamJournalBytes - at);
      if (auto w = posfile::write_all_at(**file, std::span(zeros).first(n), at); !w) {
        return std::unexpected(io_error_of(w.error()));
      }
    }
    if (auto s = (*file)->sync_all(); !s) return std::unexpected(io_error_of(s.error()));
    // The directory is synced too, since syncing a file does not by itself make its new name
    // durable.
    if (auto d = fs_.sync_dir(dir_); !d) return std::unexpected(io_error_of(d.error()));
  }
  file_ = std::move(*file);
  return {};
}

// Does not check for space: the caller asks has_room first and resets the journal if the body does
// not fit.
EResult<void> StreamJournal::append(std::span<const std::uint8_t> body) {
  if (file_ == nullptr || generation_ == 0) KV_TRY(reset());
  Bytes record;
  record.reserve(body.size() + kRecordOverhead);
  sj_put<std::uint32_t>(record, static_cast<std::uint32_t>(body.size()));
  sj_put(record, generation_);
  record.insert(record.end(), body.begin(), body.end());
  sj_put(record, base::Crc32::of(record));
  auto written = posfile::write_all_at(*file_, record, offset_);
  if (written) written = file_->sync_data();
  if (!written) {
    // The statement fails: a record that might still surface after a crash must not stay.
    last_start_ = offset_;
    // Moves the end past the failed record so that retract_last zeroes its whole range; the offset
    // is then put back whether or not that worked.
    offset_ += record.size();
    (void)retract_last();
    offset_ = last_start_;
    return std::unexpected(io_error_of(written.error()));
  }
  last_start_ = offset_;
  offset_ += record.size();
  return {};
}

EResult<void> StreamJournal::retract_last() {
  // Moving the offset alone would leave a valid record in the file for the next open to replay.
  // Only the newest record can be taken back: afterwards both offsets are equal, and a second call
  // covers zero bytes.
  const Bytes zeros(offset_ - last_start_, 0);
  auto w = posfile::write_all_at(*file_, zeros, last_start_);
  if (w) w = file_->sync_data();
  if (!w) return std::unexpected(io_error_of(w.error()));
  offset_ = last_start_;
  return {};
}

EResult<void> StreamJournal::reset() {
  KV_TRY(ensure_open());
  // Drawn afresh from the system each time: a generator state copied into a forked process
  // would hand it the generation of records already in the file.
  std::random_device device;
  std::uint64_t next = 0;
  // 0 is reserved for "no usable generation", which append checks, and repeating the current value
  // would keep the old records live.
  while (next == 0 || next == generation_) {
    next = (std::uint64_t{device()} << 32) ^ device();
  }
  // Only the header is rewritten. Old records stay in place but no longer match its generation.
  auto w = posfile::write_all_at(*file_, sj_header(next), 0);
  if (w) w = file_->sync_data();
  if (!w) {
    // The header on disk is unknown now: appends wait for a reset that succeeds.
    generation_ = 0;
    return std::unexpected(io_error_of(w.error()));
  }
  generation_ = next;
  offset_ = last_start_ = kStreamJournalHeader;
  return {};
}

}  // namespace kvoril_engine::exec
