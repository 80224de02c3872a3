/*
 * Checks the merge end to end in memory: writers produce bytes, readers open them, the merge
 * writes new bytes, and a reader over those is compared with the expected types, cardinalities,
 * values and terms. The position of a reader in its vector is the segment number used by row
 * addresses and bit sets, so the order of inputs matters in each test. Some tests also call the
 * index merge, the coercion and the term merger directly to see results that the finished file
 * does not show. Readers are kept in a named vector for as long as pointers to them are in use.
 */
#include "wendrix_columnar/columnar/merge/columnar_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "wendrix_columnar/columnar/columnar_test_util.h"
#include "wendrix_columnar/columnar/merge/merge_dict_column.h"

namespace wendrix_columnar {
namespace {

using testing::opened;
using testing::written;
using N = NumericalValue;
using Bytes = std::vector<std::uint8_t>;

// The smallest U64 value that I64 cannot hold, as the I64 maximum is 2^63 - 1.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;

std::vector<ColumnarReader> readers_of(std::vector<Bytes> files) {
  std::vector<ColumnarReader> readers;
  for (auto& f : files) readers.push_back(opened(std::move(f)));
  return readers;
}

// The pointers refer to elements of the caller's vector, which must outlive them and must not grow
// meanwhile.
std::vector<const ColumnarReader*> ptrs(const std::vector<ColumnarReader>& readers) {
  std::vector<const ColumnarReader*> out;
  for (const auto& r : readers) out.push_back(&r);
  return out;
}

// Places the rows of each input after those of the one before it: with inputs of 2 and 3 rows, row
// 0 of the second becomes row 2.
MergeRowOrder stacked(const std::vector<ColumnarReader>& readers) {
  const auto p = ptrs(readers);
  return MergeRowOrder{StackMergeOrder::stack(p)};
}

// Returns a merge error instead of failing the test, so that refusals can be checked too. A
// successful merge is read back from its own bytes.
wendrix_common::IoResult<ColumnarReader> merged(
    const std::vector<ColumnarReader>& readers, const MergeRowOrder& order,
    const std::vector<std::pair<std::string, ColumnType>>& required = {}) {
  wendrix_common::VecWriter out;
  const auto p = ptrs(readers);
  auto done = merge_columnar_files(p, required, order, out);
  if (!done) return std::unexpected(done.error());
  return ColumnarReader::open(std::move(out).take());
}

std::vector<std::pair<std::string, ColumnType>> columns_of(const ColumnarReader& reader) {
  std::vector<std::pair<std::string, ColumnType>> out;
  const auto listed = reader.list_columns().value();
  for (const auto& [name, h] : listed) out.emplace_back(name, h.column_type());
  return out;
}

// Value i goes to row i, so each row holds exactly one value. force_u64 records the column type
// before the values, so the type does not hang on how large they are.
Bytes numbers(std::string_view name, const std::vector<N>& values, bool force_u64 = false) {
  ColumnarWriter w;
  if (force_u64) w.record_column_type(name, ColumnType::kU64, false);
  for (std::uint32_t r = 0; r < values.size(); ++r) w.record_numerical_value(r, name, values[r]);
  return written(w, static_cast<std::uint32_t>(values.size()));
}

// Starts with all n rows alive and clears the deleted ones: alive_set(3, {1}) keeps rows 0 and 2.
// The set takes a round trip through bytes because the read-only form is opened from them.
wendrix_common::ReadOnlyBitSet alive_set(std::uint32_t n, std::initializer_list<std::uint32_t> deleted) {
  auto set = wendrix_common::BitSet::with_max_value_and_full(n);
  for (auto d : deleted) set.remove(d);
  wendrix_common::VecWriter out;
  EXPECT_TRUE(set.serialize(out).has_value());
  return wendrix_common::ReadOnlyBitSet::open(wendrix_common::OwnedBytes(std::move(out).take())).value();
}

TEST(ColumnarMergeTest, NumericalWidening) {
  struct Case {
    const char* what;
    std::vector<N> i64s;
    std::vector<N> u64s;
    ColumnType expected;
  };
  // In the first case -5 rules out U64 and 2^63 rules out I64, which leaves F64. The other two sit
  // on either side of the limit: a U64 maximum of 2^63 - 2 still gives I64, while 2^63 - 1 gives
  // U64.
  const std::vector<Case> cases = {
      {"negative and above 2^63", {N::from_i64(-5), N::from_i64(10)}, {N::from_u64(0), N::from_u64(k2p63)},
       ColumnType::kF64},
      {"both fit I64", {N::from_i64(0), N::from_i64(10)}, {N::from_u64(3), N::from_u64(k2p63 - 2)},
       ColumnType::kI64},
      {"U64 max at 2^63 - 1", {N::from_i64(0), N::from_i64(10)}, {N::from_u64(3), N::from_u64(k2p63 - 1)},
       ColumnType::kU64},
  };
  for (const auto& c : cases) {
    auto readers = readers_of({numbers("x", c.i64s), numbers("x", c.u64s, true)});
    auto reader = merged(readers, stacked(readers)).value();
    const auto cols = columns_of(reader);
    ASSERT_EQ(cols.size(), 1u) << c.what;
    EXPECT_EQ(cols[0].second, c.expected) << c.what;
    auto col = reader.read_columns("x").value()[0].open().value();
    // Converting to F64 lets one comparison serve all three output types. Values near 2^63 are
    // rounded to a double on both sides, so 2^63 - 2 is compared as 2^63.
    auto as_f64 = std::move(col).coerce_numerical(NumericalType::kF64).value().as<Column<double>>();
    ASSERT_TRUE(as_f64);
    std::vector<double> got, want;
    // Two rows from each input make four, and since no row lacks a value the row number is also
    // the value position.
    for (std::uint32_t r = 0; r < 4; ++r) got.push_back(as_f64->values->get_val(r));
    for (const auto& v : c.i64s) want.push_back(static_cast<double>(v.i64));
    for (const auto& v : c.u64s) want.push_back(static_cast<double>(v.u64));
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(ColumnarMergeTest, CategoriesStaySeparateInKeyOrder) {
  ColumnarWriter a;
  a.record_bool(0, "b", true);
  a.record_bool(0, "ab", true);
  ColumnarWriter b;
  b.record_numerical_value(0, "b", N::from_i64(-1));
  b.record_bool(0, "a.b", false);
  b.record_bool(0, "a", false);
  auto readers = readers_of({written(a, 1), written(b, 1)});
  auto reader = merged(readers, stacked(readers)).value();
  // Names sort by bytes, so "a.b" comes before "ab" because '.' is less than 'b'. The two columns
  // named "b" are not merged, and the numerical one precedes the Bool one by category rank.
  EXPECT_EQ(columns_of(reader), (std::vector<std::pair<std::string, ColumnType>>{
                                    {"a", ColumnType::kBool},
                                    {"a.b", ColumnType::kBool},
                                    {"ab", ColumnType::kBool},
                                    {"b", ColumnType::kI64},
                                    {"b", ColumnType::kBool}}));
}

TEST(ColumnarMergeTest, RequiredColumns) {
  ColumnarWriter a;
  a.record_numerical_value(0, "neg", N::from_i64(-1));
  auto readers = readers_of({written(a, 2), written(ColumnarWriter{} = ColumnarWriter(), 1)});
  {
    // No input has "s" or "u", yet both must appear in the output. Listing "u" twice with the same
    // type is not a conflict.
    auto reader = merged(readers, stacked(readers),
                         {{"s", ColumnType::kStr}, {"u", ColumnType::kU64}, {"u", ColumnType::kU64}})
                      .value();
    for (auto [name, type] : {std::pair{"s", ColumnType::kStr}, std::pair{"u", ColumnType::kU64}}) {
      auto col = testing::open_one(reader, name, type);
      EXPECT_EQ(col.column_index().cardinality(), Cardinality::kOptional);
      // The inputs have 2 + 1 rows and none has a value, so the index is optional with no non-null
      // row.
      EXPECT_EQ(col.column_index().as_optional()->num_non_null_rows(), 0u);
      EXPECT_EQ(col.num_values(), 0u);
    }
    EXPECT_EQ(testing::open_one(reader, "s", ColumnType::kStr).as<StrColumn>()->bytes.num_terms(), 0u);
  }
  {
    std::vector<ColumnarReader> none = readers_of({written(ColumnarWriter{} = ColumnarWriter(), 0)});
    auto reader = merged(none, stacked(none), {{"ip", ColumnType::kIpAddr}}).value();
    // With zero rows there is no row that lacks a value, so the cardinality is full and not
    // optional.
    EXPECT_EQ(testing::open_one(reader, "ip", ColumnType::kIpAddr).column_index().cardinality(),
              Cardinality::kFull);
  }
  // I64 and U64 share the numerical category, so the two requests meet in one group and grouping
  // fails before a column is opened.
  auto conflict = merged(readers, stacked(readers), {{"u", ColumnType::kI64}, {"u", ColumnType::kU64}});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind, wendrix_common::IoErrorKind::kInvalidInput);
  EXPECT_EQ(conflict.error().message, kRequiredColumnConflict);
  // The stored value is -1, which has no U64 form, so the coercion step refuses it.
  auto refused = merged(readers, stacked(readers), {{"neg", ColumnType::kU64}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, wendrix_common::IoErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message, "");
  std::vector<std::optional<DynamicColumn>> cols;
  cols.emplace_back(testing::open_one(readers[0], "neg", ColumnType::kI64));
  // Called directly because the merge cannot get here: grouping by category keeps an I64 column
  // out of a Str group.
  auto wrong = coerce_columns(ColumnType::kStr, cols);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "Cannot coerce column of type `I64` to `Str`");
}

TEST(ColumnarMergeTest, StackedIndexes) {
  // Full(3) + absent(2): Optional over rows 0, 1, 2.
  ColumnarWriter full3;
  for (std::uint32_t r = 0; r < 3; ++r) full3.record_numerical_value(r, "x", N::from_i64(r));
  ColumnarWriter other;
  other.record_bool(0, "y", true);
  auto readers = readers_of({written(full3, 3), written(other, 2)});
  auto reader = merged(readers, stacked(readers)).value();
  EXPECT_EQ(reader.num_rows(), 5u);
  auto x = testing::open_one(reader, "x", ColumnType::kI64).as<Column<std::int64_t>>().value();
  EXPECT_EQ(x.cardinality(), Cardinality::kOptional);
  using V = std::vector<std::vector<std::int64_t>>;
  EXPECT_EQ(testing::per_doc(x, 5), (V{{0}, {1}, {2}, {}, {}}));

  // Full(2) + Multivalued(2, 0, 3 values).
  ColumnarWriter full2;
  full2.record_numerical_value(0, "m", N::from_i64(1));
  full2.record_numerical_value(1, "m", N::from_i64(2));
  ColumnarWriter multi;
  // Row 0 gets two values, row 1 none and row 2 three, so the second input has a gap as well as
  // rows with several values.
  for (int v : {3, 4}) multi.record_numerical_value(0, "m", N::from_i64(v));
  for (int v : {5, 6, 7}) multi.record_numerical_value(2, "m", N::from_i64(v));
  auto readers2 = readers_of({written(full2, 2), written(multi, 3)});
  const auto order = stacked(readers2);
  std::vector<ColumnIndex> indexes;
  for (const auto& r : readers2) indexes.push_back(testing::open_one(r, "m", ColumnType::kI64).column_index());
  auto index = merge_column_index(indexes, order);
  // One multivalued input is enough to make the merged index multivalued, even though the other is
  // full.
  auto* mv = std::get_if<SerializableMultivalueIndex>(&index.index);
  ASSERT_NE(mv, nullptr);
  auto collect = [](const Iterable<std::uint32_t>& it) {
    std::vector<std::uint32_t> out;
    auto pass = it.boxed_iter();
    while (auto v = pass->next()) out.push_back(*v);
    return out;
  };
  // Rows of the second input move up by 2, so its valued rows 0 and 2 become 2 and 4. Row 3 has no
  // value and is not listed.
  EXPECT_EQ(collect(*mv->docs_with_values.non_null_rows), (std::vector<std::uint32_t>{0, 1, 2, 4}));
  // There is one start per valued row plus the end. Counts of 1, 1, 2 and 3 add up to 0, 1, 2, 4,
  // 7, and the empty row 3 takes no entry.
  EXPECT_EQ(collect(*mv->start_offsets), (std::vector<std::uint32_t>{0, 1, 2, 4, 7}));
  EXPECT_EQ(collect(*mv->start_offsets), (std::vector<std::uint32_t>{0, 1, 2, 4, 7}));  // again
  auto m = testing::open_one(merged(readers2, order).value(), "m", ColumnType::kI64)
               .as<Column<std::int64_t>>()
               .value();
  EXPECT_EQ(testing::per_doc(m, 5), (V{{1}, {2}, {3, 4}, {}, {5, 6, 7}}));

  // Inputs without rows.
  auto empties = readers_of({written(ColumnarWriter{} = ColumnarWriter(), 0)});
  EXPECT_EQ(merged_cardinality(std::vector<ColumnIndex>{ColumnIndex::empty(0)}, stacked(empties)),
            Cardinality::kFull);
}

TEST(ColumnarMergeTest, ShuffledCardinality) {
  // A multivalued input whose surviving rows hold one value each, next to a full input.
  ColumnarWriter multi;
  multi.record_numerical_value(0, "m", N::from_i64(1));
  multi.record_numerical_value(1, "m", N::from_i64(2));
  multi.record_numerical_value(1, "m", N::from_i64(3));
  multi.record_numerical_value(2, "m", N::from_i64(4));
  ColumnarWriter full;
  full.record_numerical_value(0, "m", N::from_i64(9));
  auto readers = readers_of({written(multi, 3), written(full, 1)});
  std::vector<ColumnIndex> indexes;
  for (const auto& r : readers) indexes.push_back(testing::open_one(r, "m", ColumnType::kI64).column_index());
  struct Case {
    const char* what;
    std::optional<wendrix_common::ReadOnlyBitSet> alive;
    std::vector<RowAddress> rows;
    Cardinality expected;
  };
  // Without row 1 the first input gives one value for each row kept, so the result is full. With
  // no bit set its stored multivalued index decides. With nothing alive it adds no row, and the
  // full second input decides alone.
  const std::vector<Case> cases = {
      {"row 1 deleted", alive_set(3, {1}), {{0, 2}, {1, 0}, {0, 0}}, Cardinality::kFull},
      {"no bit set", std::nullopt, {{0, 0}, {0, 1}, {0, 2}, {1, 0}}, Cardinality::kMultivalued},
      {"nothing alive", alive_set(3, {0, 1, 2}), {{1, 0}}, Cardinality::kFull},
  };
  for (const auto& c : cases) {
    // The bit sets are listed by input, and the second input has none. The rows must agree with
    // them: a case with row 1 deleted does not list address {0, 1}.
    MergeRowOrder order{ShuffledRowOrder{c.rows, {c.alive, std::nullopt}}};
    EXPECT_EQ(merged_cardinality(indexes, order), c.expected) << c.what;
    auto reader = merged(readers, order).value();
    auto m = testing::open_one(reader, "m", ColumnType::kI64).as<Column<std::int64_t>>().value();
    // k is the row in the merged file and rows[k] names its source, so each merged row must hold
    // exactly the values of the row it came from.
    for (std::uint32_t k = 0; k < c.rows.size(); ++k) {
      const auto& src = readers[c.rows[k].segment_ord];
      auto want = testing::open_one(src, "m", ColumnType::kI64).as<Column<std::int64_t>>()->values_for_doc(c.rows[k].row_id).value();
      EXPECT_EQ(m.values_for_doc(k).value(), want) << c.what << " row " << k;
    }
  }
}

TEST(ColumnarMergeTest, ShuffledDeletionsDecideColumnsAndTypes) {
  ColumnarWriter in0;
  for (std::uint32_t r = 0; r < 6; ++r) in0.record_numerical_value(r, "x", N::from_i64(r));
  ColumnarWriter in1;
  in1.record_column_type("x", ColumnType::kU64, false);
  in1.record_numerical_value(0, "x", N::from_u64(k2p63));
  in1.record_numerical_value(1, "x", N::from_u64(1));
  // Column "c" has a value only in row 0 of the second input, so it has to vanish once that row is
  // deleted.
  in1.record_str(0, "c", "only-deleted");
  auto readers = readers_of({written(in0, 6), written(in1, 2)});
  // Takes all six rows of the first input in order, then the given rows of the second.
  auto rows = [](std::vector<std::uint32_t> from1) {
    std::vector<RowAddress> out;
    for (std::uint32_t r = 0; r < 6; ++r) out.push_back({0, r});
    for (auto r : from1) out.push_back({1, r});
    return out;
  };
  {
    // Every valued row of input 1 deleted: its columns do not count.
    MergeRowOrder order{ShuffledRowOrder{rows({}), {std::nullopt, alive_set(2, {0, 1})}}};
    auto reader = merged(readers, order).value();
    // Only the I64 column of the first input is left to decide the type, so "x" is not widened,
    // and "c" is not written.
    EXPECT_EQ(columns_of(reader), (std::vector<std::pair<std::string, ColumnType>>{{"x", ColumnType::kI64}}));
    EXPECT_EQ(reader.num_rows(), 6u);
  }
  {
    // A surviving small value, but the deleted 2^63 still widens the bounds.
    MergeRowOrder order{ShuffledRowOrder{rows({1}), {std::nullopt, alive_set(2, {0})}}};
    auto reader = merged(readers, order).value();
    // Opening "x" as U64 also checks the type. The bounds seen are 0 to 5 as I64 and 1 to 2^63 as
    // U64, so U64 is chosen although the surviving values 0 to 5 and 1 would fit I64.
    auto x = testing::open_one(reader, "x", ColumnType::kU64).as<Column<std::uint64_t>>().value();
    // Rows 0 to 5 come from the first input, so row 6 is the surviving row of the second.
    EXPECT_EQ(x.values_for_doc(6).value(), std::vector<std::uint64_t>{1});
  }
}

// Reads each row through its term ordinals, so an ordinal mapped to the wrong term shows up as a
// wrong string.
std::vector<std::vector<std::string>> str_docs(const ColumnarReader& reader, std::string_view name) {
  auto col = testing::open_one(reader, name, ColumnType::kStr).as<StrColumn>().value();
  return testing::terms_per_doc(col.bytes, reader.num_rows());
}

TEST(ColumnarMergeTest, DictionaryMerge) {
  ColumnarWriter a;
  a.record_str(0, "s", "kiwi");
  a.record_str(1, "s", "apple");
  ColumnarWriter b;
  b.record_str(0, "s", "banana");
  b.record_str(1, "s", "kiwi");
  auto readers = readers_of({written(a, 2), written(b, 2)});
  std::vector<std::optional<TermStreamer>> streams;
  for (const auto& r : readers) {
    auto col = testing::open_one(r, "s", ColumnType::kStr).as<StrColumn>().value();
    streams.emplace_back(col.bytes.dictionary->stream().value());
  }
  // The slot is kept empty so that stream positions go on matching input numbers.
  streams.emplace_back();  // an input without the column
  TermMerger merger(std::move(streams));
  std::vector<std::string> terms;
  std::vector<std::vector<std::pair<std::size_t, std::uint64_t>>> matches;
  while (merger.advance()) {
    terms.emplace_back(merger.key().begin(), merger.key().end());
    matches.push_back(merger.matching_segments());
  }
  // advance() yields only a bool, so the loop ending does not by itself tell whether the streams
  // were read without error.
  EXPECT_TRUE(merger.status().has_value());
  EXPECT_EQ(terms, (std::vector<std::string>{"apple", "banana", "kiwi"}));
  using M = std::vector<std::pair<std::size_t, std::uint64_t>>;
  // Each pair is an input and the term's ordinal in that input's own dictionary. The first holds
  // apple 0 and kiwi 1, the second banana 0 and kiwi 1, so kiwi matches as {0, 1} and {1, 1}.
  EXPECT_EQ(matches, (std::vector<M>{{{0, 0}}, {{1, 0}}, {{0, 1}, {1, 1}}}));

  using S = std::vector<std::vector<std::string>>;
  auto stacked_reader = merged(readers, stacked(readers)).value();
  EXPECT_EQ(str_docs(stacked_reader, "s"), (S{{"kiwi"}, {"apple"}, {"banana"}, {"kiwi"}}));
  // Four rows but three terms, as kiwi from both inputs becomes one entry.
  EXPECT_EQ(testing::open_one(stacked_reader, "s", ColumnType::kStr).as<StrColumn>()->bytes.num_terms(), 3u);

  // banana's only row deleted: it leaves the dictionary and kiwi becomes ordinal 1.
  MergeRowOrder order{ShuffledRowOrder{{{0, 0}, {0, 1}, {1, 1}}, {std::nullopt, alive_set(2, {0})}}};
  auto shuffled_reader = merged(readers, order).value();
  EXPECT_EQ(str_docs(shuffled_reader, "s"), (S{{"kiwi"}, {"apple"}, {"kiwi"}}));
  // Opens the column as its term ordinals instead of its text, which makes the renumbering
  // visible.
  auto ords = shuffled_reader.read_columns("s").value()[0].open_u64_lenient().value().value();
  EXPECT_EQ(ords.values->get_val(0), 1u);
  // The same term in an input without a bit set stays, used or not.
  ColumnarWriter c;
  c.record_str(0, "s", "banana");
  c.record_bool(1, "other", true);
  auto readers3 = readers_of({written(a, 2), written(b, 2), written(c, 2)});
  // Row 1 of the third input has no "s" value and its banana row is not listed, so no merged row
  // refers to banana. Apple is likewise unlisted but comes from an input without a bit set.
  MergeRowOrder order3{ShuffledRowOrder{{{0, 0}, {1, 1}, {2, 1}}, {std::nullopt, alive_set(2, {0}), std::nullopt}}};
  auto r3 = merged(readers3, order3).value();
  auto s3 = testing::open_one(r3, "s", ColumnType::kStr).as<StrColumn>().value();
  EXPECT_EQ(s3.bytes.num_terms(), 3u);
  std::string term;
  // The dictionary is apple 0, banana 1, kiwi 2, so ordinal 1 shows that the unused term was kept.
  EXPECT_TRUE(s3.ord_to_str(1, term).value());
  EXPECT_EQ(term, "banana");
  EXPECT_EQ(str_docs(r3, "s"), (S{{"kiwi"}, {"kiwi"}, {}}));
}

TEST(ColumnarMergeTest, SortedRowsStaySortedAfterRemapping) {
  ColumnarWriter a;
  a.record_column_type("f", ColumnType::kStr, true);
  // The terms are recorded out of order, so the row can only come back ordered if sorting took
  // place.
  for (auto t : {"m", "c", "x"}) a.record_str(0, "f", t);
  ColumnarWriter b;
  b.record_column_type("f", ColumnType::kStr, true);
  for (auto t : {"d", "a"}) b.record_str(0, "f", t);
  auto readers = readers_of({written(a, 1), written(b, 1)});
  auto reader = merged(readers, stacked(readers)).value();
  auto ords = reader.read_columns("f").value()[0].open_u64_lenient().value().value();
  using V = std::vector<std::vector<std::uint64_t>>;
  // a c d m x -> a: 0, c: 1, d: 2, m: 3, x: 4
  EXPECT_EQ(testing::per_doc(ords, 2), (V{{1, 3, 4}, {0, 2}}));
}

}  // namespace
}  // namespace wendrix_columnar
