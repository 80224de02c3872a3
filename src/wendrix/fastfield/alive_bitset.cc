/*
 * Builds the set of live documents from the bytes of a delete file and combines two such sets.
 * Both open paths parse through ReadOnlyBitSet and end in the private constructor, which takes the
 * live count once from the set. The segment path also checks the result against the segment's
 * size, and intersection builds on equal sizes.
 */
#include "wendrix/fastfield/alive_bitset.h"

#include "base/result.h"
#include "base/thread.h"

namespace wendrix::fastfield {

using wendrix_common::IoResult;

IoResult<AliveBitSet> AliveBitSet::open(wendrix_common::OwnedBytes bytes) {
  auto set = KV_TRY(wendrix_common::ReadOnlyBitSet::open(std::move(bytes)));
  return AliveBitSet(std::move(set));
}

Result<AliveBitSet> AliveBitSet::open_for_segment(wendrix_common::OwnedBytes bytes,
                                                  std::uint32_t max_doc) {
  // Read before the bytes are moved into the parser, which takes them over.
  const std::size_t len = bytes.len();
  auto corrupt = [](std::string message) {
    return std::unexpected(WendrixError(DataCorruption::comment_only(std::move(message))));
  };
  auto set = wendrix_common::ReadOnlyBitSet::open(std::move(bytes));
  if (!set) return corrupt("delete file: " + set.error().message);
  if (set->max_value() != max_doc) {
    return corrupt("delete file covers " + std::to_string(set->max_value()) +
                   " documents, the segment has " + std::to_string(max_doc));
  }
  // Rounds up to whole words: 130 documents need (130 + 63) / 64 = 3 words, so 28 bytes with the
  // header. Widening first keeps a max_doc near the 32-bit limit from wrapping.
  const std::size_t words = (static_cast<std::size_t>(max_doc) + 63) / 64;
  if (len != 4 + 8 * words) {
    return corrupt("delete file of " + std::to_string(len) + " bytes for " +
                   std::to_string(max_doc) + " documents");
  }
  // For 10 documents the shift by 10 leaves bits 10 to 63, which must be zero. A multiple of 64
  // has no tail, and skipping it also keeps words - 1 from wrapping at zero documents.
  if (max_doc % 64 != 0 && (set->word(words - 1) >> (max_doc % 64)) != 0) {
    return corrupt("delete file marks documents past the segment's end");
  }
  return AliveBitSet(std::move(*set));
}

AliveBitSet AliveBitSet::for_test_from_deleted_docs(std::initializer_list<std::uint32_t> deleted,
                                                    std::uint32_t max_doc) {
  wendrix_common::BitSet set = wendrix_common::BitSet::with_max_value_and_full(max_doc);
  for (std::uint32_t doc : deleted) set.remove(doc);
  wendrix_common::VecWriter out;
  (void)set.serialize(out);
  return *open(wendrix_common::OwnedBytes(std::move(out).take()));
}

AliveBitSet intersect_alive_bitsets(const AliveBitSet& left, const AliveBitSet& right) {
  if (left.max_value() != right.max_value()) {
    base::stop_thread("alive bit sets of different sizes cannot be intersected");
  }
  auto both = wendrix_common::intersect_bitsets(left.bitset(), right.bitset());
  if (!both) base::stop_thread(both.error().to_string());
  return AliveBitSet(std::move(*both));
}

}  // namespace wendrix::fastfield
