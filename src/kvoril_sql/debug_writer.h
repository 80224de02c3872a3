#pragma once
// Building blocks of the structural debug forms of the syntax tree: a value prints as its kind
// name followed by the payload in parentheses, or by its named fields in braces; optional values
// print as Some(…) or None, lists as [a, b], pairs as (a, b), texts quoted and escaped.
// Internal to the component's sources.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_sql/box.h"
#include "kvoril_sql/debug_format.h"
#include "kvoril_types/value.h"

namespace kvoril_sql::debug {

inline void dbg(std::string& out, const std::string& s) { append_quoted(out, s); }
inline void dbg(std::string& out, bool b) { out += bool_text(b); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void dbg(std::string& out, T v) {
  out += std::to_string(v);
}
inline void dbg(std::string& out, const kvoril_types::value::Value& v) { out += v.debug_string(); }

template <class T>
  requires requires(const T& t, std::string& s) { t.append_debug(s); }
void dbg(std::string& out, const T& t) {
  t.append_debug(out);
}

template <class T>
void dbg(std::string& out, const Box<T>& b) {
  if (b) {
    dbg(out, *b);
  } else {
    out += "None";
  }
}

template <class T>
void dbg(std::string& out, const std::optional<T>& o) {
  if (!o) {
    out += "None";
    return;
  }
  out += "Some(";
  dbg(out, *o);
  out += ')';
}

template <class A, class B>
void dbg(std::string& out, const std::pair<A, B>& p) {
  out += '(';
  dbg(out, p.first);
  out += ", ";
  dbg(out, p.second);
  out += ')';
}

template <class T>
void dbg(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    dbg(out, v[i]);
  }
  out += ']';
}

// Name { a: …, b: … }
class Fields {
 public:
  Fields(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  template <class T>
  Fields& f(std::string_view name, const T& v) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    dbg(out_, v);
    return *this;
  }
  // A secret: shows whether it is present, never its text.
  Fields& secret(std::string_view name, const std::optional<std::string>& v) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += v ? ": Some(<redacted>)" : ": None";
    return *this;
  }
  Fields& secret(std::string_view name, const std::string&) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": <redacted>";
    return *this;
  }
  ~Fields() { out_ += " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Name(payload)
template <class T>
void tuple(std::string& out, std::string_view name, const T& v) {
  out += name;
  out += '(';
  dbg(out, v);
  out += ')';
}

}  // namespace kvoril_sql::debug
