#pragma once
// What every job host does the same way, whichever storage it reaches: the definer's privilege
// check over a procedure's footprint, the run of a job's CALL text through a procedure host, and
// the change-stream log read, built as a statement tree so that no table name ever becomes SQL
// text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/job/job.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::job {

// (privilege name, stored table name) pairs a procedure's statements need, nested CALLs included.
using Footprint = std::vector<std::pair<std::string, std::string>>;
// Whether the definer may use the privilege (by name) on the stored table.
using Allowed = std::function<bool(std::string_view privilege, std::string_view table)>;

// The first pair `allowed` refuses, as the constraint violation "job runs as '<definer>', which
// lacks <privilege> on <bare table>"; nothing when every pair is allowed.
std::optional<EngineError> footprint_refusal(std::string_view definer, const Footprint& footprint,
                                             const Allowed& allowed);

// Parses the CALL text, resolves it in `database`, binds the context's values into its arguments
// and calls the procedure measured through `host`. Text that is not a CALL is the constraint
// violation "job <context.job> does not name a CALL".
EResult<std::pair<QueryOutput, proc::RunEffects>> run_call_text(std::string_view call_text,
                                                                std::string_view database,
                                                                const RunContext& context,
                                                                proc::ProcHost& host);

// SELECT id, op, k, ts, doc, old FROM <log table> ORDER BY id LIMIT <limit> [AFTER (<after>)],
// the stored name set in the tree as it is.
EResult<kvoril_sql::ast::Statement> events_query(std::string_view log_table,
                                                 std::optional<std::string_view> after,
                                                 std::size_t limit);

// The stored key of a run row: the encoding of [its id field], [NULL] without one.
std::vector<std::uint8_t> run_row_key(const Document& run);

// Each row as a document of its columns in column order; empty for output that is not rows.
std::vector<Document> rows_as_documents(const QueryOutput& output);

}  // namespace kvoril_engine::job
