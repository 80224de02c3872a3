#pragma once
// The syntax tree the pattern parser produces and the compiler consumes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wendrix_fst::regex {

struct Hir {
  enum class Kind : std::uint8_t {
    kEmpty,
    kLiteral,     // bytes: the UTF-8 of the literal text
    kClass,       // ranges: sorted, non-overlapping scalar-value ranges
    kClassBytes,  // ranges: byte ranges
    kAssertion,
    kRepetition,  // subs[0], min, max (has_max), greedy
    kGroup,       // subs[0]
    kConcat,
    kAlternation,
  };

  Kind kind = Kind::kEmpty;
  std::string bytes;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool has_max = false;
  bool greedy = true;
  std::vector<Hir> subs;
};

}  // namespace wendrix_fst::regex
