#pragma once
// Prometheus remote write: a Snappy-compressed protobuf WriteRequest turned into rows of the
// time-series table `metrics` of a database.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_tsdb/tsdb.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::promwrite {

using Row = kvoril_tsdb::store::TsRow;
// One TimeSeries of a request: its stored label set and its samples in the order sent.
using Series = kvoril_tsdb::store::SeriesSamples;

// Snappy declares its decompressed size up front; a body declaring more is refused unread.
inline constexpr std::size_t kMaxDecompressed = 64u << 20;

struct Failure {
  std::string text;
  // A retry can succeed (pressure, a failed append): 503 rather than 400.
  bool retry = false;
  // Samples stored beside the refused ones, when some were refused.
  std::optional<std::uint64_t> accepted;
  // The caller lacks the privilege: 403.
  bool forbidden = false;
};

// The series of a WriteRequest body in the order sent, labels mapped to the stored vocabulary
// and sorted; a series without samples is left out.
std::expected<std::vector<Series>, std::string> decode(std::span<const std::uint8_t> body);

// The samples appended, or why none were.
std::expected<std::uint64_t, Failure> ingest(shared::Context& ctx, std::string_view user,
                                             std::span<const std::uint8_t> body,
                                             std::string_view database);

// Appends to `metrics` of the database, creating the table on first use.
std::expected<std::uint64_t, std::string> append_rows(shared::Context& ctx, std::string_view user,
                                                      std::string_view database,
                                                      std::vector<Row> rows);

}  // namespace kvoril_server::promwrite
