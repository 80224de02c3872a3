// applier.owed on untrusted input (a damaged or planted file): decoding never fails hard, and
// whatever decodes, or any list of UTF-8 names, encodes to a text that decodes to the same list.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_engine/exec/write/owed.h"

namespace {

using kvoril_engine::exec::decode_owed;
using kvoril_engine::exec::encode_owed;
using kvoril_engine::exec::OwedKey;
using kvoril_storage::Hlc;

void round_trip(const std::vector<OwedKey>& entries) {
  std::string text;
  try {
    text = encode_owed(entries);
  } catch (const std::exception&) {
    return;  // a name that is not UTF-8: refused by the writer
  }
  auto back = decode_owed(text);
  FUZZ_CHECK(back.has_value(), "an encoded list does not decode: " + text);
  FUZZ_CHECK(*back == entries, "an encoded list reads back differently: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto list = decode_owed(kvoril_fuzz::as_text({data, size}))) round_trip(*list);
  kvoril_fuzz::Input in(data, size);
  std::vector<OwedKey> entries;
  for (std::size_t i = 0, n = in.u8() % 6; i < n && !in.empty(); ++i) {
    const auto name = in.short_bytes();
    const auto key = in.short_bytes();
    std::uint64_t wall = 0;
    for (int b = 0; b < 8; ++b) wall = wall << 8 | in.u8();
    std::uint32_t logical = 0;
    for (int b = 0; b < 4; ++b) logical = logical << 8 | in.u8();
    entries.emplace_back(std::string(name.begin(), name.end()),
                         std::vector<std::uint8_t>(key.begin(), key.end()), Hlc{wall, logical});
  }
  round_trip(entries);
  return 0;
}
