/*
 * Checks the TOML text that to_toml_string() writes, both its exact layout and whether it reads
 * back to the same settings. Each test gets its text through render() except the one on oversized
 * integers, which needs the error itself. For reading back, Config{} and awkward_config() go
 * through from_toml_str() and, separately, through python3 started from a shell. The Python result
 * is compared with to_json_value(), so the TOML text and the JSON form must agree on key names and
 * values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "kvoril_config/config.h"

namespace kvoril_config {
namespace {

// The layout is fixed: tables in declaration order, every key, one blank line before each header.
constexpr std::string_view kDefaultToml = R"(
[server]
bind_addr = "127.0.0.1"
quic_port = 7000
rest_port = 7080
rest_tls_port = 7443
node_role = "member"
data_dir = "/var/lib/kvoril"
version_disclosure = true
read_only = false
max_connections = 1024
status_auth_required = false
handshake_timeout_secs = 30

[cluster]
seeds = []
internode_port = 7100
replication_factor = 3
vnodes_per_node = 256
default_read_consistency = "QUORUM"
default_write_consistency = "QUORUM"
anti_entropy_interval_secs = 60
anti_entropy_max_interval_secs = 0
hint_max_age_secs = 86400
hint_max_disk_mb = 1024
anti_entropy_adaptive = false
bootstrap_duty_pct = 50

[agent]
subset_tables = []
max_staleness_ms = 5000

[auth]
scram_enabled = true
x509_enabled = false
x509_ca_file = ""
gssapi_enabled = false
gssapi_keytab = ""
gssapi_service_principal = ""
internode_auth = "none"
internode_token = ""
internode_keyfile = ""
internode_tls_cert = ""
internode_tls_key = ""
internode_tls_ca = ""
internode_token_plaintext = false
internode_witness_token = ""
internode_witness_keyfile = ""
internode_witness_ca = ""
superuser = "admin"
superuser_password = ""
failed_login_rate_limit = 5

[encryption]
tls_cert_file = ""
tls_key_file = ""
client_tls = "off"
at_rest_enabled = false
at_rest_kek_source = "keyfile"
at_rest_keyfile = ""
at_rest_previous_keyfiles = []

[storage]
memory_target = ""
vector_file_backed = false
memtable_size_mb = 256
read_cache_entries = 16384
scan_row_budget = 250000
scan_byte_budget = 268435456
statement_timeout_secs = 120
ttl_reclaim_interval_secs = 900
compaction_strategy = "lazy_leveled"
use_io_uring = true
block_target_kb = 16
parallel_scan_threads = 0
wal_archive_dir = ""
wal_archive_retention_secs = 604800
wal_archive_max_lag_secs = 300

[observability]
prometheus_port = 9090
self_scrape = false
self_scrape_interval_secs = 15
node_stats = true
node_stats_interval_secs = 1
slow_query_ms = 200
query_log_enabled = true
query_log_masked = true
login_log_enabled = true
error_log_level = "warn"
per_table_metrics = false
log_format = "text"
log_file = ""
query_log_file = ""
slow_query_log_file = ""
error_log_file = ""
login_log_file = ""

[ui]
enabled = true

[witness]
enabled = false
primary_sql_addrs = []
primary_internode_addrs = []
user = ""
password = ""
databases = []
tables = []
exclude_tables = []
interval_secs = 60
full_sweep_interval_secs = 86400
duty_pct = 50
witness_id = "witness"
region = ""
primary_tls = false
primary_tls_ca = ""
primary_tls_server_name = "kvoril"

[inference]
enabled = false
url = ""
model = ""
dim = 0
api_key = ""
batch_size = 32
timeout_secs = 30
tls_verify = "ca"
tls_ca = ""
rerank_url = ""
rerank_model = ""

[mqtt]
enabled = false
port = 1883
tls_port = 8883
allow_anonymous = false
state_consistency = "quorum"
max_connections = 1024
max_packet_bytes = 1048576
max_inflight = 64
outbox_messages = 1000
max_queued_per_session = 10000
max_retained = 100000
session_expiry_max_secs = 604800
connect_rate_limit = 20
max_topic_levels = 32
max_topic_bytes = 1024
max_subs_per_session = 512
sys_topics_enabled = true
ws_allowed_origins = []
anonymous_role = ""
sink = []

[iwm]
disk_low_watermark = ""
disk_resume_watermark = ""
sentinel = "manual"
conn_rate = 0
conn_burst = 0
ops_rate_overloaded = 0
jemalloc_purge_on_relax = false
max_concurrent_scans = 0
heavy_scan_rows = 0
disconnect_cancellation = false
)";

// A failed rendering is recorded without stopping the test, and the empty text returned then makes
// the caller's own checks fail. The error is read only on failure, because the macro skips the
// streamed part on success.
std::string render(const Config& config) {
  auto text = config.to_toml_string();
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

// A configuration that exercises every value form the renderer has.
Config awkward_config() {
  Config c;
  c.server.bind_addr = "say \"hi\"";
  c.server.data_dir = "C:\\kvoril\\data";
  // The enum values here differ from the defaults (`member` for this key), so a key lost in
  // rendering shows as a difference after reading back.
  c.server.node_role = NodeRole::Agent;
  c.auth.superuser = "it's \\ \"both\"";
  c.auth.superuser_password = "line one\nline two\r\n\ttabbed";
  c.auth.internode_auth = InternodeAuth::cert;
  // The length is explicit because construction from a plain literal would stop at the first NUL
  // and keep just "nul". Nine characters are written out; the tenth is the literal's own
  // terminator, so the value also ends in a NUL.
  c.auth.internode_token = std::string("nul\0ctl\x1f\x7f", 10);
  // Characters of two, three and four UTF-8 bytes, which must come back whole.
  c.observability.log_file = "/var/log/kvoril/é€😀.log";
  // Holds both triple quotes, so neither multi-line string form could carry it without escapes.
  c.witness.password = "'''\"\"\"";
  c.inference.api_key = "\\\\server\\share\n";
  c.cluster.seeds = {"a:7100", "b:7100", "c:7100", "d \"quoted\":1", "e\\f:2"};
  c.cluster.default_read_consistency = Consistency::ONE;
  c.cluster.default_write_consistency = Consistency::ALL;
  c.agent.subset_tables = {"only"};
  c.encryption.client_tls = ClientTlsMode::opportunistic;
  c.encryption.at_rest_kek_source = KekSource::kms;
  c.encryption.at_rest_previous_keyfiles = {"k1", "k2"};
  // 2^63 - 1, the largest signed 64-bit value and the last one that renders; one more is refused,
  // as a later test shows.
  c.storage.scan_byte_budget = 9223372036854775807ull;
  // One entry with its fields filled in and one left at its defaults, so both must survive side by
  // side and in order.
  c.mqtt.sink = {MqttSink{"a/+/#", "db.t", "timeseries", {"dev", "rest"}, {"name"}, true},
                 MqttSink{}};
  return c;
}

TEST(ConfigRender, DefaultHasTheFixedLayout) {
  // substr(1) drops the line break that follows the opening of the raw string.
  EXPECT_EQ(render(Config{}), kDefaultToml.substr(1));
}

TEST(ConfigRender, ListsAndSinkEntriesHaveTheirLayout) {
  Config c;
  c.agent.subset_tables = {"a"};
  c.cluster.seeds = {"x:1", "y:2"};
  c.mqtt.sink = {MqttSink{"f/#", "t", "row", {}, {"s1", "s2"}, false}, MqttSink{}};
  std::string text = render(c);
  // A single entry stays on the key's line, while two or more entries go one to a line with a
  // trailing comma. The leading line break in the pattern ties the key to the start of a line.
  EXPECT_NE(text.find("\nsubset_tables = [\"a\"]\n"), std::string::npos);
  EXPECT_NE(text.find("\nseeds = [\n    \"x:1\",\n    \"y:2\",\n]\ninternode_port = 7100\n"),
            std::string::npos);
  // Sink entries become `[[mqtt.sink]]` tables after the plain keys of `[mqtt]`, since a key
  // written after such a header would belong to that entry. The pattern runs on to `[iwm]` to
  // prove that nothing else comes between.
  EXPECT_NE(text.find("sys_topics_enabled = true\nws_allowed_origins = []\nanonymous_role = \"\"\n"
                      "\n[[mqtt.sink]]\nfilter = \"f/#\"\ntable = \"t\"\nmode = \"row\"\n"
                      "topic_columns = []\nseries = [\n    \"s1\",\n    \"s2\",\n]\n"
                      "ack_on_sink = false\n"
                      "\n[[mqtt.sink]]\nfilter = \"\"\ntable = \"\"\nmode = \"row\"\n"
                      "topic_columns = []\nseries = []\nack_on_sink = false\n"
                      "\n[iwm]\n"),
            std::string::npos)
      << text;
  // `sink = []` is written only for an empty list; beside the `[[mqtt.sink]]` tables it would
  // define the same key twice.
  EXPECT_EQ(text.find("\nsink = "), std::string::npos);
}

TEST(ConfigRender, WritesCanonicalWords) {
  // `require` and `x509` are accepted spellings that load as the same values as `required` and
  // `cert`; rendering knows only the value, so the input spelling is not kept.
  auto config = Config::from_toml_str(
      "[encryption]\nclient_tls = \"require\"\n[auth]\ninternode_auth = \"x509\"\n");
  ASSERT_TRUE(config.has_value());
  std::string text = render(*config);
  EXPECT_NE(text.find("client_tls = \"required\"\n"), std::string::npos);
  EXPECT_NE(text.find("internode_auth = \"cert\"\n"), std::string::npos);
}

TEST(ConfigRender, ReadsBackEqualWithOurLoader) {
  for (const Config& config : {Config{}, awkward_config()}) {
    auto back = Config::from_toml_str(render(config));
    ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << render(config);
    EXPECT_EQ(*back, config);
  }
}

// An independent reader: Python's tomllib, its result printed as JSON and compared with the
// JSON form of the configuration rendered.
nlohmann::json read_with_tomllib(const std::string& text) {
  // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/kvoril_render_test.XXXXXX";
  int fd = mkstemp(path);
  // The null JSON returned here differs from a configuration's object, so the caller's comparison
  // fails.
  if (fd < 0) return nullptr;
  // The stream is a temporary that is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(path, std::ios::binary) << text;
  close(fd);
  // Error output is joined to the normal output, so a Python traceback lands in `out` and is shown
  // when it does not parse as JSON.
  std::string command = std::string(
                            "python3 -c 'import json,sys,tomllib; "
                            "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' ") +
                        path + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    // Reads until fread returns 0, so output longer than the buffer is gathered in several rounds.
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  std::remove(path);
  // With exceptions turned off, bad input gives a discarded value, which lets the check below
  // print the raw output.
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

TEST(ConfigRender, ReadsBackEqualWithPythonTomllib) {
  for (const Config& config : {Config{}, awkward_config()}) {
    // JSON objects compare without regard to key order, so this checks names and values; the order
    // of keys is held by the layout tests.
    EXPECT_EQ(read_with_tomllib(render(config)), config.to_json_value()) << render(config);
  }
}

TEST(ConfigRender, RefusesUnsignedValuesAboveTheLargestTomlInteger) {
  Config c;
  // 2^63 fits the unsigned field but not a signed 64-bit TOML integer, so rendering must return an
  // error and not a wrapped negative number.
  c.storage.scan_row_budget = 9223372036854775808ull;
  auto text = c.to_toml_string();
  // Must stop the test on failure, because error() may not be read from a result that holds a
  // value.
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "out-of-range value for u64 type");
}

TEST(ConfigRender, PrintedFormMasksTheFourSecrets) {
  Config c;
  c.auth.superuser_password = "pw-1";
  c.auth.internode_token = "tok-1";
  c.witness.password = "pw-2";
  std::string printed = render(c.redacted());
  EXPECT_NE(printed.find("superuser_password = \"***\"\n"), std::string::npos);
  EXPECT_NE(printed.find("internode_token = \"***\"\n"), std::string::npos);
  // The leading line break matters: without it the `superuser_password` line would match as well,
  // and the witness password would go unchecked.
  EXPECT_NE(printed.find("\npassword = \"***\"\n"), std::string::npos);
  EXPECT_NE(printed.find("api_key = \"\"\n"), std::string::npos);
  // Searches the whole text, so a secret copied under some other key would be found too.
  for (const char* secret : {"pw-1", "tok-1", "pw-2"}) {
    EXPECT_EQ(printed.find(secret), std::string::npos);
  }
  // The written-back form keeps the secrets themselves.
  EXPECT_NE(render(c).find("superuser_password = \"pw-1\"\n"), std::string::npos);
}

}  // namespace
}  // namespace kvoril_config
