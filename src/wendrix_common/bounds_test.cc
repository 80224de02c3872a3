/*
 * Checks that mapping a bound changes its value but keeps its kind, and that ranges report their
 * first set bound and debug text. The mapping functions change the value type as well, from
 * integer to string or int, so the results are compared as bounds of another type.
 */
#include "wendrix_common/bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrix_common {
namespace {

using U = Bound<std::uint64_t>;

TEST(BoundsTest, MappingKeepsKindsAndSkipsUnbounded) {
  const auto twice = [](std::uint64_t v) { return std::to_string(v * 2); };
  EXPECT_EQ(map_bound(U::included(3), twice), Bound<std::string>::included("6"));
  EXPECT_EQ(map_bound(U::excluded(4), twice), Bound<std::string>::excluded("8"));
  EXPECT_EQ(map_bound(U::unbounded(), twice), Bound<std::string>::unbounded());

  // Counts the calls, to show that an Unbounded bound comes back without the function being run.
  int calls = 0;
  const auto checked = [&](std::uint64_t v) -> std::expected<int, std::string> {
    ++calls;
    if (v > 10) return std::unexpected("too big: " + std::to_string(v));
    return static_cast<int>(v) + 1;
  };
  EXPECT_EQ(*map_bound_res(U::unbounded(), checked), Bound<int>::unbounded());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*map_bound_res(U::excluded(2), checked), Bound<int>::excluded(3));
  // The function fails for values above 10, and its own error must come through unchanged.
  EXPECT_EQ(map_bound_res(U::included(11), checked).error(), "too big: 11");

  const BoundsRange<std::uint64_t> range{U::excluded(1), U::included(9)};
  // Each end keeps its own kind: Excluded 1 becomes Excluded "2" and Included 9 becomes Included
  // "18".
  EXPECT_EQ(range.map_bound(twice), (BoundsRange<std::string>{Bound<std::string>::excluded("2"),
                                                              Bound<std::string>::included("18")}));
}

TEST(BoundsTest, UnboundedRangesAndTheFirstBound) {
  struct Case {
    BoundsRange<std::uint64_t> range;
    bool is_unbounded;
    std::optional<std::uint64_t> first;
    std::string debug;
  };
  // Integers have no debug_string method, so the overload that takes a render function is used.
  const auto text = [](std::uint64_t v) { return std::to_string(v); };
  const Case cases[] = {
      {{U::unbounded(), U::unbounded()},
       true,
       std::nullopt,
       "BoundsRange { lower_bound: Unbounded, upper_bound: Unbounded }"},
      {{U::excluded(5), U::included(7)},
       false,
       5,
       "BoundsRange { lower_bound: Excluded(5), upper_bound: Included(7) }"},
      {{U::unbounded(), U::excluded(7)},
       false,
       7,
       "BoundsRange { lower_bound: Unbounded, upper_bound: Excluded(7) }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.range.is_unbounded(), c.is_unbounded);
    const std::uint64_t* first = c.range.get_first_bound();
    // A null pointer means that neither end is set. With both set, the lower one wins: 5 and not
    // 7.
    EXPECT_EQ(first ? std::optional(*first) : std::nullopt, c.first);
    EXPECT_EQ(bounds_range_debug_string(c.range, text), c.debug);
  }
}

}  // namespace
}  // namespace wendrix_common
