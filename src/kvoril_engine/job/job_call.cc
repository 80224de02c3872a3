/*
 * Checks whether a job may run, runs its CALL text, and converts between log or run rows and the
 * forms storage and queries use. The rights check walks the catalog's call graph once to collect
 * what the job's definer needs and again to test each procedure against its own definer. A run
 * goes from text to a parsed, name-resolved tree, then to bound arguments, then to the procedure
 * host. Each step that can fail hands its error back to the caller, and no state is kept between
 * calls.
 */
#include "kvoril_engine/job/job_call.h"

#include <set>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/proc/interpreter.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::job {
namespace {
namespace ast = kvoril_sql::ast;
namespace names = kvoril_engine::names;
}  // namespace

std::optional<EngineError> footprint_refusal(std::string_view definer, const Footprint& footprint,
                                             const Allowed& allowed) {
  for (const auto& [privilege, table] : footprint) {
    if (allowed(privilege, table)) continue;
    return EngineError::constraint("job runs as '" + std::string(definer) + "', which lacks " +
                                   privilege + " on " + std::string(names::split(table).second));
  }
  return std::nullopt;
}

std::vector<ProcRights> procedure_rights(const catalog::Catalog& catalog, std::string_view name,
                                         std::string_view database) {
  std::vector<ProcRights> out;
  // Depth-first walk with an explicit stack, so a long call chain does not deepen the C++ stack.
  // If a calls b and c, and b also calls c, the result is a, b, c.
  std::vector<std::string> stack{names::qualify(database, name)};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string stored = std::move(stack.back());
    stack.pop_back();
    // A procedure can be on the stack several times. Skipping the repeats here also ends the walk
    // when procedures call each other in a circle.
    if (!visited.insert(stored).second) continue;
    auto it = catalog.procedures.find(stored);
    // A called procedure the catalog lacks adds nothing, and the walk goes on with the rest.
    if (it == catalog.procedures.end()) continue;
    out.push_back({stored, it->second.definer, it->second.footprint});
    const auto& calls = it->second.calls;
    // Pushed in reverse because the stack pops from its end: for calls b, c the push order is c,
    // b, and b is visited first.
    for (auto c = calls.rbegin(); c != calls.rend(); ++c) stack.push_back(*c);
  }
  return out;
}

std::optional<EngineError> definers_refusal(const std::vector<ProcRights>& rights,
                                            const AllowedAs& allowed) {
  for (const auto& proc : rights) {
    if (proc.definer.empty()) continue;
    for (const auto& [privilege, table] : proc.footprint) {
      if (allowed(proc.definer, privilege, table)) continue;
      return EngineError::constraint("procedure " +
                                     std::string(names::split(proc.procedure).second) +
                                     " runs as '" + proc.definer + "', which lacks " + privilege +
                                     " on " + std::string(names::split(table).second));
    }
  }
  return std::nullopt;
}

Footprint job_footprint(const catalog::Catalog& catalog, const catalog::JobDef& def) {
  Footprint out;
  if (def.stream) {
    // A stream that is not in the catalog contributes no pair, and the procedure's own pairs are
    // still collected.
    if (auto s = catalog.streams.find(*def.stream); s != catalog.streams.end()) {
      out.emplace_back("select", s->second.table);
    }
  }
  // Starts with the stream's pair, so a procedure that also selects from that table does not list
  // it twice.
  std::set<std::pair<std::string, std::string>> seen(out.begin(), out.end());
  const auto [database, name] = names::split(def.procedure);
  for (auto& proc : procedure_rights(catalog, name, database)) {
    for (auto& pair : proc.footprint) {
      // insert copies the pair into the set, so moving it into the result afterwards leaves the
      // set intact.
      if (seen.insert(pair).second) out.push_back(std::move(pair));
    }
  }
  return out;
}

std::optional<EngineError> job_refusal(const catalog::Catalog& catalog, const catalog::JobDef& def,
                                       const AllowedAs& allowed) {
  auto as_definer = [&](std::string_view privilege, std::string_view table) {
    return allowed(def.definer, privilege, table);
  };
  // The job's definer is tested first, so when both checks would refuse, the message names the job
  // and not a procedure.
  if (auto refused = footprint_refusal(def.definer, job_footprint(catalog, def), as_definer)) {
    return refused;
  }
  const auto [database, name] = names::split(def.procedure);
  return definers_refusal(procedure_rights(catalog, name, database), allowed);
}

EResult<std::pair<QueryOutput, proc::RunEffects>> run_call_text(std::string_view call_text,
                                                                std::string_view database,
                                                                const RunContext& context,
                                                                proc::ProcHost& host) {
  auto parsed = kvoril_sql::parser::parse(call_text);
  if (!parsed) return std::unexpected(EngineError::parse(std::move(parsed.error())));
  // Must come before call->name is used, since the host is given the resolved name.
  names::resolve_statement(*parsed, database);
  const auto* call = parsed->get_if<ast::Call>();
  if (call == nullptr) {
    return std::unexpected(EngineError::constraint("job " + context.job + " does not name a CALL"));
  }
  const Bindings bindings = context.bindings();
  // The parsed call is const, so the values are bound into a copy of its arguments.
  std::vector<ast::Expr> args = call->args;
  // Binding has to precede evaluation: it gives names such as SCHEDULED_AT their values inside the
  // arguments. The same bindings go to the body below.
  for (auto& arg : args) kvoril_sql::bind::mutate_expr(arg, bindings);
  std::vector<Value> values = KV_TRY(proc::eval_call_args(args, names::split(call->name).second));
  return proc::call_measured(call->name, std::move(values), host, bindings);
}

EResult<ast::Statement> events_query(std::string_view log_table,
                                     std::optional<std::string_view> after, std::size_t limit) {
  auto parsed = kvoril_sql::parser::parse("SELECT id, op, k, ts, doc, old FROM t ORDER BY id");
  if (!parsed) return std::unexpected(EngineError::parse(std::move(parsed.error())));
  // The text above is a fixed SELECT, so the pointer is used without a test.
  auto& select = *parsed->get_if<ast::Select>();
  // Already the stored name: resolving it again would split a name that holds a full stop.
  select.from = std::string(log_table);
  select.limit = limit;
  if (after) {
    select.after =
        std::vector<ast::Expr>{ast::Expr::literal(Value::from_string(std::string(*after)))};
  }
  return std::move(*parsed);
}

std::vector<std::uint8_t> run_row_key(const Document& run) {
  const Value* id = run.get("id");
  std::vector<std::uint8_t> key;
  Value::from_array({id != nullptr ? *id : Value::null()}).encode_into(key);
  return key;
}

std::vector<Document> rows_as_documents(const QueryOutput& output) {
  std::vector<Document> docs;
  const auto* rows = output.rows_value();
  if (rows == nullptr) return docs;
  for (const auto& row : rows->rows) {
    Document doc;
    // Stops at the shorter of the two: three columns and a row of two values give a document with
    // two fields.
    for (std::size_t i = 0; i < rows->columns.size() && i < row.size(); ++i) {
      doc.insert(rows->columns[i], row[i]);
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace kvoril_engine::job
