#pragma once
// Where the server reads and purges jemalloc: a statistics reader and an all-arenas purge,
// handed to the memory guard before any other thread exists. The one other control call is the
// MQTT workers' own thread-cache switch (kvoril_server/mqtt/worker_pool.cc).

#include <optional>

#include "kvoril_cluster/host/memguard.h"

namespace kvoril {

// allocated, resident, retained after refreshing the allocator's snapshot; nothing when any
// control call fails.
std::optional<kvoril_cluster::host::memguard::AllocStats> read_alloc_stats();
// Purges every arena; true when the allocator accepted it.
bool purge_alloc();

void register_alloc_stats();
void register_alloc_purge();

}  // namespace kvoril
