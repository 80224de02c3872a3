/*
 * Compares the range doc set with brute-force answers and pins down which rows it reads while
 * doing so. A computed column logs the row range of each lookup in a vector the tests inspect and
 * clear, which makes block growth, seek jumps and skipped reads observable. Two contract tests
 * rebuild the expected members with a plain loop over the documents, one on a column with one
 * value per document and one on a segment with empty and repeated values. Since building a set may
 * already read blocks, tests that look at a later step clear the log first.
 */
#include "wendrix/query/range_query/range_doc_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "wendrix/index/segment_reader.h"
#include "wendrix/testing/doc_set_contract.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

using wendrix_columnar::Column;
using wendrix_columnar::ColumnIndex;
using wendrix_columnar::RowRange;
using wendrix_columnar::ValueRange;

// One value per row, computed; records the row ranges the doc set reads.
class FunctionColumn final : public wendrix_columnar::ColumnValues<std::uint64_t> {
 public:
  // The bounds are taken as given and not computed from the function, so they have to enclose its
  // values: the doc set compares the wanted range with them before it reads a row.
  FunctionColumn(std::uint32_t rows, std::function<std::uint64_t(std::uint32_t)> value,
                 std::uint64_t min, std::uint64_t max)
      : rows_(rows), value_(std::move(value)), min_(min), max_(max) {}
  std::uint64_t get_val(std::uint32_t row) const override { return value_(row); }
  void get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                   std::vector<std::uint32_t>& hits) const override {
    // Logged before the lookup is handed to the base class, so a read that finds no hit is
    // recorded too. The vector is mutable because lookups are const.
    reads_.push_back(rows);
    ColumnValues::get_row_ids_for_value_range(range, rows, hits);
  }
  std::uint64_t min_value() const override { return min_; }
  std::uint64_t max_value() const override { return max_; }
  std::uint32_t num_vals() const override { return rows_; }

  mutable std::vector<RowRange> reads_;

 private:
  std::uint32_t rows_;
  std::function<std::uint64_t(std::uint32_t)> value_;
  std::uint64_t min_;
  std::uint64_t max_;
};

// Fixes the minimum at 0, so max must be at least the largest value the function returns. The
// shared pointer lets a test keep looking at the log after the column has gone into a doc set.
std::shared_ptr<FunctionColumn> function_column(std::uint32_t rows,
                                                std::function<std::uint64_t(std::uint32_t)> value,
                                                std::uint64_t max) {
  return std::make_shared<FunctionColumn>(rows, std::move(value), 0, max);
}

// With a full index, document ids and row ids coincide, which is why the tests can compare logged
// row ranges directly with document ids.
Column<std::uint64_t> full(const std::shared_ptr<FunctionColumn>& values) {
  return Column<std::uint64_t>::make(ColumnIndex::full(), values);
}

// The product wraps at 32 bits, and the shift applies to the wrapped product. Results lie in 0 to
// 49: row 0 gives 0, and row 1 gives 20737779 % 50 = 29.
std::uint64_t scrambled(std::uint32_t row) { return (row * 2654435761u >> 7) % 50; }

TEST(RangeDocSetTest, KeepsTheDocSetContractOnFullColumns) {
  // The sizes sit around the first block of 128 ids: 1 and 100 end inside it, 129 leaves a single
  // document for a second block, and 1000 and 5000 need several growing blocks.
  for (std::uint32_t rows : {1u, 100u, 129u, 1000u, 5000u}) {
    // The range [30, 5] is inverted yet overlaps the column's 0 to 49 at both comparisons in the
    // constructor, so the blocks are read and simply give no hit.
    for (const ValueRange<std::uint64_t> range :
         {ValueRange<std::uint64_t>{10, 20}, {0, 49}, {49, 49}, {30, 5}}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, [" + std::to_string(range.low) + ", " +
                   std::to_string(range.high) + "]");
      std::vector<DocId> members;
      for (std::uint32_t d = 0; d < rows; ++d) {
        if (range.low <= scrambled(d) && scrambled(d) <= range.high) members.push_back(d);
      }
      const auto values = function_column(rows, scrambled, 49);
      // The factory captures by value and builds a fresh set per call, because a doc set only
      // moves forward.
      testing::check_doc_set_contract(
          {[=] { return std::make_unique<RangeDocSet<std::uint64_t>>(range, full(values)); },
           members, rows, 20, rows});
    }
  }
}

// Column "num" of documents with no value (every fourth) or two values each.
TEST(RangeDocSetTest, KeepsTheDocSetContractOnMultiValuedColumns) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  constexpr std::uint32_t kDocs = 700;
  // The value i % 7 is stored twice, so a single document can hit a range through more than one
  // row and the set has to collapse those hits.
  auto values_of = [](std::uint32_t i) {
    return i % 4 == 0 ? std::vector<std::uint64_t>{}
                      : std::vector<std::uint64_t>{i % 7, (i * 3) % 11, i % 7};
  };
  std::vector<schema::document::CompactDoc> docs(kDocs);
  for (std::uint32_t i = 0; i < kDocs; ++i) {
    (void)docs[i].add_field(testing::kBody, schema::document::OwnedValue::str("x"));
    for (std::uint64_t v : values_of(i)) {
      (void)docs[i].add_field(testing::kNum, schema::document::OwnedValue::u64(v));
    }
  }
  auto meta = testing::write_segment(index, docs);
  ASSERT_TRUE(meta.has_value());
  auto reader = index::SegmentReader::open(index.segment(*meta));
  ASSERT_TRUE(reader.has_value());
  auto column = reader->fast_fields().column_opt<std::uint64_t>("num");
  ASSERT_TRUE(column.has_value() && column->has_value());
  // Without this check the test could pass on a column of another cardinality and never exercise
  // the mapping of several rows to one document.
  ASSERT_EQ((*column)->cardinality(), wendrix_columnar::Cardinality::kMultivalued);
  for (const ValueRange<std::uint64_t> range :
       {ValueRange<std::uint64_t>{3, 5}, {0, 0}, {10, 10}}) {
    std::vector<DocId> members;
    for (std::uint32_t d = 0; d < kDocs; ++d) {
      for (std::uint64_t v : values_of(d)) {
        if (range.low <= v && v <= range.high) {
          // One matching value is enough; going on would list the document twice.
          members.push_back(d);
          break;
        }
      }
    }
    const Column<std::uint64_t> col = **column;
    testing::check_doc_set_contract(
        {[=] { return std::make_unique<RangeDocSet<std::uint64_t>>(range, col); }, members, kDocs});
  }
  // Document 1 holds 1, 3 and 1: in range [1, 3] through all three values, yielded once.
  RangeDocSet<std::uint64_t> set({1, 3}, **column);
  EXPECT_EQ(set.doc(), 1u);
  // Document 2 holds 2, 6 and 2, so it follows directly. Had the repeated hits of document 1
  // survived, this would return 1 again.
  EXPECT_EQ(set.advance(), 2u);
}

TEST(RangeDocSetTest, EstimatesAndRangesOutsideTheColumn) {
  const auto values = std::make_shared<FunctionColumn>(
      25, [](std::uint32_t row) { return row + 100; }, 100, 124);
  RangeDocSet<std::uint64_t> set({0, 1000}, full(values));
  // Both figures derive from 25 documents: 25 / 10 truncates to 2, and 25 * 0.8 is 20.
  EXPECT_EQ(set.size_hint(), 2u);
  EXPECT_EQ(set.cost(), 20u);
  // Drops the read made while building the set above, so that the log can show that the next two
  // sets cause none.
  values->reads_.clear();
  // Each range misses the column's 100 to 124 by exactly one: 125 is just above the maximum and 99
  // just below the minimum.
  for (const ValueRange<std::uint64_t> range : {ValueRange<std::uint64_t>{125, 200}, {0, 99}}) {
    RangeDocSet<std::uint64_t> empty(range, full(values));
    EXPECT_EQ(empty.doc(), END_OF_DOCS);
    EXPECT_EQ(empty.seek(3), END_OF_DOCS);
    EXPECT_EQ(empty.advance(), END_OF_DOCS);
  }
  EXPECT_TRUE(values->reads_.empty());
}

// Row ranges are half open, so end minus begin is the number of rows read.
std::vector<std::uint32_t> spans(const std::vector<RowRange>& reads) {
  std::vector<std::uint32_t> out;
  for (const RowRange& r : reads) out.push_back(r.end - r.begin);
  return out;
}

TEST(RangeDocSetTest, BlocksGrowWhileAdvancedUpToTheirMaximum) {
  // Matches only from document 900,000 of 1,000,000.
  const auto values = function_column(
      1'000'000, [](std::uint32_t row) { return row >= 900'000 ? 1 : 0; }, 1);
  RangeDocSet<std::uint64_t> set({1, 1}, full(values));
  EXPECT_EQ(set.doc(), 900'000u);
  std::vector<std::uint32_t> want;
  std::uint64_t read = 0;
  // Rebuilds the expected spans: ten doublings from 128 to 65,536 cover 130,944 rows, then eight
  // blocks of 100,000 reach 930,944, the first total that includes document 900,000. The
  // constructor makes all of these reads, since loading goes on until a block yields a document.
  for (std::uint32_t span = 128; read < 900'001; span = std::min(span * 2, 100'000u)) {
    want.push_back(span);
    read += span;
  }
  EXPECT_EQ(spans(values->reads_), want);
  EXPECT_EQ(values->reads_.front().begin, 0u);
  for (std::size_t i = 1; i < values->reads_.size(); ++i) {
    // Each block starts where the last one ended, so no row is skipped or read twice.
    EXPECT_EQ(values->reads_[i].begin, values->reads_[i - 1].end);
  }
  EXPECT_EQ(set.advance(), 900'001u);
}

TEST(RangeDocSetTest, SeekSpansAndReadingPositions) {
  struct Step {
    DocId target;
    DocId lands_on;
    std::vector<RowRange> reads;  // what this seek read
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // Every document of 10,000 matches; building the set reads [0, 128), leaving the span at 256.
  const Case cases[] = {
      {"a first seek resets the span; a long one reads from its target",
       {{5, 5, {}}, {127, 127, {}}, {128, 128, {{128, 256}}}, {1256, 1256, {{1256, 1384}}}}},
      {"short seeks keep the grown span",
       {{100, 100, {}},
        {200, 200, {{200, 328}}},
        {300, 300, {}},
        {400, 400, {{400, 656}}},
        {520, 520, {}},
        {640, 640, {}},
        {700, 700, {{700, 1212}}}}},
      {"a target below the current document stays put, but counts as a jump",
       {{50, 50, {}}, {10, 50, {}}, {140, 140, {{140, 268}}}}},
      {"past the end", {{9999, 9999, {{9999, 10000}}}, {10000, END_OF_DOCS, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto values = function_column(
        10'000, [](std::uint32_t) { return 1; }, 1);
    RangeDocSet<std::uint64_t> set({1, 1}, full(values));
    ASSERT_EQ(values->reads_, (std::vector<RowRange>{{0, 128}}));
    for (const Step& step : c.steps) {
      // Leaves only the reads of the coming seek in the log; an empty expectation means the loaded
      // block answered it.
      values->reads_.clear();
      EXPECT_EQ(set.seek(step.target), step.lands_on) << step.target;
      EXPECT_EQ(values->reads_, step.reads) << step.target;
    }
  }
}

}  // namespace
}  // namespace wendrix::query
