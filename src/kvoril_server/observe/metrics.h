#pragma once
// The server's one metrics registry: named scalar series (counters and gauges share one map,
// their kind lives in the family description), named histograms, family descriptions, and the
// hot slots that the statement, connection and HTTP paths update without a lock.
//
// A series name is a family name optionally followed by a label set in braces, stored verbatim:
// `kvoril_queries_total{type="select"}`. Maps are ordered bytewise, the order of the exposition.
// Nothing is persisted; there is no reset.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_server/observe/metric_catalogue.h"

namespace kvoril_server::metrics {

// Upper bounds of the latency buckets, seconds; also the `le` labels of the exposition.
inline constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,    0.25,  0.5,    1,     2.5,  5,     10};

enum class StatementType : std::uint8_t { Select, Insert, Update, Delete, Ddl, Tx, Other };
enum class ErrorClass : std::uint8_t { Permission, Timeout, Parse, Constraint, Storage, Other };
enum class TxnKind : std::uint8_t { Begin, Commit, Rollback };
enum class PathClass : std::uint8_t { Query, Insert, Es, Prom, Ui, Ops, Admin, Other };
enum class Endpoint : std::uint8_t { Binary, Rest, Mqtt };

struct Meta {
  std::string help;  // empty: no HELP line
  std::uint8_t kind = kCounter;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// One histogram series; buckets are cumulative, one per bound; count includes observations above
// the last bound.
struct Hist {
  std::vector<std::uint64_t> buckets = std::vector<std::uint64_t>(kBounds.size(), 0);
  double sum = 0;
  std::uint64_t count = 0;
};

using ScalarMap = std::map<std::string, std::uint64_t, std::less<>>;
using HistMap = std::map<std::string, Hist, std::less<>>;
using MetaMap = std::map<std::string, Meta, std::less<>>;

namespace detail {
// Hot slots are striped: each thread updates its own cache line, so statements on many threads
// never contend; readers add the stripes up.
inline constexpr std::size_t kStripes = 16;
std::size_t assign_stripe();
inline std::size_t stripe() {
  thread_local const std::size_t s = assign_stripe();
  return s;
}
struct alignas(64) Cell {
  std::atomic<std::uint64_t> value{0};
};
}  // namespace detail

// A lock-free counter slot. The set flag makes the series exist for readers from its first update.
class HotCounter {
 public:
  void add(std::uint64_t n) {
    cells_[detail::stripe()].value.fetch_add(n, std::memory_order_relaxed);
    // Reading first keeps the flag's cache line shared once it is up.
    if (set_.load(std::memory_order_relaxed) == 0) set_.store(1, std::memory_order_relaxed);
  }
  std::uint64_t value() const {
    std::uint64_t sum = 0;
    for (const auto& c : cells_) sum += c.value.load(std::memory_order_relaxed);
    return sum;
  }
  bool is_set() const { return set_.load(std::memory_order_relaxed) != 0; }

 private:
  std::array<detail::Cell, detail::kStripes> cells_{};
  alignas(64) std::atomic<std::uint8_t> set_{0};
};

class alignas(64) HotGauge {
 public:
  void raise() {
    value_.fetch_add(1, std::memory_order_relaxed);
    mark();
  }
  // Never below zero.
  void lower() {
    std::uint64_t v = value_.load(std::memory_order_relaxed);
    while (!value_.compare_exchange_weak(v, v == 0 ? 0 : v - 1, std::memory_order_relaxed)) {
    }
    mark();
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }
  bool is_set() const { return set_.load(std::memory_order_relaxed) != 0; }

 private:
  void mark() {
    if (set_.load(std::memory_order_relaxed) == 0) set_.store(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> value_{0};
  std::atomic<std::uint8_t> set_{0};
};

// Per-bucket (not cumulative) counters of one statement type's latency.
class HotHistogram {
 public:
  void observe(double seconds);
  // Cumulative, as the exposition shows it.
  Hist snapshot() const;
  std::uint64_t count() const;

 private:
  struct alignas(64) Stripe {
    std::array<std::atomic<std::uint64_t>, kBounds.size()> buckets{};
    std::atomic<std::uint64_t> sum_bits{std::bit_cast<std::uint64_t>(0.0)};
    std::atomic<std::uint64_t> count{0};
  };
  std::array<Stripe, detail::kStripes> stripes_{};
};

class HotMetrics {
 public:
  static constexpr std::size_t kCounterSlots = 44;
  static constexpr std::size_t kGaugeSlots = 4;

  HotCounter& queries(StatementType t) { return counters_[kQueries + index(t)]; }
  HotCounter& query_errors(ErrorClass c) { return counters_[kErrors + index(c)]; }
  HotCounter& transactions(TxnKind k) { return counters_[kTxns + index(k)]; }
  HotCounter& rows_returned() { return counters_[kRows + 0]; }
  HotCounter& rows_written() { return counters_[kRows + 1]; }
  HotCounter& rows_scanned() { return counters_[kRows + 2]; }
  HotCounter& slow_queries() { return counters_[kRows + 3]; }
  HotCounter& authz_denied() { return counters_[kRows + 4]; }
  HotCounter& logins() { return counters_[kRows + 5]; }
  HotCounter& login_failures() { return counters_[kRows + 6]; }
  HotCounter& rest_requests(PathClass p) { return counters_[kRest + index(p)]; }
  HotCounter& rest_duration_us(PathClass p) { return counters_[kRestUs + index(p)]; }
  const HotCounter& rest_requests(PathClass p) const { return counters_[kRest + index(p)]; }
  const HotCounter& rest_duration_us(PathClass p) const { return counters_[kRestUs + index(p)]; }
  // Binary and REST only; MQTT has no result-bytes slot.
  HotCounter& bytes_returned(Endpoint e);
  HotCounter& connections_total(Endpoint e) { return counters_[kConns + index(e)]; }
  HotGauge& connections_active(Endpoint e) { return gauges_[index(e)]; }
  HotGauge& queries_in_flight() { return gauges_[3]; }

  // Counts the statement and records its latency.
  void observe_statement(StatementType t, double seconds);
  const HotHistogram& latency(StatementType t) const { return latency_[index(t)]; }

  // Slots paired with their exposed series names, in slot order.
  std::vector<std::pair<std::string_view, const HotCounter*>> counters() const;
  std::vector<std::pair<std::string_view, const HotGauge*>> gauges() const;
  // Adds the set counter slots into the snapshot and lets the set gauge slots replace it.
  void merge_scalars(ScalarMap& snapshot) const;
  // The latency histograms that have observations, by series name.
  void merge_histograms(HistMap& snapshot) const;

 private:
  template <class E>
  static constexpr std::size_t index(E e) {
    return static_cast<std::size_t>(e);
  }
  static constexpr std::size_t kQueries = 0, kErrors = 7, kTxns = 13, kRows = 16, kRest = 23,
                               kRestUs = 31, kBytes = 39, kConns = 41;

  std::array<HotCounter, kCounterSlots> counters_{};
  std::array<HotGauge, kGaugeSlots> gauges_{};
  std::array<HotHistogram, 7> latency_{};
};

struct RestStat {
  std::string path;
  std::uint64_t requests = 0;
  double mean_ms = 0;
  friend bool operator==(const RestStat&, const RestStat&) = default;
};

class Metrics {
 public:
  // Registers every family of the catalogue.
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Inserts or entirely replaces a family's description.
  void register_family(std::string_view family, std::uint8_t kind, std::string_view help);
  // Describes a family with no help when it has no description yet.
  void ensure_meta(std::string_view family, std::uint8_t kind);

  // Adds to a scalar series (wrapping); an undescribed family becomes a counter.
  void add(std::string_view name, std::uint64_t value);
  // Sets a scalar series; an undescribed family becomes a gauge.
  void set(std::string_view name, std::uint64_t value);
  // The value the exposition would show for exactly this series name, or 0.
  std::uint64_t get(std::string_view name) const;
  // A lock-free slot that adds to the counter series `name`, made at the first call for it; for
  // series a path adds to at every message. It is shared so a holder may outlive the registry.
  std::shared_ptr<HotCounter> counter_slot(std::string_view name);

  // Shows the build-info series with its label values, or with empty ones.
  void set_build_info_disclosure(bool disclose);

  // Per path class with requests: (class, requests, mean milliseconds).
  std::vector<RestStat> rest_stats() const;

  HotMetrics& hot() { return hot_; }
  const HotMetrics& hot() const { return hot_; }

  // Copies for the exposition, each taken under its own lock: scalars merged with the hot
  // slots, histograms merged with the hot latencies, and the family descriptions.
  ScalarMap scalar_snapshot() const;
  HistMap histogram_snapshot() const;
  MetaMap meta_snapshot() const;

  // The family part of a series name: everything before the first "{".
  static std::string_view family_of(std::string_view name);

 private:
  mutable base::Mutex<ScalarMap> scalars_{"metrics lock"};
  mutable base::Mutex<HistMap> hists_{"metrics hist"};
  mutable base::Mutex<MetaMap> metas_{"metrics meta"};
  mutable base::Mutex<std::map<std::string, std::shared_ptr<HotCounter>, std::less<>>> slots_{
      "metrics slots"};
  std::once_flag build_info_once_;
  std::string build_info_name_;
  HotMetrics hot_;
};

}  // namespace kvoril_server::metrics
