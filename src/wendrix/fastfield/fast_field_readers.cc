/*
 * Finds and opens the columns behind a field name or JSON path. A lookup first passes through
 * resolve_field, which uses the schema to turn the name into a stored column name, then asks the
 * columnar reader for the columns under that name and picks by type. Results keep three outcomes
 * apart: an error, an empty value when nothing matches, and the opened column. The typed accessors
 * are thin layers over opened_as, while the lenient ones walk the handles themselves.
 */
#include "wendrix/fastfield/fast_field_readers.h"

#include "base/text.h"
#include "wendrix/core/json_utils.h"
#include "wendrix_common/json_path_writer.h"

namespace wendrix::fastfield {

using wendrix_columnar::Column;
using wendrix_columnar::ColumnType;
using wendrix_columnar::DynamicColumnHandle;

std::string FastFieldNotAvailableError::to_string() const {
  return "Fast field not available: '" + base::debug_quoted(field_name) + "'";
}

// The reader goes into a shared_ptr to const, so copies of this object share one opened file. The
// schema is kept beside it because the columnar file is searched by stored names only after the
// schema has resolved them.
wendrix_common::IoResult<FastFieldReaders> FastFieldReaders::open(
    const wendrix_common::FileSlice& file, schema::Schema schema) {
  auto reader = wendrix_columnar::ColumnarReader::open(file);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return FastFieldReaders(
      std::make_shared<const wendrix_columnar::ColumnarReader>(std::move(*reader)),
      std::move(schema));
}

// An unknown name gives an empty optional, and a known field that is not fast gives an
// InvalidArgument error. Success only means that the name is valid for the schema; the segment may
// still hold no column under it.
Result<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view name) const {
  const auto found = schema_.find_field(name);
  if (!found) return std::optional<std::string>();
  const auto& [field, sub_path] = *found;
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const bool is_json = entry.field_type().kind() == schema::FieldType::Kind::kJsonObject;
  // Only JSON fields have paths below them. This comes before the fast check, so a path under a
  // plain field counts as not found even when that field is not fast.
  if (!is_json && !sub_path.empty()) return std::optional<std::string>();
  if (!entry.is_fast()) {
    return std::unexpected(WendrixError::invalid_argument(
        "Field " + base::debug_quoted(name) + " is not configured as fast field"));
  }
  // A JSON field named without a path resolves to its bare name, the column that holds values
  // stored directly under the field.
  if (!is_json || sub_path.empty()) return std::optional<std::string>(entry.name());
  wendrix_common::JsonPathWriter path;
  path.push(entry.name());
  // Set after the field name is pushed, so the option governs the path segments that follow.
  // Without it, the name j.a\.b becomes j, byte 0x01, then a.b as one segment; with it, the dot in
  // a.b separates segments as well.
  path.set_expand_dots(entry.field_type().json_object_options()->expand_dots_enabled);
  for (const std::string& segment : core::split_json_path(sub_path)) path.push(segment);
  return std::optional<std::string>(path.path());
}

// One name can have several columns, one for each value type, as under a JSON path with mixed
// values. The type must match exactly: asking for kF64 where only a kI64 column exists gives an
// empty optional, with no conversion.
Result<std::optional<DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view name, ColumnType type) const {
  auto column_name = resolve_field(name);
  if (!column_name) return std::unexpected(std::move(column_name.error()));
  if (!*column_name) return std::optional<DynamicColumnHandle>();
  auto handles = columnar_->read_columns(**column_name);
  if (!handles) return std::unexpected(WendrixError(std::move(handles.error())));
  for (auto& h : *handles) {
    if (h.column_type() == type) return std::optional<DynamicColumnHandle>(std::move(h));
  }
  return std::optional<DynamicColumnHandle>();
}

// Returns the handles of all types stored under the name without opening a column. An unknown name
// gives an empty vector, not an error.
Result<std::vector<DynamicColumnHandle>> FastFieldReaders::dynamic_column_handles(
    std::string_view name) const {
  auto column_name = resolve_field(name);
  if (!column_name) return std::unexpected(std::move(column_name.error()));
  if (!*column_name) return std::vector<DynamicColumnHandle>();
  auto handles = columnar_->read_columns(**column_name);
  if (!handles) return std::unexpected(WendrixError(std::move(handles.error())));
  return std::move(*handles);
}

namespace {

// Ties a C++ value type to the column type that stores it, so that column_opt cannot ask for one
// type and read another. A new T needs a line here and an explicit instantiation below.
template <class T>
constexpr ColumnType column_type_of() {
  if constexpr (std::is_same_v<T, bool>) return ColumnType::kBool;
  if constexpr (std::is_same_v<T, std::int64_t>) return ColumnType::kI64;
  if constexpr (std::is_same_v<T, std::uint64_t>) return ColumnType::kU64;
  if constexpr (std::is_same_v<T, double>) return ColumnType::kF64;
  if constexpr (std::is_same_v<T, wendrix_columnar::Ipv6Addr>) return ColumnType::kIpAddr;
  if constexpr (std::is_same_v<T, wendrix_columnar::DateTime>) return ColumnType::kDateTime;
}

}  // namespace

// Unpacks the lookup in order: an error is passed on, an absent column becomes an empty optional,
// and a failure while opening is wrapped in a WendrixError. C and type must belong together, since
// the handle is chosen by type and the opened column is then taken as C.
template <class C>
Result<std::optional<C>> FastFieldReaders::opened_as(std::string_view name, ColumnType type) const {
  auto handle = dynamic_column_handle(name, type);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (!*handle) return std::optional<C>();
  auto column = (*handle)->open();
  if (!column) return std::unexpected(WendrixError(std::move(column.error())));
  return column->template as<C>();
}

template <class T>
Result<std::optional<Column<T>>> FastFieldReaders::column_opt(std::string_view name) const {
  return opened_as<Column<T>>(name, column_type_of<T>());
}

// The template body is defined here and not in the header, so these instantiations are what other
// source files link against. Using column_opt with a further type elsewhere compiles but fails to
// link.
template Result<std::optional<Column<bool>>> FastFieldReaders::column_opt(std::string_view) const;
template Result<std::optional<Column<std::int64_t>>> FastFieldReaders::column_opt(std::string_view) const;
template Result<std::optional<Column<std::uint64_t>>> FastFieldReaders::column_opt(std::string_view) const;
template Result<std::optional<Column<double>>> FastFieldReaders::column_opt(std::string_view) const;
template Result<std::optional<Column<wendrix_columnar::Ipv6Addr>>> FastFieldReaders::column_opt(
    std::string_view) const;
template Result<std::optional<Column<wendrix_columnar::DateTime>>> FastFieldReaders::column_opt(
    std::string_view) const;

// Turns an absent column into a schema error for callers that cannot go on without it. A column of
// another type also counts as absent, so f64 on an i64 field reports the field as missing.
template <class C>
Result<C> FastFieldReaders::required(std::string_view name, ColumnType type) const {
  auto column = opened_as<C>(name, type);
  if (!column) return std::unexpected(std::move(column.error()));
  if (!*column) {
    return std::unexpected(WendrixError::schema_error(
        "Field `" + std::string(name) + "` is missing or is not configured as a fast field."));
  }
  return std::move(**column);
}

Result<Column<double>> FastFieldReaders::f64(std::string_view name) const {
  return required<Column<double>>(name, ColumnType::kF64);
}

Result<Column<std::int64_t>> FastFieldReaders::i64(std::string_view name) const {
  return required<Column<std::int64_t>>(name, ColumnType::kI64);
}

Result<std::optional<wendrix_columnar::StrColumn>> FastFieldReaders::str(std::string_view name) const {
  return opened_as<wendrix_columnar::StrColumn>(name, ColumnType::kStr);
}

Result<std::optional<wendrix_columnar::BytesColumn>> FastFieldReaders::bytes(
    std::string_view name) const {
  return opened_as<wendrix_columnar::BytesColumn>(name, ColumnType::kBytes);
}

Result<std::vector<std::pair<Column<std::uint64_t>, ColumnType>>>
FastFieldReaders::u64_lenient_for_type_all(std::optional<std::span<const ColumnType>> allowed,
                                           std::string_view name) const {
  using Out = std::vector<std::pair<Column<std::uint64_t>, ColumnType>>;
  auto column_name = resolve_field(name);
  if (!column_name) return std::unexpected(std::move(column_name.error()));
  if (!*column_name) return Out();
  auto handles = columnar_->read_columns(**column_name);
  if (!handles) return std::unexpected(WendrixError(std::move(handles.error())));
  Out out;
  for (const auto& h : *handles) {
    // No list admits every type, while an empty list admits none.
    if (allowed && std::ranges::find(*allowed, h.column_type()) == allowed->end()) continue;
    auto column = h.open_u64_lenient();
    if (!column) return std::unexpected(WendrixError(std::move(column.error())));
    // A column without a u64 view is skipped and is not an error. The column type travels with the
    // values because the caller needs it to interpret them: an i64 of -4 appears here as 2^63 - 4.
    if (*column) out.emplace_back(std::move(**column), h.column_type());
  }
  return out;
}

// Takes the first admitted column that has a u64 view, in the order the reader lists them. Later
// columns are not opened, so with several types under one name the rest go unnoticed;
// u64_lenient_for_type_all returns them too.
Result<std::optional<std::pair<Column<std::uint64_t>, ColumnType>>>
FastFieldReaders::u64_lenient_for_type(std::optional<std::span<const ColumnType>> allowed,
                                       std::string_view name) const {
  using Out = std::optional<std::pair<Column<std::uint64_t>, ColumnType>>;
  auto column_name = resolve_field(name);
  if (!column_name) return std::unexpected(std::move(column_name.error()));
  if (!*column_name) return Out();
  auto handles = columnar_->read_columns(**column_name);
  if (!handles) return std::unexpected(WendrixError(std::move(handles.error())));
  for (const auto& h : *handles) {
    if (allowed && std::ranges::find(*allowed, h.column_type()) == allowed->end()) continue;
    auto column = h.open_u64_lenient();
    if (!column) return std::unexpected(WendrixError(std::move(column.error())));
    if (*column) return Out(std::pair{std::move(**column), h.column_type()});
  }
  return Out();
}

}  // namespace wendrix::fastfield
