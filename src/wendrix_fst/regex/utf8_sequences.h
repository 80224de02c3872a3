#pragma once
// The standard decomposition of a range of Unicode scalar values into the minimal list of UTF-8
// byte-range sequences, in ascending order; together they match exactly the UTF-8 encodings of
// the scalar values in the range (surrogates excluded).

#include <cstdint>
#include <vector>

namespace wendrix_fst::regex {

struct ByteRange {
  std::uint8_t lo;
  std::uint8_t hi;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One to four byte ranges.
struct Utf8Sequence {
  ByteRange ranges[4];
  std::uint8_t len;
  bool matches(const std::uint8_t* bytes, std::size_t n) const;
};

std::vector<Utf8Sequence> utf8_sequences(char32_t first, char32_t last);

// Writes the UTF-8 bytes of a scalar value (at most 4) and returns how many.
std::size_t encode_utf8(char32_t c, std::uint8_t* out);

}  // namespace wendrix_fst::regex
