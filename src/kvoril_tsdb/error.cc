/*
 * Builds each error with its kind and just the fields that kind needs, and turns it into text by
 * switching on the kind. Fields a factory leaves alone keep their defaults, so callers should
 * check kind() before reading them.
 */
#include "kvoril_tsdb/error.h"

#include <fmt/format.h>

namespace kvoril_tsdb {

TsdbError TsdbError::io(kvoril_storage::IoError error) {
  TsdbError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

// The result has Kind::Io either way: an error without an I/O source is wrapped as IoError::other
// and survives only as text.
TsdbError TsdbError::from_storage(const kvoril_storage::StorageError& error) {
  if (const auto* source = error.source()) return io(*source);
  return io(kvoril_storage::IoError::other(error.to_string()));
}

TsdbError TsdbError::corrupt(std::string text) {
  TsdbError e(Kind::Corrupt);
  e.text_ = std::move(text);
  return e;
}

TsdbError TsdbError::out_of_order(std::int64_t ts, std::int64_t last) {
  TsdbError e(Kind::OutOfOrder);
  e.ts_ = ts;
  e.last_ = last;
  return e;
}

// Shares Kind::OutOfOrder, so only is_duplicate() tells the two apart; last_ equals ts_.
TsdbError TsdbError::duplicate(std::int64_t ts) {
  TsdbError e(Kind::OutOfOrder);
  e.ts_ = ts;
  e.last_ = ts;
  e.duplicate_ = true;
  return e;
}

TsdbError TsdbError::ooo_buffer_full() { return TsdbError(Kind::OooBufferFull); }

TsdbError TsdbError::series_limit(std::uint64_t limit) {
  TsdbError e(Kind::SeriesLimit);
  e.limit_ = limit;
  return e;
}

TsdbError TsdbError::invalid_argument(std::string text) {
  TsdbError e(Kind::InvalidArgument);
  e.text_ = std::move(text);
  return e;
}

TsdbError TsdbError::other(std::string text) {
  TsdbError e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

std::string TsdbError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "io error: " + io_.to_string();
    case Kind::Corrupt:
      return "corrupt data: " + text_;
    case Kind::OutOfOrder:
      // Checked first, or a duplicate at 100 would read as "ts 100 <= last 100".
      if (duplicate_) return fmt::format("duplicate sample for timestamp {}", ts_);
      return fmt::format("out-of-order sample: ts {} <= last {} for series", ts_, last_);
    case Kind::OooBufferFull:
      return "out-of-order buffer full (internal; drained by flush)";
    case Kind::SeriesLimit:
      return fmt::format("series limit reached ({}); raise max_series or reduce label cardinality",
                         limit_);
    case Kind::InvalidArgument:
      return "invalid argument: " + text_;
    case Kind::Other:
      return text_;
  }
  // Reached only when kind_ holds no named value, since every case above returns.
  return text_;
}

}  // namespace kvoril_tsdb
