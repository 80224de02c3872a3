#include "wendrix_common/murmurhash3.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace wendrix_common {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The reference test suite's verification: keys 0, 1, …, n−1 of n = 0..255 bytes hashed with
// seed 256 − n, the 256 digests (h1 then h2, little-endian) hashed with seed 0.
TEST(MurmurHash3Test, ReferenceVerificationValue) {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> digests;
  for (std::uint32_t n = 0; n < 256; ++n) {
    const Hash128 h = murmurhash3_x64_128(key, 256 - n);
    put_le64(digests, h.h1);
    put_le64(digests, h.h2);
    key.push_back(static_cast<std::uint8_t>(n));
  }
  const Hash128 final = murmurhash3_x64_128(digests, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(final.h1), 0x6384BA69u);
  EXPECT_EQ(murmurhash3_x64_128({}, 0), (Hash128{0, 0}));
}

// Made once with npm murmurhash3js-revisited 3.0.0:
//   node -e 'const mm = require("murmurhash3js-revisited");
//     for (const s of INPUTS) console.log(s, mm.x64.hash128(new TextEncoder().encode(s), 9001))'
// (the 32 hex digits are h1 then h2). Lengths cover no block, one block and every tail size.
TEST(MurmurHash3Test, Seed9001MatchesAnIndependentImplementation) {
  struct Row {
    std::string_view input;
    std::uint64_t h1;
    std::uint64_t h2;
  };
  const Row rows[] = {
      {"", 0x1e70a32266491bb9ULL, 0x609736b252406b94ULL},
      {"a", 0xf6020f0aa43b822fULL, 0xc51f4ded6e1eb0feULL},
      {"ab", 0xcd7b731da8f82ffaULL, 0x40372fa2100c083fULL},
      {"abc", 0xcb57126dd8878d21ULL, 0xef474cf597ded0eeULL},
      {"hello", 0x21b77bd4a835c1aaULL, 0xc3001500fe032ef2ULL},
      {"hello, world", 0x246735d794f20dd4ULL, 0x6c7b2858071c04baULL},
      {"The quick brown fox jumps over the lazy dog", 0x2f67dcdbc56dbf23ULL,
       0x8a0a2fafd6b2155cULL},
      {"0123456789abcde", 0x57e47822de6df4a7ULL, 0x6093a8f845fc4ad9ULL},
      {"0123456789abcdef", 0x257b60668d289420ULL, 0x7136b9a3e21fb393ULL},
      {"0123456789abcdefg", 0x354f612a9fd473abULL, 0xdad03dae4ff11d6dULL},
      {"kvoril wendrix cardinality", 0x53785ebcfdbcd587ULL, 0xd8dd5c486d8d4ef3ULL},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(murmurhash3_x64_128(bytes_of(r.input), 9001), (Hash128{r.h1, r.h2}))
        << '"' << r.input << '"';
  }
}

}  // namespace
}  // namespace wendrix_common
