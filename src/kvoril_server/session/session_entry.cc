#include "kvoril_server/session/session_entry.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/exec/db/read_view.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/exec/search/pending_rerank.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/vector/embed_queue.h"
#include "kvoril_engine/vector/vector_search.h"
#include "kvoril_server/session/accounting.h"
#include "kvoril_server/session/pin_refs.h"
#include "kvoril_server/session/privileges.h"
#include "kvoril_server/session/session_admin.h"
#include "kvoril_server/session/statement_audit.h"
#include "kvoril_sql/ast.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/render.h"

namespace kvoril_server::shared {

namespace ast = kvoril_sql::ast;
namespace msg = kvoril_proto::message;
namespace exec = kvoril_engine::exec;
using Kind = ast::Statement::Kind;
using kvoril_engine::EngineError;
using kvoril_engine::result::QueryOutput;
using kvoril_engine::result::SessionEffect;
using S = ast::Statement;

namespace {

constexpr std::string_view kNoConnTxn =
    "transactions need a driver connection (stateless surfaces autocommit)";

Response error(std::string text) { return Response{msg::Error{std::move(text)}}; }

bool is_transaction_kind(Kind k) {
  return k == Kind::Begin || k == Kind::BeginAtomic || k == Kind::Commit || k == Kind::Rollback;
}

bool is_read_only_kind(Kind k) {
  switch (k) {
    case Kind::Select:
    case Kind::Explain:
    case Kind::ExplainScore:
    case Kind::Suggest:
    case Kind::Describe:
    case Kind::ShowTables:
    case Kind::ShowIndexes:
    case Kind::ShowProcedures:
    case Kind::ShowStatus:
    case Kind::ShowCreateTable:
    case Kind::ShowDatabases:
    case Kind::ShowGrants:
    case Kind::ShowJobs:
    case Kind::ShowTriggers:
      return true;
    default:
      return false;
  }
}

bool has_pin_list(const ast::Statement& s) {
  if (auto* ct = s.get_if<ast::CreateTable>()) return !ct->nodes.empty();
  if (auto* at = s.get_if<ast::AlterTable>()) {
    if (at->action.kind != ast::AlterAction::Kind::SetOptions) return false;
    for (const auto& [key, value] : at->action.options)
      if (key == "nodes") return true;
  }
  return false;
}

// The stored definition, the logs and the cluster hand-off all name the session user as
// definer, whatever DEFINER clause the text had.
void set_definer(ast::Statement& s, std::string_view user, std::string& sql) {
  if (auto* t = s.get_if<ast::CreateTrigger>()) {
    t->definer = std::string(user);
    sql = ast::render_create_trigger(t->name, t->if_not_exists, t->table, t->predicate_sql,
                                     t->call_sql, user, t->options);
  } else if (auto* j = s.get_if<ast::CreateJob>()) {
    j->definer = std::string(user);
    sql = ast::render_create_job(j->name, j->if_not_exists, j->schedule_kind, j->schedule,
                                 j->call_sql, user, j->options);
  } else if (auto* p = s.get_if<ast::CreateProcedure>()) {
    p->definer = std::string(user);
    sql = ast::render_create_procedure(p->name, p->if_not_exists, p->params, user, p->body_sql);
  }
}

Response shape(exec::EResult<SessionEffect> result, std::string& database) {
  if (!result) return error(redact_paths(result.error().to_string()));
  if (auto* sw = std::get_if<SessionEffect::SwitchDatabase>(&result->value)) {
    database = sw->name;
    return Response{msg::Ddl{}};
  }
  QueryOutput& out = std::get<QueryOutput>(result->value);
  if (auto* rows = std::get_if<kvoril_engine::result::ResultSet>(&out.value)) {
    return Response{msg::Rows{std::move(rows->columns), std::move(rows->rows)}};
  }
  if (auto* n = out.affected_value()) return Response{msg::Mutation{*n}};
  return Response{msg::Ddl{}};
}

EngineError poisoned() { return EngineError::cluster("server lock poisoned"); }

// Syncs the collected commits and serves the write delay after the lock is released; a sync
// failure after a successful statement says the changes are applied but their durability
// unknown.
exec::EResult<SessionEffect> settle(
    std::pair<exec::EResult<SessionEffect>, exec::DeferredWrites> ran) {
  auto synced = exec::sync_commits(ran.second);
  if (!ran.first) return std::move(ran.first);
  if (!synced) return std::unexpected(std::move(synced.error()));
  return std::move(ran.first);
}

// The reranker's call for candidates a statement left, made with no lock held.
exec::EResult<SessionEffect> finish_rerank_unlocked(const kvoril_engine::embed::Reranker& reranker,
                                                    exec::PendingRerank pending,
                                                    std::string_view database) {
  auto scores = reranker.rerank(pending.model, pending.input.query, pending.input.texts);
  if (!scores) return std::unexpected(std::move(scores.error()));
  auto out = exec::finish_rerank(std::move(pending), *scores);
  if (!out) {
    return std::unexpected(kvoril_engine::names::humanize_error(std::move(out.error()), database));
  }
  return SessionEffect{std::move(*out)};
}

// Points the database's rerank slot at a caller's for one statement, however it ends.
struct RerankOutSet {
  Database& db;
  RerankOutSet(Database& d, std::optional<exec::PendingRerank>* out) : db(d) {
    db.rerank_out = out;
  }
  ~RerankOutSet() { db.rerank_out = nullptr; }
  RerankOutSet(const RerankOutSet&) = delete;
  RerankOutSet& operator=(const RerankOutSet&) = delete;
};

exec::EResult<SessionEffect> run_local_locked(LocalBackend& local, std::string_view database,
                                              ast::Statement statement, ConnTxn* txn) {
  // A NEAREST text is embedded before the statement takes its lock: the provider call may take
  // seconds, and writers must not wait for it.
  if (auto* select = statement.get_if<ast::Select>(); select != nullptr && select->nearest) {
    std::optional<kvoril_engine::vector::PendingEmbed> pending;
    {
      auto guard = local.lock().try_read();
      if (!guard) return std::unexpected(poisoned());
      auto found = kvoril_engine::vector::nearest_text_to_embed(***guard, database, *select);
      if (!found) return std::unexpected(std::move(found.error()));
      pending = std::move(*found);
    }
    if (pending) {
      if (auto embedded = kvoril_engine::vector::embed_nearest_text(*pending, *select); !embedded) {
        return std::unexpected(std::move(embedded.error()));
      }
    }
  }
  const Kind kind = statement.kind();
  const bool txn_path = txn != nullptr && (kind == Kind::Begin || kind == Kind::Commit ||
                                           kind == Kind::Rollback || txn->local.has_value());
  if (!txn_path && is_read_only_kind(kind)) {
    // A search that returned a row changed since its index's last commit runs once more on the
    // write side, which commits the index first: the row may no longer match.
    std::optional<ast::Statement> again;
    if (const auto* select = statement.get_if<ast::Select>();
        select != nullptr && select->filter && exec::expr_calls_search(*select->filter)) {
      again = statement;
    }
    (void)kvoril_engine::search::take_stale_search();
    // A RERANK stops at its candidates under the read side; the reranker is called after the
    // lock is released, since the call may take seconds and writers must not wait for it.
    std::optional<exec::PendingRerank> pending;
    std::shared_ptr<const kvoril_engine::embed::Reranker> reranker;
    bool stale = false;
    // A search collects its matches with the lock released, so writers and shutdown never wait
    // for a long collection: a run under the lock that stops at a search is dropped, the matches
    // are collected, and the statement runs again for its rows.
    std::optional<kvoril_engine::search::OutsideCollect> outside;
    if (again) outside.emplace();
    // A plain SELECT takes its view under the read side and runs with the lock released, so
    // writers go on beside a long read.
    std::optional<exec::ViewRead> view;
    for (bool collected = false;; collected = false) {
      {
        auto guard = local.lock().try_read();
        if (!guard) return std::unexpected(poisoned());
        const Database& db = ***guard;
        if (local.on_statement_lock) local.on_statement_lock(LockSide::Read, db);
        reranker = db.reranker();
        pending.reset();
        if (!outside) {
          auto prepared = exec::prepare_view_read(db, database, statement);
          if (prepared) view.emplace(std::move(*prepared));
        }
        if (view) break;
        if (outside) outside->begin_run();
        auto out = db.execute_session_read_statement(
            database, outside ? ast::Statement(*again) : std::move(statement),
            reranker ? &pending : nullptr);
        if (outside && outside->stopped()) {
          (void)kvoril_engine::search::take_stale_search();
          collected = true;
        } else {
          stale = kvoril_engine::search::take_stale_search() && again.has_value() && out;
          if (!stale && (!out || !pending)) return out;
        }
      }
      if (!collected) break;
      outside->collect();
    }
    if (view) {
      auto out = exec::run_view_read(std::move(*view), reranker ? &pending : nullptr);
      if (!out || !pending) return out;
      return finish_rerank_unlocked(*reranker, std::move(*pending), database);
    }
    if (!stale) return finish_rerank_unlocked(*reranker, std::move(*pending), database);
    // Run once more on the write side, which commits the index first; the matches are collected
    // with the lock released there too.
    auto out = kvoril_engine::search::run_collecting_outside([&]() -> exec::EResult<SessionEffect> {
      pending.reset();
      std::pair<exec::EResult<SessionEffect>, exec::DeferredWrites> ran;
      {
        auto guard = local.lock().try_write();
        if (!guard) return std::unexpected(poisoned());
        Database& db = ***guard;
        if (local.on_statement_lock) local.on_statement_lock(LockSide::Write, db);
        reranker = db.reranker();
        RerankOutSet rerank_out(db, reranker ? &pending : nullptr);
        ran = db.execute_session_statement_deferred(database, ast::Statement(*again));
      }
      return settle(std::move(ran));
    });
    if (!out || !pending) return out;
    return finish_rerank_unlocked(*reranker, std::move(*pending), database);
  }
  // A SELECT of an open transaction runs under the write side; its RERANK waits for the release
  // the same way.
  std::optional<exec::PendingRerank> pending;
  std::shared_ptr<const kvoril_engine::embed::Reranker> reranker;
  std::pair<exec::EResult<SessionEffect>, exec::DeferredWrites> ran;
  {
    auto guard = local.lock().try_write();
    if (!guard) return std::unexpected(poisoned());
    Database& db = ***guard;
    if (txn_path) db.install_session_txn(txn->local);
    if (local.on_statement_lock) local.on_statement_lock(LockSide::Write, db);
    if (kind == Kind::Select) reranker = db.reranker();
    RerankOutSet rerank_out(db, reranker ? &pending : nullptr);
    ran = db.execute_session_statement_deferred(database, std::move(statement));
    if (txn_path) db.take_session_txn(txn->local);
  }
  auto out = settle(std::move(ran));
  if (!out || !pending) return out;
  return finish_rerank_unlocked(*reranker, std::move(*pending), database);
}

// The statement, then the embedding drain with no lock held over the provider calls, before the
// answer goes out. CREATE VECTOR INDEX … EMBED answers only once its rows are embedded, so it
// waits for a drain that another statement is running on the index.
exec::EResult<SessionEffect> run_local(LocalBackend& local, std::string_view database,
                                       ast::Statement statement, ConnTxn* txn, EmbedDrain drain) {
  const auto* create = statement.get_if<ast::CreateVectorIndex>();
  const bool wait_for_busy = create != nullptr && create->embed;
  auto out = run_local_locked(local, database, std::move(statement), txn);
  if (!out || drain == EmbedDrain::Skip) return out;
  kvoril_engine::vector::EmbedDrainAccess access{
      [&local](const std::function<void(const Database&)>& f) {
        auto guard = local.lock().try_read();
        if (!guard) return false;
        f(***guard);
        return true;
      },
      [&local](const std::function<void(Database&)>& f) {
        auto guard = local.lock().try_write();
        if (!guard) return false;
        f(***guard);
        return true;
      }};
  kvoril_engine::vector::run_embed_drain_outside(access, wait_for_busy);
  return out;
}

// Lowers the in-flight gauge if the statement unwinds before it was accounted.
struct InFlight {
  metrics::HotGauge& gauge;
  bool accounted = false;
  explicit InFlight(metrics::HotGauge& g) : gauge(g) { gauge.raise(); }
  ~InFlight() {
    if (!accounted) gauge.lower();
  }
};

}  // namespace

std::string redact_paths(std::string_view text) {
  auto is_prefix = [](char c) { return c == '"' || c == '\'' || c == '(' || c == '['; };
  auto is_suffix = [](char c) {
    return c == '"' || c == '\'' || c == ')' || c == ',' || c == '.' || c == ':' || c == ']';
  };
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = text.find(' ', start);
    const std::string_view word = text.substr(
        start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    std::size_t p = 0;
    while (p < word.size() && is_prefix(word[p])) ++p;
    const std::string_view rest = word.substr(p);
    if (!rest.empty() && rest[0] == '/' && std::count(rest.begin(), rest.end(), '/') >= 2) {
      std::size_t s = rest.size();
      while (s > 0 && is_suffix(rest[s - 1])) --s;
      out.append(word.substr(0, p));
      out += "<path>";
      out.append(rest.substr(s));
    } else {
      out.append(word);
    }
    if (blank == std::string_view::npos) break;
    out += ' ';
    start = blank + 1;
  }
  return out;
}

std::string loggable_sql(const ast::Statement& s, std::string sql) {
  if (auto* e = s.get_if<S::Explain>()) {
    // EXPLAIN wraps any statement, one that carries a secret too.
    std::string inner = loggable_sql(*e->statement, sql);
    return inner == sql ? std::move(sql) : "EXPLAIN " + inner;
  }
  if (auto* u = s.get_if<ast::CreateUser>()) {
    if (!u->password && !u->verifier) return sql;
    std::string out = "CREATE USER " + u->name;
    if (u->password) out += " PASSWORD <redacted>";
    if (u->verifier) out += " VERIFIER <redacted>";
    return out;
  }
  if (auto* u = s.get_if<S::AlterUser>()) return "ALTER USER " + u->name + " PASSWORD <redacted>";
  if (auto* c = s.get_if<S::SetConfig>()) {
    if (ast::is_secret_key(c->key)) return "SET CONFIG " + c->key + " = <redacted>";
  }
  return sql;
}

std::string loggable_unparsed_sql(std::string_view sql) {
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '.';
  };
  // The text up to `end`, then the mask; a trigger with nothing after it hides nothing.
  auto masked = [&](std::size_t end, bool assignment) -> std::optional<std::string> {
    std::size_t rest = end;
    while (rest < sql.size() &&
           (sql[rest] == ' ' || sql[rest] == '\t' || sql[rest] == '\n' || sql[rest] == '\r')) {
      ++rest;
    }
    if (rest == sql.size()) return std::nullopt;
    const bool equals = assignment && sql[rest] == '=';
    return std::string(sql.substr(0, end)) + (equals ? " = <redacted>" : " <redacted>");
  };
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') {
      i = audit::skip_sql_string(sql, i);
    } else if (c == '"' || c == '`') {
      // A quoted name: a secret key may be quoted too.
      const std::size_t close = std::min(sql.find(c, i + 1), sql.size());
      const std::size_t end = std::min(close + 1, sql.size());
      const std::string_view name = sql.substr(i + 1, close - i - 1);
      if (name.find('.') != std::string_view::npos && kvoril_sql::ast::is_secret_key(name)) {
        if (auto out = masked(end, true)) return std::move(*out);
      }
      i = end;
    } else if (is_word(c)) {
      std::size_t j = i;
      while (j < sql.size() && is_word(sql[j])) ++j;
      const std::string_view word = sql.substr(i, j - i);
      if (base::equals_ignore_ascii_case(word, "password") ||
          base::equals_ignore_ascii_case(word, "verifier")) {
        if (auto out = masked(j, false)) return std::move(*out);
      } else if (word.find('.') != std::string_view::npos && kvoril_sql::ast::is_secret_key(word)) {
        if (auto out = masked(j, true)) return std::move(*out);
      }
      i = j;
    } else {
      ++i;
    }
  }
  return std::string(sql);
}

Response execute_session_statement_via(Context& ctx, std::string_view user, std::string& database,
                                       std::string sql, ParsedStatement statement,
                                       std::uint8_t consistency, std::string_view via,
                                       ConnTxn* txn, EmbedDrain drain) {
  const bool internal = via == queries::kInternalVia;
  const bool parsed = statement.has_value();
  const Kind kind = parsed ? statement->kind() : Kind::Select;
  NodePressure& pressure = ctx.pressure();
  std::string cluster_sql;

  if (parsed && !internal &&
      (kind == Kind::Insert || kind == Kind::Update || kind == Kind::Delete) &&
      pressure.shedding_writes.load(std::memory_order_relaxed)) {
    return error("memory pressure: node is shedding writes, retry");
  }
  if (parsed && !internal && (kind == Kind::Insert || kind == Kind::Update) &&
      pressure.blocking_writes.load(std::memory_order_relaxed)) {
    pressure.disk_rejections.fetch_add(1, std::memory_order_relaxed);
    return error("disk full: node is blocking writes, retry");
  }
  // A cluster member refuses BEGIN ATOMIC PARTITION without a connection in its own words.
  if (parsed && is_transaction_kind(kind) && txn == nullptr &&
      !(kind == Kind::BeginAtomic && ctx.backend().is_cluster())) {
    return error(std::string(kNoConnTxn));
  }

  if (parsed) {
    if (auto refused = privileges::check_statement(ctx, user, database, *statement, internal))
      return error(std::move(*refused));
    if (is_session_level(*statement)) return answer_session_statement(ctx, user, *statement);
    if (has_pin_list(*statement)) {
      auto rewrites = resolve_statement_pins(
          *statement, [&](AliasRewrites& out, const std::vector<std::string>& refs) {
            return resolve_pin_refs(ctx, out, refs);
          });
      if (!rewrites) return error(std::move(rewrites).error());
      if (!rewrites->empty()) sql = rewrite_pin_literals(sql, *rewrites);
    }
    set_definer(*statement, user, sql);
    // A cluster member broadcasts DDL as written (a given verifier included); only the text
    // that is listed and logged is masked.
    if (ctx.backend().is_cluster()) cluster_sql = sql;
    sql = loggable_sql(*statement, std::move(sql));
  } else {
    sql = loggable_unparsed_sql(sql);
  }

  // The setting is read under the configuration lock, so only once the node sheds.
  if (!internal && pressure.shedding_writes.load(std::memory_order_relaxed)) {
    const std::uint64_t rate = ctx.ops_rate_overloaded();
    if (rate != 0 && !ctx.statement_gate().allow(rate, 0)) {
      return error("overloaded: rate limited, retry");
    }
  }

  std::optional<std::string> auth_ddl;
  if (parsed) auth_ddl = accounting::auth_ddl_summary(*statement);

  auto registered =
      ctx.queries().register_with_probe(user, database, via, sql, queries::current_conn_probe());
  const auto started = ctx.now();
  metrics::HotMetrics& hot = ctx.metrics().hot();
  InFlight in_flight(hot.queries_in_flight());

  auto run = [&]() -> exec::EResult<SessionEffect> {
    if (!parsed) return std::unexpected(EngineError::parse(std::move(statement.error())));
    if (kind == Kind::CreateUser &&
        statement->get_if<ast::CreateUser>()->name == ctx.superuser()) {
      // A catalog user of the superuser's name would share every check the name passes.
      return std::unexpected(EngineError::constraint(
          "user name '" + ctx.superuser() + "' is reserved for the configured superuser"));
    }
    if (LocalBackend* local = ctx.backend().as_local()) {
      (void)consistency;  // standalone ignores it
      return run_local(*local, database, std::move(*statement), txn, drain);
    }
    if (kvoril_cluster::node::Node* node = ctx.backend().as_node()) {
      return node->execute_session_parsed_txn(database, cluster_sql, std::move(*statement),
                                              consistency, txn ? &txn->cluster : nullptr);
    }
    return std::unexpected(EngineError::cluster("cluster execution is not available"));
  };
  Response outcome = shape(run(), database);
  if (kind == Kind::ShowStreams) {
    privileges::hide_unreadable_stream_predicates(ctx, user, database, outcome);
  }

  accounting::StatementRecord record;
  record.sql = sql;
  record.user = user;
  record.database = database;
  record.via = via;
  record.outcome = &outcome;
  record.elapsed = accounting::elapsed_between(started, ctx.now());
  record.auth_ddl = std::move(auth_ddl);
  const auto audit = ctx.audit();
  in_flight.accounted = true;
  accounting::account_statement(hot, ctx.slowlog(), audit.get(), record);
  return outcome;
}

Response execute_session_via(Context& ctx, std::string_view user, std::string& database,
                             std::string_view sql, std::uint8_t consistency, std::string_view via) {
  return execute_session_statement_via(ctx, user, database, std::string(sql),
                                       kvoril_sql::parser::parse(sql), consistency, via, nullptr);
}

Response execute_as(Context& ctx, std::string_view user, std::string_view sql, EmbedDrain drain) {
  std::string database = "default";
  return execute_session_statement_via(ctx, user, database, std::string(sql),
                                       kvoril_sql::parser::parse(sql), kConsistencyUnset,
                                       queries::kInternalVia, nullptr, drain);
}

Response execute_bound_as(Context& ctx, std::string_view user, std::string_view sql,
                          const std::vector<kvoril_types::value::Value>& values, EmbedDrain drain) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) return error("parse error: " + parsed.error().to_string());
  return execute_bound_parsed(ctx, user, "default", sql, *parsed, values, kConsistencyUnset,
                              drain);
}

Response execute_bound_parsed(Context& ctx, std::string_view user, std::string_view database,
                              std::string_view sql, const kvoril_sql::ast::Statement& parsed,
                              std::span<const kvoril_types::value::Value> values,
                              std::uint8_t consistency, EmbedDrain drain) {
  auto bound = kvoril_sql::bind::bind(parsed, values);
  if (!bound) return error(bound.error().to_string());
  std::string db(database);
  return execute_session_statement_via(ctx, user, db, std::string(sql), std::move(*bound),
                                       consistency, queries::kInternalVia, nullptr, drain);
}

}  // namespace kvoril_server::shared
