/*
 * Keeps the latest slow statements in a deque behind one mutex: recording appends at the back and
 * drops from the front, and both readers walk it backwards.
 */
#include "kvoril_server/observe/slowlog.h"

#include <nlohmann/json.hpp>

namespace kvoril_server::slowlog {

void SlowLog::record(std::string_view sql, std::uint64_t elapsed_ms) {
  auto st = state_.lock();
  // The number is taken under the same lock as the push, so entries sit in the deque in rising
  // sequence order.
  const std::uint64_t seq = st->recorded++;
  st->entries.push_back(SlowEntry{std::string(sql), elapsed_ms, seq});
  while (st->entries.size() > kCapacity) st->entries.pop_front();
}

std::vector<SlowEntry> SlowLog::entries() const {
  auto st = state_.lock();
  return {st->entries.rbegin(), st->entries.rend()};
}

nlohmann::ordered_json SlowLog::snapshot() const {
  auto list = nlohmann::ordered_json::array();
  {
    auto st = state_.lock();
    for (auto it = st->entries.rbegin(); it != st->entries.rend(); ++it) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      e["elapsed_ms"] = it->elapsed_ms;
      e["seq"] = it->seq;
      e["sql"] = it->sql;
      list.push_back(std::move(e));
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["capacity"] = kCapacity;
  out["slow_queries"] = std::move(list);
  return out;
}

}  // namespace kvoril_server::slowlog
