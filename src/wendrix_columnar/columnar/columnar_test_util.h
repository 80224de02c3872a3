#pragma once
// Helpers the columnar file tests share: write a writer into bytes, open them, read a column's
// values per document.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wendrix_columnar/columnar/reader/columnar_reader.h"
#include "wendrix_columnar/columnar/writer/columnar_writer.h"

namespace wendrix_columnar::testing {

inline std::vector<std::uint8_t> written(ColumnarWriter& writer, std::uint32_t rows) {
  wendrix_common::VecWriter out;
  auto done = writer.serialize(rows, out);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
  return std::move(out).take();
}

inline ColumnarReader opened(std::vector<std::uint8_t> bytes) {
  auto reader = ColumnarReader::open(std::move(bytes));
  if (!reader) ADD_FAILURE() << reader.error().to_string();
  return std::move(reader).value();
}

// values[doc] for every document of the column's rows.
template <class T>
std::vector<std::vector<T>> per_doc(const Column<T>& column, std::uint32_t num_docs) {
  std::vector<std::vector<T>> out(num_docs);
  for (DocId d = 0; d < num_docs; ++d) {
    auto vals = column.values_for_doc(d);
    EXPECT_TRUE(vals.has_value());
    if (vals) out[d] = *vals;
  }
  return out;
}

// The terms of a bytes column per document.
inline std::vector<std::vector<std::string>> terms_per_doc(const BytesColumn& column,
                                                           std::uint32_t num_docs) {
  std::vector<std::vector<std::string>> out(num_docs);
  for (DocId d = 0; d < num_docs; ++d) {
    auto ords = column.term_ord_column.values_for_doc(d);
    EXPECT_TRUE(ords.has_value());
    if (!ords) continue;
    for (std::uint64_t ord : *ords) {
      std::vector<std::uint8_t> buf;
      auto found = column.ord_to_bytes(ord, buf);
      EXPECT_TRUE(found.has_value() && *found);
      out[d].emplace_back(buf.begin(), buf.end());
    }
  }
  return out;
}

// The single column of this name and type.
inline DynamicColumn open_one(const ColumnarReader& reader, std::string_view name,
                              ColumnType type) {
  auto handles = reader.read_columns(name);
  EXPECT_TRUE(handles.has_value());
  for (const auto& h : *handles) {
    if (h.column_type() == type) {
      auto col = h.open();
      EXPECT_TRUE(col.has_value()) << (col ? "" : col.error().to_string());
      return std::move(*col);
    }
  }
  ADD_FAILURE() << "no column " << name;
  return DynamicColumn(Column<std::uint64_t>::build_empty_column(0));
}

}  // namespace wendrix_columnar::testing
