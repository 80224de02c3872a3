#pragma once
// Sinks: the messages of configured topic filters copied into tables. Row mode makes one row per
// message (the members of a JSON object payload, or the raw payload, plus the wildcard captures,
// the topic and the arrival time); time-series mode makes one sample per number or boolean of a
// JSON payload, labelled with the captures and the payload's text members, and creates its table
// on first use. Sinks run on the publishing thread, under the publisher's principal, before the
// message is routed; a failed sink is counted and logged and never stops the publish.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sync.h"

namespace kvoril_config {
struct MqttSink;
}
namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::mqtt::sink {

inline constexpr std::string_view kReadOnly =
    "read-only node: mutations are disabled (server.read_only = true)";
inline constexpr std::string_view kShedding = "memory pressure: node is shedding writes, retry";
inline constexpr std::string_view kDiskFull = "disk full: node is blocking writes, retry";

// The log lines of refused sink writes, per sink and text: the first at once, then at most one
// every interval, which ends with how many were held back since the line before. A client
// that keeps publishing into a refusing sink cannot flood the log.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kInterval{10};
  // Texts remembered at most; past it the ones quiet for an interval are forgotten, else the
  // one logged longest ago.
  static constexpr std::size_t kMaxTexts = 1024;

  explicit RefusalLog(Clock now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}
  // The line to write for this refusal now, or none when it is held back.
  std::optional<std::string> note(std::string_view sink, std::string_view line);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last;
    std::uint64_t held = 0;
  };
  Clock now_;
  base::Mutex<std::map<std::string, Entry, std::less<>>> entries_{"mqtt sink refusals"};
};

// Every configured sink applied to one message; true when a sink with `ack_on_sink` failed.
bool apply(shared::Context& ctx, RefusalLog& refusals, std::string_view principal,
           std::string_view topic, std::span<const std::uint8_t> payload);

// ("default", whole text) without a ".", else the texts before and after the first ".".
std::pair<std::string, std::string> split_table(std::string_view table);

// The write check of a sink: the Insert privilege on the table, then the node's read-only flag,
// which refuses every principal, the superuser included.
std::expected<void, std::string> check_access(shared::Context& ctx, std::string_view principal,
                                              std::string_view table, std::string_view database);

// The values of the filter's wildcard levels in `topic`, in filter order; the pair must match.
std::vector<std::string> captures(std::string_view filter, std::string_view topic);

using Leaf = std::pair<std::string, double>;
// Every number and boolean below `value`, named by its member path joined with ".".
void numeric_leaves(const std::string& prefix, const base::json::Value& value,
                    std::vector<Leaf>& leaves);

// The time-series steps of one sink and message.
std::expected<void, std::string> sink_timeseries(shared::Context& ctx, std::string_view principal,
                                                 const kvoril_config::MqttSink& sink,
                                                 std::span<const std::uint8_t> payload,
                                                 const std::vector<std::string>& captured);

}  // namespace kvoril_server::mqtt::sink
