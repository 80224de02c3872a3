/*
 * Keeps metric values in locked maps and in atomic slots, and joins them when they are read. Fixed
 * slots get their exposed names from the tables below by index, while add and set work on a map
 * keyed by the full series name, labels included. Readers start from the map and merge the slots
 * in: counters are summed, gauges replaced. The stores are read one after another, so a snapshot
 * is not a single instant across them.
 */
#include "kvoril_server/observe/metrics.h"

#include "base/thread.h"

namespace kvoril_server::metrics {
namespace {

constexpr std::string_view kBuildInfoPrefix = "kvoril_build_info{";

// Exposed names of the counter slots, in slot order.
constexpr std::string_view kCounterNames[HotMetrics::kCounterSlots] = {
    "kvoril_queries_total{type=\"select\"}",
    "kvoril_queries_total{type=\"insert\"}",
    "kvoril_queries_total{type=\"update\"}",
    "kvoril_queries_total{type=\"delete\"}",
    "kvoril_queries_total{type=\"ddl\"}",
    "kvoril_queries_total{type=\"tx\"}",
    "kvoril_queries_total{type=\"other\"}",
    "kvoril_query_errors_total{class=\"permission\"}",
    "kvoril_query_errors_total{class=\"timeout\"}",
    "kvoril_query_errors_total{class=\"parse\"}",
    "kvoril_query_errors_total{class=\"constraint\"}",
    "kvoril_query_errors_total{class=\"storage\"}",
    "kvoril_query_errors_total{class=\"other\"}",
    "kvoril_transactions_total{kind=\"begin\"}",
    "kvoril_transactions_total{kind=\"commit\"}",
    "kvoril_transactions_total{kind=\"rollback\"}",
    "kvoril_rows_returned_total",
    "kvoril_rows_written_total",
    "kvoril_rows_scanned_total",
    "kvoril_slow_queries_total",
    "kvoril_authz_denied_total",
    "kvoril_logins_total",
    "kvoril_login_failures_total",
    "kvoril_rest_requests_total{path=\"query\"}",
    "kvoril_rest_requests_total{path=\"insert\"}",
    "kvoril_rest_requests_total{path=\"es\"}",
    "kvoril_rest_requests_total{path=\"prom\"}",
    "kvoril_rest_requests_total{path=\"ui\"}",
    "kvoril_rest_requests_total{path=\"ops\"}",
    "kvoril_rest_requests_total{path=\"admin\"}",
    "kvoril_rest_requests_total{path=\"other\"}",
    "kvoril_rest_request_duration_us_total{path=\"query\"}",
    "kvoril_rest_request_duration_us_total{path=\"insert\"}",
    "kvoril_rest_request_duration_us_total{path=\"es\"}",
    "kvoril_rest_request_duration_us_total{path=\"prom\"}",
    "kvoril_rest_request_duration_us_total{path=\"ui\"}",
    "kvoril_rest_request_duration_us_total{path=\"ops\"}",
    "kvoril_rest_request_duration_us_total{path=\"admin\"}",
    "kvoril_rest_request_duration_us_total{path=\"other\"}",
    "kvoril_bytes_returned_total{endpoint=\"binary\"}",
    "kvoril_bytes_returned_total{endpoint=\"rest\"}",
    "kvoril_connections_total{endpoint=\"binary\"}",
    "kvoril_connections_total{endpoint=\"rest\"}",
    "kvoril_connections_total{endpoint=\"mqtt\"}",
};

constexpr std::string_view kGaugeNames[HotMetrics::kGaugeSlots] = {
    "kvoril_connections_active{endpoint=\"binary\"}",
    "kvoril_connections_active{endpoint=\"rest\"}",
    "kvoril_connections_active{endpoint=\"mqtt\"}",
    "kvoril_queries_in_flight",
};

// Indexed by statement type, as latency_ is, so each row must sit at its enum position;
// observe_statement and merge_histograms agree only through that index.
constexpr std::string_view kLatencyNames[7] = {
    "kvoril_query_duration_seconds{type=\"select\"}",
    "kvoril_query_duration_seconds{type=\"insert\"}",
    "kvoril_query_duration_seconds{type=\"update\"}",
    "kvoril_query_duration_seconds{type=\"delete\"}",
    "kvoril_query_duration_seconds{type=\"ddl\"}",
    "kvoril_query_duration_seconds{type=\"tx\"}",
    "kvoril_query_duration_seconds{type=\"other\"}",
};

// Same order as PathClass, because rest_stats casts the index straight to the enum; a swapped row
// would report one class's figures under another's name.
constexpr std::string_view kPathClasses[8] = {"query", "insert", "es",    "prom",
                                              "ui",    "ops",    "admin", "other"};

}  // namespace

// Deals out stripe numbers in turn, wrapping at kStripes. Relaxed order is enough because the
// number guards no other data, and threads that share a stripe still count correctly since its
// fields are updated atomically.
std::size_t detail::assign_stripe() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kStripes;
}

// Counts the value only in the first bucket whose bound it does not exceed, a value equal to the
// bound included; snapshot makes the counts cumulative.
void HotHistogram::observe(double seconds) {
  Stripe& s = stripes_[detail::stripe()];
  // NaN compares false everywhere, so it lands in no bucket, like values above the last bound.
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {
      s.buckets[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  std::uint64_t bits = s.sum_bits.load(std::memory_order_relaxed);
  // The sum is a double kept as its bit pattern. If another thread changed it first, the exchange
  // reloads bits, so the next try adds to the fresh sum and no observation is lost.
  while (!s.sum_bits.compare_exchange_weak(
      bits, std::bit_cast<std::uint64_t>(std::bit_cast<double>(bits) + seconds),
      std::memory_order_relaxed)) {
  }
  s.count.fetch_add(1, std::memory_order_relaxed);
}

// Running totals are taken per stripe and then added. With three buckets, stripes holding 2,1,0
// and 0,1,1 become 2,3,3 and 0,1,2, giving 2,4,5. Values above the last bound appear only in
// count, which may thus exceed the last bucket.
Hist HotHistogram::snapshot() const {
  Hist h;
  for (const Stripe& s : stripes_) {
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      running += s.buckets[i].load(std::memory_order_relaxed);
      h.buckets[i] += running;
    }
    h.sum += std::bit_cast<double>(s.sum_bits.load(std::memory_order_relaxed));
    h.count += s.count.load(std::memory_order_relaxed);
  }
  return h;
}

std::uint64_t HotHistogram::count() const {
  std::uint64_t n = 0;
  for (const Stripe& s : stripes_) n += s.count.load(std::memory_order_relaxed);
  return n;
}

// The name table has byte rows for binary and rest only, followed directly by the connection
// counters, so an mqtt index would run into a slot of another family.
HotCounter& HotMetrics::bytes_returned(Endpoint e) {
  if (e == Endpoint::Mqtt) base::stop_thread("no result-bytes slot for the mqtt endpoint");
  return counters_[kBytes + index(e)];
}

void HotMetrics::observe_statement(StatementType t, double seconds) {
  queries(t).add(1);
  latency_[index(t)].observe(seconds);
}

std::vector<std::pair<std::string_view, const HotCounter*>> HotMetrics::counters() const {
  std::vector<std::pair<std::string_view, const HotCounter*>> out;
  out.reserve(kCounterSlots);
  for (std::size_t i = 0; i < kCounterSlots; ++i) out.emplace_back(kCounterNames[i], &counters_[i]);
  return out;
}

std::vector<std::pair<std::string_view, const HotGauge*>> HotMetrics::gauges() const {
  std::vector<std::pair<std::string_view, const HotGauge*>> out;
  out.reserve(kGaugeSlots);
  for (std::size_t i = 0; i < kGaugeSlots; ++i) out.emplace_back(kGaugeNames[i], &gauges_[i]);
  return out;
}

// Slots never set are skipped, so unused series stay out of the snapshot. A counter adds to what
// Metrics::add stored under the same name, while a gauge overwrites it, since two readings of one
// level must not be summed.
void HotMetrics::merge_scalars(ScalarMap& snapshot) const {
  for (std::size_t i = 0; i < kCounterSlots; ++i) {
    if (!counters_[i].is_set()) continue;
    auto it = snapshot.try_emplace(std::string(kCounterNames[i]), 0).first;
    it->second += counters_[i].value();
  }
  for (std::size_t i = 0; i < kGaugeSlots; ++i) {
    if (!gauges_[i].is_set()) continue;
    snapshot.insert_or_assign(std::string(kGaugeNames[i]), gauges_[i].value());
  }
}

void HotMetrics::merge_histograms(HistMap& snapshot) const {
  for (std::size_t t = 0; t < latency_.size(); ++t) {
    if (latency_[t].count() == 0) continue;
    Hist hot = latency_[t].snapshot();
    auto [it, inserted] = snapshot.try_emplace(std::string(kLatencyNames[t]), hot);
    if (inserted) continue;
    for (std::size_t i = 0; i < kBounds.size(); ++i) it->second.buckets[i] += hot.buckets[i];
    it->second.sum += hot.sum;
    it->second.count += hot.count;
  }
}

std::string_view Metrics::family_of(std::string_view name) {
  return name.substr(0, name.find('{'));
}

Metrics::Metrics() {
  for (const FamilySpec& f : registered_families()) register_family(f.family, f.kind, f.help);
}

void Metrics::register_family(std::string_view family, std::uint8_t kind, std::string_view help) {
  metas_.lock()->insert_or_assign(std::string(family), Meta{std::string(help), kind});
}

// Unlike register_family, this keeps an existing entry, so a first use cannot wipe registered help
// text or change the kind.
void Metrics::ensure_meta(std::string_view family, std::uint8_t kind) {
  auto metas = metas_.lock();
  if (metas->find(family) == metas->end()) metas->emplace(std::string(family), Meta{"", kind});
}

void Metrics::add(std::string_view name, std::uint64_t value) {
  ensure_meta(family_of(name), kCounter);
  auto scalars = scalars_.lock();
  auto it = scalars->find(name);
  if (it == scalars->end()) it = scalars->emplace(std::string(name), 0).first;
  it->second += value;
}

void Metrics::set(std::string_view name, std::uint64_t value) {
  ensure_meta(family_of(name), kGauge);
  auto scalars = scalars_.lock();
  auto it = scalars->find(name);
  if (it == scalars->end()) {
    scalars->emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

// Follows the merge rules of scalar_snapshot for one name: 5 in the map, 3 in a fixed slot and 2
// in a named slot give 10. The gauge loop assigns, so it has to come last. An unknown name gives
// 0, the same as a real zero.
std::uint64_t Metrics::get(std::string_view name) const {
  std::uint64_t result = 0;
  {
    auto scalars = scalars_.lock();
    if (auto it = scalars->find(name); it != scalars->end()) result = it->second;
  }
  for (const auto& [slot_name, slot] : hot_.counters()) {
    if (slot_name == name && slot->is_set()) result += slot->value();
  }
  {
    auto slots = slots_.lock();
    if (auto it = slots->find(name); it != slots->end() && it->second->is_set())
      result += it->second->value();
  }
  for (const auto& [slot_name, slot] : hot_.gauges()) {
    if (slot_name == name && slot->is_set()) result = slot->value();
  }
  return result;
}

void Metrics::set_build_info_disclosure(bool disclose) {
  // The full name is captured once, before either form is inserted below; a later search could
  // find the redacted name instead. The lambda's lock ends before the next one is taken.
  std::call_once(build_info_once_, [&] {
    auto scalars = scalars_.lock();
    auto it = scalars->lower_bound(kBuildInfoPrefix);
    bool found = it != scalars->end() && it->first.starts_with(kBuildInfoPrefix);
    build_info_name_ = found ? it->first : "kvoril_build_info{}";
  });
  const std::string redacted = redacted_build_info_series();
  // Erase and insert share one lock, so a snapshot never sees both forms or neither.
  auto scalars = scalars_.lock();
  if (disclose) {
    scalars->erase(redacted);
    scalars->insert_or_assign(build_info_name_, 1);
  } else {
    scalars->erase(build_info_name_);
    scalars->insert_or_assign(redacted, 1);
  }
}

std::vector<RestStat> Metrics::rest_stats() const {
  std::vector<RestStat> out;
  for (std::size_t i = 0; i < std::size(kPathClasses); ++i) {
    auto path = static_cast<PathClass>(i);
    const HotCounter& requests = hot_.rest_requests(path);
    // Skipping a zero count also protects the division below. The mean is in milliseconds: 6000 us
    // over 4 requests gives 6000 / 4 / 1000 = 1.5.
    if (!requests.is_set() || requests.value() == 0) continue;
    const HotCounter& duration = hot_.rest_duration_us(path);
    double us = duration.is_set() ? double(duration.value()) : 0.0;
    double count = double(requests.value());
    out.push_back({std::string(kPathClasses[i]), requests.value(), us / count / 1000.0});
  }
  return out;
}

ScalarMap Metrics::scalar_snapshot() const {
  ScalarMap copy = *scalars_.lock();
  hot_.merge_scalars(copy);
  auto slots = slots_.lock();
  for (const auto& [name, slot] : *slots) {
    if (!slot->is_set()) continue;
    copy.try_emplace(name, 0).first->second += slot->value();
  }
  return copy;
}

// Callers asking for the same name share one slot, and the shared_ptr lets them update it later
// without the map lock or a lookup. The family gets its counter metadata at once, but the series
// stays out of snapshots until the slot is set.
std::shared_ptr<HotCounter> Metrics::counter_slot(std::string_view name) {
  ensure_meta(family_of(name), kCounter);
  auto slots = slots_.lock();
  auto it = slots->find(name);
  if (it == slots->end())
    it = slots->emplace(std::string(name), std::make_shared<HotCounter>()).first;
  return it->second;
}

HistMap Metrics::histogram_snapshot() const {
  HistMap copy = *hists_.lock();
  hot_.merge_histograms(copy);
  return copy;
}

MetaMap Metrics::meta_snapshot() const { return *metas_.lock(); }

}  // namespace kvoril_server::metrics
