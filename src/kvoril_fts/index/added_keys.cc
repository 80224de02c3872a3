#include "kvoril_fts/index/added_keys.h"

#include <array>
#include <functional>
#include <string_view>

namespace kvoril_fts::index {
namespace {

// About 0.1 % false "maybe" at 16 bits a key and eight bits in one 512-bit block, a little more
// summed over the stages: a false answer costs only the delete every key queued before.
constexpr std::uint64_t kBitsPerKey = 16;
constexpr std::uint64_t kWordsPerBlock = 8;
constexpr int kProbes = 8;
constexpr std::uint64_t kFirstCapacity = 1 << 14;

// The block of a hash and the bits a key sets in it, spread over the block from one hash as
// double hashing does. The block is taken from the high half by multiplying, not by a division;
// the bits from the low half, so that keys sharing a block do not share their bits.
struct Probe {
  std::size_t block;
  std::array<std::uint64_t, kWordsPerBlock> masks{};
};

Probe probe_of(std::uint64_t hash, std::size_t blocks) {
  Probe p{.block = static_cast<std::size_t>(((hash >> 32) * blocks) >> 32)};
  std::uint32_t h = static_cast<std::uint32_t>(hash);
  const std::uint32_t step = (h >> 9) | 1;
  for (int i = 0; i < kProbes; ++i) {
    const std::uint32_t bit = h % (kWordsPerBlock * 64);
    p.masks[bit / 64] |= std::uint64_t{1} << (bit % 64);
    h += step;
  }
  return p;
}

}  // namespace

bool AddedKeys::probe(const Stage& stage, std::uint64_t hash) {
  const Probe p = probe_of(hash, stage.words.size() / kWordsPerBlock);
  const std::uint64_t* block = stage.words.data() + p.block * kWordsPerBlock;
  std::uint64_t missing = 0;
  for (std::size_t w = 0; w < kWordsPerBlock; ++w) missing |= p.masks[w] & ~block[w];
  return missing == 0;
}

std::uint64_t AddedKeys::hash(std::span<const std::uint8_t> key) {
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  return std::hash<std::string_view>{}(bytes);
}

bool AddedKeys::may_hold_hashed(std::uint64_t hash) const {
  if (given_up_) return true;
  for (const Stage& stage : stages_) {
    if (probe(stage, hash)) return true;
  }
  return false;
}

void AddedKeys::add_hashed(std::uint64_t hash) {
  if (given_up_) return;
  if (keys_ >= max_keys_) {
    given_up_ = true;
    stages_.clear();
    stages_.shrink_to_fit();
    return;
  }
  if (stages_.empty() || stages_.back().keys >= stages_.back().capacity) {
    Stage next;
    next.capacity = stages_.empty() ? kFirstCapacity : 2 * stages_.back().capacity;
    const std::uint64_t blocks = (next.capacity * kBitsPerKey + kWordsPerBlock * 64 - 1) /
                                 (kWordsPerBlock * 64);
    next.words.assign(blocks * kWordsPerBlock, 0);
    stages_.push_back(std::move(next));
  }
  Stage& stage = stages_.back();
  const Probe p = probe_of(hash, stage.words.size() / kWordsPerBlock);
  std::uint64_t* block = stage.words.data() + p.block * kWordsPerBlock;
  for (std::size_t w = 0; w < kWordsPerBlock; ++w) block[w] |= p.masks[w];
  ++stage.keys;
  ++keys_;
}

std::size_t AddedKeys::bytes() const {
  std::size_t total = 0;
  for (const Stage& stage : stages_) total += stage.words.size() * sizeof(std::uint64_t);
  return total;
}

}  // namespace kvoril_fts::index
