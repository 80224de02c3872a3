#pragma once
// A stored column by its handle (bytes, format version, type) and opened as one of the eight
// typed columns; the lenient view reads any column as order-keeping u64 values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wendrix_columnar/column_index/column.h"
#include "wendrix_columnar/column_values/column_type.h"
#include "wendrix_columnar/column_values/monotonic_mapping.h"
#include "wendrix_common/file_slice.h"
#include "wendrix_common/io_error.h"
#include "wendrix_sstable/dictionary.h"
#include "wendrix_sstable/sstable.h"

namespace wendrix_columnar {

using TermDictionary = wendrix_sstable::Dictionary<wendrix_sstable::VoidSSTable>;

inline constexpr const char* kShortColumn = "Column too short";
inline constexpr const char* kColumnShape = "Column index does not fit its values";

// Distinct byte strings (sorted; an ordinal is a position) and the ordinal of every value.
struct BytesColumn {
  std::shared_ptr<const TermDictionary> dictionary;
  Column<std::uint64_t> term_ord_column;

  std::uint64_t num_terms() const { return dictionary->term_count(); }
  // The term of an ordinal into buf; false when there is no such ordinal.
  wendrix_common::IoResult<bool> ord_to_bytes(std::uint64_t ord, std::vector<std::uint8_t>& buf) const {
    return dictionary->ord_to_term(ord, buf);
  }
  const Column<std::uint64_t>& ords() const { return term_ord_column; }
};

struct StrColumn {
  BytesColumn bytes;
  wendrix_common::IoResult<bool> ord_to_str(std::uint64_t ord, std::string& out) const;
  const Column<std::uint64_t>& ords() const { return bytes.term_ord_column; }
};

class DynamicColumn {
 public:
  using Repr = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>,
                            Column<double>, Column<Ipv6Addr>, Column<DateTime>, BytesColumn,
                            StrColumn>;
  explicit DynamicColumn(Repr repr) : repr_(std::move(repr)) {}

  ColumnType column_type() const;
  const Repr& repr() const { return repr_; }
  const ColumnIndex& column_index() const;
  // The number of stored values.
  std::uint32_t num_values() const;

  // Converts between I64, U64 and F64 where no value changes its order or is lost.
  std::optional<DynamicColumn> coerce_numerical(NumericalType target) &&;

  template <class T>
  std::optional<T> as() const {
    if (const T* v = std::get_if<T>(&repr_)) return *v;
    return std::nullopt;
  }

 private:
  Repr repr_;
};

class DynamicColumnHandle {
 public:
  // num_rows: the row count of the file the column belongs to, checked against the column's
  // index when it is opened; none when unknown.
  DynamicColumnHandle(wendrix_common::FileSlice file, std::uint32_t format_version,
                      ColumnType type, std::optional<std::uint32_t> num_rows = std::nullopt)
      : file_(std::move(file)), format_version_(format_version), type_(type), num_rows_(num_rows) {}

  ColumnType column_type() const { return type_; }
  std::uint32_t format_version() const { return format_version_; }
  const wendrix_common::FileSlice& file_slice() const { return file_; }

  wendrix_common::IoResult<DynamicColumn> open() const;
  // Present for every column type.
  wendrix_common::IoResult<std::optional<Column<std::uint64_t>>> open_u64_lenient() const;

 private:
  wendrix_common::IoResult<DynamicColumn> open_unchecked() const;
  wendrix_common::IoResult<std::optional<Column<std::uint64_t>>> open_u64_lenient_unchecked() const;

  wendrix_common::FileSlice file_;
  std::uint32_t format_version_;
  ColumnType type_;
  std::optional<std::uint32_t> num_rows_;
};

// Refuses an index that does not fit its values (an optional index with another number of set
// rows than values) or the file's rows, so no reader of the column leaves its values.
wendrix_common::IoResult<void> check_column_shape(const ColumnIndex& index, std::uint32_t num_vals,
                                                  std::optional<std::uint32_t> num_rows);

template <MappableToU64 T>
wendrix_common::IoResult<Column<T>> open_column_u64(const wendrix_common::OwnedBytes& bytes,
                                                    std::uint32_t format_version);
wendrix_common::IoResult<BytesColumn> open_column_bytes(const wendrix_common::OwnedBytes& bytes,
                                                        std::uint32_t format_version);
wendrix_common::IoResult<Column<Ipv6Addr>> open_column_ip(const wendrix_common::OwnedBytes& bytes,
                                                          std::uint32_t format_version);

}  // namespace wendrix_columnar
