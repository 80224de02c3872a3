// A builder's memory follows the keys it holds: a field of a few terms must not pay for the
// node cache a field of millions fills.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/test_allocations.h"
#include "wendrix_fst/raw/builder.h"

namespace {
thread_local bool is_counting = false;
thread_local std::size_t counted_bytes = 0;
}  // namespace

void kvoril_test_note_allocation(std::size_t bytes) {
  if (is_counting) counted_bytes += bytes;
}

namespace wendrix_fst::raw {
namespace {

// Bytes requested from operator new while building and finishing a transducer of the keys.
std::size_t bytes_allocated_building(const std::vector<std::string>& keys) {
  counted_bytes = 0;
  is_counting = true;
  {
    Builder b = Builder::memory();
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(b.insert(keys[i], i).has_value());
    EXPECT_TRUE(std::move(b).into_bytes().has_value());
  }
  is_counting = false;
  return counted_bytes;
}

TEST(FstBuilderMemoryTest, FewKeysAllocateFarLessThanAFullNodeCache) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"no keys", {}},
      {"one key", {"status"}},
      {"enum-like field", {"active", "deleted", "pending", "suspended"}},
      {"a few long keys",
       {"2026-12-31T12:00:00.000Z", "2026-12-31T12:00:01.500Z", "2026-12-31T12:03:07.250Z",
        "2026-12-31T13:45:59.999Z", "2027-01-01T00:00:00.000Z"}},
  };
  // A full cache of written nodes is about 2 MB; a builder of a handful of keys needs a small
  // fraction of it.
  constexpr std::size_t kBound = 256 * 1024;
  for (const Case& c : cases) {
    EXPECT_LT(bytes_allocated_building(c.keys), kBound) << c.name;
  }
}

}  // namespace
}  // namespace wendrix_fst::raw
