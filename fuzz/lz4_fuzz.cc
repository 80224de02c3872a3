// The LZ4 prefix decoder (point reads of table blocks) on untrusted blocks. The first byte picks
// the case; the second is the decoding step (1 + byte * 64 bytes of output per extend):
//   0  the rest is raw data: its LZ4 block must decode back to it exactly, step by step
//   1  [cap u16] the rest is a stored block: decoded step by step and in one go, the two agree,
//      never past cap; where the library decodes the whole block too, its bytes are the same

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_storage/compress.h"

namespace {

using kvoril_fuzz::Input;
namespace compress = kvoril_storage::compress;
using Bytes = std::vector<std::uint8_t>;

// The whole block decoded `step` bytes at a time, checking that every extend reaches what it
// asked for or ends the block; nothing on damage.
std::optional<Bytes> decode(std::span<const std::uint8_t> stored, std::size_t cap,
                            std::size_t step) {
  Bytes out(cap);
  compress::Lz4Prefix prefix(stored, out.data(), cap);
  while (!prefix.done()) {
    std::size_t before = prefix.size();
    std::size_t want = before + step;
    if (!prefix.extend(want)) {
      FUZZ_CHECK(!prefix.extend(0), "a failed decoder recovered");
      return std::nullopt;
    }
    FUZZ_CHECK(prefix.size() <= cap, "decoded past the buffer");
    FUZZ_CHECK(prefix.size() >= want || prefix.done(), "extend stopped short");
    FUZZ_CHECK(prefix.size() > before || prefix.done(), "extend made no progress");
  }
  out.resize(prefix.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::uint8_t mode = in.u8();
  std::size_t step = 1 + std::size_t{in.u8()} * 64;
  if (mode % 2 == 0) {
    auto raw = in.rest();
    if (raw.empty()) return 0;
    Bytes stored = compress::compress(compress::kCodecLz4, raw);
    auto back = decode(stored, raw.size(), step);
    FUZZ_CHECK(back && *back == Bytes(raw.begin(), raw.end()), "round trip differs");
    return 0;
  }
  std::size_t cap = in.u16();
  auto stored = in.rest();
  if (stored.empty()) return 0;
  auto stepped = decode(stored, cap, step);
  auto whole = decode(stored, cap, SIZE_MAX / 2);
  FUZZ_CHECK(stepped.has_value() == whole.has_value(), "the step changed the outcome");
  if (stepped) FUZZ_CHECK(*stepped == *whole, "the step changed the bytes");
  auto library = compress::decompress(compress::kCodecLz4, stored, cap);
  if (library && whole) FUZZ_CHECK(*library == *whole, "the library decodes other bytes");
  return 0;
}
