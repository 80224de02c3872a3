#pragma once
// The in-memory recorder of one segment's fast fields. Values are appended, per (column name,
// value family), as a few bytes of operation log (column_operation.h) in a shared arena; text and
// bytes columns also keep a dictionary of their distinct terms. Nothing is sorted or converted
// until serialize writes the columnar file (columnar_serializer.h).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wendrix_columnar/column_index/column_index.h"
#include "wendrix_columnar/columnar/writer/columnar_serializer.h"
#include "wendrix_columnar/column_values/column_type.h"
#include "wendrix_columnar/column_values/monotonic_mapping.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"
#include "wendrix_stacker/arena_hashmap.h"
#include "wendrix_stacker/expull.h"
#include "wendrix_stacker/memory_arena.h"

namespace wendrix_columnar {

inline constexpr const char* kSortOnlyForText =
    "sort_values_within_row is only allowed for Bytes and Str columns";
inline constexpr const char* kTypeNotAccepted =
    "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)";

// Which of I64, U64 and F64 the values of a numerical column allow.
class NumericalTypeTracker {
 public:
  static NumericalTypeTracker dynamic() { return NumericalTypeTracker(); }
  static NumericalTypeTracker forced(NumericalType t) {
    NumericalTypeTracker tracker;
    tracker.is_forced_ = true;
    tracker.forced_ = t;
    return tracker;
  }

  bool is_forced() const { return is_forced_; }
  NumericalType forced_type() const { return forced_; }
  bool is_type_accepted(NumericalType t) const;
  // Dynamic only: narrows the flags by one value.
  void record(const NumericalValue& v);
  // Dynamic only: narrows the flags by the bounds of a stored column.
  void record_bounds(NumericalType t, std::uint64_t min_u, std::int64_t min_i, std::uint64_t max_u,
                     std::int64_t max_i);
  NumericalType to_numerical_type() const;

 private:
  bool is_forced_ = false;
  NumericalType forced_ = NumericalType::kI64;
  bool is_signed_ok_ = true;
  bool is_unsigned_ok_ = true;
  friend class ColumnarWriter;
  friend struct NumericalTypeWidening;
};

// The common part of every column: where its log is and what its rows looked like so far.
struct ColumnWriter {
  bool has_last_row = false;
  Cardinality cardinality = Cardinality::kFull;
  std::uint32_t last_row = 0;
  wendrix_stacker::ExpUnrolledLinkedList values;

  // The cardinality once the column covers row_count rows.
  Cardinality final_cardinality(std::uint32_t row_count) const;
  // Appends the row change (when any) and the value operation with this payload.
  void record(std::uint32_t row, std::span<const std::uint8_t> value_payload,
              wendrix_stacker::MemoryArena& arena);
};

struct NumericalColumnWriter {
  ColumnWriter column;
  NumericalTypeTracker tracker;
};

struct StrOrBytesColumnWriter {
  ColumnWriter column;
  std::uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;
};

// Terms of one column with their insertion ids (0, 1, ... in order of first appearance).
class ColumnDictionaryBuilder {
 public:
  ColumnDictionaryBuilder() : map_(wendrix_stacker::SharedArenaHashMap::with_capacity(4)) {}
  std::uint32_t get_or_allocate_id(std::span<const std::uint8_t> term,
                                   wendrix_stacker::MemoryArena& arena);
  std::uint64_t mem_usage() const { return map_.mem_usage(); }
  std::size_t num_terms() const { return map_.len(); }
  // (term, insertion id) sorted by term bytes.
  std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>> sorted_terms(
      const wendrix_stacker::MemoryArena& arena) const;

 private:
  wendrix_stacker::SharedArenaHashMap map_;
};

class ColumnarWriter {
 public:
  ColumnarWriter();
  ColumnarWriter(ColumnarWriter&&) noexcept = default;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept = default;

  void record_numerical_value(std::uint32_t row, std::string_view column_name, NumericalValue v);
  void record_datetime(std::uint32_t row, std::string_view column_name, DateTime v);
  void record_bool(std::uint32_t row, std::string_view column_name, bool v);
  void record_ip_addr(std::uint32_t row, std::string_view column_name, const Ipv6Addr& v);
  void record_str(std::uint32_t row, std::string_view column_name, std::string_view v);
  void record_bytes(std::uint32_t row, std::string_view column_name,
                    std::span<const std::uint8_t> v);
  // Declares a column before any value; see the stops named at the top of this file.
  void record_column_type(std::string_view column_name, ColumnType type,
                          bool sort_values_within_row);

  // Arena pages of all tables and of the value arena, plus 8 bytes per hash bucket.
  std::uint64_t mem_usage() const;

  // Writes the columnar file covering row_count rows.
  wendrix_common::IoResult<void> serialize(std::uint32_t row_count, wendrix_common::Write& out);

  // The resolved type of a numerical column (for tests and the fast-field writer's checks).
  std::optional<NumericalType> numerical_type_of(std::string_view column_name) const;
  // The recorded (not final) cardinality of a column of the family of type.
  std::optional<Cardinality> recorded_cardinality(std::string_view column_name,
                                                  ColumnType type) const;
  // The raw operation log of a column of the family of type.
  std::vector<std::uint8_t> operation_log(std::string_view column_name, ColumnType type) const;

 private:
  void record_str_or_bytes(wendrix_stacker::ArenaHashMap& table, std::uint32_t row,
                           std::string_view column_name, std::span<const std::uint8_t> v);
  void record_plain(wendrix_stacker::ArenaHashMap& table, std::uint32_t row,
                    std::string_view column_name, std::span<const std::uint8_t> payload);
  const wendrix_stacker::ArenaHashMap& table_of(ColumnType type) const;

  wendrix_stacker::ArenaHashMap numerical_;
  wendrix_stacker::ArenaHashMap datetime_;
  wendrix_stacker::ArenaHashMap bool_;
  wendrix_stacker::ArenaHashMap ip_addr_;
  wendrix_stacker::ArenaHashMap bytes_;
  wendrix_stacker::ArenaHashMap str_;
  wendrix_stacker::MemoryArena arena_;
  std::vector<ColumnDictionaryBuilder> dictionaries_;
  // Scratch reused from column to column while serializing.
  std::vector<std::uint8_t> op_buffer_;
  std::vector<std::uint64_t> values_buffer_;
  std::vector<RowId> rows_buffer_;
  MultivaluedIndexBuilder multivalued_builder_;
  std::vector<u128> ip_buffer_;
};

}  // namespace wendrix_columnar
