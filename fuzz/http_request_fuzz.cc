// HTTP request heads and bodies from the network: reading never crashes, a body never exceeds
// its limit, a request that reads cleanly came from bytes the reader actually consumed, and a
// body's buffer holds little more than the bytes that arrived, whatever length was declared.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_server/rest/http.h"

namespace {

using namespace kvoril_server::rest;

struct Bytes : Reader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0, pos = 0, step = 1;
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    std::size_t n = std::min({out.size(), size - pos, step});
    std::memcpy(out.data(), data + pos, n);
    pos += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ReadLimits limits;
  limits.max_body = 1 << 16;
  // The first byte picks how finely the input trickles in.
  Bytes in;
  in.data = data + 1;
  in.size = size - 1;
  in.step = static_cast<std::size_t>(data[0] % 16) + 1;
  HttpReader reader(in, 64);
  for (int i = 0; i < 64; ++i) {
    auto head = read_head(reader, limits);
    if (!head) {
      FUZZ_CHECK(head.error().kind != ReadFailure::Transport, "in-memory input cannot fail");
      break;
    }
    if (!*head) break;
    auto& [req, framing] = **head;
    FUZZ_CHECK(framing.chunked || framing.length <= limits.max_body, "declared length over limit");
    auto body = read_body(reader, req, framing, limits);
    FUZZ_CHECK(body_bytes_reserved() == 0, "a finished body still counts as reserved");
    if (!body) {
      FUZZ_CHECK(body.error().kind != ReadFailure::Transport, "in-memory input cannot fail");
      break;
    }
    FUZZ_CHECK(req.body.size() <= limits.max_body, "body over the limit");
    FUZZ_CHECK(req.body.size() <= size, "body larger than the input");
    FUZZ_CHECK(req.body.capacity() <= 2 * req.body.size() + (64u << 10) + 64,
               "body buffer larger than its bytes justify");
  }
  return 0;
}
