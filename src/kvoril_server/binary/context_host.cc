#include "kvoril_server/binary/context_host.h"

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_server/drivers.h"

namespace kvoril_server::binary {

Response ContextHost::execute(std::string_view user, std::string& database, std::string_view sql,
                              ParsedStatement statement, std::uint8_t consistency,
                              ConnTxnSlot* txn) {
  shared::ConnTxn* conn_txn = txn ? &static_cast<ContextTxn*>(txn)->txn : nullptr;
  return shared::execute_session_statement_via(*ctx_, user, database, std::string(sql),
                                               std::move(statement), consistency, "driver",
                                               conn_txn);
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
  return ctx_->backend().wildcard_stream_columns(
      kvoril_engine::names::resolve_table_ref(table, database), filter ? &*filter : nullptr);
}

namespace {
// The registration keeps the context alive for as long as its row exists.
struct Listed {
  Listed(std::shared_ptr<shared::Context> c, std::string_view user, std::string_view addr)
      : ctx(std::move(c)), guard(*ctx, "local", "binary", addr, user) {}
  std::shared_ptr<shared::Context> ctx;
  drivers::ConnGuard guard;
};
}  // namespace

std::shared_ptr<void> ContextHost::register_client(std::string_view user,
                                                   std::string_view remote_addr) {
  return std::make_shared<Listed>(ctx_, user, remote_addr);
}

}  // namespace kvoril_server::binary
