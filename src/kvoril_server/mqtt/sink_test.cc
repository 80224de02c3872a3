// Sinks on a running broker over a real engine: rows and time-series samples from published
// messages, the gates every sink write passes (privilege, read-only node, memory pressure), and
// the acknowledgement of a failed ack_on_sink sink.

#include "kvoril_server/mqtt/sink.h"

#include <gtest/gtest.h>

#include <limits>

#include "kvoril_server/mqtt/server_testing.h"
#include "kvoril_tsdb/matcher.h"

namespace kvoril_server::mqtt {
namespace {

using namespace std::chrono_literals;
using kvoril_config::MqttSink;
using testing::BrokerServer;
using testing::connect_of;
using testing::eventually;
using testing::RawClient;
namespace codec = kvoril_mqtt::codec;
namespace msg = kvoril_proto::message;

constexpr std::string_view kDroppedError = "kvoril_mqtt_sink_dropped_total{reason=\"error\"}";
constexpr std::string_view kRows = "kvoril_mqtt_sink_rows_total";

// The single "+" fills the column "device". Without a time-series mode the sink takes the row
// path.
MqttSink row_sink() {
  MqttSink s;
  s.filter = "sensors/+/temp";
  s.table = "iot.readings";
  s.topic_columns = {"device"};
  return s;
}

MqttSink ts_sink() {
  MqttSink s;
  s.filter = "plant/+/metrics";
  s.table = "ops.metrics";
  // Mixed case on purpose for the mode comparison, which ignores it.
  s.mode = "TimeSeries";
  s.series = {"line"};
  return s;
}

// Rows as "col=value,..." joined with ";", every value in its text form.
std::string rows(BrokerServer& s, std::string_view sql) {
  // Read as admin, so that a result does not depend on the privileges of the publishing client.
  auto r = kvoril_server::testing::run(*s.ctx, "admin", sql);
  // Errors become text, which keeps them apart from an empty result: a test expecting "" also
  // shows that the table exists and could be read.
  if (auto* e = std::get_if<msg::Error>(&r.body)) return "error: " + e->message;
  const auto* set = std::get_if<msg::Rows>(&r.body);
  if (set == nullptr) return "not rows";
  std::string out;
  for (const auto& row : set->rows) {
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ",";
      out += set->columns[i] + "=" + row[i].to_string();
    }
  }
  return out;
}

// Every series of a time-series table as "labels=value" lines, labels "n=v" joined with ",".
std::vector<std::string> samples(BrokerServer& s, std::string_view stored) {
  std::vector<std::string> out;
  // The range starts at 0 and runs to the largest timestamp, because samples carry the arrival
  // time, which a test cannot predict.
  auto found =
      s.ctx->backend().ts_query(stored, {kvoril_tsdb::store::Matcher::equal("__field__", "value")},
                                0, std::numeric_limits<std::int64_t>::max());
  if (!found) {
    // A failed query gives one element holding the error, so a size of 1 alone does not mean one
    // series.
    out.push_back("error: " + found.error().to_string());
    return out;
  }
  for (const auto& [labels, points] : *found) {
    std::string line;
    for (const auto& [n, v] : labels) line += (line.empty() ? "" : ",") + n + "=" + v;
    for (const auto& p : points) out.push_back(line + "=" + std::to_string(p.value));
  }
  // Sorted, so that comparisons do not depend on the order in which the engine returns series.
  std::sort(out.begin(), out.end());
  return out;
}

// Publishes at QoS 1 and returns the PUBACK reason (0xFF when none came).
std::uint8_t publish_acked(RawClient& c, std::string topic, std::string payload) {
  // Sinks run on the publishing thread before the message is routed, so once the PUBACK is here
  // the tables can be read without waiting.
  c.publish(std::move(topic), std::move(payload), 1);
  auto ack = c.next_of<codec::Puback>();
  return ack ? ack->reason : 0xFF;
}

// Covers the edges: "#" matching no further level gives one empty capture, a leading "/" gives an
// empty first level, and a filter without wildcards gives none.
TEST(MqttSinkCaptures, WildcardLevelsInFilterOrder) {
  struct Case {
    std::string filter, topic;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"sensors/+/temp", "sensors/dev1/temp", {"dev1"}},
      {"+/+/+", "a/b/c", {"a", "b", "c"}},
      {"a/#", "a", {""}},
      {"a/#", "a/b/c", {"b/c"}},
      {"+/x/#", "/x/y", {"", "y"}},
      {"a/b", "a/b", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sink::captures(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
  }
}

TEST(MqttSinkLeaves, NumbersAndBooleansByPathInNameOrder) {
  auto v = base::json::parse(
      R"({"z":1,"a":{"y":true,"b":-2,"s":"x","arr":[1,2]},"big":18446744073709551615,"n":null})");
  ASSERT_TRUE(v);
  std::vector<sink::Leaf> leaves;
  sink::numeric_leaves("", *v, leaves);
  // The string, the array and the null leave no entry. The large literal rounds to the same double
  // as the parsed integer, so exact comparison holds.
  const std::vector<sink::Leaf> want = {
      {"a.b", -2.0}, {"a.y", 1.0}, {"big", 18446744073709551615.0}, {"z", 1.0}};
  EXPECT_EQ(leaves, want);
  leaves.clear();
  // A payload that is just a number has no member path, hence the empty name.
  sink::numeric_leaves("", *base::json::parse("21.5"), leaves);
  EXPECT_EQ(leaves, (std::vector<sink::Leaf>{{"", 21.5}}));
}

TEST(MqttSink, RowSinkWritesMembersCapturesAndTopicOrTheRawPayload) {
  BrokerServer s;
  MqttSink other = row_sink();
  // This filter matches the same sensor topics, so if the sink were applied the counters checked
  // at the end would be higher.
  other.filter = "sensors/#";
  other.table = "";  // an empty table is never applied
  s.start([&](kvoril_config::Config& c) { c.mqtt.sink = {row_sink(), other}; });
  ASSERT_EQ(s.sql("CREATE DATABASE iot"), "");
  // Only the key columns are declared; `c`, `device` and `payload` arrive with the inserted rows.
  ASSERT_EQ(s.sql("CREATE TABLE iot.readings (PRIMARY KEY (topic, ts))"), "");

  RawClient c(s.port);
  ASSERT_TRUE(c.connect(connect_of("dev")));
  // 0x10 is the MQTT 5 reason "No matching subscribers": the publish is accepted, and nobody is
  // subscribed here.
  EXPECT_EQ(publish_acked(c, "sensors/dev1/temp", R"({"c":21.5})"), 0x10);
  EXPECT_EQ(rows(s, "SELECT c, device, topic FROM iot.readings"),
            "c=21.5,device=dev1,topic=sensors/dev1/temp");
  // 21.5 is valid JSON but no object, so its four characters are stored as the bytes 32 31 2e 35.
  EXPECT_EQ(publish_acked(c, "sensors/dev2/temp", "21.5"), 0x10);
  EXPECT_EQ(rows(s, "SELECT payload, device FROM iot.readings WHERE device = 'dev2'"),
            "payload=0x32312e35,device=dev2");
  // A member named like a capture or the topic keeps the payload's value.
  EXPECT_EQ(publish_acked(c, "sensors/dev3/temp", R"({"device":"own","topic":"mine"})"), 0x10);
  EXPECT_EQ(rows(s, "SELECT device FROM iot.readings WHERE topic = 'mine'"), "device=own");
  // Matches neither filter, so it must leave both counters alone.
  EXPECT_EQ(publish_acked(c, "other/dev1/temp", "1"), 0x10);
  // Three publishes matched row_sink, one row each.
  EXPECT_EQ(s.metric(kRows), 3u);
  EXPECT_EQ(s.metric(kDroppedError), 0u);
  // The value is the arrival time, so just its presence is checked.
  EXPECT_EQ(rows(s, "SELECT ts FROM iot.readings WHERE topic = 'sensors/dev1/temp'").substr(0, 3),
            "ts=");
}

TEST(MqttSink, AWillIsSunkWhenItFires) {
  BrokerServer s;
  s.start([&](kvoril_config::Config& c) { c.mqtt.sink = {row_sink()}; });
  ASSERT_EQ(s.sql("CREATE DATABASE iot"), "");
  ASSERT_EQ(s.sql("CREATE TABLE iot.readings (PRIMARY KEY (topic, ts))"), "");
  {
    RawClient c(s.port);
    codec::Connect connect = connect_of("dying");
    codec::Will will;
    will.topic = "sensors/gone/temp";
    // An empty object adds no columns, not even `payload`, which leaves the capture, the topic and
    // the time.
    will.payload = kvoril_storage::SharedBytes(std::vector<std::uint8_t>{'{', '}'});
    connect.will = std::move(will);
    ASSERT_TRUE(c.connect(std::move(connect)));
    c.close();  // no DISCONNECT: the will fires
  }
  ASSERT_TRUE(s.idle());
  // Polled, because no acknowledgement tells the test when the will has been published.
  EXPECT_TRUE(eventually([&] {
    return rows(s, "SELECT device, topic FROM iot.readings") ==
           "device=gone,topic=sensors/gone/temp";
  }));
}

// Only the database is created up front. The first append fails on the missing table, which makes
// the sink create it and append again.
TEST(MqttSink, TimeSeriesSinkCreatesItsTableAndAppendsOneSamplePerLeaf) {
  BrokerServer s;
  s.start([&](kvoril_config::Config& c) { c.mqtt.sink = {ts_sink()}; });
  ASSERT_EQ(s.sql("CREATE DATABASE ops"), "");

  RawClient c(s.port);
  ASSERT_TRUE(c.connect(connect_of("plc")));
  EXPECT_EQ(publish_acked(c, "plant/L1/metrics", R"({"temp":20,"ok":true,"unit":"C"})"), 0x10);
  // Two leaves give two series that share the captured line and the text member. The boolean is
  // stored as 1, and std::to_string prints six decimals.
  const std::vector<std::string> want = {
      "__field__=value,line=L1,name=ok,unit=C=1.000000",
      "__field__=value,line=L1,name=temp,unit=C=20.000000",
  };
  // The engine's stored name joins database and table with the byte 0x1f.
  EXPECT_EQ(samples(s, "ops\x1fmetrics"), want);
  EXPECT_EQ(s.metric(kRows), 1u);
  // Only strings: a success that writes nothing.
  EXPECT_EQ(publish_acked(c, "plant/L2/metrics", R"({"unit":"C"})"), 0x10);
  EXPECT_EQ(samples(s, "ops\x1fmetrics"), want);
  // The counter follows successful sink runs, not samples: the first message wrote two samples and
  // added 1, this one wrote none and added 1 as well.
  EXPECT_EQ(s.metric(kRows), 2u);

  // Called directly to see the error text. Empty bytes are not JSON, and unlike row mode this path
  // has no raw fallback.
  const auto bad =
      sink::sink_timeseries(*s.ctx, "admin", ts_sink(), std::span<const std::uint8_t>(), {"L1"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("payload: ")) << bad.error();
}

TEST(MqttSink, AutoCreatedNamesAreCheckedAndQuoted) {
  BrokerServer s;
  s.start();
  ASSERT_EQ(s.sql("CREATE DATABASE ops"), "");
  const std::string payload = R"({"v":1})";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size());
  // A series name that would close the key list is one quoted name, not SQL.
  MqttSink odd = ts_sink();
  // The inner quote is doubled in the CREATE text, while the stored name looked up below has it
  // once.
  odd.table = "ops.we\"ird";
  odd.series = {"a), OOO 1h) x"};
  EXPECT_TRUE(sink::sink_timeseries(*s.ctx, "admin", odd, bytes, {"L1"}));
  EXPECT_EQ(samples(s, "ops\x1fwe\"ird").size(), 1u);

  MqttSink bad = ts_sink();
  // The append first reports a missing table; then the name check refuses "a/b" before any
  // statement runs. The message names the table without its database.
  bad.table = "ops.a/b";
  auto r = sink::sink_timeseries(*s.ctx, "admin", bad, bytes, {"L1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("auto-creating a/b: ")) << r.error();
  bad.table = "ops.fine";
  // A good table name does not help: series names pass the same check, and the control character
  // fails it.
  bad.series = {std::string("line\x01")};
  r = sink::sink_timeseries(*s.ctx, "admin", bad, bytes, {"L1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("auto-creating fine: ")) << r.error();
}

TEST(MqttSink, APrincipalWithoutInsertIsRefusedAndTheMessageStillRouted) {
  BrokerServer s;
  s.start([&](kvoril_config::Config& c) { c.mqtt.sink = {row_sink()}; }, {{"admin", "root-pw"}});
  // bob may publish and subscribe on the topics but gets no Insert on the table, so the sink is
  // refused while routing is allowed.
  for (std::string_view q : {
           "CREATE DATABASE iot",
           "CREATE TABLE iot.readings (PRIMARY KEY (topic, ts))",
           "CREATE USER bob PASSWORD 'pw'",
           "GRANT PUBLISH ON TOPIC 'sensors/#' TO bob",
           "GRANT SUBSCRIBE ON TOPIC 'sensors/#' TO bob",
       }) {
    ASSERT_EQ(s.sql(q), "") << q;
  }

  RawClient c(s.port);
  ASSERT_TRUE(c.connect(connect_of("bob-1", "bob", "pw")));
  ASSERT_EQ(c.subscribe("sensors/#", 0), 0);
  ::testing::internal::CaptureStderr();
  // QoS 0 brings no acknowledgement. The routed copy is the signal instead: it is sent after the
  // sinks have run, so the log line is already written when the capture ends.
  c.publish("sensors/dev1/temp", R"({"c":1})", 0);
  auto routed = c.next_of<codec::Publish>();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->topic, "sensors/dev1/temp");
  // The escaped bytes are the UTF-8 arrow. The sink's full table name comes first, and the refusal
  // then gives table and database separately.
  EXPECT_NE(log.find("mqtt sink \xE2\x86\x92 iot.readings: permission denied: Insert on readings "
                     "(database iot)"),
            std::string::npos)
      << log;
  EXPECT_EQ(s.metric(kDroppedError), 1u);
  // Empty rather than an error text: the table is there and got no row.
  EXPECT_EQ(rows(s, "SELECT topic FROM iot.readings"), "");
}

TEST(MqttSink, AReadOnlyNodeRefusesEverySinkWriteOfTheSuperuser) {
  BrokerServer s;
  s.start([&](kvoril_config::Config& c) { c.mqtt.sink = {row_sink(), ts_sink()}; });
  ASSERT_EQ(s.sql("CREATE DATABASE iot"), "");
  ASSERT_EQ(s.sql("CREATE DATABASE ops"), "");
  ASSERT_EQ(s.sql("CREATE TABLE iot.readings (PRIMARY KEY (topic, ts))"), "");
  // Set after the CREATE statements, which a read-only node would refuse. The write guard is a
  // temporary released at the end of this statement; held longer, it would keep the sinks from
  // reading the configuration.
  s.ctx->config_lock().write()->server.read_only = true;

  RawClient c(s.port);
  ASSERT_TRUE(c.connect(connect_of("admin-1")));
  ::testing::internal::CaptureStderr();
  // Neither sink sets ack_on_sink, so the refusals do not show in the PUBACK reason.
  EXPECT_EQ(publish_acked(c, "sensors/dev1/temp", R"({"c":1})"), 0x10);
  EXPECT_EQ(publish_acked(c, "plant/L1/metrics", R"({"temp":1})"), 0x10);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* table : {"iot.readings", "ops.metrics"}) {
    EXPECT_NE(log.find("mqtt sink \xE2\x86\x92 " + std::string(table) +
                       ": read-only node: mutations are disabled (server.read_only = true)"),
              std::string::npos)
        << table << "\n"
        << log;
  }
  EXPECT_EQ(s.metric(kDroppedError), 2u);
  EXPECT_EQ(rows(s, "SELECT topic FROM iot.readings"), "");
  EXPECT_EQ(samples(s, "ops\x1fmetrics").size(), 1u);  // the table was never created
  // The single element is the query's error text, not a series.
  EXPECT_TRUE(samples(s, "ops\x1fmetrics")[0].find("does not exist") != std::string::npos);
}

TEST(MqttSink, PressureGatesTimeSeriesSinksWithTheSessionEntryTexts) {
  BrokerServer s;
  s.start();
  ASSERT_EQ(s.sql("CREATE DATABASE ops"), "");
  const std::string payload = R"({"v":1})";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size());
  // The time-series path appends without the statement entry, so it has to test these flags itself
  // and answer with the same texts.
  s.ctx->pressure().shedding_writes = true;
  auto r = sink::sink_timeseries(*s.ctx, "admin", ts_sink(), bytes, {"L1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "memory pressure: node is shedding writes, retry");
  s.ctx->pressure().shedding_writes = false;
  s.ctx->pressure().blocking_writes = true;
  r = sink::sink_timeseries(*s.ctx, "admin", ts_sink(), bytes, {"L1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full: node is blocking writes, retry");
  // One, not two: the shedding refusal before it returned without touching this counter.
  EXPECT_EQ(s.ctx->pressure().disk_rejections.load(), 1u);
  s.ctx->pressure().blocking_writes = false;
  // With both flags down the same call succeeds, so nothing but the flags caused the refusals.
  EXPECT_TRUE(sink::sink_timeseries(*s.ctx, "admin", ts_sink(), bytes, {"L1"}));

  // Through a client, the failure is logged like any other.
  s.ctx->config_lock().write()->mqtt.sink = {ts_sink()};
  // The sink configured just above needs no restart, since apply reads the sink list for each
  // message.
  s.ctx->pressure().shedding_writes = true;
  RawClient c(s.port);
  ASSERT_TRUE(c.connect(connect_of("plc")));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(publish_acked(c, "plant/L1/metrics", payload), 0x10);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("mqtt sink \xE2\x86\x92 ops.metrics: memory pressure: node is shedding "
                     "writes, retry"),
            std::string::npos)
      << log;
}

// The failure reaches the publisher only when the sink asks for it and the protocol can carry it:
// 0x97 is the MQTT 5 reason "Quota exceeded", and a 3.1.1 PUBACK has no reason byte, which reads
// as 0.
TEST(MqttSink, AFailedAckOnSinkSinkGivesQuotaExceeded) {
  struct Case {
    bool ack_on_sink;
    codec::ProtocolVersion version;
    std::uint8_t want;
  };
  const std::vector<Case> cases = {
      {true, codec::ProtocolVersion::V5, 0x97},
      {false, codec::ProtocolVersion::V5, 0x10},
      {true, codec::ProtocolVersion::V311, 0x00},
  };
  for (const Case& k : cases) {
    BrokerServer s;
    MqttSink missing = row_sink();  // its table does not exist
    missing.ack_on_sink = k.ack_on_sink;
    s.start([&](kvoril_config::Config& c) { c.mqtt.sink = {missing}; });
    RawClient c(s.port);
    c.version = k.version;
    ASSERT_TRUE(c.connect(connect_of("p")));
    EXPECT_EQ(publish_acked(c, "sensors/dev1/temp", "1"), k.want) << k.ack_on_sink;
    // The drop is counted in each case, whatever the client was told.
    EXPECT_EQ(s.metric(kDroppedError), 1u);
  }
}

// Per sink and text: the first line at once, then at most one line per interval, carrying the
// count of the refusals held back since the last line.
TEST(MqttSinkRefusalLog, OneLinePerIntervalWithTheCountHeldBack) {
  auto now = std::chrono::steady_clock::time_point{};
  // The clock reads `now` by reference, so advancing the variable moves the log's time without
  // sleeping.
  sink::RefusalLog log([&] { return now; });
  using namespace std::chrono_literals;
  // Advances add up: the steps fall at 0, 1, 2, 3, 9,999, 10,000, 10,001, 20,001, 30,001 and
  // 30,001 ms. The line at 10,000 reports the two held at 1 and 9,999, and the one at 20,001
  // reports the one held at 10,001.
  struct Step {
    std::chrono::milliseconds advance;
    std::string sink, line;
    std::optional<std::string> want;
  } steps[] = {
      {0ms, "a", "refused", "refused"},
      {1ms, "a", "refused", std::nullopt},
      {1ms, "a", "other text", "other text"},
      {1ms, "b", "refused", "refused"},
      {9996ms, "a", "refused", std::nullopt},  // 9,999 ms after the first line
      {1ms, "a", "refused", "refused (2 more since the last line)"},
      {1ms, "a", "refused", std::nullopt},
      {10000ms, "a", "refused", "refused (1 more since the last line)"},
      {10000ms, "a", "refused", "refused"},  // nothing held back: no count
      {0ms, "b", "refused", "refused"},      // b's first line is long past
  };
  for (const Step& s : steps) {
    now += s.advance;
    EXPECT_EQ(log.note(s.sink, s.line), s.want) << s.sink << " " << s.line;
  }
  // However many texts, memory stays bounded and each new one is still logged.
  for (std::size_t i = 0; i < 3 * sink::RefusalLog::kMaxTexts; ++i)
    ASSERT_TRUE(log.note("c", "text " + std::to_string(i)));
  // The 300 refusals of a second, then one more 11 s later.
  int lines = 0;
  std::string last;
  // The first refusal is logged and the other 299 fall within the next 897 ms, so they are held
  // back.
  for (int i = 0; i < 300; ++i) {
    now += 3ms;
    if (auto l = log.note("d", "refused")) ++lines, last = *l;
  }
  now += 11s;
  if (auto l = log.note("d", "refused")) ++lines, last = *l;
  // 301 refusals give two lines, and the second accounts for the 299 between them.
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(last, "refused (299 more since the last line)");
}

// Through the broker: a client publishing into a refusing sink adds one line, not one a message.
TEST(MqttSink, RefusedWritesAreLoggedOncePerInterval) {
  BrokerServer s;
  s.start([&](kvoril_config::Config& c) { c.mqtt.sink = {row_sink()}; });
  ASSERT_EQ(s.sql("CREATE DATABASE iot"), "");
  ASSERT_EQ(s.sql("CREATE TABLE iot.readings (PRIMARY KEY (topic, ts))"), "");
  // check_access now refuses each write with the same text, so all refusals share one RefusalLog
  // entry.
  s.ctx->config_lock().write()->server.read_only = true;
  RawClient c(s.port);
  ASSERT_TRUE(c.connect(connect_of("flood")));
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  // Waiting for each PUBACK means that all 300 refusals have happened before the capture ends.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(publish_acked(c, "sensors/d/temp", "{}"), 0x10) << i;
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Integer division keeps whole intervals: a loop of 12 s gives 1 and allows two lines. The time
  // is read after the loop, so a slow machine raises the bound instead of failing the test.
  const auto intervals = (std::chrono::steady_clock::now() - started) / sink::RefusalLog::kInterval;
  const std::string line =
      "mqtt sink \xE2\x86\x92 iot.readings: read-only node: mutations are disabled "
      "(server.read_only = true)";
  std::size_t count = 0;
  // The searched text has no ending, so a line followed by a held-back count is found too.
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++count;
  // One line, and one more for each whole interval the loop took.
  EXPECT_GE(count, 1u) << log;
  EXPECT_LE(count, 1u + static_cast<std::size_t>(intervals)) << log;
  // Holding back a log line does not touch the metric, which still counts each refused message.
  EXPECT_EQ(s.metric(kDroppedError), 300u);
}

}  // namespace
}  // namespace kvoril_server::mqtt
