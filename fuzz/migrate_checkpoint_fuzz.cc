// The reader of a rebalance checkpoint (a "migrate-" file in the data directory): every text
// reads or is refused, and a checkpoint that reads writes a text that reads back to itself.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/membership/membership.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m = kvoril_cluster::membership;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = m::parse_checkpoint(text);
  if (!c) return 0;
  FUZZ_CHECK(c->key.size() * 2 <= size, "no more key bytes than the digits give");
  const std::string again = m::render_checkpoint(*c);
  FUZZ_CHECK(m::parse_checkpoint(again) == c, again);
  return 0;
}
