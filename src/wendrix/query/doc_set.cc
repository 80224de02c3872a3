/*
 * Walks a doc set to its end and counts the members a bitset reports as alive.
 */
#include "wendrix/query/doc_set.h"

#include "wendrix/fastfield/alive_bitset.h"

namespace wendrix::query {

std::uint32_t DocSet::count(const fastfield::AliveBitSet& alive) {
  std::uint32_t n = 0;
  // Starts at the current member without advancing first, so an exhausted set gives 0.
  for (DocId d = doc(); d != END_OF_DOCS; d = advance()) {
    if (alive.is_alive(d)) ++n;
  }
  return n;
}

}  // namespace wendrix::query
