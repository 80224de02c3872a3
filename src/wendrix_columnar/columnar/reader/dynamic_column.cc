/*
 * Turns the bytes of one column into a typed column, chosen by the type code in its handle. Each
 * format ends in a length that tells its first part from the rest: the index for numbers and
 * addresses, the dictionary for bytes and text. The part openers check that index and values
 * agree, and the handle's open methods check the result again against the file's row count. The
 * lenient path gives u64 codes instead of typed values, and coerce_numerical converts an opened
 * column between number types.
 */
#include "wendrix_columnar/columnar/reader/dynamic_column.h"

#include "base/result.h"
#include "wendrix_columnar/u128_based/u128_based.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace wendrix_columnar {

using wendrix_common::IoError;
using wendrix_common::IoResult;
using wendrix_common::OwnedBytes;

namespace {

// Splits off the trailing u32 length L; returns (first L bytes, the bytes between).
IoResult<std::pair<OwnedBytes, OwnedBytes>> split_trailing_len(const OwnedBytes& bytes) {
  // Without this check the subtraction below would wrap around for inputs under 4 bytes.
  if (bytes.len() < 4) return std::unexpected(IoError::invalid_data(kShortColumn));
  const std::size_t body = bytes.len() - 4;
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= std::uint32_t{bytes[body + i]} << (8 * i);
  // Compared with body, not the full size, so neither part can take in the length bytes. For 10
  // bytes ending in the length 1, the parts are [0, 1) and [1, 6).
  if (len > body) return std::unexpected(IoError::invalid_data(kShortColumn));
  auto head = KV_TRY(bytes.slice({0, len}));
  auto rest = KV_TRY(bytes.slice({len, body}));
  return std::pair{std::move(head), std::move(rest)};
}

// Gives a view that is handed the shared pointer to the source values, so a conversion does not
// copy the column.
template <class Out, class Inner, class M>
std::shared_ptr<const ColumnValues<Out>> mapped(Inner inner) {
  return std::make_shared<const MonotonicMappingColumn<Inner, M>>(std::move(inner));
}

}  // namespace

// Checks that the index and the values describe the same column, so that rows the index calls
// filled have a value to read. The part openers have no row count and pass nothing for it; the
// handle passes the count from the footer.
IoResult<void> check_column_shape(const ColumnIndex& index, std::uint32_t num_vals,
                                  std::optional<std::uint32_t> num_rows) {
  const OptionalIndex* opt = index.as_optional();
  if (opt != nullptr && opt->num_non_null_rows() != num_vals) {
    return std::unexpected(IoError::invalid_data(kColumnShape));
  }
  // An empty index is let through whatever the row count. The value count is passed to num_docs
  // because a full index has one value per row: 3 values in a file of 1 row are refused here.
  if (num_rows && !index.is_empty() && index.num_docs(num_vals) != *num_rows) {
    return std::unexpected(IoError::invalid_data(kColumnShape));
  }
  return {};
}

// The leading part is the index and the rest are the values. T decides how the stored codes are
// mapped, so the same bytes can also be opened as plain u64.
template <MappableToU64 T>
IoResult<Column<T>> open_column_u64(const OwnedBytes& bytes, std::uint32_t format_version) {
  auto [index_bytes, value_bytes] = KV_TRY(split_trailing_len(bytes));
  auto index = KV_TRY(open_column_index(index_bytes, format_version));
  auto values = KV_TRY(load_u64_based_column_values<T>(value_bytes));
  KV_TRY(check_column_shape(index, values->num_vals(), std::nullopt));
  return Column<T>::make(std::move(index), std::move(values));
}

// The template body is in this source file, so other sources can link just the types listed here;
// a further type needs its own line.
template IoResult<Column<std::uint64_t>> open_column_u64(const OwnedBytes&, std::uint32_t);
template IoResult<Column<std::int64_t>> open_column_u64(const OwnedBytes&, std::uint32_t);
template IoResult<Column<double>> open_column_u64(const OwnedBytes&, std::uint32_t);
template IoResult<Column<bool>> open_column_u64(const OwnedBytes&, std::uint32_t);
template IoResult<Column<DateTime>> open_column_u64(const OwnedBytes&, std::uint32_t);

// The part after the dictionary is itself a whole u64 column with its own trailing length. The
// full layout is dictionary, index, values, index length, dictionary length, and the outer length
// has to be split off first.
IoResult<BytesColumn> open_column_bytes(const OwnedBytes& bytes, std::uint32_t format_version) {
  auto [dict_bytes, ord_bytes] = KV_TRY(split_trailing_len(bytes));
  auto dict = KV_TRY(TermDictionary::open(wendrix_common::FileSlice(dict_bytes)));
  auto ords = KV_TRY(open_column_u64<std::uint64_t>(ord_bytes, format_version));
  return BytesColumn{std::make_shared<const TermDictionary>(std::move(dict)), std::move(ords)};
}

// Laid out like a number column, but the values go through the 128-bit decoder.
IoResult<Column<Ipv6Addr>> open_column_ip(const OwnedBytes& bytes, std::uint32_t format_version) {
  auto [index_bytes, value_bytes] = KV_TRY(split_trailing_len(bytes));
  auto index = KV_TRY(open_column_index(index_bytes, format_version));
  auto values = KV_TRY(open_u128_mapped<Ipv6Addr>(value_bytes));
  KV_TRY(check_column_shape(index, values->num_vals(), std::nullopt));
  return Column<Ipv6Addr>::make(std::move(index), std::move(values));
}

IoResult<bool> StrColumn::ord_to_str(std::uint64_t ord, std::string& out) const {
  std::vector<std::uint8_t> buf;
  const bool found = KV_TRY(bytes.ord_to_bytes(ord, buf));
  // Replaces out even when the ordinal was not found, so its content counts only if the result is
  // true. The bytes are copied without a UTF-8 check.
  out.assign(buf.begin(), buf.end());
  return found;
}

ColumnType DynamicColumn::column_type() const {
  // Indexed by the position of the active alternative, so the order here must match the order of
  // types in the variant; changing one without the other reports wrong types.
  static constexpr ColumnType kTypes[] = {ColumnType::kBool,   ColumnType::kI64,
                                          ColumnType::kU64,    ColumnType::kF64,
                                          ColumnType::kIpAddr, ColumnType::kDateTime,
                                          ColumnType::kBytes,  ColumnType::kStr};
  return kTypes[repr_.index()];
}

const ColumnIndex& DynamicColumn::column_index() const {
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // caller would get a dangling reference. The result points into this column and lives no longer
  // than it.
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          // Bytes and text columns keep their index in the column of term ordinals, since that is
          // what links rows to terms.
          return c.term_ord_column.index;
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          return c.bytes.term_ord_column.index;
        } else {
          return c.index;
        }
      },
      repr_);
}

// Counts stored values, not rows. For bytes and text these are the ordinals, so a term used in two
// rows counts twice.
std::uint32_t DynamicColumn::num_values() const {
  return std::visit(
      [](const auto& c) -> std::uint32_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          return c.term_ord_column.values->num_vals();
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          return c.bytes.term_ord_column.values->num_vals();
        } else {
          return c.values->num_vals();
        }
      },
      repr_);
}

// Consumes the column when the type already fits; otherwise the result shares the values and
// copies the index. Types other than the three number types give nothing.
std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType target) && {
  using I = std::shared_ptr<const ColumnValues<std::int64_t>>;
  using U = std::shared_ptr<const ColumnValues<std::uint64_t>>;
  if (auto* c = std::get_if<Column<std::int64_t>>(&repr_)) {
    switch (target) {
      case NumericalType::kI64:
        return std::move(*this);
      case NumericalType::kU64:
        // Testing the minimum covers the whole column: if it is not negative, no value is. A
        // column holding -1 and 5 is refused.
        if (c->values->min_value() < 0) return std::nullopt;
        return DynamicColumn(Column<std::uint64_t>{
            c->index, mapped<std::uint64_t, I, MapI64ToU64>(c->values)});
      // No range check, as every 64-bit integer lies within the range of a double; beyond 2^53 not
      // every integer has an exact double.
      case NumericalType::kF64:
        return DynamicColumn(Column<double>{c->index, mapped<double, I, MapI64ToF64>(c->values)});
    }
  }
  if (auto* c = std::get_if<Column<std::uint64_t>>(&repr_)) {
    switch (target) {
      case NumericalType::kI64:
        // The limit is 2^63 - 1, the largest int64. A maximum equal to it passes, and one of 2^63
        // is refused.
        if (c->values->max_value() > 9223372036854775807ull) return std::nullopt;
        return DynamicColumn(Column<std::int64_t>{
            c->index, mapped<std::int64_t, U, MapU64ToI64>(c->values)});
      case NumericalType::kU64:
        return std::move(*this);
      case NumericalType::kF64:
        return DynamicColumn(Column<double>{c->index, mapped<double, U, MapU64ToF64>(c->values)});
    }
  }
  // Doubles stay doubles; there is no conversion to either integer type.
  if (std::holds_alternative<Column<double>>(repr_) && target == NumericalType::kF64) {
    return std::move(*this);
  }
  return std::nullopt;
}

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  DynamicColumn column = KV_TRY(open_unchecked());
  // The opener has already compared index and values; this adds the file's row count, which just
  // the handle knows.
  KV_TRY(check_column_shape(column.column_index(), column.num_values(), num_rows_));
  return column;
}

IoResult<DynamicColumn> DynamicColumnHandle::open_unchecked() const {
  const OwnedBytes bytes = KV_TRY(file_.read_bytes());
  switch (type_) {
    case ColumnType::kI64:
      return DynamicColumn(KV_TRY(open_column_u64<std::int64_t>(bytes, format_version_)));
    case ColumnType::kU64:
      return DynamicColumn(KV_TRY(open_column_u64<std::uint64_t>(bytes, format_version_)));
    case ColumnType::kF64:
      return DynamicColumn(KV_TRY(open_column_u64<double>(bytes, format_version_)));
    case ColumnType::kBytes:
      return DynamicColumn(KV_TRY(open_column_bytes(bytes, format_version_)));
    case ColumnType::kStr:
      return DynamicColumn(StrColumn{KV_TRY(open_column_bytes(bytes, format_version_))});
    case ColumnType::kBool:
      return DynamicColumn(KV_TRY(open_column_u64<bool>(bytes, format_version_)));
    case ColumnType::kIpAddr:
      return DynamicColumn(KV_TRY(open_column_ip(bytes, format_version_)));
    case ColumnType::kDateTime:
      return DynamicColumn(KV_TRY(open_column_u64<DateTime>(bytes, format_version_)));
  }
  // Reached only when type_ holds a value outside the cases above, as each of them returns.
  return std::unexpected(IoError::invalid_data("Unknown column type"));
}

IoResult<std::optional<Column<std::uint64_t>>> DynamicColumnHandle::open_u64_lenient() const {
  auto column = KV_TRY(open_u64_lenient_unchecked());
  // A missing column has no shape to check and is passed on as it is.
  if (column) KV_TRY(check_column_shape(column->index, column->values->num_vals(), num_rows_));
  return column;
}

IoResult<std::optional<Column<std::uint64_t>>> DynamicColumnHandle::open_u64_lenient_unchecked()
    const {
  const OwnedBytes bytes = KV_TRY(file_.read_bytes());
  switch (type_) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
    case ColumnType::kBool:
    case ColumnType::kDateTime:
      // Opened as u64 whatever the real type, so the codes come out unmapped: an int64 of -2 reads
      // as 2^63 - 2, and true as 1.
      return std::optional(KV_TRY(open_column_u64<std::uint64_t>(bytes, format_version_)));
    case ColumnType::kBytes:
    case ColumnType::kStr: {
      auto column = KV_TRY(open_column_bytes(bytes, format_version_));
      // Only the ordinals are returned; the dictionary is opened, and must be valid, but is then
      // dropped.
      return std::optional(std::move(column.term_ord_column));
    }
    case ColumnType::kIpAddr: {
      // An address has 128 bits and does not fit a u64, so the values are opened as compact codes.
      // This bypasses open_column_ip, which is why the split and the shape check are repeated
      // here.
      auto [index_bytes, value_bytes] = KV_TRY(split_trailing_len(bytes));
      auto index = KV_TRY(open_column_index(index_bytes, format_version_));
      std::shared_ptr<const ColumnValues<std::uint64_t>> values =
          KV_TRY(open_u128_as_compact_u64(value_bytes));
      KV_TRY(check_column_shape(index, values->num_vals(), std::nullopt));
      return std::optional(Column<std::uint64_t>::make(std::move(index), std::move(values)));
    }
  }
  // For a type outside the cases above the answer is an empty optional, where open_unchecked gives
  // an error.
  return std::optional<Column<std::uint64_t>>();
}

}  // namespace wendrix_columnar
