#include <algorithm>
#include <cstring>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_storage/compress.h"
#include "kvoril_storage/rewrap.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::sstable {
namespace {

using posfile::FileRef;

std::unexpected<StorageError> corrupt(const char* detail) {
  return std::unexpected(corruption(detail));
}

constexpr const char* kIndexAuth = "sealed index fails authentication under the correct key";
constexpr const char* kBloomAuth = "sealed bloom fails authentication under the correct key";
constexpr const char* kNoKeyfile = "SSTable is encrypted but no keyfile is configured";

// The most raw bytes a block's stored form can decode to: the raw length itself for Brotli, at
// most the stored bytes for codec 0 and 255 times them for LZ4.
std::uint64_t max_raw_bytes(std::uint8_t codec, bool sealed, const BlockMeta& b) {
  std::uint64_t stored = b.stored_len;
  if (sealed) stored = stored < crypto::kTagBytes ? 0 : stored - crypto::kTagBytes;
  switch (codec) {
    case compress::kCodecNone:
      return stored;
    case compress::kCodecLz4:
      return std::min<std::uint64_t>(b.raw_len, stored * 255 + 64);
    default:
      return b.raw_len;
  }
}

// Eight bytes of `b` from `at`, big-endian and zero-padded: packed values of two byte strings
// that differ order them as the strings order; equal ones leave the order to the full bytes.
std::uint64_t packed_at(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    v <<= 8;
    if (at + i < b.size()) v |= b[at + i];
  }
  return v;
}

// How many leading blocks have a first key below `key` (or equal to it, `with_equal`): a binary
// search over the packed bytes, looking at full keys only on a tie.
std::size_t blocks_before(const std::vector<BlockMeta>& blocks,
                          const std::vector<std::uint64_t>& prefix, ByteView key,
                          std::uint64_t packed, bool with_equal) {
  std::size_t lo = 0;
  std::size_t n = blocks.size();
  while (n > 0) {
    std::size_t half = n / 2;
    std::size_t mid = lo + half;
    std::uint64_t p = prefix[mid];
    bool before;
    if (p != packed) {
      before = p < packed;
    } else {
      int c = compare_bytes(blocks[mid].first_key, key);
      before = with_equal ? c <= 0 : c < 0;
    }
    if (before) {
      lo = mid + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

Result<Bytes> read_at(posfile::File& file, std::uint64_t offset, std::uint64_t len) {
  Bytes out(len);
  KV_TRY(posfile::read_exact_at(file, out, offset));
  return out;
}

}  // namespace

BlockCacheRef resolve_cache(const CacheSettings& settings) {
  if (settings.shared) return settings.shared;
  return std::make_shared<BlockCache>(settings.capacity_bytes);
}

SsTable::SsTable(Parts parts)
    : fs_(std::move(parts.fs)),
      path_(std::move(parts.path)),
      file_(std::move(parts.file)),
      file_size_(parts.file_size),
      dek_off_(parts.dek_off),
      blocks_(std::move(parts.blocks)),
      bloom_(std::move(parts.bloom)),
      stamps_(std::move(parts.stamps)),
      cache_(std::move(parts.cache)),
      cache_id_(next_cache_id()),
      entry_count_(parts.entry_count),
      dek_(std::move(parts.dek)),
      has_kek_id_(parts.kek_id.has_value()),
      kek_id_(parts.kek_id.value_or(0)),
      codec_(parts.codec) {
  for (const auto& b : blocks_) data_end_ = std::max(data_end_, b.offset + b.stored_len);
  // Every block lies inside the data region (checked at open, or written here): a mapped block
  // is always inside the mapping.
  if (file_ && data_end_ > 0) mapped_ = file_->map_prefix(data_end_);
  if (!blocks_.empty()) {
    // Sorted keys: what the first and the last share, every one between shares too.
    ByteView lo(blocks_.front().first_key);
    ByteView hi(blocks_.back().first_key);
    std::size_t n = std::min(lo.size(), hi.size());
    while (first_common_ < n && lo[first_common_] == hi[first_common_]) ++first_common_;
    first_prefix_.reserve(blocks_.size());
    for (const auto& b : blocks_) first_prefix_.push_back(packed_at(b.first_key, first_common_));
  }
  if (parts.counts) {
    std::call_once(counts_once_, [&] { counts_ = *parts.counts; });
  }
  if (parts.written) {
    largest_known_ = max_stamp_known_ = true;
    largest_key_ = std::move(parts.largest_key);
    max_stamp_ = parts.max_stamp;
    max_stamp_ready_.store(true, std::memory_order_release);
  }
}

SsTable::~SsTable() {
  if (cache_) cache_->remove_table(cache_id_);
}

Result<SsTableRef> SsTable::open_tuned(posfile::FileSystemRef fs, const std::filesystem::path& path,
                                       const std::optional<crypto::Keyring>& keyring,
                                       const CacheSettings& cache) {
  FileRef file = KV_TRY(fs->open(path, posfile::OpenOptions::read_only()));
  std::uint64_t size = KV_TRY(file->len());
  if (size < kPlainFooterBytes) return corrupt("file shorter than footer");
  std::uint8_t magic_bytes[8];
  KV_TRY(posfile::read_exact_at(*file, magic_bytes, size - 8));
  std::uint64_t magic = get_u64_le(magic_bytes);

  Footer footer;
  std::uint64_t sections_end = 0;
  std::optional<crypto::Dek> dek;
  std::optional<std::uint64_t> kek_id;
  if (magic == kPlainMagic) {
    std::array<std::uint8_t, kPlainFooterBytes> raw;
    KV_TRY(posfile::read_exact_at(*file, raw, size - kPlainFooterBytes));
    footer = decode_plain_footer(raw);
    if (footer.codec > kMaxCodec) return corrupt("unknown codec");
    sections_end = size - kPlainFooterBytes;
  } else if (magic == kEncryptedMagic) {
    if (size < kEncryptedFooterBytes) return corrupt("file shorter than encrypted footer");
    std::array<std::uint8_t, kEncryptedFooterBytes> raw;
    KV_TRY(posfile::read_exact_at(*file, raw, size - kEncryptedFooterBytes));
    footer = decode_encrypted_footer(raw);
    if (footer.codec > kMaxCodec) return corrupt("unknown codec");
    if (!keyring) return std::unexpected(StorageError::crypto(kNoKeyfile));
    std::uint64_t dek_off = *footer.dek_off;
    if (dek_off > size - kEncryptedFooterBytes) return corrupt("dek_off past footer");
    std::uint64_t envelope_len = size - kEncryptedFooterBytes - dek_off;
    if (envelope_len != kLegacyEnvelopeBytes && envelope_len != kEnvelopeBytes) {
      return corrupt("bad wrapped-DEK region length");
    }
    Bytes envelope = KV_TRY(read_at(*file, dek_off, envelope_len));
    ByteView wrapped(envelope);
    if (envelope_len == kEnvelopeBytes) {
      kek_id = get_u64_le(envelope.data());
      wrapped = wrapped.subspan(kKekIdBytes);
    }
    dek.emplace(KV_TRY(keyring->unwrap_dek(kek_id, wrapped)));
    sections_end = dek_off;
  } else {
    return corrupt("bad magic");
  }

  if (footer.index_offset > footer.bloom_offset || footer.bloom_offset > sections_end) {
    return corrupt("inconsistent footer offsets");
  }
  Bytes index =
      KV_TRY(read_at(*file, footer.index_offset, footer.bloom_offset - footer.index_offset));
  Bytes bloom_bytes =
      KV_TRY(read_at(*file, footer.bloom_offset, sections_end - footer.bloom_offset));
  if (dek) {
    auto plain_index = dek->open_in(crypto::kKindData, footer.index_offset, index);
    if (!plain_index) return corrupt(kIndexAuth);
    index = std::move(*plain_index);
    auto plain_bloom = dek->open_in(crypto::kKindData, footer.bloom_offset, bloom_bytes);
    if (!plain_bloom) return corrupt(kBloomAuth);
    bloom_bytes = std::move(*plain_bloom);
  }
  std::vector<BlockMeta> blocks = KV_TRY(parse_block_index(index));
  // A block must lie inside the data region, so that no read is sized by a damaged index.
  for (const auto& b : blocks) {
    if (b.offset > footer.index_offset || b.stored_len > footer.index_offset - b.offset) {
      return corrupt("block index entry past end of data");
    }
  }
  // The entry count sizes the bloom filters of merges over this table: it must not claim more
  // entries than the blocks can hold (every entry takes at least kEntryOverhead raw bytes).
  std::uint64_t raw_capacity = 0;
  for (const auto& b : blocks) raw_capacity += max_raw_bytes(footer.codec, dek.has_value(), b);
  if (footer.entry_count > raw_capacity / kEntryOverhead) {
    return corrupt("entry count exceeds what the blocks hold");
  }
  auto bloom = bloom::Bloom::decode(bloom_bytes);
  if (!bloom) return corrupt("bad bloom block");

  Parts parts;
  parts.stamps = load_stamps(*fs, path, blocks.size());
  parts.fs = std::move(fs);
  parts.path = path;
  parts.file = std::move(file);
  parts.file_size = size;
  parts.dek_off = footer.dek_off;
  parts.blocks = std::move(blocks);
  parts.bloom = std::move(*bloom);
  parts.cache = resolve_cache(cache);
  parts.entry_count = footer.entry_count;
  parts.dek = std::move(dek);
  parts.kek_id = kek_id;
  parts.codec = footer.codec;
  return SsTableRef(new SsTable(std::move(parts)));
}

Result<SsTableRef> SsTable::open_recovering(posfile::FileSystemRef fs,
                                            const std::filesystem::path& path,
                                            const std::optional<crypto::Keyring>& keyring,
                                            const CacheSettings& cache) {
  KV_TRY(apply_pending_rewrap(*fs, path));
  return open_tuned(std::move(fs), path, keyring, cache);
}

Result<Bytes> SsTable::decode_stored(const BlockMeta& meta, ByteView stored) const {
  if (dek_) {
    Bytes plain = KV_TRY(dek_->open_in(crypto::kKindData, meta.offset, stored));
    if (codec_ == compress::kCodecNone) return plain;
    return compress::decompress(codec_, plain, meta.raw_len);
  }
  if (codec_ == compress::kCodecNone) return Bytes(stored.begin(), stored.end());
  return compress::decompress(codec_, stored, meta.raw_len);
}

Result<Bytes> SsTable::read_block(const BlockMeta& meta) const {
  if (is_mapped()) return decode_stored(meta, mapped_block(meta));
  if (codec_ == compress::kCodecNone && !dek_) {
    return read_at(*file_, meta.offset, meta.stored_len);
  }
  // Stored bytes that are only decoded from need no zero fill.
  auto stored = std::make_unique_for_overwrite<std::uint8_t[]>(meta.stored_len);
  KV_TRY(posfile::read_exact_at(*file_, std::span<std::uint8_t>(stored.get(), meta.stored_len),
                                meta.offset));
  return decode_stored(meta, ByteView(stored.get(), meta.stored_len));
}

Result<Block> SsTable::decode_block(const BlockMeta& meta, ByteView stored) const {
  if (dek_) {
    Bytes plain = KV_TRY(dek_->open_in(crypto::kKindData, meta.offset, stored));
    return std::make_shared<const bytes::Buffer>(
        KV_TRY(compress::decompress_buffer(codec_, plain, meta.raw_len)));
  }
  return std::make_shared<const bytes::Buffer>(
      KV_TRY(compress::decompress_buffer(codec_, stored, meta.raw_len)));
}

Result<Block> SsTable::load_block(const BlockMeta& meta) const {
  if (is_mapped()) return decode_block(meta, mapped_block(meta));
  if (codec_ == compress::kCodecNone && !dek_) {
    bytes::Buffer raw(meta.stored_len);
    KV_TRY(posfile::read_exact_at(*file_, std::span<std::uint8_t>(raw.data(), raw.size()),
                                  meta.offset));
    return std::make_shared<const bytes::Buffer>(std::move(raw));
  }
  auto stored = std::make_unique_for_overwrite<std::uint8_t[]>(meta.stored_len);
  KV_TRY(posfile::read_exact_at(*file_, std::span<std::uint8_t>(stored.get(), meta.stored_len),
                                meta.offset));
  return decode_block(meta, ByteView(stored.get(), meta.stored_len));
}

Result<Block> SsTable::read_block_cached(const BlockMeta& meta) const {
  if (Block hit = cache_->get(cache_id_, meta.offset)) return hit;
  Block block = KV_TRY(load_block(meta));
  cache_->insert(cache_id_, meta.offset, block);
  return block;
}

std::pair<int, std::uint64_t> SsTable::search_prefix(ByteView key) const {
  ByteView common(blocks_.front().first_key.data(), first_common_);
  std::size_t n = std::min(key.size(), first_common_);
  int c = n == 0 ? 0 : std::memcmp(key.data(), common.data(), n);
  if (c != 0) return {c < 0 ? -1 : 1, 0};
  // A key that ends inside the shared prefix sorts before every first key.
  if (key.size() < first_common_) return {-1, 0};
  return {0, packed_at(key, first_common_)};
}

std::size_t SsTable::blocks_at_or_below(ByteView key) const {
  if (blocks_.empty()) return 0;
  auto [side, packed] = search_prefix(key);
  if (side != 0) return side < 0 ? 0 : blocks_.size();
  return blocks_before(blocks_, first_prefix_, key, packed, /*with_equal=*/true);
}

std::size_t SsTable::blocks_below(ByteView key) const {
  if (blocks_.empty()) return 0;
  auto [side, packed] = search_prefix(key);
  if (side != 0) return side < 0 ? 0 : blocks_.size();
  return blocks_before(blocks_, first_prefix_, key, packed, /*with_equal=*/false);
}

std::size_t SsTable::block_for(ByteView key) const {
  std::size_t n = blocks_at_or_below(key);
  return n == 0 ? 0 : n - 1;
}

namespace {

// The offset of every entry of a block, or none when an entry is malformed (the lookup then walks
// the block and reports the fault where it meets it).
BlockIndex index_block(ByteView b) {
  // Offsets are gathered in a buffer kept by the thread and copied out at their exact count: a
  // block's hundred-odd entries would otherwise regrow the vector seven times.
  thread_local std::vector<std::uint32_t> offsets;
  offsets.clear();
  for (std::size_t pos = 0; pos < b.size();) {
    if (b.size() - pos < 4) return nullptr;
    std::uint64_t klen = get_u32_le(b.data() + pos);
    std::size_t op_at = pos + 4 + klen + kStampBytes;
    if (b.size() - pos - 4 < klen + kStampBytes + 1) return nullptr;
    std::size_t next = op_at + 1;
    if (b[op_at] == kOpValue) {
      if (b.size() - next < 4) return nullptr;
      std::uint64_t vlen = get_u32_le(b.data() + next);
      if (b.size() - next - 4 < vlen) return nullptr;
      next += 4 + vlen;
    } else if (b[op_at] != kOpTombstone) {
      return nullptr;
    }
    offsets.push_back(static_cast<std::uint32_t>(pos));
    pos = next;
  }
  return std::make_shared<const std::vector<std::uint32_t>>(offsets.begin(), offsets.end());
}

ByteView key_at(ByteView b, std::uint32_t offset) {
  return b.subspan(offset + 4, get_u32_le(b.data() + offset));
}

enum class Stop { Found, Absent, Short };
struct Walked {
  Stop stop;
  std::size_t pos;  // the entry found, or the first entry the prefix does not hold whole
};

// Walks entries from `pos` to the first whose key is not below `key`. In a block's decoded prefix
// (`whole` false) an entry running past the end stops the walk for more bytes; in the whole block
// it is damage.
Result<Walked> walk_to(ByteView b, std::size_t pos, ByteView key, bool whole) {
  auto past_end = [&](const char* detail) -> Result<Walked> {
    if (!whole) return Walked{Stop::Short, pos};
    return corrupt(detail);
  };
  while (pos < b.size()) {
    if (b.size() - pos < 4) return past_end(kUnexpectedEnd);
    std::uint64_t klen = get_u32_le(b.data() + pos);
    std::size_t key_at = pos + 4;
    if (b.size() - key_at < klen) return past_end(kUnexpectedEnd);
    if (b.size() - key_at - klen < kStampBytes + 1) return past_end(kMissingOp);
    std::size_t op_at = key_at + klen + kStampBytes;
    std::uint8_t op = b[op_at];
    std::size_t next = op_at + 1;
    if (op == kOpValue) {
      if (b.size() - next < 4) return past_end(kUnexpectedEnd);
      std::uint64_t vlen = get_u32_le(b.data() + next);
      if (b.size() - next - 4 < vlen) return past_end(kUnexpectedEnd);
      next += 4 + vlen;
    } else if (op != kOpTombstone) {
      return corrupt(kUnknownOp);
    }
    int c = compare_bytes(b.subspan(key_at, klen), key);
    if (c == 0) return Walked{Stop::Found, pos};
    if (c > 0) return Walked{Stop::Absent, pos};
    pos = next;
  }
  return whole ? Walked{Stop::Absent, pos} : Walked{Stop::Short, pos};
}

// The entry at `pos` of `b`: its value a slice of `kept` (the block b views), or a copy when the
// bytes are not kept.
Result<std::optional<Found>> entry_at(ByteView b, std::size_t pos, const Block* kept) {
  EntryView e = KV_TRY(decode_entry(b, pos));
  Found found{e.stamp, std::nullopt};
  if (!e.value) return found;
  if (kept) {
    found.value = SharedBytes(*kept, static_cast<std::uint32_t>(e.value_offset),
                              static_cast<std::uint32_t>(e.value->size()));
  } else {
    found.value = SharedBytes(Bytes(e.value->begin(), e.value->end()));
  }
  return found;
}

// What a walk over bytes that are not kept found.
Result<std::optional<Found>> copied_from(ByteView b, const Walked& w) {
  if (w.stop != Stop::Found) return std::nullopt;
  return entry_at(b, w.pos, nullptr);
}

// Per-thread buffers for blocks read by one lookup and not kept: reused, they stay in the CPU's
// cache, where a fresh buffer would be written line by line into cold memory. Larger blocks than
// kScratchLimit (unusual block sizes) get buffers of their own.
constexpr std::size_t kScratchLimit = std::size_t{1} << 20;

struct Scratch {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t cap = 0;
  std::unique_ptr<std::uint8_t[]> own;

  std::uint8_t* get(std::size_t n) {
    if (n > kScratchLimit) {
      own = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      return own.get();
    }
    own.reset();  // a large block's buffer is not kept past the next lookup
    if (n > cap) {
      bytes = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      cap = n;
    }
    return bytes.get();
  }
};

thread_local Scratch t_stored;
thread_local Scratch t_plain;

}  // namespace

Result<std::optional<Found>> SsTable::get(ByteView key) const {
  if (!bloom_.may_contain(key)) return std::nullopt;
  std::size_t n = blocks_at_or_below(key);
  if (n == 0) return std::nullopt;
  const BlockMeta& meta = blocks_[n - 1];
  auto [block, index] = cache_->get_indexed(cache_id_, meta.offset);
  if (!block) {
    if (!cache_->admit(cache_id_, meta.offset)) return get_uncached(meta, key);
    // A block let in is walked once and cached without offsets: under a working set larger
    // than the cache most blocks are evicted before a further lookup would use them. The
    // offsets are found on the first lookup that meets the block in the cache.
    block = KV_TRY(load_block(meta));
    cache_->insert(cache_id_, meta.offset, block);
  } else if (!index) {
    index = index_block(*block);
    if (index) cache_->insert(cache_id_, meta.offset, block, index);
  }
  ByteView b(*block);
  if (index) {
    const auto& offsets = *index;
    auto it = std::lower_bound(offsets.begin(), offsets.end(), key,
                               [&](std::uint32_t off, ByteView k) {
                                 return compare_bytes(key_at(b, off), k) < 0;
                               });
    if (it == offsets.end() || compare_bytes(key_at(b, *it), key) != 0) return std::nullopt;
    return entry_at(b, *it, &block);
  }
  Walked w = KV_TRY(walk_to(b, 0, key, /*whole=*/true));
  if (w.stop != Stop::Found) return std::nullopt;
  return entry_at(b, w.pos, &block);
}

// A block the cache does not take, read into the thread's buffers. An LZ4 block is decoded only up
// to the key's entry, on average half of it.
Result<std::optional<Found>> SsTable::get_uncached(const BlockMeta& meta, ByteView key) const {
  if (dek_ || (codec_ != compress::kCodecNone && codec_ != compress::kCodecLz4)) {
    Block block = KV_TRY(load_block(meta));
    return copied_from(*block, KV_TRY(walk_to(*block, 0, key, /*whole=*/true)));
  }
  ByteView src;
  if (is_mapped()) {
    src = mapped_block(meta);
  } else {
    std::uint8_t* stored = t_stored.get(meta.stored_len);
    src = ByteView(stored, meta.stored_len);
    KV_TRY(posfile::read_exact_at(*file_, std::span<std::uint8_t>(stored, meta.stored_len),
                                  meta.offset));
  }
  if (codec_ == compress::kCodecNone) {
    return copied_from(src, KV_TRY(walk_to(src, 0, key, /*whole=*/true)));
  }
  std::size_t cap = KV_TRY(compress::lz4_capacity(src, meta.raw_len));
  std::uint8_t* plain = t_plain.get(cap);
  compress::Lz4Prefix prefix(src, plain, cap);
  // Decoded a step at a time: each entry is walked once, and at most a step is decoded past it.
  constexpr std::size_t kStep = 1024;
  Walked w{Stop::Short, 0};
  while (w.stop == Stop::Short) {
    KV_TRY(prefix.extend(prefix.size() + kStep));
    w = KV_TRY(walk_to(ByteView(plain, prefix.size()), w.pos, key, prefix.done()));
  }
  return copied_from(ByteView(plain, prefix.size()), w);
}

Result<std::vector<SstEntry>> SsTable::range(std::optional<ByteView> lower,
                                             std::optional<ByteView> upper) const {
  std::vector<SstEntry> out;
  std::size_t start = lower ? block_for(*lower) : 0;
  for (std::size_t i = start; i < blocks_.size(); ++i) {
    if (upper && compare_bytes(blocks_[i].first_key, *upper) >= 0) break;
    Block block = KV_TRY(read_block_cached(blocks_[i]));
    ByteView b(*block);
    for (std::size_t pos = 0; pos < b.size();) {
      EntryView e = KV_TRY(decode_entry(b, pos));
      pos = e.next;
      if (lower && compare_bytes(e.key, *lower) < 0) continue;
      if (upper && compare_bytes(e.key, *upper) >= 0) return out;
      SstEntry entry{Bytes(e.key.begin(), e.key.end()), std::nullopt, e.stamp};
      if (e.value) entry.value.emplace(e.value->begin(), e.value->end());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

SsTableIter SsTable::iter_from(ByteView key) const {
  return SsTableIter(shared_from_this(), block_for(key));
}

SsTableIter SsTable::seek(ByteView key) const {
  SsTableIter it(shared_from_this(), block_for(key));
  it.seek_.emplace(key.begin(), key.end());
  return it;
}

SsTableIter SsTable::iter() const { return SsTableIter(shared_from_this(), 0); }

SsTableSharedIter SsTable::shared_iter_from(std::optional<ByteView> key) const {
  return SsTableSharedIter(key ? seek(*key) : iter());
}

StampsIter SsTable::stamps_iter(std::size_t start_block) const {
  return StampsIter(shared_from_this(), start_block);
}

StampsRevIter SsTable::stamps_rev_iter(std::optional<std::size_t> end_block,
                                       std::optional<Bytes> upper) const {
  return StampsRevIter(shared_from_this(), end_block, std::move(upper));
}

PartitionHints SsTable::partition_hints(std::optional<ByteView> lower,
                                        std::optional<ByteView> upper) const {
  PartitionHints out;
  std::size_t start = lower ? block_for(*lower) : 0;
  for (std::size_t i = start; i < blocks_.size(); ++i) {
    const BlockMeta& b = blocks_[i];
    if (upper && compare_bytes(b.first_key, *upper) >= 0) break;
    out.total += b.raw_len;
    if (!lower || compare_bytes(b.first_key, *lower) > 0)
      out.hints.emplace_back(b.first_key, b.raw_len);
  }
  return out;
}

Result<std::optional<ByteView>> SsTable::largest_key() const {
  std::lock_guard lock(learnt_mu_);
  if (!largest_known_) {
    if (!blocks_.empty()) {
      Bytes block = KV_TRY(read_block(blocks_.back()));
      std::optional<Bytes> last;
      for (std::size_t pos = 0; pos < block.size();) {
        EntryView e = KV_TRY(decode_entry(block, pos));
        last.emplace(e.key.begin(), e.key.end());
        pos = e.next;
      }
      if (!last) return std::unexpected(corruption(kUnexpectedEnd));
      largest_key_ = std::move(last);
    }
    largest_known_ = true;
  }
  if (!largest_key_) return std::nullopt;
  return ByteView(*largest_key_);
}

Result<std::optional<Hlc>> SsTable::max_stamp() const {
  std::lock_guard lock(learnt_mu_);
  if (!max_stamp_known_) {
    std::optional<Hlc> best;
    // Around the cache, like the entry counts: the sidecar holds the stamps without the values.
    StampsIter it(shared_from_this(), 0);
    while (auto item = it.next()) {
      if (!*item) return std::unexpected(std::move(item->error()));
      if (!best || (*item)->stamp > *best) best = (*item)->stamp;
    }
    max_stamp_ = best;
    max_stamp_known_ = true;
    max_stamp_ready_.store(true, std::memory_order_release);
  }
  return max_stamp_;
}

std::pair<std::uint64_t, std::uint64_t> SsTable::entry_counts() const {
  std::call_once(counts_once_, [this] {
    std::uint64_t live = 0;
    std::uint64_t dead = 0;
    // Read around the cache: one pass over every block must not evict the working set.
    for (const auto& meta : blocks_) {
      auto block = read_block(meta);
      if (!block) continue;
      for (std::size_t pos = 0; pos < block->size();) {
        auto e = decode_entry_stamp(*block, pos);
        if (!e) break;
        (e->live ? live : dead)++;
        pos = e->next;
      }
    }
    counts_ = {live, dead};
  });
  return counts_;
}

// ---- iteration ----

SsTableIter::SsTableIter(std::shared_ptr<const SsTable> table, std::size_t start_block)
    : table_(std::move(table)), next_block_(start_block) {}

std::size_t SsTableIter::first_position(const Block& block, const BlockIndex& index) const {
  if (!index || !seek_) return 0;
  ByteView b(*block);
  auto it = std::lower_bound(index->begin(), index->end(), ByteView(*seek_),
                             [&](std::uint32_t off, ByteView k) {
                               return compare_bytes(key_at(b, off), k) < 0;
                             });
  return it == index->end() ? b.size() : *it;
}

// Decoded a step at a time, as a point read decodes: each entry is walked once, and at most a step
// is decoded past what the walk reads.
constexpr std::size_t kPrefixStep = 1024;

Result<void> SsTableIter::load_prefix(const BlockMeta& meta) {
  ByteView src = table_->mapped_block(meta);
  const std::size_t cap = KV_TRY(compress::lz4_capacity(src, meta.raw_len));
  auto buffer = std::make_shared<bytes::Buffer>(cap);
  prefix_.emplace(src, buffer->data(), cap);
  block_ = std::move(buffer);
  limit_ = 0;
  if (!seek_ || blocks_loaded_ > 1) return {};
  Walked w{Stop::Short, 0};
  while (w.stop == Stop::Short) {
    KV_TRY(grow());
    w = KV_TRY(walk_to(ByteView(block_->data(), limit_), w.pos, *seek_, prefix_->done()));
  }
  start_pos_ = w.pos;
  return {};
}

Result<void> SsTableIter::grow() {
  KV_TRY(prefix_->extend(limit_ + kPrefixStep));
  limit_ = prefix_->size();
  return {};
}

Result<void> SsTableIter::load_block() {
  const BlockMeta& meta = table_->blocks_[next_block_];
  const bool is_scan = blocks_loaded_++ > 0;
  start_pos_ = 0;
  prefix_.reset();
  // A seek and a short walk read a part of their first blocks. When the cache does not take a
  // block (it is let in on its second miss, as for point reads), it is decoded only as far as
  // the walk goes: the part past it would be decoded for nothing.
  const bool partial = blocks_loaded_ <= 2 && table_->is_mapped() &&
                       table_->codec_ == compress::kCodecLz4 && !table_->dek_;
  if (!is_scan && seek_) {
    // The first block of a seek goes through the cache with its entry offsets, so that the
    // walk starts at the key instead of at the block's first entry.
    auto [block, index] = table_->cache_->get_indexed(table_->cache_id_, meta.offset);
    if (!block && partial && !table_->cache_->admit(table_->cache_id_, meta.offset)) {
      return load_prefix(meta);
    }
    if (!block) block = KV_TRY(table_->load_block(meta));
    if (!index) {
      index = index_block(*block);
      table_->cache_->insert(table_->cache_id_, meta.offset, block, index);
    }
    start_pos_ = first_position(block, index);
    block_ = std::move(block);
    return {};
  }
  if (Block hit = table_->cache_->get(table_->cache_id_, meta.offset)) {
    block_ = std::move(hit);
    return {};
  }
  if (partial && !table_->cache_->admit(table_->cache_id_, meta.offset)) return load_prefix(meta);
  ByteView stored;
  if (table_->is_mapped()) {
    stored = table_->mapped_block(meta);
  } else {
    std::uint64_t end = meta.offset + meta.stored_len;
    if (meta.offset < ahead_offset_ || end > ahead_offset_ + ahead_len_) {
      // The first two blocks are read alone: a seek and a hundred nexts mostly end in the block
      // after the seek's, and a window past it would be read for nothing. An iterator that goes
      // on is a scan and reads ahead, so that one system call serves many blocks: the window
      // starts at two blocks and doubles with every refill.
      if (blocks_loaded_ <= 2) {
        Block block = KV_TRY(table_->load_block(meta));
        table_->cache_->insert(table_->cache_id_, meta.offset, block);
        block_ = std::move(block);
        return {};
      }
      ahead_window_ = ahead_window_ == 0
                          ? 2 * std::uint64_t{meta.stored_len}
                          : std::min<std::uint64_t>(2 * ahead_window_, kReadAheadBytes);
      std::uint64_t window = std::max<std::uint64_t>(meta.stored_len, ahead_window_);
      std::uint64_t len =
          std::max<std::uint64_t>(std::min(table_->data_end_ - meta.offset, window),
                                  meta.stored_len);
      if (len > ahead_cap_) {
        ahead_ = std::make_unique_for_overwrite<std::uint8_t[]>(len);
        ahead_cap_ = len;
      }
      ahead_len_ = 0;
      auto read = posfile::read_exact_at(
          *table_->file_, std::span<std::uint8_t>(ahead_.get(), len), meta.offset);
      if (!read) return std::unexpected(read.error());
      ahead_len_ = len;
      ahead_offset_ = meta.offset;
    }
    stored = ByteView(ahead_.get() + (meta.offset - ahead_offset_), meta.stored_len);
  }
  Block block = KV_TRY(table_->decode_block(meta, stored));
  // The first blocks of an iterator are those a seek and a short walk come back to; past them
  // the walk is a long scan, whose blocks go in only where there is room.
  if (blocks_loaded_ <= kScanCachedBlocks) {
    table_->cache_->insert(table_->cache_id_, meta.offset, block);
  } else {
    table_->cache_->insert_if_room(table_->cache_id_, meta.offset, block);
  }
  block_ = std::move(block);
  return {};
}

Result<bool> SsTableIter::advance() {
  auto fail = [&](StorageError error) -> Result<bool> {
    block_.reset();
    prefix_.reset();
    next_block_ = table_->blocks_.size();
    current_ = EntryView{};
    return std::unexpected(std::move(error));
  };
  while (!block_ || pos_ >= limit_) {
    if (block_ && prefix_ && !prefix_->done()) {
      if (auto grown = grow(); !grown) return fail(std::move(grown).error());
      continue;
    }
    if (next_block_ >= table_->blocks_.size()) {
      block_.reset();
      prefix_.reset();
      return false;
    }
    if (auto loaded = load_block(); !loaded) return fail(std::move(loaded).error());
    if (!prefix_) limit_ = block_->size();
    next_block_++;
    pos_ = start_pos_;
  }
  // In a partly decoded block an entry that runs past the decoded bytes needs more of them; only
  // in the whole block is it damage.
  while (const char* fault = decode_entry_into(ByteView(block_->data(), limit_), pos_, current_)) {
    if (!prefix_ || prefix_->done()) return fail(StorageError::corruption(0, fault));
    if (auto grown = grow(); !grown) return fail(std::move(grown).error());
  }
  pos_ = current_.next;
  return true;
}

SharedEntry SsTableIter::shared_entry() const {
  auto offset_of = [&](ByteView v) {
    return static_cast<std::uint32_t>(v.data() - block_->data());
  };
  SharedEntry out{SharedBytes(block_, current_.key.empty() ? 0 : offset_of(current_.key),
                              static_cast<std::uint32_t>(current_.key.size())),
                  current_.stamp, std::nullopt};
  if (current_.value) {
    out.value = SharedBytes(block_, static_cast<std::uint32_t>(current_.value_offset),
                            static_cast<std::uint32_t>(current_.value->size()));
  }
  return out;
}

std::optional<SharedBytes> SsTableIter::shared_value() const {
  if (!current_.value) return std::nullopt;
  return SharedBytes(block_, static_cast<std::uint32_t>(current_.value_offset),
                     static_cast<std::uint32_t>(current_.value->size()));
}

std::optional<Result<SstEntry>> SsTableIter::next() {
  auto more = advance();
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return std::nullopt;
  SstEntry e{Bytes(current_.key.begin(), current_.key.end()), std::nullopt, current_.stamp};
  if (current_.value) e.value.emplace(current_.value->begin(), current_.value->end());
  return e;
}

std::optional<Result<SharedEntry>> SsTableIter::next_shared() {
  auto more = advance();
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return std::nullopt;
  return shared_entry();
}

}  // namespace kvoril_storage::sstable
