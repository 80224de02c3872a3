/*
 * Answers the server's questions about storage, privileges, accounts and time series without the
 * caller knowing whether the database is standalone or a cluster member. Backend methods with a
 * cluster path hand the call to the node, a scatter or the coordinator; the others read the
 * database behind this process's own lock, mostly through read_local. When that lock gives no
 * guard, each method returns a fallback of its own choosing, so the fallback is part of its
 * contract. Context sits on top of Backend and adds the superuser rule, database-wide grants,
 * configured accounts, and the audit settings and live configuration, which have locks of their
 * own.
 */
#include "kvoril_server/context.h"

#include <algorithm>

#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/ts/ts_scatter.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/ddl/users.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/search/search_explain.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/ts_query/ts_query.h"
#include "kvoril_server/duties/vector_duties.h"
#include "kvoril_server/lifecycle/startup.h"
#include "kvoril_server/observe/audit.h"
#include "kvoril_server/witnesses/registry.h"

namespace kvoril_server::shared {

namespace names = kvoril_engine::names;

// Gives one lock for either kind of backend. This is why a method without a cluster branch still
// works on a member: it reads that member's own database.
base::RwLock<std::unique_ptr<Database>>* Backend::database_lock() {
  if (LocalBackend* local = as_local()) return &local->lock();
  if (kvoril_cluster::node::Node* node = as_node()) return &node->db();
  return nullptr;
}

// Runs f under the read side of the lock, or returns the value passed as poisoned when there is no
// database or no guard. That value has f's exact return type, so lambdas returning nullopt or
// several types must spell theirs out. The guard is released on return, so f must hand back
// copies, not references or views into the database.
template <class F>
auto Backend::read_local(F&& f, decltype(f(std::declval<const Database&>())) poisoned)
    -> decltype(f(std::declval<const Database&>())) {
  auto* lock = database_lock();
  if (lock == nullptr) return poisoned;
  auto guard = lock->try_read();
  if (!guard) return poisoned;
  // The stars peel off three layers: the optional guard, the guard itself and the unique_ptr it
  // protects.
  return f(***guard);
}

// Without a guard the answer is false, so a grant that cannot be read counts as not given.
bool Backend::has_privilege(std::string_view role, Privilege privilege, const Object& object) {
  if (kvoril_cluster::node::Node* node = as_node()) {
    return node->has_privilege(role, privilege, object);
  }
  return read_local(
      [&](const Database& db) { return db.roles().has_privilege(role, privilege, object); }, false);
}

std::vector<std::string> Backend::mqtt_topic_filters(std::string_view role, Privilege privilege) {
  if (kvoril_cluster::node::Node* node = as_node()) {
    return node->mqtt_topic_filters(role, privilege);
  }
  return read_local([&](const Database& db) { return db.roles().mqtt_filters(role, privilege); },
                    std::vector<std::string>{});
}

// A name counts when it is either a role or a catalog user. Here the fallback is true, the
// opposite of has_privilege, so true can also mean that the catalog could not be read; only false
// is a definite answer.
bool Backend::role_exists(std::string_view role) {
  return read_local(
      [&](const Database& db) {
        return db.roles().roles().contains(role) ||
               db.catalog().users.contains(std::string(role));
      },
      true);
}

bool Backend::has_local_table(std::string_view table) {
  return read_local(
      [&](const Database& db) { return db.catalog().tables.contains(std::string(table)); }, false);
}

// Empty covers several cases the caller cannot tell apart: no such user, no guard, or a user who
// authenticates through GSSAPI and so has no SCRAM credential to check.
std::optional<ScramCredential> Backend::auth_user(std::string_view user) {
  if (kvoril_cluster::node::Node* node = as_node()) return node->auth_user(user);
  return read_local(
      [&](const Database& db) -> std::optional<ScramCredential> {
        const auto& users = db.catalog().users;
        auto it = users.find(std::string(user));
        if (it == users.end()) return std::nullopt;
        if (it->second.auth_kind == kvoril_engine::catalog::AuthKind::Gssapi) return std::nullopt;
        return ScramCredential::decode(it->second.credential);
      },
      std::nullopt);
}

std::optional<std::string> Backend::external_user_role(std::string_view principal) {
  if (kvoril_cluster::node::Node* node = as_node()) return node->external_user_role(principal);
  return read_local(
      [&](const Database& db) { return kvoril_engine::exec::external_user_role(db, principal); },
      std::nullopt);
}

std::optional<std::string> Backend::index_owner_table(std::string_view index,
                                                      std::string_view database) {
  return read_local([&](const Database& db) { return db.index_owner_stored(database, index); },
                    std::nullopt);
}

std::optional<std::vector<std::pair<std::string, std::string>>> Backend::procedure_footprint(
    std::string_view procedure, std::string_view database) {
  return read_local([&](const Database& db) { return db.procedure_footprint(procedure, database); },
                    std::nullopt);
}

// Any error from the lookup is dropped, so an empty optional stands for both a failed lookup and a
// missing guard. An optional holding an empty list is a different answer.
std::optional<std::vector<std::string>> Backend::table_primary_key(std::string_view table) {
  return read_local(
      [&](const Database& db) -> std::optional<std::vector<std::string>> {
        auto pk = db.table_primary_key(table);
        if (!pk) return std::nullopt;
        return std::move(*pk);
      },
      std::nullopt);
}

// Both branches turn an error into an empty optional, so callers learn that the columns could not
// be worked out but not why.
std::optional<std::vector<std::string>> Backend::wildcard_stream_columns(
    std::string_view table, const kvoril_sql::ast::Expr* filter) {
  if (kvoril_cluster::node::Node* node = as_node()) {
    auto columns = node->wildcard_stream_columns(table, filter);
    if (!columns) return std::nullopt;
    return std::move(*columns);
  }
  return read_local(
      [&](const Database& db) -> std::optional<std::vector<std::string>> {
        auto columns = db.wildcard_stream_columns(table, filter);
        if (!columns) return std::nullopt;
        return std::move(*columns);
      },
      std::nullopt);
}

std::optional<bool> Backend::table_is_memory(std::string_view table) {
  return read_local([&](const Database& db) { return db.table_is_memory(table); }, std::nullopt);
}

std::vector<kvoril_engine::stream::StreamName> Backend::streams() {
  return read_local([](const Database& db) { return kvoril_engine::stream::stream_names(db); },
                    std::vector<kvoril_engine::stream::StreamName>{});
}

// Takes the lock itself because read_local hands out only a const database, and installing needs
// the write side. False also means that no guard was available and the previous statistics are
// still in place.
bool Backend::set_stream_stats(std::shared_ptr<const kvoril_engine::stream::StreamStats> stats) {
  auto* lock = database_lock();
  if (lock == nullptr) return false;
  auto guard = lock->try_write();
  if (!guard) return false;
  return kvoril_engine::stream::install_stream_stats(***guard, std::move(stats));
}

std::optional<std::string> Backend::stream_source_table(std::string_view database,
                                                        std::string_view stream) {
  return read_local(
      [&](const Database& db) -> std::optional<std::string> {
        const auto& streams = db.catalog().streams;
        // The catalog is keyed by qualified name, so the database has to be joined on before the
        // lookup; a bare stream name would not match its entry.
        auto it = streams.find(kvoril_engine::names::qualify(database, stream));
        if (it == streams.end()) return std::nullopt;
        return it->second.table;
      },
      std::nullopt);
}

std::optional<kvoril_engine::exec::DbStats> Backend::db_stats(bool details) {
  // A metrics collection that meets a long writer goes without rather than waiting.
  if (kvoril_cluster::node::Node* node = as_node()) return node->db_stats(details);
  return read_local(
      [&](const Database& db) -> std::optional<kvoril_engine::exec::DbStats> {
        return stats(db, details);
      },
      std::nullopt);
}

std::optional<std::string> Backend::data_dir() {
  return read_local(
      [](const Database& db) -> std::optional<std::string> { return db.data_dir().string(); },
      std::nullopt);
}

namespace {
// The one error shared by the time-series calls below when no guard is available. It is of the
// cluster kind even on a standalone server.
kvoril_engine::EngineError poisoned_lock() {
  return kvoril_engine::EngineError::cluster("lock poisoned");
}
}  // namespace

// On a member the scatter gathers series from the other members as well and applies the node's
// read consistency, so it can fail where a local read would succeed. With two members at QUORUM,
// losing one makes this an error, not a shorter result.
Backend::TsResult Backend::ts_query(std::string_view table, const Database::TsMatchers& matchers,
                                    std::int64_t from, std::int64_t to) {
  if (kvoril_cluster::node::Node* node = as_node()) {
    return kvoril_cluster::node::ts_scatter(*node, table, matchers, from, to, 3);
  }
  return read_local(
      [&](const Database& db) {
        return kvoril_engine::exec::ts_query(db, table, matchers, from, to);
      },
      std::unexpected(poisoned_lock()));
}

kvoril_engine::exec::EResult<std::vector<Database::TsLabelSet>> Backend::ts_series_sets(
    std::string_view table, const Database::TsMatchers& matchers) {
  return read_local(
      [&](const Database& db) { return kvoril_engine::exec::ts_series_sets(db, table, matchers); },
      std::unexpected(poisoned_lock()));
}

kvoril_engine::exec::EResult<std::vector<std::string>> Backend::ts_label_names(
    std::string_view table, const Database::TsMatchers& matchers) {
  return read_local(
      [&](const Database& db) { return kvoril_engine::exec::ts_label_names(db, table, matchers); },
      std::unexpected(poisoned_lock()));
}

kvoril_engine::exec::EResult<std::vector<std::string>> Backend::ts_label_values(
    std::string_view table, std::span<const std::string> names,
    const Database::TsMatchers& matchers) {
  return read_local(
      [&](const Database& db) {
        return kvoril_engine::exec::ts_label_values(db, table, names, matchers);
      },
      std::unexpected(poisoned_lock()));
}

kvoril_engine::exec::EResult<Database::TsPartials> Backend::ts_windowed_partials(
    std::string_view table, const Database::TsMatchers& matchers, std::int64_t start,
    std::int64_t end, std::int64_t step, std::int64_t window) {
  if (kvoril_cluster::node::Node* node = as_node()) {
    return kvoril_cluster::node::ts_windowed_partials_scatter(*node, table, matchers, start, end,
                                                              step, window, 3);
  }
  return read_local(
      [&](const Database& db) {
        return kvoril_engine::exec::ts_windowed_partials(db, table, matchers, start, end, step,
                                                         window);
      },
      std::unexpected(poisoned_lock()));
}

namespace {

// An append to a standalone store, under the read side of the database lock: the store and its
// rollup feed lock themselves.
template <class Append>
kvoril_engine::exec::EResult<std::uint64_t> append_local(LocalBackend* local,
                                                         const Append& append) {
  // A backend that is not local gets the same error as a lock without a guard, so callers see a
  // single failure for both.
  if (local == nullptr) return std::unexpected(poisoned_lock());
  auto guard = local->lock().try_read();
  if (!guard) return std::unexpected(poisoned_lock());
  auto counts = append(***guard);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // Only the number written is passed on. Counts of refused samples are dropped here;
  // ts_append_series is the call that keeps them.
  return counts->appended;
}

// On a member, samples go to every replica of their series through the coordinator, at the
// node's default consistency, as a time-series INSERT's do; the replicas' refusals come back
// counted as one store counts them.
kvoril_engine::exec::EResult<kvoril_tsdb::store::AppendCounts> append_on_cluster(
    const std::shared_ptr<kvoril_cluster::node::Node>& node, std::string_view table,
    std::vector<kvoril_engine::exec::TsSample> samples) {
  kvoril_cluster::exec::Coordinator coordinator(node, 3);
  return coordinator.ts_append_counts(table, samples);
}

}  // namespace

// Success does not mean that every row was stored: the caller has to compare the returned number
// with rows.size() to notice refusals.
kvoril_engine::exec::EResult<std::uint64_t> Backend::ts_append(
    std::string_view table, const std::vector<kvoril_tsdb::store::TsRow>& rows) {
  // The variant is read directly because the coordinator takes the shared pointer to the node,
  // while as_node() gives only a raw one.
  if (auto* cluster = std::get_if<ClusterBackend>(&v_)) {
    std::vector<kvoril_engine::exec::TsSample> samples;
    samples.reserve(rows.size());
    for (const auto& row : rows) samples.push_back({row.labels, row.ts, row.value});
    auto counts = append_on_cluster(cluster->node, table, std::move(samples));
    if (!counts) return std::unexpected(std::move(counts.error()));
    return counts->appended;
  }
  return append_local(as_local(), [&](const Database& db) {
    return kvoril_engine::exec::ts_append(db, table, rows);
  });
}

// Returns the full counts, refusals included, so that remote write can tell the sender what was
// turned down.
kvoril_engine::exec::EResult<kvoril_tsdb::store::AppendCounts> Backend::ts_append_series(
    std::string_view table,
    std::span<const std::pair<kvoril_tsdb::Labels, std::vector<kvoril_tsdb::Sample>>> series) {
  if (auto* cluster = std::get_if<ClusterBackend>(&v_)) {
    std::vector<kvoril_engine::exec::TsSample> samples;
    // The coordinator takes single samples, so the grouping is undone and the labels are repeated
    // for each point, in order: a series of two points followed by one of one point becomes three
    // samples. The local path below keeps the grouping.
    for (const auto& [labels, points] : series) {
      for (const auto& point : points) samples.push_back({labels, point.ts, point.value});
    }
    return append_on_cluster(cluster->node, table, std::move(samples));
  }
  LocalBackend* local = as_local();
  // append_local cannot serve here, since it reduces the result to one number; the lock handling
  // is therefore repeated.
  if (local == nullptr) return std::unexpected(poisoned_lock());
  auto guard = local->lock().try_read();
  if (!guard) return std::unexpected(poisoned_lock());
  return kvoril_engine::exec::ts_append_series(***guard, table, series);
}

// Empty means standalone, which is a different answer from a cluster whose list has no members.
std::optional<std::vector<std::string>> Backend::member_ids() {
  kvoril_cluster::node::Node* node = as_node();
  if (node == nullptr) return std::nullopt;
  return node->member_ids();
}

// Swaps the port in each member id for client_port, so it assumes that all members listen for
// clients on the same port. With client_port 9000, "host-a:7402" becomes "host-a:9000". A
// standalone server yields an empty list.
std::vector<std::string> Backend::member_client_endpoints(std::uint16_t client_port) {
  auto ids = member_ids();
  if (!ids) return {};
  // Sorting makes the result independent of the order in which the node lists its members.
  std::sort(ids->begin(), ids->end());
  std::vector<std::string> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    // The search is for the last colon, so colons inside the host part are kept. An id with no
    // colon is taken whole as the host.
    const std::size_t colon = id.rfind(':');
    out.push_back((colon == std::string::npos ? id : id.substr(0, colon)) + ":" +
                  std::to_string(client_port));
  }
  return out;
}

// On a cluster the optional name is passed on for the node to resolve, and each row carries its
// own member's outcome. A standalone server has one row and answers only to no name or to "local".
std::expected<std::vector<Backend::OomReset>, std::string> Backend::reset_oom_counters(
    std::optional<std::string_view> node) {
  if (auto* cluster_node = as_node()) {
    auto rows = cluster_node->reset_oom_counters(node);
    if (!rows) return std::unexpected(std::move(rows).error());
    std::vector<OomReset> out;
    for (auto& [id, outcome] : *rows) out.emplace_back(std::move(id), std::move(outcome));
    return out;
  }
  if (node && *node != "local") {
    return std::unexpected("no cluster member named '" + std::string(*node) +
                           "' (standalone node id: local)");
  }
  // data_dir() copies the path out and releases the lock before returning, so the reset itself
  // runs without holding the database.
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::string("storage unavailable"));
  auto reset = startup::reset_oom_counter(*dir);
  if (!reset) return std::unexpected(std::move(reset).error());
  return std::vector<OomReset>{{"local", *reset}};
}

void Backend::vector_checkpoint_tick() {
  if (LocalBackend* local = as_local()) (void)vector_duties::checkpoint(*local);
  if (kvoril_cluster::node::Node* node = as_node()) node->vector_checkpoint_tick();
}

void Backend::search_refresh_tick() {
  // The caller drops the outcome: a failed tick is tried again at the next one.
  if (kvoril_cluster::node::Node* node = as_node()) (void)node->search_refresh_tick();
  if (LocalBackend* local = as_local()) {
    // Which indexes are due is checked under the read side; the write side only when one is.
    {
      auto db = local->lock().try_read();
      if (!db || !kvoril_engine::search::search_refresh_due(***db)) return;
    }
    auto db = local->lock().try_write();
    if (db) (void)kvoril_engine::search::search_refresh_tick(***db);
  }
}

std::optional<std::vector<std::pair<std::string, std::string>>> Backend::search_index_fields(
    std::string_view table) {
  if (kvoril_cluster::node::Node* node = as_node()) return node->search_index_fields(table);
  return read_local(
      [&](const Database& db) { return kvoril_engine::search::search_index_fields(db, table); },
      std::nullopt);
}

// There are three outcomes: an error text, a value with an explanation, and a value that is an
// empty optional. Callers have to test both layers.
std::expected<std::optional<std::string>, std::string> Backend::search_explain(
    std::string_view table, const kvoril_sql::ast::Expr* filter,
    const kvoril_types::value::Value& key) {
  if (kvoril_cluster::node::Node* node = as_node()) {
    // The row's replicas answer; without a filter there is no search to explain.
    if (filter == nullptr) {
      return std::unexpected(
          kvoril_engine::EngineError::type("score explain needs a MATCH()/SEARCH() predicate")
              .to_string());
    }
    // The node takes the filter by reference, which is why null is ruled out above. The standalone
    // path passes the pointer through as it is, null included.
    auto explained = node->search_explain(table, *filter, key);
    if (!explained) return std::unexpected(explained.error().to_string());
    return std::move(*explained);
  }
  LocalBackend* local = as_local();
  if (local == nullptr) return std::unexpected("local lock poisoned");
  // Unlike most other reads here this takes the write side, so no other reader or writer is in the
  // database while the explanation is built.
  auto db = local->lock().try_write();
  if (!db) return std::unexpected("local lock poisoned");
  auto explained = kvoril_engine::search::search_explain(***db, table, filter, key);
  if (!explained) return std::unexpected(explained.error().to_string());
  return std::move(*explained);
}

namespace {

// Chooses the constructor by whether a path was given. The path is taken by const reference and
// copied, because the Context constructor still moves the original into config_path_.
kvoril_config::LiveConfig make_live_config(kvoril_config::Config config,
                                           const std::optional<std::string>& path) {
  if (!path) return kvoril_config::LiveConfig(std::move(config));
  return kvoril_config::LiveConfig(std::move(config), *path);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. audit_
// and superuser_ read options.config before config_ moves it away, and config_ reads the path
// before config_path_ takes it, so the declarations must keep that order.
Context::Context(Backend backend, authn::AuthState auth, ContextOptions options)
    : backend_(std::move(backend)),
      audit_("audit settings", audit::AuditSettings::from(options.config.observability)),
      auth_(std::move(auth)),
      superuser_(options.config.auth.superuser),
      config_(make_live_config(std::move(options.config), options.config_path)),
      config_path_(std::move(options.config_path)),
      clock_(options.clock ? std::move(options.clock) : admission::MonotonicClock([] {
        return std::chrono::steady_clock::now();
      })) {
  // Every registry and gate built here gets the same clock, so a clock passed in the options
  // drives them all together. A maintenance registry passed in is used as it is and keeps whatever
  // clock it was made with.
  queries_ = std::make_shared<queries::QueryRegistry>(clock_);
  maintenance_ = options.maintenance
                     ? std::move(options.maintenance)
                     : std::make_shared<kvoril_cluster::maint::MaintRegistry>(clock_);
  connection_gate_ = std::make_shared<admission::RateGate>(clock_);
  statement_gate_ = std::make_shared<admission::RateGate>(clock_);
  login_gate_ = std::make_shared<admission::LoginGate>(clock_);
  account_gate_ = std::make_shared<admission::AccountGate>(clock_);
  created_at_ = clock_();
}

// The superuser is let through before the backend is asked, so the answer holds even when the
// grants cannot be read.
bool Context::allowed(std::string_view user, Privilege privilege, const Object& object) {
  if (is_superuser(user)) return true;
  return backend_.has_privilege(user, privilege, object);
}

// Expects a name that is already resolved. The registry rule stands before both grant checks so
// that neither a table grant nor a database-wide one can override it; only the superuser, let
// through first, may write there directly.
bool Context::allowed_on_canonical_table(std::string_view user, Privilege privilege,
                                         std::string_view stored) {
  if (is_superuser(user)) return true;
  // The witness registry is written through REGISTER WITNESS, which writes only the caller's
  // own row: a granted INSERT or UPDATE would let one witness account rewrite another's.
  if ((privilege == Privilege::Insert || privilege == Privilege::Update) &&
      stored == witnesses::kRegistryTable) {
    return false;
  }
  // A grant on the whole database is as good as one on the table. The database comes from the
  // stored name, not from the session, so a table in another database is judged by that database's
  // grants.
  const std::string_view database = names::split(stored).first;
  if (backend_.has_privilege(user, privilege, Object::table(std::string(stored)))) return true;
  return backend_.has_privilege(user, privilege, Object::database(std::string(database)));
}

bool Context::allowed_on_table(std::string_view user, Privilege privilege,
                               std::string_view reference, std::string_view database) {
  // Resolving has to come first: the registry rule and the table grants compare stored names, and
  // a short reference would match neither.
  return allowed_on_canonical_table(user, privilege, names::resolve_table_ref(reference, database));
}

// Either a grant on the procedure or one on its database is enough, and the narrower one is tried
// first.
bool Context::allowed_on_procedure(std::string_view user, Privilege privilege,
                                   std::string_view name, std::string_view database) {
  if (is_superuser(user)) return true;
  if (backend_.has_privilege(user, privilege, Object::procedure(names::qualify(database, name))))
    return true;
  return backend_.has_privilege(user, privilege, Object::database(std::string(database)));
}

// Configured accounts take precedence over catalog users of the same name. For the rest, empty
// means that no password login is possible, whether the user is unknown, has no SCRAM credential
// or could not be read.
std::optional<UserAccount> Context::lookup_account(std::string_view user) {
  if (auto account = auth_.account(user)) return account;
  // The configured superuser is only ever a start-up account: a catalog user of that name must
  // not be able to log in as the superuser.
  if (is_superuser(user)) return std::nullopt;
  auto credential = backend_.auth_user(user);
  if (!credential) return std::nullopt;
  return UserAccount{std::move(*credential), std::string(user)};
}

// Hands out a shared pointer, so a statement keeps the settings it started with even if they are
// replaced meanwhile. The result is null when the lock gives no guard, and callers must check for
// that.
std::shared_ptr<const audit::StatementAudit> Context::audit() {
  auto guard = audit_.try_read();
  if (!guard) return nullptr;
  return **guard;
}

// Without a write guard the new settings are dropped silently and the old ones stay in force.
void Context::replace_audit(std::shared_ptr<const audit::StatementAudit> settings) {
  auto guard = audit_.try_write();
  if (guard) **guard = std::move(settings);
}

// Builds from the live configuration as it is now, so a changed configuration has to be in place
// before this is called.
void Context::reload_audit() {
  replace_audit(audit::AuditSettings::from(config_snapshot().observability));
}

// Copies the whole configuration, so the caller holds no lock while using it and sees no later
// change. Without a guard it returns a default Config, which cannot be told from a real one.
kvoril_config::Config Context::config_snapshot() {
  auto guard = config_.lock().try_read();
  if (!guard) return kvoril_config::Config{};
  return **guard;
}

// Reads the one field under the guard, which avoids copying the whole configuration. Without a
// guard it reports read-only, whatever the configured value is.
bool Context::is_read_only() {
  auto guard = config_.lock().try_read();
  if (!guard) return true;
  return (*guard)->server.read_only;
}

// A fallback of 0 looks the same to the caller as a configured 0.
std::uint64_t Context::ops_rate_overloaded() {
  auto guard = config_.lock().try_read();
  if (!guard) return 0;
  return (*guard)->iwm.ops_rate_overloaded;
}

}  // namespace kvoril_server::shared
