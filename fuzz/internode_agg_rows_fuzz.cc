// The aggregation rows a SearchAggRows answer carries, on what a peer may send: every input
// decodes or fails with one of the fixed texts, and decoded rows encode to bytes that decode to
// the same rows and encode to the same bytes again.

#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/internode/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = kvoril_cluster::internode;
  auto rows = wire::decode_agg_rows(std::span(data, size));
  if (!rows) {
    const std::string text(rows.error().to_string());
    FUZZ_CHECK(text == "short" || text == "overflow" || text == "bad agg key value" ||
                   text == "bad agg metric value",
               "unexpected error text: " + text);
    return 0;
  }
  const auto once = wire::encode_agg_rows(*rows);
  auto again = wire::decode_agg_rows(once);
  FUZZ_CHECK(again.has_value(), std::string(again.error().to_string()));
  FUZZ_CHECK(wire::encode_agg_rows(*again) == once, "re-encoding differs");
  return 0;
}
