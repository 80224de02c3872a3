/*
 * Hashes keys and keeps a growing chain of Bloom filters over the hashes. prepare() makes room,
 * appending a filter when the newest is full, and add() then sets bits in the newest without
 * checking, so it relies on a prepare() before it. Lookups go through the whole chain until one
 * filter matches.
 */
#include "kvoril_storage/key_hint.h"

#include <cstring>

namespace kvoril_storage::memtable {

namespace {

// Twelve bits per key and six probes in one block: about 1 % false positives per filter.
constexpr std::uint64_t kBitsPerKey = 12;
constexpr int kProbes = 6;
constexpr std::uint64_t kFirstCapacity = 512;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

}  // namespace

std::uint64_t key_hash(std::span<const std::uint8_t> key) {
  // The tail is padded with zeros, so the length in the seed is what tells "a" from "a" followed
  // by a zero byte.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = mix(h ^ w) + i;
  }
  if (i < key.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, key.data() + i, key.size() - i);
    h = mix(h ^ w ^ (std::uint64_t{0xff} << 56));
  }
  return mix(h);
}

namespace {

std::uint64_t block_of(std::uint64_t h, std::uint64_t blocks) {
  // Scales the hash to 0..blocks-1 without a division: with 12 blocks, a hash of 2^63 gives block
  // 6.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(h) * blocks) >> 64);
}

}  // namespace

void KeyHint::set(Filter& f, std::uint64_t h) {
  std::uint64_t* block = f.words.get() + block_of(h, f.blocks) * 8;
  std::uint64_t bits = h * 0x9e3779b97f4a7c15ULL;
  // Each probe uses nine bits, three for the word and six for the bit in it: 130 is word 2, bit 2.
  // test() must derive them identically, or added keys would be missed.
  for (int i = 0; i < kProbes; ++i, bits >>= 9) block[(bits >> 6) & 7] |= 1ULL << (bits & 63);
}

bool KeyHint::test(const Filter& f, std::uint64_t h) {
  const std::uint64_t* block = f.words.get() + block_of(h, f.blocks) * 8;
  std::uint64_t bits = h * 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < kProbes; ++i, bits >>= 9) {
    if ((block[(bits >> 6) & 7] & (1ULL << (bits & 63))) == 0) return false;
  }
  return true;
}

void KeyHint::add(std::span<const std::uint8_t> key) { add(prepare(key)); }

KeyHint::Probe KeyHint::prepare(std::uint64_t hash) {
  if (filters_.empty() || filters_.back().keys >= filters_.back().capacity) {
    Filter f;
    f.capacity = filters_.empty() ? kFirstCapacity : filters_.back().capacity * 4;
    // Rounded up to whole 512-bit blocks: 512 keys need 6144 bits, so 12 blocks; the next filter,
    // for 2048 keys, has 48.
    f.blocks = (f.capacity * kBitsPerKey + 511) / 512;
    f.words = std::make_unique<std::uint64_t[]>(f.blocks * 8);
    filters_.push_back(std::move(f));
  }
  const std::uint64_t h = hash;
  const Filter& f = filters_.back();
  __builtin_prefetch(f.words.get() + block_of(h, f.blocks) * 8, 1);
  return Probe{h};
}

void KeyHint::add(Probe probe) {
  Filter& f = filters_.back();
  set(f, probe.hash);
  // Counts adds, not distinct keys: a repeated key uses up capacity too.
  ++f.keys;
}

bool KeyHint::may_contain(std::uint64_t h) const {
  if (filters_.empty()) return false;
  // Newest first: the largest filter holds most of the keys.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    if (test(*it, h)) return true;
  }
  return false;
}

}  // namespace kvoril_storage::memtable
