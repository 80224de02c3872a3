#pragma once
// SipHash-1-3 (one compression, three finalisation rounds): a keyed hash for tables whose keys
// outsiders choose, and for names drawn from a keyed hash.

#include <cstdint>
#include <string_view>

namespace base {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view in);

}  // namespace base
