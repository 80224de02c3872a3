// The aggregation request reader on untrusted JSON: any parsed value gives a request tree or one
// error, never a stop. A tree never nests deeper than the limit, reading the same value twice
// gives the same tree or the same message, and a message stays within what the input can
// justify (it may echo part of the input once).

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "wendrix/aggregation/agg_req.h"

namespace {

using wendrix::aggregation::Aggregations;

std::size_t depth_of(const Aggregations& aggs) {
  std::size_t deepest = 0;
  for (const auto& [name, agg] : aggs) {
    if (!agg.sub_aggregation.empty()) {
      deepest = std::max(deepest, 1 + depth_of(agg.sub_aggregation));
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = base::json::parse(kvoril_fuzz::as_text({data, size}));
  if (!value) return 0;
  auto first = wendrix::aggregation::aggregations_from_json(*value);
  auto second = wendrix::aggregation::aggregations_from_json(std::move(*value));
  FUZZ_CHECK(first.has_value() == second.has_value(), "reading is not deterministic");
  if (!first) {
    const std::string message = first.error().message();
    FUZZ_CHECK(!message.empty(), "an error without a message");
    FUZZ_CHECK(message.size() <= 2 * size + 1024, message.substr(0, 200));
    FUZZ_CHECK(message == second.error().message(), message + "\n---\n" + second.error().message());
    return 0;
  }
  FUZZ_CHECK(depth_of(*first) <= wendrix::aggregation::kMaxAggregationDepth, "too deep");
  FUZZ_CHECK(*first == *second, "two readings differ");
  for (const auto& [name, agg] : *first) {
    FUZZ_CHECK(!agg.debug_string().empty(), name);
  }
  return 0;
}
