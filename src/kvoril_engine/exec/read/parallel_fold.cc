#include "kvoril_engine/exec/read/parallel_fold.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_engine/exec/db/read_view.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_storage/counts.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_storage::engine::ByteView;

bool debug_on() { return std::getenv("KVORIL_PARSCAN_DEBUG") != nullptr; }

// One write per line, so lines of concurrent workers never interleave.
void debug_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Restores the folding mark on every way out.
class RetainFreeScope {
 public:
  explicit RetainFreeScope(bool set) : previous_(scan_meter::retain_free()) {
    if (set) scan_meter::set_retain_free(true);
  }
  ~RetainFreeScope() { scan_meter::set_retain_free(previous_); }
  RetainFreeScope(const RetainFreeScope&) = delete;
  RetainFreeScope& operator=(const RetainFreeScope&) = delete;

 private:
  bool previous_;
};

class GateOpener {
 public:
  explicit GateOpener(std::latch& gate) : gate_(gate) {}
  ~GateOpener() { (*this)(); }
  GateOpener(const GateOpener&) = delete;
  GateOpener& operator=(const GateOpener&) = delete;
  void operator()() {
    if (open_) return;
    open_ = true;
    gate_.count_down();
  }

 private:
  std::latch& gate_;
  bool open_ = false;
};

std::optional<ByteView> view_of(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return ByteView(b->data(), b->size());
}

// The sink feeding `part`, which counts its rows in `count`.
RowSink sink_for(ParFoldPart& part, std::uint64_t& count, RawCallback feed) {
  if (auto target = part.direct_rows()) {
    target->count = &count;
    return RowSink::direct(*target, std::move(feed));
  }
  return RowSink::raw(std::move(feed));
}

// `plan`: what plan_access made for this filter without order or limit, when the caller has it.
EResult<void> sequential_fold(const Database& db, std::string_view table, const Expr* filter,
                              const Projection* projection, ParFold& fold,
                              const AccessPlan* plan = nullptr) {
  std::unique_ptr<ParFoldPart> part = fold.part(0);
  std::uint64_t consumed = 0;
  RawCallback feed = [&](RawRow row) -> EResult<void> {
    ++consumed;
    return part->row(std::move(row));
  };
  if (fold.retains() && db.session_txn() == nullptr) {
    RowSink sink = sink_for(*part, consumed, feed);
    if (plan != nullptr) {
      KV_TRY(gather_rows_along(db, table, *plan, filter, std::nullopt, std::nullopt, projection,
                               sink));
    } else {
      KV_TRY(gather_rows_planned_sink(db, table, filter, std::nullopt, std::nullopt, projection,
                                      sink));
    }
  } else {
    KV_TRY(local_fold_rows_raw(db, table, filter, projection, feed));
  }
  return part->done(consumed);
}

// The range a parallel fold may cut, as the planner reads the filter: the whole table, or the one
// primary-key range it chose. Other plans read few rows or read them by other keys.
EResult<std::optional<ParScanShape>> scan_shape(const GResult<AccessPlan>& plan,
                                                const Expr* filter) {
  if (!plan) return std::optional<ParScanShape>();
  ParScanShape shape;
  switch (plan->path) {
    case AccessPath::kFullScan:
      shape.exact = filter == nullptr;
      return std::optional<ParScanShape>(shape);
    case AccessPath::kRange:
      if (plan->targets.size() != 1) return std::optional<ParScanShape>();
      shape.lower = plan->targets[0].lower;
      shape.upper = plan->targets[0].upper;
      shape.exact = plan->exact || filter == nullptr;
      return std::optional<ParScanShape>(shape);
    default:
      return std::optional<ParScanShape>();
  }
}

}  // namespace

std::uint64_t parallel_threads(std::uint64_t setting, std::optional<std::uint64_t> processors) {
  if (setting != 0) return setting;
  if (!processors || *processors < 2) return 1;
  return std::min<std::uint64_t>(*processors / 2, 4);
}

EResult<void> local_fold_rows_par(const Database& db, std::string_view table, const Expr* filter,
                                  const Projection* projection, ParFold& fold) {
  if (db.session_txn() != nullptr) return sequential_fold(db, table, filter, projection, fold);
  if (!db.catalog().tables.contains(std::string(table))) {
    return sequential_fold(db, table, filter, projection, fold);
  }
  // The plan is made once: the sequential fold reads along it rather than probing again.
  const GResult<AccessPlan> plan = plan_access(db, table, filter, std::nullopt, std::nullopt);
  const AccessPlan* made = plan ? &*plan : nullptr;
  auto shape = KV_TRY(scan_shape(plan, filter));
  if (!shape) return sequential_fold(db, table, filter, projection, fold, made);
  const std::uint64_t k = parallel_threads(db.options().parallel_scan_threads, processor_count());
  if (k <= 1) return sequential_fold(db, table, filter, projection, fold, made);
  auto engine = db.table_engines().find(std::string(table));
  if (engine == db.table_engines().end()) {
    return std::unexpected(EngineError::table_not_found(std::string(table)));
  }
  auto points =
      engine->second->scan_partition_points(view_of(shape->lower), view_of(shape->upper), k);
  if (debug_on()) {
    debug_line(fmt::format("parscan gate: table={} threads={} bytes={} cuts={}", table, k,
                           points.total, points.splits.size()));
  }
  const std::uint64_t min_bytes = std::max<std::uint64_t>(db.options().parallel_min_bytes, 1);
  if (!points.splits.empty() && points.total / 2 >= min_bytes) {
    return fold_rows_par_chunks(db, *engine->second, table, filter, projection, fold, *shape,
                                points.splits);
  }
  return sequential_fold(db, table, filter, projection, fold, made);
}

EResult<void> fold_rows_par_chunks(const Database& db, const Engine& engine, std::string_view table,
                                   const Expr* filter, const Projection* projection, ParFold& fold,
                                   const ParScanShape& shape, const std::vector<Bytes>& cuts) {
  RetainFreeScope mark(!fold.retains());
  std::vector<std::optional<Bytes>> bounds;
  bounds.push_back(shape.lower);
  for (const Bytes& c : cuts) bounds.emplace_back(c);
  bounds.push_back(shape.upper);
  const bool debug = debug_on();
  return on_metered_workers(cuts.size() + 1, "parallel scan", [&](std::size_t i) -> EResult<void> {
    const std::uint64_t started = now_ns();
    std::unique_ptr<ParFoldPart> part = fold.part(i);
    std::uint64_t rows = 0;
    RowSink sink = sink_for(*part, rows, [&](RawRow row) -> EResult<void> {
      ++rows;
      return part->row(std::move(row));
    });
    auto iter = engine.scan_range_iter(view_of(bounds[i]), view_of(bounds[i + 1]));
    StreamOptions options;
    options.exact = shape.exact;
    options.lenient = false;
    KV_TRY(scan_filtered_stream(db, table, iter, filter, projection, options, sink));
    if (debug) {
      const double ms = static_cast<double>(now_ns() - started) / 1e6;
      debug_line(fmt::format("parscan: chunk {} took {:.1f} ms ({} rows)", i, ms, rows));
    }
    return part->done(rows);
  });
}

std::optional<std::uint64_t> processor_count() {
  // Asked once: the C library reads it from sysfs on every call, and every scan asks.
  static const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return n;
}

EResult<void> on_metered_workers(std::size_t workers, std::string_view what,
                                 const std::function<EResult<void>(std::size_t)>& work) {
  KV_TRY(scan_meter::take_scan_slot());
  const scan_meter::ParallelMeter meter = scan_meter::fork();
  // Workers read through the caller's view, when it has one.
  const ReadView* view = ReadView::current();
  std::vector<EResult<void>> results(workers);
  std::optional<std::string> stopped;
  {
    // The workers wait until all of them are started. One that ran at once took a processor from
    // the caller still starting the rest, so the last chunks started milliseconds late and the
    // scan waited for them alone at its end.
    std::latch gate(1);
    base::ScopedThreads threads;
    // Opened on every way out, a failed start included, before the threads are joined.
    GateOpener open{gate};
    for (std::size_t w = 0; w < workers; ++w) {
      threads.spawn([&, w] {
        gate.wait();
        scan_meter::WorkerArmed armed = scan_meter::adopt(meter);
        ReadViewScope viewing(view);
        results[w] = work(w);
      });
    }
    open();
    if (auto joined = threads.join(); !joined) stopped = joined.error().message;
  }
  scan_meter::set_totals(meter.shared->rows.load(), meter.shared->bytes.load());
  if (stopped) {
    return std::unexpected(EngineError::storage(
        base::StopError{fmt::format("{} worker stopped: {}", what, *stopped)}));
  }
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r).error());
  }
  // Workers check the shared count only every 1024 rows of their own, so parts smaller than
  // that could cross the row budget together unseen; the total decides, as in one pass.
  return scan_meter::tick(0);
}

}  // namespace kvoril_engine::exec
