/*
 * Supplies the constructors, assignments and destructors of the procedure tree types and writes
 * those types out as debug text. The append_debug methods share one caller-owned string, to which
 * a node adds its own part; debug_string starts an empty string and hands it to the same code.
 * ProcStmt chooses its text by kind(), which is only the index of the held variant alternative, so
 * the order of Node's alternatives and the order of Kind's values must stay the same.
 */
#include "kvoril_sql/proc.h"

#include "kvoril_sql/debug_writer.h"

namespace kvoril_sql::ast {

using debug::dbg;
using debug::Fields;

CreateProcedure::CreateProcedure() = default;
CreateProcedure::CreateProcedure(const CreateProcedure&) = default;
CreateProcedure::CreateProcedure(CreateProcedure&&) noexcept = default;
CreateProcedure& CreateProcedure::operator=(const CreateProcedure&) = default;
CreateProcedure& CreateProcedure::operator=(CreateProcedure&&) noexcept = default;
CreateProcedure::~CreateProcedure() = default;

// Lists the parsed steps and the body_sql text side by side, so two procedures with equal steps
// but different body text give different output.
void CreateProcedure::append_debug(std::string& out) const {
  Fields(out, "CreateProcedure")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("params", params)
      .f("definer", definer)
      .f("body", body)
      .f("handlers", handlers)
      .f("body_sql", body_sql);
}

// The constructors are defined here because Block holds a vector of ExceptionHandler, which is
// only declared at the point where ProcStmt is defined. Naming the alternative with in_place_type
// fixes the kind explicitly, and the by-value argument is moved, not copied again.
ProcStmt::ProcStmt(Sql n) : node(std::in_place_type<Sql>, std::move(n)) {}
ProcStmt::ProcStmt(Declare n) : node(std::in_place_type<Declare>, std::move(n)) {}
ProcStmt::ProcStmt(DeclareCursor n) : node(std::in_place_type<DeclareCursor>, std::move(n)) {}
ProcStmt::ProcStmt(Set n) : node(std::in_place_type<Set>, std::move(n)) {}
ProcStmt::ProcStmt(SelectInto n) : node(std::in_place_type<SelectInto>, std::move(n)) {}
ProcStmt::ProcStmt(If n) : node(std::in_place_type<If>, std::move(n)) {}
ProcStmt::ProcStmt(While n) : node(std::in_place_type<While>, std::move(n)) {}
ProcStmt::ProcStmt(ForIn n) : node(std::in_place_type<ForIn>, std::move(n)) {}
ProcStmt::ProcStmt(Open n) : node(std::in_place_type<Open>, std::move(n)) {}
ProcStmt::ProcStmt(Fetch n) : node(std::in_place_type<Fetch>, std::move(n)) {}
ProcStmt::ProcStmt(Close n) : node(std::in_place_type<Close>, std::move(n)) {}
ProcStmt::ProcStmt(Leave n) : node(std::in_place_type<Leave>, std::move(n)) {}
ProcStmt::ProcStmt(Return n) : node(std::in_place_type<Return>, std::move(n)) {}
ProcStmt::ProcStmt(Block n) : node(std::in_place_type<Block>, std::move(n)) {}
ProcStmt::ProcStmt(const ProcStmt&) = default;
ProcStmt::ProcStmt(ProcStmt&&) noexcept = default;
// The source may be a step inside this very tree, as when an If is replaced by the first step of
// its own else_body. Copying it to a local first keeps the value alive while the old tree is
// destroyed, and if the copy throws, node is still unchanged.
ProcStmt& ProcStmt::operator=(const ProcStmt& o) {
  if (this != &o) {
    Node copy = o.node;
    node = std::move(copy);
  }
  return *this;
}
// Takes the source into a local for the same reason: replacing node directly could destroy a
// nested source while it is being moved from.
ProcStmt& ProcStmt::operator=(ProcStmt&& o) noexcept {
  if (this != &o) {
    Node taken = std::move(o.node);
    node = std::move(taken);
  }
  return *this;
}
ProcStmt::~ProcStmt() = default;

void ReturnValue::append_debug(std::string& out) const {
  // kind decides, not the contents: a Document without fields still prints as Document, and
  // whatever the unselected member holds is not shown.
  if (kind == Kind::Scalar) {
    debug::tuple(out, "Scalar", scalar);
  } else {
    debug::tuple(out, "Document", fields);
  }
}

void ExceptionHandler::append_debug(std::string& out) const {
  Fields(out, "ExceptionHandler").f("conditions", conditions).f("body", body);
}

void ProcStmt::append_debug(std::string& out) const {
  // If Kind and Node fall out of step, std::get throws std::bad_variant_access. There is no
  // default case, which lets a compiler warn when a new Kind is not handled here.
  switch (kind()) {
    case Kind::Sql:
      debug::tuple(out, "Sql", std::get<Sql>(node).statement);
      return;
    case Kind::Declare: {
      const auto& n = std::get<Declare>(node);
      Fields(out, "Declare").f("name", n.name).f("ty", n.ty).f("default", n.default_value);
      return;
    }
    case Kind::DeclareCursor: {
      const auto& n = std::get<DeclareCursor>(node);
      Fields(out, "DeclareCursor").f("name", n.name).f("select", n.select);
      return;
    }
    case Kind::Set: {
      const auto& n = std::get<Set>(node);
      Fields(out, "Set").f("name", n.name).f("value", n.value);
      return;
    }
    case Kind::SelectInto: {
      const auto& n = std::get<SelectInto>(node);
      Fields(out, "SelectInto").f("select", n.select).f("into", n.into);
      return;
    }
    case Kind::If: {
      const auto& n = std::get<If>(node);
      Fields(out, "If").f("branches", n.branches).f("else_body", n.else_body);
      return;
    }
    case Kind::While: {
      const auto& n = std::get<While>(node);
      Fields(out, "While").f("cond", n.cond).f("body", n.body);
      return;
    }
    case Kind::ForIn: {
      const auto& n = std::get<ForIn>(node);
      Fields(out, "ForIn").f("var", n.var).f("select", n.select).f("body", n.body);
      return;
    }
    case Kind::Open:
      Fields(out, "Open").f("cursor", std::get<Open>(node).cursor);
      return;
    case Kind::Fetch: {
      const auto& n = std::get<Fetch>(node);
      Fields(out, "Fetch").f("cursor", n.cursor).f("into", n.into);
      return;
    }
    case Kind::Close:
      Fields(out, "Close").f("cursor", std::get<Close>(node).cursor);
      return;
    case Kind::Leave:
      // Leave carries no data, so the bare word is written with no field list.
      out += "Leave";
      return;
    case Kind::Return:
      Fields(out, "Return").f("value", std::get<Return>(node).value);
      return;
    case Kind::Block: {
      const auto& n = std::get<Block>(node);
      Fields(out, "Block").f("body", n.body).f("handlers", n.handlers);
      return;
    }
  }
}

std::string ProcStmt::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace kvoril_sql::ast
