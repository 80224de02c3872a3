#pragma once
// Parallel folds: a table's key range cut into consecutive parts, each folded on its own scoped
// worker through the filtered row stream, the parts handed to the fold's own state. The calling
// thread waits for every worker; the first failure in chunk order is returned only after all of
// them have ended, and a worker that stopped on a violated invariant fails the call.
//
// Nothing runs in parallel inside an open session transaction (the fold must see its writes),
// for key, key-set, geo and index plans, on a machine of fewer than four processors unless
// storage.parallel_scan_threads asks for threads, or for a range estimated below twice
// parallel_min_bytes. KVORIL_PARSCAN_DEBUG (any value, looked up on every call) writes the gate
// and one line per successful chunk to standard error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

struct ParScanShape {
  std::optional<Bytes> lower;  // inclusive; absent: the table's start
  std::optional<Bytes> upper;  // exclusive; absent: the table's end
  bool exact = false;          // the range alone decides: no filter is evaluated
  bool lenient = false;        // never set: a row that does not decode fails every path alike
};

// Worker count: the setting when not 0; else half the processors, at most 4, and 1 when fewer
// than 2 are reported or the number is unknown.
std::uint64_t parallel_threads(std::uint64_t setting, std::optional<std::uint64_t> processors);

// The processors the machine reports, asked once; absent when unknown.
std::optional<std::uint64_t> processor_count();

// Runs work(w) for each w in [0, workers) on its own scoped worker sharing the calling statement's
// meter. The first failure in worker order is returned once every worker has ended; a worker
// stopped on a violated invariant fails the call as "<what> worker stopped: ...".
EResult<void> on_metered_workers(std::size_t workers, std::string_view what,
                                 const std::function<EResult<void>(std::size_t)>& work);

EResult<void> local_fold_rows_par(const Database& db, std::string_view table, const Expr* filter,
                                  const Projection* projection, ParFold& fold);

EResult<void> fold_rows_par_chunks(const Database& db, const Engine& engine, std::string_view table,
                                   const Expr* filter, const Projection* projection, ParFold& fold,
                                   const ParScanShape& shape, const std::vector<Bytes>& cuts);

}  // namespace kvoril_engine::exec
