#include "kvoril_storage/bloom.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kvoril_storage::bloom {
namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvBasis2 = 0x10000000000001b3ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Both hashes in one pass: two independent chains of multiplies overlap where two passes would
// wait on each multiply in turn.
std::pair<std::uint64_t, std::uint64_t> fnv1a_pair(std::span<const std::uint8_t> key) {
  std::uint64_t h1 = kFnvBasis, h2 = kFnvBasis2;
  for (std::uint8_t b : key) {
    h1 = (h1 ^ b) * kFnvPrime;
    h2 = (h2 ^ b) * kFnvPrime;
  }
  return {h1, h2};
}

// The probes (h1 + i*h2) mod m, i = 0, 1, ..., with h1 + i*h2 wrapping at 2^64, without a division
// per probe: the position steps by h2 mod m, and where the 64-bit sum wraps it loses 2^64 mod m.
// A flush or compaction adds every key of its output, k probes each, and the divisions were most
// of the filter's cost.
class Probes {
 public:
  Probes(std::uint64_t h1, std::uint64_t h2, std::uint64_t m)
      : h1_(h1), h2_(h2), m_(m), pos_(h1 % m), step_(h2 % m), wrap_((0 - m) % m) {}
  std::uint64_t pos() const { return pos_; }
  void next() {
    pos_ += step_;
    if (pos_ >= m_) pos_ -= m_;
    if (__builtin_add_overflow(h1_, h2_, &h1_)) {
      pos_ = pos_ >= wrap_ ? pos_ - wrap_ : pos_ + (m_ - wrap_);
    }
  }

 private:
  std::uint64_t h1_, h2_, m_, pos_, step_, wrap_;
};

std::uint64_t saturating_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

Bloom Bloom::for_keys(std::uint64_t expected_keys) {
  double n = static_cast<double>(std::max<std::uint64_t>(expected_keys, 1));
  // m = n ln 100 / (ln 2)^2 for one per cent false positives.
  double bits = std::max(std::ceil(n * 4.605170185988091 / 0.4804530139182014), 8.0);
  std::uint64_t m_prime = saturating_u64(bits);
  std::uint64_t bytes = m_prime / 8 + (m_prime % 8 != 0 ? 1 : 0);
  double m = static_cast<double>(bytes * 8);
  double k_real = std::round(m / n * 0.6931471805599453);
  std::uint64_t k = std::min<std::uint64_t>(saturating_u64(k_real), 4294967295ULL);
  k = k == 0 ? 1 : std::min<std::uint64_t>(k, kMaxHashes);
  return Bloom(std::vector<std::uint8_t>(bytes), static_cast<std::uint32_t>(k));
}

Bloom Bloom::for_keys_shrinkable(std::uint64_t expected_keys) {
  Bloom b = for_keys(expected_keys);
  if (b.bits_.size() > 64) b.bits_.resize((b.bits_.size() + 63) / 64 * 64);
  return b;
}

void Bloom::shrink_for(std::uint64_t keys) {
  std::uint64_t needed = for_keys(keys).bit_count();
  while (bits_.size() % 2 == 0 && bits_.size() / 2 * 8 >= needed) {
    std::size_t half = bits_.size() / 2;
    for (std::size_t i = 0; i < half; ++i) bits_[i] |= bits_[half + i];
    bits_.resize(half);
  }
}

std::optional<Bloom> Bloom::decode(std::span<const std::uint8_t> encoded) {
  if (encoded.size() < kHeaderBytes) return std::nullopt;
  std::uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | encoded[i];
  std::uint32_t k = 0;
  for (int i = 11; i >= 8; --i) k = (k << 8) | encoded[i];
  auto bits = encoded.subspan(kHeaderBytes);
  if (m % 8 != 0 || m / 8 != bits.size()) return std::nullopt;
  // Probing costs k steps per lookup; no writer exceeds kMaxHashes, so more is damage.
  if (k > kMaxHashes) return std::nullopt;
  return Bloom(std::vector<std::uint8_t>(bits.begin(), bits.end()), k);
}

void Bloom::add(std::span<const std::uint8_t> key) {
  std::uint64_t m = bit_count();
  if (m == 0) return;
  auto [h1, h2] = fnv1a_pair(key);
  Probes p(h1, h2, m);
  for (std::uint32_t i = 0; i < k_; ++i, p.next()) {
    bits_[p.pos() / 8] |= static_cast<std::uint8_t>(1u << (p.pos() % 8));
  }
}

bool Bloom::may_contain(std::span<const std::uint8_t> key) const {
  std::uint64_t m = bit_count();
  if (m == 0) return true;
  auto [h1, h2] = fnv1a_pair(key);
  Probes p(h1, h2, m);
  for (std::uint32_t i = 0; i < k_; ++i, p.next()) {
    if ((bits_[p.pos() / 8] & (1u << (p.pos() % 8))) == 0) return false;
  }
  return true;
}

std::vector<std::uint8_t> Bloom::encode() const {
  std::vector<std::uint8_t> out(kHeaderBytes);
  std::uint64_t m = bit_count();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(m >> (8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(k_ >> (8 * i));
  out.insert(out.end(), bits_.begin(), bits_.end());
  return out;
}

}  // namespace kvoril_storage::bloom
