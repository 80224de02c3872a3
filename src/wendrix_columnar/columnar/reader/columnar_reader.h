#pragma once
// Opens a columnar file (layout in columnar/writer/columnar_serializer.h) and finds its columns
// by name through the column directory. Opening reads only the footers and the directory index;
// a column's bytes are read when its handle is opened.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrix_columnar/columnar/reader/dynamic_column.h"
#include "wendrix_common/file_slice.h"
#include "wendrix_common/io_error.h"
#include "wendrix_sstable/dictionary.h"
#include "wendrix_sstable/sstable.h"

namespace re2 {
class RE2;
}

namespace wendrix_columnar {

inline constexpr const char* kInvalidColumnarData = "Invalid data";
inline constexpr const char* kEmptyColumnName = "Empty column name.";
inline constexpr const char* kDamagedColumnarFile = "Damaged columnar file";

using ColumnDirectory = wendrix_sstable::Dictionary<wendrix_sstable::RangeSSTable>;

class ColumnarReader {
 public:
  static wendrix_common::IoResult<ColumnarReader> open(const wendrix_common::FileSlice& file);
  static wendrix_common::IoResult<ColumnarReader> open(std::vector<std::uint8_t> bytes) {
    return open(wendrix_common::FileSlice::from_vec(std::move(bytes)));
  }

  std::uint32_t num_rows() const { return num_rows_; }
  std::uint32_t format_version() const { return format_version_; }

  // Every column stored under exactly this name (stored form), ascending type code.
  wendrix_common::IoResult<std::vector<DynamicColumnHandle>> read_columns(
      std::string_view column_name) const;

  // All columns in directory order. next() gives a column, nothing at the end, or the error of
  // the entry that could not be read, after which the sequence is over. It reads this reader,
  // which must outlive it; the handles it gives do not depend on either.
  class ColumnIterator {
   public:
    std::optional<wendrix_common::IoResult<std::pair<std::string, DynamicColumnHandle>>> next();

   private:
    friend class ColumnarReader;
    const ColumnarReader* reader_ = nullptr;
    std::optional<wendrix_sstable::Streamer<wendrix_sstable::RangeSSTable, wendrix_fst::MatchAll>>
        stream_;
    std::optional<wendrix_common::IoError> pending_error_;
    bool is_done_ = false;
  };
  ColumnIterator iter_columns() const;
  // Every (name, handle); fails with the first bad entry.
  wendrix_common::IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>>
  list_columns() const;
  // Names (0x01 shown as '.') in which the expression finds a match, one per stored column.
  wendrix_common::IoResult<std::vector<std::string>> list_column_names_matching(
      const re2::RE2& pattern) const;

 private:
  ColumnarReader(std::shared_ptr<const ColumnDirectory> directory, wendrix_common::FileSlice data,
                 std::uint32_t num_rows, std::uint32_t format_version)
      : directory_(std::move(directory)),
        column_data_(std::move(data)),
        num_rows_(num_rows),
        format_version_(format_version) {}

  // The handle of one directory entry.
  wendrix_common::IoResult<DynamicColumnHandle> handle_of(std::span<const std::uint8_t> key,
                                                          const wendrix_common::ByteRange& range) const;

  std::shared_ptr<const ColumnDirectory> directory_;
  wendrix_common::FileSlice column_data_;
  std::uint32_t num_rows_ = 0;
  std::uint32_t format_version_ = 2;
};

}  // namespace wendrix_columnar
