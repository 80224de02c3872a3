// Aggregation bodies and interval texts from the network: the readers never crash, answer the
// same way twice, and what they accept keeps its bounds (an interval is a whole number of its
// unit, a percent lies in (0, 100], every sub-aggregation yields at most one entry).

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_server/es/aggs.h"
#include "kvoril_server/es/frame.h"

namespace {

using kvoril_server::es::Json;

// Folds either outcome into one string, so comparing two runs covers the parsed value and the
// error text alike.
std::string shown_interval(std::string_view text) {
  auto r = kvoril_server::es::parse_interval_ms(text);
  return r ? std::to_string(*r) : "error: " + r.error();
}

// An accepted text must end in a known unit and give a multiple of it: "90s" has factor 1000, so
// 90000 passes and 90500 would not.
void check_interval(std::string_view text) {
  auto r = kvoril_server::es::parse_interval_ms(text);
  FUZZ_CHECK(shown_interval(text) == shown_interval(text), "interval differs between two runs");
  if (!r) {
    FUZZ_CHECK(r.error().starts_with("bad interval"), r.error());
    return;
  }
  std::int64_t factor = 0;
  // "ms" has to be tested before "s", since "250ms" ends in both; taken as seconds, 250 % 1000
  // would fail the check.
  if (text.ends_with("ms"))
    factor = 1;
  else if (text.ends_with("s"))
    factor = 1000;
  else if (text.ends_with("m"))
    factor = 60000;
  else if (text.ends_with("h"))
    factor = 3600000;
  else if (text.ends_with("d"))
    factor = 86400000;
  // Comes before the modulo below, which would divide by zero for a text with no known unit.
  FUZZ_CHECK(factor != 0, "accepted an interval without a unit: " + std::string(text));
  FUZZ_CHECK(*r % factor == 0, "interval is not a whole number of its unit: " + std::string(text));
}

void check_metrics(const Json& body) {
  auto subs = kvoril_server::es::parse_metrics(body);
  auto again = kvoril_server::es::parse_metrics(body);
  FUZZ_CHECK(subs.has_value() == again.has_value(), "sub-aggregations differ between two runs");
  if (!subs) {
    FUZZ_CHECK(!subs.error().empty() && subs.error() == again.error(), subs.error());
    return;
  }
  // "aggregations" is looked up only when "aggs" is absent or not an object; with neither, the
  // count is 0 and nothing may be accepted.
  const Json* list = body.is_object() ? body.find("aggs") : nullptr;
  if (list == nullptr || !list->is_object())
    list = body.is_object() ? body.find("aggregations") : nullptr;
  std::size_t members = list != nullptr && list->is_object() ? list->as_object()->size() : 0;
  FUZZ_CHECK(subs->metrics.size() + subs->top_hits.size() <= members,
             "more sub-aggregations than members");
  for (const auto& [name, metric] : subs->metrics) {
    for (const auto& [p, item] : metric.percents)
      FUZZ_CHECK(p > 0 && p <= 100, "percent out of range accepted: " + std::to_string(p));
    using Form = kvoril_server::es::MetricSql::Form;
    // Forms other than Single and ValueCount give one item per percent, so percents 50, 95 and 99
    // make three items.
    const std::size_t items = metric.form == Form::Single       ? 1
                              : metric.form == Form::ValueCount ? 3
                                                                : metric.percents.size();
    FUZZ_CHECK(metric.items().size() == items, "item count does not match the metric's form");
  }
  for (const auto& t : subs->top_hits) FUZZ_CHECK(t.size >= 0, "negative top_hits size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The raw bytes are tried as an interval before the JSON reading, so input that is no JSON still
  // exercises that parser.
  check_interval(text);
  auto body = kvoril_server::es::parse_body(text);
  if (!body) return 0;
  check_metrics(*body);
  if (const auto* members = body->as_object())
    for (const auto& m : *members) {
      // The body is also taken as a map of named aggregations: in
      // {"d":{"date_histogram":{"fixed_interval":"1d"}}}, m is "d", k is "date_histogram", and
      // "1d" goes to check_interval.
      check_metrics(m.value);
      if (const auto* kinds = m.value.as_object())
        for (const auto& k : *kinds)
          if (const Json* fixed = k.value.find("fixed_interval"))
            if (const auto* s = fixed->as_string()) check_interval(*s);
    }
  return 0;
}
