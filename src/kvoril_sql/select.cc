/*
 * Renders a query's syntax tree as text by recursive appending. Each node's append_debug adds its
 * own name and fields to the caller's string, so nested nodes share one buffer and nothing already
 * in it is cleared. Select::debug_string starts that walk with an empty string.
 */
#include "kvoril_sql/select.h"

#include "kvoril_sql/debug_writer.h"

namespace kvoril_sql::ast {

using debug::dbg;
using debug::Fields;

// Defined here rather than in the class because Select holds a vector of SetOp, which is still
// incomplete there: SetOp itself contains a Select by value.
Select::Select() = default;
Select::Select(const Select&) = default;
Select::Select(Select&&) noexcept = default;
Select& Select::operator=(const Select&) = default;
Select& Select::operator=(Select&&) noexcept = default;
Select::~Select() = default;

std::string_view debug_string(JoinKind k) {
  switch (k) {
    case JoinKind::Inner: return "Inner";
    case JoinKind::Left: return "Left";
    case JoinKind::Right: return "Right";
    case JoinKind::Cross: return "Cross";
  }
  // Reached only by a value outside the four enumerators.
  return "";
}

void SelectItem::append_debug(std::string& out) const {
  // A wildcard leaves expr and alias at their defaults, so they are not printed.
  if (kind == Kind::Wildcard) {
    out += "Wildcard";
    return;
  }
  Fields(out, "Expr").f("expr", expr).f("alias", alias);
}

namespace {
// Gives the enum an append_debug member like the nodes have; the name is appended bare, without
// quotes.
struct JoinKindDbg {
  JoinKind k;
  void append_debug(std::string& out) const { out += debug_string(k); }
};
}  // namespace

void Join::append_debug(std::string& out) const {
  Fields(out, "Join").f("kind", JoinKindDbg{kind}).f("table", table).f("alias", alias).f("on", on);
}

void OrderKey::append_debug(std::string& out) const {
  Fields(out, "OrderKey").f("expr", expr).f("descending", descending);
}

void Nearest::append_debug(std::string& out) const {
  Fields(out, "Nearest").f("path", path).f("query", query).f("k", k);
}

void Rrf::append_debug(std::string& out) const { Fields(out, "Rrf").f("constant", constant); }

void Rerank::append_debug(std::string& out) const {
  Fields(out, "Rerank").f("column", column).f("model", model).f("query", query).f("top", top);
}

void GroupTopK::append_debug(std::string& out) const {
  Fields(out, "GroupTopK").f("k", k).f("by", by).f("ascending", ascending);
}

void SetOp::append_debug(std::string& out) const {
  // Recurses through Select::append_debug, so a branch prints its own set_ops nested inside it.
  Fields(out, "SetOp").f("all", all).f("select", select);
}

void Select::append_debug(std::string& out) const {
  // A field missing from this chain makes two differing queries print alike, which matters
  // wherever trees are compared by their debug text.
  Fields(out, "Select")
      .f("distinct", distinct)
      .f("nearest", nearest)
      .f("rrf", rrf)
      .f("rerank", rerank)
      .f("items", items)
      .f("from", from)
      .f("from_alias", from_alias)
      .f("joins", joins)
      .f("filter", filter)
      .f("group_by", group_by)
      .f("group_top", group_top)
      .f("having", having)
      .f("set_ops", set_ops)
      .f("order_by", order_by)
      .f("limit", limit)
      .f("offset", offset)
      .f("after", after)
      .f("limit_param", limit_param)
      .f("offset_param", offset_param);
}

std::string Select::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace kvoril_sql::ast
