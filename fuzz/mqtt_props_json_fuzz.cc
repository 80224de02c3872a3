// Fuzz harness for the stored properties JSON reader: whatever it takes from a text must write
// back to a text that reads to the same properties.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kvoril_server/mqtt/retained.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kvoril_mqtt::Props once = kvoril_server::mqtt::props_from_json(text);
  std::string written = kvoril_server::mqtt::props_json(once);
  if (!(kvoril_server::mqtt::props_from_json(written) == once)) std::abort();
  if (once.is_empty() != written.empty()) std::abort();
  return 0;
}
