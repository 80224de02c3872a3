/*
 * Counts work against thread-local limits and turns an overrun, a passed deadline or a kill into
 * an error result. Arming stores the limits in `t`; tick adds rows cheaply and leaves the costlier
 * checks (shared totals, slot, clock, observer) for when the count crosses a multiple of 1024. For
 * parallel work, fork snapshots the caller's limits and counts, and adopt installs the limits on a
 * worker. Each guard's destructor edits the current thread's state, so a guard must end on the
 * thread that created it.
 */
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/scan_meter/stop_check.h"

#include <time.h>

#include <limits>
#include <type_traits>

namespace kvoril_engine::scan_meter {
namespace {

// The counts and limits every row reads. Trivially destructible and constant-initialised, so a
// tick reaches them directly instead of through the thread-local init check of an object with a
// destructor.
struct ThreadState {
  std::uint64_t budget = 0;
  std::uint64_t examined = 0;
  // The part of `examined` already added to the shared row counter; the difference is what a
  // worker still owes.
  std::uint64_t flushed = 0;
  std::optional<std::uint64_t> deadline_ns;
  std::uint64_t byte_budget = 0;
  std::uint64_t materialized = 0;
  bool retain_free = false;
  bool holds_scan_slot = false;
  bool shared_on = false;
  bool observed = false;
};

// What the meter holds shares of, read only at the cadence or when armed and disarmed.
struct ThreadShares {
  std::shared_ptr<SharedCounters> shared;
  std::optional<StatementObserver> observer;
};

static_assert(std::is_trivially_destructible_v<ThreadState>);
constinit thread_local ThreadState t;
thread_local ThreadShares owned;

constexpr std::uint64_t kCadence = 1024;

// Monotonic time, so a change of the wall clock neither expires nor extends a deadline.
std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Clamps at the maximum, because a wrapped sum would look like a small count or a deadline in the
// past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

EngineError row_budget_error(std::uint64_t n) {
  return EngineError::resource_limit(
      "scan budget exceeded (" + std::to_string(n) +
      " rows examined): narrow the filter, add a covering index, or raise "
      "storage.scan_row_budget");
}

void release_slot() {
  if (t.holds_scan_slot) {
    t.holds_scan_slot = false;
    SCAN_SLOTS_HELD.fetch_sub(1);
  }
}

}  // namespace

Armed arm(std::uint64_t row_budget, std::uint64_t byte_budget, std::uint64_t timeout_secs) {
  std::uint64_t ms;
  if (__builtin_mul_overflow(timeout_secs, 1000ULL, &ms))
    ms = std::numeric_limits<std::uint64_t>::max();
  return arm_ms(row_budget, byte_budget, ms);
}

Armed arm_ms(std::uint64_t row_budget, std::uint64_t byte_budget, std::uint64_t timeout_ms) {
  std::optional<std::uint64_t> deadline;
  if (timeout_ms != 0) {
    std::uint64_t span;
    if (__builtin_mul_overflow(timeout_ms, 1000000ULL, &span)) {
      span = std::numeric_limits<std::uint64_t>::max();
    }
    deadline = sat_add(now_ns(), span);
  }
  // A limit already set means an outer statement owns the meter, so the guard returned here leaves
  // its limits and counts alone when destroyed.
  if (t.budget != 0 || t.byte_budget != 0 || t.deadline_ns) return Armed(false);
  if (row_budget == 0 && byte_budget == 0 && !deadline) return Armed(false);
  t.budget = row_budget;
  t.examined = 0;
  t.deadline_ns = deadline;
  t.byte_budget = byte_budget;
  t.materialized = 0;
  return Armed(true);
}

Armed::~Armed() {
  if (!owner_) return;
  t.budget = 0;
  t.examined = 0;
  t.deadline_ns.reset();
  t.byte_budget = 0;
  t.materialized = 0;
  t.retain_free = false;
  release_slot();
}

Result tick(std::uint64_t rows) {
  if (t.budget == 0 && !t.deadline_ns && !t.observed) return {};
  t.examined = sat_add(t.examined, rows);
  // Reaching the budget is allowed and passing it is not: with a budget of 100, row 101 fails.
  if (t.budget != 0 && t.examined > t.budget && !t.retain_free) {
    return std::unexpected(row_budget_error(t.examined));
  }
  // The remainder is below `rows` when this call reached or crossed a multiple of 1024: 1020 to
  // 1030 leaves 6 < 10 and goes on, 1026 to 1030 leaves 6 >= 4 and returns. Zero rows return here.
  if (t.examined % kCadence >= rows) return {};
  std::uint64_t total = t.examined;
  if (t.shared_on) {
    // set_totals can lower the count below `flushed`, where a plain subtraction would wrap.
    const std::uint64_t delta = t.examined > t.flushed ? t.examined - t.flushed : 0;
    t.flushed = t.examined;
    // fetch_add returns the value before the addition, so delta is added again to get the current
    // total.
    if (owned.shared) total = sat_add(owned.shared->rows.fetch_add(delta), delta);
    if (t.budget != 0 && total > t.budget && !t.retain_free) {
      return std::unexpected(row_budget_error(total));
    }
  }
  if (total >= HEAVY_SCAN_ROWS.load()) {
    if (auto taken = take_scan_slot(); !taken) return taken;
  }
  if (t.deadline_ns && now_ns() > *t.deadline_ns) {
    return std::unexpected(
        EngineError::resource_limit("statement timeout: exceeded storage.statement_timeout_secs"));
  }
  if (owned.observer) {
    // Progress is stored before the kill test, so a killed statement still publishes the count it
    // stopped at.
    owned.observer->progress->store(total);
    if (owned.observer->killed->load()) {
      std::optional<std::string> reason = *owned.observer->reason->lock();
      return std::unexpected(
          EngineError::resource_limit("terminated by " + reason.value_or("KILL QUERY")));
    }
  }
  return {};
}

bool deadline_passed() { return t.deadline_ns && now_ns() > *t.deadline_ns; }

// Tests the deadline before the kill, as tick does, so both report the same error when both apply.
Result check_stop(const ParallelMeter& meter) {
  if (meter.deadline_ns && now_ns() > *meter.deadline_ns) {
    return std::unexpected(
        EngineError::resource_limit("statement timeout: exceeded storage.statement_timeout_secs"));
  }
  if (meter.observer && meter.observer->killed->load()) {
    std::optional<std::string> reason = *meter.observer->reason->lock();
    return std::unexpected(
        EngineError::resource_limit("terminated by " + reason.value_or("KILL QUERY")));
  }
  return {};
}

Result take_scan_slot() {
  const std::uint64_t max = SCAN_SLOTS_MAX.load();
  if (max == 0 || t.holds_scan_slot || t.shared_on) return {};
  std::uint64_t held = SCAN_SLOTS_HELD.load();
  while (held < max) {
    // A failed exchange reloads `held`, so the loop tests the cap again and concurrent takers
    // cannot push the count past `max`.
    if (SCAN_SLOTS_HELD.compare_exchange_weak(held, held + 1)) {
      t.holds_scan_slot = true;
      return {};
    }
  }
  SCAN_ADMISSION_REFUSALS.fetch_add(1);
  return std::unexpected(EngineError::resource_limit(
      "too many concurrent scans: retry shortly, or raise iwm.max_concurrent_scans"));
}

Result charge_bytes(std::uint64_t bytes) {
  if (bytes == 0 || t.byte_budget == 0) return {};
  std::uint64_t total;
  if (t.shared_on) {
    if (!owned.shared) return {};
    total = sat_add(owned.shared->bytes.fetch_add(bytes), bytes);
  } else {
    t.materialized = sat_add(t.materialized, bytes);
    total = t.materialized;
  }
  if (total > t.byte_budget) {
    return std::unexpected(EngineError::resource_limit(
        "scan result exceeded " + std::to_string(t.byte_budget) +
        " bytes materialized: add a LIMIT, narrow the projection/filter, or raise "
        "storage.scan_byte_budget"));
  }
  return {};
}

ParallelMeter fork() {
  ParallelMeter m;
  m.deadline_ns = t.deadline_ns;
  m.shared = std::make_shared<SharedCounters>();
  // Seeding with the caller's counts makes the shared totals include what was examined before the
  // fork.
  m.shared->rows = t.examined;
  m.shared->bytes = t.materialized;
  m.row_budget = t.budget;
  m.byte_budget = t.byte_budget;
  m.observer = owned.observer;
  m.retain_free = t.retain_free;
  return m;
}

// Overwrites the thread's limits, and the guard later clears them without restoring, so call it on
// a thread with no armed statement. Local counts start at zero because earlier rows are already in
// the shared counter.
WorkerArmed adopt(const ParallelMeter& m) {
  t.budget = m.row_budget;
  t.examined = 0;
  t.deadline_ns = m.deadline_ns;
  t.byte_budget = m.byte_budget;
  t.materialized = 0;
  t.retain_free = m.retain_free;
  t.flushed = 0;
  owned.shared = m.shared;
  t.shared_on = true;
  t.observed = m.observer.has_value();
  owned.observer = m.observer;
  return WorkerArmed();
}

WorkerArmed::~WorkerArmed() {
  // Pays in the rows counted since the last flush, so it must run before the counts and
  // `owned.shared` are cleared.
  if (t.flushed < t.examined && owned.shared) owned.shared->rows.fetch_add(t.examined - t.flushed);
  t.budget = 0;
  t.examined = 0;
  t.deadline_ns.reset();
  t.byte_budget = 0;
  t.materialized = 0;
  t.retain_free = false;
  t.flushed = 0;
  owned.shared.reset();
  t.shared_on = false;
  owned.observer.reset();
  t.observed = false;
}

namespace {
// Rows counted only for an observer start from zero with each outermost statement, so one
// statement's progress never carries into the next on the same thread.
bool counts_for_observer_only() {
  return !owned.observer && t.budget == 0 && t.byte_budget == 0 && !t.deadline_ns;
}
}  // namespace

Observed observe(StatementObserver observer) {
  // Must be asked before the new observer is stored, since the test is false once one is present.
  if (counts_for_observer_only()) t.examined = 0;
  std::optional<StatementObserver> previous = std::move(owned.observer);
  owned.observer = std::move(observer);
  t.observed = true;
  return Observed(std::move(previous));
}

Observed::~Observed() {
  // Restoring the outer observer first lets the test below tell a nested observation, whose rows
  // stay counted, from the outermost one.
  owned.observer = std::move(previous_);
  t.observed = owned.observer.has_value();
  if (counts_for_observer_only()) t.examined = 0;
}

void set_totals(std::uint64_t examined, std::uint64_t materialized) {
  t.examined = examined;
  t.materialized = materialized;
}

bool retain_free() { return t.retain_free; }
void set_retain_free(bool yes) { t.retain_free = yes; }
std::uint64_t examined() { return t.examined; }
std::uint64_t materialized() { return t.materialized; }
bool holds_scan_slot() { return t.holds_scan_slot; }

}  // namespace kvoril_engine::scan_meter
