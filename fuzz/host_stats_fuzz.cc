// The host-statistics JSON reader on what a peer may send: every text reads or is refused, and a
// record that reads writes a text that reads back to the same text.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/host/host_stats_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace host = kvoril_cluster::host;
  auto stats = host::host_stats_from_json(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!stats) return 0;
  const std::string once = host::host_stats_to_json(*stats);
  auto again = host::host_stats_from_json(once);
  // A float that is not finite cannot arise from JSON text, so the written form always reads.
  FUZZ_CHECK(again.has_value(), once + ": " + again.error());
  FUZZ_CHECK(host::host_stats_to_json(*again) == once, once);
  return 0;
}
