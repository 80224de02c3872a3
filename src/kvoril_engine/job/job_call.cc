#include "kvoril_engine/job/job_call.h"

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

EResult<std::pair<QueryOutput, proc::RunEffects>> run_call_text(std::string_view call_text,
                                                                std::string_view database,
                                                                const RunContext& context,
                                                                proc::ProcHost& host) {
  auto parsed = kvoril_sql::parser::parse(call_text);
  if (!parsed) return std::unexpected(EngineError::parse(std::move(parsed.error())));
  names::resolve_statement(*parsed, database);
  const auto* call = parsed->get_if<ast::Call>();
  if (call == nullptr) {
    return std::unexpected(EngineError::constraint("job " + context.job + " does not name a CALL"));
  }
  const Bindings bindings = context.bindings();
  std::vector<ast::Expr> args = call->args;
  for (auto& arg : args) kvoril_sql::bind::mutate_expr(arg, bindings);
  std::vector<Value> values = KV_TRY(proc::eval_call_args(args, names::split(call->name).second));
  return proc::call_measured(call->name, std::move(values), host, bindings);
}

EResult<ast::Statement> events_query(std::string_view log_table,
                                     std::optional<std::string_view> after, std::size_t limit) {
  auto parsed = kvoril_sql::parser::parse("SELECT id, op, k, ts, doc, old FROM t ORDER BY id");
  if (!parsed) return std::unexpected(EngineError::parse(std::move(parsed.error())));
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
    for (std::size_t i = 0; i < rows->columns.size() && i < row.size(); ++i) {
      doc.insert(rows->columns[i], row[i]);
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace kvoril_engine::job
