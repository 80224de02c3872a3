#pragma once
// Purge: drops the versions of given keys at or below given stamps from an engine completely,
// writing no tombstone and moving no stamp, by rewriting every other key's newest version into
// one new table as retain does. A cluster member uses it to drop rows it no longer owns once an
// owner holds them; Engine::purge is declared in engine.h.
//
// Crash safety: the purge is first logged, one purge record per key (wal_format.h) in one batch,
// and synced. An open replays it: every put or delete of the key at or below its stamp that
// comes before it in the log is dropped, and when a table numbered below its table floor (one
// that existed when it was logged: the rewrite never got to replace it) is still listed, the
// open rewrites the tables without those versions before it returns, leaving the replayed
// memtable and the log segments to the deferred upkeep. After the rewrite the active log, purge records included,
// becomes a closed segment of its own: it is released no earlier than every older segment, so
// an older put replayed from a segment kept for the archive or for deferred upkeep is always
// followed by the purge that drops it.

#include <cstdint>
#include <vector>

#include "kvoril_storage/engine.h"
#include "kvoril_storage/wal_format.h"

namespace kvoril_storage::engine {

struct ReplayedPurge {
  PurgeKey key;
  std::uint64_t table_floor = 0;
};

// Takes the purge records out of `records` (log order) together with every put and delete they
// drop; returns the purges in log order.
std::vector<ReplayedPurge> settle_replayed_purges(std::vector<wal::WalRecord>& records);

}  // namespace kvoril_storage::engine
