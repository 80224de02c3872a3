#pragma once
// NodeJobHost: what the engine's job runner reaches on a cluster member. The job's state row is
// read at QUORUM and changed only by compare-and-set, its runs are appended at QUORUM, runs are
// held back while the member sheds or blocks writes, and the CALL runs as its definer through a
// NodeProcHost after the authorizer the server installed has passed every table it touches. The
// runner keeps the lease and the due times; the host only answers it. One is built per job per
// pass.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/job/job.h"

namespace kvoril_cluster::jobs {

namespace job = kvoril_engine::job;

class NodeJobHost final : public job::JobHost {
 public:
  NodeJobHost(std::string database, std::shared_ptr<node::Node> node)
      : database_(std::move(database)), node_(std::move(node)) {}

  std::string node_id() override { return node_->id(); }
  bool prefers(std::string_view job) override { return node_->is_primary_for_job(job); }
  // True (hold back) while the member sheds writes or its disk blocks them.
  bool permit() override;
  job::EResult<std::optional<job::Document>> read_state(std::string_view table,
                                                        std::string_view job) override;
  job::EResult<bool> cas_state(std::string_view table, std::string_view job,
                               const StateUpdate& update) override;
  job::EResult<void> append(std::string_view table, job::Document row) override;
  job::EResult<std::pair<job::QueryOutput, kvoril_engine::proc::RunEffects>> call(
      const kvoril_engine::catalog::JobDef& def, const job::RunContext& context) override;
  job::EResult<std::vector<job::Document>> read_events(std::string_view log_table,
                                                       std::optional<std::string_view> after,
                                                       std::size_t limit) override {
    return node_->stream_events_after(log_table, after, limit);
  }

 private:
  std::string database_;
  std::shared_ptr<node::Node> node_;
};

// Whether a member the ring does not prefer leaves the job's due slot alone this pass: a
// scheduled job stays with its preferred member until the slot has been due for as long as a
// run's lease, so another member takes it over only once that member has missed it (stopped, cut
// off). The member that ran it last keeps it from then on. The runner's lease and compare-and-set
// still decide who runs when two try.
bool leave_to_preferred(NodeJobHost& host, std::string_view job,
                        const kvoril_engine::catalog::JobDef& def, std::string_view state_table,
                        std::int64_t now);

// The late-run line of a pass, or none when the run was not late enough over enough ticks.
std::optional<std::string> late_run_line(std::string_view job, const job::Outcome& outcome);

}  // namespace kvoril_cluster::jobs
