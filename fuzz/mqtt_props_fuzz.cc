// Fuzz harness for the MQTT 5.0 property block reader: a set that decodes must encode to a block
// that decodes to the same set and covers exactly the bytes written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kvoril_mqtt/props.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvoril_mqtt::codec::Reader reader(std::span<const std::uint8_t>(data, size));
  auto props = kvoril_mqtt::Props::decode(reader);
  if (!props) return 0;
  if (reader.pos() > size) std::abort();
  std::vector<std::uint8_t> once;
  props->encode(once);
  kvoril_mqtt::codec::Reader again(once);
  auto back = kvoril_mqtt::Props::decode(again);
  if (!back || !again.at_end() || !(*back == *props)) std::abort();
  return 0;
}
