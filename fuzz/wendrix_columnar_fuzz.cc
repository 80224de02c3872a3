// Column value, compact-space, optional-index and column-index decoders on untrusted bytes. The
// first byte picks the case:
//   0  the rest as u64 column values (codec byte and body)
//   1  the rest as u128 compact-space column values (header included)
//   2  the rest as an optional index
//   3  [format version u8][the rest: a column index]
//   4  [codec list u8][values u64 ...]: written, read back, must be equal
//   5  [num_rows u32][rows u32 ...]: an optional index written and read back, must agree
// What opens is read row by row and by value range, within a bounded number of rows; reads must
// stay inside the bytes (the sanitizer build checks) and answers must agree with each other.

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "wendrix_columnar/column_index/column_index.h"
#include "wendrix_columnar/column_index/optional_index/optional_index.h"
#include "wendrix_columnar/u128_based/u128_based.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace {

using kvoril_fuzz::Input;
using namespace wendrix_columnar;
using wendrix_common::OwnedBytes;

constexpr std::uint32_t kMaxRows = 1 << 14;

OwnedBytes owned(std::span<const std::uint8_t> bytes) { return OwnedBytes::copy_from(bytes); }

template <class T>
void read_column(const ColumnValues<T>& column, Input& in) {
  const std::uint32_t rows = std::min(column.num_vals(), kMaxRows);
  std::vector<T> values(rows);
  column.get_range(0, values);
  for (std::uint32_t r = 0; r < rows; ++r) {
    FUZZ_CHECK(column.get_val(r) == values[r], "get_val differs from get_range");
  }
  if (rows == 0) return;
  const T low = values[in.u16() % rows];
  const T high = values[in.u16() % rows];
  std::vector<RowId> hits;
  column.get_row_ids_for_value_range({low, high}, {0, rows}, hits);
  std::vector<RowId> expected;
  for (RowId r = 0; r < rows; ++r) {
    if (low <= values[r] && values[r] <= high) expected.push_back(r);
  }
  FUZZ_CHECK(hits == expected, "range lookup differs from a scan of the values");
}

void check_optional(const OptionalIndex& index) {
  const std::uint32_t set = index.num_non_null_rows();
  FUZZ_CHECK(set <= index.num_rows(), "more set rows than rows");
  auto cursor = index.select_cursor();
  RowId previous = 0;
  for (std::uint32_t k = 0; k < std::min(set, kMaxRows); ++k) {
    const RowId row = cursor.select(k);
    FUZZ_CHECK(k == 0 || row > previous, "select is not increasing");
    FUZZ_CHECK(row < index.num_rows(), "select past the rows");
    FUZZ_CHECK(index.rank_if_exists(row) == k, "rank of a selected row");
    FUZZ_CHECK(index.select(k) == row, "cursor and plain select differ");
    previous = row;
  }
  for (RowId r = 0; r < std::min(index.num_rows(), kMaxRows); ++r) {
    const auto k = index.rank_if_exists(r);
    FUZZ_CHECK(index.contains(r) == k.has_value(), "contains and rank_if_exists differ");
    FUZZ_CHECK(!k || *k == index.rank(r), "rank and rank_if_exists differ");
  }
}

void check_column_index(const ColumnIndex& index, Input& in) {
  const std::uint32_t docs = std::min(index.num_docs(0), kMaxRows);
  std::vector<std::uint32_t> rows;
  for (DocId d = 0; d < docs; ++d) {
    auto range = index.value_row_ids(d);
    if (!range) continue;
    FUZZ_CHECK(range->begin <= range->end, "a row range that ends below its start");
    for (std::uint32_t r = range->begin; r < range->end && rows.size() < kMaxRows; ++r) {
      if (rows.empty() || r > rows.back()) rows.push_back(r);
    }
  }
  (void)index.docid_range_to_rowids(0, docs);
  const DocId start = docs == 0 ? 0 : in.u16() % docs;
  (void)index.select_batch_in_place(start, rows);
}

void round_trip_values(Input& in) {
  const std::uint8_t choice = in.u8();
  std::vector<CodecType> codecs;
  for (int c = 0; c < 3; ++c) {
    if (choice & (1 << c)) codecs.push_back(static_cast<CodecType>(c));
  }
  std::vector<std::uint64_t> values;
  const unsigned shift = choice >> 3;
  while (!in.empty() && values.size() < 3000) values.push_back(in.u64() >> (shift % 64));
  // Repeats make the 512-row blocks reachable from short inputs.
  if (choice & 0x80) {
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n * 40 && values.size() < 5000; ++i)
      values.push_back(values[i % n] + i);
  }
  wendrix_common::VecWriter out;
  auto done = serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), codecs, out);
  if (!done) {
    FUZZ_CHECK(done.error().message == kNoApplicableCodec, done.error().to_string());
    return;
  }
  auto column = load_u64_based_column_values<std::uint64_t>(owned(out.bytes()));
  FUZZ_CHECK(column.has_value(), column.error().to_string());
  FUZZ_CHECK((*column)->num_vals() == values.size(), "row count");
  for (std::uint32_t r = 0; r < values.size(); ++r) {
    FUZZ_CHECK((*column)->get_val(r) == values[r], "value differs after a round trip");
  }
}

void round_trip_optional(Input& in) {
  const std::uint32_t num_rows = in.u32() % (1u << 20);
  std::set<RowId> rows;
  while (!in.empty() && num_rows > 0) rows.insert(in.u32() % num_rows);
  const std::vector<RowId> sorted(rows.begin(), rows.end());
  wendrix_common::VecWriter out;
  FUZZ_CHECK(serialize_optional_index(SpanIterable<RowId>(sorted), num_rows, out).has_value(),
             "serialize");
  auto index = open_optional_index(owned(out.bytes()));
  FUZZ_CHECK(index.has_value(), index.error().to_string());
  FUZZ_CHECK(index->num_non_null_rows() == sorted.size(), "set size");
  auto cursor = index->select_cursor();
  for (std::uint32_t k = 0; k < sorted.size(); ++k) {
    FUZZ_CHECK(cursor.select(k) == sorted[k], "select after a round trip");
  }
  check_optional(*index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.u8() % 6) {
    case 0: {
      auto rest = in.rest();
      Input queries(rest.last(std::min<std::size_t>(rest.size(), 4)));
      if (auto column = load_u64_based_column_values<std::uint64_t>(owned(rest))) {
        read_column(**column, queries);
      }
      break;
    }
    case 1: {
      auto rest = in.rest();
      Input queries(rest.first(std::min<std::size_t>(rest.size(), 4)));
      if (auto codes = open_u128_as_compact_u64(owned(rest))) read_column(**codes, queries);
      if (auto values = open_u128_mapped<u128>(owned(rest))) read_column(**values, queries);
      break;
    }
    case 2:
      if (auto index = open_optional_index(owned(in.rest()))) check_optional(*index);
      break;
    case 3: {
      const std::uint32_t version = 1 + in.u8() % 2;
      auto rest = in.rest();
      Input queries(rest.first(std::min<std::size_t>(rest.size(), 2)));
      if (auto index = open_column_index(owned(rest), version)) check_column_index(*index, queries);
      break;
    }
    case 4:
      round_trip_values(in);
      break;
    case 5:
      round_trip_optional(in);
      break;
  }
  return 0;
}
