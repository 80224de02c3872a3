// Search queries as another cluster member sends them: any bytes either refuse or read into a
// query whose compact JSON reads back to the same query and is written the same way again.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_fts/query/search_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_fts::query::SearchQuery;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = SearchQuery::from_json(text);
  if (!query) return 0;
  const std::string json = query->to_json();
  auto again = SearchQuery::from_json(json);
  FUZZ_CHECK(again.has_value(), "written form refused: " + json + ": " + again.error().to_string());
  FUZZ_CHECK(*again == *query, "written form reads as another query: " + json);
  FUZZ_CHECK(again->to_json() == json, "written form not stable: " + json);
  return 0;
}
