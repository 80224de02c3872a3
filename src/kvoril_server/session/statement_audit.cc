#include "kvoril_server/session/statement_audit.h"

namespace kvoril_server::audit {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::size_t skip_sql_string(std::string_view sql, std::size_t open) {
  std::size_t i = open + 1;
  while (i < sql.size()) {
    if (sql[i] != '\'') {
      ++i;
    } else if (i + 1 < sql.size() && sql[i + 1] == '\'') {
      i += 2;
    } else {
      return i + 1;
    }
  }
  return i;
}

std::string mask_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') {
      i = skip_sql_string(sql, i);
      out += '?';
    } else if (is_digit(c)) {
      while (i < sql.size() && (is_digit(sql[i]) || sql[i] == '.')) ++i;
      out += '?';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace kvoril_server::audit
