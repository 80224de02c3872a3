/*
 * Checks the configuration loader from the outside: TOML text or a file goes in, and a Config or a
 * ConfigError with a known text comes out. load() and load_error() wrap Config::from_toml_str for
 * the tables of cases, the first expecting success and the second a parse failure, while flatten()
 * turns a Config into comparable text. The nesting tests build documents around the limit of 128
 * levels and check refusals against hand-counted positions and against the tree toml++ builds.
 * Other tests cover ignored and given keys, files on disk, command-line words and the witness's
 * table patterns. Random documents come from fixed seeds, and the file tests work in a temporary
 * directory made anew for each test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <variant>

#include "kvoril_config/config.h"
#include "kvoril_config/fields.h"

namespace kvoril_config {
namespace {

// Every key of a configuration as "section.key" -> a short text of its value, built from the key
// tables so that no key can be missed.
std::map<std::string, std::string> flatten(const Config& config) {
  std::map<std::string, std::string> out;
  // Picks the text form by the static type of the value at compile time, so a key of a new type
  // either fits one of these branches or needs a to_word() overload before this compiles.
  auto text = [](const auto& v) -> std::string {
    using T = std::remove_cvref_t<decltype(v)>;
    // bool has to be tested before the integers: std::is_integral_v<bool> is true, so a flag would
    // otherwise come out as "1" instead of "true".
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "\"" + v + "\"";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return "[" + fmt::format("{}", fmt::join(v, ",")) + "]";
    } else if constexpr (std::is_same_v<T, std::vector<MqttSink>>) {
      // Just the number of sinks is shown, so this text cannot tell two lists of equal length
      // apart. Sink contents are compared through operator== in the tests below.
      return "sinks:" + std::to_string(v.size());
    } else {
      // What is left are the enums, written with the word that to_word() gives them, such as
      // "QUORUM" or "keyfile".
      return std::string(to_word(v));
    }
  };
  fields::for_each_section([&](const auto& section) {
    // section.member is a pointer to member, so this selects the matching section record inside
    // config without naming it.
    const auto& record = config.*section.member;
    for (const auto& f : section.record.keys()) {
      // Each key's member is a variant of pointers to members, one alternative per value type. The
      // generic lambda is instantiated for each alternative, which is how text() gets to see the
      // real type.
      std::visit(
          [&](auto member) {
            // Assignment through operator[] means that two keys with the same "section.key" would
            // leave one entry, and the comparison with kDefaults sees the later value.
            out[fmt::format("{}.{}", section.name, f.name)] = text(record.*member);
          },
          f.member);
    }
  });
  return out;
}

// The defaults of every key, as the key tables give them.
const std::map<std::string, std::string> kDefaults = {
    {"server.bind_addr", "\"127.0.0.1\""},
    {"server.quic_port", "7000"},
    {"server.rest_port", "7080"},
    {"server.rest_tls_port", "7443"},
    {"server.node_role", "member"},
    {"server.data_dir", "\"/var/lib/kvoril\""},
    {"server.version_disclosure", "true"},
    {"server.read_only", "false"},
    {"server.max_connections", "1024"},
    {"server.status_auth_required", "false"},
    {"server.handshake_timeout_secs", "30"},
    {"cluster.seeds", "[]"},
    {"cluster.internode_port", "7100"},
    {"cluster.replication_factor", "3"},
    {"cluster.vnodes_per_node", "256"},
    {"cluster.default_read_consistency", "QUORUM"},
    {"cluster.default_write_consistency", "QUORUM"},
    {"cluster.anti_entropy_interval_secs", "60"},
    {"cluster.anti_entropy_max_interval_secs", "0"},
    {"cluster.hint_max_age_secs", "86400"},
    {"cluster.hint_max_disk_mb", "1024"},
    {"cluster.anti_entropy_adaptive", "false"},
    {"cluster.bootstrap_duty_pct", "50"},
    {"agent.subset_tables", "[]"},
    {"agent.max_staleness_ms", "5000"},
    {"auth.scram_enabled", "true"},
    {"auth.x509_enabled", "false"},
    {"auth.x509_ca_file", "\"\""},
    {"auth.gssapi_enabled", "false"},
    {"auth.gssapi_keytab", "\"\""},
    {"auth.gssapi_service_principal", "\"\""},
    {"auth.internode_auth", "none"},
    {"auth.internode_token", "\"\""},
    {"auth.internode_keyfile", "\"\""},
    {"auth.internode_tls_cert", "\"\""},
    {"auth.internode_tls_key", "\"\""},
    {"auth.internode_tls_ca", "\"\""},
    {"auth.internode_token_plaintext", "false"},
    {"auth.internode_witness_token", "\"\""},
    {"auth.internode_witness_keyfile", "\"\""},
    {"auth.internode_witness_ca", "\"\""},
    {"auth.superuser", "\"admin\""},
    {"auth.superuser_password", "\"\""},
    {"auth.failed_login_rate_limit", "5"},
    {"encryption.tls_cert_file", "\"\""},
    {"encryption.tls_key_file", "\"\""},
    {"encryption.client_tls", "off"},
    {"encryption.at_rest_enabled", "false"},
    {"encryption.at_rest_kek_source", "keyfile"},
    {"encryption.at_rest_keyfile", "\"\""},
    {"encryption.at_rest_previous_keyfiles", "[]"},
    {"storage.memory_target", "\"\""},
    {"storage.vector_file_backed", "false"},
    {"storage.memtable_size_mb", "256"},
    {"storage.read_cache_entries", "16384"},
    {"storage.scan_row_budget", "250000"},
    {"storage.scan_byte_budget", "268435456"},
    {"storage.statement_timeout_secs", "120"},
    {"storage.ttl_reclaim_interval_secs", "900"},
    {"storage.compaction_strategy", "\"lazy_leveled\""},
    {"storage.use_io_uring", "true"},
    {"storage.block_target_kb", "16"},
    {"storage.parallel_scan_threads", "0"},
    {"storage.wal_archive_dir", "\"\""},
    {"storage.wal_archive_retention_secs", "604800"},
    {"storage.wal_archive_max_lag_secs", "300"},
    {"observability.prometheus_port", "9090"},
    {"observability.self_scrape", "false"},
    {"observability.self_scrape_interval_secs", "15"},
    {"observability.node_stats", "true"},
    {"observability.node_stats_interval_secs", "1"},
    {"observability.slow_query_ms", "200"},
    {"observability.query_log_enabled", "true"},
    {"observability.query_log_masked", "true"},
    {"observability.login_log_enabled", "true"},
    {"observability.error_log_level", "\"warn\""},
    {"observability.per_table_metrics", "false"},
    {"observability.log_format", "\"text\""},
    {"observability.log_file", "\"\""},
    {"observability.query_log_file", "\"\""},
    {"observability.slow_query_log_file", "\"\""},
    {"observability.error_log_file", "\"\""},
    {"observability.login_log_file", "\"\""},
    {"ui.enabled", "true"},
    {"witness.enabled", "false"},
    {"witness.primary_sql_addrs", "[]"},
    {"witness.primary_internode_addrs", "[]"},
    {"witness.user", "\"\""},
    {"witness.password", "\"\""},
    {"witness.databases", "[]"},
    {"witness.tables", "[]"},
    {"witness.exclude_tables", "[]"},
    {"witness.interval_secs", "60"},
    {"witness.full_sweep_interval_secs", "86400"},
    {"witness.duty_pct", "50"},
    {"witness.witness_id", "\"witness\""},
    {"witness.region", "\"\""},
    {"witness.primary_tls", "false"},
    {"witness.primary_tls_ca", "\"\""},
    {"witness.primary_tls_server_name", "\"kvoril\""},
    {"inference.enabled", "false"},
    {"inference.url", "\"\""},
    {"inference.model", "\"\""},
    {"inference.dim", "0"},
    {"inference.api_key", "\"\""},
    {"inference.batch_size", "32"},
    {"inference.timeout_secs", "30"},
    {"inference.tls_verify", "\"ca\""},
    {"inference.tls_ca", "\"\""},
    {"inference.rerank_url", "\"\""},
    {"inference.rerank_model", "\"\""},
    {"mqtt.enabled", "false"},
    {"mqtt.port", "1883"},
    {"mqtt.tls_port", "8883"},
    {"mqtt.allow_anonymous", "false"},
    {"mqtt.state_consistency", "\"quorum\""},
    {"mqtt.max_connections", "1024"},
    {"mqtt.max_packet_bytes", "1048576"},
    {"mqtt.max_inflight", "64"},
    {"mqtt.outbox_messages", "1000"},
    {"mqtt.max_queued_per_session", "10000"},
    {"mqtt.max_retained", "100000"},
    {"mqtt.session_expiry_max_secs", "604800"},
    {"mqtt.connect_rate_limit", "20"},
    {"mqtt.max_topic_levels", "32"},
    {"mqtt.max_topic_bytes", "1024"},
    {"mqtt.max_subs_per_session", "512"},
    {"mqtt.sys_topics_enabled", "true"},
    {"mqtt.ws_allowed_origins", "[]"},
    {"mqtt.anonymous_role", "\"\""},
    {"mqtt.sink", "sinks:0"},
    {"iwm.disk_low_watermark", "\"\""},
    {"iwm.disk_resume_watermark", "\"\""},
    {"iwm.sentinel", "\"manual\""},
    {"iwm.conn_rate", "0"},
    {"iwm.conn_burst", "0"},
    {"iwm.ops_rate_overloaded", "0"},
    {"iwm.jemalloc_purge_on_relax", "false"},
    {"iwm.max_concurrent_scans", "0"},
    {"iwm.heavy_scan_rows", "0"},
    {"iwm.disconnect_cancellation", "false"},
};

// Loads a text that is expected to be valid. The check is a non-fatal EXPECT because gtest's fatal
// ASSERT macros can't be used in a function that returns a value; after a failure the defaults are
// returned, so the caller goes on with a usable Config.
Config load(std::string_view text) {
  auto config = Config::from_toml_str(text);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(config.has_value()) << text << "\n" << config.error().to_string();
  return config.value_or(Config{});
}

// Loads a text that is expected to be refused and returns the full error text. An unexpected
// success is recorded as a failure and gives an empty string, since there is no error() to read
// then. The kind must be Parse: text handed over in memory has no file that could fail to be read.
std::string load_error(std::string_view text) {
  auto config = Config::from_toml_str(text);
  if (config) {
    ADD_FAILURE() << "loaded: " << text;
    return "";
  }
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse);
  return config.error().to_string();
}

// Comparing whole maps works in both directions: a key added to the tables without a line in
// kDefaults fails, and so does a line whose key is gone or whose default has changed.
TEST(ConfigDefaults, EveryKeyHasItsDesignedDefault) { EXPECT_EQ(flatten(Config{}), kDefaults); }

TEST(ConfigDefaults, MissingEmptyAndUnknownOnlySectionsAllGiveTheDefaults) {
  // Both texts are built from the key tables, so a new section is covered without touching this
  // test. The second one shows that an unknown key inside a known section is ignored and does not
  // fail the load.
  std::string empty_sections, unknown_only;
  fields::for_each_section([&](const auto& section) {
    empty_sections += fmt::format("[{}]\n", section.name);
    unknown_only += fmt::format("[{}]\nno_such_key = 1\n", section.name);
  });
  // The views of the two built strings stay valid because the strings live outside the loop. The
  // third text is a UTF-8 byte order mark with nothing after it.
  for (std::string_view text :
       {std::string_view(""), std::string_view("# only a comment\n\n  # two\n"),
        std::string_view("\xEF\xBB\xBF"), std::string_view(empty_sections),
        std::string_view(unknown_only)}) {
    EXPECT_EQ(load(text), Config{}) << text;
  }
}

TEST(ConfigDefaults, SinkEntryKeysDefaultOneByOne) {
  // The first [[mqtt.sink]] header has no keys at all and must still add an entry; the second sets
  // just its filter, so its other keys have to come from the defaults.
  Config config = load("[[mqtt.sink]]\n[[mqtt.sink]]\nfilter = \"a/+\"\n");
  ASSERT_EQ(config.mqtt.sink.size(), 2u);
  EXPECT_EQ(config.mqtt.sink[0], MqttSink{});
  // Spelled out because the comparison above would also hold if the default mode itself were
  // changed.
  EXPECT_EQ(config.mqtt.sink[0].mode, "row");
  MqttSink second;
  second.filter = "a/+";
  EXPECT_EQ(config.mqtt.sink[1], second);
}

// Each case: a text and what it must change from the defaults (nothing else may differ).
struct ValueCase {
  std::string text;
  // Applied to a default Config, so an empty lambda states that the text loads to the defaults, as
  // for internode_auth = "off".
  std::function<void(Config&)> expected;
};

TEST(ConfigToml, ReadsValuesInEveryAcceptedForm) {
  const ValueCase cases[] = {
      {"[server]\nrest_port = 0x1BA8", [](Config& c) { c.server.rest_port = 7080; }},
      {"[server]\nrest_port = 0o7\nquic_port = 0b11\nrest_tls_port = 1_000",
       [](Config& c) {
         // Octal, binary and underscored integers: 0o7 is 7, 0b11 is 3 and 1_000 is 1000.
         c.server.rest_port = 7;
         c.server.quic_port = 3;
         c.server.rest_tls_port = 1000;
       }},
      {"[server]\nquic_port = 65535", [](Config& c) { c.server.quic_port = 65535; }},
      {"server.read_only = true", [](Config& c) { c.server.read_only = true; }},
      {"server = { data_dir = '/srv/kv' }", [](Config& c) { c.server.data_dir = "/srv/kv"; }},
      {"[ui]\nenabled = false", [](Config& c) { c.ui.enabled = false; }},
      {"[server]\nnode_role = \"agent\"", [](Config& c) { c.server.node_role = NodeRole::Agent; }},
      {"[server]\nnode_role = { agent = {} }",
       [](Config& c) { c.server.node_role = NodeRole::Agent; }},
      {"[server]\nnode_role = { agent = [] }",
       [](Config& c) { c.server.node_role = NodeRole::Agent; }},
      {"[server.node_role]\nagent = {}", [](Config& c) { c.server.node_role = NodeRole::Agent; }},
      {"[cluster]\ndefault_read_consistency = \"ONE\"\ndefault_write_consistency = \"ALL\"",
       [](Config& c) {
         c.cluster.default_read_consistency = Consistency::ONE;
         c.cluster.default_write_consistency = Consistency::ALL;
       }},
      {"[cluster]\nseeds = [\"10.0.0.1:7100\"]\nreplication_factor = 0\nbootstrap_duty_pct = 500",
       [](Config& c) {
         // Loading checks kinds and integer ranges, not sense: a replication factor of 0 and a
         // duty of 500 percent are stored as given.
         c.cluster.seeds = {"10.0.0.1:7100"};
         c.cluster.replication_factor = 0;
         c.cluster.bootstrap_duty_pct = 500;
       }},
      {"[mqtt]\nws_allowed_origins = [\"https://app.example\", \" http://x \"]",
       [](Config& c) { c.mqtt.ws_allowed_origins = {"https://app.example", " http://x "}; }},
      {"[mqtt]\nanonymous_role = \"guest\"", [](Config& c) { c.mqtt.anonymous_role = "guest"; }},
      {"[cluster]\nreplication_factor = 4294967295",
       [](Config& c) { c.cluster.replication_factor = 4294967295u; }},
      {"[agent]\nmax_staleness_ms = 9223372036854775807",
       [](Config& c) { c.agent.max_staleness_ms = 9223372036854775807ull; }},
      {"[auth]\ninternode_auth = \"x509\"",
       [](Config& c) { c.auth.internode_auth = InternodeAuth::cert; }},
      {"[auth]\ninternode_auth = \"cert\"",
       [](Config& c) { c.auth.internode_auth = InternodeAuth::cert; }},
      {"[auth]\ninternode_auth = \"keyfile\"",
       [](Config& c) { c.auth.internode_auth = InternodeAuth::token; }},
      {"[auth]\ninternode_auth = \"token\"",
       [](Config& c) { c.auth.internode_auth = InternodeAuth::token; }},
      {"[auth]\ninternode_auth = \"off\"", [](Config&) {}},
      {"[auth]\ninternode_auth = \"disabled\"", [](Config&) {}},
      {"[auth]\nfailed_login_rate_limit = 0",
       [](Config& c) { c.auth.failed_login_rate_limit = 0; }},
      {"auth = [false]", [](Config& c) { c.auth.scram_enabled = false; }},
      {"[encryption]\nclient_tls = \"opt\"",
       [](Config& c) { c.encryption.client_tls = ClientTlsMode::opportunistic; }},
      {"[encryption]\nclient_tls = \"require\"",
       [](Config& c) { c.encryption.client_tls = ClientTlsMode::required; }},
      {"[encryption]\nclient_tls = \"required\"",
       [](Config& c) { c.encryption.client_tls = ClientTlsMode::required; }},
      {"[encryption]\nclient_tls = \"disabled\"", [](Config&) {}},
      {"[encryption]\nat_rest_kek_source = \"kms\"\nat_rest_previous_keyfiles = []",
       [](Config& c) { c.encryption.at_rest_kek_source = KekSource::kms; }},
      {"encryption = [\"c.pem\", \"k.pem\", \"opt\"]",
       [](Config& c) {
         // In the array form values go to keys by position, in the order of the section's keys.
         // The third item falls on client_tls and is read as an enum word there, alias "opt"
         // included.
         c.encryption.tls_cert_file = "c.pem";
         c.encryption.tls_key_file = "k.pem";
         c.encryption.client_tls = ClientTlsMode::opportunistic;
       }},
      // The array form: shorter than the record leaves the rest at defaults; longer is cut.
      {"server = [\"0.0.0.0\", 7001]",
       [](Config& c) {
         c.server.bind_addr = "0.0.0.0";
         c.server.quic_port = 7001;
       }},
      {"agent = [[], 5000, \"extra\", 7]", [](Config&) {}},
      {"storage = [\"1gb\", true]",
       [](Config& c) {
         c.storage.memory_target = "1gb";
         c.storage.vector_file_backed = true;
       }},
      {"[storage]\nwal_archive_dir = \"  \"\nmemtable_size_mb = 0",
       [](Config& c) {
         // Blank text is kept as two spaces; it is neither trimmed nor treated as unset. The same
         // goes for the zero below, which does not fall back to the default of 256.
         c.storage.wal_archive_dir = "  ";
         c.storage.memtable_size_mb = 0;
       }},
      {"[iwm]\nsentinel = \"Auto\"\ndisk_low_watermark = \"95%\"",
       [](Config& c) {
         // sentinel is a plain string key, so its letter case survives, unlike the enum keys,
         // whose words are matched exactly and turned into enumerators.
         c.iwm.sentinel = "Auto";
         c.iwm.disk_low_watermark = "95%";
       }},
      {"[observability]\nslow_query_ms = 0\nprometheus_port = 65535\nlog_format = 'JSON'",
       [](Config& c) {
         c.observability.slow_query_ms = 0;
         c.observability.prometheus_port = 65535;
         c.observability.log_format = "JSON";
       }},
      {"[witness]\nenabled = true\nduty_pct = 250\ninterval_secs = 5",
       [](Config& c) {
         c.witness.enabled = true;
         c.witness.duty_pct = 250;
         c.witness.interval_secs = 5;
       }},
      {"[inference]\ntls_verify = \"true\"\ndim = 768",
       [](Config& c) {
         // tls_verify holds text, so the word has to be quoted; a bare true is refused, as the
         // error cases show.
         c.inference.tls_verify = "true";
         c.inference.dim = 768;
       }},
      {"[mqtt]\nport = 0\nstate_consistency = \"ALL\"",
       [](Config& c) {
         c.mqtt.port = 0;
         c.mqtt.state_consistency = "ALL";
       }},
      {"mqtt.sink = [{ filter = \"a/#\", table = \"db.t\", mode = \"TimeSeries\" }, "
       "[\"b\", \"t2\", \"row\", [\"dev\"], [\"name\"], true]]",
       [](Config& c) {
         // One list mixes both entry forms: the table form names its keys and leaves the others at
         // their defaults, and the array form fills the fields of MqttSink in order, just as the
         // braces for b do.
         MqttSink a;
         a.filter = "a/#";
         a.table = "db.t";
         a.mode = "TimeSeries";
         MqttSink b{"b", "t2", "row", {"dev"}, {"name"}, true};
         c.mqtt.sink = {a, b};
       }},
      // Multi-line and literal strings, and texts exactly as written.
      {"[server]\nbind_addr = \"\"\"\n a\"\"\"\ndata_dir = '''C:\\x'''",
       [](Config& c) {
         // TOML drops a newline directly after the opening triple quotes but keeps the blank that
         // follows, hence " a". In the literal string below a backslash is an ordinary character.
         c.server.bind_addr = " a";
         c.server.data_dir = "C:\\x";
       }},
  };
  for (const auto& c : cases) {
    // A fresh default for each case, so that a change expected by one case cannot hide a missing
    // one in the next.
    Config expected;
    c.expected(expected);
    EXPECT_EQ(load(c.text), expected) << c.text;
  }
}

TEST(ConfigToml, ByteOrderMarkIsSkipped) {
  std::string text = "[server]\nrest_port = 1\n";
  EXPECT_EQ(load("\xEF\xBB\xBF" + text), load(text));
  // Comparing the two loads would also succeed if both had skipped the key, so the value itself is
  // checked as well.
  EXPECT_EQ(load("\xEF\xBB\xBF" + text).server.rest_port, 1);
}

// Each case: a text and the reader's message the error must end with.
struct ErrorCase {
  std::string text;
  // Compared with the end of the error text, because the position, the key and the quoted source
  // line come before it.
  std::string message;
};

TEST(ConfigToml, RefusesWrongKindsRangesAndWords) {
  // Numbers in the messages are written out anew from the parsed value rather than copied from the
  // text: 1.0e3 is reported as `1000.0` and 1e23 with all its digits. Enum words are
  // case-sensitive here, so "Agent", "quorum" and "KMS" are refused, and the message lists every
  // accepted word with its aliases.
  const ErrorCase cases[] = {
      {"[server]\nrest_port = 70000", "invalid value: integer `70000`, expected u16"},
      {"[server]\nrest_port = -1", "invalid value: integer `-1`, expected u16"},
      {"[server]\nrest_port = \"7080\"", "invalid type: string \"7080\", expected u16"},
      {"[server]\nrest_port = 7080.0", "invalid type: floating point `7080.0`, expected u16"},
      {"[server]\nquic_port = 65536", "invalid value: integer `65536`, expected u16"},
      {"[server]\nread_only = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"[server]\nbind_addr = 1", "invalid type: integer `1`, expected a string"},
      {"[server]\ndata_dir = 1979-05-27", "invalid type: datetime, expected a string"},
      {"server = 5", "invalid type: integer `5`, expected struct ServerConfig"},
      {"ui = \"off\"", "invalid type: string \"off\", expected struct UiConfig"},
      {"observability = true", "invalid type: boolean `true`, expected struct ObservabilityConfig"},
      {"mqtt = 1.5", "invalid type: floating point `1.5`, expected struct MqttConfig"},
      {"[server]\nnode_role = \"Agent\"", "unknown variant `Agent`, expected `member` or `agent`"},
      {"[server]\nnode_role = { agent = {}, member = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"[server]\nnode_role = {}", "wanted exactly 1 element, found 0 elements"},
      {"[server]\nnode_role = { agent = 1 }", "expected table, found integer"},
      {"[server]\nnode_role = { agent = { x = 1 } }", "expected empty table"},
      {"[server]\nnode_role = { agent = [1] }", "expected empty array"},
      {"[server]\nnode_role = 1", "wanted string or table"},
      {"[cluster]\ndefault_write_consistency = \"quorum\"",
       "unknown variant `quorum`, expected one of `ONE`, `QUORUM`, `ALL`"},
      {"[cluster]\nreplication_factor = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"[cluster]\nseeds = \"a:1\"", "invalid type: string \"a:1\", expected a sequence"},
      {"[cluster]\nseeds = [1]", "invalid type: integer `1`, expected a string"},
      {"[auth]\ninternode_auth = \"Token\"",
       "unknown variant `Token`, expected one of `disabled`, `none`, `off`, `keyfile`, `token`, "
       "`cert`, `x509`"},
      {"[auth]\nfailed_login_rate_limit = -1", "invalid value: integer `-1`, expected u64"},
      {"[encryption]\nclient_tls = \"Required\"",
       "unknown variant `Required`, expected one of `disabled`, `off`, `opportunistic`, `opt`, "
       "`require`, `required`"},
      {"[encryption]\nclient_tls = \"on\"",
       "unknown variant `on`, expected one of `disabled`, `off`, `opportunistic`, `opt`, "
       "`require`, `required`"},
      {"[encryption]\nat_rest_kek_source = \"KMS\"",
       "unknown variant `KMS`, expected `keyfile` or `kms`"},
      {"[encryption]\nat_rest_previous_keyfiles = \"old.key\"",
       "invalid type: string \"old.key\", expected a sequence"},
      {"[witness]\nduty_pct = -1", "invalid value: integer `-1`, expected u32"},
      {"[inference]\ntls_verify = true", "invalid type: boolean `true`, expected a string"},
      {"[inference]\ndim = -1", "invalid value: integer `-1`, expected u64"},
      {"[mqtt]\nport = 70000", "invalid value: integer `70000`, expected u16"},
      {"[mqtt]\nmax_connections = -1", "invalid value: integer `-1`, expected u64"},
      {"[mqtt.sink]\nfilter = \"a\"\ntable = \"t\"", "invalid type: map, expected a sequence"},
      {"[mqtt]\nsink = { filter = \"a\" }", "invalid type: map, expected a sequence"},
      {"[mqtt]\nsink = [5]", "invalid type: integer `5`, expected struct MqttSink"},
      {"[[mqtt.sink]]\nack_on_sink = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"[storage]\nuse_io_uring = 1", "invalid type: integer `1`, expected a boolean"},
      {"[iwm]\nheavy_scan_rows = 1.0e3", "invalid type: floating point `1000.0`, expected u64"},
      {"[iwm]\nheavy_scan_rows = 1e23",
       "invalid type: floating point `100000000000000000000000.0`, expected u64"},
      {"[server]\nbind_addr = \"a\\tb\\\"\"\nquic_port = -2",
       "invalid value: integer `-2`, expected u16"},
      {"[server]\nrest_port = \"tab\\t\\\"q\\\\\"",
       "invalid type: string \"tab\\t\\\"q\\\\\", expected u16"},
  };
  for (const auto& c : cases) {
    std::string error = load_error(c.text);
    // Checks just the two ends of the text; the part between them is compared in full by
    // ErrorTextNamesLineColumnKeyAndShowsTheLine.
    EXPECT_TRUE(error.starts_with("failed to parse config: ")) << error;
    EXPECT_TRUE(error.ends_with(c.message)) << c.text << "\n---\n" << error;
  }
}

TEST(ConfigToml, StructuralErrorsEndTheLoad) {
  // In turn: a table defined twice, a key set twice, a number extended as if it were a table, an
  // unclosed header, an unclosed string, and an integer one above the signed 64-bit maximum
  // 9223372036854775807. Unknown top-level keys are otherwise ignored, so the last two show that
  // broken TOML under such a key still ends the load.
  for (std::string_view text : {"[server]\n[server]\n", "[server]\nrest_port = 1\nrest_port = 2\n",
                                "server.rest_port = 1\nserver.rest_port.x = 2\n", "[server\n",
                                "rest_port = \"open\n", "x = 9223372036854775808\n"}) {
    std::string error = load_error(text);
    // Just the prefix is compared, which leaves the wording after the position free.
    EXPECT_TRUE(error.starts_with("failed to parse config: TOML parse error at line ")) << error;
  }
}

TEST(ConfigToml, ErrorTextNamesLineColumnKeyAndShowsTheLine) {
  // Lines and columns count from 1. "rest_port = " takes 12 characters, so the value starts at
  // column 13, and the five carets cover its five digits.
  EXPECT_EQ(
      load_error("# ports\n[server]\nrest_port = 70000\n"),
      "failed to parse config: TOML parse error at line 3, column 13 (key `server.rest_port`)\n"
      "  |\n"
      "3 | rest_port = 70000\n"
      "  |             ^^^^^\n"
      "invalid value: integer `70000`, expected u16");
  // A syntax error names no key and marks a single character: in "b = [1,,2]" the second comma is
  // the eighth. The line before it is valid and is there to make the reported line number differ
  // from 1.
  EXPECT_EQ(load_error("a = 1\nb = [1,,2]\n"),
            "failed to parse config: TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | b = [1,,2]\n"
            "  |        ^\n"
            "Error while parsing array: expected value or closing ']', saw comma");
}

TEST(ConfigToml, FirstErrorInDocumentOrderIsReported) {
  // bind_addr comes before quic_port in the record, as the array form shows, yet the error of
  // quic_port is reported because it stands first in the document. The text below swaps the two
  // lines and so must swap the errors.
  std::string error = load_error("[server]\nquic_port = -1\nbind_addr = 5\n[cluster]\nseeds = 1\n");
  EXPECT_TRUE(error.ends_with("invalid value: integer `-1`, expected u16")) << error;
  error = load_error("[server]\nbind_addr = 5\nquic_port = -1\n");
  EXPECT_TRUE(error.ends_with("invalid type: integer `5`, expected a string")) << error;
}

TEST(ConfigToml, SecretsNeverAppearInErrorTexts) {
  // Each secret contains the digits 424242, so one search covers the quoted and the bare forms.
  // Besides mistyped secrets there are texts where another value is wrong on or near the secret's
  // line, and texts that break off in or after it. In the array form no key name marks the secret:
  // it is the eighth item, which falls on internode_token by its position.
  const std::string cases[] = {
      "[auth]\nsuperuser_password = 424242\n",
      "[auth]\nsuperuser_password = \"s3cr3t-424242\"\nfailed_login_rate_limit = -1\n",
      "auth = { superuser_password = \"s3cr3t-424242\", failed_login_rate_limit = -1 }\n",
      "auth = [true, false, \"\", false, \"\", \"\", \"token\", \"s3cr3t-424242\", \"\", \"\", "
      "\"\", "
      "\"\", \"admin\", \"\", -1]\n",
      "[auth]\nsuperuser_password = \"s3cr3t-424242\n",
      "auth = [true, false, \"\", false, \"\", \"\", \"token\", \"s3cr3t-424242\" oops\n",
      "[witness]\npassword = 424242\n",
      "[inference]\napi_key = [\"s3cr3t-424242\"]\n",
      "[auth]\ninternode_token = 424242.5\n",
  };
  for (const auto& text : cases) {
    std::string error = load_error(text);
    // The quoted source line and the value inside the message are both ways for a secret to get
    // out. For ordinary keys the message holds the value, as in "integer `5`"; for a secret it
    // must say just "integer".
    EXPECT_EQ(error.find("424242"), std::string::npos) << error;
    // Leaving the secret out must not cost the position, which is what a user needs to find the
    // mistake.
    EXPECT_TRUE(error.starts_with("failed to parse config: TOML parse error at line ")) << error;
  }
  // A wrongly typed secret still says what was wrong.
  EXPECT_TRUE(load_error("[auth]\nsuperuser_password = 424242\n")
                  .ends_with("invalid type: integer, expected a string"));
}

// Gives "" for n = 0. dotted() below passes n - 1, so its own argument has to be at least 1: with
// 0 the unsigned count would wrap round to a huge number.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// "a.a.…" of n parts.
std::string dotted(std::size_t n) { return "a" + repeat(".a", n - 1); }

// Keys and tables nested beyond the limit are refused with the line and column of the first key
// or bracket too deep, before the TOML reader (or the loader's own walk) could recurse into them.
TEST(ConfigToml, DeepNestingIsRefusedAtItsLine) {
  struct Case {
    const char* what;
    std::string text;
    // The expected position, counted from 1, of the first key or bracket that goes beyond the
    // limit.
    std::uint32_t line;
    std::uint32_t column;
  };
  // How levels add up: a dotted key of n parts makes n - 1 tables, a header of n parts makes n,
  // and a [[header]] one more for its array. So 130 parts are refused (129 levels), as is a
  // 100-part header followed by a 30-part key (100 + 29). For brackets after "x = " the 129th is
  // at column 4 + 129 = 133; with "{a = " repeated it is at 4 + 128 * 5 + 1 = 645. Inside [server]
  // one level is already used, so the 128th bracket, at column 132, is too deep.
  const Case cases[] = {
      {"dotted key of 5000 parts", dotted(5000) + " = 1\n", 1, 1},
      {"dotted key of 40000 parts", "a = 1\n" + dotted(40000) + " = 1\n", 2, 1},
      {"dotted key of 130 parts", dotted(130) + " = 1\n", 1, 1},
      {"dotted key with blanks and quotes", repeat("a . \"b.c\" .", 100) + "z = 1\n", 1, 1},
      {"table header", "[" + dotted(5000) + "]\n", 1, 1},
      {"array-of-tables header", "# one\n[[" + dotted(128) + "]]\n", 2, 1},
      {"header then dotted key", "[" + dotted(100) + "]\n" + dotted(30) + " = 1\n", 2, 1},
      {"inline arrays", "x = " + repeat("[", 200) + repeat("]", 200) + "\n", 1, 133},
      {"inline arrays beyond the reader's own limit",
       "x = " + repeat("[", 100000) + repeat("]", 100000) + "\n", 1, 133},
      {"inline tables", "x = " + repeat("{a = ", 200) + "1" + repeat("}", 200) + "\n", 1, 645},
      {"dotted key inside an inline table", "x = { " + dotted(200) + " = 1 }\n", 1, 7},
      {"array spanning lines", "a = 1\nx = [\n" + repeat("[\n", 200), 130, 1},
      {"after brackets in comments and strings",
       "# [[[[[[[[\ns = \"[[[[[[\"\nt = '''\n[[[[\n'''\n" + dotted(200) + " = 1\n", 6, 1},
      {"deep inside a section",
       "[server]\nrest_port = 1\nx = " + repeat("[", 128) + "1" + repeat("]", 128) + "\n", 3, 132},
  };
  for (const Case& c : cases) {
    // Compared in full: this error comes without a key name and without the quoted source line,
    // which could be very long here.
    EXPECT_EQ(load_error(c.text),
              fmt::format("failed to parse config: TOML parse error at line {}, column {}\n"
                          "tables and arrays nested more than 128 levels deep",
                          c.line, c.column))
        << c.what;
  }

  // Arrays of tables nested in arrays of tables are deeper than their headers show; the
  // loader's walk of the parsed document refuses them.
  std::string nested_arrays;
  // Each header alone has at most 70 parts and looks shallow, but every part was made an array of
  // tables by an earlier header, so it counts twice in the tree: 70 parts are 140 levels.
  for (std::size_t n = 1; n <= 70; ++n) nested_arrays += "[[" + dotted(n) + "]]\n";
  std::string error = load_error(nested_arrays);
  // The position is left open here, since it is the walk of the parsed document that finds the
  // depth.
  EXPECT_TRUE(error.starts_with("failed to parse config: TOML parse error at line ")) << error;
  EXPECT_TRUE(error.ends_with("\ntables and arrays nested more than 128 levels deep")) << error;
}

// What only looks deep is not: points inside quoted keys, brackets inside strings of every form
// and inside comments, and nesting right at the limit.
TEST(ConfigToml, NestingScanReadsStringsCommentsAndQuotedKeys) {
  // More than twice the limit, so a scan that counted even one of these runs as real brackets
  // would refuse the text.
  const std::string brackets = repeat("[", 300);
  // The first three texts reach exactly 128 levels: 129 dotted parts, 128 brackets, and 64 header
  // parts + 63 tables of the dotted key + 1 array. The others test where strings end: an escaped
  // quote does not close a string, an escaped backslash before a quote does not protect it, a
  // literal string has no escapes, and a multi-line string may hold one or two quotes right before
  // its closing three. Taking an end wrongly would turn the brackets that follow into structure.
  const std::string texts[] = {
      dotted(129) + " = 1\n",
      "x = " + repeat("[", 128) + repeat("]", 128) + "\n",
      "[" + dotted(64) + "]\n" + dotted(64) + " = [1]\n",
      "\"" + dotted(1000) + "\" = 1\n'b" + dotted(1000) + "' = 2\n",
      "s = \"" + brackets + "\"\nt = '" + brackets + "'\n",
      "s = \"\\\"" + brackets + "\"\n",
      "x = [\"a\\\\\", \"" + brackets + "\"]\n",
      "x = ['C:\\', '" + brackets + "']\n",
      "s = \"\"\"\n" + brackets + "\n[" + dotted(300) + "]\nab\"\"c \\\"\"\"" + brackets +
          "\n\"\"\"\n",
      "s = '''\n" + brackets + "\n''" + brackets + "\n'''\n",
      "s = \"\"\"x\"\"\"\"\nt = '''y'''''\nu = '" + brackets + "'\n",
      "# " + brackets + "\na = 1 # " + brackets + "\n",
      "x = [ # " + brackets + "\n  1,\n  \"" + brackets + "\", # ]\n]\n",
      "x = { a = \"" + brackets + "\", \"b.c.d\" = { e = [] } }\n",
  };
  for (const std::string& text : texts) {
    auto config = Config::from_toml_str(text);
    // Success is enough, as the keys are unknown to the configuration and leave nothing to
    // compare. The output is cut because the texts run to thousands of characters.
    EXPECT_TRUE(config.has_value()) << text.substr(0, 200) << "\n"
                                    << (config ? "" : config.error().to_string().substr(0, 300));
  }
}

// Levels of tables and arrays from this node down, itself included, as toml++ built them.
std::size_t tree_depth(const toml::node& node) {
  // Stays 0 for an empty container, which then counts as 1 itself. For the document a = [[1]] the
  // result is 3: the root table and two arrays.
  std::size_t deepest = 0;
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) deepest = std::max(deepest, tree_depth(value));
    return 1 + deepest;
  }
  if (const auto* array = node.as_array()) {
    for (const auto& element : *array) deepest = std::max(deepest, tree_depth(element));
    return 1 + deepest;
  }
  return 0;
}

// Differential check of the nesting scan against the tree toml++ builds: random documents of
// headers (arrays of tables nested in each other among them), dotted keys and inline values,
// with strings and comments full of brackets, quotes and points, around the limit. A document is
// refused for its depth exactly when its tree is deeper than the limit; every other one loads.
TEST(ConfigToml, NestingRefusalMatchesTheParsedTreeDepth) {
  // The fixed seed makes each run of the same build produce the same documents, so a failure can
  // be repeated.
  std::mt19937 rng(20261217);
  // Gives a number from 0 to n - 1; n is a divisor and must be above zero.
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Lives outside the loop over runs, so no name is handed out twice in the whole test.
  int fresh = 0;
  auto name = [&] { return "n" + std::to_string(fresh++); };
  const char* const kPartForms[] = {"p", "\"q.r\"", "'s.t'", "\"[u]\"", "v-w"};
  // A dotted key whose first part is fresh, so that no two keys of a table collide.
  auto key = [&](int parts) {
    // The later parts may repeat freely, because they sit in tables reachable only through the
    // fresh first part. A key of one part is just its name and adds no level.
    std::string out = name();
    for (int i = 1; i < parts; ++i) {
      out += (below(2) != 0 ? "." : " . ") + std::string(kPartForms[below(5)]);
    }
    return out;
  };
  // Chosen to mislead a scan that reads strings badly: opening brackets, escaped quotes, a
  // trailing backslash in a literal string, and a # that starts no comment.
  const char* const kScalars[] = {"1",          "\"[[{\\\"x\"", "'C:\\'", "\"a\\\\\"", "true",
                                  "1979-05-27", "\"\"",         "''",     "\"# [\""};
  const char* const kMultiLine[] = {"'''[[\n]] '' '''", "\"\"\"x\"\"\"\"",
                                    "\"\"\"\n[a.b]\n\"\" {[\n\"\"\"", "'''y'''''",
                                    "\"\"\"a\\\"\"\"[[\n\"\"\""};
  auto scalar = [&](bool one_line) -> std::string {
    // The bounds 5 and 9 are the lengths of kMultiLine and kScalars and have to follow them when
    // entries are added or removed.
    if (!one_line && below(3) == 0) return kMultiLine[below(5)];
    return kScalars[below(9)];
  };
  // Builds a value nested exactly `levels` deep around a scalar. It is a std::function because the
  // lambda calls itself by name.
  std::function<std::string(int, bool)> value = [&](int levels, bool one_line) -> std::string {
    if (levels <= 0) return scalar(one_line);
    if (below(2) == 0) {
      // The line break with a comment holding ]] is used just where newlines are allowed, so a
      // scan that counted brackets in comments would come up short.
      std::string sep = one_line ? ", " : (below(2) != 0 ? ",\n  # ]]\n" : ", ");
      return "[" + scalar(one_line) + sep + value(levels - 1, one_line) + "]";
    }
    // The inline table is one level and its dotted key adds parts - 1, so `parts` levels are used
    // up and the rest goes to the nested value. Capping parts at `levels` keeps that rest from
    // going below zero; levels = 3 with parts = 2 leaves 1.
    int parts = 1 + below(std::min(levels, 6));
    // Everything inside the braces is built with one_line = true, since TOML 1.0 allows no line
    // break between the entries of an inline table.
    return "{ " + name() + " = " + scalar(true) + ", " + key(parts) + " = " +
           value(levels - parts, true) + " }";
  };

  int refused = 0;
  int loaded = 0;
  for (int run = 0; run < 300; ++run) {
    std::string text;
    // Has to come before any header, or the key would belong to that header's table. Up to 79
    // levels from the key and 79 from the value put these documents on both sides of the limit.
    if (below(2) == 0) text += key(1 + below(80)) + " = " + value(below(80), false) + "\n";
    if (below(3) == 0) text += "# [[[ \"'\n";
    if (below(3) == 0) {
      // Arrays of tables nested in each other: each header part adds two levels.
      std::string chain = name();
      // The path grows by the same name each time: [[n5]], [[n5.n5]] and so on, each header
      // opening an array inside the newest entry of the one before. 64 headers give 128 levels and
      // load; 65 give 130 and are refused.
      std::string path = chain;
      int headers = 1 + below(80);
      for (int i = 0; i < headers; ++i) {
        text += "[[" + path + "]]\n";
        path += "." + chain;
      }
    }
    if (below(2) == 0) {
      // The header, the dotted key below it and the value add up to one depth, so the scan has to
      // carry the header's levels over to the lines that follow.
      text += "[" + key(1 + below(80)) + "]\n";
      text += key(1 + below(60)) + " = " + value(below(60), false) + " # ]\n";
    }

    // Declared outside the try block because its depth is measured after it.
    toml::table document;
    try {
      document = toml::parse(text);
    } catch (const toml::parse_error& e) {
      // A text toml++ cannot parse is a mistake of the generator, not of the loader; it fails the
      // test and is left out of both counts.
      ADD_FAILURE() << "generated text is not TOML: " << e.description() << "\n" << text;
      continue;
    }
    // The root is a table, so tree_depth() is at least 1 here and the unsigned subtraction cannot
    // wrap.
    const bool too_deep = tree_depth(document) - 1 > kMaxTomlNesting;  // the root is no level
    auto config = Config::from_toml_str(text);
    if (too_deep) {
      ++refused;
      // Fatal, unlike the other checks, because the next statement reads error(), which must not
      // be done on a result that holds a value.
      ASSERT_FALSE(config) << text;
      EXPECT_TRUE(config.error().to_string().ends_with(
          "\ntables and arrays nested more than 128 levels deep"))
          << config.error().to_string() << "\n"
          << text;
    } else {
      ++loaded;
      EXPECT_TRUE(config) << config.error().to_string() << "\n" << text;
    }
  }
  // Keeps the test meaningful: if a change to the generator put nearly all documents on one side
  // of the limit, the comparison above would still pass but prove little.
  EXPECT_GT(refused, 30);
  EXPECT_GT(loaded, 30);
}

// Random soups of TOML's structural characters, some pieces repeated hundreds of times: the load
// always ends in a value or an error, never in a crash or a hang.
TEST(ConfigToml, RandomStructuralSoupsNeverCrash) {
  static const char* const kPieces[] = {
      "[",  "]",    "[[",     "]]",      "{",          "}",    "=",   ".", ",",
      "\"", "'",    "\"\"\"", "'''",     "\\",         "#",    "\n",  " ", "a",
      "1",  "x = ", "a.b",    "\"a.b\"", "[server]\n", "true", "\r\n"};
  std::mt19937 rng(10101);
  for (int run = 0; run < 5000; ++run) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const char* piece = kPieces[rng() % std::size(kPieces)];
      // About one piece in sixteen is repeated 300 times, so a run of "[" or "a.b" can pass the
      // nesting limit, which up to 39 single pieces would rarely come near.
      int times = rng() % 16 == 0 ? 300 : 1;
      for (int k = 0; k < times; ++k) text += piece;
    }
    auto config = Config::from_toml_str(text);
    // Either outcome is accepted, as the texts have no expected value; an error must at least say
    // something.
    if (!config) {
      EXPECT_FALSE(config.error().to_string().empty());
    }
  }
}

TEST(ConfigToml, IgnoredKeysAreReportedInDocumentOrder) {
  // Two misspelt keys, a misspelt key in a sink entry, an unknown section and a stray top-level
  // key, with one valid key among them.
  auto loaded = load_toml_str(
      "top = 1\n"
      "[metrics]\nport = 9\n"
      "[server]\nrest_prot = 7081\nrest_port = 7082\n"
      "[auth]\nsuperuser_pasword = \"x\"\n"
      "[[mqtt.sink]]\nfiltr = \"a\"\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->config.server.rest_port, 7082);
  // An unknown section is reported once under its own name, without the keys inside it, and a key
  // in a sink entry appears without the entry's index.
  EXPECT_EQ(loaded->ignored_keys,
            (std::vector<std::string>{"top", "metrics", "server.rest_prot",
                                      "auth.superuser_pasword", "mqtt.sink.filtr"}));
  EXPECT_EQ(ignored_key_message("server.rest_prot"),
            "kvoril: unknown configuration key `server.rest_prot` ignored");
  EXPECT_TRUE(load_toml_str("[server]\nrest_port = 1\n")->ignored_keys.empty());
}

// Gives each test its own empty directory and removes it afterwards, so tests running side by side
// do not meet each other's files.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to the literal.
    char tmpl[] = "/tmp/kvoril_config_test.XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an unset dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps the bytes as given, which the file with broken UTF-8 relies on. The
    // unnamed stream is closed at the end of this statement, so the content is on disk before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(ConfigFile, LoadsAFile) {
  auto loaded = load_file(write("kvoril.toml", "[server]\nread_only = true\n"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->config.server.read_only);
}

TEST_F(ConfigFile, UnreadableOrNonUtf8FilesAreIoErrors) {
  std::string missing = dir_ + "/missing.toml";
  // The call has to fail, because error() is read without looking at the result first.
  auto error = load_file(missing).error();
  EXPECT_EQ(error.kind(), ConfigError::Kind::Io);
  EXPECT_EQ(error.to_string(),
            "failed to read config file " + missing + ": No such file or directory");
  EXPECT_EQ(error.cause(), "No such file or directory");

  // Linux lets a directory be opened for reading and refuses the read itself, so this covers a
  // failure after a successful open.
  error = load_file(dir_).error();
  EXPECT_EQ(error.to_string(), "failed to read config file " + dir_ + ": Is a directory");

  // The byte E9 starts a three-byte sequence in UTF-8 but is followed by a quote. Broken encoding
  // counts as an Io error, not as a Parse error.
  error = load_file(write("latin1.toml", "[server]\nbind_addr = \"caf\xE9\"\n")).error();
  EXPECT_EQ(error.kind(), ConfigError::Kind::Io);
  EXPECT_TRUE(error.to_string().ends_with(": stream did not contain valid UTF-8"));

  // The counterpart: a file that can be read and is valid UTF-8 but holds a wrong value gives
  // Parse, so the kind tells the two stages apart.
  EXPECT_EQ(load_file(write("bad.toml", "server = 5\n")).error().kind(), ConfigError::Kind::Parse);
}

TEST(ConfigError, DebugFormNamesTheVariantAndFields) {
  // The error number passed in does not show in this form; just the path and the text do. Quotes
  // inside a text are escaped, as the parse case below has it.
  EXPECT_EQ(ConfigError::io("/etc/k.toml", 2, "No such file or directory").debug_string(),
            "Io { path: \"/etc/k.toml\", source: \"No such file or directory\" }");
  EXPECT_EQ(ConfigError::parse("bad \"x\"").debug_string(), "Parse { reason: \"bad \\\"x\\\"\" }");
}

// The command line and the file differ on purpose-made words: "Agent" and "KMS" work here but are
// refused in TOML, while the file's aliases "keyfile", "x509" and "off" give nullopt here.
TEST(ConfigEnums, CommandLineWordsIgnoreCaseAndHaveNoAliases) {
  EXPECT_EQ(node_role_from_cli("Agent"), NodeRole::Agent);
  EXPECT_EQ(node_role_from_cli("MEMBER"), NodeRole::Member);
  EXPECT_EQ(consistency_from_cli("QUORUM"), Consistency::QUORUM);
  EXPECT_EQ(consistency_from_cli("qUoRuM"), Consistency::QUORUM);
  EXPECT_EQ(consistency_from_cli("all"), Consistency::ALL);
  EXPECT_EQ(internode_auth_from_cli("TOKEN"), InternodeAuth::token);
  EXPECT_EQ(internode_auth_from_cli("keyfile"), std::nullopt);
  EXPECT_EQ(internode_auth_from_cli("x509"), std::nullopt);
  EXPECT_EQ(internode_auth_from_cli("off"), std::nullopt);
  EXPECT_EQ(kek_source_from_cli("KMS"), KekSource::kms);
  // Gives the enumerator's own name with its capital, not the lower-case word used in
  // configuration files.
  EXPECT_EQ(debug_string(NodeRole::Agent), "Agent");
  // Indexing pins the order of the list as well as the text: `token` and `agent` both have to stay
  // second.
  EXPECT_EQ(cli_words_internode_auth()[1].help,
            "Shared-secret challenge-response. (Accepts the legacy name `keyfile`.)");
  EXPECT_EQ(cli_words_node_role()[1].help,
            "Read-through cache holding a configurable subset; forwards writes");
}

TEST(ConfigWitness, MirrorsTableByPatterns) {
  // One row: the two pattern lists, the table asked about and whether it is mirrored.
  struct Case {
    std::vector<std::string> tables, exclude;
    std::string db, table;
    bool expected;
  };
  // What the rows fix: a pattern is compared with "db.table", and a * at its end matches any rest.
  // So "sales.*" does not take sales2.x, but "sales*" does. A * elsewhere is an ordinary
  // character, as "sales.*_log" shows, and letter case counts. No patterns at all means every
  // table, an empty pattern matches none, and an exclusion wins over an inclusion.
  const Case cases[] = {
      {{}, {}, "sales", "orders", true},
      {{"sales.*"}, {}, "sales", "orders", true},
      {{"sales.*"}, {}, "sales2", "x", false},
      {{"sales*"}, {}, "sales", "orders", true},
      {{"sales*"}, {}, "sales2", "x", true},
      {{"orders"}, {}, "sales", "orders", false},
      {{"Sales.orders"}, {}, "sales", "orders", false},
      {{"*"}, {"sales.tmp_*"}, "sales", "tmp_1", false},
      {{"*"}, {"sales.tmp_*"}, "sales", "orders", true},
      {{"sales.orders"}, {"sales.orders"}, "sales", "orders", false},
      {{"sales.*_log"}, {}, "sales", "a_log", false},
      {{"sales.*_log"}, {}, "sales", "*_log", true},
      {{""}, {}, "sales", "orders", false},
      {{"sales.orders*"}, {}, "sales", "orders", true},
      {{}, {""}, "sales", "orders", true},
  };
  for (const auto& c : cases) {
    WitnessConfig w;
    w.tables = c.tables;
    w.exclude_tables = c.exclude;
    EXPECT_EQ(w.mirrors_table(c.db, c.table), c.expected) << fmt::format(
        "{} / {} : {}.{}", fmt::join(c.tables, ","), fmt::join(c.exclude, ","), c.db, c.table);
  }
}

}  // namespace
}  // namespace kvoril_config

namespace kvoril_config {
namespace {

TEST(ConfigToml, ReportsTheKeysTheFileGave) {
  // Two of the three known keys are set to their defaults and the third, bind_addr, is too, so the
  // values alone could not show that they were given.
  auto loaded = load_toml_str(
      "[auth]\ninternode_auth = \"none\"\nsuperuser = \"admin\"\n[server]\nbind_addr = "
      "\"127.0.0.1\"\nunknown_key = 1\n");
  ASSERT_TRUE(loaded.has_value());
  const auto& given = loaded->config.given;
  EXPECT_TRUE(given.contains("auth.internode_auth"));
  EXPECT_TRUE(given.contains("auth.superuser")) << "a value equal to the default still counts";
  EXPECT_TRUE(given.contains("server.bind_addr"));
  EXPECT_FALSE(given.contains("server.unknown_key"));
  EXPECT_FALSE(given.contains("cluster.seeds"));
  // The exact count proves that the unknown key was not recorded under some other spelling either.
  EXPECT_EQ(given.keys.size(), 3u);
  // Both sides hold nothing but default values; the right one had a single key set and the left
  // one was given three, so equality here means that operator== leaves `given` out.
  EXPECT_EQ(loaded->config, Config{}.with_key_set("server.bind_addr", "127.0.0.1").value())
      << "which keys were given is not part of the value";
}

}  // namespace
}  // namespace kvoril_config
