#pragma once
// Streamed GROUP BY: an aggregating SELECT over one table answered without gathering its rows.
// Each matching row is folded into the states of its group as it streams past; a group keeps its
// key, its states and its first row (restricted to the columns the statement reads).
//
// Two forms share one group table and one finishing step. The parallel form (StreamGroupFold)
// runs over raw rows on the workers of a parallel fold when every GROUP BY item and every
// aggregate argument is a top-level column; it reads those fields straight from the stored
// bytes. The sequential form folds decoded documents on the calling thread.
//
// Group keys are the value-codec encoding of the Array of GROUP BY values, a missing column
// counting as NULL, exactly as the gathered GROUP BY keys its groups; a statement without
// GROUP BY has one group with the empty key, which exists even when no row matches. Groups come
// out in order of first appearance in key order unless ORDER BY reorders them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/read/agg_state.h"
#include "kvoril_engine/exec/read/pipeline.h"

namespace kvoril_engine::exec {

struct GroupState {
  std::vector<AggState> states;
  Document doc;
  bool has_doc = false;
};

// A quick hash of short keys: 8-byte words multiplied and folded.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return hash(s); }
  static std::uint64_t hash(std::string_view key);
};

struct GroupTable {
  std::unordered_map<std::string, GroupState, KeyHash, std::equal_to<>> map;
  std::vector<std::string> keys;  // first-appearance order
};

// What a streamable statement folds, derived once per statement.
struct GroupPlan {
  AggTemplate calls;
  Projection projection;  // the columns representative rows keep
  bool no_group_by = false;
  // The parallel form: set when every GROUP BY item and aggregate argument is a plain column.
  bool parallel = false;
  std::vector<std::string> group_columns;
  std::vector<std::string> arg_columns;               // distinct, in order of first use
  std::vector<std::optional<std::size_t>> arg_specs;  // per call: its arg column, or `*`

  std::vector<AggState> initial_states() const;
  // A table holding the empty-key group of a statement without GROUP BY.
  GroupTable empty_table() const;
};

// Absent when the statement cannot stream: a TOP … BY clause, a `*` item, a join or UNION, or an
// aggregate that cannot be folded.
std::optional<GroupPlan> plan_stream_group(const Select& select);

class StreamGroupFold final : public ParFold {
 public:
  explicit StreamGroupFold(const GroupPlan& plan) : plan_(plan) {}
  std::unique_ptr<ParFoldPart> part(std::size_t index) override;

  // The parts' tables merged into `into` in part order (after every worker has ended).
  void merge_into(GroupTable& into);

  const GroupPlan& plan() const { return plan_; }
  void deliver(std::size_t index, GroupTable table);

 private:
  const GroupPlan& plan_;
  base::Mutex<std::vector<std::pair<std::size_t, GroupTable>>> results_{"group fold parts"};
};

// Folds one decoded row into the table: the callback of the sequential form.
PipeResult<void> fold_group_document(const Select& select, const GroupPlan& plan, GroupTable& table,
                                     Document row);

// HAVING, the select list and ORDER BY over each group, then ordering, DISTINCT, OFFSET and LIMIT.
PipeResult<ResultSet> finish_groups(const Select& select, const GroupPlan& plan, GroupTable table);

// The whole streamed GROUP BY of a statement through the cluster.
PipeResult<ResultSet> run_stream_group(const Select& select, Cluster& cluster,
                                       const GroupPlan& plan);

}  // namespace kvoril_engine::exec
