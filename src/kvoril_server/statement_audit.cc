#include "kvoril_server/statement_audit.h"

namespace kvoril_server::audit {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string mask_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') {
      ++i;
      while (i < sql.size()) {
        if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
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
