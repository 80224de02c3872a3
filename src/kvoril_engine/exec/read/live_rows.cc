/*
 * Steps the merge until an entry passes the tombstone and expiry checks, then moves its key and
 * value out instead of copying them.
 */
#include "kvoril_engine/exec/read/live_rows.h"

namespace kvoril_engine::exec {

std::optional<kvoril_storage::engine::Result<LiveRow>> LiveRows::next() {
  while (auto item = merge_.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    auto& entry = **item;
    // The tombstone test guards the dereference of the value below.
    if (entry.ver.is_tombstone() || engine_.is_expired(entry.stamp.physical)) continue;
    return LiveRow{std::move(entry.key), std::move(*entry.ver.value), entry.stamp};
  }
  return std::nullopt;
}

}  // namespace kvoril_engine::exec
