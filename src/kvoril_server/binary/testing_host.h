#pragma once
// Test helper: a Host over a bare engine database in a temporary directory, with its own
// configuration, metrics, authentication state and gates. Statements run one at a time under
// one lock, with the log commits they hand back synced after it, as the server does.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "base/test_temp_dir.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_server/binary/host.h"

namespace kvoril_server::binary::testing {

class EngineTxn : public ConnTxnSlot {
 public:
  bool is_open() const override { return slot.has_value(); }
  std::optional<kvoril_engine::exec::TxnBuffer> slot;
};

class EngineHost : public Host {
 public:
  // Authentication is required when `superuser_password` is not empty.
  EngineHost(std::filesystem::path dir, std::string superuser_password = "")
      : dir_(std::move(dir)), auth_(make_auth(superuser_password)) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir_, {});
    if (!db) throw std::runtime_error("open: " + db.error().to_string());
    db_ = std::move(*db);
  }

  // Stops the account gate's clock where it is now.
  void freeze_account_clock() {
    account_clock_->store(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  void update_config(const std::function<void(kvoril_config::Config&)>& f) {
    std::lock_guard lock(config_mu_);
    f(config_);
  }
  kvoril_config::Config config() const override {
    std::lock_guard lock(config_mu_);
    return config_;
  }
  metrics::Metrics& metrics() override { return metrics_; }
  const authn::AuthState& auth() const override { return auth_; }
  const std::string& superuser() const override { return superuser_; }
  admission::LoginGate& login_gate() override { return login_gate_; }
  admission::AccountGate& account_gate() override { return account_gate_; }
  admission::RateGate& conn_gate() override { return conn_gate_; }
  std::atomic<std::uint64_t>& binary_connections() override { return connections_; }
  bool overloaded() const override { return false; }
  std::optional<authn::UserAccount> lookup_account(std::string_view user) override {
    return auth_.account(user);
  }
  std::optional<std::string> external_user_role(std::string_view) override { return std::nullopt; }
  void log_login(std::string_view user, std::optional<std::string_view> role,
                 bool success) override {
    {
      std::lock_guard lock(log_mu_);
      logins_.push_back(std::string(user) + (success ? " ok " + std::string(role.value_or("")) : " failed"));
    }
    if (!success) return;
    std::unique_lock hold(hold_mu_);
    hold_cv_.wait(hold, [&] { return !holding_logins_; });
  }
  // While on, a connection thread that has just answered a successful login waits here, before
  // anything after the login runs.
  void hold_successful_logins(bool on) {
    {
      std::lock_guard hold(hold_mu_);
      holding_logins_ = on;
    }
    hold_cv_.notify_all();
  }
  std::vector<std::string> logins() {
    std::lock_guard lock(log_mu_);
    return logins_;
  }
  std::unique_ptr<ConnTxnSlot> new_conn_txn() override { return std::make_unique<EngineTxn>(); }

  Response execute(std::string_view user, std::string& database, std::string_view sql,
                   ParsedStatement statement, std::uint8_t consistency,
                   ConnTxnSlot* txn) override {
    namespace msg = kvoril_proto::message;
    using kvoril_engine::EngineError;
    statements_.fetch_add(1);
    if (!statement)
      return msg::Response{msg::Error{EngineError::parse(statement.error()).to_string()}};
    auto* slot = txn ? &static_cast<EngineTxn*>(txn)->slot : nullptr;
    std::unique_lock lock(db_mu_);
    if (slot) db_->install_session_txn(*slot);
    auto [effect, commits] = db_->execute_session_statement_deferred(database, std::move(*statement));
    if (slot) db_->take_session_txn(*slot);
    lock.unlock();
    auto synced = kvoril_engine::exec::sync_commits(commits);
    if (!effect) return msg::Response{msg::Error{effect.error().to_string()}};
    if (!synced) return msg::Response{msg::Error{synced.error().to_string()}};
    if (auto* to = std::get_if<kvoril_engine::result::SessionEffect::SwitchDatabase>(&effect->value)) {
      database = to->name;
      return msg::Response{msg::Ddl{}};
    }
    auto& out = std::get<kvoril_engine::result::QueryOutput>(effect->value);
    if (auto* rs = std::get_if<kvoril_engine::result::ResultSet>(&out.value))
      return msg::Response{msg::Rows{std::move(rs->columns), std::move(rs->rows)}};
    if (auto* n = out.affected_value()) return msg::Response{msg::Mutation{*n}};
    return msg::Response{msg::Ddl{}};
  }

  // The database between statements, for rows only the server itself writes.
  void with_database(const std::function<void(kvoril_engine::exec::Database&)>& f) {
    std::lock_guard lock(db_mu_);
    f(*db_);
  }

  bool is_cluster() const override { return false; }
  std::optional<std::vector<std::string>> table_primary_key(std::string_view table,
                                                            std::string_view database) override {
    std::lock_guard lock(db_mu_);
    auto key = db_->table_primary_key(kvoril_engine::names::resolve_table_ref(table, database));
    if (!key) return std::nullopt;
    return *key;
  }
  bool holds_full_table(std::string_view, std::string_view) override { return true; }
  bool allowed_select(std::string_view user, std::string_view, std::string_view) override {
    return user != "nobody";
  }
  std::optional<std::vector<std::string>> wildcard_columns(
      std::string_view, std::string_view, const std::optional<kvoril_sql::ast::Expr>&) override {
    return wildcard_;
  }

  std::optional<std::vector<std::string>> wildcard_;
  std::atomic<std::uint64_t> statements_{0};

 private:
  static authn::AuthState make_auth(const std::string& password) {
    authn::DecoyKey key{};
    key.fill(7);
    if (password.empty()) return std::move(*authn::AuthState::disabled(key));
    auto state = authn::AuthState::required(key);
    (void)state->add_user("admin", password, "admin");
    return std::move(*state);
  }

  std::filesystem::path dir_;
  mutable std::mutex config_mu_;
  kvoril_config::Config config_;
  metrics::Metrics metrics_;
  authn::AuthState auth_;
  std::string superuser_ = "admin";
  admission::LoginGate login_gate_;
  // Nanoseconds of the steady clock at which the account gate's clock stands; 0: it runs.
  std::shared_ptr<std::atomic<std::int64_t>> account_clock_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  admission::AccountGate account_gate_{[c = account_clock_] {
    std::int64_t at = c->load();
    return at == 0 ? std::chrono::steady_clock::now()
                   : admission::Instant(std::chrono::nanoseconds(at));
  }};
  admission::RateGate conn_gate_;
  std::atomic<std::uint64_t> connections_{0};
  std::mutex log_mu_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool holding_logins_ = false;
  std::vector<std::string> logins_;
  std::mutex db_mu_;
  std::unique_ptr<kvoril_engine::exec::Database> db_;
};

// A fresh directory under the system's temporary directory.
// Each live connection thread holds the host; waits (at most `limit`) until only `owners` hold it,
// so a test does not end while connection threads still finish their sessions.
inline void wait_for_connections_to_end(const std::shared_ptr<EngineHost>& host, long owners,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (host.use_count() > owners && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

inline std::filesystem::path temp_dir(const std::string& name) {
  return base::testing::fresh_dir("kvoril_" + name);
}

}  // namespace kvoril_server::binary::testing
