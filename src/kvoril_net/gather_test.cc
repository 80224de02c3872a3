#include "kvoril_net/gather.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kvoril_net {
namespace {

using kvoril_proto::frame::IoError;
using kvoril_proto::frame::IoResult;
using kvoril_proto::frame::write_all;

// The connection under the gather: keeps every send, accepts at most `accept` bytes of each, and
// fails the send numbered `fail_at` (counting from 0).
struct Sends : kvoril_proto::frame::Writer {
  std::vector<std::size_t> sizes;
  std::string bytes;
  std::size_t flushes = 0;
  std::size_t accept = SIZE_MAX;
  std::optional<std::size_t> fail_at;

  IoResult<std::size_t> write_some(std::span<const std::uint8_t> d) override {
    if (fail_at && sizes.size() == *fail_at) {
      sizes.push_back(0);
      return std::unexpected(IoError{IoError::Kind::Other, "Broken pipe (os error 32)"});
    }
    std::size_t n = std::min(d.size(), accept);
    sizes.push_back(n);
    bytes.append(reinterpret_cast<const char*>(d.data()), n);
    return n;
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 7 + 3);
  return out;
}

TEST(GatherWriter, SendsWhenFlushedOrFull) {
  constexpr std::size_t kFlush = 0;  // a step that flushes instead of writing
  struct Case {
    const char* name;
    std::vector<std::size_t> steps;
    std::vector<std::size_t> sends;
    std::size_t held_after;
  };
  const Case cases[] = {
      {"small pieces leave as one", {10, 20, 5, kFlush}, {35}, 0},
      {"nothing leaves before the flush", {10, 20, 5}, {}, 35},
      {"a piece that fills the buffer sends it at once", {60, 4}, {64}, 0},
      {"a piece past the limit tops up the buffer", {10, 100}, {64}, 46},
      {"the rest follows on the flush", {10, 100, kFlush}, {64, 46}, 0},
      {"a large piece on an empty buffer goes straight through", {100, kFlush}, {100}, 0},
      {"one of exactly the limit too", {64, 3, kFlush}, {64, 3}, 0},
      {"two answers, two sends", {30, kFlush, 20, 1, kFlush}, {30, 21}, 0},
      {"a flush with nothing held sends nothing", {kFlush, kFlush}, {}, 0},
  };
  for (const Case& c : cases) {
    Sends sends;
    GatherWriter gather(sends, 64);
    std::size_t written = 0;
    std::size_t flushes = 0;
    for (std::size_t step : c.steps) {
      if (step == kFlush) {
        ASSERT_TRUE(gather.flush()) << c.name;
        ++flushes;
        // Everything written so far has reached the connection.
        EXPECT_EQ(sends.bytes.size(), written) << c.name;
        continue;
      }
      auto piece = pattern(step, written);
      ASSERT_TRUE(write_all(gather, piece)) << c.name;
      written += step;
    }
    EXPECT_EQ(sends.sizes, c.sends) << c.name;
    EXPECT_EQ(gather.held(), c.held_after) << c.name;
    EXPECT_EQ(sends.flushes, flushes) << c.name;
  }
}

// Against the plain model of a writer: whatever the sizes, the partial sends of the connection
// and the points of flushing, the bytes leave unchanged and in order, the buffer never grows past
// its limit, and every flush leaves nothing behind.
TEST(GatherWriter, AnyMixOfWritesAndFlushesKeepsTheBytes) {
  std::mt19937 rng(130);
  for (int round = 0; round < 50; ++round) {
    std::size_t limit = 1 + rng() % 200;
    Sends sends;
    sends.accept = 1 + rng() % 300;
    GatherWriter gather(sends, limit);
    std::string expected;
    std::size_t max_capacity = 0;
    for (int step = 0; step < 200; ++step) {
      if (rng() % 5 == 0) {
        ASSERT_TRUE(gather.flush());
        ASSERT_EQ(sends.bytes, expected) << "round " << round;
        ASSERT_EQ(gather.held(), 0u);
        continue;
      }
      auto piece = pattern(rng() % (3 * limit + 1), expected.size());
      ASSERT_TRUE(write_all(gather, piece));
      expected.append(piece.begin(), piece.end());
      ASSERT_LT(gather.held(), limit);
      ASSERT_EQ(sends.bytes.size() + gather.held(), expected.size());
      max_capacity = std::max(max_capacity, gather.held_capacity());
    }
    ASSERT_TRUE(gather.flush());
    EXPECT_EQ(sends.bytes, expected) << "round " << round;
    EXPECT_LE(max_capacity, limit) << "round " << round;
  }
}

TEST(GatherWriter, AFailedSendReachesTheWriterThatCausedIt) {
  // Held bytes fail on the flush that sends them.
  {
    Sends sends;
    sends.fail_at = 0;
    GatherWriter gather(sends, 64);
    ASSERT_TRUE(write_all(gather, pattern(10, 0)));
    auto r = gather.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Broken pipe (os error 32)");
    EXPECT_EQ(gather.held(), 0u);
    EXPECT_EQ(sends.flushes, 0u);
  }
  // A full buffer fails on the write that filled it, a large piece on its own write.
  for (std::size_t size : {70u, 200u}) {
    Sends sends;
    sends.fail_at = 0;
    GatherWriter gather(sends, 64);
    if (size < 100) {
      ASSERT_TRUE(write_all(gather, pattern(10, 0)));
    }
    auto r = write_all(gather, pattern(size, 10));
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message, "Broken pipe (os error 32)");
  }
  // A connection that takes nothing is the writer's zero-write failure.
  {
    Sends sends;
    sends.accept = 0;
    GatherWriter gather(sends, 64);
    ASSERT_TRUE(write_all(gather, pattern(10, 0)));
    auto r = gather.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::WriteZero);
  }
}

}  // namespace
}  // namespace kvoril_net
