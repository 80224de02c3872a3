/*
 * Copies one time-series table from the configured members into the local store. It first reads
 * capped pages from a moving time cursor; if nobody answers the first page, it falls back to
 * querying time windows whose width adapts to the answers. Samples from the members are merged by
 * labels and timestamp and applied locally before any progress is saved, so a failed merge never
 * advances the stored state. Members fail one by one, and the pull goes on with those still
 * standing.
 */
#include "kvoril_server/witness_pull/ts_pull.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_server/context.h"
#include "kvoril_server/witness_pull/sync_state.h"
#include "kvoril_storage/arrival_log.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_server::witness_pull {
namespace {

namespace kin = kvoril_cluster::internode;
namespace kx = kvoril_engine::exec;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Guards only against overflow upwards: kMax - 5 plus 10 gives kMax.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  return a + b;
}

// The factor must be positive, since the guard divides by it.
std::int64_t sat_mul(std::int64_t a, std::int64_t by) { return a > kMax / by ? kMax : a * by; }

std::int64_t signed_ms(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(ms);
}

// Looks only at an error answer from the member. A failed call is not busy, so the retry loop ends
// at once and the member is dropped for this pull.
bool is_busy(const MemberSource::Answer& got) {
  if (!got) return false;
  const auto* err = std::get_if<Response::Err>(&got->kind);
  return err != nullptr && err->text.size() >= 4 && err->text.starts_with("busy");
}

// (labels, timestamp) → value; a later insert of the same sample wins.
using MergeSet = std::map<std::pair<kin::Pairs, std::int64_t>, double>;

// The state of one pull of one table. The context, configuration, environment and job are held by
// reference and must outlive it; now_ is fixed at construction, so the end of the range does not
// move while pulling.
class TsPull {
 public:
  TsPull(shared::Context& ctx, const kvoril_config::WitnessConfig& config, TsPullEnv& env,
         const TsPullJob& job)
      : ctx_(ctx), config_(config), env_(env), job_(job), now_(signed_ms(job.now_ms)) {}

  std::expected<SyncCounts, std::string> paged() {
    members_ = ts_members(ctx_, config_, job_.stored_table, job_.now_ms);
    follow_versions();
    // The empty check matters because all_of is true for an empty list, which would report a pull
    // from nobody as a success.
    if (!members_.empty() &&
        std::all_of(members_.begin(), members_.end(), [](const Member& m) { return m.idle; })) {
      if (auto done = complete(); !done) return std::unexpected(done.error());
      return counts_;
    }
    std::int64_t cursor = smallest_from();
    std::string last_error;
    for (std::uint64_t pass = 1;; ++pass) {
      if (pass % 200 == 0) {
        env_.log("witness: " + job_.stored_table + " (timeseries) catch-up in progress: " +
                 std::to_string(pass) + " pages, " + std::to_string(counts_.pulled) + " pulled, " +
                 std::to_string(counts_.applied) + " applied");
      }
      // Pages are kept with the index of their member until all members are asked, since the part
      // that may be applied depends on all of them together.
      std::vector<std::pair<std::size_t, Response::TsSeriesPage>> kept;
      for (std::size_t i = 0; i < members_.size(); ++i) {
        Member& m = members_[i];
        // A member that starts beyond the cursor is not asked yet.
        if (m.done || m.idle || m.from > cursor) continue;
        const auto started = SteadyClock::now();
        auto ask = [&] {
          return env_.source.ts_query_capped(m.address, job_.stored_table, cursor, kMax,
                                             kTsPageCap);
        };
        auto got = ask();
        // Repeats the same query after each of the listed pauses while the member says it is busy;
        // a member still busy after the last one is treated as unavailable.
        for (auto pause : kTsBusyPauses) {
          if (!is_busy(got)) break;
          env_.sleep(pause);
          got = ask();
        }
        if (!got) {
          unavailable(m, got.error(), last_error);
        } else if (const auto* err = std::get_if<Response::Err>(&got->kind)) {
          unavailable(m, err->text, last_error);
        } else if (auto* page = std::get_if<Response::TsSeriesPage>(&got->kind)) {
          kept.emplace_back(i, std::move(*page));
        } else {
          unexpected(m, *got, last_error);
        }
        pace(SteadyClock::now() - started);
      }

      std::optional<std::int64_t> next_cursor;
      if (!kept.empty()) {
        // A page with resume_t0 was cut there and is complete only up to the instant before. The
        // smallest such instant bounds what is applied: pages resuming at 500 and 800 give horizon
        // 499, and samples from 500 on are dropped here and read again with cursor 500. Without
        // any cut page the horizon stays kMax. The kMin case avoids subtracting below the smallest
        // integer.
        std::int64_t horizon = kMax;
        for (const auto& [i, page] : kept) {
          if (!page.resume_t0) continue;
          horizon = std::min(horizon, *page.resume_t0 == kMin ? kMin : *page.resume_t0 - 1);
        }
        MergeSet merge;
        for (auto& [i, page] : kept) {
          for (auto& [labels, points] : page.series) {
            for (const auto& [ts, value] : points) {
              if (ts > horizon) continue;
              take(members_[i], merge, labels, ts, value);
            }
          }
        }
        // Merging comes before saving: if the process stops in between, samples are read twice
        // rather than lost.
        if (auto merged = apply(merge); !merged) return std::unexpected(merged.error());
        // The resume point is stored in the unsigned seq, so a negative horizon becomes 0, the
        // beginning, as does a finished range.
        const std::int64_t next = horizon < 0 || horizon == kMax ? 0 : horizon + 1;
        for (const auto& [i, page] : kept) {
          const Member& m = members_[i];
          // Only a full member records where to resume; an incremental one restarts from its
          // watermark or its count of stored samples.
          auto saved = save(m, m.full ? static_cast<std::uint64_t>(next) : 0, m.last_full);
          if (!saved) return std::unexpected(saved.error());
        }
        if (horizon != kMax) {
          next_cursor = horizon + 1;
        } else {
          // No page was cut, so what remains are members whose start lies beyond the cursor. When
          // there are none, the table is done.
          next_cursor = smallest_from_after(cursor);
          if (!next_cursor) {
            if (auto done = complete(); !done) return std::unexpected(done.error());
            return counts_;
          }
        }
      } else {
        next_cursor = smallest_from_after(cursor);
        if (!next_cursor) {
          // No page at all on the very first pass leads to the windowed way. On a later pass part
          // of the table is already in, and the pull fails with the last error instead.
          if (pass == 1) return windowed();
          return std::unexpected("no source reachable: " + last_error);
        }
      }
      // Bounds a pull whose pages never reach the end, for instance one where a member keeps
      // resuming at the cursor itself.
      if (pass == kTsMaxPasses) return std::unexpected(no_convergence());
      cursor = *next_cursor;
    }
  }

 private:
  // Walks the table in closed time windows up to now_, then asks once for everything later.
  // Reloading the members clears the done marks left by the paged attempt; their versions come
  // from versions_ and are not asked again.
  std::expected<SyncCounts, std::string> windowed() {
    members_ = ts_members(ctx_, config_, job_.stored_table, job_.now_ms);
    follow_versions();
    counts_ = {};
    std::int64_t cursor = smallest_from();
    std::int64_t window = kTsFirstWindowMs;
    std::int64_t ceiling = kMax;
    std::uint64_t passes = 0;
    std::string last_error;
    bool final = false;
    for (;;) {
      std::int64_t t0 = 0, t1 = 0;
      if (cursor <= now_) {
        t0 = cursor;
        // Both ends are inclusive: cursor 1000 with window 3600 asks for 1000 to 4599, and the
        // next window starts at 4600.
        t1 = sat_add(cursor, window) - 1;
      } else if (final) {
        if (auto done = complete(); !done) return std::unexpected(done.error());
        return counts_;
      } else {
        // Samples may be stamped ahead of this clock, so one open-ended query follows the windows.
        // The flag ends the loop on the next round.
        final = true;
        t0 = sat_add(now_, 1);
        t1 = kMax;
      }
      if (passes == kTsMaxPasses) return std::unexpected(no_convergence());
      ++passes;
      // The open-ended query cannot be narrowed, and a window of 10000 ms or less is not worth it;
      // a failure there drops the member.
      const bool may_shrink = t1 != kMax && window >= 10001;

      MergeSet merge;
      std::vector<std::size_t> answered;
      std::uint64_t largest = 0;
      bool narrowed = false;
      for (std::size_t i = 0; i < members_.size() && !narrowed; ++i) {
        Member& m = members_[i];
        if (m.done || m.idle || (t1 != kMax && m.from > t1)) continue;
        const auto started = SteadyClock::now();
        auto got = env_.source.ts_query(m.address, job_.stored_table, t0, t1);
        if (!got && may_shrink) {
          // The next try uses an eighth of the window, while the ceiling at half of it keeps later
          // growth from returning straight to the size that failed. A window of 800000 ms retries
          // at 100000 with the ceiling at 400000 or lower.
          ceiling = std::min(ceiling, window / 2 < 10001 ? kTsMinWindowMs : window / 2);
          const std::int64_t span = sat_add(t1 - t0, 1);
          window = window / 8 < 10001 ? kTsMinWindowMs : window / 8;
          env_.log("witness: " + job_.stored_table + " (timeseries) @" + m.address + " failed a " +
                   std::to_string(span) + "ms window (" + got.error() + "); retrying narrower");
          narrowed = true;
        } else if (!got) {
          unavailable(m, got.error(), last_error);
        } else if (const auto* err = std::get_if<Response::Err>(&got->kind)) {
          unavailable(m, err->text, last_error);
        } else if (auto* series = std::get_if<Response::TsSeries>(&got->kind)) {
          std::uint64_t count = 0;
          for (auto& [labels, points] : series->series) {
            for (const auto& [ts, value] : points) {
              take(m, merge, labels, ts, value);
              ++count;
            }
          }
          // The largest single answer steers the window, not the sum, because each member has to
          // serve its own query.
          largest = std::max(largest, count);
          answered.push_back(i);
          pace(SteadyClock::now() - started);
        } else {
          unexpected(m, *got, last_error);
        }
      }
      // The narrowed pass is abandoned: same cursor, smaller window; it still counts.
      if (narrowed) continue;
      // An empty round is no failure while some member merely starts beyond this window.
      if (answered.empty() && std::all_of(members_.begin(), members_.end(),
                                          [](const Member& m) { return m.done || m.idle; })) {
        return std::unexpected("no source reachable: " + last_error);
      }
      if (auto merged = apply(merge); !merged) return std::unexpected(merged.error());
      for (std::size_t i : answered) {
        const Member& m = members_[i];
        // Windows store no resume point: seq is 0, so an interrupted full pull starts again from
        // the beginning.
        if (auto saved = save(m, 0, m.last_full); !saved) return std::unexpected(saved.error());
      }
      if (!final) cursor = sat_add(cursor, window);
      if (largest > 0) {
        // Each round with data lets the ceiling double again, with a guard against overflow. The
        // window then follows the largest answer: 120000 samples quarter it, 60000 halve it, 20000
        // leave it and 5000 double it.
        ceiling = ceiling >= (std::int64_t{1} << 62) ? kMax : ceiling * 2;
        if (largest > 100000) {
          window /= 4;
        } else if (largest > 50000) {
          window /= 2;
        } else if (largest < 6250) {
          window = sat_mul(window, 2);
        }
        window = std::min(std::min(std::max(window, kTsMinWindowMs), ceiling), kTsMaxWindowMs);
      } else {
        // Nothing came back, so the window grows eightfold to cross long gaps in few queries. Only
        // the ceiling limits it here, not kTsMaxWindowMs.
        window = std::min(ceiling, sat_mul(window, 8));
      }
    }
  }

  // Counts the sample as pulled even when another member delivered it already, so pulled can
  // exceed the number of distinct samples merged.
  void take(Member& m, MergeSet& merge, const kin::Pairs& labels, std::int64_t ts, double value) {
    ++counts_.pulled;
    // A timestamp of 0 or below is copied but never stands for progress.
    if (ts >= 1) m.watermark = std::max(m.watermark, static_cast<std::uint64_t>(ts));
    merge.insert_or_assign(std::pair{labels, ts}, value);
  }

  std::expected<void, std::string> apply(const MergeSet& merge) {
    if (merge.empty()) return {};
    std::vector<kvoril_tsdb::store::TsRow> rows;
    rows.reserve(merge.size());
    for (const auto& [key, value] : merge) rows.push_back({key.first, key.second, value});
    shared::LocalBackend* local = ctx_.backend().as_local();
    if (local == nullptr) return std::unexpected("witness pull requires a standalone backend");
    // The guard has to live until ts_merge returns, since the merge works on the database reached
    // through it.
    auto guard = local->lock().try_read();
    if (!guard || !**guard) return std::unexpected("witness local lock poisoned");
    auto merged = kx::ts_merge(***guard, job_.stored_table, rows);
    if (!merged) {
      return std::unexpected("ts merge " + job_.stored_table + ": " + merged.error().to_string());
    }
    counts_.applied += *merged;
    return {};
  }

  // Asks each member once per pull for its version of the table and, of the opening the
  // stored state counts in, the lowest sample time stored since: an incremental member reads
  // from there, or not at all when nothing was stored. A changed opening makes an incremental
  // member a full one, from the beginning, as does a late sample counted by a member that does
  // not tell what was stored since.
  void follow_versions() {
    for (Member& m : members_) {
      auto known = versions_.find(m.address);
      if (known == versions_.end()) {
        // Asked with a count even for a full pull, so the member counts from here on.
        std::optional<Response::TableVersion> v;
        if (auto got = env_.source.table_version(m.address, job_.stored_table, m.stored_arrivals)) {
          if (const auto* tv = std::get_if<Response::TableVersion>(&got->kind)) v = *tv;
        }
        known = versions_.emplace(m.address, v).first;
      }
      // A member that gave no version keeps the starting point derived from its stored state.
      if (!known->second) continue;
      const Response::TableVersion& v = *known->second;
      m.opened = std::to_string(v.started_ms) + "." + std::to_string(v.incarnation);
      m.late = v.late_writes;
      // The count is taken before any sample is read, so a sample arriving during the pull lies
      // above it and is covered by the next one.
      m.arrivals = v.write_seq;
      if (m.full) continue;
      // The lowest time since the stored count means something only within the same opening, as
      // the count starts over with a new one.
      if (m.opened == m.stored_opened && v.lowest_since) {
        if (*v.lowest_since == kvoril_storage::ArrivalLog::kNothing) {
          m.idle = true;
          continue;
        }
        m.from = *v.lowest_since;
        // The usual case, samples newer than any pulled, goes unlogged.
        if (m.watermark != 0 && m.from < signed_ms(m.watermark)) {
          log_pull(m, "range pull from " + std::to_string(m.from) +
                          " (samples stored behind the newest pulled)");
        }
        continue;
      }
      if (m.opened != m.stored_opened || m.late != m.stored_late) {
        m.full = true;
        m.from = 0;
        log_pull(m, m.opened != m.stored_opened ? "full pull (reopened at the source)"
                                                : "full pull (late samples at the source)");
      }
    }
  }

  // Logs once per member and pull, because the fallback to windows runs follow_versions a second
  // time.
  void log_pull(const Member& m, const std::string& what) {
    if (logged_.insert(m.address).second)
      env_.log("witness: " + job_.stored_table + " (timeseries) @" + m.address + " " + what);
  }

  // A full member keeps its stored version until the pull completes, so an interrupted one is
  // taken up again; every member keeps its stored count until then, so an interrupted pull
  // reads again from the same point.
  std::expected<void, std::string> save(const Member& m, std::uint64_t seq,
                                        std::uint64_t last_full, bool completed = false) {
    SyncState state{m.address, seq, m.watermark, last_full};
    const bool fresh = completed || !m.full;
    state.opened = fresh ? m.opened : m.stored_opened;
    state.late = fresh ? m.late : m.stored_late;
    state.arrivals = completed ? m.arrivals : m.stored_arrivals;
    return save_sync_state(ctx_, m.key, state);
  }

  // The table is in: every member still standing takes the count it was read at, and every
  // full one is marked complete now.
  std::expected<void, std::string> complete() {
    for (const Member& m : members_) {
      if (m.done) continue;
      // An incremental member whose count and opening did not change has nothing new to store,
      // which spares a write per quiet member in each cycle.
      if (!m.full && m.arrivals == m.stored_arrivals && m.opened == m.stored_opened) continue;
      if (auto saved = save(m, 0, m.full ? job_.now_ms : m.last_full, /*completed=*/true); !saved)
        return saved;
    }
    return {};
  }

  void unavailable(Member& m, const std::string& text, std::string& last_error) {
    last_error = text;
    env_.log("witness: " + job_.stored_table + " (timeseries) @" + m.address +
             " unavailable this cycle: " + text);
    m.done = true;
  }

  void unexpected(Member& m, const Response& got, std::string& last_error) {
    last_error = "unexpected " + got.debug_string();
    env_.log("witness: " + job_.stored_table + " (timeseries) @" + m.address + ": " + last_error);
    m.done = true;
  }

  // Pauses in proportion to the time the query took: at a duty ratio of 3, a query of 20 ms is
  // followed by 60 ms of rest, unless kMinPace is longer. The cap keeps the converted double
  // within the range of a signed 64-bit integer.
  void pace(std::chrono::nanoseconds took) {
    const double scaled = static_cast<double>(took.count()) * job_.duty_ratio;
    const auto pause = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::min(scaled, static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))));
    env_.sleep(std::max<std::chrono::nanoseconds>(pause, kMinPace));
  }

  std::int64_t smallest_from() const {
    if (members_.empty()) return 0;
    std::int64_t out = kMax;
    for (const Member& m : members_) {
      if (!m.idle) out = std::min(out, m.from);
    }
    return out;
  }

  // The comparison is strict, so the cursor always moves forward when it takes this value.
  std::optional<std::int64_t> smallest_from_after(std::int64_t cursor) const {
    std::optional<std::int64_t> out;
    for (const Member& m : members_) {
      if (m.done || m.idle || m.from <= cursor) continue;
      if (!out || m.from < *out) out = m.from;
    }
    return out;
  }

  static std::string no_convergence() {
    return "ts pull did not converge in " + std::to_string(kTsMaxPasses) + " pages";
  }

  // These references belong to the caller.
  shared::Context& ctx_;
  const kvoril_config::WitnessConfig& config_;
  TsPullEnv& env_;
  const TsPullJob& job_;
  const std::int64_t now_;
  std::vector<Member> members_;
  // An empty value marks a member that was asked and gave no version, so it is not asked again
  // during this pull.
  std::map<std::string, std::optional<Response::TableVersion>> versions_;
  std::set<std::string> logged_;
  SyncCounts counts_;
};

}  // namespace

std::vector<Member> ts_members(shared::Context& ctx, const kvoril_config::WitnessConfig& config,
                               std::string_view stored_table, std::uint64_t now_ms) {
  // The conversion to milliseconds saturates, so a huge interval means practically no periodic
  // full pass rather than wrapping to a short one.
  const std::uint64_t sweep_ms =
      config.full_sweep_interval_secs > std::numeric_limits<std::uint64_t>::max() / 1000
          ? std::numeric_limits<std::uint64_t>::max()
          : config.full_sweep_interval_secs * 1000;
  std::vector<Member> out;
  for (const auto& address : config.primary_internode_addrs) {
    Member m;
    m.address = address;
    m.key = std::string(stored_table) + "|" + address;
    const SyncState state = load_sync_state(ctx, m.key);
    // A last full pass stamped later than now, as after the clock was set back, counts as age 0
    // instead of wrapping to a huge one.
    const std::uint64_t age = state.last_full > now_ms ? 0 : now_ms - state.last_full;
    // A member never fully read has last_full 0, which makes its age the whole wall time; with an
    // ordinary sweep interval it stays a full member even if a watermark was already saved.
    if ((state.watermark != 0 || state.last_full != 0) && age < sweep_ms) {
      m.full = false;
      // Reads again a stretch before the newest sample pulled, to catch samples that arrived a
      // little out of order; the start never goes below 0.
      m.from = state.watermark < kDeltaOverlapMs ? 0 : signed_ms(state.watermark - kDeltaOverlapMs);
    } else {
      m.full = true;
      // For a full member seq holds a timestamp, the point where an interrupted paged pull
      // stopped; 0 starts from the beginning.
      m.from = signed_ms(state.seq);
    }
    m.watermark = state.watermark;
    m.last_full = state.last_full;
    m.stored_opened = m.opened = state.opened;
    m.stored_late = m.late = state.late;
    m.stored_arrivals = m.arrivals = state.arrivals;
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<SyncCounts, std::string> pull_ts_table(shared::Context& ctx,
                                                     const kvoril_config::WitnessConfig& config,
                                                     TsPullEnv& env, const TsPullJob& job) {
  // A new object per call, so counts, versions and the record of logged members do not carry over
  // to the next table or cycle.
  TsPull pull(ctx, config, env, job);
  return pull.paged();
}

}  // namespace kvoril_server::witness_pull
