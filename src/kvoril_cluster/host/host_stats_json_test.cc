/*
 * Pins the exact text written for a record and the set of texts the reader takes or refuses. Most
 * inputs are built from one valid object holding just the required fields, altered in a single
 * place, so that a wrong verdict points at that one change. Both the object form and the array
 * form are covered.
 */
#include "kvoril_cluster/host/host_stats_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kvoril_cluster::host {
namespace {

// The exact text of a default record, which fixes key names, key order and the 0.0 form of floats.
// A new field in the encoder has to be added here too.
constexpr const char* kDefaults =
    R"({"cpu_percent":0.0,"cpus":0,"load1":0.0,"mem_total_bytes":0,"mem_used_bytes":0,)"
    R"("rss_bytes":0,"disk_read_bytes_total":0,"disk_written_bytes_total":0,)"
    R"("disk_read_bps":0.0,"disk_write_bps":0.0,"disk_total_bytes":0,"disk_available_bytes":0,)"
    R"("cpu_pressure_pct":0.0,"uptime_secs":0,"restarts":0,"oom_kills":0,"mem_anon_bytes":0,)"
    R"("mem_file_bytes":0,"alloc_allocated_bytes":0,"alloc_resident_bytes":0,)"
    R"("alloc_retained_bytes":0,"repairing":false,"data_dir_bytes":0,"resyncing":false,)"
    R"("resync_progress":0.0,"resync_source":"","stale_secs":0,"topology_since_ms":0})";

// The twelve required fields, with `extra` spliced in before the closing brace.
std::string required(const std::string& extra = "") {
  // The values are distinct from the defaults for most fields, so a test can tell a field that was
  // read from one left alone.
  return R"({"cpu_percent":12.5,"cpus":8,"load1":0.25,"mem_total_bytes":100,)"
         R"("mem_used_bytes":50,"rss_bytes":10,"disk_read_bytes_total":1,)"
         R"("disk_written_bytes_total":2,"disk_read_bps":0.0,"disk_write_bps":1.5,)"
         R"("disk_total_bytes":1000,"disk_available_bytes":400)" +
         extra + "}";
}

// Checks the text first and then a round trip, in which writing the record read back must give the
// same text again.
TEST(HostStatsJson, WritesEveryKeyInOrder) {
  EXPECT_EQ(host_stats_to_json(HostStats{}), kDefaults);
  HostStats s;
  s.cpu_percent = 0.1;
  s.cpus = 4294967295u;
  s.load1 = 1e21;
  s.disk_read_bps = 1.5e-7;
  // The largest 64-bit value; a path through a double would round it to 2^64, so this shows that
  // integers stay integers.
  s.mem_total_bytes = 18446744073709551615ull;
  s.repairing = true;
  // A whole number in a float field must be written as 1.0, not 1.
  s.resync_progress = 1;
  // Quotes and a line feed, to exercise escaping on the way out and back.
  s.resync_source = "n1, \"n2\"\n";
  s.stale_secs = 3;
  s.topology_since_ms = 1767225600000;
  const std::string text = host_stats_to_json(s);
  EXPECT_NE(text.find(R"("cpu_percent":0.1,"cpus":4294967295,"load1":1e21,)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("disk_read_bps":1.5e-7,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("resync_progress":1.0,"resync_source":"n1, \"n2\"\n","stale_secs":3,)"
                      R"("topology_since_ms":1767225600000})"),
            std::string::npos)
      << text;
  auto back = host_stats_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(host_stats_to_json(*back), text);
  EXPECT_EQ(back->mem_total_bytes, s.mem_total_bytes);
  EXPECT_EQ(back->resync_source, s.resync_source);
}

// The writer's null is refused by the reader, so a record holding a NaN does not survive the round
// trip.
TEST(HostStatsJson, NonFiniteFloatIsWrittenAsNullAndUnreadable) {
  HostStats s;
  s.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  const std::string text = host_stats_to_json(s);
  EXPECT_TRUE(text.starts_with(R"({"cpu_percent":null,)")) << text;
  EXPECT_FALSE(host_stats_from_json(text));
}

TEST(HostStatsJson, ReaderAcceptsAndRefuses) {
  std::string no_available = required();
  // 27 is the length of the text searched for, its leading comma included, so the object stays
  // valid JSON with one key fewer.
  no_available.replace(no_available.find(R"(,"disk_available_bytes":400)"), 27, "");
  std::string big_cpus = required();
  // 4294967296 is 2^32, one more than the 32-bit field can hold.
  big_cpus.replace(big_cpus.find(R"("cpus":8)"), 8, R"("cpus":4294967296)");
  // Each case changes one thing, and its name is printed when the verdict differs.
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"the twelve required fields", required(), true},
      {"every field", kDefaults, true},
      {"lacking disk_available_bytes", no_available, false},
      {"an unknown key", required(R"(,"future_field":[1,{"x":2}])"), true},
      {"cpus written twice", required(R"(,"cpus":8)"), false},
      {"followed by a line feed", required() + "\n", true},
      {"surrounded by blanks", " \t\r\n" + required() + " \t\r\n", true},
      {"followed by another character", required() + "x", false},
      {"3.0 in an integer field", required(R"(,"uptime_secs":3.0)"), false},
      {"a negative integer", required(R"(,"restarts":-1)"), false},
      {"cpus beyond 32 bits", big_cpus, false},
      {"a number for a bool", required(R"(,"repairing":1)"), false},
      {"null for a float", required(R"(,"cpu_pressure_pct":null)"), false},
      {"a float written as an integer", required(R"(,"resync_progress":1)"), true},
      {"array form, optional fields missing at the end",
       R"([1.0,2,3.0,4,5,6,7,8,9.0,10.0,11,12,13.0,14,15])", true},
      {"array form of eleven values", R"([1.0,2,3.0,4,5,6,7,8,9.0,10.0,11])", false},
      {"not JSON", "{", false},
      {"neither object nor array", R"("stats")", false},
  };
  for (const auto& c : cases) {
    auto r = host_stats_from_json(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.name << ": " << (r ? "read" : r.error());
  }
}

TEST(HostStatsJson, MissingOptionalFieldsTakeTheirDefaults) {
  auto r = host_stats_from_json(required());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cpus, 8u);
  EXPECT_EQ(r->disk_write_bps, 1.5);
  EXPECT_EQ(r->cpu_pressure_pct, 0.0);
  EXPECT_FALSE(r->repairing);
  EXPECT_EQ(r->resync_source, "");
  EXPECT_EQ(r->stale_secs, 0u);
  // Fifteen values: the twelve required ones, then cpu_pressure_pct 13, uptime_secs 14 and
  // restarts 15. Everything from oom_kills on is missing and takes its default.
  auto a = host_stats_from_json(R"([1.0,2,3.0,4,5,6,7,8,9.0,10.0,11,12,13.0,14,15])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->disk_available_bytes, 12u);
  EXPECT_EQ(a->cpu_pressure_pct, 13.0);
  EXPECT_EQ(a->restarts, 15u);
  EXPECT_EQ(a->oom_kills, 0u);
  // An integer in a float field is accepted, although 3.0 in an integer field is not.
  auto f = host_stats_from_json(required(R"(,"resync_progress":1)"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->resync_progress, 1.0);
}

}  // namespace
}  // namespace kvoril_cluster::host
