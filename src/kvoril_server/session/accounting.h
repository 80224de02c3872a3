#pragma once
// Statement accounting: after the session entry has shaped a statement's outcome, it is counted
// once in the hot metrics (type, latency, error class, rows, transactions), offered to the
// slow-query ring and handed to the audit logs. Statements answered before registration (gates,
// refusals, session-level statements) never come here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvoril_proto/message.h"
#include "kvoril_server/observe/metrics.h"
#include "kvoril_server/observe/slowlog.h"
#include "kvoril_server/session/statement_audit.h"

namespace kvoril_sql::ast {
struct Statement;
}  // namespace kvoril_sql::ast

namespace kvoril_server::accounting {

using metrics::ErrorClass;
using metrics::StatementType;
using metrics::TxnKind;

// From the first word of the text: leading white space (any Unicode white space) is skipped and
// the word ends at white space or "(".
StatementType classify_statement(std::string_view sql);
// The first matching row wins: permission, timeout, parse, constraint, storage, other.
ErrorClass classify_error(std::string_view error_text);
// BEGIN, COMMIT or ROLLBACK as the first white-space separated piece, in any ASCII case.
std::optional<TxnKind> transaction_kind(std::string_view sql);

// The summary written to the login log for user and role statements; nothing for other kinds.
// Never includes a password or a verifier.
std::optional<std::string> auth_ddl_summary(const kvoril_sql::ast::Statement& statement);

// Duration in seconds and in whole milliseconds; zero when `now` reads earlier than `start`.
struct Elapsed {
  double seconds = 0;
  std::uint64_t ms = 0;
};
Elapsed elapsed_between(std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point now);

struct StatementRecord {
  std::string_view sql;  // after the entry's rewriting and redaction
  std::string_view user;
  std::string_view database;  // after a USE, the new one
  std::string_view via;
  const kvoril_proto::message::Response* outcome = nullptr;
  Elapsed elapsed;
  std::optional<std::string> auth_ddl;
};

// Lowers the in-flight gauge, then counts and logs the statement. `audit` may be null (its lock
// was not available): the metrics are still counted.
void account_statement(metrics::HotMetrics& hot, slowlog::SlowLog& slow,
                       const audit::StatementAudit* audit, const StatementRecord& record);

}  // namespace kvoril_server::accounting
