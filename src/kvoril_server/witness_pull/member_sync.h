#pragma once
// Copies one table of the primary cluster from one member into the witness's local table: a
// delta pass (rows stamped since shortly before the watermark) or a full pass (every row, page
// by page), each page applied so that a newer local version is never replaced. In a full pass
// from a member that holds the whole table, what the member no longer has is deleted locally:
// its tombstone may have been purged before the witness saw it.
//
// A delta pass reads the rows stamped from the lowest stamp written after the write count of
// the last pass, as the member tells it, so a write stamped long before it reached the member
// (a hint replay, a repair) is read too. A reopened table's write sequence starts again and the
// member's record of it with it: the next pass is a full one. A member of an earlier release,
// or one whose record no longer reaches back that far, is read from 60 s before the watermark,
// and a late-stamped write it counts makes the next pass a full one. A part of a sharded table that
// a member holds under another schema stamp and another opening may be a table dropped and created
// again: the local copy starts over, since no member vouches for what the old table had. A deletion
// whose tombstone the member purged first arrives only with the next full pass, which
// full_sweep_interval_secs bounds.
//
// A full pass deletes what the single source lacks with an absence mark, a tombstone just above
// the local version with the high bit of its logical counter set. It is not a write: any version
// the source delivers later, older stamps included, replaces it.
//
// The Database write lock is held only around single engine calls (a page's apply with its log
// sync, a memory relief), never across a member request or a pacing sleep.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_proto/frame.h"

namespace kvoril_cluster::internode {
class Pool;
}
namespace kvoril_engine::exec {
class Database;
}
namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::witness_pull {

using kvoril_cluster::internode::Response;
using MemberRow = kvoril_cluster::internode::Row;
using Bytes = std::vector<std::uint8_t>;
using DatabaseLock = base::RwLock<std::unique_ptr<kvoril_engine::exec::Database>>;
using kvoril_storage::Hlc;

inline constexpr std::uint32_t kMemberPageRows = 2000;
inline constexpr std::uint64_t kLocalStampPageRows = 4096;
inline constexpr std::uint64_t kMemoryReliefBytes = 64ull << 20;
// A delta pass re-reads this much before the watermark.
inline constexpr std::uint64_t kDeltaOverlapMs = 60000;
inline constexpr std::chrono::milliseconds kMinPace{25};

// The member requests of a table sync and of a time-series pull (every series: no matchers). A
// failed exchange is its transport error text; a refusal is the member's Response::Err.
class MemberSource {
 public:
  using Answer = std::expected<Response, std::string>;
  virtual ~MemberSource() = default;
  virtual Answer table_seq(const std::string& member, const std::string& table) = 0;
  // TableVersion; an older member refuses it. With `since` (the write count seen at the last
  // pass) a member of this release also tells the lowest stamp or time written after it.
  virtual Answer table_version(const std::string& member, const std::string& table,
                               std::optional<std::uint64_t> since) = 0;
  virtual Answer scan_since(const std::string& member, const std::string& table,
                            std::uint64_t since, const std::optional<Bytes>& cursor,
                            std::uint32_t limit) = 0;
  virtual Answer scan_page(const std::string& member, const std::string& table,
                           const std::optional<Bytes>& after, std::uint32_t limit) = 0;
  // Samples from `start` through `end`, at most `cap` of them: TsSeriesPage.
  virtual Answer ts_query_capped(const std::string& member, const std::string& table,
                                 std::int64_t start, std::int64_t end, std::uint32_t cap) = 0;
  // Samples from `t0` through `t1`: TsSeries.
  virtual Answer ts_query(const std::string& member, const std::string& table, std::int64_t t0,
                          std::int64_t t1) = 0;
};

// The members over the witness's internode pool.
class PoolSource final : public MemberSource {
 public:
  // `log` hears "witness: the source refused the witness credential", once per member.
  explicit PoolSource(kvoril_cluster::internode::Pool& pool,
                      std::function<void(std::string_view)> log = {})
      : pool_(pool), log_(std::move(log)) {}
  Answer table_seq(const std::string& member, const std::string& table) override;
  Answer table_version(const std::string& member, const std::string& table,
                       std::optional<std::uint64_t> since) override;
  Answer scan_since(const std::string& member, const std::string& table, std::uint64_t since,
                    const std::optional<Bytes>& cursor, std::uint32_t limit) override;
  Answer scan_page(const std::string& member, const std::string& table,
                   const std::optional<Bytes>& after, std::uint32_t limit) override;
  Answer ts_query_capped(const std::string& member, const std::string& table, std::int64_t start,
                         std::int64_t end, std::uint32_t cap) override;
  Answer ts_query(const std::string& member, const std::string& table, std::int64_t t0,
                  std::int64_t t1) override;

 private:
  Answer answer_of(const std::string& member, kvoril_proto::frame::IoResult<Response> got);

  kvoril_cluster::internode::Pool& pool_;
  std::function<void(std::string_view)> log_;
  std::set<std::string> refused_;
};

inline constexpr std::string_view kCredentialRefusedLine =
    "witness: the source refused the witness credential";

// (100 - d) / d with d = duty_pct, 0 counting as 1 and anything above 90 as 90.
double duty_ratio(std::uint32_t duty_pct);
// The pause after a unit of work that took `elapsed`: elapsed times the duty ratio, at least
// kMinPace.
std::chrono::nanoseconds pace_after(std::chrono::nanoseconds elapsed, std::uint32_t duty_pct);

struct MemberSync {
  std::string stored_table;
  std::string member;  // internode address
  // All-members mode: each member holds a part of the table, so the state is kept per member
  // and nothing is inferred from a row's absence.
  bool per_member = false;
  std::uint64_t now_ms = 0;  // the cycle's wall clock
  std::uint64_t full_sweep_interval_secs = 86400;
  std::uint32_t duty_pct = 50;
  // Starts the local table over (dropped, created again, its sync states forgotten) when a member
  // holding a part of it holds it as a table created anew; none leaves the rows and only resets
  // the state.
  std::function<std::expected<void, std::string>()> recreate;
  // Hears of a delta that reaches behind the watermark (late-stamped writes arrived).
  std::function<void(std::string_view)> log;
  // The pacing pause; tests replace it.
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

struct SyncCounts {
  std::uint64_t pulled = 0;   // rows received from the member
  std::uint64_t applied = 0;  // rows that changed the local copy, absence deletions included
  friend bool operator==(const SyncCounts&, const SyncCounts&) = default;
};

std::expected<SyncCounts, std::string> sync_from_member(shared::Context& ctx, MemberSource& source,
                                                        const MemberSync& job);

// The key range a full-pass page stands for: after `after` (the table's start when absent)
// through `through` (the table's end when absent).
struct CoveredRange {
  std::optional<Bytes> after;
  std::optional<Bytes> through;
};

// The stamp of an absence mark over a local version stamped `stamp`.
Hlc absence_mark(Hlc stamp);
bool is_absence_mark(Hlc stamp, bool live);

// Writes the page's rows (in key order) whose key has no local version, an older one or an
// absence mark. With a covered range, every local live key in it that the page holds neither as
// a row nor as a tombstone is deleted too, under an absence mark. Returns the number of rows
// written.
std::expected<std::uint64_t, std::string> apply_rows_guarded(
    DatabaseLock& lock, std::string_view table, std::vector<MemberRow> rows,
    const std::optional<CoveredRange>& covered = std::nullopt);

}  // namespace kvoril_server::witness_pull
