#include "kvoril_storage/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace kvoril_storage::arena {
namespace {

// Taken faster than the reserve refills, blocks come ready or freshly allocated; either way
// each is whole, aligned and apart from every other, and holds what is written to it.
TEST(BlockReserveTest, BlocksTakenInARunAreWholeAndApart) {
  constexpr std::size_t kBlock = Arena::kMaxBlockBytes;
  std::vector<Pages> blocks;
  std::set<std::uintptr_t> starts;
  for (int i = 0; i < 12; ++i) {
    Pages p = take_block();
    ASSERT_NE(p.get(), nullptr);
    const auto start = reinterpret_cast<std::uintptr_t>(p.get());
    EXPECT_EQ(start % kBlock, 0u) << "block " << i;
    for (std::uintptr_t other : starts) {
      EXPECT_TRUE(start + kBlock <= other || other + kBlock <= start) << "block " << i;
    }
    starts.insert(start);
    std::memset(p.get(), 0x40 + i, kBlock);
    blocks.push_back(std::move(p));
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(blocks[i].get());
    for (std::size_t at : {std::size_t{0}, kBlock / 2, kBlock - 1}) {
      EXPECT_EQ(bytes[at], 0x40 + i) << "block " << i << " byte " << at;
    }
  }
}

// Takers on several threads at once, racing the helper's refills, never share a block.
TEST(BlockReserveTest, BlocksTakenFromManyThreadsAreApart) {
  constexpr int kThreads = 4, kEach = 6;
  std::vector<std::vector<Pages>> taken(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&taken, t] {
        for (int i = 0; i < kEach; ++i) {
          Pages p = take_block();
          // Each block marked whole by its taker: a block handed out twice shows the other mark.
          std::memset(p.get(), t + 1, Arena::kMaxBlockBytes);
          taken[t].push_back(std::move(p));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::set<const std::byte*> starts;
  for (int t = 0; t < kThreads; ++t) {
    for (const Pages& p : taken[t]) {
      EXPECT_TRUE(starts.insert(p.get()).second);
      const auto* bytes = reinterpret_cast<const unsigned char*>(p.get());
      for (std::size_t at = 0; at < Arena::kMaxBlockBytes; at += 4096) {
        ASSERT_EQ(bytes[at], t + 1) << "thread " << t << " byte " << at;
      }
    }
  }
}

// An arena past its small blocks allocates from reserved ones, and nothing written through it
// is disturbed by later blocks.
// A dead arena's blocks serve later takers: each block taken is still whole and aligned, and
// none is one a living arena writes in.
TEST(BlockReserveTest, BlocksGivenBackAreWholeAndApartFromLivingArenas) {
  constexpr std::size_t kBlock = Arena::kMaxBlockBytes;
  auto fill = [](Arena& arena, std::vector<std::pair<std::uint64_t*, std::uint64_t>>& written) {
    for (std::uint64_t i = 0; arena.reserved() < 6 * kBlock; ++i) {
      auto* p = static_cast<std::uint64_t*>(arena.allocate(200, alignof(std::uint64_t)));
      *p = i * 0x9e3779b97f4a7c15ull + written.size();
      written.emplace_back(p, *p);
    }
  };
  Arena living;
  std::vector<std::pair<std::uint64_t*, std::uint64_t>> kept, gone;
  fill(living, kept);
  {
    Arena dead;
    fill(dead, gone);
  }
  std::vector<Pages> taken;
  std::set<std::uintptr_t> starts;
  for (int i = 0; i < 8; ++i) {
    taken.push_back(take_block());
    const auto start = reinterpret_cast<std::uintptr_t>(taken.back().get());
    ASSERT_EQ(start % kBlock, 0u) << "take " << i;
    ASSERT_TRUE(starts.insert(start).second) << "take " << i;
    for (const auto& [p, v] : kept) {
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      ASSERT_FALSE(at >= start && at < start + kBlock) << "take " << i;
    }
    std::memset(taken.back().get(), 0xee, kBlock);
  }
  for (const auto& [p, v] : kept) ASSERT_EQ(*p, v);
}

TEST(ArenaTest, LargeArenaKeepsEveryAllocation) {
  Arena arena;
  std::vector<std::pair<std::uint64_t*, std::uint64_t>> written;
  for (std::uint64_t i = 0; arena.reserved() < 5 * Arena::kMaxBlockBytes; ++i) {
    auto* p = static_cast<std::uint64_t*>(arena.allocate(200, alignof(std::uint64_t)));
    *p = i * 0x9e3779b97f4a7c15ull;
    if (i % 97 == 0) written.emplace_back(p, *p);
  }
  for (const auto& [p, v] : written) ASSERT_EQ(*p, v);
}

}  // namespace
}  // namespace kvoril_storage::arena
