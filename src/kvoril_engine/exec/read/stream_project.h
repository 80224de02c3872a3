#pragma once
// Streamed projection: a SELECT whose select list and ORDER BY name only top-level columns keeps,
// per row, just the projected values and the ORDER BY values, decoded straight from the stored
// bytes. Rows arrive through the one-pass raw collection (bounded or ordered reads) or through
// the parts of a parallel fold (StreamProjectFold), whose parts cover consecutive key ranges and
// are concatenated in part order, so their rows come in key order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/exec/read/row_blocks.h"

namespace kvoril_engine::exec {

struct StreamPlan {
  std::vector<std::string> needed;   // select-list columns, then ORDER BY columns, each once
  std::vector<std::size_t> project;  // per select item: its position in `needed`
  std::vector<std::size_t> keys;     // per ORDER BY key: its position in `needed`
  Projection projection;             // needed columns and the filter's top-level columns
};

// Absent when the statement does not stream: a `*` or non-column item, a dotted path, HAVING,
// an ORDER BY key that is not a top-level column, or a filter whose columns cannot be listed.
std::optional<StreamPlan> plan_stream_project(const Select& select);

struct StreamEntry {
  ValueRow order;
  std::uint64_t ordinal = 0;
  ValueRow values;
};

// The raw-row callback of the one-pass path: appends one entry per row to `out`.
RawCallback streaming_callback(const StreamPlan& plan, std::vector<StreamEntry>& out);

// One part's rows: the projected values of each, and its ORDER BY values when the plan has keys
// (else `order` stays empty).
struct StreamPartRows {
  std::vector<ValueRow> order;
  RowBlocks values;
};

class StreamProjectFold final : public ParFold {
 public:
  explicit StreamProjectFold(const StreamPlan& plan) : plan_(plan) {}
  std::unique_ptr<ParFoldPart> part(std::size_t index) override;
  bool retains() const override { return true; }

  const StreamPlan& plan() const { return plan_; }
  // Drops the rows when a stopped worker poisoned the lock.
  void deliver(std::size_t index, StreamPartRows rows);
  // The parts' rows in part order (after every worker has ended).
  std::vector<StreamEntry> combine();
  // The same without ORDER BY keys: the projected rows alone, in part order.
  std::vector<ValueRow> combine_values();

 private:
  // The parts' rows, sorted into part order.
  std::vector<std::pair<std::size_t, StreamPartRows>> take_parts();

  const StreamPlan& plan_;
  base::Mutex<std::vector<std::pair<std::size_t, StreamPartRows>>> results_{
      "projection fold parts"};
};

// Orders (unless already ordered), cuts to LIMIT + OFFSET, de-duplicates and names the entries.
PipeResult<ResultSet> finish_rows_streaming(const Select& select, bool already_ordered,
                                            std::vector<StreamEntry> entries);
// The same for a statement without ORDER BY, from its rows in order.
PipeResult<ResultSet> finish_rows_unordered(const Select& select, std::vector<ValueRow> rows);

}  // namespace kvoril_engine::exec
