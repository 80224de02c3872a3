#pragma once
// The term info store: term ordinal -> TermInfo, in blocks of 256 terms.
//
//   u64 M (= 39 x blocks) | u64 N (terms) | M bytes of block metas | packed entries
//
// Block meta, 39 bytes little-endian, no padding:
//   0 u64 offset of the block's packed entries within the packed area
//   8 u32 reference doc_freq | 12 u64 postings start | 20 u32 postings length
//  24 u64 positions start    | 32 u32 positions length
//  36 u8 doc_freq width | 37 u8 postings width | 38 u8 positions width
//
// The first term of a block is the reference entry, kept whole in the meta. Terms 1..k-1 follow
// in the block's bit stream as (postings start - ref, positions start - ref, doc_freq), then one
// closing entry (last postings end - ref, last positions end - ref). Ends are never stored: a
// term's ranges end where the next term's begin, since a field's postings are contiguous.

#include <cstdint>
#include <vector>

#include "wendrix/termdict/term_info.h"
#include "wendrix_common/file_slice.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_common/writer.h"

namespace wendrix::termdict::fst_termdict {

using postings::TermInfo;

inline constexpr std::size_t kBlockLen = 256;
inline constexpr std::size_t kBlockMetaLen = 39;
// One unaligned 8-byte load must hold a field and its bit shift.
inline constexpr std::uint8_t kMaxReadableBits = 56;
inline constexpr const char* kWideField = "assertion failed: num_bits <= 56";
inline constexpr const char* kBadBlockMeta = "Failed to deserialize terminfoblockmeta";

struct TermInfoBlockMeta {
  std::uint64_t offset = 0;
  TermInfo ref_term_info;
  std::uint8_t doc_freq_nbits = 0;
  std::uint8_t postings_offset_nbits = 0;
  std::uint8_t positions_offset_nbits = 0;

  void serialize_into(std::vector<std::uint8_t>& out) const;
  static wendrix_common::IoResult<TermInfoBlockMeta> deserialize(std::span<const std::uint8_t> b);
};

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter() { pending_.reserve(kBlockLen); }

  // A reference length of 2^32 bytes or more cannot be stored; the term is refused.
  wendrix_common::IoResult<void> add_term_info(const TermInfo& info);
  wendrix_common::IoResult<void> flush_block();
  wendrix_common::IoResult<void> serialize(wendrix_common::Write& out);

  std::uint64_t num_terms() const { return num_terms_; }

 private:
  std::vector<std::uint8_t> block_meta_bytes_;
  std::vector<std::uint8_t> term_info_bytes_;
  std::vector<TermInfo> pending_;
  std::uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  TermInfoStore() = default;
  // Reads N and M from the first 16 bytes; the rest splits at M into metas and packed entries.
  static wendrix_common::IoResult<TermInfoStore> open(const wendrix_common::FileSlice& slice);
  static TermInfoStore empty() { return {}; }

  std::uint64_t num_terms() const { return num_terms_; }
  // An ordinal at or above num_terms(), a damaged meta or a width the reader cannot load is
  // InvalidData: these come from the file, never from a correct caller.
  wendrix_common::IoResult<TermInfo> get(std::uint64_t term_ord) const;

 private:
  std::uint64_t num_terms_ = 0;
  wendrix_common::OwnedBytes block_meta_bytes_;
  wendrix_common::OwnedBytes term_info_bytes_;
};

}  // namespace wendrix::termdict::fst_termdict
