/*
 * Encodes, validates and reads stamps files, and runs forward and reverse stamp scans over a
 * table. load_stamps() rebuilds block offsets from the stored lengths, and read_stamp_block() uses
 * them to read, open and decompress one block. Both iterators fetch blocks through
 * load_stamps_block() and parse them with decode_at(), on a source chosen once at construction.
 * advance() leaves a view into the iterator's own block in current_, while next() returns a copy
 * that outlives it.
 */
#include "kvoril_storage/stamps_sidecar.h"

#include <cstring>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_storage/compress.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::sstable {

std::filesystem::path stamps_path(const std::filesystem::path& table_path) {
  std::filesystem::path p = table_path;
  // Appends to the whole file name instead of replacing the extension: "a/7.sst" gives
  // "a/7.sst.stamps".
  p += ".stamps";
  return p;
}

std::optional<StampsIndex> load_stamps(posfile::FileSystem& fs,
                                       const std::filesystem::path& table_path,
                                       std::uint64_t block_count) {
  auto file = fs.open(stamps_path(table_path), posfile::OpenOptions::read_only());
  if (!file) return std::nullopt;
  auto size = (*file)->len();
  if (!size || *size < kStampsTrailerBytes) return std::nullopt;
  std::uint8_t trailer[kStampsTrailerBytes];
  if (!posfile::read_exact_at(**file, trailer, *size - kStampsTrailerBytes)) return std::nullopt;
  std::uint64_t count = get_u64_le(trailer);
  if (count != block_count || get_u64_le(trailer + 8) != kStampsMagic) return std::nullopt;
  std::uint64_t room = *size - kStampsTrailerBytes;
  // Bounds the count before it is multiplied: otherwise 8 * count could wrap, the subtraction
  // below could underflow, and the buffer could be huge. With 100 bytes of room, at most 12 blocks
  // pass.
  if (count > room / 8) return std::nullopt;
  std::uint64_t index_start = room - 8 * count;
  Bytes index(8 * count);
  if (!posfile::read_exact_at(**file, index, index_start)) return std::nullopt;

  StampsIndex out;
  out.blocks.reserve(count);
  // Offsets are not stored, only summed from the lengths. In a 1000-byte file with three blocks,
  // room is 984 and index_start 960, so the lengths must add up to exactly 960.
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    StampBlockMeta meta{offset, get_u32_le(&index[8 * i]), get_u32_le(&index[8 * i + 4])};
    offset += meta.stored_len;
    if (offset > index_start) return std::nullopt;
    out.blocks.push_back(meta);
  }
  if (offset != index_start) return std::nullopt;
  out.file = std::move(*file);
  return out;
}

void encode_stamp_entry(Bytes& out, ByteView key, Hlc stamp, bool live) {
  std::size_t at = out.size();
  out.resize(at + kEntryOverhead + key.size());
  std::uint8_t* p = out.data() + at;
  put_u32_le(p, static_cast<std::uint32_t>(key.size()));
  p += 4;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  stamp.encode_to(std::span<std::uint8_t, kStampBytes>(p, kStampBytes));
  p[kStampBytes] = live ? kOpValue : kOpTombstone;
}

Result<StampView> decode_stamp_entry(ByteView block, std::size_t pos) {
  std::size_t size = block.size();
  // The first test keeps size - pos from wrapping. A 4-byte key then needs 17 more bytes after its
  // length, so such an entry at 0 ends at 21.
  if (pos > size || size - pos < 4) return std::unexpected(corruption(kUnexpectedEnd));
  std::uint64_t klen = get_u32_le(block.data() + pos);
  std::size_t key_at = pos + 4;
  if (size - key_at < klen + kStampBytes + 1) return std::unexpected(corruption(kUnexpectedEnd));
  std::size_t stamp_at = key_at + klen;
  std::uint8_t flag = block[stamp_at + kStampBytes];
  if (flag != kOpValue && flag != kOpTombstone) return std::unexpected(corruption(kUnknownOp));
  Hlc stamp = Hlc::from_bytes(
      std::span<const std::uint8_t, kStampBytes>(block.data() + stamp_at, kStampBytes));
  return StampView{block.subspan(key_at, klen), stamp, flag == kOpValue,
                   stamp_at + kStampBytes + 1};
}

Bytes encode_stamps_trailer(const std::vector<StampBlockMeta>& blocks) {
  Bytes out;
  out.reserve(8 * blocks.size() + kStampsTrailerBytes);
  for (const auto& b : blocks) {
    append_u32_le(out, b.stored_len);
    append_u32_le(out, b.raw_len);
  }
  append_u64_le(out, blocks.size());
  append_u64_le(out, kStampsMagic);
  return out;
}

Result<Bytes> SsTable::read_stamp_block(std::size_t index) const {
  if (!stamps_) base::stop_thread("sidecar present");
  const StampBlockMeta& meta = stamps_->blocks.at(index);
  Bytes stored(meta.stored_len);
  KV_TRY(posfile::read_exact_at(*stamps_->file, stored, meta.offset));
  // Kind and offset must equal those used when write_stamps_block() sealed the block, and opening
  // has to precede decompression.
  if (dek_) stored = KV_TRY(dek_->open_in(crypto::kKindStamps, meta.offset, stored));
  if (codec_ == compress::kCodecNone) return stored;
  return compress::decompress(codec_, stored, meta.raw_len);
}

namespace {

// One block for a stamp scan: the sidecar's when there is one, else the data block.
Result<Bytes> load_stamps_block(const SsTable& table, bool from_sidecar, std::size_t i) {
  if (from_sidecar) return table.read_stamp_block(i);
  return table.read_block(table.blocks()[i]);
}

Result<StampView> decode_at(bool from_sidecar, ByteView block, std::size_t pos) {
  return from_sidecar ? decode_stamp_entry(block, pos) : decode_entry_stamp(block, pos);
}

StampEntry owned(const StampView& v) {
  return StampEntry{Bytes(v.key.begin(), v.key.end()), v.stamp, v.live};
}

}  // namespace

// has_stamps() is asked through table_ because the parameter has already been moved from; table_
// must therefore stay the first member.
StampsIter::StampsIter(std::shared_ptr<const SsTable> table, std::size_t start_block)
    : table_(std::move(table)), next_block_(start_block), from_sidecar_(table_->has_stamps()) {}

Result<bool> StampsIter::advance() {
  std::size_t count = table_->blocks().size();
  // A loop, not a single test, so that blocks without entries are passed over.
  while (pos_ >= block_.size()) {
    if (next_block_ >= count) {
      block_.clear();
      pos_ = 0;
      return false;
    }
    auto loaded = load_stamps_block(*table_, from_sidecar_, next_block_);
    if (!loaded) {
      block_.clear();
      pos_ = 0;
      // Jumping to the end makes the next call return false, so the error is reported once and the
      // scan does not resume past it.
      next_block_ = count;
      return std::unexpected(std::move(loaded).error());
    }
    block_ = std::move(*loaded);
    next_block_++;
    pos_ = 0;
  }
  auto v = decode_at(from_sidecar_, block_, pos_);
  if (!v) {
    block_.clear();
    pos_ = 0;
    next_block_ = count;
    return std::unexpected(std::move(v).error());
  }
  // The key is a view into block_, valid only until a later call replaces or clears that block.
  current_ = *v;
  pos_ = v->next;
  return true;
}

std::optional<Result<StampEntry>> StampsIter::next() {
  auto more = advance();
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return std::nullopt;
  return owned(current_);
}

StampsRevIter::StampsRevIter(std::shared_ptr<const SsTable> table,
                             std::optional<std::size_t> end_block, std::optional<Bytes> upper)
    : table_(std::move(table)),
      block_index_(std::min(end_block.value_or(table_->blocks().size()), table_->blocks().size())),
      from_sidecar_(table_->has_stamps()),
      upper_(std::move(upper)) {}

// Entries can only be parsed forwards, so a whole block is decoded into pending_ and then handed
// out from the back. The loop moves on to lower blocks when the bound leaves nothing of one.
Result<bool> StampsRevIter::advance() {
  while (pending_.empty()) {
    if (block_index_ == 0) {
      block_.clear();
      return false;
    }
    block_index_--;
    auto fail = [&](StorageError e) -> Result<bool> {
      pending_.clear();
      block_.clear();
      block_index_ = 0;
      return std::unexpected(std::move(e));
    };
    auto loaded = load_stamps_block(*table_, from_sidecar_, block_index_);
    if (!loaded) return fail(std::move(loaded).error());
    // Replaced only while pending_ is empty, since its views point into the old block.
    block_ = std::move(*loaded);
    for (std::size_t pos = 0; pos < block_.size();) {
      auto v = decode_at(from_sidecar_, block_, pos);
      if (!v) return fail(std::move(v).error());
      pos = v->next;
      // Skips without stopping, so the rest of the block is still decoded and damage above the
      // bound is reported too. With upper k5, a block of k4, k5, k6 leaves only k4.
      if (upper_ && compare_bytes(v->key, *upper_) >= 0) continue;
      pending_.push_back(*v);
    }
  }
  current_ = pending_.back();
  pending_.pop_back();
  return true;
}

std::optional<Result<StampEntry>> StampsRevIter::next() {
  auto more = advance();
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return std::nullopt;
  return owned(current_);
}

}  // namespace kvoril_storage::sstable
