#pragma once
// The server's configuration: one plain value of twelve section records.
//
// Every key always holds a value (an unset text is "", an unset list is empty); `Config{}` is the
// built-in default. A change is made on a copy, which then replaces the running configuration.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::json {
class Value;
}

namespace kvoril_config {

// ---------------------------------------------------------------------------------------------
// Enumerations. Each has canonical words (written by every writer) and, for some, other words
// that the file and the JSON form accept. File and JSON words match exactly; the command-line
// words ignore ASCII case.

enum class NodeRole : std::uint8_t { Member = 0, Agent = 1 };
enum class Consistency : std::uint8_t { ONE = 0, QUORUM = 1, ALL = 2 };
enum class InternodeAuth : std::uint8_t { none = 0, token = 1, cert = 2 };
enum class ClientTlsMode : std::uint8_t { off = 0, opportunistic = 1, required = 2 };
enum class KekSource : std::uint8_t { keyfile = 0, kms = 1 };

std::string_view to_word(NodeRole v);       // "member", "agent"
std::string_view to_word(Consistency v);    // "ONE", "QUORUM", "ALL"
std::string_view to_word(InternodeAuth v);  // "none", "token", "cert"
std::string_view to_word(ClientTlsMode v);  // "off", "opportunistic", "required"
std::string_view to_word(KekSource v);      // "keyfile", "kms"

// "Member" / "Agent": the start-up banner's names.
std::string_view debug_string(NodeRole v);

// A possible value of a command-line option, in the order the option parser lists them.
struct CliWord {
  std::string_view word;
  std::string_view help;  // empty: no help text
};
std::span<const CliWord> cli_words_node_role();       // member, agent
std::span<const CliWord> cli_words_consistency();     // one, quorum, all
std::span<const CliWord> cli_words_internode_auth();  // none, token, cert
std::span<const CliWord> cli_words_kek_source();      // keyfile, kms

// Command-line words, ASCII case ignored, no aliases.
std::optional<NodeRole> node_role_from_cli(std::string_view word);
std::optional<Consistency> consistency_from_cli(std::string_view word);
std::optional<InternodeAuth> internode_auth_from_cli(std::string_view word);
std::optional<KekSource> kek_source_from_cli(std::string_view word);

// ---------------------------------------------------------------------------------------------
// Sections, keys in declaration order (the order of a section's array form and of the writers).

struct ServerConfig {
  std::string bind_addr = "127.0.0.1";
  std::uint16_t quic_port = 7000;
  std::uint16_t rest_port = 7080;
  std::uint16_t rest_tls_port = 7443;
  NodeRole node_role = NodeRole::Member;
  std::string data_dir = "/var/lib/kvoril";
  bool version_disclosure = true;
  bool read_only = false;
  std::uint64_t max_connections = 1024;  // 0: no limit
  bool status_auth_required = false;
  std::uint64_t handshake_timeout_secs = 30;  // 0: no limit
  bool operator==(const ServerConfig&) const = default;
};

struct ClusterConfig {
  std::vector<std::string> seeds;  // non-empty: cluster mode
  std::uint16_t internode_port = 7100;
  std::uint32_t replication_factor = 3;
  std::uint32_t vnodes_per_node = 256;
  Consistency default_read_consistency = Consistency::QUORUM;
  Consistency default_write_consistency = Consistency::QUORUM;
  std::uint64_t anti_entropy_interval_secs = 60;
  std::uint64_t anti_entropy_max_interval_secs = 0;
  std::uint64_t hint_max_age_secs = 86400;
  std::uint64_t hint_max_disk_mb = 1024;
  bool anti_entropy_adaptive = false;
  std::uint32_t bootstrap_duty_pct = 50;
  bool operator==(const ClusterConfig&) const = default;
};

struct AgentConfig {
  std::vector<std::string> subset_tables;
  std::uint64_t max_staleness_ms = 5000;
  bool operator==(const AgentConfig&) const = default;
};

struct AuthConfig {
  bool scram_enabled = true;
  bool x509_enabled = false;
  std::string x509_ca_file;
  bool gssapi_enabled = false;
  std::string gssapi_keytab;
  std::string gssapi_service_principal;
  InternodeAuth internode_auth = InternodeAuth::none;
  std::string internode_token;  // secret
  std::string internode_keyfile;
  std::string internode_tls_cert;
  std::string internode_tls_key;
  std::string internode_tls_ca;
  // Token mode sends every frame after the handshake in the clear; off loopback it needs this.
  bool internode_token_plaintext = false;
  // A witness's own credential, which the acceptor marks read-only.
  std::string internode_witness_token;  // secret
  std::string internode_witness_keyfile;
  std::string internode_witness_ca;
  std::string superuser = "admin";
  std::string superuser_password;             // secret
  std::uint64_t failed_login_rate_limit = 5;  // per second per address; 0: off
  bool operator==(const AuthConfig&) const = default;
};

struct EncryptionConfig {
  std::string tls_cert_file;
  std::string tls_key_file;
  ClientTlsMode client_tls = ClientTlsMode::off;
  bool at_rest_enabled = false;
  KekSource at_rest_kek_source = KekSource::keyfile;
  std::string at_rest_keyfile;
  std::vector<std::string> at_rest_previous_keyfiles;
  bool operator==(const EncryptionConfig&) const = default;
};

struct StorageConfig {
  std::string memory_target;
  bool vector_file_backed = false;
  std::uint64_t memtable_size_mb = 256;
  std::uint64_t read_cache_entries = 16384;
  std::uint64_t scan_row_budget = 250000;
  std::uint64_t scan_byte_budget = 268435456;
  std::uint64_t statement_timeout_secs = 120;
  std::uint64_t ttl_reclaim_interval_secs = 900;
  std::string compaction_strategy = "lazy_leveled";
  bool use_io_uring = true;
  std::uint64_t block_target_kb = 16;
  std::uint64_t parallel_scan_threads = 0;
  std::string wal_archive_dir;
  std::uint64_t wal_archive_retention_secs = 604800;
  std::uint64_t wal_archive_max_lag_secs = 300;
  bool operator==(const StorageConfig&) const = default;
};

struct ObservabilityConfig {
  std::uint16_t prometheus_port = 9090;
  bool self_scrape = false;
  std::uint64_t self_scrape_interval_secs = 15;
  bool node_stats = true;
  std::uint64_t node_stats_interval_secs = 1;
  std::uint64_t slow_query_ms = 200;
  bool query_log_enabled = true;
  bool query_log_masked = true;
  bool login_log_enabled = true;
  std::string error_log_level = "warn";
  bool per_table_metrics = false;
  std::string log_format = "text";
  std::string log_file;
  std::string query_log_file;
  std::string slow_query_log_file;
  std::string error_log_file;
  std::string login_log_file;
  bool operator==(const ObservabilityConfig&) const = default;
};

struct UiConfig {
  bool enabled = true;
  bool operator==(const UiConfig&) const = default;
};

struct WitnessConfig {
  bool enabled = false;
  std::vector<std::string> primary_sql_addrs;
  std::vector<std::string> primary_internode_addrs;
  std::string user;
  std::string password;  // secret
  std::vector<std::string> databases;
  std::vector<std::string> tables;
  std::vector<std::string> exclude_tables;
  std::uint64_t interval_secs = 60;
  std::uint64_t full_sweep_interval_secs = 86400;
  std::uint32_t duty_pct = 50;
  std::string witness_id = "witness";
  std::string region;
  bool primary_tls = false;
  std::string primary_tls_ca;
  std::string primary_tls_server_name = "kvoril";

  // Whether the table `table` of database `database` is mirrored: "database.table" must match
  // a pattern of `tables` (when it has any) and no pattern of `exclude_tables`. A pattern ending
  // in '*' matches by prefix; any other pattern only the equal name; bytes compared exactly.
  bool mirrors_table(std::string_view database, std::string_view table) const;

  bool operator==(const WitnessConfig&) const = default;
};

struct InferenceConfig {
  bool enabled = false;
  std::string url;
  std::string model;
  std::uint64_t dim = 0;
  std::string api_key;  // secret
  std::uint64_t batch_size = 32;
  std::uint64_t timeout_secs = 30;
  std::string tls_verify = "ca";
  std::string tls_ca;
  std::string rerank_url;
  std::string rerank_model;
  bool operator==(const InferenceConfig&) const = default;
};

// One [[mqtt.sink]] entry: messages on topics matching `filter` are stored into `table`.
struct MqttSink {
  std::string filter;
  std::string table;
  std::string mode = "row";
  std::vector<std::string> topic_columns;
  std::vector<std::string> series;
  bool ack_on_sink = false;
  bool operator==(const MqttSink&) const = default;
};

struct MqttConfig {
  bool enabled = false;
  std::uint16_t port = 1883;
  std::uint16_t tls_port = 8883;
  bool allow_anonymous = false;
  std::string state_consistency = "quorum";
  std::uint64_t max_connections = 1024;
  std::uint64_t max_packet_bytes = 1048576;
  std::uint64_t max_inflight = 64;
  std::uint64_t outbox_messages = 1000;
  std::uint64_t max_queued_per_session = 10000;
  std::uint64_t max_retained = 100000;
  std::uint64_t session_expiry_max_secs = 604800;
  std::uint64_t connect_rate_limit = 20;
  std::uint64_t max_topic_levels = 32;
  std::uint64_t max_topic_bytes = 1024;
  std::uint64_t max_subs_per_session = 512;
  bool sys_topics_enabled = true;
  // Origins a web page may open a WebSocket from when clients need no login.
  std::vector<std::string> ws_allowed_origins;
  // The role a client without a user name acts as when login is not required; empty: none.
  std::string anonymous_role;
  std::vector<MqttSink> sink;
  bool operator==(const MqttConfig&) const = default;
};

struct IwmConfig {
  std::string disk_low_watermark;
  std::string disk_resume_watermark;
  std::string sentinel = "manual";
  std::uint64_t conn_rate = 0;
  std::uint64_t conn_burst = 0;
  std::uint64_t ops_rate_overloaded = 0;
  bool jemalloc_purge_on_relax = false;
  std::uint64_t max_concurrent_scans = 0;
  std::uint64_t heavy_scan_rows = 0;
  bool disconnect_cancellation = false;
  bool operator==(const IwmConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Errors.

class ConfigError {
 public:
  enum class Kind : std::uint8_t { Io, Parse };

  // `path` in display form; `os_error` is the errno of the failure (0 when the file was read but
  // is not UTF-8), `reason` the system's text for it.
  static ConfigError io(std::string path, int os_error, std::string reason);
  static ConfigError parse(std::string reason);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }  // Io only
  int os_error() const { return os_error_; }         // Io only
  // The inner error's text: the system's I/O error or the TOML reader's error.
  const std::string& cause() const { return reason_; }

  // "failed to read config file <path>: <reason>" / "failed to parse config: <reason>"
  std::string to_string() const;
  // Io { path: "...", source: "..." } / Parse { reason: "..." }
  std::string debug_string() const;

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind kind, std::string path, int os_error, std::string reason)
      : kind_(kind), path_(std::move(path)), os_error_(os_error), reason_(std::move(reason)) {}
  Kind kind_;
  std::string path_;
  int os_error_ = 0;
  std::string reason_;
};

struct LoadedConfig;

// How deep the tables and arrays of a configuration file may nest below its root table: every
// part of a table header or dotted key opens a table, an array-of-tables header one array more,
// and every inline array or table one level. Real files need a handful; untrusted deep texts
// would otherwise exhaust the stack of the TOML reader or of the loader.
inline constexpr std::size_t kMaxTomlNesting = 128;

// ---------------------------------------------------------------------------------------------
// The whole configuration.

// Which keys the operator gave, in the file or as an option, as `section.key`; a built-in default
// never counts. It is provenance, not configuration: equality and every form of a Config ignore
// it.
struct GivenKeys {
  std::vector<std::string> keys;
  bool contains(std::string_view key) const {
    for (const auto& k : keys) {
      if (k == key) return true;
    }
    return false;
  }
  bool operator==(const GivenKeys&) const { return true; }
};

struct Config {
  ServerConfig server;
  ClusterConfig cluster;
  AgentConfig agent;
  AuthConfig auth;
  EncryptionConfig encryption;
  StorageConfig storage;
  ObservabilityConfig observability;
  UiConfig ui;
  WitnessConfig witness;
  InferenceConfig inference;
  MqttConfig mqtt;
  IwmConfig iwm;
  GivenKeys given;

  bool operator==(const Config&) const = default;

  // A deep copy (every text, list and sink entry duplicated).
  Config clone() const { return *this; }

  // The text of a configuration file. Unknown tables and keys are skipped; a left-out key or
  // section takes its default; a value of the wrong kind, out of range or not among an
  // enumeration's words refuses the whole text. Errors are always of kind Parse. A text whose
  // tables and arrays nest more than kMaxTomlNesting deep is refused before it is parsed.
  static std::expected<Config, ConfigError> from_toml_str(std::string_view text);

  // --- JSON form: twelve section objects, every key present, members in byte order.
  nlohmann::json to_json_value() const;
  // Reads the JSON form back; the error is the reader's message ("invalid type: ...").
  static std::expected<Config, std::string> from_json_value(const nlohmann::json& value);
  // The same from the shared JSON layer's value, which keeps duplicate members: a section or key
  // given twice fails with "duplicate field `x`".
  static std::expected<Config, std::string> from_json(const base::json::Value& value);
  // The JSON form with the five secret-bearing keys masked as "***" when they are not empty.
  nlohmann::json to_redacted_json() const;
  // The redacted form as JSON text, in the shared writer's compact or pretty layout.
  std::string to_redacted_json_text(bool pretty) const;
  // One `section.field` key of the redacted form; nothing when the key names no member.
  std::optional<nlohmann::json> get_key_redacted(std::string_view key) const;

  // --- Setting keys by name.
  // A copy with `key` set from `value`, typed by the key's kind in the JSON form; the error is a
  // plain text ("unknown config key: `x`", "invalid value for `x`: ...").
  std::expected<Config, std::string> with_key_set(std::string_view key,
                                                  std::string_view value) const;
  // Applies every KVORIL_INFERENCE_<KEY> variable of the process environment, in byte order of
  // the names; the error is "<variable>: <with_key_set's text>".
  static std::expected<Config, std::string> with_env_overrides(Config config);
  // The same over a given list of (name, value) pairs: the seam for tests and callers that
  // already hold the environment.
  static std::expected<Config, std::string> with_env_overrides_from(
      Config config, std::vector<std::pair<std::string, std::string>> environment);

  // --- TOML rendering: the twelve tables in declaration order, every key. The only error is an
  // unsigned 64-bit value above the largest TOML integer.
  std::expected<std::string, std::string> to_toml_string() const;
  // A copy with the five secret-bearing keys masked as in the redacted JSON form.
  Config redacted() const;
};

// The result of loading with the ignored keys reported: every unrecognised root entry or key,
// as a dotted path ("server.rest_prot", "metrics", "mqtt.sink.filtr"), in document order.
struct LoadedConfig {
  Config config;
  std::vector<std::string> ignored_keys;
};

std::expected<LoadedConfig, ConfigError> load_toml_str(std::string_view text);
// Reads the whole file as UTF-8 text and loads it; an unreadable or non-UTF-8 file is an Io
// error naming `path`.
std::expected<LoadedConfig, ConfigError> load_file(const std::string& path);

// "kvoril: unknown configuration key `<key>` ignored": the start-up's log line for each ignored
// key.
std::string ignored_key_message(std::string_view key);

// The 52 keys whose change takes effect while the server runs, in their fixed order.
extern const std::span<const std::string_view> LIVE_KEYS;
bool is_live_key(std::string_view key);

// Keys only the superuser may set at run time: every auth and encryption key, every key that
// names a file or directory the server reads or writes, and whether the query log masks secrets.
// Any of them in another administrator's hands makes him the superuser or writes his text into
// a file of his choosing.
bool is_superuser_key(std::string_view key);

// The five secret-bearing keys, masked in the redacted forms.
extern const std::span<const std::string_view> kSecretKeys;
inline constexpr std::string_view kMask = "***";

}  // namespace kvoril_config
