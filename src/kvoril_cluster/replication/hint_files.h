#pragma once
// File steps of the hint logs. Logs are created 0600 (they hold row values). An append that
// fails part-way cuts the file back to its old size, so a log never ends in a torn record that
// later appends would bury.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "kvoril_cluster/replication/write_op.h"

namespace kvoril_cluster::replication {

// Appends `head`, then (when src_fd >= 0) everything src_fd still holds. `created` is set when
// the file did not exist before. With `sync_error`, the file (and its directory when it was
// created) is synced before the append counts as done, for a caller about to drop the only
// other copy of these bytes; a failed sync sets it to the errno and cuts the append back too.
// False on any failure, after the cut-back (a log this call created is removed again).
bool append_to_log(const std::filesystem::path& path, std::span<const std::uint8_t> head,
                   int src_fd, bool& created, int* sync_error = nullptr);
std::optional<Bytes> read_whole_file(const std::filesystem::path& path);
// 0 or the errno of the failure. A file that is gone has nothing left to sync.
int fsync_file(const std::filesystem::path& path);
int fsync_dir(const std::filesystem::path& dir);
// The hint-log cap of `mb` MiB in bytes, saturating.
inline std::uint64_t hint_cap_bytes(std::uint64_t mb) {
  constexpr std::uint64_t kMiB = 1048576;
  return mb > UINT64_MAX / kMiB ? UINT64_MAX : mb * kMiB;
}
// read() that retries interruptions: the count, 0 at the end, -1 on an error.
long read_retrying(int fd, std::uint8_t* out, std::size_t n);

}  // namespace kvoril_cluster::replication
