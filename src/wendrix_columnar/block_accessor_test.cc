/*
 * Runs the block accessor against real columns, which are written by the columnar writer and
 * opened again before use. The tables cover full, optional, multivalued and empty columns, with
 * and without a default for missing values. Further tests check that a reused accessor drops the
 * previous block and that repeated pairs are removed.
 */
#include "wendrix_columnar/block_accessor.h"

#include <gtest/gtest.h>

#include <vector>

#include "wendrix_columnar/columnar/columnar_test_util.h"

namespace wendrix_columnar {
namespace {

using V = std::vector<std::uint64_t>;
using D = std::vector<DocId>;

// A U64 column over num_docs documents with the given (doc, value) pairs in order.
Column<std::uint64_t> column_of(std::uint32_t num_docs,
                                const std::vector<std::pair<DocId, std::uint64_t>>& pairs) {
  ColumnarWriter writer;
  // Declaring the type first gives the cases without any pairs a column to open.
  writer.record_column_type("c", ColumnType::kU64, false);
  for (auto [doc, v] : pairs) writer.record_numerical_value(doc, "c", NumericalValue::from_u64(v));
  auto reader = testing::opened(testing::written(writer, num_docs));
  return testing::open_one(reader, "c", ColumnType::kU64).as<Column<std::uint64_t>>().value();
}

TEST(ColumnBlockAccessorTest, FetchCases) {
  struct Case {
    const char* what;
    std::uint32_t num_docs;
    std::vector<std::pair<DocId, std::uint64_t>> pairs;
    D docs;
    std::optional<std::uint64_t> missing;
    D doc_ids;  // not checked for a full column
    V vals;
  };
  // In "multivalued, missing between" the fetch yields documents 0, 0, 2. Merging that list with
  // the requested 0..3 finds 1 and 3 absent, and they are appended after the fetched entries, so
  // the result is not in document order.
  const std::vector<Case> cases = {
      {"full", 6, {{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 14}, {5, 15}}, {3, 5}, 7, {99}, {13, 15}},
      {"optional with missing", 4, {{2, 20}}, {1, 2, 3}, 7, {2, 1, 3}, {20, 7, 7}},
      {"optional without missing", 4, {{2, 20}}, {1, 2, 3}, std::nullopt, {2}, {20}},
      {"optional all present", 4, {{1, 5}, {2, 6}}, {1, 2}, 7, {1, 2}, {5, 6}},
      {"multivalued", 3, {{0, 1}, {1, 30}, {1, 31}}, {1, 2}, 8, {1, 1, 2}, {30, 31, 8}},
      {"multivalued, missing between", 4, {{0, 1}, {0, 2}, {2, 3}}, {0, 1, 2, 3}, 9,
       {0, 0, 2, 1, 3}, {1, 2, 3, 9, 9}},
      {"empty with documents", 4, {}, {0, 2}, 5, {0, 2}, {5, 5}},
      {"empty without missing", 4, {}, {0, 2}, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    auto column = column_of(c.num_docs, c.pairs);
    ColumnBlockAccessor<std::uint64_t> accessor;
    // The stale 99 must survive for a full column, which leaves `doc_ids` alone, and must vanish
    // in the other cases.
    accessor.doc_ids = {99};
    accessor.fetch_block_with_missing(c.docs, column, c.missing);
    EXPECT_EQ(accessor.vals, c.vals) << c.what;
    EXPECT_EQ(accessor.doc_ids, c.doc_ids) << c.what;
  }
}

TEST(ColumnBlockAccessorTest, BuffersAreReusedAcrossBlocks) {
  auto column = column_of(3, {{0, 1}, {2, 4}, {2, 5}});
  ColumnBlockAccessor<std::uint64_t> accessor;
  accessor.fetch_block(D{0, 1, 2}, column);
  EXPECT_EQ(accessor.vals, (V{1, 4, 5}));
  // Document 1 has no value, so both buffers have to end up empty.
  accessor.fetch_block(D{1}, column);
  EXPECT_TRUE(accessor.vals.empty());
  EXPECT_TRUE(accessor.doc_ids.empty());
}

TEST(ColumnBlockAccessorTest, DedupDocValPairs) {
  struct Case {
    D doc_ids;
    V vals;
    D out_docs;
    V out_vals;
  };
  // Only runs longer than two are sorted: 9, 1, 9 becomes 1, 9, while the pair 9, 1 keeps its
  // order. Equal values under different documents stay.
  const Case cases[] = {
      {{4, 4, 4}, {9, 1, 9}, {4, 4}, {1, 9}},
      {{4, 4}, {9, 1}, {4, 4}, {9, 1}},
      {{4, 4}, {9, 9}, {4}, {9}},
      {{1, 2, 3}, {5, 5, 5}, {1, 2, 3}, {5, 5, 5}},
      {{1, 1, 1, 2, 2}, {3, 3, 2, 7, 7}, {1, 1, 2}, {2, 3, 7}},
      {{5}, {1}, {5}, {1}},
  };
  for (const auto& c : cases) {
    ColumnBlockAccessor<std::uint64_t> accessor;
    accessor.doc_ids = c.doc_ids;
    accessor.vals = c.vals;
    accessor.dedup_docid_val_pairs();
    EXPECT_EQ(accessor.doc_ids, c.out_docs);
    EXPECT_EQ(accessor.vals, c.out_vals);
  }
}

}  // namespace
}  // namespace wendrix_columnar
