// Column value, compact-space, optional-index and column-index decoders on untrusted bytes. The
// first byte picks the case:
//   0  the rest as u64 column values (codec byte and body)
//   1  the rest as u128 compact-space column values (header included)
//   2  the rest as an optional index
//   3  [format version u8][the rest: a column index]
//   4  [codec list u8][values u64 ...]: written, read back, must be equal
//   5  [num_rows u32][rows u32 ...]: an optional index written and read back, must agree
//   6  the rest as a columnar file: every listed column opened, typed and lenient, and read
//   7  [ops ...]: values recorded into a columnar writer, the file written, then read back as
//      in 6 and compared with what was recorded
// What opens is read row by row and by value range, within a bounded number of rows; reads must
// stay inside the bytes (the sanitizer build checks) and answers must agree with each other.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "wendrix_columnar/column_index/column_index.h"
#include "wendrix_columnar/column_index/optional_index/optional_index.h"
#include "wendrix_columnar/columnar/reader/columnar_reader.h"
#include "wendrix_columnar/columnar/writer/columnar_writer.h"
#include "wendrix_columnar/u128_based/u128_based.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace {

using kvoril_fuzz::Input;
using namespace wendrix_columnar;
using wendrix_common::OwnedBytes;

// A few damaged bytes can claim billions of rows. This caps the work and the memory spent on such
// a claim at 16,384 rows.
constexpr std::uint32_t kMaxRows = 1 << 14;

// The copy lets a column outlive the buffer its bytes came from.
OwnedBytes owned(std::span<const std::uint8_t> bytes) { return OwnedBytes::copy_from(bytes); }

template <class T>
void read_column(const ColumnValues<T>& column, Input& in) {
  // The bulk read, the single reads and the range lookup are held against each other over the same
  // leading rows. On untrusted bytes there is no known right answer, so agreement is what can be
  // tested.
  const std::uint32_t rows = std::min(column.num_vals(), kMaxRows);
  std::vector<T> values(rows);
  column.get_range(0, values);
  for (std::uint32_t r = 0; r < rows; ++r) {
    FUZZ_CHECK(column.get_val(r) == values[r], "get_val differs from get_range");
  }
  // The picks below take a remainder by rows, which must not be zero.
  if (rows == 0) return;
  // Both bounds are values of the column, so they hit real data. They are not put in order: with
  // values 5 and 9, low may be 9 and high 5, and the lookup must then find nothing, as the scan
  // does.
  const T low = values[in.u16() % rows];
  const T high = values[in.u16() % rows];
  std::vector<RowId> hits;
  // The lookup is limited to the scanned rows. The comparison below also requires the hits in
  // ascending order and without repeats.
  column.get_row_ids_for_value_range({low, high}, {0, rows}, hits);
  std::vector<RowId> expected;
  for (RowId r = 0; r < rows; ++r) {
    if (low <= values[r] && values[r] <= high) expected.push_back(r);
  }
  FUZZ_CHECK(hits == expected, "range lookup differs from a scan of the values");
}

// Select and rank must undo each other. With rows 2 and 5 set, select(0) is 2, select(1) is 5, and
// rank_if_exists(5) is 1.
void check_optional(const OptionalIndex& index) {
  const std::uint32_t set = index.num_non_null_rows();
  FUZZ_CHECK(set <= index.num_rows(), "more set rows than rows");
  // The cursor is asked for growing k only, and each answer is compared with a plain select, which
  // takes k without earlier calls.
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
  // The loop above visits set rows only. This one goes by row number, so it also meets unset rows,
  // where contains must be false and rank_if_exists empty. The plain rank is compared only where a
  // row is set.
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
      // Ranges from a damaged index may overlap or go backwards. Keeping only rows above the last
      // one makes the batch strictly ascending: ranges 0 to 3 and 2 to 4, ends excluded, give 0,
      // 1, 2, 3.
      if (rows.empty() || r > rows.back()) rows.push_back(r);
    }
  }
  (void)index.docid_range_to_rowids(0, docs);
  // With no documents there is nothing to take a remainder by, so the batch starts at 0.
  const DocId start = docs == 0 ? 0 : in.u16() % docs;
  (void)index.select_batch_in_place(start, rows);
}

void round_trip_values(Input& in) {
  // Bits 0 to 2 choose the codecs offered, bits 3 to 7 the shift, and bit 7 also turns on the
  // repeats. 0x81 offers codec 0, shifts by 16 and repeats. With the low three bits clear the
  // codec list is empty.
  const std::uint8_t choice = in.u8();
  std::vector<CodecType> codecs;
  for (int c = 0; c < 3; ++c) {
    if (choice & (1 << c)) codecs.push_back(static_cast<CodecType>(c));
  }
  std::vector<std::uint64_t> values;
  // The shift is at most 31. It narrows the values, so a shift of 16 leaves them below 2^48.
  const unsigned shift = choice >> 3;
  while (!in.empty() && values.size() < 3000) values.push_back(in.u64() >> (shift % 64));
  // Repeats make the 512-row blocks reachable from short inputs.
  if (choice & 0x80) {
    // n is taken before the loop grows the vector, so only the original values are repeated. 13
    // values become 13 + 520 = 533 and pass 512, while 12 reach only 492. Adding i keeps the
    // copies from being identical, and a sum past 64 bits wraps. With n at 0 the loop does not
    // run.
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n * 40 && values.size() < 5000; ++i)
      values.push_back(values[i % n] + i);
  }
  wendrix_common::VecWriter out;
  auto done = serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), codecs, out);
  if (!done) {
    // Refusing because no offered codec fits is the one failure allowed here.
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
  // The set sorts the rows and drops repeats, so its size is the expected count of set rows:
  // drawing 7, 3, 7 gives 3, 7 and a count of 2. When num_rows is 0 nothing is drawn, which also
  // avoids a remainder by zero.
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
  // The comparison above covers the set rows, and this adds the unset ones.
  check_optional(*index);
}

// Reads every document's rows of a column, within bounds.
template <class T>
void read_docs(const Column<T>& column, std::uint32_t num_rows) {
  const std::uint32_t docs = std::min(num_rows, kMaxRows);
  // Counts reads over the whole column, not per document, so overlapping ranges cannot multiply
  // the work: two documents that both claim rows 0 to 10,000 cost 10,000 and then 6,384 reads.
  std::uint32_t read = 0;
  for (DocId d = 0; d < docs && read < kMaxRows; ++d) {
    auto range = column.index.value_row_ids(d);
    if (!range) continue;
    FUZZ_CHECK(range->begin <= range->end, "a row range that ends below its start");
    for (RowId r = range->begin; r < range->end && read < kMaxRows; ++r, ++read) {
      // Row ids come from the index and the count from the values, two separately decoded parts
      // that may disagree, so this is checked before the read.
      FUZZ_CHECK(r < column.values->num_vals(), "a row past the values");
      (void)column.values->get_val(r);
    }
  }
}

// is_written: the file came from the writer, so every listed name must be found again (a
// damaged directory may hold keys out of order, which no range lookup can find).
void read_columnar_file(std::span<const std::uint8_t> bytes, bool is_written) {
  auto reader = ColumnarReader::open(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!reader) return;
  auto it = reader->iter_columns();
  int listed = 0;
  while (auto item = it.next()) {
    // The listing ends at the first entry that cannot be read, or after 64 columns.
    if (!*item || ++listed > 64) break;
    const auto& [name, handle] = **item;
    auto same = reader->read_columns(name);
    if (is_written) {
      FUZZ_CHECK(same.has_value(), "read_columns of a written file");
      // Columns of different types can share a name, so the listed one is looked for by type among
      // the handles.
      const bool found = std::ranges::any_of(
          *same, [&](const DynamicColumnHandle& h) { return h.column_type() == handle.column_type(); });
      FUZZ_CHECK(found, "a listed column is not found by its name");
    }
    // The outer test is for a failed open, the inner one for a column with no u64 view.
    if (auto lenient = handle.open_u64_lenient(); lenient && *lenient) {
      read_docs(**lenient, reader->num_rows());
    }
    auto column = handle.open();
    if (!column) continue;
    FUZZ_CHECK(column->column_type() == handle.column_type(), "opened as another type");
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
            // String columns wrap a bytes column. The explicit reference return type avoids
            // copying it.
            const BytesColumn& b = [&]() -> const BytesColumn& {
              if constexpr (std::is_same_v<C, StrColumn>) {
                return c.bytes;
              } else {
                return c;
              }
            }();
            // Rows of these columns hold ordinals of terms, not the terms themselves.
            read_docs(b.term_ord_column, reader->num_rows());
            // Ordinal 0 is asked for even if the column has no terms. The answer is ignored, as
            // only the read itself is under test.
            std::vector<std::uint8_t> buf;
            (void)b.ord_to_bytes(0, buf);
          } else {
            read_docs(c, reader->num_rows());
          }
        },
        column->repr());
    for (auto t : {NumericalType::kI64, NumericalType::kU64, NumericalType::kF64}) {
      // The conversion consumes the column, so each target type opens a fresh one.
      if (auto copy = handle.open()) (void)std::move(*copy).coerce_numerical(t);
    }
  }
}

// Ops: [column u8][row step u8][value u64]; column & 3 picks u64 "n", str "s", bool "b" or the
// str "s" of a second name; rows only grow, so the model is per row in recording order.
void round_trip_columnar(Input& in) {
  ColumnarWriter writer;
  // Holds values in the form they are compared in. An op value of 35 is kept as 35 for "n", as 1
  // for the strings (35 % 17) and as 1 for the bool.
  std::map<std::pair<int, RowId>, std::vector<std::uint64_t>> model;
  RowId row = 0;
  int ops = 0;
  while (!in.empty() && ops++ < 2000) {
    const int column = in.u8() & 3;
    // A step of 0 can give a row several values and a step of 2 leaves a row empty. Steps 0, 0, 2
    // record rows 0, 0 and 2.
    row += in.u8() % 3;
    const std::uint64_t value = in.u64();
    switch (column) {
      case 0:
        writer.record_numerical_value(row, "n", NumericalValue::from_u64(value));
        break;
      case 1:
      case 3:
        // The second name starts with the first, so a lookup of "s" that matched by prefix would
        // return both. The remainder keeps the terms to 17, so they repeat. As text "10" sorts
        // before "2", so term order differs from number order.
        writer.record_str(row, column == 1 ? "s" : "s\x01x", std::to_string(value % 17));
        break;
      case 2:
        writer.record_bool(row, "b", (value & 1) != 0);
        break;
    }
    model[{column, row}].push_back(column == 2 ? (value & 1) : column == 0 ? value : value % 17);
  }
  // With no ops this is still one row, in a file with no columns.
  const std::uint32_t num_rows = row + 1;
  wendrix_common::VecWriter out;
  FUZZ_CHECK(writer.serialize(num_rows, out).has_value(), "serialize");
  const std::vector<std::uint8_t> file = std::move(out).take();
  read_columnar_file(file, true);
  auto reader = ColumnarReader::open(file);
  FUZZ_CHECK(reader.has_value(), "a written file does not open");
  const char* names[] = {"n", "s", "b", "s\x01x"};
  for (int column = 0; column < 4; ++column) {
    auto handles = reader->read_columns(names[column]);
    FUZZ_CHECK(handles.has_value(), "read_columns of a written file");
    // A name that no op used has no handle to compare.
    if (handles->empty()) continue;
    auto opened = (*handles)[0].open();
    FUZZ_CHECK(opened.has_value(), "a written column does not open");
    for (RowId r = 0; r < num_rows; ++r) {
      auto it = model.find({column, r});
      const std::vector<std::uint64_t> want = it == model.end() ? std::vector<std::uint64_t>{} : it->second;
      std::vector<std::uint64_t> got;
      if (column == 0) {
        // The column may come back as u64 or i64, and both are compared as u64. A double is
        // refused, since it cannot hold integers above 2^53 exactly.
        auto as_f64 = opened->as<Column<double>>();
        auto as_u64 = opened->as<Column<std::uint64_t>>();
        auto as_i64 = opened->as<Column<std::int64_t>>();
        const ColumnIndex& index = opened->column_index();
        auto range = index.value_row_ids(r).value();
        for (RowId v = range.begin; v < range.end; ++v) {
          if (as_u64) got.push_back(as_u64->values->get_val(v));
          if (as_i64) got.push_back(static_cast<std::uint64_t>(as_i64->values->get_val(v)));
          if (as_f64) FUZZ_CHECK(false, "integers stored as F64");
        }
      } else if (column == 2) {
        auto b = opened->as<Column<bool>>();
        auto range = b->index.value_row_ids(r).value();
        for (RowId v = range.begin; v < range.end; ++v) got.push_back(b->values->get_val(v) ? 1 : 0);
      } else {
        // A value is followed from row to ordinal to term and back to a number, which works
        // because the terms were written as decimal text.
        auto s = opened->as<StrColumn>();
        auto range = s->ords().index.value_row_ids(r).value();
        for (RowId v = range.begin; v < range.end; ++v) {
          std::string term;
          FUZZ_CHECK(s->ord_to_str(s->ords().values->get_val(v), term).value(), "term of an ordinal");
          got.push_back(std::stoull(term));
        }
      }
      // Order counts within a row, and a row without values must read back empty.
      FUZZ_CHECK(got == want, "a row reads back other values than were recorded");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.u8() % 8) {
    case 0: {
      auto rest = in.rest();
      // read_column draws two 16-bit picks, so the last four bytes serve as both column data and
      // picks. The minimum keeps the slice within shorter inputs.
      Input queries(rest.last(std::min<std::size_t>(rest.size(), 4)));
      if (auto column = load_u64_based_column_values<std::uint64_t>(owned(rest))) {
        read_column(**column, queries);
      }
      break;
    }
    case 1: {
      auto rest = in.rest();
      Input queries(rest.first(std::min<std::size_t>(rest.size(), 4)));
      // The same bytes are opened in two forms, as compact codes and as 128-bit values. Both reads
      // draw from one query input, so the second may find the picks used up.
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
      // Two bytes are enough, as check_column_index draws a single 16-bit start.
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
    case 6:
      read_columnar_file(in.rest(), false);
      break;
    case 7:
      round_trip_columnar(in);
      break;
  }
  return 0;
}
