#pragma once
// The decode error of the binary protocol's messages, and the little-endian helpers that its
// encoders and decoders share.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_proto {

// A decode failure with one fixed text; displayed "malformed message: " and the text.
struct ProtoError {
  std::string_view text;
  std::string to_string() const { return "malformed message: " + std::string(text); }
  friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

// An encoder refusing a request it cannot represent (invalid input); nothing is appended.
struct EncodeError {
  std::string message;
  const std::string& to_string() const { return message; }
};

namespace wire {

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
// Little-endian: the host order on the only platform the system runs on (x86-64).
template <class T>
inline void put_le(std::vector<std::uint8_t>& out, T v) {
  static_assert(std::endian::native == std::endian::little);
  std::size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) { put_le(out, v); }
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_le(out, v); }
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_le(out, v); }
inline void patch_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// A u32 length; lengths that do not fit cannot come from anything a frame can carry, so reaching
// one is an internal fault.
void put_len(std::vector<std::uint8_t>& out, std::size_t len);
inline void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  put_len(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

inline std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return std::uint64_t{get_u32(p)} | (std::uint64_t{get_u32(p + 4)} << 32);
}

}  // namespace wire
}  // namespace kvoril_proto
