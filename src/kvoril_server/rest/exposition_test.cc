#include "kvoril_server/rest/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvoril_server::metrics {
namespace {

TEST(Exposition, NumberFormat) {
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {0.0005, "0.0005"}, {2.5, "2.5"},      {10, "10"},        {12.002, "12.002"},
      {0.1234567, "0.123457"}, {1234.5, "1234.5"}, {-3, "-3"},  {0.0000001, "0"},
      {-0.0000001, "-0"}, {-0.0, "0"},       {1e15, "1000000000000000"},
      {1e20, "100000000000000000000"},       {0.1 + 0.2, "0.3"}, {3, "3"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_f64(c.v), c.text) << c.v;
}

TEST(Exposition, FamiliesHistogramsAndOrder) {
  Metrics m;
  EXPECT_EQ(render(m), "");
  m.set("kvoril_up{role=\"x\"}", 2);
  m.set("kvoril_up", 1);
  m.set("kvoril_host_cpus", 8);
  m.hot().observe_statement(StatementType::Select, 0.002);
  m.hot().observe_statement(StatementType::Select, 12);
  std::string text = render(m);
  // An unregistered family has a type and no help; the unlabelled series sorts first.
  EXPECT_NE(text.find("# TYPE kvoril_host_cpus gauge\nkvoril_host_cpus 8\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("# HELP kvoril_host_cpus"), std::string::npos);
  std::size_t up = text.find("# TYPE kvoril_up ");
  ASSERT_NE(up, std::string::npos);
  EXPECT_NE(text.find("kvoril_up 1\nkvoril_up{role=\"x\"} 2\n", up), std::string::npos) << text;
  std::string hist =
      "# HELP kvoril_query_duration_seconds Statement execution latency in seconds, by type.\n"
      "# TYPE kvoril_query_duration_seconds histogram\n"
      "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"0.0005\"} 0\n"
      "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"0.001\"} 0\n"
      "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"0.0025\"} 1\n";
  for (std::string_view le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5",
                              "5", "10"})
    hist += "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"" + std::string(le) +
            "\"} 1\n";
  hist +=
      "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"+Inf\"} 2\n"
      "kvoril_query_duration_seconds_sum{type=\"select\"} 12.002\n"
      "kvoril_query_duration_seconds_count{type=\"select\"} 2\n";
  EXPECT_NE(text.find(hist), std::string::npos) << text;
  // Families come in byte order, and a render changes nothing.
  EXPECT_LT(text.find("kvoril_host_cpus"), text.find("kvoril_query_duration"));
  EXPECT_LT(text.find("kvoril_query_duration"), text.find("# TYPE kvoril_up "));
  EXPECT_EQ(render(m), text);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with('\n'));
}

}  // namespace
}  // namespace kvoril_server::metrics
