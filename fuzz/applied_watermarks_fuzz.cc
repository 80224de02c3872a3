// applier.watermarks on untrusted input (a damaged or planted file): decoding never fails hard,
// and whatever decodes, or any map of UTF-8 names, encodes to a text that decodes to the same map.

#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_engine/exec/write/maintenance.h"

namespace {

using kvoril_engine::exec::decode_applied_watermarks;
using kvoril_engine::exec::encode_applied_watermarks;
using kvoril_storage::Hlc;

void round_trip(const std::map<std::string, Hlc>& marks) {
  std::string text;
  try {
    text = encode_applied_watermarks(marks);
  } catch (const std::exception&) {
    return;  // a name that is not UTF-8: refused by the writer
  }
  auto back = decode_applied_watermarks(text);
  FUZZ_CHECK(back.has_value(), "an encoded map does not decode: " + text);
  FUZZ_CHECK(*back == marks, "an encoded map reads back differently: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto map = decode_applied_watermarks(kvoril_fuzz::as_text({data, size}))) round_trip(*map);
  kvoril_fuzz::Input in(data, size);
  std::map<std::string, Hlc> marks;
  for (std::size_t i = 0, n = in.u8() % 6; i < n && !in.empty(); ++i) {
    const auto name = in.short_bytes();
    std::uint64_t wall = 0;
    for (int b = 0; b < 8; ++b) wall = wall << 8 | in.u8();
    std::uint32_t logical = 0;
    for (int b = 0; b < 4; ++b) logical = logical << 8 | in.u8();
    marks[std::string(name.begin(), name.end())] = Hlc{wall, logical};
  }
  round_trip(marks);
  return 0;
}
