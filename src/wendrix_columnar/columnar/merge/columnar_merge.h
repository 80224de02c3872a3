#pragma once
// Merging the columnar files of several segments into one, without the documents: columns are
// grouped by (name, type category), each group gets one output type (widened when the inputs
// disagree, or the type the caller requires), and is written through the columnar serializer.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wendrix_columnar/columnar/merge/merge_row_order.h"
#include "wendrix_columnar/columnar/reader/columnar_reader.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

inline constexpr const char* kRequiredColumnConflict =
    "Required column conflicts with another required column of the same type category.";

// Ranked in type-code order, so (name, category) sorts like the directory keys.
enum class ColumnTypeCategory : std::uint8_t {
  kNumerical = 0,
  kBytes = 1,
  kStr = 2,
  kBool = 3,
  kIpAddr = 4,
  kDateTime = 5,
};
ColumnTypeCategory category_of(ColumnType type);

struct GroupedColumns {
  std::optional<ColumnType> required_type;
  std::vector<std::optional<DynamicColumn>> columns;

  ColumnType column_type_after_merge() const;
};

struct GroupedColumnsHandle {
  std::optional<ColumnType> required_type;
  std::vector<std::optional<DynamicColumnHandle>> columns;

  // Opens the columns; those left without a value by the merge become absent.
  wendrix_common::IoResult<GroupedColumns> open(const MergeRowOrder& order) const;
};

using ColumnGroups = std::map<std::pair<std::string, ColumnTypeCategory>, GroupedColumnsHandle>;

wendrix_common::IoResult<ColumnGroups> group_columns_for_merge(
    std::span<const ColumnarReader* const> readers,
    std::span<const std::pair<std::string, ColumnType>> required_columns);

// Converts every present column to type in place.
wendrix_common::IoResult<void> coerce_columns(ColumnType type,
                                              std::vector<std::optional<DynamicColumn>>& columns);

// The index and the u64 merge view of a Bool, I64, U64, F64 or DateTime column.
std::optional<Column<std::uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& column);

// Writes one merged column; every present column already has type.
wendrix_common::IoResult<void> merge_column(ColumnType type,
                                            std::span<const std::uint32_t> row_counts,
                                            std::vector<std::optional<DynamicColumn>> columns,
                                            const MergeRowOrder& order,
                                            wendrix_common::Write& out);

wendrix_common::IoResult<void> merge_columnar_files(
    std::span<const ColumnarReader* const> readers,
    std::span<const std::pair<std::string, ColumnType>> required_columns,
    const MergeRowOrder& order, wendrix_common::Write& out);

}  // namespace wendrix_columnar
