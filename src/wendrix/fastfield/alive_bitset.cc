#include "wendrix/fastfield/alive_bitset.h"

#include "base/result.h"
#include "base/thread.h"

namespace wendrix::fastfield {

using wendrix_common::IoResult;

IoResult<AliveBitSet> AliveBitSet::open(wendrix_common::OwnedBytes bytes) {
  auto set = KV_TRY(wendrix_common::ReadOnlyBitSet::open(std::move(bytes)));
  return AliveBitSet(std::move(set));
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
