#pragma once
// The node statistics thread: while `observability.node_stats` is on, one row of the memory table
// default.node_stats per node, rewritten every `observability.node_stats_interval_secs`, with the
// host sample of this node.
//
// A table of that name that is not a memory table holds someone's data: it is left alone and the
// collector stays off for the life of the server, which one server-log line reports.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kvoril_cluster/host/host.h"

namespace kvoril_server {
namespace host = kvoril_cluster::host;
}  // namespace kvoril_server

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::node_stats {

// The thread's state between its one-second ticks.
class Collector {
 public:
  using Clock = std::chrono::steady_clock;
  using Sampler = std::function<host::HostStats(const std::string& data_dir)>;
  explicit Collector(Clock::time_point started, Sampler sampler = {});

  // One tick: gives whether a row was due and written.
  bool tick(shared::Context& ctx, Clock::time_point now, std::int64_t wall_ms);

 private:
  Clock::time_point last_;
  enum class Table : std::uint8_t { Unprepared, Prepared, Off } table_ = Table::Unprepared;
  Sampler sampler_;
};

// Two decimals the way the row shows them: 12.345 is 12.35.
double two_decimals(double v);

void spawn(const std::shared_ptr<shared::Context>& ctx);

}  // namespace kvoril_server::node_stats
