/*
 * Pins how the metrics registry behaves when series are fed by name and through the hot slots.
 * Tests that need a registry build their own, so no series leaks from one to the next. Values go
 * in through `add`, `set`, named slots or `hot()`, and come back through `get` and the snapshots,
 * which have to agree on the merged result. The last test repeats this with several threads and
 * reads only after they have joined.
 */
#include "kvoril_server/observe/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "base/thread.h"

namespace kvoril_server::metrics {
namespace {

TEST(MetricCatalogue, RegisteredAndFirstUseFamiliesAreDisjointAndNamed) {
  std::set<std::string_view> registered;
  for (const auto& f : registered_families()) {
    EXPECT_TRUE(f.family.starts_with("kvoril_")) << f.family;
    EXPECT_FALSE(f.help.empty()) << f.family;
    EXPECT_TRUE(registered.insert(f.family).second) << "registered twice: " << f.family;
  }
  // These counts are pinned on purpose: a family added to the catalogue has to change them, and
  // the 100 appears again in the fresh-registry test below.
  EXPECT_EQ(registered.size(), 100u);
  EXPECT_EQ(first_use_families().size(), 45u);
  for (const auto& f : first_use_families()) {
    EXPECT_TRUE(f.family.starts_with("kvoril_")) << f.family;
    // A family in both lists would already carry a description in a fresh registry, so its first
    // update could no longer decide its kind.
    EXPECT_FALSE(registered.contains(f.family)) << f.family;
  }
  EXPECT_EQ(build_info_series(),
            "kvoril_build_info{version=\"0.196.8\",git_sha=\"unknown\",compiler=\"unknown\"}");
  EXPECT_EQ(node_info_series("n1", "member"), "kvoril_node_info{node_id=\"n1\",role=\"member\"}");
}

TEST(Metrics, FreshRegistryDescribesTheCatalogueAndHoldsNoSeries) {
  Metrics m;
  MetaMap metas = m.meta_snapshot();
  EXPECT_EQ(metas.size(), 100u);
  EXPECT_EQ(metas.at("kvoril_query_duration_seconds").kind, kHistogram);
  EXPECT_EQ(metas.at("kvoril_up"), (Meta{"1 if the server is up.", kGauge}));
  EXPECT_EQ(metas.at("kvoril_build_info").help,
            "Build metadata; always 1, labelled with version/git_sha/compiler.");
  EXPECT_TRUE(m.scalar_snapshot().empty());
  EXPECT_TRUE(m.histogram_snapshot().empty());
  EXPECT_EQ(m.get("kvoril_queries_total{type=\"select\"}"), 0u);
  EXPECT_TRUE(m.rest_stats().empty());
}

TEST(Metrics, FirstUpdateDecidesTheKindOfUndescribedFamiliesOnly) {
  Metrics m;
  m.add("kvoril_mqtt_packets_total{type=\"publish\",dir=\"in\"}", 5);
  m.add("kvoril_mqtt_packets_total{type=\"publish\",dir=\"in\"}", 2);
  m.set("kvoril_cluster_cas_retries_total", 4);
  // This family is described by the catalogue, so `set` stores the 9 but leaves the kind a counter
  // and keeps the help text.
  m.set("kvoril_storage_flushes_total", 9);
  m.add("kvoril_cluster_cas_retries_total", 1);  // already a gauge: stays one
  MetaMap metas = m.meta_snapshot();
  EXPECT_EQ(m.get("kvoril_mqtt_packets_total{type=\"publish\",dir=\"in\"}"), 7u);
  EXPECT_EQ(metas.at("kvoril_mqtt_packets_total"), (Meta{"", kCounter}));
  EXPECT_EQ(metas.at("kvoril_cluster_cas_retries_total"), (Meta{"", kGauge}));
  EXPECT_EQ(metas.at("kvoril_storage_flushes_total").kind, kCounter);
  EXPECT_FALSE(metas.at("kvoril_storage_flushes_total").help.empty());
  EXPECT_EQ(m.get("kvoril_storage_flushes_total"), 9u);
  EXPECT_EQ(m.get("kvoril_cluster_cas_retries_total"), 5u);

  // Every first-use family takes the kind its feeder gives it.
  for (const auto& f : first_use_families()) {
    // The label set shows that descriptions are filed under the part before the brace: updating
    // `family{x="1"}` has to create the entry `family`.
    std::string name = std::string(f.family) + "{x=\"1\"}";
    if (f.kind == kCounter)
      m.add(name, 1);
    else
      m.set(name, 1);
  }
  metas = m.meta_snapshot();
  for (const auto& f : first_use_families()) {
    EXPECT_EQ(metas.at(std::string(f.family)), (Meta{"", f.kind})) << f.family;
  }

  // Unlike the first-use path, registering overwrites: both the help and the gauge kind of
  // `kvoril_up` are replaced.
  m.register_family("kvoril_up", kCounter, "replaced");
  EXPECT_EQ(m.meta_snapshot().at("kvoril_up"), (Meta{"replaced", kCounter}));
  m.add("wrap", ~0ull);  // additions wrap
  // The series holds 2^64 - 1, so adding 2 passes through 0 and ends at 1.
  m.add("wrap", 2);
  EXPECT_EQ(m.get("wrap"), 1u);
}

TEST(Metrics, HotSlotsExistFromTheirFirstUpdate) {
  Metrics m;
  HotMetrics& hot = m.hot();
  EXPECT_FALSE(m.scalar_snapshot().contains("kvoril_connections_active{endpoint=\"rest\"}"));
  hot.connections_active(Endpoint::Rest).lower();  // at 0: stays 0, but is now exposed
  ScalarMap snap = m.scalar_snapshot();
  ASSERT_TRUE(snap.contains("kvoril_connections_active{endpoint=\"rest\"}"));
  EXPECT_EQ(snap.at("kvoril_connections_active{endpoint=\"rest\"}"), 0u);

  // A hot gauge replaces what the map holds under its name; a hot counter adds to it.
  m.set("kvoril_queries_in_flight", 40);
  hot.queries_in_flight().raise();
  hot.queries_in_flight().raise();
  hot.queries_in_flight().lower();
  m.add("kvoril_logins_total", 10);
  hot.logins().add(3);
  EXPECT_EQ(m.get("kvoril_queries_in_flight"), 1u);
  EXPECT_EQ(m.get("kvoril_logins_total"), 13u);
  snap = m.scalar_snapshot();
  EXPECT_EQ(snap.at("kvoril_queries_in_flight"), 1u);
  EXPECT_EQ(snap.at("kvoril_logins_total"), 13u);

  // No family matching: the unlabelled name is not the sum of its labelled series.
  hot.queries(StatementType::Select).add(2);
  EXPECT_EQ(m.get("kvoril_queries_total"), 0u);
  EXPECT_EQ(m.get("kvoril_queries_total{type=\"select\"}"), 2u);

  // A named slot adds to what the map holds under its name, once it has been added to.
  constexpr std::string_view kPublishIn = "kvoril_mqtt_packets_total{type=\"publish\",dir=\"in\"}";
  auto slot = m.counter_slot(kPublishIn);
  EXPECT_EQ(m.counter_slot(kPublishIn), slot) << "one slot per series";
  // Asking for a slot does not make the series exist; only an update does. After that the 4 added
  // by name and the 5 added through the slot read as 9.
  EXPECT_FALSE(m.scalar_snapshot().contains(std::string(kPublishIn)));
  m.add(kPublishIn, 4);
  slot->add(5);
  EXPECT_EQ(m.get(kPublishIn), 9u);
  EXPECT_EQ(m.scalar_snapshot().at(std::string(kPublishIn)), 9u);

  EXPECT_EQ(hot.counters().size(), 44u);
  EXPECT_EQ(hot.gauges().size(), 4u);
  EXPECT_EQ(hot.gauges().back().first, "kvoril_queries_in_flight");
  // There are two result-bytes slots, starting at 39, and the connection counters start at 41.
  // Indexing with Mqtt, which is 2, would therefore hit the Binary connection counter, so the call
  // has to refuse.
  EXPECT_THROW(hot.bytes_returned(Endpoint::Mqtt), base::ThreadStop);
}

TEST(Metrics, StatementLatencyHistogram) {
  Metrics m;
  HotMetrics& hot = m.hot();
  hot.observe_statement(StatementType::Insert, 12.0);
  hot.observe_statement(StatementType::Insert, 0.25);
  hot.observe_statement(StatementType::Insert, 0.0001);
  HistMap hists = m.histogram_snapshot();
  ASSERT_EQ(hists.size(), 1u);
  const Hist& h = hists.at("kvoril_query_duration_seconds{type=\"insert\"}");
  EXPECT_EQ(h.count, 3u);
  EXPECT_DOUBLE_EQ(h.sum, 12.2501);
  // Bounds are inclusive: 0.25 equals the ninth bound and counts from there on, while 0.0001 is
  // already under the first. The cumulative row is thus eight 1s followed by six 2s.
  std::vector<std::uint64_t> want = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  EXPECT_EQ(h.buckets, want);  // 12 s reaches only the count and the sum
  EXPECT_EQ(m.get("kvoril_queries_total{type=\"insert\"}"), 3u);

  // A NaN latency is still counted but enters no bucket, and it turns the sum of its own statement
  // type into NaN.
  hot.observe_statement(StatementType::Tx, std::nan(""));
  Hist nan = m.histogram_snapshot().at("kvoril_query_duration_seconds{type=\"tx\"}");
  EXPECT_EQ(nan.count, 1u);
  EXPECT_TRUE(std::isnan(nan.sum));
  EXPECT_EQ(nan.buckets.back(), 0u);
}

TEST(Metrics, BuildInfoDisclosureSwitchesBetweenTwoSeries) {
  Metrics m;
  m.set(build_info_series(), 1);
  // Switching has to move the single series between its two names. If the old name stayed behind,
  // the snapshot would hold two build-info series.
  m.set_build_info_disclosure(false);
  m.set_build_info_disclosure(true);
  m.set_build_info_disclosure(false);
  ScalarMap snap = m.scalar_snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, "kvoril_build_info{version=\"\",git_sha=\"\",compiler=\"\"}");
  EXPECT_EQ(snap.begin()->second, 1u);
  m.set_build_info_disclosure(true);
  snap = m.scalar_snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, build_info_series());

  Metrics bare;
  // No build-info series was set here, so there are no label names to show, and the result is a
  // series with empty braces and the value 1.
  bare.set_build_info_disclosure(true);
  EXPECT_EQ(bare.scalar_snapshot(), (ScalarMap{{"kvoril_build_info{}", 1}}));
}

TEST(Metrics, RestStatsGiveMeanMilliseconds) {
  Metrics m;
  HotMetrics& hot = m.hot();
  for (int i = 0; i < 4; ++i) hot.rest_requests(PathClass::Query).add(1);
  hot.rest_duration_us(PathClass::Query).add(10'000);
  hot.rest_requests(PathClass::Ui).add(0);     // set, but zero: skipped
  hot.rest_requests(PathClass::Admin).add(2);  // no duration recorded
  // 10,000 microseconds over 4 requests is 2,500 each, or 2.5 ms. A class with requests but no
  // duration gives a mean of 0, and the result follows the order of the path classes.
  EXPECT_EQ(m.rest_stats(), (std::vector<RestStat>{{"query", 4, 2.5}, {"admin", 2, 0.0}}));
}

TEST(Metrics, ConcurrentHotUpdatesAddUp) {
  Metrics m;
  constexpr int kThreads = 8, kPerThread = 20'000;
  {
    // The threads use `m` by reference and update it with relaxed atomics, so they have to be
    // joined before the totals below are read.
    base::ScopedThreads threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.spawn([&m, t] {
        HotMetrics& hot = m.hot();
        for (int i = 0; i < kPerThread; ++i) {
          // The cast gives Select for even `i` and Insert for odd `i`, so each type gets half of
          // the calls.
          hot.observe_statement(static_cast<StatementType>(i % 2), 0.001);
          hot.rows_returned().add(3);
          // Raising before lowering matters. A lower at zero is clamped, so with the order
          // reversed a lower could be lost and the gauge would end above 0.
          hot.connections_active(Endpoint::Binary).raise();
          hot.connections_active(Endpoint::Binary).lower();
          // One thread also adds to the same series by name, 200 times in all, so the total has to
          // combine the map and the slot: 3 * 160,000 + 200 = 480,200.
          if (t == 0 && i % 100 == 0) m.add("kvoril_rows_returned_total", 1);
        }
      });
    }
    ASSERT_TRUE(threads.join());
  }
  std::uint64_t per_type = kThreads * kPerThread / 2;
  EXPECT_EQ(m.get("kvoril_queries_total{type=\"select\"}"), per_type);
  EXPECT_EQ(m.get("kvoril_queries_total{type=\"insert\"}"), per_type);
  EXPECT_EQ(m.get("kvoril_rows_returned_total"), 3u * kThreads * kPerThread + kPerThread / 100);
  EXPECT_EQ(m.get("kvoril_connections_active{endpoint=\"binary\"}"), 0u);
  ScalarMap snap = m.scalar_snapshot();
  EXPECT_EQ(snap.at("kvoril_rows_returned_total"), m.get("kvoril_rows_returned_total"));
  EXPECT_EQ(snap.at("kvoril_queries_total{type=\"select\"}"), per_type);
  HistMap hists = m.histogram_snapshot();
  const Hist& h = hists.at("kvoril_query_duration_seconds{type=\"select\"}");
  EXPECT_EQ(h.count, per_type);
  // 0.001 equals the second bound, so that bucket already holds all 80,000 observations.
  EXPECT_EQ(h.buckets[1], per_type);
  // Adding 0.001 tens of thousands of times accumulates rounding, hence a tolerance instead of
  // equality.
  EXPECT_NEAR(h.sum, 0.001 * double(per_type), 1e-6);
}

}  // namespace
}  // namespace kvoril_server::metrics
