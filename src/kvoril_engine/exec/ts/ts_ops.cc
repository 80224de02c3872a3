// The database's time-series reads: each finds the table's store, runs one store operation and
// turns its answer and its errors into the engine's.

#include "kvoril_engine/exec/ts/ts_ops.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/read/parallel_fold.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/ts_query/ts_query.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_engine::exec {

using kvoril_tsdb::TsdbError;
using kvoril_tsdb::store::Matcher;
using kvoril_tsdb::store::SeriesReads;
using kvoril_tsdb::store::Tick;

namespace {

// Answers time-series requests by running operations on a table's store. Apart from the matcher
// translation, the row conversion and the two catalog lookups, the public functions first get the
// store from ts_store, so a missing table is reported before the other arguments are judged. Store
// errors then pass through ts_error, mostly by way of lift. Reads that decode samples hand the
// store a tick, called with the number of samples scanned, and an error from it ends the read.
// That tick charges the statement's meter, except in the capped read, which counts against its own
// cap.
constexpr std::int64_t kMinTs = std::numeric_limits<std::int64_t>::min();

// Works only for results that carry a value, since success moves the value out of r.
template <class T>
EResult<T> lift(kvoril_tsdb::Result<T> r) {
  if (!r) return std::unexpected(ts_error(r.error()));
  return std::move(*r);
}

// A store read whose scanned samples the statement's meter pays for. The meter's refusal stops
// the store with a stand-in error and is returned in its place, so a killed or timed-out
// statement reads as such and not as a store fault.
Tick metered_tick(std::optional<EngineError>& refused) {
  // The tick keeps a reference to refused, so the caller's optional must outlive every call of it.
  // Callers declare both in one scope, the optional first.
  return [&refused](std::uint64_t n) -> kvoril_tsdb::Result<void> {
    if (auto ok = scan_meter::tick(n); !ok) {
      refused = std::move(ok.error());
      return std::unexpected(TsdbError::other("statement stopped"));
    }
    return {};
  };
}

EResult<Database::TsSeriesList> metered_query(Tsdb& store, const Database::TsMatchers& matchers,
                                              std::int64_t from, std::int64_t to) {
  std::optional<EngineError> refused;
  const Tick tick = metered_tick(refused);
  auto got = store.query_with(matchers, from, to, tick);
  if (refused) return std::unexpected(std::move(*refused));
  return lift(std::move(got));
}

// Below this many samples a read is not worth the threads' start.
constexpr std::size_t kParallelFoldSamples = 1 << 18;

// The scan workers of a parallel fold, no more than one per series.
std::uint64_t ts_fold_threads(const Database& db, std::size_t series, std::size_t samples) {
  // A single series cannot be split, because the fold hands out whole series. The sample threshold
  // is 262,144, so 300 series with 360,000 samples may use workers while 300 series with 200,000
  // stay on one thread.
  if (series < 2 || samples < kParallelFoldSamples) return 1;
  const std::uint64_t k = parallel_threads(db.options().parallel_scan_threads, processor_count());
  return std::min<std::uint64_t>(k, series);
}

}  // namespace

// Keeps the order of the input and stops at the first pattern that fails to compile, so no partial
// list is returned.
EResult<std::vector<Matcher>> store_matchers(const std::vector<LabelMatcher>& matchers) {
  std::vector<Matcher> out;
  out.reserve(matchers.size());
  for (const auto& m : matchers) {
    switch (m.op) {
      case LabelMatcher::Op::Eq:
        out.push_back(Matcher::equal(m.name, m.value));
        break;
      case LabelMatcher::Op::Ne:
        out.push_back(Matcher::not_equal(m.name, m.value));
        break;
      case LabelMatcher::Op::Re:
        // Only the two pattern forms can fail here, so only they go through lift; the equality
        // forms are built directly.
        out.push_back(KV_TRY(lift(Matcher::regex(m.name, m.value))));
        break;
      case LabelMatcher::Op::NotRe:
        out.push_back(KV_TRY(lift(Matcher::not_regex(m.name, m.value))));
        break;
    }
  }
  return out;
}

EResult<Database::TsSeriesList> ts_query(const Database& db, std::string_view table,
                                         const TsMatchers& matchers, std::int64_t from,
                                         std::int64_t to) {
  auto store = KV_TRY(ts_store(db, table));
  return metered_query(*store, matchers, from, to);
}

// Passes the store its own counting tick, so the samples read here are held against cap and not
// charged to the statement's meter.
EResult<std::pair<Database::TsSeriesList, bool>> ts_query_capped(const Database& db,
                                                                 std::string_view table,
                                                                 const TsMatchers& matchers,
                                                                 std::int64_t from, std::int64_t to,
                                                                 std::uint64_t cap) {
  auto store = KV_TRY(ts_store(db, table));
  std::uint64_t scanned = 0;
  bool over = false;
  const Tick tick = [&](std::uint64_t n) -> kvoril_tsdb::Result<void> {
    // Saturates instead of wrapping; a wrapped total would be small again and slip under the cap.
    scanned = n > std::numeric_limits<std::uint64_t>::max() - scanned
                  ? std::numeric_limits<std::uint64_t>::max()
                  : scanned + n;
    // Reaching the cap exactly is allowed: with cap 10, a total of 10 goes on and 11 stops the
    // read.
    if (scanned > cap) {
      over = true;
      return std::unexpected(TsdbError::other("over cap"));
    }
    return {};
  };
  auto got = store->query_with(matchers, from, to, tick);
  // Only the cap's own refusal means "incomplete"; any other store error stays an error.
  if (!got && over && got.error().kind() == TsdbError::Kind::Other) {
    return std::pair<TsSeriesList, bool>({}, false);
  }
  return std::pair<TsSeriesList, bool>(KV_TRY(lift(std::move(got))), true);
}

// Takes the list by value so that the labels of the series it keeps can be moved out.
std::vector<TsSeries> ts_series_rows(TsSeriesList series,
                                     const std::optional<std::vector<std::string>>& fields) {
  std::vector<TsSeries> out;
  out.reserve(series.size());
  for (auto& [labels, samples] : series) {
    if (fields) {
      // The view points into labels, so it is used only inside this block, before labels are moved
      // from.
      std::string_view field = kvoril_tsdb::label_value(labels, "__field__");
      if (field.empty()) field = "value";
      if (std::find(fields->begin(), fields->end(), field) == fields->end()) continue;
    }
    TsSeries s{std::move(labels), {}};
    s.samples.reserve(samples.size());
    for (const auto& p : samples) s.samples.emplace_back(p.ts, p.value);
    out.push_back(std::move(s));
  }
  return out;
}

// Folds each matching series into bucket states while the store decodes it, on one thread or on
// several workers, and puts the states back in the order of the prepared reads.
EResult<Database::TsPartials> ts_partials(const Database& db, std::string_view table,
                                          const TsMatchers& matchers, std::int64_t from,
                                          std::int64_t to, std::int64_t bucket_ms) {
  auto store = KV_TRY(ts_store(db, table));
  // One prepared set supplies the bounds, the folds and the labels, so index i means the same
  // series in all three.
  const SeriesReads reads = KV_TRY(lift(store->prepare_reads(matchers, from, to)));
  // Sized before the fold starts: each worker writes only the elements of its own range and the
  // vector never reallocates, so no lock is needed.
  std::vector<std::vector<ts_query::TsPartial>> states(reads.size());
  std::size_t samples = 0;
  // The sum only helps choose the number of threads; what the meter is charged comes from the
  // ticks.
  for (std::size_t i = 0; i < reads.size(); ++i) samples += reads.bound(i);
  const std::uint64_t threads = ts_fold_threads(db, reads.size(), samples);
  // Series i..j folded into their states as their chunks decode, no sample kept past its chunk.
  const auto fold_range = [&](std::size_t i, std::size_t j) -> EResult<void> {
    // Refusal, tick and folder are local to the call, so each worker has its own set and samples
    // of different series never meet in one folder.
    std::optional<EngineError> refused;
    const Tick tick = metered_tick(refused);
    ts_query::PartialFolder folder(bucket_ms);
    const SeriesReads::Fold fold{[&](std::span<const kvoril_tsdb::Sample> s) { folder.add(s); },
                                 [&] { folder.restart(); }};
    for (; i < j; ++i) {
      auto folded = reads.fold(i, tick, fold);
      if (refused) return std::unexpected(std::move(*refused));
      if (!folded) return std::unexpected(ts_error(folded.error()));
      // take also leaves the folder ready for the next series of the range.
      states[i] = folder.take();
    }
    return {};
  };
  if (threads <= 1) {
    KV_TRY(fold_range(0, reads.size()));
  } else {
    const std::size_t n = reads.size();
    KV_TRY(on_metered_workers(threads, "time-series fold", [&](std::size_t w) {
      // Neighbouring ranges share their boundary, so they cover every series once. With n = 10 and
      // 4 threads they are 0-2, 2-5, 5-7 and 7-10, the end excluded.
      return fold_range(n * w / threads, n * (w + 1) / threads);
    }));
  }
  TsPartials out;
  // Runs by index, so the output order does not depend on which worker finished first. A series
  // without states gets no entry.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!states[i].empty()) out.emplace_back(reads.labels(i), std::move(states[i]));
  }
  return out;
}

EResult<Database::TsPartials> ts_windowed_partials(const Database& db, std::string_view table,
                                                   const TsMatchers& matchers, std::int64_t start,
                                                   std::int64_t end, std::int64_t step,
                                                   std::int64_t window) {
  auto store = KV_TRY(ts_store(db, table));
  // Comes after the store lookup, so a missing table is still an error here. A step of 0 or less
  // would never reach end.
  if (end < start || step <= 0 || window < 0) return TsPartials{};
  // Computed in 128 bits because start - window can fall below the 64-bit range. Since window is
  // not negative, lower cannot exceed start, and only the low side needs clamping.
  const __int128 lower = static_cast<__int128>(start) - window;
  const std::int64_t from = lower < kMinTs ? kMinTs : static_cast<std::int64_t>(lower);
  // The read begins a whole window before start, because the first evaluation time looks back that
  // far.
  const auto series = KV_TRY(metered_query(*store, matchers, from, end));
  return ts_query::ts_windowed_partialize(series, start, end, step, window);
}

// Passes no tick to the store, so this lookup charges nothing to the meter itself; the same holds
// for the label reads below.
EResult<std::vector<Database::TsLabelSet>> ts_series_sets(const Database& db,
                                                          std::string_view table,
                                                          const TsMatchers& matchers) {
  auto store = KV_TRY(ts_store(db, table));
  return store->series_sets(matchers);
}

EResult<std::vector<std::string>> ts_label_names(const Database& db, std::string_view table,
                                                 const TsMatchers& matchers) {
  auto store = KV_TRY(ts_store(db, table));
  return store->label_names(matchers);
}

EResult<std::vector<std::string>> ts_label_values(const Database& db, std::string_view table,
                                                  std::span<const std::string> names,
                                                  const TsMatchers& matchers) {
  auto store = KV_TRY(ts_store(db, table));
  return store->label_values(names, matchers);
}

EResult<std::vector<Database::TsLabelSet>> ts_series_labels(const Database& db,
                                                            std::string_view table) {
  auto store = KV_TRY(ts_store(db, table));
  return store->series_labels();
}

std::optional<std::pair<std::int64_t, std::int64_t>> ts_local_range(const Database& db,
                                                                    std::string_view table) {
  auto store = ts_store(db, table);
  // Any lookup error becomes an empty answer, so a caller cannot tell a missing table from one
  // that has no range yet.
  if (!store) return std::nullopt;
  return (*store)->ts_range();
}

EResult<std::optional<kvoril_tsdb::SeriesSummary>> ts_series_summary(const Database& db,
                                                                     std::string_view table,
                                                                     const TsLabelSet& labels) {
  auto store = KV_TRY(ts_store(db, table));
  return lift(store->series_summary(labels));
}

EResult<std::vector<std::pair<Database::TsLabelSet, kvoril_tsdb::SeriesSummary>>> ts_summaries(
    const Database& db, std::string_view table) {
  auto store = KV_TRY(ts_store(db, table));
  return lift(store->series_summaries());
}

EResult<std::uint64_t> ts_drop_series(const Database& db, std::string_view table,
                                      const std::vector<TsLabelSet>& series) {
  auto store = KV_TRY(ts_store(db, table));
  // The set collapses duplicates in the request, so a series named twice is passed to the store
  // once.
  const std::unordered_set<kvoril_tsdb::Labels, kvoril_tsdb::LabelsHash> set(series.begin(),
                                                                             series.end());
  return lift(store->drop_series(set));
}

std::vector<std::string> ts_table_names(const Database& db) {
  std::vector<std::string> out;
  for (const auto& [name, def] : db.catalog().timeseries) out.push_back(name);
  // Gives the ascending order whatever order the catalog iterates in.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns a copy of the definition, so the caller holds no pointer into the catalog.
std::optional<catalog::TsTableDef> ts_table_def(const Database& db, std::string_view table) {
  auto it = db.catalog().timeseries.find(std::string(table));
  if (it == db.catalog().timeseries.end()) return std::nullopt;
  return it->second;
}

}  // namespace kvoril_engine::exec
