/*
 * Describes each configuration section as a table of member pointers, so that generic code can
 * walk a section without naming its keys. for_each_section hands a visitor one Section at a time:
 * the section's name, the pointer from Config to its struct, and a Record over its key table. The
 * visitor loops over Record::keys() and applies std::visit to each Field's member to reach the
 * typed value. The tables are constant globals and a Record merely points into them, so walking
 * them copies no keys.
 */
#pragma once
// The key tables of every section, shared by the readers and writers: one descriptor per key, in
// declaration order, naming the key and the member that holds it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvoril_config/config.h"

namespace kvoril_config::fields {

// Every alternative is a different member type, so &S::x selects its own by exact type, and a
// member of some other type, say double, does not compile until it is added here. std::visit
// instantiates its visitor for all twelve alternatives whichever of them S really uses, so a new
// alternative also needs handling in the visitors, for instance a branch in to_json.
template <class S>
using Member = std::variant<bool S::*, std::uint16_t S::*, std::uint32_t S::*, std::uint64_t S::*,
                            std::string S::*, std::vector<std::string> S::*, NodeRole S::*,
                            Consistency S::*, InternodeAuth S::*, ClientTlsMode S::*,
                            KekSource S::*, std::vector<MqttSink> S::*>;

// Templated on the section struct, so a key of one struct cannot land in the table of another.
template <class S>
struct Field {
  std::string_view name;
  Member<S> member;
  // Set through KV_SECRET. Masking of the JSON form goes by kSecretKeys and Config::redacted() by
  // a list of its own, so a new secret has to be entered in all three places; the same five keys
  // stand in each.
  bool is_secret = false;
};

// Non-owning view of a key table, cheap to pass by value. The array behind `fields` has to outlive
// it, which holds for the namespace-scope tables below.
template <class S>
struct Record {
  std::string_view type_name;  // "ServerConfig": named in the reader's invalid-type errors
  const Field<S>* fields;
  std::size_t count;
  std::span<const Field<S>> keys() const { return {fields, count}; }
};

// One accepted word of an enumeration and the value it stands for.
struct EnumWord {
  std::string_view word;
  // One byte wide, so an enumerator listed here has to lie between 0 and 255.
  std::uint8_t value;
};

// An enumeration as the readers see it: the accepted words in the order the unknown-variant
// error lists them.
struct EnumInfo {
  std::string_view type_name;
  const EnumWord* words;
  std::size_t count;
  std::span<const EnumWord> accepted() const { return {words, count}; }
};

// Declared without a body: each enumeration looked up this way needs its own specialisation, and
// one left out shows up at link time.
template <class E>
const EnumInfo& enum_info();

// The member's identifier becomes the key text through #name, so renaming a member renames the key
// users write. The dotted names in keys.cc are plain strings that the compiler does not tie to
// these tables; a renamed key has to be changed there by hand.
#define KV_F(S, name) \
  Field<S> { #name, &S::name }
// Same as KV_F, with the third initializer filling is_secret.
#define KV_SECRET(S, name) \
  Field<S> { #name, &S::name, true }

inline const std::array kServerFields{
    KV_F(ServerConfig, bind_addr),
    KV_F(ServerConfig, quic_port),
    KV_F(ServerConfig, rest_port),
    KV_F(ServerConfig, rest_tls_port),
    KV_F(ServerConfig, node_role),
    KV_F(ServerConfig, data_dir),
    KV_F(ServerConfig, version_disclosure),
    KV_F(ServerConfig, read_only),
    KV_F(ServerConfig, max_connections),
    KV_F(ServerConfig, status_auth_required),
    KV_F(ServerConfig, handshake_timeout_secs),
};

// Half of these twelve keys are in kLiveKeys: the three anti_entropy ones, the two hint limits and
// bootstrap_duty_pct. Seeds, port, replication, vnodes and the default consistencies are not.
inline const std::array kClusterFields{
    KV_F(ClusterConfig, seeds),
    KV_F(ClusterConfig, internode_port),
    KV_F(ClusterConfig, replication_factor),
    KV_F(ClusterConfig, vnodes_per_node),
    KV_F(ClusterConfig, default_read_consistency),
    KV_F(ClusterConfig, default_write_consistency),
    KV_F(ClusterConfig, anti_entropy_interval_secs),
    KV_F(ClusterConfig, anti_entropy_max_interval_secs),
    KV_F(ClusterConfig, hint_max_age_secs),
    KV_F(ClusterConfig, hint_max_disk_mb),
    KV_F(ClusterConfig, anti_entropy_adaptive),
    KV_F(ClusterConfig, bootstrap_duty_pct),
};

inline const std::array kAgentFields{
    KV_F(AgentConfig, subset_tables),
    KV_F(AgentConfig, max_staleness_ms),
};

// Three of the five secrets live here. The keyfile, certificate and CA keys hold paths and stay
// readable in the redacted form. is_superuser_key covers the section by its prefix, so a key added
// here is covered without touching a list.
inline const std::array kAuthFields{
    KV_F(AuthConfig, scram_enabled),
    KV_F(AuthConfig, x509_enabled),
    KV_F(AuthConfig, x509_ca_file),
    KV_F(AuthConfig, gssapi_enabled),
    KV_F(AuthConfig, gssapi_keytab),
    KV_F(AuthConfig, gssapi_service_principal),
    KV_F(AuthConfig, internode_auth),
    KV_SECRET(AuthConfig, internode_token),
    KV_F(AuthConfig, internode_keyfile),
    KV_F(AuthConfig, internode_tls_cert),
    KV_F(AuthConfig, internode_tls_key),
    KV_F(AuthConfig, internode_tls_ca),
    KV_F(AuthConfig, internode_token_plaintext),
    KV_SECRET(AuthConfig, internode_witness_token),
    KV_F(AuthConfig, internode_witness_keyfile),
    KV_F(AuthConfig, internode_witness_ca),
    KV_F(AuthConfig, superuser),
    KV_SECRET(AuthConfig, superuser_password),
    KV_F(AuthConfig, failed_login_rate_limit),
};

// Covered by the section prefix in is_superuser_key, as auth is; none of these keys is in
// kLiveKeys.
inline const std::array kEncryptionFields{
    KV_F(EncryptionConfig, tls_cert_file),
    KV_F(EncryptionConfig, tls_key_file),
    KV_F(EncryptionConfig, client_tls),
    KV_F(EncryptionConfig, at_rest_enabled),
    KV_F(EncryptionConfig, at_rest_kek_source),
    KV_F(EncryptionConfig, at_rest_keyfile),
    KV_F(EncryptionConfig, at_rest_previous_keyfiles),
};

inline const std::array kStorageFields{
    KV_F(StorageConfig, memory_target),
    KV_F(StorageConfig, vector_file_backed),
    KV_F(StorageConfig, memtable_size_mb),
    KV_F(StorageConfig, read_cache_entries),
    KV_F(StorageConfig, scan_row_budget),
    KV_F(StorageConfig, scan_byte_budget),
    KV_F(StorageConfig, statement_timeout_secs),
    KV_F(StorageConfig, ttl_reclaim_interval_secs),
    KV_F(StorageConfig, compaction_strategy),
    KV_F(StorageConfig, use_io_uring),
    KV_F(StorageConfig, block_target_kb),
    KV_F(StorageConfig, parallel_scan_threads),
    KV_F(StorageConfig, wal_archive_dir),
    KV_F(StorageConfig, wal_archive_retention_secs),
    KV_F(StorageConfig, wal_archive_max_lag_secs),
};

// Every key but prometheus_port is also in kLiveKeys. The five file keys and query_log_masked are
// in kSuperuserKeys too, so a new log file key belongs in both lists.
inline const std::array kObservabilityFields{
    KV_F(ObservabilityConfig, prometheus_port),
    KV_F(ObservabilityConfig, self_scrape),
    KV_F(ObservabilityConfig, self_scrape_interval_secs),
    KV_F(ObservabilityConfig, node_stats),
    KV_F(ObservabilityConfig, node_stats_interval_secs),
    KV_F(ObservabilityConfig, slow_query_ms),
    KV_F(ObservabilityConfig, query_log_enabled),
    KV_F(ObservabilityConfig, query_log_masked),
    KV_F(ObservabilityConfig, login_log_enabled),
    KV_F(ObservabilityConfig, error_log_level),
    KV_F(ObservabilityConfig, per_table_metrics),
    KV_F(ObservabilityConfig, log_format),
    KV_F(ObservabilityConfig, log_file),
    KV_F(ObservabilityConfig, query_log_file),
    KV_F(ObservabilityConfig, slow_query_log_file),
    KV_F(ObservabilityConfig, error_log_file),
    KV_F(ObservabilityConfig, login_log_file),
};

inline const std::array kUiFields{
    KV_F(UiConfig, enabled),
};

inline const std::array kWitnessFields{
    KV_F(WitnessConfig, enabled),
    KV_F(WitnessConfig, primary_sql_addrs),
    KV_F(WitnessConfig, primary_internode_addrs),
    KV_F(WitnessConfig, user),
    KV_SECRET(WitnessConfig, password),
    KV_F(WitnessConfig, databases),
    KV_F(WitnessConfig, tables),
    KV_F(WitnessConfig, exclude_tables),
    KV_F(WitnessConfig, interval_secs),
    KV_F(WitnessConfig, full_sweep_interval_secs),
    KV_F(WitnessConfig, duty_pct),
    KV_F(WitnessConfig, witness_id),
    KV_F(WitnessConfig, region),
    KV_F(WitnessConfig, primary_tls),
    KV_F(WitnessConfig, primary_tls_ca),
    KV_F(WitnessConfig, primary_tls_server_name),
};

// The one section that environment variables can override: KVORIL_INFERENCE_ followed by a key
// name from this table, in any letter case.
inline const std::array kInferenceFields{
    KV_F(InferenceConfig, enabled),      KV_F(InferenceConfig, url),
    KV_F(InferenceConfig, model),        KV_F(InferenceConfig, dim),
    KV_SECRET(InferenceConfig, api_key), KV_F(InferenceConfig, batch_size),
    KV_F(InferenceConfig, timeout_secs), KV_F(InferenceConfig, tls_verify),
    KV_F(InferenceConfig, tls_ca),       KV_F(InferenceConfig, rerank_url),
    KV_F(InferenceConfig, rerank_model),
};

// `sink` is the only key whose value is a list of records; its elements are described by
// kMqttSinkFields.
inline const std::array kMqttFields{
    KV_F(MqttConfig, enabled),
    KV_F(MqttConfig, port),
    KV_F(MqttConfig, tls_port),
    KV_F(MqttConfig, allow_anonymous),
    KV_F(MqttConfig, state_consistency),
    KV_F(MqttConfig, max_connections),
    KV_F(MqttConfig, max_packet_bytes),
    KV_F(MqttConfig, max_inflight),
    KV_F(MqttConfig, outbox_messages),
    KV_F(MqttConfig, max_queued_per_session),
    KV_F(MqttConfig, max_retained),
    KV_F(MqttConfig, session_expiry_max_secs),
    KV_F(MqttConfig, connect_rate_limit),
    KV_F(MqttConfig, max_topic_levels),
    KV_F(MqttConfig, max_topic_bytes),
    KV_F(MqttConfig, max_subs_per_session),
    KV_F(MqttConfig, sys_topics_enabled),
    KV_F(MqttConfig, ws_allowed_origins),
    KV_F(MqttConfig, anonymous_role),
    KV_F(MqttConfig, sink),
};

// Describes one element of mqtt.sink, not a section, so for_each_section does not visit it and
// code that handles sinks fetches it through sink_record().
inline const std::array kMqttSinkFields{
    KV_F(MqttSink, filter),        KV_F(MqttSink, table),  KV_F(MqttSink, mode),
    KV_F(MqttSink, topic_columns), KV_F(MqttSink, series), KV_F(MqttSink, ack_on_sink),
};

inline const std::array kIwmFields{
    KV_F(IwmConfig, disk_low_watermark),
    KV_F(IwmConfig, disk_resume_watermark),
    KV_F(IwmConfig, sentinel),
    KV_F(IwmConfig, conn_rate),
    KV_F(IwmConfig, conn_burst),
    KV_F(IwmConfig, ops_rate_overloaded),
    KV_F(IwmConfig, jemalloc_purge_on_relax),
    KV_F(IwmConfig, max_concurrent_scans),
    KV_F(IwmConfig, heavy_scan_rows),
    KV_F(IwmConfig, disconnect_cancellation),
};

#undef KV_F
#undef KV_SECRET

// N comes from the array type, so the count cannot disagree with the table. Both the name and the
// array are kept by reference: pass a string literal and a table with static lifetime, never a
// temporary.
template <class S, std::size_t N>
Record<S> record(std::string_view type_name, const std::array<Field<S>, N>& fields) {
  return Record<S>{type_name, fields.data(), N};
}

inline Record<MqttSink> sink_record() { return record("MqttSink", kMqttSinkFields); }

// A section of Config: its table name, its member and its key table.
template <class S>
struct Section {
  std::string_view name;
  // Applied to a Config with .* or ->*, which lets one visitor read the section from a const
  // object or fill it in a mutable one.
  S Config::*member;
  Record<S> record;
};

// Calls f(section) for the twelve sections in declaration order.
template <class F>
void for_each_section(F&& f) {
  // Every call passes a different Section<S>, so f has to be generic, such as a lambda taking
  // const auto&. It is called as an lvalue and not forwarded, because it is used twelve times.
  f(Section<ServerConfig>{"server", &Config::server, record("ServerConfig", kServerFields)});
  f(Section<ClusterConfig>{"cluster", &Config::cluster, record("ClusterConfig", kClusterFields)});
  f(Section<AgentConfig>{"agent", &Config::agent, record("AgentConfig", kAgentFields)});
  f(Section<AuthConfig>{"auth", &Config::auth, record("AuthConfig", kAuthFields)});
  f(Section<EncryptionConfig>{"encryption", &Config::encryption,
                              record("EncryptionConfig", kEncryptionFields)});
  f(Section<StorageConfig>{"storage", &Config::storage, record("StorageConfig", kStorageFields)});
  f(Section<ObservabilityConfig>{"observability", &Config::observability,
                                 record("ObservabilityConfig", kObservabilityFields)});
  f(Section<UiConfig>{"ui", &Config::ui, record("UiConfig", kUiFields)});
  f(Section<WitnessConfig>{"witness", &Config::witness, record("WitnessConfig", kWitnessFields)});
  f(Section<InferenceConfig>{"inference", &Config::inference,
                             record("InferenceConfig", kInferenceFields)});
  f(Section<MqttConfig>{"mqtt", &Config::mqtt, record("MqttConfig", kMqttFields)});
  f(Section<IwmConfig>{"iwm", &Config::iwm, record("IwmConfig", kIwmFields)});
}

// Kept by hand: a section added to for_each_section must raise this number too.
inline constexpr std::size_t kSectionCount = 12;

}  // namespace kvoril_config::fields
