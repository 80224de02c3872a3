/*
 * Works out how long a ticker sleeps and lets other threads cut that sleep short. DueWatch sits
 * between a tick and its host and remembers the row's next_run, pause_before_next_pass turns a due
 * time into a bounded pause, and TickerWake sleeps on a process-wide generation counter that
 * wake_tickers raises.
 */
#include "kvoril_engine/job/ticker_pause.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kvoril_engine::job {
namespace {

std::optional<std::int64_t> next_run_of(const Document& row) {
  const Value* v = row.get("next_run");
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->get_int()) return *i;
  if (const auto* t = v->get_timestamp()) return *t;
  return std::nullopt;
}

struct Wakes {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;
};

Wakes& wakes() {
  static Wakes* w = new Wakes();  // never destroyed: detached tickers wait on it to the end
  return *w;
}

}  // namespace

std::chrono::milliseconds pause_before_next_pass(std::optional<std::int64_t> earliest_due,
                                                 std::int64_t now) {
  if (!earliest_due) return kMaxPause;
  // Compared before subtracting: a due time far ahead must not overflow.
  if (*earliest_due - kMaxPause.count() >= now) return kMaxPause;
  // A due time at or before now gives a zero or negative difference, which is raised to the
  // minimum. With now at 1000, due 1050 gives 100 ms and due 4000 gives 3000 ms.
  return std::clamp(std::chrono::milliseconds(*earliest_due - now), kMinPause, kMaxPause);
}

std::optional<std::int64_t> DueWatch::due_after(std::int64_t now) const {
  if (next_run_ && *next_run_ > now) return next_run_;
  return std::nullopt;
}

void DueWatch::keep(const std::optional<Document>& row) {
  next_run_ = row ? next_run_of(*row) : std::nullopt;
}

EResult<std::optional<Document>> DueWatch::read_state(std::string_view table,
                                                      std::string_view job) {
  auto row = inner_.read_state(table, job);
  if (row) keep(*row);
  return row;
}

EResult<bool> DueWatch::cas_state(std::string_view table, std::string_view job,
                                  const StateUpdate& update) {
  // The answer of the last application is what the row holds: a host may apply it again after
  // losing a race.
  std::optional<Document> after;
  auto wrote = inner_.cas_state(table, job, [&](const std::optional<Document>& current) {
    std::optional<Document> next = update(current);
    after = next ? next : current;
    return next;
  });
  // Tests that the call succeeded, not the bool it carries. A failed call leaves the earlier
  // next_run_ in place.
  if (wrote) keep(after);
  return wrote;
}

void wake_tickers() {
  Wakes& w = wakes();
  {
    std::lock_guard lock(w.mu);
    // Raised under the lock, so a ticker between its check and its sleep cannot miss the change.
    ++w.generation;
  }
  w.cv.notify_all();
}

TickerWake::TickerWake() {
  Wakes& w = wakes();
  std::lock_guard lock(w.mu);
  seen_ = w.generation;
}

bool TickerWake::wait_for(std::chrono::milliseconds pause) {
  Wakes& w = wakes();
  std::unique_lock lock(w.mu);
  // Returns at once if the counter has already moved: seen_ 3 against generation 5 counts as one
  // wake, not two.
  const bool woken = w.cv.wait_for(lock, pause, [&] { return w.generation != seen_; });
  seen_ = w.generation;
  return woken;
}

}  // namespace kvoril_engine::job
