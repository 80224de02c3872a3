#pragma once
// The live (not deleted) documents of a segment, read from its delete file: the stored bit set
// (wendrix_common/bitset.h), where document d is alive when bit d % 8 of byte d / 8 of the words
// is set, together with the number of live documents.

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "wendrix/error.h"
#include "wendrix_common/bitset.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix::fastfield {

class AliveBitSet {
 public:
  // All bytes of a delete file, footer removed. Bytes that do not hold a bit set are refused
  // rather than read out of bounds.
  static wendrix_common::IoResult<AliveBitSet> open(wendrix_common::OwnedBytes bytes);
  // The delete file of a segment of max_doc documents, as the segment reader opens it: anything
  // but a 4-byte header and exactly the words of max_doc bits, with no bit at or past max_doc,
  // is DataCorruption, so that intersections and alive counts never meet a set of another size.
  static Result<AliveBitSet> open_for_segment(wendrix_common::OwnedBytes bytes,
                                              std::uint32_t max_doc);
  // The stored form of a set over max_doc documents with the given ones deleted.
  static AliveBitSet for_test_from_deleted_docs(std::initializer_list<std::uint32_t> deleted,
                                                std::uint32_t max_doc);

  bool is_alive(std::uint32_t doc) const { return bitset_.contains(doc); }
  bool is_deleted(std::uint32_t doc) const { return !is_alive(doc); }
  std::uint32_t num_alive_docs() const { return num_alive_docs_; }
  // The number of documents the set covers.
  std::uint32_t max_value() const { return bitset_.max_value(); }
  const wendrix_common::ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  friend AliveBitSet intersect_alive_bitsets(const AliveBitSet&, const AliveBitSet&);
  explicit AliveBitSet(wendrix_common::ReadOnlyBitSet bitset)
      : bitset_(std::move(bitset)), num_alive_docs_(bitset_.len()) {}

  wendrix_common::ReadOnlyBitSet bitset_;
  std::uint32_t num_alive_docs_;
};

// The documents alive in both; the sets must cover the same documents (an internal invariant).
AliveBitSet intersect_alive_bitsets(const AliveBitSet& left, const AliveBitSet& right);

}  // namespace wendrix::fastfield
