/*
 * Turns values and result rows into text for SQL statements, CSV files and NDJSON files. SQL
 * literals are built recursively, so arrays and documents nest to whatever depth the value has,
 * with strings and floats going through their own helpers. The two row encoders treat null
 * differently: CSV leaves an empty cell to keep positions aligned, while NDJSON drops the member.
 * The functions share no state and can be called in any order.
 */
#include "kvorilsh/dump.h"

#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "kvoril_types/json.h"

namespace kvorilsh::dump {
namespace {

// Each single quote is doubled and all other bytes pass through unchanged, so it's becomes
// 'it''s'.
std::string sql_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Finite results have a decimal point or an exponent, so a whole number still reads as a float: 5
// gives 5.0. The digits are the shortest that convert back to the same double.
std::string float_literal(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  double mag = std::fabs(f);
  if (mag >= 1e16 || (mag != 0 && mag < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16".
    std::size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    std::size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + exp.substr(i);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string sql_literal(const Value& v) {
  using kvoril_types::value::Document;
  if (v.is_null()) return "NULL";
  if (auto* b = v.get_bool()) return *b ? "true" : "false";
  if (auto* i = v.get_int()) return std::to_string(*i);
  if (auto* t = v.get_timestamp()) return std::to_string(*t);
  if (auto* f = v.get_float()) return float_literal(*f);
  if (auto* s = v.get_string()) return sql_quoted(*s);
  if (v.get_decimal() || v.get_uuid()) return sql_quoted(v.to_string());
  // Bytes take the same bracketed form as an array of integers, so the text alone does not tell
  // the two apart.
  if (auto* bytes = v.get_bytes()) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(unsigned((*bytes)[i]));
    }
    return out + "]";
  }
  if (auto* a = v.get_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      out += sql_literal((*a)[i]);
    }
    return out + "]";
  }
  // Whatever no branch above has matched is taken to be a document, so a new kind of value needs
  // its own branch before this point.
  const Document& d = v.as_document();
  std::string out = "{";
  bool first = true;
  for (const auto& [k, fv] : d) {
    if (!first) out += ", ";
    first = false;
    out += sql_quoted(k) + ": " + sql_literal(fv);
  }
  return out + "}";
}

std::string csv_quote(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string to_csv(const std::vector<std::string>& columns, const Rows& rows) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    out += csv_quote(columns[i]);
  }
  out += '\n';
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      const Value& v = row[i];
      if (v.is_null()) continue;
      // Nested values are stored as JSON text in one cell. The commas and quotes inside it make
      // csv_quote wrap it: ["a",1] is written as "[""a"",1]".
      if (v.get_array() || v.get_document()) {
        out += csv_quote(base::json::to_string_compact(v));
      } else {
        out += csv_quote(v.to_string());
      }
    }
    out += '\n';
  }
  return out;
}

// Written through the value mapping's own JSON writer, so a number has the system's shortest text
// (1e23, not 9.999999999999999e+22).
std::string to_ndjson(const std::vector<std::string>& columns, const Rows& rows) {
  std::string out;
  for (const auto& row : rows) {
    // Names in ascending byte order; a later column of the same name wins.
    std::map<std::string_view, const Value*> members;
    // Only positions present in both the header and the row are written. The map holds views and
    // pointers into the arguments, which outlive it.
    std::size_t n = std::min(columns.size(), row.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (row[i].is_null()) continue;
      members.insert_or_assign(columns[i], &row[i]);
    }
    base::json::Writer w;
    w.begin_object();
    for (const auto& [name, v] : members) {
      w.key(name);
      kvoril_types::value::encode_json(w, *v);
    }
    w.end_object();
    out += w.take();
    out += '\n';
  }
  return out;
}

std::string cell_text(Value v) {
  // The parameter is this function's own copy, so its string can be moved out without touching the
  // caller's value.
  if (auto* s = v.get_string()) return std::move(*const_cast<std::string*>(s));
  return v.to_string();
}

std::string sanitize(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  return out;
}

}  // namespace kvorilsh::dump
