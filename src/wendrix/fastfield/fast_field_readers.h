#pragma once
// A segment's fast-field file opened for lookups by field name or JSON path. Columns are opened
// only when asked for; the name is found by a key-range scan of the column directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrix/error.h"
#include "wendrix/schema/schema.h"
#include "wendrix_columnar/columnar/reader/columnar_reader.h"
#include "wendrix_common/file_slice.h"

namespace wendrix::fastfield {

// A search needed a fast field the segment does not have.
struct FastFieldNotAvailableError {
  std::string field_name;
  // Fast field not available: '"name"'
  std::string to_string() const;
};

class FastFieldReaders {
 public:
  static wendrix_common::IoResult<FastFieldReaders> open(const wendrix_common::FileSlice& file,
                                                         schema::Schema schema);

  // The stored column name of a field name or JSON path; none when no field matches.
  Result<std::optional<std::string>> resolve_field(std::string_view name) const;

  Result<std::optional<wendrix_columnar::DynamicColumnHandle>> dynamic_column_handle(
      std::string_view name, wendrix_columnar::ColumnType type) const;
  Result<std::vector<wendrix_columnar::DynamicColumnHandle>> dynamic_column_handles(
      std::string_view name) const;

  // T: bool, int64, uint64, double, Ipv6Addr or DateTime.
  template <class T>
  Result<std::optional<wendrix_columnar::Column<T>>> column_opt(std::string_view name) const;

  Result<std::optional<std::pair<wendrix_columnar::Column<std::uint64_t>, wendrix_columnar::ColumnType>>>
  u64_lenient_for_type(std::optional<std::span<const wendrix_columnar::ColumnType>> allowed,
                       std::string_view name) const;
  Result<std::vector<std::pair<wendrix_columnar::Column<std::uint64_t>, wendrix_columnar::ColumnType>>>
  u64_lenient_for_type_all(std::optional<std::span<const wendrix_columnar::ColumnType>> allowed,
                           std::string_view name) const;

  Result<wendrix_columnar::Column<double>> f64(std::string_view name) const;
  Result<wendrix_columnar::Column<std::int64_t>> i64(std::string_view name) const;
  Result<std::optional<wendrix_columnar::StrColumn>> str(std::string_view name) const;
  Result<std::optional<wendrix_columnar::BytesColumn>> bytes(std::string_view name) const;

  const std::shared_ptr<const wendrix_columnar::ColumnarReader>& columnar() const {
    return columnar_;
  }

 private:
  FastFieldReaders(std::shared_ptr<const wendrix_columnar::ColumnarReader> columnar,
                   schema::Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  template <class C>
  Result<std::optional<C>> opened_as(std::string_view name, wendrix_columnar::ColumnType type) const;
  template <class C>
  Result<C> required(std::string_view name, wendrix_columnar::ColumnType type) const;

  std::shared_ptr<const wendrix_columnar::ColumnarReader> columnar_;
  schema::Schema schema_;
};

}  // namespace wendrix::fastfield
