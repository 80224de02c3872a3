// Analyzer texts from search index declarations: any bytes either refuse with a message or
// parse into an analyzer whose display form parses back to the same value, prints the same, and
// builds into an analyzer that tokenizes a text.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_fts/analyzer/analyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_fts::analyzer::Analyzer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Analyzer::parse(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "a refusal without a message");
    return 0;
  }
  const std::string display = parsed->to_string();
  auto again = Analyzer::parse(display);
  FUZZ_CHECK(again.has_value(), "display form refused: " + display + ": " + again.error());
  FUZZ_CHECK(*again == *parsed, "display form parses to another value: " + display);
  FUZZ_CHECK(again->to_string() == display, "display form not canonical: " + display);
  auto analyzer = parsed->build();
  auto stream = analyzer.token_stream(text.substr(0, 256));
  std::uint64_t last_end = 0;
  while (stream.advance()) last_end = stream.token().offset_to;
  FUZZ_CHECK(last_end <= 256, "a token past the end of the text");
  return 0;
}
