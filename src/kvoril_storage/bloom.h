#pragma once
// Bloom filter over the keys of one sorted table.
//
// Encoded form (the table's bloom section), little-endian:
//   m      u64   bit count, always a multiple of 8
//   k      u32   hash count (1..30 as written)
//   bits   m/8   bit i is bit (i mod 8), least significant first, of byte i/8
// Hashing: h1 = FNV-1a 64 of the key (basis 0xcbf29ce484222325, prime 0x100000001b3), h2 = the same
// with basis 0x10000000000001b3; probe i tests bit (h1 + i*h2) mod m, wrapping.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kvoril_storage::bloom {

inline constexpr std::uint32_t kMaxHashes = 30;
inline constexpr std::size_t kHeaderBytes = 12;

class Bloom {
 public:
  // Sized for a one-per-cent false-positive rate at `expected_keys` (at least 1), all bits clear.
  static Bloom for_keys(std::uint64_t expected_keys);
  // The same with its byte count rounded up to a multiple of 64, so that shrink_for can halve it
  // several times.
  static Bloom for_keys_shrinkable(std::uint64_t expected_keys);
  // Folds the filter in halves (bit i joins bit i mod m/2: every key's probes land where a filter
  // of m/2 bits would put them) while the half still holds for_keys(keys)'s bits. A writer that
  // sized its filter for more keys than came ends with one about the size the keys need.
  void shrink_for(std::uint64_t keys);
  // Nothing for a malformed section: shorter than the header, a bit array whose length in bits
  // is not m, or a hash count above kMaxHashes.
  static std::optional<Bloom> decode(std::span<const std::uint8_t> encoded);

  void add(std::span<const std::uint8_t> key);
  void add(std::string_view key) { add(as_bytes(key)); }
  // False only when the key was certainly never added. A filter of no bits excludes nothing.
  bool may_contain(std::span<const std::uint8_t> key) const;
  bool may_contain(std::string_view key) const { return may_contain(as_bytes(key)); }

  std::vector<std::uint8_t> encode() const;
  std::size_t encoded_size() const { return kHeaderBytes + bits_.size(); }

  std::uint64_t bit_count() const { return bits_.size() * 8; }
  std::uint32_t hash_count() const { return k_; }

 private:
  Bloom(std::vector<std::uint8_t> bits, std::uint32_t k) : bits_(std::move(bits)), k_(k) {}
  static std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  std::vector<std::uint8_t> bits_;
  std::uint32_t k_;
};

}  // namespace kvoril_storage::bloom
