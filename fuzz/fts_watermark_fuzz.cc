// Commit payloads read back from a search index's meta.json: any bytes either refuse with a
// message or read as a watermark whose written form reads back to the same stamp.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_fts/watermark.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_fts::Watermark;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = Watermark::from_json(text);
  if (!read) {
    FUZZ_CHECK(!read.error().empty(), "a refusal without a message");
    return 0;
  }
  const std::string written = read->to_json();
  auto again = Watermark::from_json(written);
  FUZZ_CHECK(again.has_value(), "written form refused: " + written);
  FUZZ_CHECK(*again == *read, "written form reads as another stamp: " + written);
  return 0;
}
