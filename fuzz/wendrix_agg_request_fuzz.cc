// The aggregation request reader on untrusted JSON: any parsed value gives a request tree or one
// error, never a stop. A tree never nests deeper than the limit, reading the same value twice
// gives the same tree or the same message, and a message stays within what the input can
// justify (it may echo part of the input once). A tree that reads is then answered over no
// documents: the final conversion gives a result for every name, or an error (a memory or
// bucket limit, a refused interval), within the memory limit and without a stop.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "wendrix/aggregation/agg_req.h"
#include "wendrix/aggregation/final_result.h"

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

  // A small memory limit keeps gap filling of wide bounds cheap; the limit is checked before
  // any bucket is made.
  wendrix::aggregation::AggregationLimits limits(1'000'000, 10'000);
  wendrix::aggregation::AggregationLimits observer = limits;
  const std::size_t names = first->size();
  auto final = wendrix::aggregation::into_final_result({}, std::move(*first), std::move(limits));
  FUZZ_CHECK(observer.memory_consumption() == 0, "the conversion kept a charge");
  if (final) {
    FUZZ_CHECK(final->size() == names, "a requested name has no result");
    const base::json::Value json = wendrix::aggregation::to_json(*final);
    FUZZ_CHECK(json.as_object() && json.as_object()->size() == names, "result JSON");
  }
  return 0;
}
