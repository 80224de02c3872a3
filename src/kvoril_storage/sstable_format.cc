/*
 * Converts table entries, the block index and the footer to little-endian bytes and back. The
 * encoders append to a caller's vector or build a new one, and keep no state between calls. The
 * entry and index decoders compare each length they read with the bytes that remain before using
 * it, and report a mismatch as corruption. Decoded entries borrow the block they came from, so it
 * must outlive them, and a scan moves on by passing the returned next offset as the following
 * position.
 */
#include "kvoril_storage/sstable_format.h"

#include <algorithm>
#include <cstring>

namespace kvoril_storage::sstable {
namespace {

// The fixed-size span checks nothing at run time, so callers must first have proved that
// kStampBytes bytes are readable at p.
Hlc stamp_at(const std::uint8_t* p) {
  return Hlc::from_bytes(std::span<const std::uint8_t, kStampBytes>(p, kStampBytes));
}

}  // namespace

void append_u32_le(Bytes& out, std::uint32_t v) {
  std::size_t at = out.size();
  // Resizing may move the buffer, so the write position is kept as an offset and the pointer is
  // taken afterwards.
  out.resize(at + 4);
  put_u32_le(out.data() + at, v);
}

void append_u64_le(Bytes& out, std::uint64_t v) {
  std::size_t at = out.size();
  out.resize(at + 8);
  put_u64_le(out.data() + at, v);
}

StorageError corruption(const char* detail) { return StorageError::corruption(0, detail); }

// The full size is reserved in one resize, so p stays valid throughout. A 3-byte key with a 5-byte
// value takes 17 + 3 + 4 + 5 = 29 bytes, its tombstone 20. Key and value must not point into out,
// which the resize may move.
void encode_entry(Bytes& out, ByteView key, Hlc stamp, std::optional<ByteView> value) {
  std::size_t need = kEntryOverhead + key.size() + (value ? 4 + value->size() : 0);
  std::size_t at = out.size();
  out.resize(at + need);
  std::uint8_t* p = out.data() + at;
  put_u32_le(p, static_cast<std::uint32_t>(key.size()));
  p += 4;
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  stamp.encode_to(std::span<std::uint8_t, kStampBytes>(p, kStampBytes));
  p += kStampBytes;
  *p++ = value ? kOpValue : kOpTombstone;
  // An empty value still gets a length of 0, which keeps it distinct from a tombstone.
  if (value) {
    put_u32_le(p, static_cast<std::uint32_t>(value->size()));
    p += 4;
    if (!value->empty()) std::memcpy(p, value->data(), value->size());
  }
}

Result<StampView> decode_entry_stamp(ByteView block, std::size_t pos) {
  std::size_t size = block.size();
  // The order matters: with pos past size the unsigned subtraction would wrap and pass the check.
  if (pos > size || size - pos < 4) return std::unexpected(corruption(kUnexpectedEnd));
  std::uint64_t klen = get_u32_le(block.data() + pos);
  std::size_t key_at = pos + 4;
  // This one check covers key, stamp and op. With pos 0 and klen 3, the stamp starts at 7, the op
  // is at 19 and next is 20.
  if (size - key_at < klen + kStampBytes + 1) return std::unexpected(corruption(kUnexpectedEnd));
  std::size_t stamp_at_pos = key_at + klen;
  std::uint8_t op = block[stamp_at_pos + kStampBytes];
  std::size_t next = stamp_at_pos + kStampBytes + 1;
  if (op == kOpValue) {
    if (size - next < 4) return std::unexpected(corruption(kUnexpectedEnd));
    std::uint64_t vlen = get_u32_le(block.data() + next);
    next += 4;
    if (size - next < vlen) return std::unexpected(corruption(kUnexpectedEnd));
    next += vlen;
  } else if (op != kOpTombstone) {
    return std::unexpected(corruption(kUnknownOp));
  }
  return StampView{block.subspan(key_at, klen), stamp_at(block.data() + stamp_at_pos),
                   op == kOpValue, next};
}

const char* decode_entry_into(ByteView block, std::size_t pos, EntryView& out) {
  std::size_t size = block.size();
  if (pos > size || size - pos < 4) return kUnexpectedEnd;
  std::uint64_t klen = get_u32_le(block.data() + pos);
  std::size_t key_at = pos + 4;
  if (size - key_at < klen + kStampBytes + 1) return kUnexpectedEnd;
  std::size_t stamp_pos = key_at + klen;
  std::uint8_t op = block[stamp_pos + kStampBytes];
  std::size_t next = stamp_pos + kStampBytes + 1;
  out.key = block.subspan(key_at, klen);
  out.stamp = stamp_at(block.data() + stamp_pos);
  if (op == kOpValue) {
    if (size - next < 4) return kUnexpectedEnd;
    std::uint64_t vlen = get_u32_le(block.data() + next);
    next += 4;
    if (size - next < vlen) return kUnexpectedEnd;
    out.value = block.subspan(next, vlen);
    out.value_offset = next;
    next += vlen;
  } else if (op == kOpTombstone) {
    // A scan reuses out, so a value left from the previous entry would make this tombstone look
    // live.
    out.value.reset();
    out.value_offset = 0;
  } else {
    return kUnknownOp;
  }
  out.next = next;
  return nullptr;
}

Result<EntryView> decode_entry(ByteView block, std::size_t pos) {
  EntryView view;
  if (const char* fault = decode_entry_into(block, pos, view)) {
    return std::unexpected(corruption(fault));
  }
  return view;
}

Bytes encode_block_index(const std::vector<BlockMeta>& blocks) {
  std::size_t size = 8;
  for (const auto& b : blocks) size += kMinBlockMetaBytes + b.first_key.size();
  Bytes out;
  out.reserve(size);
  append_u64_le(out, blocks.size());
  for (const auto& b : blocks) {
    append_u32_le(out, static_cast<std::uint32_t>(b.first_key.size()));
    out.insert(out.end(), b.first_key.begin(), b.first_key.end());
    append_u64_le(out, b.offset);
    append_u32_le(out, b.stored_len);
    append_u32_le(out, b.raw_len);
  }
  return out;
}

Result<std::vector<BlockMeta>> parse_block_index(ByteView section) {
  if (section.size() < 8) return std::unexpected(corruption(kUnexpectedEnd));
  std::uint64_t count = get_u64_le(section.data());
  std::size_t pos = 8;
  std::vector<BlockMeta> blocks;
  // A 48-byte section has room for at most (48 - 8) / 20 = 2 entries, so a damaged huge count
  // reserves 2 and the loop then fails on the missing bytes.
  blocks.reserve(std::min<std::uint64_t>(count, (section.size() - pos) / kMinBlockMetaBytes));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (section.size() - pos < 4) return std::unexpected(corruption(kUnexpectedEnd));
    std::uint64_t klen = get_u32_le(section.data() + pos);
    pos += 4;
    // The 16 covers offset, stored_len and raw_len, so the three reads below need no checks of
    // their own.
    if (section.size() - pos < klen + 16) return std::unexpected(corruption(kUnexpectedEnd));
    BlockMeta meta;
    meta.first_key.assign(section.begin() + pos, section.begin() + pos + klen);
    pos += klen;
    meta.offset = get_u64_le(section.data() + pos);
    meta.stored_len = get_u32_le(section.data() + pos + 8);
    meta.raw_len = get_u32_le(section.data() + pos + 12);
    pos += 16;
    blocks.push_back(std::move(meta));
  }
  return blocks;
}

Bytes encode_footer(const Footer& footer) {
  Bytes out;
  out.reserve(kEncryptedFooterBytes);
  append_u64_le(out, footer.index_offset);
  append_u64_le(out, footer.bloom_offset);
  append_u64_le(out, footer.entry_count);
  append_u64_le(out, footer.codec);
  // dek_off alone selects the layout. The magic goes last in both, so a reader can take the final
  // 8 bytes first and learn the footer's size from them.
  if (footer.dek_off) {
    append_u64_le(out, *footer.dek_off);
    append_u64_le(out, kEncryptedMagic);
  } else {
    append_u64_le(out, kPlainMagic);
  }
  return out;
}

Footer decode_plain_footer(std::span<const std::uint8_t, kPlainFooterBytes> b) {
  return Footer{get_u64_le(&b[0]), get_u64_le(&b[8]), get_u64_le(&b[16]),
                static_cast<std::uint8_t>(b[24]), std::nullopt};
}

Footer decode_encrypted_footer(std::span<const std::uint8_t, kEncryptedFooterBytes> b) {
  // Byte 24 is the low byte of the codec word after three u64 fields; dek_off follows at 32.
  return Footer{get_u64_le(&b[0]), get_u64_le(&b[8]), get_u64_le(&b[16]),
                static_cast<std::uint8_t>(b[24]), get_u64_le(&b[32])};
}

}  // namespace kvoril_storage::sstable
