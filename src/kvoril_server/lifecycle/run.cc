/*
 * Brings the server up in one long function, run, and then blocks on the binary listener's thread.
 * Control passes from checks that open nothing, through the database and authentication state, to
 * a shared context that the duties, listeners and hooks all receive. In cluster mode the database
 * first moves into a node and the context wraps that node; otherwise the context takes the
 * database itself. A failing step returns its error text at once, so a step may rely on those
 * before it, and moving one means checking what it reads and who owns the database by then.
 */
#include "kvoril_server/lifecycle/run.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/thread.h"
#include "kvoril_cluster/host/memguard.h"
#include "kvoril_cluster/node/maint_worker.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/replication/hints.h"
#include "kvoril_cluster/services/guard_loop.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_server/auth/authn.h"
#include "kvoril_server/auth/internode_auth.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/listener.h"
#include "kvoril_server/context.h"
#include "kvoril_server/duties/memtier.h"
#include "kvoril_server/duties/services.h"
#include "kvoril_server/lifecycle/memory.h"
#include "kvoril_server/lifecycle/shutdown.h"
#include "kvoril_server/lifecycle/startup.h"
#include "kvoril_server/observe/node_stats.h"
#include "kvoril_server/observe/self_scrape.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/session/sentinel.h"
#include "kvoril_server/witness_pull/startup.h"
#include "kvoril_server/witnesses/registry.h"
#include "kvoril_server/witnesses/retention.h"
#include "kvoril_types/slog.h"

namespace kvoril_server {
namespace {

using kvoril_config::Config;
using kvoril_types::slog::server_log;

// Any role other than Agent is labelled "member".
std::string role_label(kvoril_config::NodeRole role) {
  return role == kvoril_config::NodeRole::Agent ? "agent" : "member";
}

// The engine's texts speak of files, not of the directory the operator named.
std::string open_error_text(const std::string& data_dir, const std::string& engine_text) {
  // The error_code overload keeps a failed lookup from throwing; it then counts as "not a
  // directory" and gets the longer text.
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir, ec)) {
    return "cannot create data directory " + data_dir + ": " + engine_text;
  }
  return engine_text;
}

// Carries the numeric value over unchanged, so the two enums must give the same number to the same
// level. Renumbering one alone would silently change the consistency of reads and writes.
kvoril_cluster::node::ConsistencyByte consistency_byte(kvoril_config::Consistency c) {
  return static_cast<kvoril_cluster::node::ConsistencyByte>(static_cast<std::uint8_t>(c));
}

// Maps the configuration onto the node's own settings. The node's id and address are the same
// string, bind address plus internode port, and a seed likewise serves as both id and address of a
// member.
kvoril_cluster::node::NodeConfig node_config(
    const Config& config, std::shared_ptr<const kvoril_cluster::transport::Authenticator> auth) {
  const auto& cluster = config.cluster;
  kvoril_cluster::node::NodeConfig out;
  out.id = config.server.bind_addr + ":" + std::to_string(cluster.internode_port);
  out.address = out.id;
  for (const auto& seed : cluster.seeds) out.members.emplace_back(seed, seed);
  out.auth = std::move(auth);
  out.replication_factor = cluster.replication_factor;
  out.anti_entropy_interval_secs = cluster.anti_entropy_interval_secs;
  out.hint_max_age_secs = cluster.hint_max_age_secs;
  out.hint_max_disk_mb = cluster.hint_max_disk_mb;
  out.vnodes_per_node = cluster.vnodes_per_node;
  out.start_services = true;
  out.read_consistency = consistency_byte(cluster.default_read_consistency);
  out.write_consistency = consistency_byte(cluster.default_write_consistency);
  // The node gets pointers to the guards that memtier hands out, not guards of its own, so both
  // sides look at the same state.
  out.memory_guard = &memtier::GUARD();
  out.disk_guard = &memtier::DISK();
  return out;
}

}  // namespace

// The info series hold the constant 1 and carry their data in the labels. run passes the bind
// address with quic_port as node_id, which differs from the cluster id built in node_config from
// the internode port.
void set_start_gauges(metrics::Metrics& m, const std::string& node_id,
                      kvoril_config::NodeRole role) {
  m.set("kvoril_up", 1);
  m.set("kvoril_build_info{version=\"0.196.8\",git_sha=\"unknown\",compiler=\"unknown\"}", 1);
  m.set("kvoril_node_info{node_id=\"" + node_id + "\",role=\"" + role_label(role) + "\"}", 1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count; it becomes 0 here, since the cast would turn
  // it into a huge number.
  m.set("kvoril_start_time_seconds", secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

// The static is built on the first call, so hooks can be installed even from another file's static
// initialiser. Nothing locks the fields: install them before run reads them.
StartHooks& start_hooks() {
  static StartHooks hooks;
  return hooks;
}

std::expected<void, std::string> run(Config config, std::optional<std::string> config_path) {
  const StartHooks& hooks = start_hooks();
  // Nothing is opened before the refusals, so a refused start leaves nothing behind.
  std::vector<std::string> warnings;
  // Warnings are logged only when the check passes; a refusal returns its error alone.
  if (auto ok = startup::check_exposure(config, &warnings); !ok) return std::unexpected(ok.error());
  for (const auto& line : warnings) server_log(line);

  // 1. Memory budget.
  auto budget = memory::resolve(config.storage.memory_target);
  // The outer value is the parse result, the inner one the optional budget. An empty or "off"
  // setting passes this test and simply logs no budget line.
  if (!budget) return std::unexpected(budget.error());
  if (*budget) server_log(memory::budget_line(**budget));

  // 2–3. At-rest keys and the GSSAPI keytab.
  auto keyring = startup::load_keyring(config);
  if (!keyring) return std::unexpected(keyring.error());
  if (auto ok = startup::prepare_keytab(config); !ok) return std::unexpected(ok.error());

  // 4–5. The data directory.
  auto options = startup::storage_options(config, *budget, std::move(*keyring));
  auto opened = kvoril_engine::exec::Database::open_with_options(config.server.data_dir,
                                                                 std::move(options));
  if (!opened) {
    return std::unexpected(open_error_text(config.server.data_dir, opened.error().to_string()));
  }
  std::unique_ptr<kvoril_engine::exec::Database> db = std::move(*opened);
  // The limits are read back from the database because the local options were moved into it.
  db->scan_row_budget = db->options().scan_row_budget;
  db->scan_byte_budget = db->options().scan_byte_budget;
  db->statement_timeout_secs = config.storage.statement_timeout_secs;

  // 6. Inference providers.
  if (config.inference.enabled) {
    // One of the two URLs is enough.
    if (config.inference.url.empty() && config.inference.rerank_url.empty()) {
      return std::unexpected(
          std::string("[inference] enabled but neither url nor rerank_url is set"));
    }
    if (!hooks.inference) {
      // Serving without the configured embedder would silently leave vectors unfilled.
      return std::unexpected(
          std::string("[inference] config: inference clients are not available in this build"));
    }
    // The hook works on the database directly, so it has to run before the database is moved into
    // the node or the context.
    if (auto ok = hooks.inference(config, *db); !ok) {
      return std::unexpected("[inference] config: " + ok.error());
    }
  }

  // 7. Start record.
  const auto [start_no, oom_kills] = startup::record_start(config.server.data_dir);
  if (auto line = startup::start_record_line(start_no, oom_kills)) server_log(*line);

  // 8. Authentication state.
  auto decoy = authn::load_or_create_decoy_key(config.server.data_dir);
  if (!decoy) return std::unexpected(decoy.error().to_string());
  // With Kerberos logins on, password logins must be proven too: an anonymous SCRAM or HTTP
  // client would otherwise act as the superuser beside the Kerberos users.
  const bool with_password = config.auth.scram_enabled && !config.auth.superuser_password.empty();
  const bool required = startup::client_auth_configured(config);
  auto auth = required ? authn::AuthState::required(*decoy) : authn::AuthState::disabled(*decoy);
  if (!auth) return std::unexpected(auth.error().to_string());
  // The superuser is added only when SCRAM is on and its password is not empty. With Kerberos
  // alone, authentication is required but no password user exists.
  if (with_password) {
    if (auto added = auth->add_user(config.auth.superuser, config.auth.superuser_password,
                                    config.auth.superuser);
        !added) {
      return std::unexpected(added.error().to_string());
    }
  }

  // 10. The server log file.
  kvoril_types::slog::init_server_log(config.observability.log_file);
  // Set after the log file is initialised, so the text of a stopping thread goes to the server
  // log.
  base::set_stop_logger([](const std::string& line) { server_log(line); });

  // The cluster node takes the database over: every backfill is left to its maintenance worker.
  const bool cluster_mode = !config.cluster.seeds.empty();
  // One registry in both modes, the node's jobs listed from its first pass.
  auto registry = std::make_shared<kvoril_cluster::maint::MaintRegistry>(nullptr);
  // Stays null in standalone mode; later steps test it to tell the two modes apart.
  std::shared_ptr<kvoril_cluster::node::Node> node;
  if (cluster_mode) {
    auto internode_auth = build_internode_auth(config);
    if (!internode_auth) return std::unexpected(internode_auth.error());
    // Must be set while db still points to the database; the create call below empties it.
    db->owned_by_cluster_node = true;
    // These installs come before Node::create, which is given start_services = true, so whatever
    // it starts finds them in place.
    kvoril_cluster::services::install_node_threads();
    kvoril_cluster::node::maint_worker::install();
    kvoril_cluster::replication::install_hint_drain_retry();
    auto made = kvoril_cluster::node::Node::create(std::move(db),
                                                   node_config(config, std::move(*internode_auth)));
    if (!made) return std::unexpected(made.error());
    node = std::move(*made);
    // The same registry goes into the context options below, so the node's jobs and the context's
    // share one list.
    node->set_maintenance_registry(registry);
    const auto& cluster = config.cluster;
    node->set_bootstrap_duty_pct(cluster.bootstrap_duty_pct);
    node->set_anti_entropy_pacing(cluster.anti_entropy_interval_secs,
                                  cluster.anti_entropy_max_interval_secs,
                                  cluster.anti_entropy_adaptive);
    kvoril_cluster::host::memguard::PURGE_ON_RELAX.store(config.iwm.jemalloc_purge_on_relax);
  }

  // 11–12. Backend and context.
  const std::string binary_addr =
      config.server.bind_addr + ":" + std::to_string(config.server.quic_port);
  const auto role = config.server.node_role;
  shared::ContextOptions ctx_options;
  // A copy, not a move: config is still read further down for the witness and metrics port
  // settings.
  ctx_options.config = config;
  ctx_options.config_path = std::move(config_path);
  ctx_options.maintenance = registry;
  // Only the chosen branch is evaluated, so the emptied db is not touched in cluster mode. From
  // here on the context holds the backend and the authentication state.
  auto ctx = std::make_shared<shared::Context>(
      node ? shared::Backend::cluster(node) : shared::Backend::local(std::move(db)),
      std::move(*auth), std::move(ctx_options));
  // 9. The start gauges (the registry lives in the context).
  set_start_gauges(ctx->metrics(), binary_addr, role);

  // The sink holds the context weakly because the context's backend is made from this node; a
  // strong pointer could keep both alive in a loop. It is set before internode traffic is served,
  // so pressure changes have somewhere to go from the start.
  if (node) {
    // The guard loop keeps the session entry's flags in step, as the standalone threads do.
    node->set_pressure_sink([weak = std::weak_ptr<shared::Context>(ctx)](bool shedding,
                                                                         bool blocking) {
      if (auto c = weak.lock()) {
        c->pressure().shedding_writes = shedding;
        c->pressure().blocking_writes = blocking;
      }
    });
    if (auto served = node->serve_internode(); !served) {
      return std::unexpected(served.error().to_string());
    }
  }

  // 13. Announcements.
  server_log(cluster_mode ? "kvoril mode: cluster" : "kvoril mode: standalone");
  // The password case is tested first, so a server with both SCRAM and Kerberos logins announces
  // only SCRAM.
  server_log(!required           ? "kvoril authentication: disabled (anonymous)"
             : with_password    ? "kvoril authentication: required (SCRAM)"
                                : "kvoril authentication: required (GSSAPI)");

  // Memory and disk tiers, the workload settings and the background duties.
  memtier::spawn_for_local(ctx, services::release_memory);
  // The duties share ownership of the context and start only now that its backend and pressure
  // sink are in place.
  services::spawn_ticker(ctx);
  services::spawn_maintenance(ctx);
  services::spawn_startup_catchup(ctx);
  queries::spawn_sentinel(ctx);
  queries::spawn_disconnect_reaper(ctx);
  node_stats::spawn(ctx);
  self_scrape::spawn(ctx);

  // 14. Binary listener.
  auto listener = binary::spawn(binary_addr, std::make_shared<binary::ContextHost>(ctx));
  if (!listener) return std::unexpected(listener.error().to_string());
  auto [bound, listener_thread] = std::move(*listener);
  // A start that fails from here on returns while the listener still accepts; the process ends
  // right after, so the thread is let go rather than left joinable.
  struct DetachUnlessJoined {
    // A reference, so the guard sees the join at the end of run and then does nothing. On an early
    // return the thread is still joinable, and destroying it in that state would call
    // std::terminate.
    std::thread& thread;
    ~DetachUnlessJoined() {
      if (thread.joinable()) thread.detach();
    }
  } let_go{listener_thread};

  // 15. HTTP listeners.
  if (hooks.http) {
    // A failure here ends the start before the binary endpoint is announced in the log.
    if (auto ok = hooks.http(ctx); !ok) return std::unexpected(ok.error());
  }
  // 16.
  server_log("kvoril binary endpoint listening on " + bound.to_string());
  // 17. MQTT.
  if (hooks.mqtt) hooks.mqtt(ctx);

  // 18. Service threads; the shutdown thread is always there.
  std::thread stopper = shutdown::spawn(
      [](const std::string& line) { server_log(line); },
      [ctx, mqtt = hooks.mqtt_prepare_shutdown] {
        // Broker state goes first, so what it writes to the database is covered by the flush that
        // follows. The hook was copied when this lambda was made; replacing it in start_hooks
        // later has no effect.
        if (mqtt) mqtt(ctx);
        // A failed flush is logged and does not stop the shutdown thread from ending the process.
        if (auto failed = startup::shutdown_flush(*ctx)) server_log(*failed);
      });
  // The thread is not joinable when the signal handlers could not be installed, and detaching it
  // then would throw.
  if (stopper.joinable()) stopper.detach();
  if (hooks.services) hooks.services(ctx);
  // Alias assignment runs only on servers with the witness setting off.
  if (!config.witness.enabled) naming::spawn_alias_assignment(ctx);
  if (auto started = witness_pull::spawn_if_enabled(ctx); !started) {
    return std::unexpected(started.error());
  }
  // Every server keeps the witness registry and holds tombstones for its live witnesses.
  witnesses::spawn_tombstone_collector(ctx);
  witnesses::spawn_registry_setup(ctx);

  // 19. Metrics port.
  const auto& obs = config.observability;
  // Port 0 means no metrics listener, and a port equal to rest_port is skipped because one address
  // cannot be bound twice. With rest_port 8080, a value of 9090 starts the hook and 8080 does not.
  if (hooks.metrics_port && obs.prometheus_port != 0 &&
      obs.prometheus_port != config.server.rest_port) {
    hooks.metrics_port(ctx);
  }

  // 20. Wait.
  listener_thread.join();
  // Reached only when the listener thread ends by itself; a stop by signal exits the process from
  // the shutdown thread.
  return {};
}

}  // namespace kvoril_server
