/*
 * Runs statements, batches and table lookups for binary connections by handing them to one shared
 * context. A statement goes through the session entry together with its connection's transaction
 * slot, so state kept there carries over to the next call. A batch gets a handle that holds its
 * listing and deadline; the caller has to poll it between rows, since nothing here interrupts a
 * row already running. Table names are resolved against the session database before the backend
 * sees them.
 */
#include "kvoril_server/binary/context_host.h"

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_server/session/drivers.h"
#include "kvoril_server/session/queries.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::binary {

Response ContextHost::execute(std::string_view user, std::string& database, std::string_view sql,
                              ParsedStatement statement, std::uint8_t consistency,
                              ConnTxnSlot* txn) {
  // The cast is unchecked, so a non-null `txn` must come from this class's `new_conn_txn`. Null
  // stays null, and the session entry then gets no connection transaction.
  shared::ConnTxn* conn_txn = txn ? &static_cast<ContextTxn*>(txn)->txn : nullptr;
  return shared::execute_session_statement_via(*ctx_, user, database, std::string(sql),
                                               std::move(statement), consistency, "driver",
                                               conn_txn);
}

namespace {

// Borrows the context by reference, so the batch must end while the host or another owner still
// holds it.
class ContextBatch : public BatchRun {
 public:
  // The deadline counts from construction and covers the whole batch, not each row: a timeout of
  // 30 gives now plus 30 seconds. Zero leaves it unset, and then only a kill stops the batch.
  ContextBatch(shared::Context& ctx, std::string_view user, std::string_view database,
               std::string_view sql, std::uint64_t timeout_secs)
      : ctx_(ctx),
        scope_(ctx.queries(), user, database, "driver", sql, queries::current_conn_probe()) {
    // Timeouts past a century are none in practice and would overflow the clock.
    if (timeout_secs != 0 && timeout_secs < 100ull * 365 * 24 * 3600)
      deadline_ = ctx.now() + std::chrono::seconds(timeout_secs);
  }
  std::optional<std::string> stop_reason() override {
    // The outer optional says whether the batch was killed, the inner one carries the wording;
    // without wording the text ends in "KILL QUERY". This test comes first, so a batch both killed
    // and late reports the kill.
    if (auto killed = scope_.killed())
      return "resource limit: terminated by " + killed->value_or("KILL QUERY");
    if (deadline_ && ctx_.now() > *deadline_)
      return std::string(
          "resource limit: statement timeout: exceeded storage.statement_timeout_secs");
    return std::nullopt;
  }

 private:
  shared::Context& ctx_;
  queries::BatchScope scope_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

std::unique_ptr<BatchRun> ContextHost::begin_batch(std::string_view user, std::string_view database,
                                                   std::string_view sql) {
  // Read once per batch, so a configuration change while it runs does not move its deadline.
  std::uint64_t timeout = ctx_->config_snapshot().storage.statement_timeout_secs;
  // This parse serves only the listing. If it fails, no error is raised here and the text is
  // listed as it came.
  auto parsed = kvoril_sql::parser::parse(sql);
  std::string listed = parsed ? shared::loggable_sql(*parsed, std::string(sql)) : std::string(sql);
  return std::make_unique<ContextBatch>(*ctx_, user, database, listed, timeout);
}

std::optional<std::vector<std::string>> ContextHost::table_primary_key(std::string_view table,
                                                                       std::string_view database) {
  return ctx_->backend().table_primary_key(kvoril_engine::names::resolve_table_ref(table, database));
}

bool ContextHost::holds_full_table(std::string_view table, std::string_view database) {
  kvoril_cluster::node::Node* node = ctx_->backend().as_node();
  if (node == nullptr) return false;
  return node->holds_full_table(kvoril_engine::names::resolve_table_ref(table, database));
}

std::optional<std::vector<std::string>> ContextHost::wildcard_columns(
    std::string_view table, std::string_view database,
    const std::optional<kvoril_sql::ast::Expr>& filter) {
  // The pointer refers into the caller's optional, so it is good only during this call; null means
  // no filter.
  return ctx_->backend().wildcard_stream_columns(
      kvoril_engine::names::resolve_table_ref(table, database), filter ? &*filter : nullptr);
}

namespace {
// The registration keeps the context alive for as long as its row exists.
struct Listed {
  Listed(std::shared_ptr<shared::Context> c, std::string_view user, std::string_view addr)
      : ctx(std::move(c)), guard(*ctx, "local", "binary", addr, user) {}
  // Must stay declared before `guard`: members are built in this order and destroyed in reverse,
  // so the guard is made from a live context and goes before that context can be released.
  std::shared_ptr<shared::Context> ctx;
  drivers::ConnGuard guard;
};
}  // namespace

std::shared_ptr<void> ContextHost::register_client(std::string_view user,
                                                   std::string_view remote_addr) {
  // The `void` pointer still remembers how to destroy a `Listed`, so dropping the last copy ends
  // the guard.
  return std::make_shared<Listed>(ctx_, user, remote_addr);
}

}  // namespace kvoril_server::binary
