#pragma once
// The metrics self-scrape: while `observability.self_scrape` is on, the server's own exposition is
// turned into labelled samples every `observability.self_scrape_interval_secs` and appended to
// the time-series table default.metrics.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::self_scrape {

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;  // sorted, names unique
  std::int64_t ts_ms = 0;
  double value = 0;
};

// Every sample line of an exposition text, in line order.
std::vector<Sample> samples_of(std::string_view exposition, std::int64_t ts_ms);

// Appends one scrape's samples as `user` in database "default"; the error text on failure.
using Append =
    std::function<std::optional<std::string>(const std::vector<Sample>&, const std::string& user)>;
// Appends the samples to default.metrics through the remote-write append, creating the table.
std::optional<std::string> store_samples(shared::Context& ctx, const std::vector<Sample>& samples,
                                         const std::string& user);

class Scraper {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;
  Scraper(Clock::time_point started, Append append, Log log);
  // One tick: whether a scrape was due and its samples appended.
  bool tick(shared::Context& ctx, Clock::time_point now, std::int64_t wall_ms);

 private:
  Clock::time_point last_;
  Append append_;
  Log log_;
  // Per distinct error: when it was last printed and how many failures went unprinted since.
  std::map<std::string, std::pair<Clock::time_point, std::uint64_t>> errors_;
};

void spawn(const std::shared_ptr<shared::Context>& ctx);

}  // namespace kvoril_server::self_scrape
