// What a member answers to the time-series requests of its peers and witnesses. Every handler
// holds only the read side of the local lock: each store serialises its own writes.

#include <algorithm>
#include <chrono>
#include <limits>

#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::ts {
namespace {

namespace kx = kvoril_engine::exec;
using kvoril_tsdb::store::Matcher;
using kvoril_tsdb::store::TsRow;
using kx::Database;
using Clock = std::chrono::steady_clock;

// Serves both as the ceiling of the saturating arithmetic in narrowed_end and as the value after
// which no further resume point can be formed.
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();
// How long an append waits for its table's "tsdb lock"; merges wait as long as it takes.
constexpr auto kTsdbLockWait = std::chrono::milliseconds(1500);

Response err(std::string_view text) { return Response::Err{std::string(text)}; }
// Only the text of an engine error travels to the asking member. gather_member searches that text
// for "does not exist", so the wording is part of what peers rely on.
Response err(const EngineError& e) { return Response::Err{e.to_string()}; }

std::vector<TsRow> rows_of(const internode::Samples& samples) {
  std::vector<TsRow> rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) rows.push_back(TsRow{s.labels, s.ts, s.value});
  return rows;
}

// Taken by value so that each label set can be moved out; only the samples are copied, as plain
// timestamp and value pairs.
internode::SeriesPoints points_of(kx::TsSeriesList series) {
  internode::SeriesPoints out;
  out.reserve(series.size());
  for (auto& [labels, samples] : series) {
    std::vector<std::pair<std::int64_t, double>> points;
    points.reserve(samples.size());
    for (const auto& s : samples) points.emplace_back(s.ts, s.value);
    out.emplace_back(std::move(labels), std::move(points));
  }
  return out;
}

// Runs op while the bounded read guard is held, and answers busy without calling op when the guard
// is not obtained. The guard ends with this call, so op has to return an answer that owns its
// data.
template <class Op>
Response bounded(node::Node& node, Op&& op) {
  auto guard = node.local_read_bounded();
  if (!guard) return err(dispatch::kBusyLocked);
  return op(***guard);
}

std::int64_t whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The wire form carries equality and its negation alone. On the asking side, ts_series_sets
// applies the residual matchers itself to the label sets that come back.
std::vector<Matcher> store_matchers(const internode::Matchers& wire) {
  std::vector<Matcher> out;
  out.reserve(wire.size());
  for (const auto& m : wire) {
    out.push_back(m.negated ? Matcher::not_equal(m.name, m.value)
                            : Matcher::equal(m.name, m.value));
  }
  return out;
}

// Keeps the first eighth of the window: t0 = 100 and e = 900 give 200. The subtraction is done in
// 128 bits because a window running from the lowest to the highest timestamp does not fit in 64.
std::int64_t narrowed_end(std::int64_t t0, std::int64_t e) {
  // The width saturates at the largest signed value, so the widest window narrows to an eighth
  // of that rather than of its true width.
  const __int128 width = std::min<__int128>(static_cast<__int128>(e) - t0, kMaxTs);
  // Integer division turns a width below 8 into zero, so 100 to 107 narrows to 100 itself. For e
  // above t0 the result is always below e, which is what makes the loop in narrow_capped end.
  return static_cast<std::int64_t>(std::min<__int128>(t0 + width / 8, kMaxTs));
}

// Shrinks the window from its far end until an attempt reports that it fitted the cap. With t0 = 0
// and t1 = 6400 it tries ends 6400, 800 and 100; if 100 fits, the page resumes at 101. Both ends
// count as inside the window, so consecutive pages neither overlap nor leave a gap.
std::expected<Response::TsSeriesPage, std::string> narrow_capped(std::int64_t t0, std::int64_t t1,
                                                                 std::uint32_t cap,
                                                                 const CappedAttempt& attempt) {
  // A cap of zero is raised to one.
  const std::uint64_t limit = cap == 0 ? 1 : cap;
  std::int64_t e = t1;
  for (;;) {
    auto got = attempt(t0, e, limit);
    if (!got) return std::unexpected(std::move(got.error()));
    if (got->second) {
      Response::TsSeriesPage page{std::move(got->first), std::nullopt};
      // An empty resume_t0 tells the caller that the range is finished, so it is set only when the
      // window was narrowed.
      if (e < t1) page.resume_t0 = e == kMaxTs ? e : e + 1;
      return page;
    }
    // Checked after the attempt, so a window of one timestamp is still tried under the cap first.
    // A reversed range also leaves the loop here.
    if (t0 >= e) break;
    e = narrowed_end(t0, e);
  }
  // One timestamp cannot be split further, so it is read without a cap and the page may exceed the
  // limit. Otherwise the caller would keep resuming at the same t0.
  auto whole = attempt(t0, t0, std::nullopt);
  if (!whole) return std::unexpected(std::move(whole.error()));
  Response::TsSeriesPage page{std::move(whole->first), std::nullopt};
  // t0 is below t1 here, so adding one cannot overflow.
  if (t0 < t1) page.resume_t0 = t0 + 1;
  return page;
}

// The threshold applies to the sum, so a long wait for the lock is reported even when the
// computation was quick.
std::optional<std::string> slow_partials_line(std::string_view table, std::int64_t guard_ms,
                                              std::int64_t compute_ms) {
  if (guard_ms + compute_ms < kSlowPartialsMs) return std::nullopt;
  return "kvoril: ts windowed partials served " + std::string(table) + " (guard " +
         std::to_string(guard_ms) + "ms, compute " + std::to_string(compute_ms) + "ms)";
}

Response serve(node::Node& node, const Request::TsAppend& r) {
  return bounded(node, [&](const Database& db) -> Response {
    // The deadline is computed once the local lock is held, so time spent waiting for that lock
    // does not shorten the wait for the table's store.
    auto done = kx::ts_append_by(db, r.table, rows_of(r.samples), Clock::now() + kTsdbLockWait);
    if (!done) return err(done.error());
    // A store held by a long flush or read: the sender retries or hints, as for the local lock.
    if (!*done) return err(dispatch::kBusyLocked);
    // The outer layer is the error result and the inner one is empty on a timeout; both were ruled
    // out above.
    return append_answer(**done);
  });
}

// A bare Ack means neither counter tested here was raised. Otherwise the sender gets the counts
// together with the first timestamp refused for each reason.
Response append_answer(const kvoril_tsdb::store::AppendCounts& counts) {
  Response::Ack ack;
  if (counts.rejected_out_of_order != 0 || counts.rejected_series_limit != 0) {
    const auto& r = counts.refusals;
    ack.refused = internode::TsRefusals{counts.rejected_out_of_order, r.duplicate,
                                        counts.rejected_series_limit,  r.first_out_of_order_ts,
                                        r.first_duplicate_ts,          r.first_series_limit_ts};
  }
  return ack;
}

Response serve(node::Node& node, const Request::TsMerge& r) {
  // Goes around bounded, so a failure to get the lock is answered as poisoned, not as busy.
  auto guard = node.db().try_read();
  if (!guard) return err(dispatch::kLockPoisoned);
  auto done = kx::ts_merge(***guard, r.table, rows_of(r.samples));
  if (!done) return err(done.error());
  return Response::Ack{};
}

Response serve(node::Node& node, const Request::TsQuery& r) {
  return bounded(node, [&](const Database& db) -> Response {
    auto series = kx::ts_query(db, r.table, store_matchers(r.matchers), r.start, r.end);
    if (!series) return err(series.error());
    return Response::TsSeries{points_of(std::move(*series))};
  });
}

Response serve(node::Node& node, const Request::TsQueryCapped& r) {
  // Converted once, outside the lock, and reused by each narrowing attempt.
  const auto matchers = store_matchers(r.matchers);
  // The lock is taken per attempt, so a writer may get in between two of them.
  auto page = narrow_capped(r.start, r.end, r.cap, store_attempt(node, r.table, matchers, true));
  if (!page) return err(page.error());
  return std::move(*page);
}

// The returned callable owns its table name and matchers but keeps a reference to the node, which
// must outlive it. Since an attempt reports failure as text only, a caller needing the typed error
// passes the shared failure slot and reads it afterwards.
CappedAttempt store_attempt(node::Node& node, std::string table, std::vector<Matcher> matchers,
                            bool bounded, std::shared_ptr<std::optional<EngineError>> failure) {
  return [&node, table = std::move(table), matchers = std::move(matchers), bounded,
          failure = std::move(failure)](std::int64_t from, std::int64_t to,
                                        std::optional<std::uint64_t> cap)
             -> std::expected<std::pair<internode::SeriesPoints, bool>, std::string> {
    const auto failed = [&](EngineError e) {
      // The text has to be taken before the error is moved into the slot.
      std::string text = e.to_string();
      if (failure) *failure = std::move(e);
      return std::unexpected(std::move(text));
    };
    const auto query = [&](const Database& db)
        -> std::expected<std::pair<internode::SeriesPoints, bool>, std::string> {
      if (!cap) {
        auto series = kx::ts_query(db, table, matchers, from, to);
        if (!series) return failed(std::move(series.error()));
        // An uncapped read is complete by definition, hence the constant true.
        return std::pair{points_of(std::move(*series)), true};
      }
      auto got = kx::ts_query_capped(db, table, matchers, from, to, *cap);
      if (!got) return failed(std::move(got.error()));
      return std::pair{points_of(std::move(got->first)), got->second};
    };
    if (bounded) {
      auto guard = node.local_read_bounded();
      // Busy is returned as text alone and leaves the failure slot untouched, unlike the other
      // errors here.
      if (!guard) return std::unexpected(std::string(dispatch::kBusyLocked));
      return query(***guard);
    }
    auto guard = node.db().try_read();
    if (!guard) return failed(EngineError::cluster(std::string(dispatch::kLockPoisoned)));
    return query(***guard);
  };
}

// Lists the label sets under one hold, then summarises them one at a time. The answer is therefore
// not a single snapshot: writes may land between two series.
Response serve(node::Node& node, const Request::TsSummary& r) {
  std::vector<Labels> series;
  {
    auto guard = node.db().try_read();
    if (!guard) return err(dispatch::kLockPoisoned);
    auto listed = kx::ts_series_labels(***guard, r.table);
    if (!listed) return err(listed.error());
    series = std::move(*listed);
  }
  Response::TsSummaries out;
  // One hold per series, so a long table does not keep writers of the schema out.
  for (auto& labels : series) {
    auto guard = node.db().try_read();
    if (!guard) return err(dispatch::kLockPoisoned);
    auto summary = kx::ts_series_summary(***guard, r.table, labels);
    if (!summary) return err(summary.error());
    // A series with no summary is left out of the answer and does not fail the request.
    if (*summary) out.series.emplace_back(std::move(labels), (*summary)->count, (*summary)->hash);
  }
  return out;
}

Response serve(node::Node& node, const Request::TsPartials& r) {
  return bounded(node, [&](const Database& db) -> Response {
    auto got = kx::ts_partials(db, r.table, store_matchers(r.matchers), r.start, r.end, r.bucket);
    if (!got) return err(got.error());
    return Response::TsPartials{std::move(*got)};
  });
}

// Takes the guard directly where bounded would do, because the wait for the lock and the
// computation are timed separately. A busy answer returns before the timing check and is not
// logged.
Response serve(node::Node& node, const Request::TsWindowedPartials& r) {
  const auto asked = Clock::now();
  auto guard = node.local_read_bounded();
  if (!guard) return err(dispatch::kBusyLocked);
  const auto held = Clock::now();
  auto got = kx::ts_windowed_partials(***guard, r.table, store_matchers(r.matchers), r.start, r.end,
                                      r.step, r.window);
  // An engine error also becomes an answer here, so a slow failure is logged like a slow success.
  Response answer = got ? Response(Response::TsPartials{std::move(*got)}) : err(got.error());
  if (auto line =
          slow_partials_line(r.table, whole_ms(held - asked), whole_ms(Clock::now() - held)))
    kvoril_types::slog::server_log(*line);
  return answer;
}

// Feeds gather_member, which takes a "does not exist" error as a member with nothing to add. It
// asks again after other errors, busy included, and finally falls back to a TsQuery over the whole
// range.
Response serve(node::Node& node, const Request::TsSeriesSets& r) {
  return bounded(node, [&](const Database& db) -> Response {
    auto sets = kx::ts_series_sets(db, r.table, store_matchers(r.matchers));
    if (!sets) return err(sets.error());
    return Response::TsLabelSets{std::move(*sets)};
  });
}

// An empty range and an error differ for ts_bounds: it skips a member whose range is empty, but
// gives up the whole span when a member answers busy.
Response serve(node::Node& node, const Request::TsLocalRange& r) {
  return bounded(node, [&](const Database& db) -> Response {
    return Response::TsRange{kx::ts_local_range(db, r.table)};
  });
}

}  // namespace kvoril_cluster::ts
