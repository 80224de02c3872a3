#include "kvoril_proto/proto_error.h"

#include <limits>

#include "base/thread.h"

namespace kvoril_proto::wire {

void put_len(std::vector<std::uint8_t>& out, std::size_t len) {
  if (len > std::numeric_limits<std::uint32_t>::max()) {
    base::stop_thread("protocol length does not fit in 32 bits");
  }
  put_u32(out, static_cast<std::uint32_t>(len));
}

}  // namespace kvoril_proto::wire
