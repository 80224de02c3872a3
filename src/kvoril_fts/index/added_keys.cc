#include "kvoril_fts/index/added_keys.h"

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

// Spreads the bits a probe takes over the block from one hash, as double hashing does.
template <typename Visit>
bool visit_bits(std::uint64_t hash, std::size_t blocks, Visit&& visit) {
  const std::size_t block = static_cast<std::size_t>((hash >> 32) % blocks);
  std::uint32_t h = static_cast<std::uint32_t>(hash);
  const std::uint32_t step = static_cast<std::uint32_t>(hash >> 41) | 1;
  for (int i = 0; i < kProbes; ++i) {
    const std::uint32_t bit = h % (kWordsPerBlock * 64);
    if (!visit(block * kWordsPerBlock + bit / 64, std::uint64_t{1} << (bit % 64))) return false;
    h += step;
  }
  return true;
}

}  // namespace

bool AddedKeys::probe(const Stage& stage, std::uint64_t hash) {
  return visit_bits(hash, stage.words.size() / kWordsPerBlock,
                    [&](std::size_t word, std::uint64_t mask) {
                      return (stage.words[word] & mask) != 0;
                    });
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
  visit_bits(hash, stage.words.size() / kWordsPerBlock,
             [&](std::size_t word, std::uint64_t mask) {
               stage.words[word] |= mask;
               return true;
             });
  ++stage.keys;
  ++keys_;
}

std::size_t AddedKeys::bytes() const {
  std::size_t total = 0;
  for (const Stage& stage : stages_) total += stage.words.size() * sizeof(std::uint64_t);
  return total;
}

}  // namespace kvoril_fts::index
