/*
 * Stores block addresses as small deviations from fitted lines and finds them again by block
 * number or key ordinal. The writer collects a group, fits one line through the byte starts and
 * one through the first ordinals, and appends a record and packed bits to two buffers, which
 * write_to puts behind a length word. On the reading side, open checks the records once, and get
 * and binary_search_ord decode straight from the bytes, relying on those checks. A block's end is
 * read from the next stored start, so blocks within a group must lie back to back.
 */
#include "wendrix_sstable/block_addr_store.h"

#include <bit>
#include <cstring>

#include "wendrix_bitpacker/bitpacker.h"
#include "wendrix_common/le_bytes.h"

namespace wendrix_sstable::sstable_index_v3 {
namespace {

using wendrix_common::put_le;
using wendrix_common::get_le;
using wendrix_common::IoError;

// Extracts the value from one 8-byte load at the byte holding its first bit. That bit sits up to 7
// places into the word, so a width of 56 needs at most 63 bits and fits. Bytes beyond the data
// read as zero.
std::uint64_t read(std::span<const std::uint8_t> data, std::uint64_t bit, unsigned width) {
  const std::uint64_t byte = bit / 8;
  std::uint8_t window[8] = {};
  if (byte < data.size()) {
    std::memcpy(window, data.data() + byte, std::min<std::size_t>(8, data.size() - byte));
  }
  std::uint64_t word;
  std::memcpy(&word, window, 8);
  const std::uint64_t mask = width >= 64 ? ~0ull : (std::uint64_t{1} << width) - 1;
  return (word >> (bit % 8)) & mask;
}

// Half the range of the width, added before packing so that negative deviations become
// non-negative.
std::uint64_t shift_of(unsigned num_bits) {
  return num_bits == 0 ? 0 : std::uint64_t{1} << (num_bits - 1);
}

}  // namespace

// Finds the points with the smallest and largest slope from the origin, lays the line between them
// and measures the worst deviation. No points give slope 0 and width 1, which is the ordinal line
// of a group with one block.
std::pair<std::uint32_t, std::uint8_t> fit_slope(std::span<const std::uint64_t> values) {
  if (values.empty()) return {0, 1};
  std::uint32_t min_slope = UINT32_MAX, max_slope = 0;
  std::uint64_t v_min = 0, i_min = 0, v_max = 0, i_max = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::uint64_t i = k + 1;
    const auto slope = static_cast<std::uint32_t>(values[k] / i);
    if (slope <= min_slope) {
      min_slope = slope;
      v_min = values[k];
      i_min = i;
    }
    if (slope >= max_slope) {
      max_slope = slope;
      v_max = values[k];
      i_max = i;
    }
  }
  const std::uint64_t den = i_max + i_min;
  // Adding half the divisor rounds to nearest. For {100, 210, 290} the slopes are 100, 105 and 96,
  // which picks the points (2, 210) and (3, 290), so the result is (500 + 2) / 5 = 100.
  const auto slope = static_cast<std::uint32_t>((v_max + v_min + den / 2) / den);
  std::uint64_t max_dev = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    // The subtraction wraps and the cast reads it as a signed distance; negating it as unsigned
    // avoids overflow at the most negative value.
    const auto diff = static_cast<std::int64_t>(values[k] - (k + 1) * std::uint64_t{slope});
    const std::uint64_t dev =
        diff < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(diff) : static_cast<std::uint64_t>(diff);
    max_dev = std::max(max_dev, dev);
  }
  const unsigned bits = 64 - std::countl_zero(max_dev);
  // A deviation of 10 needs 4 bits, so the width is 5 and the shift 16, and -10..10 is stored as
  // 6..26. Deviations of 56 bits or more give 57 or 65, both above kMaxNumBits.
  return {slope, static_cast<std::uint8_t>(bits <= 56 ? bits + 1 : 65)};
}

void BlockAddrBlockMetadata::serialize_into(std::vector<std::uint8_t>& out) const {
  put_le(out, data_offset);
  put_le(out, ref_byte_start);
  put_le(out, ref_ordinal);
  put_le(out, start_slope);
  put_le(out, ordinal_slope);
  out.push_back(ordinal_num_bits);
  out.push_back(start_num_bits);
  put_le(out, block_count_minus_one);
}

BlockAddrBlockMetadata BlockAddrBlockMetadata::deserialize(std::span<const std::uint8_t> b) {
  BlockAddrBlockMetadata m;
  m.data_offset = get_le<std::uint64_t>(b.data());
  m.ref_byte_start = get_le<std::uint64_t>(b.data() + 8);
  m.ref_ordinal = get_le<std::uint64_t>(b.data() + 16);
  m.start_slope = get_le<std::uint32_t>(b.data() + 24);
  m.ordinal_slope = get_le<std::uint32_t>(b.data() + 28);
  m.ordinal_num_bits = b[32];
  m.start_num_bits = b[33];
  m.block_count_minus_one = get_le<std::uint16_t>(b.data() + 34);
  return m;
}

std::uint64_t BlockAddrBlockMetadata::packed_len() const {
  const std::uint64_t w = std::uint64_t{start_num_bits} + ordinal_num_bits;
  // The closing end has no ordinal beside it. Three blocks with widths 6 and 2 need 2 * 8 + 6 = 22
  // bits, hence 3 bytes.
  return (block_count_minus_one * w + start_num_bits + 7) / 8;
}

std::optional<BlockAddr> deserialize_block_addr(const BlockAddrBlockMetadata& m,
                                                std::span<const std::uint8_t> data, std::size_t k) {
  const unsigned sb = m.start_num_bits, ob = m.ordinal_num_bits;
  const std::uint64_t start_shift = shift_of(sb), ordinal_shift = shift_of(ob);
  const std::uint64_t w = sb + ob;
  if (k == 0) {
    // Block 0 starts at the reference, so the first packed value is its end: the start of block 1
    // or, in a group of one, the closing end.
    const std::uint64_t end = m.ref_byte_start + m.start_slope + read(data, 0, sb) - start_shift;
    return BlockAddr{{m.ref_byte_start, end}, m.ref_ordinal};
  }
  if (k - 1 >= m.block_count_minus_one) return std::nullopt;
  if (data.size() < (k * w + sb + 7) / 8) return std::nullopt;
  const std::uint64_t p = (k - 1) * w;
  const std::uint64_t start =
      m.ref_byte_start + read(data, p, sb) + k * std::uint64_t{m.start_slope} - start_shift;
  const std::uint64_t ordinal =
      m.ref_ordinal + read(data, p + sb, ob) + k * std::uint64_t{m.ordinal_slope} - ordinal_shift;
  // The value at k * w is the next block's start, or the closing end for the last block; both
  // belong to point k + 1 of the line.
  const std::uint64_t end =
      m.ref_byte_start + read(data, k * w, sb) + (k + 1) * std::uint64_t{m.start_slope} - start_shift;
  return BlockAddr{{start, end}, ordinal};
}

IoResult<void> BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == kStoreBlockLen) return flush_block();
  return {};
}

IoResult<void> BlockAddrStoreWriter::flush_block() {
  if (pending_.empty()) return {};
  const std::size_t n = pending_.size();
  const BlockAddr& ref = pending_.front();
  std::vector<std::uint64_t> starts, ords;
  starts.reserve(n);
  ords.reserve(n);
  // Block 0 is the reference and gets no point, so ords has n - 1 entries, and starts has n once
  // the last end is added.
  for (std::size_t i = 1; i < n; ++i) {
    starts.push_back(pending_[i].byte_range.start - ref.byte_range.start);
    ords.push_back(pending_[i].first_ordinal - ref.first_ordinal);
  }
  starts.push_back(pending_.back().byte_range.end - ref.byte_range.start);
  BlockAddrBlockMetadata m;
  m.data_offset = data_bytes_.size();
  m.ref_byte_start = ref.byte_range.start;
  m.ref_ordinal = ref.first_ordinal;
  std::tie(m.start_slope, m.start_num_bits) = fit_slope(starts);
  std::tie(m.ordinal_slope, m.ordinal_num_bits) = fit_slope(ords);
  m.block_count_minus_one = static_cast<std::uint16_t>(n - 1);
  // A reader loads each value with one 8-byte read; a wider one would be written unreadable.
  if (m.start_num_bits > kMaxNumBits || m.ordinal_num_bits > kMaxNumBits) {
    // Returning before the record is serialized leaves both buffers unchanged, and shift_of is
    // never called with 65, which would shift by 64 bits.
    return std::unexpected(wendrix_common::IoError(wendrix_common::IoErrorKind::kInvalidInput,
                                                   "sstable block addresses too far apart to store"));
  }
  m.serialize_into(meta_bytes_);
  const std::uint64_t start_shift = shift_of(m.start_num_bits);
  const std::uint64_t ordinal_shift = shift_of(m.ordinal_num_bits);
  wendrix_common::VecWriter sink(std::move(data_bytes_));
  wendrix_bitpacker::BitStreamWriter bits;
  for (std::size_t i = 1; i < n; ++i) {
    KV_TRY(bits.append(starts[i - 1] - i * std::uint64_t{m.start_slope} + start_shift,
                       m.start_num_bits, sink));
    KV_TRY(bits.append(ords[i - 1] - i * std::uint64_t{m.ordinal_slope} + ordinal_shift,
                       m.ordinal_num_bits, sink));
  }
  KV_TRY(bits.append(starts.back() - n * std::uint64_t{m.start_slope} + start_shift,
                     m.start_num_bits, sink));
  // Completes the last byte so that the next group starts on a byte boundary, as data_offset
  // counts bytes.
  KV_TRY(bits.flush_tail(sink));
  data_bytes_ = std::move(sink).take();
  pending_.clear();
  return {};
}

IoResult<void> BlockAddrStoreWriter::write_to(wendrix_common::Write& out) {
  // Packs a partial last group, which would otherwise be missing from the output.
  KV_TRY(flush_block());
  std::vector<std::uint8_t> len;
  put_le<std::uint64_t>(len, meta_bytes_.size());
  KV_TRY(out.write_all(len));
  KV_TRY(out.write_all(meta_bytes_));
  return out.write_all(data_bytes_);
}

IoResult<BlockAddrStore> BlockAddrStore::open(wendrix_common::OwnedBytes bytes) {
  const auto corrupt = [] { return std::unexpected(IoError::invalid_data("SSTable corruption")); };
  if (bytes.len() < 8) return corrupt();
  const std::uint64_t m = get_le<std::uint64_t>(bytes.data());
  if (m > bytes.len() - 8 || m % kRecordLen != 0) return corrupt();
  BlockAddrStore store;
  store.meta_ = KV_TRY(bytes.slice({8, 8 + m}));
  store.data_ = KV_TRY(bytes.slice({8 + m, bytes.len()}));
  // Later lookups slice and decode on the strength of these checks. The offset is compared before
  // it is subtracted, so the remaining length cannot wrap.
  for (std::size_t g = 0; g < store.num_groups(); ++g) {
    const auto r = store.record(g);
    if (r.start_num_bits > kMaxNumBits || r.ordinal_num_bits > kMaxNumBits ||
        r.block_count_minus_one >= kStoreBlockLen || r.data_offset > store.data_.len() ||
        r.packed_len() > store.data_.len() - r.data_offset) {
      return corrupt();
    }
  }
  return store;
}

std::optional<BlockAddr> BlockAddrStore::get(std::uint64_t block) const {
  const std::uint64_t g = block / kStoreBlockLen;
  if (g >= num_groups()) return std::nullopt;
  const auto r = record(g);
  return deserialize_block_addr(r, group_data(r), block % kStoreBlockLen);
}

std::pair<std::uint64_t, BlockAddr> BlockAddrStore::binary_search_ord(std::uint64_t ordinal) const {
  if (num_groups() == 0) return {0, BlockAddr{}};
  // The last group whose first ordinal is at most the ordinal (group 0 when none is).
  std::size_t lo = 0, hi = num_groups();
  // Group lo starts at or before the ordinal unless it is group 0, and group hi, if it exists,
  // starts after it. This needs first ordinals in ascending order.
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint64_t first = record(mid).ref_ordinal;
    if (first == ordinal) {
      lo = mid;
      break;
    }
    if (first < ordinal) lo = mid; else hi = mid;
  }
  const std::size_t g = lo;
  const auto r = record(g);
  const auto data = group_data(r);
  std::size_t k = 0;
  if (r.ref_ordinal < ordinal && r.block_count_minus_one > 0) {
    const std::uint64_t target = ordinal - r.ref_ordinal;
    const unsigned sb = r.start_num_bits, ob = r.ordinal_num_bits;
    const std::uint64_t w = sb + ob;
    const std::uint64_t shift = shift_of(ob);
    std::size_t a = 1, b = std::size_t{r.block_count_minus_one} + 1;  // inner blocks [a, b)
    while (a < b) {
      const std::size_t mid = a + (b - a) / 2;
      // Decodes the ordinal alone, stepping over the start with sb; like target, it is relative to
      // the reference.
      const std::uint64_t o = read(data, (mid - 1) * w + sb, ob) + mid * std::uint64_t{r.ordinal_slope} - shift;
      if (o == target) {
        a = mid + 1;
        k = mid;
        break;
      }
      if (o < target) {
        // The best candidate so far, though a later block may still start at or before the target.
        k = mid;
        a = mid + 1;
      } else {
        b = mid;
      }
    }
  }
  const auto addr = deserialize_block_addr(r, data, k);
  return {g * kStoreBlockLen + k, addr.value_or(BlockAddr{})};
}

}  // namespace wendrix_sstable::sstable_index_v3
