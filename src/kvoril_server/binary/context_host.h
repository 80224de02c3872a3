/*
 * Answers the binary server's questions from one shared context. The references handed out point
 * to what the context returns, so callers must not keep them beyond its life. State of a single
 * connection lives apart, in a slot that the caller gets from `new_conn_txn` and passes back with
 * its statements. The class takes no lock of its own, so calls from several threads rely on the
 * context for synchronisation.
 */
#pragma once
// The binary server over the server context: settings, gates, accounts and the session
// statement entry (via "driver") of the running server.

#include <memory>

#include "kvoril_server/auth/gssapi_login.h"
#include "kvoril_server/binary/host.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::binary {

class ContextTxn : public ConnTxnSlot {
 public:
  // A transaction can be open in either place and one is enough; testing `local` alone would
  // report an open cluster transaction as closed.
  bool is_open() const override { return txn.local.has_value() || txn.cluster.is_open(); }
  // `execute` passes the address of this field to the session entry, so the slot must stay alive
  // throughout the call.
  shared::ConnTxn txn;
};

class ContextHost : public Host {
 public:
  // `ctx` must not be null, because the methods dereference it without a check.
  explicit ContextHost(std::shared_ptr<shared::Context> ctx) : ctx_(std::move(ctx)) {}

  // Two calls can fall on either side of a configuration change, so settings that must agree
  // should be read from one copy.
  kvoril_config::Config config() const override { return ctx_->config_snapshot(); }
  metrics::Metrics& metrics() override { return ctx_->metrics(); }
  const authn::AuthState& auth() const override { return ctx_->auth(); }
  const std::string& superuser() const override { return ctx_->superuser(); }
  admission::LoginGate& login_gate() override { return ctx_->login_gate(); }
  admission::AccountGate& account_gate() override { return ctx_->account_gate(); }
  admission::RateGate& conn_gate() override { return ctx_->connection_gate(); }
  // Hands out the counter itself, not its value, so a caller's changes are seen by whoever else
  // reads it.
  std::atomic<std::uint64_t>& binary_connections() override { return ctx_->binary_connections(); }
  // A momentary reading: the flag may change right after the load.
  bool overloaded() const override { return ctx_->pressure().shedding_writes.load(); }
  std::optional<authn::UserAccount> lookup_account(std::string_view user) override {
    return ctx_->lookup_account(user);
  }
  std::optional<std::string> external_user_role(std::string_view principal) override {
    return gssapi_login::user_for_principal(*ctx_, principal);
  }
  void log_login(std::string_view user, std::optional<std::string_view> role,
                 bool success) override {
    // With no audit log the record is dropped silently and the login is not affected.
    if (auto audit = ctx_->audit()) audit->log_login(user, role, success);
  }
  std::shared_ptr<void> register_client(std::string_view user,
                                        std::string_view remote_addr) override;
  // `execute` casts the slot back to `ContextTxn`, so the type made here and that cast must change
  // together.
  std::unique_ptr<ConnTxnSlot> new_conn_txn() override { return std::make_unique<ContextTxn>(); }
  Response execute(std::string_view user, std::string& database, std::string_view sql,
                   ParsedStatement statement, std::uint8_t consistency,
                   ConnTxnSlot* txn) override;
  std::unique_ptr<BatchRun> begin_batch(std::string_view user, std::string_view database,
                                        std::string_view sql) override;

  bool is_cluster() const override { return ctx_->backend().is_cluster(); }
  std::optional<std::vector<std::string>> table_primary_key(std::string_view table,
                                                            std::string_view database) override;
  // Whether this cluster member holds every row of the table; false standalone.
  bool holds_full_table(std::string_view table, std::string_view database) override;
  bool allowed_select(std::string_view user, std::string_view table,
                      std::string_view database) override {
    // The table name goes in as written with the database beside it, unlike the backend lookups,
    // which resolve it first.
    return ctx_->allowed_on_table(user, shared::Privilege::Select, table, database);
  }
  std::optional<std::vector<std::string>> wildcard_columns(
      std::string_view table, std::string_view database,
      const std::optional<kvoril_sql::ast::Expr>& filter) override;

  shared::Context& context() { return *ctx_; }

 private:
  // Handles from `register_client` copy this pointer, so the context can outlive the host; batches
  // only borrow it.
  std::shared_ptr<shared::Context> ctx_;
};

}  // namespace kvoril_server::binary
