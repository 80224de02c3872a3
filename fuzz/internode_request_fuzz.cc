// The internode request decoder on what a peer may send: every input decodes or fails with one of
// the fixed texts, and a decoded request encodes to bytes that decode and encode to the same
// bytes again (the input itself may differ: presence bytes of 2, flag bytes of 7, trailing bytes).

#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/internode/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_cluster::internode::Request;
  auto request = Request::decode(std::span(data, size));
  if (!request) {
    FUZZ_CHECK(!request.error().to_string().empty(), "an error without a text");
    return 0;
  }
  FUZZ_CHECK(size > 0 && request->opcode() == data[0], "the opcode changed");
  const auto once = request->encode();
  auto again = Request::decode(once);
  FUZZ_CHECK(again.has_value(), std::string(again.error().to_string()));
  FUZZ_CHECK(again->encode() == once, "re-encoding differs");
  return 0;
}
