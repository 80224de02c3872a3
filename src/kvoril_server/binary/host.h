#pragma once
// What the binary server needs of the server around it: live settings, metrics, the
// authentication state and gates, the connection counter, and the one statement entry.
//
// The server context implements it; tests implement it over a bare engine database. Every
// method may be called from many connection threads at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_config/config.h"
#include "kvoril_proto/message.h"
#include "kvoril_server/auth/admission.h"
#include "kvoril_server/auth/authn.h"
#include "kvoril_server/observe/metrics.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::binary {

using kvoril_proto::message::Response;
using ParsedStatement = kvoril_sql::parser::PResult<kvoril_sql::ast::Statement>;

// The transaction state of one binary connection, passed to every statement it runs.
class ConnTxnSlot {
 public:
  virtual ~ConnTxnSlot() = default;
  virtual bool is_open() const = 0;
};

// One batch listed as one running statement while it lives.
class BatchRun {
 public:
  virtual ~BatchRun() = default;
  // Why the batch must stop before its next row (killed, past its deadline, or its client
  // gone and the batch killed for it), as the error text of a row stopped that way.
  virtual std::optional<std::string> stop_reason() = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // A copy of the live configuration, taken under its read lock.
  virtual kvoril_config::Config config() const = 0;
  virtual metrics::Metrics& metrics() = 0;
  virtual const authn::AuthState& auth() const = 0;
  // `auth.superuser` as the server started.
  virtual const std::string& superuser() const = 0;
  virtual admission::LoginGate& login_gate() = 0;
  virtual admission::AccountGate& account_gate() = 0;
  // Shared with the HTTP listener.
  virtual admission::RateGate& conn_gate() = 0;
  // Binary connections that currently own a thread.
  virtual std::atomic<std::uint64_t>& binary_connections() = 0;
  // Is the node shedding load (the memory guard's flag)?
  virtual bool overloaded() const = 0;

  // A start-up account, else the catalog's stored verifier; nothing for an unknown user.
  virtual std::optional<authn::UserAccount> lookup_account(std::string_view user) = 0;
  // The database user that an external (GSSAPI) principal maps to.
  virtual std::optional<std::string> external_user_role(std::string_view principal) = 0;
  // One login record of the audit log; `role` is absent for failures.
  virtual void log_login(std::string_view user, std::optional<std::string_view> role,
                         bool success) = 0;

  // Lists the logged-in client among the connected clients until the returned handle is
  // released; null when there is no registry.
  virtual std::shared_ptr<void> register_client(std::string_view /*user*/,
                                                std::string_view /*remote_addr*/) {
    return nullptr;
  }

  virtual std::unique_ptr<ConnTxnSlot> new_conn_txn() = 0;
  // The session statement entry with via "driver": runs the parse result (a parse error is
  // answered as one) and answers Rows, Mutation, Ddl or Error. `database` is replaced by USE.
  virtual Response execute(std::string_view user, std::string& database, std::string_view sql,
                           ParsedStatement statement, std::uint8_t consistency,
                           ConnTxnSlot* txn) = 0;

  // Lists an ExecuteBatch as one running statement until the handle is dropped; the rows that
  // `execute` runs meanwhile on this thread are listed under it. Null: no registry.
  virtual std::unique_ptr<BatchRun> begin_batch(std::string_view /*user*/,
                                                std::string_view /*database*/,
                                                std::string_view /*sql*/) {
    return nullptr;
  }

  // ---- What keyset paging asks ----
  virtual bool is_cluster() const = 0;
  // The primary-key columns of a table named as a session of `database` writes it.
  virtual std::optional<std::vector<std::string>> table_primary_key(std::string_view table,
                                                                    std::string_view database) = 0;
  // Cluster mode: does this node hold every row of the table?
  virtual bool holds_full_table(std::string_view table, std::string_view database) = 0;
  virtual bool allowed_select(std::string_view user, std::string_view table,
                              std::string_view database) = 0;
  // The columns `*` stands for; nothing when they cannot be listed.
  virtual std::optional<std::vector<std::string>> wildcard_columns(
      std::string_view table, std::string_view database,
      const std::optional<kvoril_sql::ast::Expr>& filter) = 0;
};

}  // namespace kvoril_server::binary
