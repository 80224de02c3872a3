// Proves that a reader does not allocate what an input merely announces.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/test_allocations.h"
#include "wendrix_common/serialize.h"

namespace {

std::atomic<bool> is_tracking{false};
std::atomic<std::size_t> largest_request{0};

void note(std::size_t size) {
  if (!is_tracking.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest_request.load(std::memory_order_relaxed);
  while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
  }
}

}  // namespace

void kvoril_test_note_allocation(std::size_t size) { note(size); }

namespace wendrix_common {
namespace {

TEST(ReaderAllocationTest, AnnouncedLengthBeyondInputReservesNothingLarge) {
  // A text announcing 2^32 bytes followed by three.
  std::vector<std::uint8_t> input;
  VInt{std::uint64_t{1} << 32}.serialize_into_vec(input);
  ASSERT_EQ(input.size(), 5u);
  input.insert(input.end(), {'a', 'b', 'c'});

  // The tracker must see what it is meant to see.
  largest_request = 0;
  is_tracking = true;
  std::string probe(100000, 'x');
  is_tracking = false;
  ASSERT_GE(largest_request.load(), 100000u);

  largest_request = 0;
  is_tracking = true;
  Bytes in(input);
  auto text = deserialize<std::string>(in);
  is_tracking = false;

  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "failed to fill whole buffer");
  EXPECT_LT(largest_request.load(), 4096u);
}

}  // namespace
}  // namespace wendrix_common
