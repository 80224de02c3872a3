#pragma once
// Fixed-width little-endian integers appended to and read from raw byte buffers, for the file
// formats that lay out their headers by hand.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wendrix_common {

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads sizeof(T) bytes at p; the caller has checked they are there.
template <class T>
T get_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
  return v;
}

}  // namespace wendrix_common
