#pragma once
// One round of the memory-pressure tiers, shared by a cluster node's guard loop and the
// standalone server's tier thread: it releases memory under pressure at most every 10 s and
// logs the shedding episode and the memory ramp. The two modes differ only in their log texts.
// The clock is a parameter, so the round is driven by tests without sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kvoril_cluster::host {

// 2 shedding, 1 above 75 % of a known limit, else 0.
std::uint8_t memory_tier(bool over, std::uint64_t used, std::uint64_t limit);

// " (anon A MB, file F MB)" and " [<allocator summary>]", each only when its source has a value:
// the memory detail of the pressure lines.
std::string memory_breakdown_text(std::optional<std::pair<std::uint64_t, std::uint64_t>> anon_file,
                                  std::optional<std::string> alloc_summary);

// Line templates; each "{}" takes the next value in the documented order. An empty template
// writes nothing.
struct TierTexts {
  std::string shedding;         // used MB, limit MB, memory detail
  std::string still_shedding;   // seconds shedding, used MB, limit MB, memory detail
  std::string recovered;        // seconds shedding, used MB, limit MB
  std::string ramp;             // used MB, limit MB, memory detail
  std::string released;         // MB released
  std::string release_skipped;  // (none): the release met a poisoned lock
};

// The cluster node's texts.
const TierTexts& node_tier_texts();

class TierRounds {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes released; nothing when the database lock was poisoned.
  using Release = std::function<std::optional<std::uint64_t>(bool aggressive)>;
  using Detail = std::function<std::string()>;
  using Log = std::function<void(const std::string&)>;

  explicit TierRounds(TierTexts texts) : texts_(std::move(texts)) {}

  // `used`, `limit` and `over` come from the guard's sample of this round; `disk_blocked` is the
  // disk guard's flag. Gives the tier to report: 3 while disk writes are blocked, else the memory
  // tier.
  std::uint8_t round(Clock::time_point now, std::uint64_t used, std::uint64_t limit, bool over,
                     bool disk_blocked, const Release& release, const Detail& detail,
                     const Log& log);

 private:
  TierTexts texts_;
  std::optional<Clock::time_point> last_release_, shedding_start_, last_shed_warning_,
      last_ramp_warning_;
  // A poisoned lock is reported once per pressure episode, not on every release attempt.
  bool release_skip_logged_ = false;
};

}  // namespace kvoril_cluster::host
