#pragma once
// The server's command line: `--config`, `--print-config` and one option per overridable
// configuration key, each also readable from its KVORIL_<NAME> environment variable.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kvoril_config/config.h"

namespace kvoril::cli {

using Text = std::string;
using Port = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using Bool = bool;
using List = std::vector<std::string>;
using NodeRole = kvoril_config::NodeRole;
using Consistency = kvoril_config::Consistency;
using InternodeAuth = kvoril_config::InternodeAuth;
using KekSource = kvoril_config::KekSource;

// The per-key options in their declared order: field, value type, section, key, help text.
// The option is `--field` with '_' as '-'; its variable is KVORIL_ and the field in upper case.
#define KVORIL_CLI_KEY_OPTIONS(X)                                                                 \
  X(bind_addr, Text, server, bind_addr, "")                                                       \
  X(quic_port, Port, server, quic_port, "")                                                       \
  X(rest_port, Port, server, rest_port, "")                                                       \
  X(node_role, NodeRole, server, node_role, "")                                                   \
  X(data_dir, Text, server, data_dir, "")                                                         \
  X(seeds, List, cluster, seeds,                                                                  \
    "Cluster members as host:internode_port, comma-separated, this member included; a member's "  \
    "id is its bind_addr:internode_port. Empty runs standalone")                                  \
  X(internode_port, Port, cluster, internode_port,                                                \
    "Port the cluster members and witnesses dial this member on. Default 7100")                   \
  X(replication_factor, U32, cluster, replication_factor,                                        \
    "Copies of each row across the members; the same on every member. Default 3")                 \
  X(vnodes_per_node, U32, cluster, vnodes_per_node, "")                                           \
  X(default_read_consistency, Consistency, cluster, default_read_consistency, "")                 \
  X(default_write_consistency, Consistency, cluster, default_write_consistency, "")               \
  X(anti_entropy_interval_secs, U64, cluster, anti_entropy_interval_secs, "")                     \
  X(anti_entropy_max_interval_secs, U64, cluster, anti_entropy_max_interval_secs, "")             \
  X(anti_entropy_adaptive, Bool, cluster, anti_entropy_adaptive, "")                              \
  X(subset_tables, List, agent, subset_tables, "")                                                \
  X(max_staleness_ms, U64, agent, max_staleness_ms, "")                                           \
  X(scram_enabled, Bool, auth, scram_enabled, "")                                                 \
  X(x509_enabled, Bool, auth, x509_enabled, "")                                                   \
  X(x509_ca_file, Text, auth, x509_ca_file, "")                                                   \
  X(gssapi_enabled, Bool, auth, gssapi_enabled, "")                                               \
  X(gssapi_keytab, Text, auth, gssapi_keytab, "")                                                 \
  X(gssapi_service_principal, Text, auth, gssapi_service_principal, "")                           \
  X(internode_auth, InternodeAuth, auth, internode_auth, "")                                      \
  X(internode_token, Text, auth, internode_token, "")                                             \
  X(internode_keyfile, Text, auth, internode_keyfile, "")                                         \
  X(internode_tls_cert, Text, auth, internode_tls_cert, "")                                       \
  X(internode_tls_key, Text, auth, internode_tls_key, "")                                         \
  X(internode_tls_ca, Text, auth, internode_tls_ca, "")                                           \
  X(superuser, Text, auth, superuser, "")                                                         \
  X(superuser_password, Text, auth, superuser_password, "")                                       \
  X(tls_cert_file, Text, encryption, tls_cert_file, "")                                           \
  X(tls_key_file, Text, encryption, tls_key_file, "")                                             \
  X(at_rest_enabled, Bool, encryption, at_rest_enabled, "")                                       \
  X(at_rest_kek_source, KekSource, encryption, at_rest_kek_source, "")                            \
  X(at_rest_keyfile, Text, encryption, at_rest_keyfile, "")                                       \
  X(vector_file_backed, Bool, storage, vector_file_backed,                                        \
    "File-backed vector (HNSW) graphs: base graph on disk, read on demand; writes accumulate in " \
    "an in-RAM delta. Default off")                                                               \
  X(memory_target, Text, storage, memory_target,                                                  \
    "Storage memory budget: \"auto\" (half the cgroup/host limit) or a size like \"1GB\"; "       \
    "splits across memtable, read cache, search writer heaps, and time-series heads. Empty "      \
    "disables budgeting")                                                                         \
  X(read_cache_entries, U64, storage, read_cache_entries, "")                                     \
  X(memtable_size_mb, U64, storage, memtable_size_mb, "")                                         \
  X(compaction_strategy, Text, storage, compaction_strategy, "")                                  \
  X(use_io_uring, Bool, storage, use_io_uring, "")                                                \
  X(block_target_kb, U64, storage, block_target_kb,                                               \
    "Uncompressed target size (KB) of newly written SSTable data blocks (0 = built-in default). " \
    "Applies to new files; compaction rewrites old ones over time")                               \
  X(parallel_scan_threads, U64, storage, parallel_scan_threads,                                   \
    "Worker threads for parallel range scans (0 = auto: half the cores, capped at 4; 1 "          \
    "disables)")                                                                                  \
  X(prometheus_port, Port, observability, prometheus_port, "")                                    \
  X(self_scrape, Bool, observability, self_scrape,                                                \
    "Ingest this node's own /metrics into the `metrics` TS table")                                \
  X(self_scrape_interval_secs, U64, observability, self_scrape_interval_secs, "")                 \
  X(node_stats, Bool, observability, node_stats,                                                  \
    "Publish this node's host stats into the replicated `node_stats` table")                      \
  X(node_stats_interval_secs, U64, observability, node_stats_interval_secs, "")                   \
  X(ui_enabled, Bool, ui, enabled, "Serve the embedded web UI at /ui (live-toggleable later)")    \
  X(mqtt_enabled, Bool, mqtt, enabled, "Enable the MQTT broker frontend")                         \
  X(mqtt_port, Port, mqtt, port, "")                                                              \
  X(mqtt_tls_port, Port, mqtt, tls_port, "")                                                      \
  X(mqtt_allow_anonymous, Bool, mqtt, allow_anonymous, "")                                        \
  X(slow_query_ms, U64, observability, slow_query_ms, "")                                         \
  X(query_log_enabled, Bool, observability, query_log_enabled, "")                                \
  X(query_log_masked, Bool, observability, query_log_masked, "")                                  \
  X(login_log_enabled, Bool, observability, login_log_enabled, "")                                \
  X(error_log_level, Text, observability, error_log_level, "")                                    \
  X(per_table_metrics, Bool, observability, per_table_metrics, "")                                \
  X(log_format, Text, observability, log_format, "")                                              \
  X(log_file, Text, observability, log_file, "Default file for audit logs (empty = stderr)")      \
  X(query_log_file, Text, observability, query_log_file,                                          \
    "Override file for the query log (empty = use --log-file)")                                   \
  X(slow_query_log_file, Text, observability, slow_query_log_file,                                \
    "Override file for the slow-query log (empty = use --log-file)")                              \
  X(error_log_file, Text, observability, error_log_file,                                          \
    "Override file for the error log (empty = use --log-file)")                                   \
  X(login_log_file, Text, observability, login_log_file,                                          \
    "Override file for the login/auth log (empty = use --log-file)")

struct Cli {
  std::optional<std::string> config;
  bool print_config = false;
#define KVORIL_CLI_FIELD(field, type, section, key, help) std::optional<type> field;
  KVORIL_CLI_KEY_OPTIONS(KVORIL_CLI_FIELD)
#undef KVORIL_CLI_FIELD

  bool operator==(const Cli&) const = default;
};

// The end of the program inside the parser: --help, --version (code 0) or a command-line error
// (code 2), with what goes to standard output and standard error.
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
};

// Parses the arguments (without the program name) and, for options not given, their variables
// from the process environment.
std::variant<Cli, Exit> parse(const std::vector<std::string>& args);

// As parse, over the process's own arguments; afterwards the values of --superuser-password and
// --internode-token are overwritten in place so other users cannot read them in the process list.
std::variant<Cli, Exit> parse_and_scrub(int argc, char** argv);

// Lays every present per-key option over `config` (a list replaces the whole list).
void apply(const Cli& cli, kvoril_config::Config& config);

// The help text (what --help prints).
std::string help_text();

}  // namespace kvoril::cli
