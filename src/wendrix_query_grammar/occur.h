#pragma once
// How a clause of a boolean query takes part: its documents may match (Should), must match
// (Must) or must not match (MustNot). Stored as one byte in that order.

#include <cstdint>
#include <string_view>

namespace wendrix_query_grammar {

enum class Occur : std::uint8_t { Should = 0, Must = 1, MustNot = 2 };

// "Should", "Must" or "MustNot".
std::string_view occur_text(Occur occur);

}  // namespace wendrix_query_grammar
