// PromQL query text from the network: the parser never crashes, never nests past its bound, and
// what it accepts can be prepared and evaluated without a fetch.

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_server/promql/eval.h"
#include "kvoril_server/promql/parser.h"
#include "kvoril_server/promql/value.h"

namespace {

using namespace kvoril_server::promql;

bool has_subquery(const PExpr& e) {
  if (e.kind() == Kind::Subquery) return true;
  for (const PExpr* child : children(e)) {
    if (has_subquery(*child)) return true;
  }
  return false;
}

std::size_t count_selectors(const PExpr& e) {
  std::size_t n = e.kind() == Kind::Selector ? 1 : 0;
  for (const PExpr* child : children(e)) n += count_selectors(*child);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto literal = P::string_query(text)) {
    FUZZ_CHECK(*literal || !literal->error().empty(), "a failure carries a message");
    FUZZ_CHECK(!P::parse(text), "a string is no expression");
    return 0;
  }
  auto parsed = P::parse(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "a failure carries a message");
    return 0;
  }
  PExpr& e = **parsed;
  FUZZ_CHECK(e.height <= static_cast<std::uint32_t>(kMaxNesting), debug_string(e));
  std::string form = debug_string(e);
  auto again = P::parse(text);
  FUZZ_CHECK(again && debug_string(**again) == form, "parsing is deterministic");
  (void)const_fold(e);

  resolve_at(e, 600000, 600000);
  std::vector<FetchSpec> specs;
  assign_slots(e, specs);
  FUZZ_CHECK(specs.size() == count_selectors(e), "one fetch spec per selector");
  // A subquery's inner grid is sized by the query, so only evaluations without one stay cheap.
  if (!has_subquery(e)) {
    // Each selector reads one bucket-like series, so that functions see values, NaN and a
    // stale marker and not only empty vectors.
    FetchedSeries one{{{"job", "a"}, {"le", "+Inf"}, {"name", "m"}},
                      {{540000, 1},
                       {570000, std::bit_cast<double>(kStaleMarkerBits)},
                       {600000, std::numeric_limits<double>::quiet_NaN()},
                       {630000, 3}}};
    std::vector<Fetched> fetched(specs.size(), Fetched{one});
    std::vector<std::int64_t> times = {600000, 660000};
    auto steps = eval_steps(e, fetched, times);
    FUZZ_CHECK(!steps || steps->steps.size() == times.size(), "one step value per time");
  }
  return 0;
}
