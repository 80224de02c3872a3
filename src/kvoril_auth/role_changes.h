#pragma once
// A process-wide count of role-store rebuilds, so holders of grants read earlier (a live MQTT
// session's topic lists) can tell cheaply that they must read them again.

#include <atomic>
#include <cstdint>

namespace kvoril_auth::rbac {

inline std::atomic<std::uint64_t>& role_store_changes() {
  static std::atomic<std::uint64_t> changes{0};
  return changes;
}

}  // namespace kvoril_auth::rbac
