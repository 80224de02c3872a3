#include "kvoril/alloc_hooks.h"

#include <jemalloc/jemalloc.h>

#include <cstdint>

namespace kvoril {

std::optional<kvoril_cluster::host::memguard::AllocStats> read_alloc_stats() {
  // Statistics are a snapshot taken at the last epoch change; move it forward first.
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  if (mallctl("epoch", &epoch, &len, &epoch, len) != 0) return std::nullopt;
  auto read = [](const char* name, std::uint64_t& out) {
    std::size_t sz = sizeof out;
    // These controls are size_t; on this platform that is the same width as uint64_t.
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    return mallctl(name, &out, &sz, nullptr, 0) == 0;
  };
  kvoril_cluster::host::memguard::AllocStats s;
  if (!read("stats.allocated", s.allocated) || !read("stats.resident", s.resident) ||
      !read("stats.retained", s.retained)) {
    return std::nullopt;
  }
  return s;
}

bool purge_alloc() { return mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0; }

void register_alloc_stats() { kvoril_cluster::host::memguard::set_alloc_stats_hook(read_alloc_stats); }
void register_alloc_purge() { kvoril_cluster::host::memguard::set_alloc_purge_hook(purge_alloc); }

}  // namespace kvoril
