/*
 * Runs stored procedure bodies. call_measured looks the procedure up through the host;
 * execute_body_measured then binds the arguments, parses the body or takes it from the call's
 * cache, and walks its steps with a Run. Variables live in Env's stack of scopes and are
 * substituted into a copy of each statement before it goes to the host, while a CALL starts a
 * deeper Run that shares the host, effects and cache. Steps report how to continue as a Flow, and
 * errors travel outwards until a block's handler takes them.
 */
#include "kvoril_engine/proc/interpreter.h"

#include <algorithm>
#include <chrono>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::proc {
namespace {

using ast::ProcStmt;
using ast::Statement;
using kvoril_types::value::Document;
using kvoril_types::value::ValueType;
using SKind = Statement::Kind;

std::string_view local_part(std::string_view stored) { return names::split(stored).second; }

// The condition an EXCEPTION handler names for an error; none for errors no handler may catch.
std::optional<std::string_view> condition_of(EngineError::Kind kind) {
  using K = EngineError::Kind;
  switch (kind) {
    case K::Parse:
    case K::Unsupported:
      return "unsupported";
    case K::TableNotFound:
    case K::IndexNotFound:
    case K::DatabaseNotFound:
      return "not_found";
    case K::TableExists:
    case K::IndexExists:
    case K::DatabaseExists:
    case K::Constraint:
    case K::Timeseries:
      return "constraint";
    case K::UniqueViolation:
      return "unique_violation";
    case K::Type:
      return "type_error";
    case K::Storage:
    case K::Io:
    case K::ResourceLimit:
    case K::Cluster:
      return std::nullopt;
  }
  return std::nullopt;
}

// The first column reference of an argument, not looking into aggregate calls.
const std::string* first_column_ref(const ast::Expr& e) {
  if (const auto* c = e.get_if<ast::Expr::Column>()) return &c->name;
  if (e.kind() == ast::Expr::Kind::Aggregate) return nullptr;
  const std::string* found = nullptr;
  kvoril_sql::bind::for_each_child(e, [&](const ast::Expr& child) {
    if (found == nullptr) found = first_column_ref(child);
  });
  return found;
}

EResult<void> resolve_sql(Statement& st, std::string_view local, std::string_view database) {
  // The kind is checked when the body is parsed, so a forbidden statement refuses the whole
  // procedure before its first step runs, even in a branch that would not be taken.
  if (auto violation = body_statement_violation(st.kind())) {
    return std::unexpected(
        EngineError::unsupported("procedure " + std::string(local) + ": " + *violation));
  }
  names::resolve_statement(st, database);
  return {};
}

void resolve_query(ast::Select& query, std::string_view database) {
  // resolve_statement works on a Statement, so the query is wrapped for the call and moved back
  // out. This relies on name resolution leaving the statement a Select.
  Statement st{std::move(query)};
  names::resolve_statement(st, database);
  query = std::move(*st.get_if<ast::Select>());
}

EResult<void> resolve_steps(std::vector<ProcStmt>& steps, std::string_view local,
                            std::string_view database);

EResult<void> resolve_step(ProcStmt& s, std::string_view local, std::string_view database) {
  if (auto* n = s.get_if<ProcStmt::Sql>()) return resolve_sql(n->statement, local, database);
  if (auto* n = s.get_if<ProcStmt::DeclareCursor>()) resolve_query(*n->select, database);
  if (auto* n = s.get_if<ProcStmt::SelectInto>()) resolve_query(*n->select, database);
  if (auto* n = s.get_if<ProcStmt::ForIn>()) {
    resolve_query(*n->select, database);
    return resolve_steps(n->body, local, database);
  }
  if (auto* n = s.get_if<ProcStmt::If>()) {
    for (auto& branch : n->branches) KV_TRY(resolve_steps(branch.second, local, database));
    return resolve_steps(n->else_body, local, database);
  }
  if (auto* n = s.get_if<ProcStmt::While>()) return resolve_steps(n->body, local, database);
  if (auto* n = s.get_if<ProcStmt::Block>()) {
    KV_TRY(resolve_steps(n->body, local, database));
    for (auto& h : n->handlers) KV_TRY(resolve_steps(h.body, local, database));
  }
  return {};
}

EResult<void> resolve_steps(std::vector<ProcStmt>& steps, std::string_view local,
                            std::string_view database) {
  for (auto& s : steps) KV_TRY(resolve_step(s, local, database));
  return {};
}

// Lists statements in body order, with null holding the place of a query that is not timed. For
// INSERT, SELECT INTO, UPDATE the list is insert, null, update, so the update's statistics go in
// the third entry. The pointers reach into steps, which must stay alive and unmoved while the list
// is used.
void collect_measured(const std::vector<ProcStmt>& steps, std::vector<const Statement*>& out) {
  for (const ProcStmt& s : steps) {
    switch (s.kind()) {
      case ProcStmt::Kind::Sql:
        out.push_back(&s.get_if<ProcStmt::Sql>()->statement);
        break;
      case ProcStmt::Kind::DeclareCursor:
      case ProcStmt::Kind::SelectInto:
      case ProcStmt::Kind::ForIn:
        out.push_back(nullptr);
        break;
      default:
        break;
    }
    s.for_each_nested_body(
        [&](const std::vector<ProcStmt>& inner) { collect_measured(inner, out); });
  }
}

std::uint64_t rows_of(const EResult<QueryOutput>& out) {
  if (!out) return 0;
  if (const auto* rs = out->rows_value()) return rs->rows.size();
  if (const auto* n = out->affected_value()) return *n;
  return 0;
}

QueryOutput one_row(std::vector<std::string> columns, std::vector<Value> row) {
  result::ResultSet rs;
  rs.columns = std::move(columns);
  rs.rows.push_back(std::move(row));
  return QueryOutput::rows(std::move(rs));
}

}  // namespace

std::optional<std::string> body_statement_violation(Statement::Kind kind) {
  switch (kind) {
    case SKind::Call:
    case SKind::Select:
    case SKind::Insert:
    case SKind::Update:
    case SKind::Delete:
      return std::nullopt;
    case SKind::Begin:
    case SKind::BeginAtomic:
    case SKind::Commit:
    case SKind::Rollback:
      return "a procedure body cannot open or end a transaction \xE2\x80\x94 run the CALL inside "
             "BEGIN ATOMIC PARTITION instead";
    default:
      return "a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no DDL, no session "
             "control)";
  }
}

const std::string* write_target(const Statement& st) {
  if (const auto* i = st.get_if<ast::Insert>()) return &i->table;
  if (const auto* u = st.get_if<ast::Update>()) return &u->table;
  if (const auto* d = st.get_if<ast::Delete>()) return &d->table;
  return nullptr;
}

// ---- Env ----

EResult<void> Env::declare(std::string name, Value value) {
  Bindings& scope = scopes_.back();
  // Only the innermost scope is searched, so a nested block may shadow an outer variable but not
  // declare one twice.
  for (const auto& [n, v] : scope) {
    if (n == name) {
      return std::unexpected(
          EngineError::constraint("'" + name + "' is already declared in this block"));
    }
  }
  scope.emplace_back(std::move(name), std::move(value));
  return {};
}

// Assigns to the nearest declaration, from the innermost scope outwards, and does not create a
// variable. With x in two scopes, the inner one changes and the outer keeps its value.
EResult<void> Env::set(std::string_view name, Value value) {
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    for (auto& [n, v] : *scope) {
      if (n == name) {
        v = std::move(value);
        return {};
      }
    }
  }
  return std::unexpected(EngineError::constraint(
      "'" + std::string(name) + "' is not declared \xE2\x80\x94 DECLARE it, or is it a typo?"));
}

// Flattens the scopes innermost first and keeps the first entry per name, which is how shadowing
// reaches substitution: with x = 1 outside and x = 2 inside, the result holds only x = 2.
Bindings Env::bindings() const {
  Bindings out;
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    for (const auto& [n, v] : *scope) {
      const bool taken =
          std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == n; });
      if (!taken) out.emplace_back(n, v);
    }
  }
  return out;
}

EResult<Cursor*> Env::cursor_mut(std::string_view name) {
  for (auto& [n, c] : cursors_) {
    if (n == name) return &c;
  }
  return std::unexpected(
      EngineError::constraint("cursor '" + std::string(name) + "' is not declared"));
}

// ---- Run ----

Run::Run(Env env, Bindings context, std::vector<const Statement*> measured, ProcHost& host,
         RunEffects& effects, BodyCache& cache, std::uint64_t depth)
    : env_(std::move(env)),
      context_(std::move(context)),
      measured_(std::move(measured)),
      host_(host),
      effects_(effects),
      cache_(cache),
      depth_(depth),
      stats_base_(effects.statements.size()) {
  // The invocation's entries are taken before any of its statements runs, so a nested CALL
  // among them starts its own entries after these instead of sharing them.
  auto& stats = effects_.statements;
  // Entries are numbered from 1 across the whole call tree. If 3 exist already and this body lists
  // 2 statements, stats_base_ is 3 and the new entries are numbers 4 and 5, starting at zero.
  while (stats.size() < stats_base_ + measured_.size()) {
    stats.push_back(StatementStat{stats.size() + 1, 0, 0, 0});
  }
}

// Runs the steps in a scope of their own and pops it on both paths. On failure the handler runs
// before the pop, in the failed block's scope. An error raised by the handler itself goes
// outwards; this block's handlers are not tried again.
EResult<Flow> Run::block(const std::vector<ProcStmt>& steps,
                         std::span<const ast::ExceptionHandler> handlers) {
  env_.push_scope();
  ++block_depth_;
  auto flow = this->steps(steps);
  --block_depth_;
  if (flow) {
    env_.pop_scope();
    return flow;
  }
  auto handled = handle(flow.error(), handlers);
  env_.pop_scope();
  return handled;
}

EResult<Flow> Run::handle(const EngineError& err, std::span<const ast::ExceptionHandler> handlers) {
  const auto condition = condition_of(err.kind());
  if (!condition) return std::unexpected(err);
  const ast::ExceptionHandler* match = nullptr;
  // Handlers are tried in written order and the first match wins, so "others" placed before
  // "not_found" also takes a not_found error.
  for (const auto& h : handlers) {
    for (const auto& c : h.conditions) {
      if (c == "others" || c == *condition) {
        match = &h;
        break;
      }
    }
    if (match != nullptr) break;
  }
  if (match == nullptr) return std::unexpected(err);
  // The failed block's variables are gone; the handler sees only the error.
  env_.clear_scope();
  // Clearing first also lets these two names be declared when the block had variables called the
  // same, since declare refuses duplicates within a scope.
  KV_TRY(env_.declare("error_kind", Value::from_string(std::string(*condition))));
  KV_TRY(env_.declare("error_message", Value::from_string(err.to_string())));
  return steps(match->body);
}

EResult<Flow> Run::steps(const std::vector<ProcStmt>& list) {
  std::uint64_t count = 0;
  for (const ProcStmt& s : list) {
    ++count;
    if (block_depth_ == 1) statement_number_ = count;
    Flow flow = KV_TRY(step(s));
    // Anything but Next stops the list and goes up unchanged, so a LEAVE inside an IF reaches the
    // loop around it.
    if (flow.kind != Flow::Kind::Next) return flow;
  }
  return Flow::next();
}

EResult<Flow> Run::step(const ProcStmt& s) {
  switch (s.kind()) {
    case ProcStmt::Kind::Sql:
      // Only this step sets last_output_, the result of a procedure that ends without returning a
      // value; SELECT INTO, FOR and cursors leave it alone. The parsed statement itself is passed,
      // not a copy, because run_sql recognises it by address.
      last_output_ = KV_TRY(run_sql(s.get_if<ProcStmt::Sql>()->statement));
      return Flow::next();
    case ProcStmt::Kind::Declare: {
      const auto& n = *s.get_if<ProcStmt::Declare>();
      // The default is evaluated before the name exists, so in a nested block a default of x + 1
      // for a new x reads the outer x. NULL passes the type check for every type.
      Value v = n.default_value ? KV_TRY(eval(*n.default_value)) : Value::null();
      KV_TRY(check_arg_type(n.name, n.ty, v));
      KV_TRY(env_.declare(n.name, std::move(v)));
      return Flow::next();
    }
    case ProcStmt::Kind::Set: {
      const auto& n = *s.get_if<ProcStmt::Set>();
      KV_TRY(env_.set(n.name, KV_TRY(eval(n.value))));
      return Flow::next();
    }
    case ProcStmt::Kind::SelectInto: {
      const auto& n = *s.get_if<ProcStmt::SelectInto>();
      KV_TRY(select_into(*n.select, n.into));
      return Flow::next();
    }
    case ProcStmt::Kind::If: {
      const auto& n = *s.get_if<ProcStmt::If>();
      for (const auto& [cond, body] : n.branches) {
        const Value v = KV_TRY(eval(cond));
        // A condition that is not a boolean, NULL included, counts as false, and the next branch
        // is tried.
        const bool* b = v.get_bool();
        if (b != nullptr && *b) return block(body, {});
      }
      return block(n.else_body, {});
    }
    case ProcStmt::Kind::While: {
      const auto& n = *s.get_if<ProcStmt::While>();
      while (true) {
        const Value v = KV_TRY(eval(n.cond));
        const bool* b = v.get_bool();
        if (b == nullptr || !*b) return Flow::next();
        // Charges the scan meter once per round, so a loop that runs no SQL still counts; an error
        // from tick ends the loop.
        KV_TRY(scan_meter::tick(1));
        Flow flow = KV_TRY(block(n.body, {}));
        // Exit is used up here, so LEAVE ends only the innermost loop, while a return goes on up.
        if (flow.kind == Flow::Kind::Exit) return Flow::next();
        if (flow.kind != Flow::Kind::Next) return flow;
      }
    }
    case ProcStmt::Kind::ForIn: {
      const auto& n = *s.get_if<ProcStmt::ForIn>();
      // This copy has its own address, so run_sql finds no entry for it and does not time it. The
      // result is complete before the first round, so writes made by the body do not change which
      // rows the loop visits.
      const Statement query{ast::Select(*n.select)};
      QueryOutput out = KV_TRY(run_sql(query));
      auto* rs = std::get_if<result::ResultSet>(&out.value);
      if (rs == nullptr) {
        return std::unexpected(
            EngineError::type("FOR \xE2\x80\xA6 IN needs a query that returns rows"));
      }
      for (auto& row : rs->rows) {
        KV_TRY(scan_meter::tick(1));
        std::vector<Document::Field> fields;
        fields.reserve(rs->columns.size());
        for (std::size_t i = 0; i < rs->columns.size() && i < row.size(); ++i) {
          fields.emplace_back(rs->columns[i], std::move(row[i]));
        }
        // Each row gets a fresh scope, so the loop variable and whatever the body declares can be
        // declared again in the next round. The pop comes before the error check, to keep the
        // scopes balanced for an outer handler.
        env_.push_scope();
        auto declared = env_.declare(n.var, Value::from_document(Document::from_fields(fields)));
        auto flow =
            declared ? this->steps(n.body) : EResult<Flow>(std::unexpected(declared.error()));
        env_.pop_scope();
        if (!flow) return flow;
        if (flow->kind == Flow::Kind::Exit) return Flow::next();
        if (flow->kind != Flow::Kind::Next) return flow;
      }
      return Flow::next();
    }
    case ProcStmt::Kind::Leave:
      return Flow{Flow::Kind::Exit, std::nullopt};
    case ProcStmt::Kind::Return: {
      const auto& r = *s.get_if<ProcStmt::Return>();
      if (!r.value) return Flow{Flow::Kind::ReturnLast, std::nullopt};
      if (r.value->kind == ast::ReturnValue::Kind::Scalar) {
        Value v = KV_TRY(eval(r.value->scalar));
        return Flow{Flow::Kind::Return, one_row({"result"}, {std::move(v)})};
      }
      std::vector<std::string> columns;
      std::vector<Value> row;
      for (const auto& [key, expr] : r.value->fields) {
        columns.push_back(key);
        row.push_back(KV_TRY(eval(expr)));
      }
      return Flow{Flow::Kind::Return, one_row(std::move(columns), std::move(row))};
    }
    case ProcStmt::Kind::Block: {
      const auto& n = *s.get_if<ProcStmt::Block>();
      return block(n.body, n.handlers);
    }
    case ProcStmt::Kind::DeclareCursor: {
      const auto& n = *s.get_if<ProcStmt::DeclareCursor>();
      KV_TRY(declare_cursor(*this, n.name, *n.select));
      return Flow::next();
    }
    case ProcStmt::Kind::Open:
      KV_TRY(open_cursor(*this, s.get_if<ProcStmt::Open>()->cursor));
      return Flow::next();
    case ProcStmt::Kind::Fetch: {
      const auto& n = *s.get_if<ProcStmt::Fetch>();
      KV_TRY(fetch_cursor(*this, n.cursor, n.into));
      return Flow::next();
    }
    case ProcStmt::Kind::Close:
      KV_TRY(close_cursor(*this, s.get_if<ProcStmt::Close>()->cursor));
      return Flow::next();
  }
  return Flow::next();
}

EResult<Value> Run::eval(const ast::Expr& expr) {
  // Works on a copy, since a loop evaluates the same parsed expression again with other values.
  // Context functions are replaced first, then variables as the scopes stand now; the rest is
  // evaluated against an empty document, so there is no row to read from.
  ast::Expr e = expr;
  if (!context_.empty()) {
    kvoril_sql::bind::mutate_expr(
        e, [&](ast::Expr& n) { kvoril_sql::bind::substitute_function_one(n, context_); });
  }
  const Bindings vars = env_.bindings();
  kvoril_sql::bind::mutate_expr(e,
                                [&](ast::Expr& n) { kvoril_sql::bind::substitute_one(n, vars); });
  return eval::eval(e, Document());
}

EResult<void> Run::select_into(const ast::Select& query, const std::vector<std::string>& targets) {
  ast::Select copy = query;
  // One row is enough, as only the first is used; a limit written in the query is kept.
  if (!copy.limit) copy.limit = 1;
  const Statement st{std::move(copy)};
  QueryOutput out = KV_TRY(run_sql(st));
  const auto* rs = out.rows_value();
  if (rs == nullptr) {
    return std::unexpected(
        EngineError::type("SELECT \xE2\x80\xA6 INTO needs a query that returns rows"));
  }
  if (rs->rows.empty()) {
    // Finding no row is not an error: the targets become NULL, so values from an earlier query do
    // not linger, and FOUND tells the cases apart.
    for (const auto& t : targets) KV_TRY(env_.set(t, Value::null()));
    return env_.set("FOUND", Value::from_bool(false));
  }
  const auto& row = rs->rows.front();
  // Checked before any target is set, so a mismatch changes no variable. Extra columns are
  // ignored.
  if (row.size() < targets.size()) {
    return std::unexpected(EngineError::type(
        "SELECT \xE2\x80\xA6 INTO has " + std::to_string(targets.size()) +
        " target(s) but the query returns " + std::to_string(row.size()) + " column(s)"));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) KV_TRY(env_.set(targets[i], row[i]));
  return env_.set("FOUND", Value::from_bool(true));
}

EResult<QueryOutput> Run::run_sql(const Statement& statement) {
  const auto at = std::find(measured_.begin(), measured_.end(), &statement);
  if (at == measured_.end()) return run_sql_inner(statement);
  // An index, not a reference, is kept across the call, since a nested CALL appends its own
  // entries and may move the storage.
  const std::size_t entry = stats_base_ + static_cast<std::size_t>(at - measured_.begin());
  const auto started = std::chrono::steady_clock::now();
  auto out = run_sql_inner(statement);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  auto& stats = effects_.statements;
  stats[entry].calls += 1;
  // Whole milliseconds, rounded down per run: three runs of 0.9 ms add 0. The time of a CALL
  // includes the statements inside it, which have entries of their own as well.
  stats[entry].ms += ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  stats[entry].rows += rows_of(out);
  // A write that touched no row does not list its table. A table is listed once, under its stored
  // name, as parse_body has already resolved it.
  if (out && out->affected_value() != nullptr && *out->affected_value() > 0) {
    if (const std::string* table = write_target(statement)) {
      auto& written = effects_.tables_written;
      if (std::find(written.begin(), written.end(), *table) == written.end()) {
        written.push_back(*table);
      }
    }
  }
  return out;
}

EResult<QueryOutput> Run::run_sql_inner(const Statement& statement) {
  // Substitution writes values into the statement, so it works on a copy; the cached body has to
  // stay unchanged for the next round or call.
  Statement st = statement;
  if (!context_.empty()) kvoril_sql::bind::substitute_functions(st, context_);
  kvoril_sql::bind::substitute_params(st, env_.bindings());
  const auto* call = st.get_if<ast::Call>();
  if (call == nullptr) return host_.step(std::move(st));
  const std::string_view callee = local_part(call->name);
  // Variables have been substituted by now; a column reference still left in an argument is
  // refused.
  std::vector<Value> args = KV_TRY(eval_call_args(call->args, callee));
  auto def = host_.lookup(call->name);
  if (!def) {
    return std::unexpected(
        EngineError::constraint("procedure '" + std::string(callee) + "' does not exist"));
  }
  // Effects and cache are passed on, so nested statements add to the same totals and a body called
  // repeatedly is parsed once. The callee gets the arguments and the context, not this run's
  // variables.
  return execute_body_measured(call->name, *def, std::move(args), host_, depth_ + 1, context_,
                               effects_, cache_);
}

// ---- Entry points ----

EResult<std::pair<QueryOutput, RunEffects>> call_measured(std::string_view name,
                                                          std::vector<Value> args, ProcHost& host,
                                                          const Bindings& context) {
  auto def = host.lookup(name);
  if (!def) {
    return std::unexpected(EngineError::constraint("procedure '" + std::string(local_part(name)) +
                                                   "' does not exist"));
  }
  // Both live for this outermost call only. Effects are returned with the output on success; an
  // error carries none.
  RunEffects effects;
  BodyCache cache;
  QueryOutput out =
      KV_TRY(execute_body_measured(name, *def, std::move(args), host, 0, context, effects, cache));
  return std::pair{std::move(out), std::move(effects)};
}

EResult<QueryOutput> call_with_context(std::string_view name, std::vector<Value> args,
                                       ProcHost& host, const Bindings& context) {
  auto out = KV_TRY(call_measured(name, std::move(args), host, context));
  return std::move(out.first);
}

EResult<std::vector<Value>> eval_call_args(std::span<const ast::Expr> args,
                                           std::string_view procedure) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const ast::Expr& a : args) {
    if (const std::string* col = first_column_ref(a)) {
      return std::unexpected(EngineError::unsupported(
          "CALL " + std::string(procedure) + ": argument references column '" + *col +
          "', but a call site has no row \xE2\x80\x94 pass a literal, a bind parameter, or a "
          "constant expression"));
    }
    out.push_back(KV_TRY(eval::eval(a, Document())));
  }
  return out;
}

EResult<QueryOutput> execute_body_measured(std::string_view name, const catalog::ProcDef& def,
                                           std::vector<Value> args, ProcHost& host,
                                           std::uint64_t depth, const Bindings& context,
                                           RunEffects& effects, BodyCache& cache) {
  const auto [database, local] = names::split(name);
  // The outermost call has depth 0, so at most kMaxCallDepth bodies are active at once; the next
  // one is refused before its arguments are bound.
  if (depth >= kMaxCallDepth) {
    return std::unexpected(EngineError::resource_limit(
        "procedure call nested more than " + std::to_string(kMaxCallDepth) + " deep at '" +
        std::string(local) + "' \xE2\x80\x94 a recursive CALL cycle?"));
  }
  KV_TRY(scan_meter::tick(1));
  Bindings bindings = KV_TRY(bind_args(local, def, std::move(args)));
  // Context values can also be read as plain variables, but a parameter of the same name wins.
  for (const auto& [n, v] : context) {
    const bool is_param = std::any_of(def.params.begin(), def.params.end(),
                                      [&](const auto& p) { return p.first == n; });
    if (!is_param) bindings.emplace_back(n, v);
  }
  // With created_ms in the key, a definition that has the same name but another created_ms gets
  // its own entry. A failed parse leaves the slot null, and the next call parses again.
  auto& cached = cache[{std::string(name), def.created_ms}];
  if (!cached)
    cached = std::make_shared<const ParsedBody>(KV_TRY(parse_body(local, def, database)));
  // Holds its own share of the body: the Run keeps raw pointers into it, and nested calls add to
  // the cache meanwhile.
  const std::shared_ptr<const ParsedBody> body = cached;
  // Bound before the block pushes its scope, so FOUND is there for every SELECT INTO and FETCH to
  // set, in the handlers too.
  bindings.emplace_back("FOUND", Value::from_bool(false));
  Run run(Env(std::move(bindings)), context, measured_statements(*body), host, effects, cache,
          depth);
  auto flow = run.block(body->body, body->handlers);
  if (!flow) {
    // Passed on unwrapped. As a constraint error it could be caught by a handler of the calling
    // procedure, which would let runaway recursion go on; condition_of gives this kind no
    // condition.
    if (flow.error().kind() == EngineError::Kind::ResourceLimit) {
      return std::unexpected(std::move(flow.error()));
    }
    // Names of the procedure's own database read as the body wrote them.
    const EngineError shown = names::humanize_error(std::move(flow.error()), database);
    return std::unexpected(
        EngineError::constraint("procedure " + std::string(local) + ", statement " +
                                std::to_string(run.statement_number()) + ": " + shown.to_string()));
  }
  if (flow->kind == Flow::Kind::Return) return std::move(*flow->value);
  // Running off the end, RETURN without a value and a LEAVE outside a loop all arrive here.
  return run.last_output();
}

EResult<Bindings> bind_args(std::string_view local_name, const catalog::ProcDef& def,
                            std::vector<Value> args) {
  if (args.size() != def.params.size()) {
    return std::unexpected(EngineError::constraint(
        "procedure " + std::string(local_name) + " takes " + std::to_string(def.params.size()) +
        " argument(s), got " + std::to_string(args.size())));
  }
  Bindings out;
  out.reserve(args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) {
    KV_TRY(check_arg_type(def.params[i].first, def.params[i].second, args[i]));
    out.emplace_back(def.params[i].first, std::move(args[i]));
  }
  return out;
}

// The value is checked, not converted: an integer given for FLOAT stays an integer. NULL fits
// every type, and a type name not listed here accepts nothing else.
EResult<void> check_arg_type(std::string_view name, std::string_view type, const Value& value) {
  const ValueType t = value.type();
  if (t == ValueType::Null || type == "ANY") return {};
  bool ok = false;
  if (type == "INT")
    ok = t == ValueType::Int;
  else if (type == "FLOAT")
    ok = t == ValueType::Int || t == ValueType::Float || t == ValueType::Decimal;
  else if (type == "TEXT")
    ok = t == ValueType::String || t == ValueType::Uuid;
  else if (type == "BOOL")
    ok = t == ValueType::Bool;
  else if (type == "JSON")
    ok = t == ValueType::Document;
  else if (type == "ARRAY")
    ok = t == ValueType::Array;
  else if (type == "TIMESTAMP")
    ok = t == ValueType::Int || t == ValueType::Timestamp;
  if (ok) return {};
  return std::unexpected(EngineError::type("parameter " + std::string(name) + " is " +
                                           std::string(type) + ", got " +
                                           std::string(kvoril_types::value::debug_string(t))));
}

EResult<ParsedBody> parse_body(std::string_view local_name, const catalog::ProcDef& def,
                               std::string_view database) {
  std::string quoted = "\"";
  // Doubles each quote so that the name stays one identifier: a"b becomes "a""b".
  for (char c : local_name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  // The stored text is only the inside of the body, so it is wrapped in a CREATE PROCEDURE for the
  // parser. The parameter list stays empty because bind_args works from def.params.
  auto parsed =
      kvoril_sql::parser::parse("CREATE PROCEDURE " + quoted + "() BEGIN " + def.body + " END");
  if (!parsed) {
    return std::unexpected(
        EngineError::constraint("procedure " + std::string(local_name) +
                                " has an unparsable body: " + parsed.error().to_string()));
  }
  auto* create = parsed->get_if<ast::CreateProcedure>();
  if (create == nullptr) {
    return std::unexpected(EngineError::constraint("procedure " + std::string(local_name) +
                                                   " has an unparsable body"));
  }
  ParsedBody out{std::move(create->body), std::move(create->handlers)};
  KV_TRY(resolve_steps(out.body, local_name, database));
  for (auto& h : out.handlers) KV_TRY(resolve_steps(h.body, local_name, database));
  return out;
}

// Statements of the handlers follow those of the body whether or not they run, so the numbering is
// the same for each run of a body.
std::vector<const Statement*> measured_statements(const ParsedBody& body) {
  std::vector<const Statement*> out;
  collect_measured(body.body, out);
  for (const auto& h : body.handlers) collect_measured(h.body, out);
  return out;
}

}  // namespace kvoril_engine::proc
