/*
 * Merges the columns of several inputs into one output, one column at a time. Handles are first
 * sorted into groups with one slot per reader; each group is then opened, given a single output
 * type, coerced to it and written through the serializer. The reader's position is the shared key:
 * slots, row counts, bit sets and index lists are all looked up by it, so an absent column keeps
 * an empty slot. The steps depend on their order, because the type is chosen from the columns left
 * after opening and the writing step expects them already coerced. Failures return as IoError,
 * while broken internal assumptions stop the thread.
 */
#include "wendrix_columnar/columnar/merge/columnar_merge.h"

#include <set>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_columnar/columnar/merge/merge_dict_column.h"
#include "wendrix_columnar/columnar/writer/columnar_serializer.h"
#include "wendrix_columnar/columnar/writer/columnar_writer.h"

namespace wendrix_columnar {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;
using wendrix_common::IoResult;

namespace {

IoError invalid_input(std::string message) {
  return IoError(IoErrorKind::kInvalidInput, std::move(message));
}

// True when the merge would keep no value of this input's column. A full index needs only the
// count of alive rows, an optional one is searched through its non-null rows and a multivalued one
// through its alive rows; both searches stop at the first surviving value.
bool has_no_surviving_value(const DynamicColumn& column, const MergeRowOrder& order,
                            std::size_t input) {
  if (column.num_values() == 0) return true;
  const ShuffledRowOrder* shuffled = order.shuffled();
  // Without a bit set for this input no row is marked deleted, so a column that has values counts
  // as surviving. Orders that are not shuffled also end here.
  if (shuffled == nullptr || input >= shuffled->alive_bitsets.size() ||
      !shuffled->alive_bitsets[input]) {
    return false;
  }
  const wendrix_common::ReadOnlyBitSet& alive = *shuffled->alive_bitsets[input];
  const ColumnIndex& index = column.column_index();
  if (index.is_empty()) return true;
  if (index.is_full()) return alive.len() == 0;
  if (const OptionalIndex* opt = index.as_optional()) {
    auto cursor = opt->select_cursor();
    for (std::uint32_t rank = 0; rank < opt->num_non_null_rows(); ++rank) {
      const RowId row = cursor.select(rank);
      // The bound is tested first so that contains is not asked about a row past the end of the
      // bit set; such a row counts as not alive.
      if (row < alive.max_value() && alive.contains(row)) return false;
    }
    return true;
  }
  auto it = alive.iter();
  while (auto row = it.next()) {
    if (num_values_of(index, *row) > 0) return false;
  }
  return true;
}

// Presents typed values as u64 through the mapping. The view holds the source by shared pointer,
// so it stays valid after the typed column is gone.
template <class T>
std::shared_ptr<const ColumnValues<std::uint64_t>> to_internal(
    std::shared_ptr<const ColumnValues<T>> values) {
  return std::make_shared<const MonotonicMappingColumn<std::shared_ptr<const ColumnValues<T>>,
                                                       StrictlyMonotonicMappingToInternal<T>>>(
      std::move(values));
}

}  // namespace

// I64, U64 and F64 share a category so that a name whose numeric type differs between inputs still
// merges into one column. The other types stay apart, Str and Bytes included.
ColumnTypeCategory category_of(ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
      return ColumnTypeCategory::kNumerical;
    case ColumnType::kBytes:
      return ColumnTypeCategory::kBytes;
    case ColumnType::kStr:
      return ColumnTypeCategory::kStr;
    case ColumnType::kBool:
      return ColumnTypeCategory::kBool;
    case ColumnType::kIpAddr:
      return ColumnTypeCategory::kIpAddr;
    case ColumnType::kDateTime:
      return ColumnTypeCategory::kDateTime;
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return ColumnTypeCategory::kNumerical;
}

IoResult<ColumnGroups> group_columns_for_merge(
    std::span<const ColumnarReader* const> readers,
    std::span<const std::pair<std::string, ColumnType>> required_columns) {
  ColumnGroups groups;
  auto group_of = [&](const std::string& name, ColumnType type) -> GroupedColumnsHandle& {
    auto [it, is_new] = groups.try_emplace({name, category_of(type)});
    // Slots for all readers are made together with the group, so the store by reader position
    // below stays in bounds and readers without the column leave theirs empty.
    if (is_new) it->second.columns.resize(readers.size());
    return it->second;
  };
  for (const auto& [name, type] : required_columns) {
    GroupedColumnsHandle& group = group_of(name, type);
    // Repeating a required column with the same type is accepted. Asking for "x" as I64 and then
    // as U64 lands in the same numerical group and is refused.
    if (!group.required_type) {
      group.required_type = type;
    } else if (*group.required_type != type) {
      return std::unexpected(invalid_input(kRequiredColumnConflict));
    }
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto it = readers[i]->iter_columns();
    while (auto item = it.next()) {
      // The outer optional ends the listing, while the inner result carries a read error, which
      // abandons the whole grouping.
      if (!*item) return std::unexpected(std::move(item->error()));
      auto& [name, handle] = **item;
      group_of(name, handle.column_type()).columns[i] = std::move(handle);
    }
  }
  return groups;
}

IoResult<GroupedColumns> GroupedColumnsHandle::open(const MergeRowOrder& order) const {
  GroupedColumns grouped;
  grouped.required_type = required_type;
  grouped.columns.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i]) continue;
    DynamicColumn column = KV_TRY(columns[i]->open());
    // The slot stays empty instead of being erased, so later positions still match their readers.
    // A dropped column also has no say in the output type.
    if (has_no_surviving_value(column, order, i)) continue;
    grouped.columns[i].emplace(std::move(column));
  }
  return grouped;
}

// Takes the required type if there is one, else the type that all present columns share, else a
// numerical type chosen from the bounds. Mixed types outside the numerical category stop the
// thread.
ColumnType GroupedColumns::column_type_after_merge() const {
  if (required_type) return *required_type;
  std::set<std::uint8_t> types;
  for (const auto& c : columns) {
    if (c) types.insert(to_code(c->column_type()));
  }
  if (types.size() == 1) return static_cast<ColumnType>(*types.begin());
  for (const auto& c : columns) {
    if (c && category_of(c->column_type()) != ColumnTypeCategory::kNumerical) {
      base::stop_thread(
          "assertion failed: self.columns.iter().flatten().all(|el|\n        "
          "ColumnTypeCategory::from(el.column_type()) ==\n            "
          "ColumnTypeCategory::Numerical)");
    }
  }
  NumericalTypeTracker tracker = NumericalTypeTracker::dynamic();
  for (const auto& c : columns) {
    if (!c) continue;
    if (auto i = c->as<Column<std::int64_t>>()) {
      // The bounds are those of the whole stored column, deleted rows included. An I64 minimum of
      // -5 next to a U64 maximum of 2^63 fits neither integer type, so the result is F64.
      const std::int64_t lo = i->values->min_value(), hi = i->values->max_value();
      tracker.record_bounds(NumericalType::kI64, 0, lo, 0, hi);
    } else if (auto u = c->as<Column<std::uint64_t>>()) {
      const std::uint64_t lo = u->values->min_value(), hi = u->values->max_value();
      tracker.record_bounds(NumericalType::kU64, lo, 0, hi, 0);
    } else if (c->as<Column<double>>()) {
      tracker.record_bounds(NumericalType::kF64, 0, 0, 0, 0);
    } else {
      base::stop_thread("All columns re required to be numerical");
    }
  }
  return to_column_type(tracker.to_numerical_type());
}

// Converts for a numerical target and only checks for any other. Columns are replaced one by one,
// so after an error the vector may be partly converted.
IoResult<void> coerce_columns(ColumnType type, std::vector<std::optional<DynamicColumn>>& columns) {
  if (auto numerical = numerical_type(type)) {
    for (auto& c : columns) {
      if (!c) continue;
      auto coerced = std::move(*c).coerce_numerical(*numerical);
      if (!coerced) return std::unexpected(invalid_input(""));
      c.emplace(std::move(*coerced));
    }
    return {};
  }
  for (const auto& c : columns) {
    if (c && c->column_type() != type) {
      return std::unexpected(invalid_input("Cannot coerce column of type `" +
                                           std::string(name(c->column_type())) + "` to `" +
                                           std::string(name(type)) + "`"));
    }
  }
  return {};
}

// The index is kept as it is and only the values change form. IP address, string and bytes columns
// give nullopt.
std::optional<Column<std::uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> std::optional<Column<std::uint64_t>> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Column<std::uint64_t>>) {
          return c;
        } else if constexpr (std::is_same_v<C, Column<bool>> ||
                             std::is_same_v<C, Column<std::int64_t>> ||
                             std::is_same_v<C, Column<double>> ||
                             std::is_same_v<C, Column<DateTime>>) {
          return Column<std::uint64_t>{c.index, to_internal(c.values)};
        } else {
          return std::nullopt;
        }
      },
      column.repr());
}

// columns and row_counts must have the same length and follow the reader order.
IoResult<void> merge_column(ColumnType type, std::span<const std::uint32_t> row_counts,
                            std::vector<std::optional<DynamicColumn>> columns,
                            const MergeRowOrder& order, wendrix_common::Write& out) {
  std::vector<ColumnIndex> indexes;
  indexes.reserve(columns.size());
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
    case ColumnType::kBool:
    case ColumnType::kDateTime: {
      std::vector<std::shared_ptr<const ColumnValues<std::uint64_t>>> values;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        std::optional<Column<std::uint64_t>> col;
        if (columns[i]) col = dynamic_column_to_u64_monotonic(*columns[i]);
        // An absent column still stands for rows, so it gets an empty index of the reader's row
        // count. With 3 valued rows in one input and 2 rows in an input without the column, the
        // merged column covers 5 rows.
        indexes.push_back(col ? col->index : ColumnIndex::empty(row_counts[i]));
        values.push_back(col ? col->values : nullptr);
      }
      SerializableColumnIndex merged = merge_column_index(indexes, order);
      return write_u64_column(std::move(merged),
                              MergedColumnValues<std::uint64_t>(indexes, values, order), out);
    }
    case ColumnType::kIpAddr: {
      std::vector<std::shared_ptr<const ColumnValues<u128>>> values;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        std::optional<Column<Ipv6Addr>> col;
        if (columns[i]) col = columns[i]->as<Column<Ipv6Addr>>();
        indexes.push_back(col ? col->index : ColumnIndex::empty(row_counts[i]));
        if (col) {
          values.push_back(std::make_shared<const MonotonicMappingColumn<
                               std::shared_ptr<const ColumnValues<Ipv6Addr>>,
                               StrictlyMonotonicMappingToInternal<Ipv6Addr>>>(col->values));
        } else {
          values.push_back(nullptr);
        }
      }
      SerializableColumnIndex merged = merge_column_index(indexes, order);
      return write_u128_column(std::move(merged), MergedColumnValues<u128>(indexes, values, order),
                               out);
    }
    case ColumnType::kBytes:
    case ColumnType::kStr: {
      std::vector<std::optional<BytesColumn>> bytes;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        std::optional<BytesColumn> col;
        if (columns[i]) {
          // A StrColumn wraps a BytesColumn, so both kinds reach the dictionary merge in one form.
          if (auto s = columns[i]->as<StrColumn>()) col = s->bytes;
          if (auto b = columns[i]->as<BytesColumn>()) col = *b;
        }
        indexes.push_back(col ? col->term_ord_column.index : ColumnIndex::empty(row_counts[i]));
        bytes.push_back(std::move(col));
      }
      SerializableColumnIndex merged = merge_column_index(indexes, order);
      return merge_bytes_or_str_column(std::move(merged), bytes, order, out);
    }
  }
  return {};
}

IoResult<void> merge_columnar_files(std::span<const ColumnarReader* const> readers,
                                    std::span<const std::pair<std::string, ColumnType>> required,
                                    const MergeRowOrder& order, wendrix_common::Write& out) {
  ColumnarSerializer serializer(out);
  std::vector<std::uint32_t> row_counts;
  for (const ColumnarReader* r : readers) row_counts.push_back(r->num_rows());
  const ColumnGroups groups = KV_TRY(group_columns_for_merge(readers, required));
  // The map iterates by name and then by category, which hands the columns to the serializer in
  // sorted key order.
  for (const auto& [key, handle] : groups) {
    GroupedColumns grouped = KV_TRY(handle.open(order));
    // A group with no column left is skipped unless it was required, in which case a column
    // without values is written. Skipping also means the type is never chosen from nothing.
    if (!grouped.required_type &&
        std::ranges::none_of(grouped.columns, [](const auto& c) { return c.has_value(); })) {
      continue;
    }
    const ColumnType type = grouped.column_type_after_merge();
    if (grouped.columns.size() != readers.size()) {
      base::stop_thread("assertion `left == right` failed: one column entry per reader");
    }
    KV_TRY(coerce_columns(type, grouped.columns));
    ColumnSerializer column = serializer.start_serialize_column(key.first, type);
    KV_TRY(merge_column(type, row_counts, std::move(grouped.columns), order, column));
    KV_TRY(std::move(column).finalize());
  }
  // The row count comes from the merge order, because a shuffled order can leave rows of the
  // inputs out.
  return std::move(serializer).finalize(order.num_rows());
}

}  // namespace wendrix_columnar
