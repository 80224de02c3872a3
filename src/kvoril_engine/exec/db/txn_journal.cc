/*
 * Turns the write set of a transaction into one checksummed byte string and back, and keeps that
 * string on disk under a fixed name. Encoding seals the body with a sum that decoding verifies
 * before it reads a single entry, so a torn or altered journal gives nothing rather than part of a
 * transaction. Writing goes through a temporary file, a flush, a rename and a directory flush, in
 * that order. Reading looks at the final name alone, so a leftover temporary file is never taken
 * for a journal.
 */
#include "kvoril_engine/exec/db/txn_journal.h"

#include <cerrno>
#include <system_error>

#include "base/result.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_types/codec.h"

namespace kvoril_engine::exec {
namespace {

namespace posfile = kvoril_storage::posfile;

// Least significant byte first whatever the host order: 258 is written as 02 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads below `end` only; every read past it fails.
struct Reader {
  // The caller keeps pos <= end <= bytes.size(). The unsigned end - pos then cannot wrap, and both
  // reads compare against it instead of adding a length from the file to pos.
  std::span<const std::uint8_t> bytes;
  std::size_t pos;
  std::size_t end;

  std::optional<std::uint32_t> u32() {
    if (end - pos < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes[pos + i]} << (8 * i);
    pos += 4;
    return v;
  }
  // Returns a view into the input, not a copy. Asking for zero bytes succeeds even at the end, so
  // empty names and keys can be read.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (end - pos < n) return std::nullopt;
    auto s = bytes.subspan(pos, n);
    pos += n;
    return s;
  }
};

}  // namespace

// Xor comes before the multiply; swapping them gives a different sum and existing journals would
// no longer decode. Empty input returns the starting value.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::vector<std::uint8_t> encode_txn_journal(const TxnBuffer& writes) {
  std::vector<std::uint8_t> out(std::begin(kJournalMagic), std::end(kJournalMagic));
  put_u32(out, static_cast<std::uint32_t>(writes.size()));
  for (const auto& [key, doc] : writes) {
    put_u32(out, static_cast<std::uint32_t>(key.first.size()));
    out.insert(out.end(), key.first.begin(), key.first.end());
    put_u32(out, static_cast<std::uint32_t>(key.second.size()));
    out.insert(out.end(), key.second.begin(), key.second.end());
    // A delete ends at its flag with no length after it: table "a" with a two-byte key takes
    // 4+1+4+2+1 = 12 bytes.
    if (!doc) {
      out.push_back(0);
      continue;
    }
    out.push_back(1);
    auto encoded = kvoril_types::value::Value::encode_document(*doc);
    put_u32(out, static_cast<std::uint32_t>(encoded.size()));
    out.insert(out.end(), encoded.begin(), encoded.end());
  }
  // Summed before the eight bytes are appended, so the sum covers the magic and the count but not
  // itself.
  std::uint64_t sum = fnv1a64(out);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  return out;
}

std::optional<TxnBuffer> decode_txn_journal(std::span<const std::uint8_t> bytes) {
  // 18 is 6 for the magic, 4 for the count and 8 for the sum; below that the subtraction for body
  // could wrap.
  if (bytes.size() < kJournalMinBytes) return std::nullopt;
  if (!std::equal(std::begin(kJournalMagic), std::end(kJournalMagic), bytes.begin())) {
    return std::nullopt;
  }
  const std::size_t body = bytes.size() - 8;
  std::uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) stored |= std::uint64_t{bytes[body + i]} << (8 * i);
  if (fnv1a64(bytes.first(body)) != stored) return std::nullopt;
  // Starts behind the magic and stops at the sum, so no entry can reach into the checksum bytes.
  Reader r{bytes, 6, body};
  auto count = r.u32();
  if (!count) return std::nullopt;
  TxnBuffer out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto tlen = r.u32();
    if (!tlen) return std::nullopt;
    auto table = r.take(*tlen);
    if (!table || !kvoril_types::codec::is_valid_utf8(*table)) return std::nullopt;
    auto klen = r.u32();
    if (!klen) return std::nullopt;
    auto key = r.take(*klen);
    if (!key) return std::nullopt;
    auto flag = r.take(1);
    if (!flag) return std::nullopt;
    std::optional<Document> doc;
    if ((*flag)[0] != 0) {
      auto dlen = r.u32();
      if (!dlen) return std::nullopt;
      auto dbytes = r.take(*dlen);
      if (!dbytes) return std::nullopt;
      auto v = kvoril_types::value::Value::decode(*dbytes);
      // A value that decodes but is not a document is refused as well.
      if (!v || !v->get_document()) return std::nullopt;
      doc = std::move(*v->get_document());
    }
    // The spans point into the input, so name and key are copied here. If a key occurs twice, the
    // later entry wins.
    out.insert_or_assign(
        TxnKey{std::string(reinterpret_cast<const char*>(table->data()), table->size()),
               std::vector<std::uint8_t>(key->begin(), key->end())},
        std::move(doc));
  }
  return out;
}

std::expected<void, EngineError> write_txn_journal(posfile::FileSystem& fs,
                                                   const std::filesystem::path& data_dir,
                                                   const TxnBuffer& writes) {
  const auto path = data_dir / kJournalName;
  const auto tmp = data_dir / kJournalTempName;
  auto bytes = encode_txn_journal(writes);
  // Truncation clears whatever an interrupted earlier write left under the temporary name.
  auto file = fs.open(tmp, posfile::OpenOptions::create_truncate());
  if (!file) return std::unexpected(io_error_of(file.error()));
  if (auto w = posfile::write_all_at(**file, bytes, 0); !w) {
    return std::unexpected(io_error_of(w.error()));
  }
  // The contents must be durable before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (auto s = (*file)->sync_all(); !s) return std::unexpected(io_error_of(s.error()));
  file->reset();
  if (auto r = fs.rename(tmp, path); !r) return std::unexpected(io_error_of(r.error()));
  if (auto d = fs.sync_dir(data_dir); !d) {
    // The commit fails: a journal that might still surface after a crash must not stay, or the
    // next open would apply a transaction reported as failed.
    (void)fs.remove_file(path);
    (void)fs.sync_dir(data_dir);
    return std::unexpected(io_error_of(d.error()));
  }
  return {};
}

std::optional<TxnBuffer> read_txn_journal(posfile::FileSystem& fs,
                                          const std::filesystem::path& data_dir) {
  auto bytes = posfile::read_file(fs, data_dir / kJournalName);
  if (!bytes) return std::nullopt;
  return decode_txn_journal(*bytes);
}

std::expected<void, EngineError> remove_txn_journal(posfile::FileSystem& fs,
                                                    const std::filesystem::path& data_dir) {
  // An absent file still goes on to the directory flush, so calling again after a failed flush can
  // make the earlier removal durable.
  if (auto r = fs.remove_file(data_dir / kJournalName); !r && !is_not_found(r.error())) {
    return std::unexpected(io_error_of(r.error()));
  }
  if (auto d = fs.sync_dir(data_dir); !d) return std::unexpected(io_error_of(d.error()));
  return {};
}

}  // namespace kvoril_engine::exec
