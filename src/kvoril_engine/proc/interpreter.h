#pragma once
// The procedure interpreter: runs one call to completion on the caller's thread. It binds the
// arguments, rebuilds the body's tree from the stored text, keeps the variable scopes and the
// cursors, sends each embedded statement to the host with the current variable values put in,
// runs nested CALLs itself, hands errors to matching EXCEPTION handlers and measures every SQL
// step of the body.
//
// Every loop iteration and every invocation counts one row on the thread's scan meter, so the
// statement deadline, the row budget and KILL QUERY stop a runaway loop at the meter's cadence.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/proc/cursor.h"
#include "kvoril_engine/proc/proc_host.h"
#include "kvoril_sql/proc.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::proc {

namespace ast = kvoril_sql::ast;
using kvoril_types::value::Value;
// (name, value) pairs in order; the first pair of a name wins.
using Bindings = std::vector<std::pair<std::string, Value>>;

// Deepest nesting of invocations: depths 0 to 15 may be active at once.
inline constexpr std::uint64_t kMaxCallDepth = 16;

// A stored body as a tree, its table references rewritten to stored names.
struct ParsedBody {
  std::vector<ast::ProcStmt> body;
  std::vector<ast::ExceptionHandler> handlers;
};

// Bodies parsed during one call, by (stored name, created_ms), so a nested CALL of a procedure
// already run in this call is not parsed again.
using BodyCache =
    std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<const ParsedBody>>;

// The variables and cursors of one invocation.
class Env {
 public:
  explicit Env(Bindings outermost) { scopes_.push_back(std::move(outermost)); }

  // Into the innermost scope; a name already there is refused.
  EResult<void> declare(std::string name, Value value);
  // The innermost visible variable of that name.
  EResult<void> set(std::string_view name, Value value);
  // The visible variables, innermost first, each name once.
  Bindings bindings() const;
  EResult<Cursor*> cursor_mut(std::string_view name);

  void push_scope() { scopes_.emplace_back(); }
  void pop_scope() { scopes_.pop_back(); }
  void clear_scope() { scopes_.back().clear(); }
  std::vector<std::pair<std::string, Cursor>>& cursors() { return cursors_; }

 private:
  std::vector<Bindings> scopes_;
  std::vector<std::pair<std::string, Cursor>> cursors_;
};

struct Flow {
  enum class Kind : std::uint8_t { Next, Exit, ReturnLast, Return };
  Kind kind = Kind::Next;
  std::optional<QueryOutput> value;  // Return only

  static Flow next() { return Flow{}; }
};

// The state of one invocation.
class Run {
 public:
  Run(Env env, Bindings context, std::vector<const ast::Statement*> measured, ProcHost& host,
      RunEffects& effects, BodyCache& cache, std::uint64_t depth);

  EResult<Flow> block(const std::vector<ast::ProcStmt>& steps,
                      std::span<const ast::ExceptionHandler> handlers);
  EResult<Flow> steps(const std::vector<ast::ProcStmt>& steps);
  EResult<Value> eval(const ast::Expr& expr);
  EResult<void> select_into(const ast::Select& query, const std::vector<std::string>& targets);
  // Runs a copy of the statement; measured when `statement` is one of the body's own SQL steps.
  EResult<QueryOutput> run_sql(const ast::Statement& statement);
  EResult<QueryOutput> run_sql_inner(const ast::Statement& statement);

  Env& env() { return env_; }
  ProcHost& host() { return host_; }
  const QueryOutput& last_output() const { return last_output_; }
  std::uint64_t statement_number() const { return statement_number_; }

 private:
  EResult<Flow> step(const ast::ProcStmt& step);
  EResult<Flow> handle(const EngineError& err, std::span<const ast::ExceptionHandler> handlers);

  Env env_;
  Bindings context_;
  std::vector<const ast::Statement*> measured_;
  QueryOutput last_output_ = QueryOutput::done();
  ProcHost& host_;
  RunEffects& effects_;
  BodyCache& cache_;
  std::uint64_t depth_;
  std::uint64_t block_depth_ = 0;
  std::uint64_t statement_number_ = 0;
  std::size_t stats_base_;
};

// A whole call of the procedure with this stored name: its outcome and its effects.
EResult<std::pair<QueryOutput, RunEffects>> call_measured(std::string_view name,
                                                          std::vector<Value> args, ProcHost& host,
                                                          const Bindings& context);
EResult<QueryOutput> call_with_context(std::string_view name, std::vector<Value> args,
                                       ProcHost& host, const Bindings& context);

// A CALL's argument expressions as values; `procedure` is the callee's local name.
EResult<std::vector<Value>> eval_call_args(std::span<const ast::Expr> args,
                                           std::string_view procedure);

// One invocation at `depth` (0 for the called procedure).
EResult<QueryOutput> execute_body_measured(std::string_view name, const catalog::ProcDef& def,
                                           std::vector<Value> args, ProcHost& host,
                                           std::uint64_t depth, const Bindings& context,
                                           RunEffects& effects, BodyCache& cache);

// The (parameter, argument) pairs, after the count and each type are checked.
EResult<Bindings> bind_args(std::string_view local_name, const catalog::ProcDef& def,
                            std::vector<Value> args);
EResult<void> check_arg_type(std::string_view name, std::string_view type, const Value& value);

// The stored body of `local_name` in `database` as a tree, table references resolved.
EResult<ParsedBody> parse_body(std::string_view local_name, const catalog::ProcDef& def,
                               std::string_view database);

// Why a body cannot hold a statement of this kind; none for CALL, SELECT, INSERT, UPDATE and
// DELETE.
std::optional<std::string> body_statement_violation(ast::Statement::Kind kind);
// The target table of an INSERT, UPDATE or DELETE; null for other kinds.
const std::string* write_target(const ast::Statement& statement);

// The SQL statements of the body walk in order: each SQL step's own statement, and null for the
// query of a DECLARE … CURSOR, SELECT … INTO or FOR step.
std::vector<const ast::Statement*> measured_statements(const ParsedBody& body);

}  // namespace kvoril_engine::proc
