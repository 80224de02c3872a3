#pragma once
// How long a job ticker waits between passes: until the earliest next_run the pass left behind,
// no less than kMinPause and no more than kMaxPause, cut short when a job is created. A job whose
// next_run the pass found due and did not move (held back, skipped for another node's lease, a
// failed tick) does not shorten the wait: it is tried again at the old rhythm.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kvoril_engine/job/job.h"

namespace kvoril_engine::job {

inline constexpr std::chrono::milliseconds kMaxPause{5000};
inline constexpr std::chrono::milliseconds kMinPause{100};

// The pause before the next pass at wall time `now`, `earliest_due` being the earliest next_run
// the pass saw ahead of its ticks (none: no job has one).
std::chrono::milliseconds pause_before_next_pass(std::optional<std::int64_t> earliest_due,
                                                 std::int64_t now);

// Passes every call on to `inner` and keeps the job's next_run as the tick last read or wrote it.
// One is built per tick.
class DueWatch final : public JobHost {
 public:
  explicit DueWatch(JobHost& inner) : inner_(inner) {}

  // The next_run the row holds after the tick, when it lies after the tick's time `now`.
  std::optional<std::int64_t> due_after(std::int64_t now) const;

  std::string node_id() override { return inner_.node_id(); }
  bool prefers(std::string_view job) override { return inner_.prefers(job); }
  bool permit() override { return inner_.permit(); }
  EResult<std::optional<Document>> read_state(std::string_view table,
                                              std::string_view job) override;
  EResult<bool> cas_state(std::string_view table, std::string_view job,
                          const StateUpdate& update) override;
  EResult<void> append(std::string_view table, Document row) override {
    return inner_.append(table, std::move(row));
  }
  EResult<std::pair<QueryOutput, proc::RunEffects>> call(const catalog::JobDef& def,
                                                         const RunContext& context) override {
    return inner_.call(def, context);
  }
  EResult<std::vector<Document>> read_events(std::string_view log_table,
                                             std::optional<std::string_view> after,
                                             std::size_t limit) override {
    return inner_.read_events(log_table, after, limit);
  }

 private:
  void keep(const std::optional<Document>& row);

  JobHost& inner_;
  std::optional<std::int64_t> next_run_;
};

// Wakes every ticker of the process from its pause: a new job may be due before it would wake.
void wake_tickers();

// One ticker's view of the wake-ups: a wake before the watcher was made is not seen.
class TickerWake {
 public:
  TickerWake();
  // Waits up to `pause`; true when a wake came since the last wait (or since construction).
  bool wait_for(std::chrono::milliseconds pause);

 private:
  std::uint64_t seen_;
};

}  // namespace kvoril_engine::job
