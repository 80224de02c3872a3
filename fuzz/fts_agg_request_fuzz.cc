// Search aggregation requests as a coordinator sends them: any bytes either refuse or read into
// a request whose compact JSON reads back to the same request and is written the same way again.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_fts/agg_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_fts::AggRequest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = AggRequest::from_json(text);
  if (!request) return 0;
  const std::string json = request->to_json();
  auto again = AggRequest::from_json(json);
  FUZZ_CHECK(again.has_value(), "written form refused: " + json + ": " + again.error().to_string());
  FUZZ_CHECK(*again == *request, "written form reads as another request: " + json);
  FUZZ_CHECK(again->to_json() == json, "written form not stable: " + json);
  return 0;
}
