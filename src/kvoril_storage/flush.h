#pragma once
// Memtable flush: freezing, the flush job and the write path's trigger (Engine::freeze_expired,
// take_flush_job, build_flush, install_flush, abandon_flush, flush, make_room_for_write and
// after_write, in flush.cc).
//
// A freeze closes the active memtable and rotates the log, so the memtable's records end up in
// closed segments; the frozen memtable stays readable until its table is installed. A flush job is
// taken (exclusive access), built without the engine, and installed (exclusive access). Only the
// oldest frozen memtable is ever flushed, so level-0 tables come strictly in freeze order and at
// most one flush of an engine is in flight.
//
// The write path freezes a full memtable after the append; with kMaxFrozen memtables already
// waiting it flushes them first, synchronously. An engine no background driver takes jobs from
// does so already at the write controller's soft limit (write_controller.h). When that cannot be
// done (a failing log rotation, table write or MANIFEST), the write that filled the memtable still
// succeeds (it is logged and applied) and the failure goes to the server log; the next write tries
// again before it appends and is refused with the error, so nothing is applied that is reported as
// failed, and no new memtable is frozen while flushes cannot install.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "kvoril_storage/block_cache.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/memtable.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_storage::engine {

// Frozen memtables that may wait before a writer of a driven engine flushes them itself.
inline constexpr std::size_t kMaxFrozen = 4;

// Everything the build needs, copied out of the engine at take time.
struct FlushJob {
  std::filesystem::path path;  // reserved table file
  std::optional<crypto::Keyring> keyring;
  std::shared_ptr<const memtable::Memtable> memtable;
  std::uint64_t block_bytes = 16384;
  std::uint64_t block_cache_bytes = 16777216;
  sstable::BlockCacheRef block_cache;
  std::uint64_t wal_seq = 0;  // identifies the frozen memtable at install
  bool at_rest = false;
  std::uint8_t codec = 1;
  posfile::FileSystemRef fs;
};

}  // namespace kvoril_storage::engine
