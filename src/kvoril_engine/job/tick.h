#pragma once
// One tick of one job: decides whether this node runs the job now, runs it at most once, records
// the run in _job_runs and moves the job's _job_state row on. A scheduled job runs its due slot; a
// stream-driven job runs its procedure once per new event of its stream's log, 256 at a time.
//
// Nodes exclude each other through a lease in the state row, taken and released by
// compare-and-set through the host. A lease its owner never releases expires and the slot (or
// the events) run again: every run happens at least once.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kvoril_engine/job/job.h"
#include "kvoril_engine/schedule/schedule.h"

namespace kvoril_engine::job {

inline constexpr std::int64_t kLeaseMs = 30000;
// A schedule that names no next time is retried this much later.
inline constexpr std::int64_t kNoNextRetryMs = 30000;
inline constexpr std::int64_t kMaxBackoffMs = 3600000;
inline constexpr std::size_t kEventBatch = 256;
inline constexpr std::int64_t kPoisonAttempts = 3;

// `job` is the stored name, `now` the tick time used throughout the tick.
EResult<Outcome> tick_job(JobHost& host, std::string_view job, const catalog::JobDef& def,
                          const schedule::Schedule& schedule, std::string_view state_table,
                          std::string_view runs_table, std::int64_t now);

// The lease a run takes, scheduled or stream-driven: it outlasts the deadline of one call, so no
// other node starts the same slot or the same events while the run may still be going.
std::int64_t run_lease_ms(const catalog::JobDef& def);

// What a run keeps of its output: the first row as a document, or {truncated, cap_bytes} when its
// encoding is longer than `cap`; none for a count or an empty row set.
std::optional<Value> result_of(const QueryOutput& output, std::uint64_t cap);

// The effects field of a run record: the 20 costliest statements, then one "+rest" entry.
Value effects_value(const std::vector<proc::StatementStat>& statements);

}  // namespace kvoril_engine::job
