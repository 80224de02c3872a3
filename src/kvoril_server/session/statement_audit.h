#pragma once
// What the session entry hands to the audit, query, error and login logs after each statement,
// and the literal masking used wherever statement text is logged or listed.
//
// AuditSettings (audit.h) writes the logs behind StatementAudit; the context holds one behind its
// "audit settings" lock and replaces it whole when the observability settings change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvoril_server::audit {

class StatementAudit {
 public:
  virtual ~StatementAudit() = default;
  // 0: nothing is slow.
  virtual std::uint64_t slow_query_ms() const = 0;
  virtual void record(std::string_view sql, std::uint64_t elapsed_ms,
                      std::optional<std::string_view> error, std::string_view user,
                      std::string_view database, std::string_view via) const = 0;
  virtual void log_auth_ddl(std::string_view actor, std::string_view summary, bool ok) const = 0;
  // One login attempt; `role` is absent for failures.
  virtual void log_login(std::string_view /*user*/, std::optional<std::string_view> /*role*/,
                         bool /*success*/) const {}
  // Returns once every line recorded before the call is in its log.
  virtual void flush() const {}
};

// Carries the slow-query threshold and writes no log lines: the settings of a server whose log
// writers are not configured.
class ThresholdOnlyAudit final : public StatementAudit {
 public:
  explicit ThresholdOnlyAudit(std::uint64_t slow_query_ms) : slow_query_ms_(slow_query_ms) {}
  std::uint64_t slow_query_ms() const override { return slow_query_ms_; }
  void record(std::string_view, std::uint64_t, std::optional<std::string_view>, std::string_view,
              std::string_view, std::string_view) const override {}
  void log_auth_ddl(std::string_view, std::string_view, bool) const override {}

 private:
  std::uint64_t slow_query_ms_;
};

// Every string literal (doubled quotes stay inside it; an unterminated one runs to the end)
// becomes one "?", and every run of digits and full stops that starts with a digit becomes one
// "?", wherever it stands: SELECT * FROM t1 WHERE name = 'O''Brien' AND x > 3.5 gives
// SELECT * FROM t? WHERE name = ? AND x > ?.
std::string mask_sql(std::string_view sql);

// The position just past the SQL string literal whose opening quote is at `open`: doubled quotes
// stay inside, and an unterminated literal runs to the end.
std::size_t skip_sql_string(std::string_view sql, std::size_t open);

}  // namespace kvoril_server::audit
