// Fuzz harness for the readers of the broker's stored rows: subscription options, pending wills
// and inbound QoS 2 identifiers. The first byte picks the reader; whatever a reader takes from a
// text must write back to a text that reads to the same value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "kvoril_server/mqtt/store.h"

namespace store = kvoril_server::mqtt::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto [opts, sub_id] = store::opts_from_json(text);
      if (store::opts_from_json(store::opts_json(opts, sub_id)) != std::pair(opts, sub_id)) {
        std::abort();
      }
      break;
    }
    case 1: {
      auto will = store::will_from_json(text);
      if (!will) break;
      auto again = store::will_from_json(store::will_json(*will));
      if (!again || again->fire_at_ms != will->fire_at_ms || again->topic != will->topic ||
          again->role != will->role || again->qos != will->qos || again->retain != will->retain ||
          !(again->props == will->props) ||
          !std::ranges::equal(again->payload.as_bytes(), will->payload.as_bytes())) {
        std::abort();
      }
      break;
    }
    default: {
      auto ids = store::ids_from_json(text);
      if (store::ids_from_json(store::ids_json(ids)) != ids) std::abort();
      break;
    }
  }
  return 0;
}
