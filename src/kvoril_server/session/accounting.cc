/*
 * Sorts a finished statement by its text and outcome and passes the result to the counters, the
 * slow-query log and the audit logs. account_statement ties this together: it takes the type from
 * the first word, an error class from the message text, and a transaction kind only for statements
 * typed as Tx. The classifiers keep no state between calls. auth_ddl_summary and elapsed_between
 * produce values of the kind a StatementRecord carries.
 */
#include "kvoril_server/session/accounting.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <variant>

#include "kvoril_sql/ast.h"

namespace kvoril_server::accounting {

namespace ast = kvoril_sql::ast;
namespace msg = kvoril_proto::message;

namespace {

// ASCII folding, as std::tolower does in the C locale the server runs in, without a call per
// character: every statement is classified.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Decodes one UTF-8 scalar at `pos`; an invalid byte decodes as itself, length 1.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  // The high bits of the lead byte give the sequence length; a stray continuation byte fits no
  // pattern and counts as length 1.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t n = b0 < 0x80             ? 1
                  : (b0 & 0xE0) == 0xC0 ? 2
                  : (b0 & 0xF0) == 0xE0 ? 3
                  : (b0 & 0xF8) == 0xF0 ? 4
                                        : 1;
  // A sequence cut off by the end of the text falls back to one byte, which keeps the loop below
  // in bounds.
  if (pos + n > s.size()) n = 1;
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return b0;
    }
    // Each continuation byte adds six bits. For C2 A0 the lead gives 2, and (2 << 6) | 0x20 is
    // 0xA0, the no-break space.
    c = (c << 6) | (b & 0x3F);
  }
  len = n;
  return c;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Progress is guaranteed because decode_at sets len to at least 1. " SELECT(1)" gives "SELECT";
// empty or blank text gives an empty view, which matches no keyword. The result points into sql
// and lives no longer than it.
std::string_view first_word(std::string_view sql) {
  std::size_t pos = 0, len = 0;
  while (pos < sql.size() && is_unicode_space(decode_at(sql, pos, len))) pos += len;
  const std::size_t start = pos;
  while (pos < sql.size()) {
    const char32_t c = decode_at(sql, pos, len);
    if (is_unicode_space(c) || c == '(') break;
    pos += len;
  }
  return sql.substr(start, pos - start);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 0x7F can be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string render_object(const ast::GrantObject& o) {
  using K = ast::GrantObject::Kind;
  switch (o.kind) {
    case K::Global:
      return "*";
    case K::Table:
      return o.name;
    case K::Database:
      return "DATABASE " + o.name;
    case K::MqttTopic:
      return "TOPIC '" + o.name + "'";
    case K::Procedure:
      return "PROCEDURE " + o.name;
  }
  // Reached only for a value outside the enumerators handled above.
  return o.name;
}

}  // namespace

StatementType classify_statement(std::string_view sql) {
  const std::string_view w = first_word(sql);
  if (iequals(w, "select")) return StatementType::Select;
  if (iequals(w, "insert")) return StatementType::Insert;
  if (iequals(w, "update")) return StatementType::Update;
  if (iequals(w, "delete")) return StatementType::Delete;
  if (iequals(w, "create") || iequals(w, "drop") || iequals(w, "alter")) return StatementType::Ddl;
  if (iequals(w, "begin") || iequals(w, "commit") || iequals(w, "rollback"))
    return StatementType::Tx;
  return StatementType::Other;
}

ErrorClass classify_error(std::string_view error_text) {
  struct Row {
    std::initializer_list<std::string_view> needles;
    ErrorClass cls;
  };
  // Row order decides when a message fits several rows: "permission denied: table not found" is
  // Permission, not Constraint. Needles must be lower case, since the text is folded before the
  // search. The space in "io " keeps words such as "version" from matching.
  static const std::array<Row, 5> kRows = {{
      {{"permission denied"}, ErrorClass::Permission},
      {{"quorum", "timeout", "timed out"}, ErrorClass::Timeout},
      {{"parse", "expected", "syntax", "unexpected"}, ErrorClass::Parse},
      {{"constraint", "primary key", "already exists", "does not exist", "not found"},
       ErrorClass::Constraint},
      {{"corrupt", "io ", "storage"}, ErrorClass::Storage},
  }};
  const std::string text = lower_ascii(error_text);
  for (const Row& row : kRows) {
    for (std::string_view n : row.needles) {
      if (text.find(n) != std::string::npos) return row.cls;
    }
  }
  return ErrorClass::Other;
}

// Splits at white space only, unlike classify_statement, which also stops at "(". "BEGIN(" is
// therefore typed Tx but has no kind here, so callers must handle an empty result.
std::optional<TxnKind> transaction_kind(std::string_view sql) {
  std::size_t pos = 0;
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (pos < sql.size() && is_space(sql[pos])) ++pos;
  std::size_t end = pos;
  while (end < sql.size() && !is_space(sql[end])) ++end;
  const std::string_view piece = sql.substr(pos, end - pos);
  if (iequals(piece, "begin")) return TxnKind::Begin;
  if (iequals(piece, "commit")) return TxnKind::Commit;
  if (iequals(piece, "rollback")) return TxnKind::Rollback;
  return std::nullopt;
}

std::optional<std::string> auth_ddl_summary(const ast::Statement& s) {
  using S = ast::Statement;
  // Other kinds leave here before any get_if is tried. A new user or role statement needs both a
  // case here and a branch below, or it yields no summary.
  switch (s.kind()) {
    case S::Kind::CreateUser:
    case S::Kind::AlterUser:
    case S::Kind::DropUser:
    case S::Kind::CreateRole:
    case S::Kind::DropRole:
    case S::Kind::Grant:
    case S::Kind::Revoke:
    case S::Kind::GrantRole:
    case S::Kind::RevokeRole:
      break;
    default:
      return std::nullopt;
  }
  if (auto* u = s.get_if<ast::CreateUser>()) return "CREATE USER " + u->name;
  if (auto* u = s.get_if<S::AlterUser>()) return "ALTER USER " + u->name + " PASSWORD";
  if (auto* u = s.get_if<S::DropUser>()) return "DROP USER " + u->name;
  if (auto* r = s.get_if<S::CreateRole>()) return "CREATE ROLE " + r->name;
  if (auto* r = s.get_if<S::DropRole>()) return "DROP ROLE " + r->name;
  if (auto* g = s.get_if<S::Grant>())
    return "GRANT " + g->privilege + " ON " + render_object(g->object) + " TO " + g->to;
  if (auto* r = s.get_if<S::Revoke>())
    return "REVOKE " + r->privilege + " ON " + render_object(r->object) + " FROM " + r->from;
  if (auto* g = s.get_if<S::GrantRole>()) return "GRANT ROLE " + g->role + " TO " + g->to;
  if (auto* r = s.get_if<S::RevokeRole>()) return "REVOKE ROLE " + r->role + " FROM " + r->from;
  return std::nullopt;
}

Elapsed elapsed_between(std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point now) {
  // Equal times also give zeros; past this point the difference is positive, so the casts to
  // unsigned are sound.
  if (now <= start) return {};
  const auto d = now - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  Elapsed e;
  e.seconds = std::chrono::duration<double>(d).count();
  // Truncates to whole milliseconds: 2.001999 s splits into 2 s and 1999000 ns, giving 2000 + 1 =
  // 2001.
  e.ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  return e;
}

void account_statement(metrics::HotMetrics& hot, slowlog::SlowLog& slow,
                       const audit::StatementAudit* audit, const StatementRecord& r) {
  // Comes before the early return below, so the gauge goes down on every call.
  hot.queries_in_flight().lower();
  const StatementType type = classify_statement(r.sql);
  hot.observe_statement(type, r.elapsed.seconds);

  std::optional<std::string_view> error;
  // With a null outcome only the type and the latency are counted.
  if (r.outcome != nullptr) {
    if (auto* rows = std::get_if<msg::Rows>(&r.outcome->body)) {
      const std::uint64_t n = rows->rows.size();
      hot.rows_returned().add(n);
      // Derived from the result's shape, not from the engine: 10 rows of 3 columns add 30, and a
      // result without columns counts as one per row.
      hot.rows_scanned().add(n * std::max<std::uint64_t>(rows->columns.size(), 1));
    } else if (auto* m = std::get_if<msg::Mutation>(&r.outcome->body)) {
      hot.rows_written().add(m->affected);
    } else if (auto* e = std::get_if<msg::Error>(&r.outcome->body)) {
      hot.query_errors(classify_error(e->message)).add(1);
      error = e->message;
    }
  }
  if (type == StatementType::Tx) {
    if (auto kind = transaction_kind(r.sql)) hot.transactions(*kind).add(1);
  }
  // The slow-query threshold lives in the audit object, so without it the slow-query counter and
  // ring are skipped as well.
  if (audit == nullptr) return;
  const std::uint64_t threshold = audit->slow_query_ms();
  // A threshold of 0 turns slow-query recording off; a statement that takes exactly the threshold
  // counts as slow.
  if (threshold >= 1 && r.elapsed.ms >= threshold) {
    hot.slow_queries().add(1);
    slow.record(audit::mask_sql(r.sql), r.elapsed.ms);
  }
  audit->record(r.sql, r.elapsed.ms, error, r.user, r.database, r.via);
  // The last argument is true when the outcome held no Error.
  if (r.auth_ddl) audit->log_auth_ddl(r.user, *r.auth_ddl, !error.has_value());
}

}  // namespace kvoril_server::accounting
