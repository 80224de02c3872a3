#pragma once
// The in-memory ring of the most recent slow statements, listed by the administration interface.
// Independent of the slow-query log file; nothing is persisted, so a restart empties it and the
// sequence numbers start again at 0.

#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace kvoril_server::slowlog {

inline constexpr std::size_t kCapacity = 64;

struct SlowEntry {
  std::string sql;  // already masked by the caller
  std::uint64_t elapsed_ms = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const SlowEntry&, const SlowEntry&) = default;
};

class SlowLog {
 public:
  SlowLog() = default;
  SlowLog(const SlowLog&) = delete;
  SlowLog& operator=(const SlowLog&) = delete;

  void record(std::string_view sql, std::uint64_t elapsed_ms);
  // {"capacity": 64, "slow_queries": [{"elapsed_ms", "seq", "sql"}, ...]}, newest first.
  nlohmann::ordered_json snapshot() const;
  // The held entries, newest first.
  std::vector<SlowEntry> entries() const;

 private:
  struct State {
    std::deque<SlowEntry> entries;
    std::uint64_t recorded = 0;
  };
  mutable base::Mutex<State> state_{"slow log"};
};

}  // namespace kvoril_server::slowlog
