#pragma once
// The server context: the one object every front end and service thread works through, shared
// by reference counting. It holds the backend (the engine's Database behind the "Database lock",
// or, later, the cluster node), the metrics, the audit settings, the authentication state, the
// live configuration, the registries and the admission gates.
//
// Every backend operation takes the Database lock only for its own duration and never stops on
// a poisoned lock: lookups answer false, none or empty, so a poisoned lock never opens a door.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "kvoril_auth/rbac.h"
#include "kvoril_auth/scram.h"
#include "kvoril_cluster/maint/registry.h"
#include "kvoril_config/config.h"
#include "kvoril_config/live_config.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_server/auth/admission.h"
#include "kvoril_server/auth/authn.h"
#include "kvoril_server/duties/broker_cell.h"
#include "kvoril_server/observe/metrics.h"
#include "kvoril_server/observe/slowlog.h"
#include "kvoril_server/session/queries.h"
#include "kvoril_server/session/statement_audit.h"
#include "kvoril_tsdb/labels.h"

namespace kvoril_engine::exec {
struct DbStats;
}

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_tsdb {
struct Sample;
}

namespace kvoril_server::shared {

using authn::UserAccount;
using kvoril_auth::rbac::Object;
using kvoril_auth::rbac::Privilege;
using kvoril_auth::scram::ScramCredential;
using kvoril_engine::exec::Database;

inline constexpr std::string_view kDatabaseLockName = "Database lock";

enum class LockSide : std::uint8_t { Read, Write };

// The standalone backend: the engine's Database behind its read-write lock, owned here alone.
class LocalBackend {
 public:
  // The session entry drains the embedding queues once a statement has released the lock.
  explicit LocalBackend(std::unique_ptr<Database> db)
      : lock_(std::string(kDatabaseLockName), with_outside_drains(std::move(db))) {}
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  base::RwLock<std::unique_ptr<Database>>& lock() { return lock_; }

  // Called with the Database each time a statement has taken a side of the lock; a seam for
  // tests that check which side a statement takes.
  std::function<void(LockSide, const Database&)> on_statement_lock;

 private:
  static std::unique_ptr<Database> with_outside_drains(std::unique_ptr<Database> db) {
    if (db) db->embed_drain_outside_lock = true;
    return db;
  }
  base::RwLock<std::unique_ptr<Database>> lock_;
};

// The cluster backend: the node, which owns the Database behind its "local lock".
struct ClusterBackend {
  std::shared_ptr<kvoril_cluster::node::Node> node;
};

class Backend {
 public:
  static Backend local(std::unique_ptr<Database> db) {
    return Backend(std::make_unique<LocalBackend>(std::move(db)));
  }
  static Backend cluster(std::shared_ptr<kvoril_cluster::node::Node> node) {
    return Backend(ClusterBackend{std::move(node)});
  }

  LocalBackend* as_local() {
    auto* p = std::get_if<std::unique_ptr<LocalBackend>>(&v_);
    return p != nullptr ? p->get() : nullptr;
  }
  bool is_cluster() const { return std::holds_alternative<ClusterBackend>(v_); }
  // The standalone Database lock or the node's "local lock".
  base::RwLock<std::unique_ptr<Database>>* database_lock();
  kvoril_cluster::node::Node* as_node() {
    auto* p = std::get_if<ClusterBackend>(&v_);
    return p != nullptr ? p->node.get() : nullptr;
  }

  // Poisoned: false.
  bool has_privilege(std::string_view role, Privilege privilege, const Object& object);
  // Poisoned: empty.
  std::vector<std::string> mqtt_topic_filters(std::string_view role, Privilege privilege);
  // A role of the role store or a catalog user (each its own role); true when it cannot be read.
  bool role_exists(std::string_view role);
  // Whether this server's catalog holds the table (a name of the default database).
  bool has_local_table(std::string_view table);
  // The stored verifier of a catalog user who logs in by password; none for a GSSAPI user, a
  // verifier that does not decode, or a poisoned lock.
  std::optional<ScramCredential> auth_user(std::string_view user);
  std::optional<std::string> external_user_role(std::string_view principal);
  std::optional<std::string> index_owner_table(std::string_view index, std::string_view database);
  std::optional<std::vector<std::pair<std::string, std::string>>> procedure_footprint(
      std::string_view procedure, std::string_view database);
  std::optional<std::vector<std::string>> table_primary_key(std::string_view table);
  std::optional<bool> table_is_memory(std::string_view table);
  // Every stream, ascending by stored name; empty on a poisoned lock.
  std::vector<kvoril_engine::stream::StreamName> streams();
  // Installs the stream tailer's figures for SHOW STREAMS under the write side; false when
  // figures were installed already or the lock is poisoned.
  bool set_stream_stats(std::shared_ptr<const kvoril_engine::stream::StreamStats> stats);
  // The stored name of the table a stream of `database` reads; none for an unknown stream or a
  // poisoned lock.
  std::optional<std::string> stream_source_table(std::string_view database,
                                                 std::string_view stream);
  // The columns a streamed SELECT * of the table stands for; none on a scan error or a poisoned
  // lock.
  std::optional<std::vector<std::string>> wildcard_stream_columns(
      std::string_view table, const kvoril_sql::ast::Expr* filter);
  std::optional<std::string> data_dir();
  // Poisoned: none. `details` adds the per-table lists.
  std::optional<kvoril_engine::exec::DbStats> db_stats(bool details);
  // The member ids in ascending order, each cut at its last ":" (kept whole without one), then
  // ":" and the port. Standalone has no members.
  std::vector<std::string> member_client_endpoints(std::uint16_t client_port);
  // The ids of the cluster's current members in member-list order; none on a standalone node.
  std::optional<std::vector<std::string>> member_ids();
  // The OOM-kill counters reset, per node: the kills absorbed, or an error text. A standalone
  // node knows only "local"; another id is refused.
  using OomReset = std::pair<std::string, std::variant<std::uint64_t, std::string>>;
  std::expected<std::vector<OomReset>, std::string> reset_oom_counters(
      std::optional<std::string_view> node);

  // ---- Time-series operations; a poisoned lock is the cluster error "lock poisoned" ----
  using TsResult = kvoril_engine::exec::EResult<Database::TsSeriesList>;
  TsResult ts_query(std::string_view table, const Database::TsMatchers& matchers, std::int64_t from,
                    std::int64_t to);
  kvoril_engine::exec::EResult<std::vector<Database::TsLabelSet>> ts_series_sets(
      std::string_view table, const Database::TsMatchers& matchers);
  kvoril_engine::exec::EResult<std::vector<std::string>> ts_label_names(
      std::string_view table, const Database::TsMatchers& matchers);
  kvoril_engine::exec::EResult<std::vector<std::string>> ts_label_values(
      std::string_view table, std::span<const std::string> names,
      const Database::TsMatchers& matchers);
  // Per series, one partial per evaluation time whose window [t - window, t] holds a sample.
  kvoril_engine::exec::EResult<Database::TsPartials> ts_windowed_partials(
      std::string_view table, const Database::TsMatchers& matchers, std::int64_t start,
      std::int64_t end, std::int64_t step, std::int64_t window);
  // The samples appended. The read side: the store and its rollup feed lock themselves.
  kvoril_engine::exec::EResult<std::uint64_t> ts_append(std::string_view table,
                                                  const std::vector<kvoril_tsdb::store::TsRow>& rows);
  // The same for samples grouped by series.
  // The counts, refusals included: remote write answers them.
  kvoril_engine::exec::EResult<kvoril_tsdb::store::AppendCounts> ts_append_series(
      std::string_view table,
      std::span<const std::pair<kvoril_tsdb::Labels, std::vector<kvoril_tsdb::Sample>>> series);

  // (field name, field type) of the search index on the table; none without one, on a cluster
  // node, or on a poisoned lock.
  std::optional<std::vector<std::pair<std::string, std::string>>> search_index_fields(
      std::string_view table);
  // How one row's relevance under the search part of `filter` comes about; none when the row
  // does not match or cannot be explained. The write side: the index is committed first.
  std::expected<std::optional<std::string>, std::string> search_explain(
      std::string_view table, const kvoril_sql::ast::Expr* filter,
      const kvoril_types::value::Value& key);
  // In cluster mode both forward to the node's ticks.
  void search_refresh_tick();
  // Saves the changed vector indexes, taking the write side only when one has changed.
  void vector_checkpoint_tick();

 private:
  explicit Backend(std::unique_ptr<LocalBackend> local) : v_(std::move(local)) {}
  explicit Backend(ClusterBackend cluster) : v_(std::move(cluster)) {}
  template <class F>
  auto read_local(F&& f, decltype(f(std::declval<const Database&>())) poisoned)
      -> decltype(f(std::declval<const Database&>()));

  std::variant<std::unique_ptr<LocalBackend>, ClusterBackend> v_;
};

// What the node's pressure tiers report to the session entry; the memory and disk guards set
// the flags, the entry counts the writes it refuses while the disk is full.
struct NodePressure {
  std::atomic<bool> shedding_writes{false};  // memory tier
  std::atomic<bool> blocking_writes{false};  // disk tier
  std::atomic<std::uint64_t> disk_rejections{0};
};

// The cached status data of the HTTP status page; refreshed in cluster mode only.
struct StatusCache {
  struct Witness {
    std::string id, alias, region;
    std::uint64_t registered_ms = 0, last_seen_ms = 0;
    std::vector<std::pair<std::string, std::uint64_t>> watermarks;
  };
  std::string cluster_name;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<Witness> witnesses;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at;
};

struct ContextOptions {
  kvoril_config::Config config;
  // Changed keys are written into this file's own text (read when the context is made).
  std::optional<std::string> config_path;
  admission::MonotonicClock clock;  // empty: the steady clock
  // The server's one registry of maintenance jobs, made before the cluster node so that the
  // node's first jobs are listed; empty: the context makes it.
  std::shared_ptr<kvoril_cluster::maint::MaintRegistry> maintenance;
};

// A status code (used as the HTTP status) and a JSON body.
using JsonAnswer = std::pair<std::uint16_t, base::json::Value>;

// Builds the audit settings for an observability section; replaced whole on every change of an
// observability key.
using AuditBuilder = std::function<std::shared_ptr<const audit::StatementAudit>(
    const kvoril_config::ObservabilityConfig&)>;

class Context {
 public:
  Context(Backend backend, authn::AuthState auth, ContextOptions options);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- Privileges: the configured superuser passes every check ----
  bool allowed(std::string_view user, Privilege privilege, const Object& object);
  // The stored name's own Table grant, else a Database grant on its database.
  bool allowed_on_canonical_table(std::string_view user, Privilege privilege,
                                  std::string_view stored);
  bool allowed_on_table(std::string_view user, Privilege privilege, std::string_view reference,
                        std::string_view database);
  bool allowed_on_procedure(std::string_view user, Privilege privilege, std::string_view name,
                            std::string_view database);
  bool is_superuser(std::string_view user) const { return user == superuser_; }

  // A start-up account first, then a catalog user with the user name as its role.
  std::optional<UserAccount> lookup_account(std::string_view user);

  // The current audit settings (null while their lock is poisoned).
  std::shared_ptr<const audit::StatementAudit> audit();
  void replace_audit(std::shared_ptr<const audit::StatementAudit> settings);
  // Rebuilds the audit settings from the live observability settings, reopening every log file;
  // due after any change of an "observability." key.
  void reload_audit();
  // A copy of the live configuration; the built-in default while its lock is poisoned.
  kvoril_config::Config config_snapshot();
  base::RwLock<kvoril_config::Config>& config_lock() { return config_.lock(); }

  // ---- Live configuration; secrets are shown as "***" ----
  base::json::Value config_show_json();
  // 200 {"key", "value"} or 404 {"error": "unknown config key: <key>"}.
  JsonAnswer config_get_json(std::string_view key);
  // 200 {"applied", "key", "ok", "persisted", "restart_required"}; 400 for a key or value the
  // configuration refuses (nothing changes); 500 when the file could not be written (nothing
  // changes either: a change is put in force only once it is on disk).
  JsonAnswer config_set(std::string_view key, std::string_view value);
  void set_audit_builder(AuditBuilder builder) { audit_builder_ = std::move(builder); }

  // Serialises membership changes; a plain mutex, so an earlier holder's failure never keeps
  // the next one out.
  std::mutex& admin_mutex() { return admin_mutex_; }
  // `server.read_only`, counted as true while the configuration lock is poisoned, so that a
  // damaged setting never makes a read-only node writable.
  bool is_read_only();
  // `iwm.ops_rate_overloaded`; 0 (off) while the lock is poisoned.
  std::uint64_t ops_rate_overloaded();

  Backend& backend() { return backend_; }
  metrics::Metrics& metrics() { return metrics_; }
  authn::AuthState& auth() { return auth_; }
  const std::string& superuser() const { return superuser_; }
  slowlog::SlowLog& slowlog() { return slowlog_; }
  base::RwLock<StatusCache>& status() { return status_; }
  const std::optional<std::string>& config_path() const { return config_path_; }
  std::atomic<std::uint64_t>& http_connections() { return *http_connections_; }
  std::atomic<std::uint64_t>& binary_connections() { return *binary_connections_; }
  queries::QueryRegistry& queries() { return *queries_; }
  const std::shared_ptr<queries::QueryRegistry>& queries_shared() const { return queries_; }
  kvoril_cluster::maint::MaintRegistry& maintenance() { return *maintenance_; }
  std::shared_ptr<kvoril_cluster::maint::MaintRegistry> maintenance_registry() const {
    return maintenance_;
  }
  admission::RateGate& connection_gate() { return *connection_gate_; }
  admission::RateGate& statement_gate() { return *statement_gate_; }
  admission::LoginGate& login_gate() { return *login_gate_; }
  admission::AccountGate& account_gate() { return *account_gate_; }
  NodePressure& pressure() { return pressure_; }
  // The connected-client registry's table state (drivers::TableState), set once.
  std::atomic<std::uint8_t>& drivers_table_state() { return drivers_table_state_; }
  // Empty until the MQTT broker starts.
  BrokerCell& broker_cell() { return broker_cell_; }
  // A witness's wall time (ms since the epoch) at the end of its last successful pull cycle; 0
  // until one succeeds. Written by the pull thread alone.
  std::atomic<std::uint64_t>& last_pull_at_ms() { return last_pull_at_ms_; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  Backend backend_;
  metrics::Metrics metrics_;
  base::RwLock<std::shared_ptr<const audit::StatementAudit>> audit_;
  authn::AuthState auth_;
  std::string superuser_;
  slowlog::SlowLog slowlog_;
  base::RwLock<StatusCache> status_{"status cache"};
  kvoril_config::LiveConfig config_;
  std::optional<std::string> config_path_;
  AuditBuilder audit_builder_;
  std::mutex admin_mutex_;
  std::shared_ptr<std::atomic<std::uint64_t>> http_connections_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> binary_connections_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<queries::QueryRegistry> queries_;
  std::shared_ptr<kvoril_cluster::maint::MaintRegistry> maintenance_;
  std::shared_ptr<admission::RateGate> connection_gate_;
  std::shared_ptr<admission::RateGate> statement_gate_;
  std::shared_ptr<admission::LoginGate> login_gate_;
  std::shared_ptr<admission::AccountGate> account_gate_;
  NodePressure pressure_;
  std::atomic<std::uint8_t> drivers_table_state_{0};
  BrokerCell broker_cell_;
  std::atomic<std::uint64_t> last_pull_at_ms_{0};
  admission::MonotonicClock clock_;
  std::chrono::steady_clock::time_point created_at_;
};

}  // namespace kvoril_server::shared
