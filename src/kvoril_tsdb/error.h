#pragma once
// The error of every fallible time-series store operation.

#include <cstdint>
#include <string>

#include "kvoril_storage/error.h"

namespace kvoril_tsdb {

class TsdbError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Corrupt,
    OutOfOrder,
    OooBufferFull,
    SeriesLimit,
    InvalidArgument,
    Other,
  };

  static TsdbError io(kvoril_storage::IoError error);
  // A storage-layer error from the file seam; its I/O source when it has one.
  static TsdbError from_storage(const kvoril_storage::StorageError& error);
  static TsdbError corrupt(std::string text);
  static TsdbError out_of_order(std::int64_t ts, std::int64_t last);
  // An out-of-order refusal of a sample whose timestamp the series already holds with another
  // value: the first value stays.
  static TsdbError duplicate(std::int64_t ts);
  static TsdbError ooo_buffer_full();
  static TsdbError series_limit(std::uint64_t limit);
  static TsdbError invalid_argument(std::string text);
  static TsdbError other(std::string text);

  Kind kind() const { return kind_; }
  // The corrupt, invalid-argument or other text.
  const std::string& text() const { return text_; }
  const kvoril_storage::IoError& io_error() const { return io_; }
  std::int64_t ts() const { return ts_; }
  std::int64_t last() const { return last_; }
  std::uint64_t limit() const { return limit_; }
  bool is_duplicate() const { return duplicate_; }

  std::string to_string() const;

 private:
  explicit TsdbError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  kvoril_storage::IoError io_;
  std::int64_t ts_ = 0;
  std::int64_t last_ = 0;
  std::uint64_t limit_ = 0;
  bool duplicate_ = false;
};

}  // namespace kvoril_tsdb
