#pragma once
// The columnar file: columns back to back, a column directory and a 20-byte footer.
//
//   column data (each column a byte range, in directory order, from offset 0)
//   column directory: sorted-string table, keys name | 0x00 | type code, values [start, end)
//   u64 LE directory length | u32 LE row count | u32 LE format version 2 | magic 02 71 77 42
//
// One column's bytes:
//   I64 U64 F64 DateTime Bool: column index | u64 column values | u32 LE index length
//   IpAddr: column index | compact-space u128 values | u32 LE index length
//   Str Bytes: keys-only sorted-string table of the terms | ordinal column laid out as a u64
//              column | u32 LE dictionary length

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wendrix_columnar/column_index/column_index.h"
#include "wendrix_columnar/column_values/column_type.h"
#include "wendrix_columnar/column_values/monotonic_mapping.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"
#include "wendrix_sstable/sstable.h"
#include "wendrix_sstable/writer.h"

namespace wendrix_columnar {

inline constexpr std::uint32_t kColumnarFormatVersion = 2;
inline constexpr std::uint8_t kColumnarMagic[4] = {0x02, 0x71, 0x77, 0x42};
inline constexpr std::size_t kColumnarFooterLen = 20;

// name | 0x00 | type code.
std::vector<std::uint8_t> column_key(std::span<const std::uint8_t> name, ColumnType type);

class ColumnSerializer;

class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(wendrix_common::Write& out);

  // Begins the column; keys must come in strictly increasing order.
  ColumnSerializer start_serialize_column(std::span<const std::uint8_t> name, ColumnType type);
  ColumnSerializer start_serialize_column(std::string_view name, ColumnType type);
  // Writes the directory and the footer.
  wendrix_common::IoResult<void> finalize(std::uint32_t row_count) &&;

 private:
  friend class ColumnSerializer;
  wendrix_common::IoResult<void> finish_column(std::uint64_t start);

  wendrix_common::CountingWriter<wendrix_common::Write*> out_;
  std::optional<wendrix_sstable::Writer<wendrix_sstable::value::RangeValueWriter>> directory_;
  std::vector<std::uint8_t> current_key_;
};

// Everything written through it becomes part of the current column.
class ColumnSerializer final : public wendrix_common::Write {
 public:
  wendrix_common::IoResult<std::size_t> write(wendrix_common::Bytes buf) override {
    return parent_->out_.write(buf);
  }
  wendrix_common::IoResult<void> write_all(wendrix_common::Bytes buf) override {
    return parent_->out_.write_all(buf);
  }
  wendrix_common::IoResult<void> flush() override { return parent_->out_.flush(); }
  // Enters the column's byte range into the directory.
  wendrix_common::IoResult<void> finalize() && { return parent_->finish_column(start_); }

 private:
  friend class ColumnarSerializer;
  ColumnSerializer(ColumnarSerializer* parent, std::uint64_t start)
      : parent_(parent), start_(start) {}
  ColumnarSerializer* parent_;
  std::uint64_t start_;
};

// Builds a multivalued index while an operation log is replayed.
class MultivaluedIndexBuilder {
 public:
  void reset() {
    rows_.clear();
    start_offsets_.clear();
    current_row_ = 0;
    has_value_ = false;
    num_values_ = 0;
  }
  void record_row(RowId row) {
    current_row_ = row;
    has_value_ = false;
  }
  void record_value() {
    if (!has_value_) {
      rows_.push_back(current_row_);
      start_offsets_.push_back(num_values_);
      has_value_ = true;
    }
    ++num_values_;
  }
  // The index over row_count rows; it reads this builder, which must outlive it.
  SerializableMultivalueIndex finish(std::uint32_t row_count);

  const std::vector<RowId>& rows() const { return rows_; }
  const std::vector<std::uint32_t>& start_offsets() const { return start_offsets_; }

 private:
  std::vector<RowId> rows_;
  std::vector<std::uint32_t> start_offsets_;
  RowId current_row_ = 0;
  bool has_value_ = false;
  std::uint32_t num_values_ = 0;
};

// Writes column index | values | u32 index length, for the u64-based column types.
wendrix_common::IoResult<void> write_u64_column(SerializableColumnIndex index,
                                                const Iterable<std::uint64_t>& values,
                                                wendrix_common::Write& out);
// Writes column index | compact-space values | u32 index length.
wendrix_common::IoResult<void> write_u128_column(SerializableColumnIndex index,
                                                 const Iterable<u128>& values,
                                                 wendrix_common::Write& out);
wendrix_common::IoResult<void> write_u32_le(std::uint32_t v, wendrix_common::Write& out);

// A keys-only sorted-string table built in memory, for term dictionaries.
class TermDictionaryWriter {
 public:
  TermDictionaryWriter();
  wendrix_common::IoResult<void> insert(std::span<const std::uint8_t> term) {
    return writer_->insert(term, wendrix_sstable::VoidValue{});
  }
  wendrix_common::IoResult<std::vector<std::uint8_t>> finish() &&;

 private:
  std::optional<wendrix_sstable::Writer<wendrix_sstable::value::VoidValueWriter>> writer_;
};

}  // namespace wendrix_columnar
