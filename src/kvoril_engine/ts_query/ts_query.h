#pragma once
// Partial states of time-series samples: each series folded into one state per time bucket, or
// per evaluation time of a range query, so that members ship states instead of samples.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kvoril_tsdb/chunk.h"
#include "kvoril_tsdb/labels.h"

namespace kvoril_engine::ts_query {

// Ten words, in this order; members exchange them as they are.
struct TsPartial {
  std::int64_t bucket = 0;  // 0 when the statement has no time bucket
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;  // NaN values ignored unless every value is NaN
  double max = 0;
  std::int64_t first_ts = 0;
  double first = 0;
  std::int64_t last_ts = 0;
  double last = 0;
  double inc = 0;  // counter increase, a drop counting as a reset to zero
};
static_assert(sizeof(TsPartial) == 10 * 8);

// One series' labels (with `__field__`) and its states in bucket order.
using PartialSeries = std::pair<kvoril_tsdb::Labels, std::vector<TsPartial>>;
using PartialResult = std::vector<PartialSeries>;
using SeriesSamples = std::pair<kvoril_tsdb::Labels, std::vector<kvoril_tsdb::Sample>>;

// One series' states, its samples handed over in time order in any number of pieces: what
// ts_partialize gives for that series.
class PartialFolder {
 public:
  explicit PartialFolder(std::int64_t bucket_ms) : bucket_ms_(bucket_ms) {}
  void add(std::span<const kvoril_tsdb::Sample> samples);
  // Forgets every sample handed over so far.
  void restart();
  std::vector<TsPartial> take();

 private:
  std::int64_t bucket_ms_;
  std::vector<TsPartial> states_;
  // The times whose bucket is that of the last state, so most samples skip the division.
  std::int64_t lo_ = 0;
  std::int64_t hi_ = -1;
};

// Samples must be in time order: only consecutive samples of one bucket merge. A width of 0 or
// less puts every sample of a series into one state with bucket 0.
PartialResult ts_partialize(const std::vector<SeriesSamples>& series, std::int64_t bucket_ms);

// One state per evaluation time t = start + k*step (k = 0 .. (end-start)/step) whose window
// [t - window, t] holds samples; `bucket` is t. Empty when end < start, step <= 0 or window < 0.
PartialResult ts_windowed_partialize(const std::vector<SeriesSamples>& series, std::int64_t start,
                                     std::int64_t end, std::int64_t step, std::int64_t window);

}  // namespace kvoril_engine::ts_query
