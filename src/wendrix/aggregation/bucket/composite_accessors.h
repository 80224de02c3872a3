#pragma once
// A composite source bound to one segment: the columns of its field it reads, in visiting
// order, and the request's after value converted once into the columns' encoding, so the
// collector's after filter is one integer comparison per value.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "wendrix/aggregation/bucket/composite.h"
#include "wendrix/error.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix_columnar/column_index/column.h"
#include "wendrix_columnar/column_values/column_type.h"
#include "wendrix_columnar/columnar/reader/dynamic_column.h"

namespace wendrix::aggregation {

// The after value in a column's ascending encoding: exactly the value v, strictly between two
// encodings with v the lowest one after it, or after every value of the column.
struct PrecomputedAfterKey {
  enum class Form : std::uint8_t { kExact, kNext, kBeyond };
  Form form = Form::kNext;
  std::uint64_t value = 0;

  static PrecomputedAfterKey exact(std::uint64_t v) { return {Form::kExact, v}; }
  static PrecomputedAfterKey next(std::uint64_t v) { return {Form::kNext, v}; }
  static PrecomputedAfterKey beyond() { return {Form::kBeyond, 0}; }
  // Every value passes the after filter.
  static PrecomputedAfterKey all_pass(Order order) {
    return order == Order::kAsc ? next(0) : beyond();
  }
  // Whether an ascending-form value sorts at or after the after value in the direction.
  bool passes(std::uint64_t u, Order order) const {
    switch (form) {
      case Form::kExact:
        return order == Order::kAsc ? u >= value : u <= value;
      case Form::kNext:
        return order == Order::kAsc ? u >= value : u < value;
      case Form::kBeyond:
        return order == Order::kDesc;
    }
    return false;
  }
  std::string debug_string() const;
  bool operator==(const PrecomputedAfterKey&) const = default;
};

struct FixedDateInterval {
  std::int64_t nanos = 0;
  bool operator==(const FixedDateInterval&) const = default;
};
using PrecomputedDateInterval = std::variant<std::monostate, FixedDateInterval, CalendarInterval>;

struct CompositeAccessor {
  wendrix_columnar::Column<std::uint64_t> column;
  // Terms sources over a field with a text column: its dictionary.
  std::optional<wendrix_columnar::StrColumn> str_dict_column;
  PrecomputedDateInterval date_interval;
  wendrix_columnar::ColumnType column_type = wendrix_columnar::ColumnType::kU64;
};

struct CompositeSourceAccessors {
  PrecomputedAfterKey after_key;
  std::vector<CompositeAccessor> accessors;
  // Terms sources: the column the after value belongs to; columns before it are skipped while
  // the after key is followed, later ones pass. Equal to the number of columns when none can
  // follow it.
  std::size_t after_column_index = 0;
  // The after value is not null and the missing value sorts before it.
  bool skip_missing = false;
  // The after value is null.
  bool is_on_after_key = false;

  static wendrix::Result<CompositeSourceAccessors> build_for_source(
      const index::SegmentReader& reader, const CompositeAggregationSource& source,
      const std::optional<AfterKey>& after);
};

// The after value in the encoding of the accessor's column, for a source in the direction.
wendrix::Result<PrecomputedAfterKey> precompute_after_key(const CompositeAccessor& accessor,
                                                          const AfterKey& after,
                                                          std::string_view field, Order order);

// Bool 1, Str 2, numbers 3, IpAddr 4, DateTime 5.
int column_type_rank(wendrix_columnar::ColumnType type);

}  // namespace wendrix::aggregation
