/*
 * Builds the protobuf bytes of a write request from plain structs and packs them with Snappy. Each
 * nested message is encoded into its own string first, because its length has to precede its
 * bytes. The usual path is encode_request, which calls encode_series per series, and then
 * compress.
 */
#pragma once
// A remote-write request encoder for tests, the fuzz corpus and the load generator.

#include <snappy.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvoril_server::promwrite::testing {

// Low seven bits go first, with the high bit set on all but the last byte: 300 becomes AC 02.
inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

inline void put_bytes(std::string& out, std::uint32_t field, const std::string& bytes) {
  // Wire type 2 sits in the low three bits, so field 1 gives 0x0A.
  put_varint(out, (field << 3) | 2);
  put_varint(out, bytes.size());
  out += bytes;
}

struct Series {
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<std::pair<std::int64_t, double>> samples;  // (ms, value)
};

inline std::string encode_series(const Series& s) {
  std::string ts;
  for (const auto& [name, value] : s.labels) {
    std::string l;
    put_bytes(l, 1, name);
    put_bytes(l, 2, value);
    put_bytes(ts, 1, l);
  }
  for (const auto& [t, v] : s.samples) {
    std::string sm;
    put_varint(sm, (1 << 3) | 1);
    auto bits = std::bit_cast<std::uint64_t>(v);
    // Shifting writes the double little-endian whatever the host's byte order.
    for (int i = 0; i < 8; ++i) sm += static_cast<char>((bits >> (8 * i)) & 0xff);
    put_varint(sm, (2 << 3) | 0);
    // A negative time becomes a huge unsigned value and takes ten bytes.
    put_varint(sm, static_cast<std::uint64_t>(t));
    put_bytes(ts, 2, sm);
  }
  return ts;
}

// The uncompressed WriteRequest.
inline std::string encode_request(const std::vector<Series>& series) {
  std::string out;
  for (const auto& s : series) put_bytes(out, 1, encode_series(s));
  return out;
}

inline std::vector<std::uint8_t> compress(const std::string& plain) {
  std::string packed;
  snappy::Compress(plain.data(), plain.size(), &packed);
  return {packed.begin(), packed.end()};
}

}  // namespace kvoril_server::promwrite::testing
