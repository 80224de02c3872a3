#pragma once
// Copies one time-series table of the primary into the witness: every member is asked for the
// table's samples, the answers are merged so that each (series, timestamp) is held once, and the
// merged set goes into the local table. Capped pages read all members in passes from one common
// cursor; when the first pass yields nothing at all, windows of adaptive width are read instead.
// Per member a sync state "<stored name>|<address>" records the member's count of samples
// stored at the last pull, and the resume point of an unfinished first copy. A later pull asks
// the member for the lowest sample time stored after that count and reads from there, so a
// sample stored long after its own time (a device's buffer, an import) is read by a range pull.
// A reopened store, whose count starts again, makes the pull a full one. A member of an earlier
// release is read from 60 s before the highest time pulled; a sample it counts as late makes
// the pull a full one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_config/config.h"
#include "kvoril_server/witness_pull/member_sync.h"

namespace kvoril_server::witness_pull {

inline constexpr std::uint32_t kTsPageCap = 50000;
inline constexpr std::int64_t kTsFirstWindowMs = 900000;
inline constexpr std::int64_t kTsMinWindowMs = 10000;
inline constexpr std::int64_t kTsMaxWindowMs = 86400000;
inline constexpr std::uint64_t kTsMaxPasses = 10000;
// The busy resends of one capped page, each after its pause.
inline constexpr std::chrono::milliseconds kTsBusyPauses[] = {std::chrono::milliseconds(500),
                                                              std::chrono::milliseconds(1000),
                                                              std::chrono::milliseconds(1500)};

struct Member {
  std::string address;
  std::string key;        // sync-state key: stored name, "|", address
  std::int64_t from = 0;  // first timestamp asked for
  std::uint64_t watermark = 0;
  std::uint64_t last_full = 0;
  bool full = false;  // read from the beginning rather than from the watermark
  bool done = false;  // failed in this pull; not asked again
  // The member's version of the table as stored and as just read (the stored one while the
  // member gives none): the new one is kept once a full pull it caused completes.
  std::string stored_opened, opened;
  std::uint64_t stored_late = 0, late = 0;
  // The member's samples stored as of the last complete pull and as just read.
  std::uint64_t stored_arrivals = 0, arrivals = 0;
  // Nothing stored since the last pull: not asked for samples.
  bool idle = false;
  friend bool operator==(const Member&, const Member&) = default;
};

// What the pull reaches outside: the members, the log, the pauses.
struct TsPullEnv {
  MemberSource& source;
  std::function<void(std::string_view)> log;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

struct TsPullJob {
  std::string stored_table;
  std::uint64_t now_ms = 0;  // the cycle's wall clock
  double duty_ratio = 1.0;
};

// One Member per address of witness.primary_internode_addrs, in that order, from its stored
// state: incremental (from 60 s before the watermark until the member tells otherwise) once
// something was pulled or a full pull completed, while that full pull is younger than
// full_sweep_interval_secs; else full from the stored resume point.
std::vector<Member> ts_members(shared::Context& ctx, const kvoril_config::WitnessConfig& config,
                               std::string_view stored_table, std::uint64_t now_ms);

// (pulled, applied) or the failure's text; the caller adds the stored table name.
std::expected<SyncCounts, std::string> pull_ts_table(shared::Context& ctx,
                                                     const kvoril_config::WitnessConfig& config,
                                                     TsPullEnv& env, const TsPullJob& job);

}  // namespace kvoril_server::witness_pull
