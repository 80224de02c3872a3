// The internode frame unpacker on what a peer may send: every payload unpacks or fails with one of
// the fixed details, a raw payload unpacks to itself without its codec byte, a compressed one to
// exactly the length it announces, and the message then decodes or fails with a decoder's text.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/transport/message_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvoril_cluster;
  static const std::set<std::string_view> kDetails = {"empty frame", "short compressed frame",
                                                      "decompress", "unknown wire codec"};
  const std::span<const std::uint8_t> payload(data, size);
  std::vector<std::uint8_t> scratch;
  auto message = transport::unpack_message_frame(payload, scratch);
  if (!message) {
    FUZZ_CHECK(kDetails.contains(message.error()), "an unknown detail");
    return 0;
  }
  FUZZ_CHECK(size > 0 && data[0] <= transport::kCodecBrotli, "an invalid codec unpacked");
  if (data[0] == transport::kCodecRaw) {
    FUZZ_CHECK(message->data() == data + 1 && message->size() == size - 1, "raw body changed");
  } else {
    const std::uint32_t raw = std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8 |
                              std::uint32_t{data[3]} << 16 | std::uint32_t{data[4]} << 24;
    FUZZ_CHECK(message->size() == raw, "decompressed length differs from the announced one");
  }
  if (auto r = internode::Request::decode(*message); !r) {
    FUZZ_CHECK(!r.error().to_string().empty(), "a request error without a text");
  }
  if (auto r = internode::Response::decode(*message); !r) {
    FUZZ_CHECK(!r.error().to_string().empty(), "a response error without a text");
  }
  return 0;
}
