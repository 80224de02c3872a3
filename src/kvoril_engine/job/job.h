#pragma once
// The job model every ticker shares: the host a run reaches storage, the procedure runner and the
// change-stream logs through, the outcome of one tick, the context a run's body sees, run ids and
// the two internal tables runs leave their traces in.
//
// Internal tables, one pair per database ("<database>" U+001F prefixed outside "default"):
//   _job_state  key (job)  one document per job: owner, lease_until, next_run, last_run,
//               last_status, failures, last_error, last_success, last_result, cursor, poison_id,
//               poison_attempts; no time to live
//   _job_runs   key (id)   one document per run; time to live from the job that created it
// Times and counts in those rows are read from Int and Timestamp values alike.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/result.h"
#include "kvoril_engine/proc/proc_host.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::job {

using kvoril_types::value::Document;
using kvoril_types::value::Value;
using result::QueryOutput;
template <class T>
using EResult = std::expected<T, EngineError>;
// (name, value) pairs a run's body sees, in order.
using Bindings = std::vector<std::pair<std::string, Value>>;

inline constexpr std::string_view kStateTable = "_job_state";
inline constexpr std::string_view kRunsTable = "_job_runs";

// What one tick of one job did.
struct Outcome {
  enum class Kind : std::uint8_t {
    Skipped,  // another node's lease runs, this node gave the job up, or it lost the race
    Idle,     // not due, just initialised, or no new events
    Held,     // the host holds runs back
    Ran,
  };
  Kind kind = Kind::Idle;
  // Ran only.
  bool failed = false;
  std::uint32_t missed = 0;  // due slots besides the first
  std::int64_t lag_ms = 0;   // tick time minus the scheduled time

  static Outcome skipped() { return Outcome{Kind::Skipped}; }
  static Outcome idle() { return Outcome{Kind::Idle}; }
  static Outcome held() { return Outcome{Kind::Held}; }
  static Outcome ran(bool failed, std::uint32_t missed, std::int64_t lag_ms) {
    return Outcome{Kind::Ran, failed, missed, lag_ms};
  }
  // Skipped, Idle, Held, or Ran { failed: false, missed: 0, lag_ms: 0 }.
  std::string debug_string() const;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What the host's call receives besides the definition.
struct RunContext {
  std::optional<std::int64_t> last_success;  // scheduled runs
  std::optional<Document> event;             // stream-driven runs
  std::optional<Value> previous_result;      // scheduled runs
  std::string job;                           // stored name; its database resolves names
  std::string run_id;
  std::int64_t scheduled_at = 0;

  // SCHEDULED_AT, CURRENT_RUN, LAST_SUCCESS, PREVIOUS_RESULT, and with an event NEW, OLD, EVENT
  // and OP (its fields doc, old, id and op).
  Bindings bindings() const;
};

// What a run reaches storage, the procedure runner and the stream logs through. A standalone
// server and a cluster member each bring their own.
class JobHost {
 public:
  // The state update of cas_state: the current row (none when missing) to the row to write, or
  // none to write nothing.
  using StateUpdate = std::function<std::optional<Document>(const std::optional<Document>&)>;

  virtual ~JobHost() = default;
  // Written as owner and node.
  virtual std::string node_id() = 0;
  // Whether this node is the preferred runner of the job (bare name).
  virtual bool prefers(std::string_view job) = 0;
  // True: hold runs back on this node now.
  virtual bool permit() = 0;
  virtual EResult<std::optional<Document>> read_state(std::string_view table,
                                                      std::string_view job) = 0;
  // Applies update to the job's row atomically: no other write of the row comes between the read
  // it sees and the write of its answer. True when a row was written.
  virtual EResult<bool> cas_state(std::string_view table, std::string_view job,
                                  const StateUpdate& update) = 0;
  // Writes the row under the key of its field id.
  virtual EResult<void> append(std::string_view table, Document row) = 0;
  // Runs the job's CALL as its definer, within its deadline and row budget, with the context's
  // bindings visible to the body.
  virtual EResult<std::pair<QueryOutput, proc::RunEffects>> call(const catalog::JobDef& def,
                                                                 const RunContext& context) = 0;
  // Up to `limit` events of the log in ascending id, after `after` when given.
  virtual EResult<std::vector<Document>> read_events(std::string_view log_table,
                                                     std::optional<std::string_view> after,
                                                     std::size_t limit) = 0;
};

// "<bare>-<time, 20 characters zero padded>-<node>".
std::string run_id(std::string_view bare, std::int64_t time_ms, std::string_view node);

// The job tables of a database.
std::string state_table_of(std::string_view database);
std::string runs_table_of(std::string_view database);

// The stored key of a job's state row: the encoding of [bare name].
std::vector<std::uint8_t> state_row_key(std::string_view bare);

}  // namespace kvoril_engine::job
