/*
 * Parses paths and parameters for the Prometheus-style HTTP routes and answers the few fixed ones.
 * A path may start with a database and table prefix, which is checked and cut off to leave the
 * plain API path and a scope. Query and form text is split into pairs first and decoded
 * afterwards, so an encoded separator stays part of its value.
 */
#include "kvoril_server/rest/prom.h"

#include <vector>

#include "base/text.h"

namespace kvoril_server::rest {
namespace {

using base::json::Value;

// Names are checked as they stand in the path, without decoding, so a percent sign refuses them.
// The \x1f that PromScope::make uses as a separator can't get through either.
bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes form encoding: a%2Bb+c becomes "a+b c". A percent sign without two hex digits after it
// is kept as it is, so "5%" stays "5%".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
      continue;
    }
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  // Escapes can produce bytes that aren't UTF-8. Such text is rebuilt code point by code point,
  // with next_code_point moving i forward.
  if (base::is_valid_utf8(out)) return out;
  std::string lossy;
  std::size_t i = 0;
  while (i < out.size()) base::append_utf8(lossy, base::next_code_point(out, i));
  return lossy;
}

PromScope PromScope::make(std::string database, std::optional<std::string> table) {
  PromScope s;
  s.table = table ? std::move(*table) : "metrics";
  s.custom_table = s.table != "metrics";
  // The default database leaves the table name bare; for database db1 and table cpu the parts are
  // joined with \x1f between them. This must run before database is moved from below.
  s.qualified = database == "default" ? s.table : database + "\x1f" + s.table;
  s.database = std::move(database);
  return s;
}

Value prom_error(std::string_view text) {
  Value v = Value::object();
  v.add_member("error", Value(text));
  v.add_member("status", Value("error"));
  return v;
}

// Without the /db/ prefix the path comes back unchanged with the default scope. For
// /db/prod/table/cpu/api/v1/query the database is prod, the table cpu and the remaining path
// /api/v1/query.
std::expected<std::pair<PromScope, std::string>, std::string> parse_scope(std::string_view path) {
  constexpr std::string_view kDb = "/db/", kTable = "table/";
  if (!path.starts_with(kDb)) return std::pair{PromScope::make("default", {}), std::string(path)};
  std::string_view after = path.substr(kDb.size());
  std::size_t slash = after.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected("expected /db/<database>/api/v1/\u2026");
  std::string_view db = after.substr(0, slash);
  if (!plain_name(db)) return std::unexpected("bad database name in /db/ prefix");
  std::optional<std::string> table_name;
  std::string_view rest = after.substr(slash + 1);
  if (rest.starts_with(kTable)) {
    std::string_view t = rest.substr(kTable.size());
    std::size_t end = t.find('/');
    if (end == std::string_view::npos)
      return std::unexpected("expected /table/<table>/api/v1/\u2026");
    std::string_view table = t.substr(0, end);
    if (!plain_name(table)) return std::unexpected("bad table name in /table/ prefix");
    table_name = std::string(table);
    rest = t.substr(end + 1);
  }
  // The slash was consumed when the prefix was cut off, so it's put back before the path is
  // compared.
  std::string remaining = "/" + std::string(rest);
  if (!remaining.starts_with("/api/v1/"))
    return std::unexpected("the /db/ prefix scopes only the Prometheus /api/v1/* endpoints");
  return std::pair{PromScope::make(std::string(db), std::move(table_name)), std::move(remaining)};
}

namespace {

// Keeps the order and any repeats. Empty pieces are skipped and a name without "=" gets an empty
// value: a=1&&b gives (a, 1) and (b, empty). Only the first "=" splits, so x=y=z has the value
// y=z.
std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_params(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : parse_pairs(text)) out[std::move(name)] = std::move(value);
  return out;
}

PromParams prom_params(std::string_view query, std::optional<std::string_view> body) {
  PromParams out;
  auto add = [&](std::string_view text) {
    for (auto& [name, value] : parse_pairs(text)) {
      // Erasing first lets the last value win, and since the body is added after the query, it
      // overrides it. "match[]" skips the erase because it may be given more than once.
      if (name != "match[]") out.erase(name);
      out.emplace(std::move(name), std::move(value));
    }
  };
  add(query);
  if (body) add(*body);
  return out;
}

std::pair<std::uint16_t, Value> api_answer(std::string_view remaining, bool version_disclosure) {
  if (remaining == "/api/v1/metadata") {
    Value v = Value::object();
    v.add_member("data", Value::object());
    v.add_member("status", Value("success"));
    return {200, v};
  }
  if (remaining == "/api/v1/status/buildinfo") {
    Value data = Value::object();
    data.add_member("application", Value("kvoril"));
    // The member is present either way, so clients find the same shape whether or not the version
    // is disclosed.
    data.add_member("version", Value(version_disclosure ? "0.196.8" : ""));
    Value v = Value::object();
    v.add_member("data", std::move(data));
    v.add_member("status", Value("success"));
    return {200, v};
  }
  return {404, prom_error("unknown api route")};
}

}  // namespace kvoril_server::rest
