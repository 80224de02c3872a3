/*
 * Turns the command line and its environment variables into a record of just what the user set,
 * which can then be laid over a configuration. One macro list defines the per-key options; it
 * generates the fields of Cli here and, in cli.cc, the parser's options, the conversions and the
 * copying into the configuration. A parse ends in exactly one of two results: a Cli to go on with,
 * or an Exit that tells the caller what to print and which code to end with. For options to win
 * over values from another source, apply must run after that source has filled the configuration.
 */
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
  X(bind_addr, Text, server, bind_addr,                                                           \
    "Address the client listeners (binary protocol, HTTP) listen on; in a cluster also this "     \
    "member's internode address. Default 127.0.0.1")                                              \
  X(quic_port, Port, server, quic_port,                                                           \
    "Port of the binary client protocol (TCP), the one kvorilsh dials. Default 7000")             \
  X(rest_port, Port, server, rest_port,                                                           \
    "Port of the HTTP API (SQL, admin, Prometheus and Elasticsearch routes, web UI); with "       \
    "client TLS on it only redirects. Default 7080")                                              \
  X(node_role, NodeRole, server, node_role, "Role of this node: member or agent. Default member") \
  X(data_dir, Text, server, data_dir,                                                             \
    "Directory holding this node's data; created 0700 on the first start. Default "               \
    "/var/lib/kvoril")                                                                            \
  X(seeds, List, cluster, seeds,                                                                  \
    "Cluster members as host:internode_port, comma-separated, this member included; a member's "  \
    "id is its bind_addr:internode_port. Empty runs standalone")                                  \
  X(internode_port, Port, cluster, internode_port,                                                \
    "Port the cluster members and witnesses dial this member on. Default 7100")                   \
  X(replication_factor, U32, cluster, replication_factor,                                         \
    "Copies of each row across the members; the same on every member. Default 3")                 \
  X(vnodes_per_node, U32, cluster, vnodes_per_node,                                               \
    "Virtual nodes each member places on the ring. Default 256")                                  \
  X(default_read_consistency, Consistency, cluster, default_read_consistency,                     \
    "Consistency of reads that name none: ONE, QUORUM or ALL. Default QUORUM")                    \
  X(default_write_consistency, Consistency, cluster, default_write_consistency,                   \
    "Consistency of writes that name none: ONE, QUORUM or ALL. Default QUORUM")                   \
  X(anti_entropy_interval_secs, U64, cluster, anti_entropy_interval_secs,                         \
    "Seconds between anti-entropy (repair) passes; 0 counts as 1. Default 60")                    \
  X(anti_entropy_max_interval_secs, U64, cluster, anti_entropy_max_interval_secs,                 \
    "Ceiling of an adaptive anti-entropy interval, in seconds; 0 means four times the base. "     \
    "Default 0")                                                                                  \
  X(anti_entropy_adaptive, Bool, cluster, anti_entropy_adaptive,                                  \
    "Let the anti-entropy interval grow toward its ceiling while replicas agree. Default off")    \
  X(subset_tables, List, agent, subset_tables, "Tables an agent node holds, comma-separated")     \
  X(max_staleness_ms, U64, agent, max_staleness_ms,                                               \
    "How old, at most, the data an agent serves may be, in milliseconds. Default 5000")           \
  X(scram_enabled, Bool, auth, scram_enabled,                                                     \
    "Password logins (SCRAM-SHA-256); clients must log in only when this is on and "              \
    "--superuser-password is set. Default on")                                                    \
  X(x509_enabled, Bool, auth, x509_enabled, "Client certificate (X.509) logins. Default off")     \
  X(x509_ca_file, Text, auth, x509_ca_file,                                                       \
    "CA certificate file that client certificates are checked against")                           \
  X(gssapi_enabled, Bool, auth, gssapi_enabled,                                                   \
    "Kerberos (GSSAPI) logins; needs --gssapi-keytab. Default off")                               \
  X(gssapi_keytab, Text, auth, gssapi_keytab, "Service keytab file for Kerberos logins")          \
  X(gssapi_service_principal, Text, auth, gssapi_service_principal,                               \
    "Service principal that accepts Kerberos logins; empty lets the Kerberos library choose")     \
  X(internode_auth, InternodeAuth, auth, internode_auth,                                          \
    "How cluster members authenticate one another: none, token or cert. Default none")            \
  X(internode_token, Text, auth, internode_token,                                                 \
    "Shared secret of --internode-auth token (prefer KVORIL_INTERNODE_TOKEN or "                  \
    "--internode-keyfile: a command line is visible to other users)")                             \
  X(internode_keyfile, Text, auth, internode_keyfile,                                             \
    "File holding the shared secret of --internode-auth token; read when --internode-token is "   \
    "empty")                                                                                      \
  X(internode_tls_cert, Text, auth, internode_tls_cert,                                           \
    "This member's certificate for --internode-auth cert")                                        \
  X(internode_tls_key, Text, auth, internode_tls_key, "Private key of --internode-tls-cert")      \
  X(internode_tls_ca, Text, auth, internode_tls_ca,                                               \
    "CA certificate the members check one another against for --internode-auth cert")             \
  X(superuser, Text, auth, superuser,                                                             \
    "Name of the built-in superuser, who holds every privilege. Default admin")                   \
  X(superuser_password, Text, auth, superuser_password,                                           \
    "The superuser's password; when set (with SCRAM on) every client must log in (prefer "        \
    "KVORIL_SUPERUSER_PASSWORD: a command line is visible to other users)")                       \
  X(tls_cert_file, Text, encryption, tls_cert_file, "Certificate file of the client-facing TLS")  \
  X(tls_key_file, Text, encryption, tls_key_file, "Private-key file of --tls-cert-file")          \
  X(at_rest_enabled, Bool, encryption, at_rest_enabled,                                           \
    "Encrypt stored data at rest; needs --at-rest-keyfile. Default off")                          \
  X(at_rest_kek_source, KekSource, encryption, at_rest_kek_source,                                \
    "Where the key-encryption key comes from: keyfile (kms is not available). Default keyfile")   \
  X(at_rest_keyfile, Text, encryption, at_rest_keyfile,                                           \
    "File of the current key-encryption key for encryption at rest")                              \
  X(vector_file_backed, Bool, storage, vector_file_backed,                                        \
    "File-backed vector (HNSW) graphs: base graph on disk, read on demand; writes accumulate in " \
    "an in-RAM delta. Default off")                                                               \
  X(memory_target, Text, storage, memory_target,                                                  \
    "Storage memory budget: \"auto\" (half the cgroup/host limit) or a size like \"1GB\"; "       \
    "splits across memtable, read cache, search writer heaps, and time-series heads. Empty "      \
    "disables budgeting")                                                                         \
  X(read_cache_entries, U64, storage, read_cache_entries,                                         \
    "Capacity of the point-read cache, in entries; replaced by the budget's share under "         \
    "--memory-target. Default 16384")                                                             \
  X(memtable_size_mb, U64, storage, memtable_size_mb,                                             \
    "Memtable size limit in MiB; replaced by the budget's share under --memory-target. "          \
    "Default 256")                                                                                \
  X(compaction_strategy, Text, storage, compaction_strategy,                                      \
    "Name of the compaction strategy; kept and shown, not acted on. Default lazy_leveled")        \
  X(use_io_uring, Bool, storage, use_io_uring,                                                    \
    "Use Linux io_uring for file I/O; kept and shown, not acted on. Default on")                  \
  X(block_target_kb, U64, storage, block_target_kb,                                               \
    "Uncompressed target size (KB) of newly written SSTable data blocks (0 = built-in default). " \
    "Applies to new files; compaction rewrites old ones over time")                               \
  X(parallel_scan_threads, U64, storage, parallel_scan_threads,                                   \
    "Worker threads for parallel range scans (0 = auto: half the cores, capped at 4; 1 "          \
    "disables)")                                                                                  \
  X(prometheus_port, Port, observability, prometheus_port,                                        \
    "Port of an extra HTTP listener for metrics scrapes; 0, or the REST port, starts none. "      \
    "Default 9090")                                                                               \
  X(self_scrape, Bool, observability, self_scrape,                                                \
    "Ingest this node's own /metrics into the `metrics` TS table")                                \
  X(self_scrape_interval_secs, U64, observability, self_scrape_interval_secs,                     \
    "Seconds between two self-scrapes; 0 counts as 1. Default 15")                                \
  X(node_stats, Bool, observability, node_stats,                                                  \
    "Publish this node's host stats into the replicated `node_stats` table")                      \
  X(node_stats_interval_secs, U64, observability, node_stats_interval_secs,                       \
    "Seconds between two node_stats rows; 0 counts as 1. Default 1")                              \
  X(ui_enabled, Bool, ui, enabled, "Serve the embedded web UI at /ui (live-toggleable later)")    \
  X(mqtt_enabled, Bool, mqtt, enabled, "Enable the MQTT broker frontend")                         \
  X(mqtt_port, Port, mqtt, port, "Port of the MQTT listener without TLS. Default 1883")           \
  X(mqtt_tls_port, Port, mqtt, tls_port, "Port of the MQTT listener under TLS. Default 8883")     \
  X(mqtt_allow_anonymous, Bool, mqtt, allow_anonymous,                                            \
    "Let MQTT clients connect without credentials. Default off")                                  \
  X(slow_query_ms, U64, observability, slow_query_ms,                                             \
    "Statements taking this many milliseconds or more are logged as slow; 0 turns it off. "       \
    "Default 200")                                                                                \
  X(query_log_enabled, Bool, observability, query_log_enabled,                                    \
    "Write every statement to the query log. Default on")                                         \
  X(query_log_masked, Bool, observability, query_log_masked,                                      \
    "Mask literals in the query log (each quoted text and number becomes ?). Default on")         \
  X(login_log_enabled, Bool, observability, login_log_enabled,                                    \
    "Log logins, failed logins and user, role and grant changes. Default on")                     \
  X(error_log_level, Text, observability, error_log_level,                                        \
    "Error log of failed statements: off turns it off, any other value keeps it on. Default "     \
    "warn")                                                                                       \
  X(per_table_metrics, Bool, observability, per_table_metrics,                                    \
    "Give the storage metrics per-table series. Default off")                                     \
  X(log_format, Text, observability, log_format,                                                  \
    "Line format of the audit logs: text or json. Default text")                                  \
  X(log_file, Text, observability, log_file, "Default file for audit logs (empty = stderr)")      \
  X(query_log_file, Text, observability, query_log_file,                                          \
    "Override file for the query log (empty = use --log-file)")                                   \
  X(slow_query_log_file, Text, observability, slow_query_log_file,                                \
    "Override file for the slow-query log (empty = use --log-file)")                              \
  X(error_log_file, Text, observability, error_log_file,                                          \
    "Override file for the error log (empty = use --log-file)")                                   \
  X(login_log_file, Text, observability, login_log_file,                                          \
    "Override file for the login/auth log (empty = use --log-file)")

// A row such as X(mqtt_port, Port, mqtt, port, ...) becomes the member std::optional<Port>
// mqtt_port here and writes config.mqtt.port in apply. Field names must therefore be unique and
// differ from the two members below, while keys may repeat between sections, as `enabled` does in
// ui and mqtt. A new row needs a matching member in its configuration section, a type for which
// cli.cc has convert and accepted overloads, and a higher count in the assertion there.
struct Cli {
  // The path as given by --config or, without that option, by KVORIL_CONFIG; empty when neither is
  // set. If the option is repeated, the last one counts. parse checks that the text is valid UTF-8
  // but does not open the file or look whether it exists, so a wrong path shows up only when the
  // caller uses it. It is not a configuration key: apply ignores it and does not record it among
  // the given keys.
  std::optional<std::string> config;
  // Only carries the request to the caller; nothing in the parser prints the configuration, and
  // apply ignores the flag. The other options are still converted and checked when it is set, so
  // "--print-config --quic-port 70000" ends in an Exit with code 2 rather than a Cli with this
  // flag. The effective configuration exists only after apply has run, so printing has to wait
  // until then.
  bool print_config = false;
// Optional, so that an absent option differs from one that repeats a default. "--quic-port 7000"
// fills the field, and apply writes 7000 and records "server.quic_port" even if the configuration
// already held 7000; without the option the field is empty and the configuration keeps its value.
// Zero and false count as present: "--scram-enabled false" switches the key off, whereas leaving
// the option out changes nothing. Test for presence with has_value(), since reading a Bool field
// as a condition tells whether it was given, not whether it is true.
#define KVORIL_CLI_FIELD(field, type, section, key, help) std::optional<type> field;
  KVORIL_CLI_KEY_OPTIONS(KVORIL_CLI_FIELD)
#undef KVORIL_CLI_FIELD

  bool operator==(const Cli&) const = default;
};

// The end of the program inside the parser: --help, --version (code 0) or a command-line error
// (code 2), with what goes to standard output and standard error.
struct Exit {
  // parse uses two values: 0 after --help or --version, with the text in `out`, and 2 after a
  // command-line error, with the text in `err`. A code of 0 still means the program should end,
  // because the variant then holds no Cli to start with; the caller must test which alternative it
  // got, not whether the code is zero.
  int code = 0;
  // Complete text with its own line ends, for instance "kvoril 0.196.8" and a newline for
  // --version, so it can be written unchanged. It is empty for a command-line error, which keeps
  // error text out of output that a script may be capturing.
  std::string out;
  // Begins with "error: " and the message, then a blank line, the usage line and a hint to try
  // --help. "--quic-port 70000" gives "error: invalid value '70000' for '--quic-port <QUIC_PORT>':
  // 65535 is the largest port" as its first line. It describes one error even if several options
  // are wrong: what CLI11 itself rejects, such as an unknown option, comes first, then a --config
  // path that is not UTF-8, then the keys in the order of the list. Empty for --help and
  // --version.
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
