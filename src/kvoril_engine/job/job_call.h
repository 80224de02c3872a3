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

// A procedure a call reaches, with the definer it was stored with and the pairs of its own
// statements (not those of the procedures it calls in turn).
struct ProcRights {
  std::string procedure;  // stored name
  std::string definer;
  Footprint footprint;
};
// Whether `user` may use the privilege (by name) on the stored table.
using AllowedAs =
    std::function<bool(std::string_view user, std::string_view privilege, std::string_view table)>;

// The procedure and every one it calls, directly or not, each once in the order first reached;
// empty when the procedure is unknown.
std::vector<ProcRights> procedure_rights(const catalog::Catalog& catalog, std::string_view name,
                                         std::string_view database);

// A procedure runs with no more than its definer's rights, whoever calls it: the first pair of a
// procedure that its definer may not use, as the constraint violation "procedure <bare name>
// runs as '<definer>', which lacks <privilege> on <bare table>". A definition stored without a
// definer (made inside the engine, never through a session) is left to its caller's check.
std::optional<EngineError> definers_refusal(const std::vector<ProcRights>& rights,
                                            const AllowedAs& allowed);

// What a job's definer must hold at every run: the footprint of the procedure it calls and, for
// a job fed by a stream, Select on the stream's table first, so a revoked read stops delivery.
Footprint job_footprint(const catalog::Catalog& catalog, const catalog::JobDef& def);

// The job's definer over its footprint, then each procedure's own definer; nothing when allowed.
std::optional<EngineError> job_refusal(const catalog::Catalog& catalog,
                                       const catalog::JobDef& def, const AllowedAs& allowed);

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
