/*
 * Exercises the read interface of column values: the default batch bodies, the column without
 * rows, and the downcast from a type-erased handle. A small in-memory column supplies get_val and
 * the row count, so the inherited bodies do the rest of the work. Broken preconditions surface as
 * base::ThreadStop, which the tests catch to compare the message. The downcast test serializes
 * real sequences and reopens them to get handles of different concrete types.
 */
#include "wendrix_columnar/column_values/column_values.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/thread.h"
#include "wendrix_columnar/test_util.h"
#include "wendrix_columnar/u128_based/u128_based.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace wendrix_columnar {
namespace {

// Keeps every default body; counts get_val calls.
class VecColumn final : public ColumnValues<std::uint64_t> {
 public:
  explicit VecColumn(std::vector<std::uint64_t> v) : v_(std::move(v)) {}
  std::uint64_t get_val(RowId row) const override {
    ++calls;
    // at() throws on a row past the end, so a default body that overran num_vals would fail the
    // test instead of reading stray memory.
    return v_.at(row);
  }
  // Not the real bounds of the data: the default bodies do not consult min_value or max_value, and
  // the scans below still find their rows.
  std::uint64_t min_value() const override { return 0; }
  std::uint64_t max_value() const override { return 0; }
  std::uint32_t num_vals() const override { return static_cast<std::uint32_t>(v_.size()); }
  mutable int calls = 0;

 private:
  std::vector<std::uint64_t> v_;
};

TEST(ColumnValuesTest, DefaultBatchBodies) {
  VecColumn column({5, 3, 5, 9, 1, 5, 7});
  // Out of order and with row 3 twice: output follows the request position by position, without
  // sorting or merging.
  std::vector<RowId> rows = {6, 0, 3, 3, 1};
  std::vector<std::uint64_t> out(rows.size());
  column.get_vals(rows, out);
  EXPECT_EQ(out, (std::vector<std::uint64_t>{7, 5, 9, 9, 3}));
  std::vector<std::optional<std::uint64_t>> opt(rows.size());
  column.get_vals_opt(rows, opt);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(opt[i], out[i]);
  std::vector<std::uint64_t> range(3);
  column.get_range(2, range);
  EXPECT_EQ(range, (std::vector<std::uint64_t>{5, 9, 1}));

  // Empty batches pass the length check (0 == 0) and must not read a row.
  column.calls = 0;
  column.get_vals({}, {});
  column.get_range(0, {});
  EXPECT_EQ(column.calls, 0);
  EXPECT_THROW(column.get_vals(rows, std::span<std::uint64_t>(out).first(2)), base::ThreadStop);
  try {
    column.get_vals_opt(rows, {});
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "assertion failed: indexes.len() == output.len()");
  }

  struct Case {
    std::uint64_t low, high;
    RowRange rows;
    std::vector<RowId> hits;
  };
  const Case cases[] = {
      {5, 5, {0, 7}, {0, 2, 5}},       // low = high: exactly the rows holding it
      {3, 7, {1, 100}, {1, 2, 5, 6}},  // a row range past the end scans to the last row
      {7, 3, {0, 7}, {}},              // low > high
      {0, 100, {7, 9}, {}},            // begins at num_vals
      {0, 100, {4, 2}, {}},
  };
  for (const Case& c : cases) {
    // Starts empty for each case because the default scan appends to what is there.
    std::vector<RowId> hits = {};
    column.get_row_ids_for_value_range({c.low, c.high}, c.rows, hits);
    EXPECT_EQ(hits, c.hits) << c.low << "..=" << c.high;
  }
  auto it = column.iter();
  for (std::uint64_t v : {5, 3, 5, 9, 1, 5, 7}) EXPECT_EQ(it->next(), v);
  EXPECT_EQ(it->next(), std::nullopt);
}

TEST(ColumnValuesTest, EmptyColumnValues) {
  const EmptyColumnValues<> empty;
  EXPECT_EQ(empty.num_vals(), 0u);
  EXPECT_EQ(empty.min_value(), 0u);
  EXPECT_EQ(empty.max_value(), 0u);
  EXPECT_EQ(empty.iter()->next(), std::nullopt);
  std::vector<RowId> hits;
  // The row range is cut to num_vals, here 0, so the scan never reaches get_val, which would stop
  // the thread.
  empty.get_row_ids_for_value_range({0, ~0ull}, {0, 100}, hits);
  EXPECT_TRUE(hits.empty());
  empty.get_range(0, {});
  try {
    empty.get_val(0);
    FAIL() << "get_val of an empty column returned";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "Internal Error: Called get_val of empty column.");
  }
  std::vector<std::uint64_t> one(1);
  // One output slot is enough to make get_range call get_val(0).
  EXPECT_THROW(empty.get_range(0, one), base::ThreadStop);
}

TEST(ColumnValuesTest, DowncastFindsTheCompactSpaceAccessorOnly) {
  const std::vector<u128> ips = {1, 5, 1000};
  wendrix_common::VecWriter out;
  ASSERT_TRUE(serialize_compact_space_values(SpanIterable<u128>(ips), out).has_value());
  auto accessor = open_u128_as_compact_u64(testing::owned(std::move(out).take()));
  ASSERT_TRUE(accessor.has_value());
  std::shared_ptr<const ColumnValues<std::uint64_t>> erased = *accessor;
  auto typed = downcast_arc<CompactSpaceU64Accessor>(erased);
  ASSERT_TRUE(typed.has_value());
  // The typed handle shares the object; nothing is copied.
  EXPECT_EQ(typed->get(), accessor->get());
  EXPECT_EQ((*typed)->compact_to_u128(static_cast<std::uint32_t>(erased->get_val(2))), 1000u);

  wendrix_common::VecWriter u64s;
  const std::vector<std::uint64_t> vals = {1, 2, 3};
  ASSERT_TRUE(
      serialize_u64_based_column_values(SpanIterable<std::uint64_t>(vals), kDefaultCodecs, u64s)
          .has_value());
  auto bitpacked =
      load_u64_based_column_values<std::uint64_t>(testing::owned(std::move(u64s).take()));
  ASSERT_TRUE(bitpacked.has_value());
  auto refused = downcast_arc<CompactSpaceU64Accessor>(*bitpacked);
  ASSERT_FALSE(refused.has_value());
  // A failed downcast hands the same handle back as the error, so the caller can go on using the
  // column through the base interface.
  EXPECT_EQ(refused.error().get(), bitpacked->get());
}

}  // namespace
}  // namespace wendrix_columnar
