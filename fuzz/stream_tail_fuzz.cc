// stream_tail.json as the tailer reads it back at start, damaged or not. A text it accepts is
// written again as the tailer writes it, and that text reads back to the same positions.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_server/duties/stream_tailer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_server::streams::parse_positions;
  const std::string text(kvoril_fuzz::as_text({data, size}));
  const auto positions = parse_positions(text);
  if (positions.empty()) return 0;
  for (const auto& [name, p] : positions) {
    FUZZ_CHECK(p.lag == 0 && p.consumers == 0, "a loaded position carries figures: " + name);
  }
  const std::string written = kvoril_server::streams::positions_text(positions);
  FUZZ_CHECK(written.find(' ') == std::string::npos || text.find(' ') != std::string::npos,
             "blanks added by the writer: " + written);
  FUZZ_CHECK(parse_positions(written) == positions,
             "written text reads back otherwise: " + written);
  return 0;
}
