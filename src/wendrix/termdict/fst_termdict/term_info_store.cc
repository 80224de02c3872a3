/*
 * Packs term infos into bit-packed blocks and reads single ones back by ordinal. The writer
 * gathers terms in pending_ and flush_block() turns each full block into one fixed-size meta and
 * one run of packed entries, kept in two buffers until serialize() writes them behind a header. On
 * the read side, open() checks the header and block offsets, then get() finds the block's meta by
 * division and decodes two neighbouring entries. Writer and reader must agree on field order and
 * widths, since the packed bits carry no markers.
 */
#include "wendrix/termdict/fst_termdict/term_info_store.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "wendrix_bitpacker/bitpacker.h"
#include "wendrix_common/le_bytes.h"

namespace wendrix::termdict::fst_termdict {
namespace {

using wendrix_common::put_le;
using wendrix_common::get_le;
using wendrix_common::IoError;
using wendrix_common::IoErrorKind;
using wendrix_common::IoResult;

// A reversed range counts as empty: start 10 and end 4 give 0 instead of wrapping round to a huge
// length.
std::uint64_t length_of(const wendrix_common::ByteRange& r) {
  return r.end < r.start ? 0 : r.end - r.start;
}

// The width-bit field at bit address `bit`; bytes past the data read as zero.
std::uint64_t read_field(std::span<const std::uint8_t> data, std::uint64_t bit, unsigned width) {
  // Bit 13 with width 5 loads from byte 1, shifts right by 5 and masks with 31. The mask is only
  // defined for widths below 64, which get() ensures by refusing wide fields first.
  if (width == 0) return 0;
  const std::uint64_t byte = bit / 8;
  std::uint8_t window[8] = {};
  if (byte < data.size()) {
    std::memcpy(window, data.data() + byte, std::min<std::size_t>(8, data.size() - byte));
  }
  std::uint64_t word;
  std::memcpy(&word, window, 8);
  return (word >> (bit % 8)) & ((std::uint64_t{1} << width) - 1);
}

// Gives 0 for 0, 8 for 255 and 9 for 256, so a block whose packed doc_freqs are all zero spends no
// bits on them.
std::uint8_t significant_bits(std::uint64_t v) {
  return static_cast<std::uint8_t>(64 - std::countl_zero(v));
}

IoError invalid_data(std::string message) { return IoError::invalid_data(std::move(message)); }

}  // namespace

void TermInfoBlockMeta::serialize_into(std::vector<std::uint8_t>& out) const {
  put_le<std::uint64_t>(out, offset);
  put_le<std::uint32_t>(out, ref_term_info.doc_freq);
  put_le<std::uint64_t>(out, ref_term_info.postings_range.start);
  // The narrowing loses nothing for entries that came through add_term_info(), which refuses a
  // block's first term when either length exceeds 32 bits.
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(length_of(ref_term_info.postings_range)));
  put_le<std::uint64_t>(out, ref_term_info.positions_range.start);
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(length_of(ref_term_info.positions_range)));
  out.push_back(doc_freq_nbits);
  out.push_back(postings_offset_nbits);
  out.push_back(positions_offset_nbits);
}

// Reads only the first 39 bytes, so get() can pass everything from the wanted meta onwards. Ends
// are rebuilt from the lengths: start 1000 with length 50 gives 1000 to 1050.
IoResult<TermInfoBlockMeta> TermInfoBlockMeta::deserialize(std::span<const std::uint8_t> b) {
  if (b.size() < kBlockMetaLen) return std::unexpected(invalid_data(kBadBlockMeta));
  TermInfoBlockMeta m;
  m.offset = get_le<std::uint64_t>(b.data());
  m.ref_term_info.doc_freq = get_le<std::uint32_t>(b.data() + 8);
  const auto postings_start = get_le<std::uint64_t>(b.data() + 12);
  const auto postings_len = get_le<std::uint32_t>(b.data() + 20);
  const auto positions_start = get_le<std::uint64_t>(b.data() + 24);
  const auto positions_len = get_le<std::uint32_t>(b.data() + 32);
  m.ref_term_info.postings_range = {postings_start, postings_start + postings_len};
  m.ref_term_info.positions_range = {positions_start, positions_start + positions_len};
  m.doc_freq_nbits = b[36];
  m.postings_offset_nbits = b[37];
  m.positions_offset_nbits = b[38];
  return m;
}

IoResult<void> TermInfoStoreWriter::add_term_info(const TermInfo& info) {
  // An empty pending_ means this term becomes the block's reference. Later terms of the block are
  // stored as offsets without lengths, so the limit does not apply to them.
  if (pending_.empty()) {
    // The reference entry keeps its lengths in 32 bits; refusing it keeps the file sound.
    if (length_of(info.postings_range) > UINT32_MAX || length_of(info.positions_range) > UINT32_MAX) {
      return std::unexpected(IoError(IoErrorKind::kInvalidInput,
                                     "term info range of 2^32 bytes or more cannot be stored"));
    }
  }
  ++num_terms_;
  pending_.push_back(info);
  // The call that completes a block also reports that block's failures, so an error here can
  // concern an earlier term among the 256.
  if (pending_.size() == kBlockLen) return flush_block();
  return {};
}

IoResult<void> TermInfoStoreWriter::flush_block() {
  // Lets serialize() flush unconditionally: after exactly 256 terms nothing is pending, and no
  // empty block is added.
  if (pending_.empty()) return {};
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  // With a reference start of 1000 and a last end of 1300 this is 300. It is the largest offset
  // the block may hold, so the width chosen for it also fits every start that passes the check
  // below.
  const std::uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
  const std::uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
  std::uint32_t max_doc_freq = 0;
  // Starts at 1 because the reference entry, doc_freq included, sits whole in the meta and must
  // not widen the packed fields.
  for (std::size_t i = 1; i < pending_.size(); ++i) {
    const TermInfo& e = pending_[i];
    // Ranges out of order would not fit the block's widths and read back wrong.
    if (e.postings_range.start < ref.postings_range.start ||
        e.postings_range.start - ref.postings_range.start > postings_end ||
        e.positions_range.start < ref.positions_range.start ||
        e.positions_range.start - ref.positions_range.start > positions_end) {
      return std::unexpected(
          IoError(IoErrorKind::kInvalidInput, "term info ranges must be increasing"));
    }
    max_doc_freq = std::max(max_doc_freq, e.doc_freq);
  }
  TermInfoBlockMeta meta;
  // Taken before the block's bits are appended, so it marks where they begin.
  meta.offset = term_info_bytes_.size();
  meta.ref_term_info = ref;
  meta.doc_freq_nbits = significant_bits(max_doc_freq);
  meta.postings_offset_nbits = wendrix_bitpacker::num_bits_for(postings_end);
  meta.positions_offset_nbits = wendrix_bitpacker::num_bits_for(positions_end);
  meta.serialize_into(block_meta_bytes_);

  // The sink takes over the bytes of earlier blocks and appends to them; they are moved back once
  // the block is complete.
  wendrix_common::VecWriter sink(std::move(term_info_bytes_));
  wendrix_bitpacker::BitStreamWriter bits;
  for (std::size_t i = 1; i < pending_.size(); ++i) {
    const TermInfo& e = pending_[i];
    // The order postings, positions, doc_freq is the one get() assumes when it computes bit
    // addresses.
    KV_TRY(bits.append(e.postings_range.start - ref.postings_range.start,
                       meta.postings_offset_nbits, sink));
    KV_TRY(bits.append(e.positions_range.start - ref.positions_range.start,
                       meta.positions_offset_nbits, sink));
    KV_TRY(bits.append(e.doc_freq, meta.doc_freq_nbits, sink));
  }
  // The closing entry supplies the ends of the block's last term and has no doc_freq. It is
  // written even for a block of one term.
  KV_TRY(bits.append(postings_end, meta.postings_offset_nbits, sink));
  KV_TRY(bits.append(positions_end, meta.positions_offset_nbits, sink));
  // Offsets in the metas count whole bytes, so leftover bits must be written out before the next
  // block starts.
  KV_TRY(bits.flush_tail(sink));
  term_info_bytes_ = std::move(sink).take();
  pending_.clear();
  return {};
}

IoResult<void> TermInfoStoreWriter::serialize(wendrix_common::Write& out) {
  // Must come first: the partial last block still adds to the metas, whose size goes into the
  // header.
  KV_TRY(flush_block());
  std::vector<std::uint8_t> header;
  put_le<std::uint64_t>(header, block_meta_bytes_.size());
  put_le<std::uint64_t>(header, num_terms_);
  KV_TRY(out.write_all(header));
  KV_TRY(out.write_all(block_meta_bytes_));
  KV_TRY(out.write_all(term_info_bytes_));
  return {};
}

IoResult<TermInfoStore> TermInfoStore::open(const wendrix_common::FileSlice& slice) {
  if (slice.len() < 16) return std::unexpected(IoError::unexpected_eof());
  auto [header_slice, rest] = KV_TRY(slice.split(16));
  const auto header = KV_TRY(header_slice.read_bytes());
  const auto block_meta_len = get_le<std::uint64_t>(header.data());
  const auto num_terms = get_le<std::uint64_t>(header.data() + 8);
  if (block_meta_len > rest.len()) {
    return std::unexpected(invalid_data("term info store block metas run past the store"));
  }
  // Every term needs a block meta: a count the metas cannot hold is a damaged header.
  if (num_terms > block_meta_len / kBlockMetaLen * kBlockLen) {
    return std::unexpected(invalid_data(kBadBlockMeta));
  }
  auto [metas, packed] = KV_TRY(rest.split(block_meta_len));
  TermInfoStore store;
  store.num_terms_ = num_terms;
  store.block_meta_bytes_ = KV_TRY(metas.read_bytes());
  store.term_info_bytes_ = KV_TRY(packed.read_bytes());
  // Block offsets are checked once here, so a lookup never starts outside the packed entries.
  const auto metas_view = store.block_meta_bytes_.as_slice();
  // The offset is the first field of each meta. One equal to the packed length passes, as
  // read_field() yields zeros there.
  for (std::size_t at = 0; at + kBlockMetaLen <= metas_view.size(); at += kBlockMetaLen) {
    if (get_le<std::uint64_t>(metas_view.data() + at) > store.term_info_bytes_.len()) {
      return std::unexpected(invalid_data("term info block starts past the packed entries"));
    }
  }
  return store;
}

IoResult<TermInfo> TermInfoStore::get(std::uint64_t term_ord) const {
  if (term_ord >= num_terms_) {
    return std::unexpected(invalid_data("term ordinal " + std::to_string(term_ord) +
                                        " is beyond the " + std::to_string(num_terms_) +
                                        " terms of the dictionary"));
  }
  // Ordinal 600 falls in block 2 (600 / 256) at inner position 88.
  const std::uint64_t block = term_ord / kBlockLen;
  const std::uint64_t inner = term_ord % kBlockLen;
  const auto metas = block_meta_bytes_.as_slice();
  if (block * kBlockMetaLen + kBlockMetaLen > metas.size()) {
    return std::unexpected(invalid_data(kBadBlockMeta));
  }
  const auto meta = KV_TRY(TermInfoBlockMeta::deserialize(metas.subspan(block * kBlockMetaLen)));
  // The reference entry carries its own ends, so no packed bits are read.
  if (inner == 0) return meta.ref_term_info;

  const unsigned p = meta.postings_offset_nbits;
  const unsigned q = meta.positions_offset_nbits;
  const unsigned d = meta.doc_freq_nbits;
  // A field can start up to 7 bits into its first byte, and 56 + 7 still fits the 64-bit load. The
  // doc_freq limit comes from its 32-bit type.
  if (p > kMaxReadableBits || q > kMaxReadableBits || d > 32) {
    return std::unexpected(invalid_data(kWideField));
  }
  const auto all = term_info_bytes_.as_slice();
  if (meta.offset > all.size()) {
    return std::unexpected(invalid_data("term info block starts past the packed entries"));
  }
  const auto data = all.subspan(meta.offset);
  const std::uint64_t w = p + q + d;
  // Entry 0 of the stream belongs to inner position 1, hence the minus one. With p = 10, q = 8 and
  // d = 5, w is 23 and inner 3 starts at bit 46: postings at 46, positions at 56, doc_freq at 64.
  const std::uint64_t a = (inner - 1) * w;
  const TermInfo& ref = meta.ref_term_info;
  TermInfo out;
  out.postings_range.start = ref.postings_range.start + read_field(data, a, p);
  out.positions_range.start = ref.positions_range.start + read_field(data, a + p, q);
  out.doc_freq = static_cast<std::uint32_t>(read_field(data, a + p + q, d));
  // The ends are the starts held by the next entry, at bit 69 in that example. For the block's
  // last term the next entry is the closing one, whose first two fields have the same layout.
  out.postings_range.end = ref.postings_range.start + read_field(data, a + w, p);
  out.positions_range.end = ref.positions_range.start + read_field(data, a + w + p, q);
  return out;
}

}  // namespace wendrix::termdict::fst_termdict
