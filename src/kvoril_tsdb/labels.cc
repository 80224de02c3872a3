#include "kvoril_tsdb/labels.h"

#include <cstring>

namespace kvoril_tsdb {

std::string_view label_value(const Labels& labels, std::string_view name) {
  for (const auto& [n, v] : labels) {
    if (n == name) return v;
  }
  return {};
}

namespace {

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * kMul;
  return h ^ (h >> 32);
}

// Eight bytes per step, the length folded into the first word: label strings are short, and
// the hash runs on every row.
std::uint64_t mix_bytes(std::uint64_t h, std::string_view s) {
  std::uint64_t len = (s.size() + 1) * 0xC2B2AE3D27D4EB4Full;
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h, w ^ len);
    len = 0;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  if (n > 0) std::memcpy(&w, p, n);
  return mix(h, w ^ len);
}

}  // namespace

std::uint64_t labels_hash(const Labels& labels) {
  // Names and values in two independent chains, so the multiplies of one overlap the other's.
  std::uint64_t a = 0x243F6A8885A308D3ull ^ labels.size();
  std::uint64_t b = 0x13198A2E03707344ull;
  for (const auto& [n, v] : labels) {
    a = mix_bytes(a, n);
    b = mix_bytes(b, v);
  }
  std::uint64_t h = mix(a, b * 0x9FB21C651E98DF25ull);
  // Final avalanche, so the low bits a table masks with depend on every input bit.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

std::size_t LabelsHash::operator()(const Labels& labels) const {
  return static_cast<std::size_t>(labels_hash(labels));
}

}  // namespace kvoril_tsdb
