#pragma once
// The session statement entry: the one place where a parsed statement of any front end becomes
// a result. In order: the memory, disk and transaction-surface gates, the privilege and
// read-only checks, the session-level statements, definer and pin rewriting, the overload gate,
// registration in the query registry, execution on the backend, outcome shaping and accounting.
// Answers before registration (gates, refusals, session-level statements) are neither counted
// nor logged.
//
// Standalone execution: statements of an open connection transaction (and BEGIN, COMMIT,
// ROLLBACK) take the write side of the Database lock with the transaction installed; other
// read-only statements take the read side; everything else the write side. Log commits are
// collected under the lock and synced after it is released.
//
// Cluster execution: every statement goes to the node's statement executor with the text as
// written (not the masked one the logs get) and the connection's cluster slot.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kvoril_cluster/exec/executor.h"
#include "kvoril_engine/exec/db/txn_journal.h"
#include "kvoril_proto/message.h"
#include "kvoril_server/context.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::shared {

using Response = kvoril_proto::message::Response;
using ParsedStatement = kvoril_sql::parser::PResult<kvoril_sql::ast::Statement>;

inline constexpr std::uint8_t kConsistencyUnset = 3;

// One binary connection's transaction state, kept between its statements.
struct ConnTxn {
  // The open standalone transaction, when there is one.
  std::optional<kvoril_engine::exec::TxnBuffer> local;
  // The slot lent to the cluster statement executor with every statement of the connection.
  kvoril_cluster::exec::ClusterTxn cluster;
};

// Whether a standalone statement drains the embedding queues after it: a client's statements
// do; the server's own bookkeeping of a connection must not make its client wait on the
// inference provider.
enum class EmbedDrain : std::uint8_t { After, Skip };

Response execute_session_statement_via(Context& ctx, std::string_view user, std::string& database,
                                       std::string sql, ParsedStatement statement,
                                       std::uint8_t consistency, std::string_view via,
                                       ConnTxn* txn, EmbedDrain drain = EmbedDrain::After);

// Parses the text and runs it without a connection transaction.
Response execute_session_via(Context& ctx, std::string_view user, std::string& database,
                             std::string_view sql, std::uint8_t consistency, std::string_view via);

// Runs server-internal SQL as `user` in a fresh "default" database (a USE has no lasting
// effect), via "internal".
Response execute_as(Context& ctx, std::string_view user, std::string_view sql,
                    EmbedDrain drain = EmbedDrain::After);

// As execute_as, with the `?` parameters of the text bound to `values` in the statement tree,
// so nothing a client or a peer chose becomes SQL text. A text that does not parse or bind is an
// error answer.
Response execute_bound_as(Context& ctx, std::string_view user, std::string_view sql,
                          const std::vector<kvoril_types::value::Value>& values,
                          EmbedDrain drain = EmbedDrain::After);

// As execute_bound_as, over a text parsed once by the caller, in `database` at `consistency`;
// `sql` is the text shown and logged for the statement.
Response execute_bound_parsed(Context& ctx, std::string_view user, std::string_view database,
                              std::string_view sql, const kvoril_sql::ast::Statement& parsed,
                              std::span<const kvoril_types::value::Value> values,
                              std::uint8_t consistency, EmbedDrain drain = EmbedDrain::After);

// Absolute paths of two or more components inside an error text become "<path>", keeping the
// quotes, brackets and punctuation around them.
std::string redact_paths(std::string_view text);

// The statement text that may be listed and logged: statements that carry a password, a
// verifier or a secret configuration value are replaced by a rendering without it.
std::string loggable_sql(const kvoril_sql::ast::Statement& statement, std::string sql);

// The same for a text that did not parse: everything after a PASSWORD or VERIFIER word, or after
// a configuration key that names a secret (auth.superuser_password, "x.api_key"), becomes
// "<redacted>"; string literals are passed over, so a quoted word triggers nothing.
std::string loggable_unparsed_sql(std::string_view sql);

}  // namespace kvoril_server::shared
