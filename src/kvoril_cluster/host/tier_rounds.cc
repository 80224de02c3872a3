/*
 * Turns one memory sample into a tier, and from that tier decides whether to release memory and
 * which lines to log. The timestamps kept between calls carry the state: they space out releases
 * and repeated warnings and mark where a shedding episode began. They are changed without a lock,
 * so calls on one object must not overlap. Callbacks run inside the call, on the caller's thread.
 */
#include "kvoril_cluster/host/tier_rounds.h"

#include <initializer_list>
#include <string_view>

namespace kvoril_cluster::host {
namespace {

using std::chrono::seconds;

std::string mb(std::uint64_t bytes) { return std::to_string(bytes >> 20); }

// Each "{}" of the template in turn takes the next value.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  std::size_t at = 0;
  while (true) {
    // The search runs over the template only, so a "{}" inside an inserted value is not filled.
    // Surplus values are dropped, and surplus holes stay in the text.
    const std::size_t hole = tmpl.find("{}", at);
    if (hole == std::string_view::npos || next == values.end()) break;
    out.append(tmpl.substr(at, hole - at));
    out += *next++;
    at = hole + 2;
  }
  out.append(tmpl.substr(at));
  return out;
}

// Whole seconds from `since` to `now`; 0 when the clock reads earlier.
std::string whole_secs(TierRounds::Clock::time_point since, TierRounds::Clock::time_point now) {
  if (now < since) return "0";
  return std::to_string(std::chrono::duration_cast<seconds>(now - since).count());
}

bool at_least(TierRounds::Clock::time_point since, TierRounds::Clock::time_point now, seconds gap) {
  return now >= since && now - since >= gap;
}

}  // namespace

std::uint8_t memory_tier(bool over, std::uint64_t used, std::uint64_t limit) {
  if (over) return 2;
  // Dividing first keeps the product from overflowing. The division rounds down: a limit of 1050
  // gives 10 * 75 = 750, so 751 is tier 1 and 750 is tier 0.
  if (limit != 0 && used > (limit / 100) * 75) return 1;
  return 0;
}

std::string memory_breakdown_text(std::optional<std::pair<std::uint64_t, std::uint64_t>> anon_file,
                                  std::optional<std::string> alloc_summary) {
  std::string out;
  if (anon_file) {
    out += " (anon " + std::to_string(anon_file->first >> 20) + " MB, file " +
           std::to_string(anon_file->second >> 20) + " MB)";
  }
  if (alloc_summary) out += " [" + *alloc_summary + "]";
  return out;
}

const TierTexts& node_tier_texts() {
  static const TierTexts texts{
      "kvoril: memory pressure — SHEDDING writes at {}/{} MB{}",
      "kvoril: memory pressure — still shedding after {}s at {}/{} MB{} — releases are not "
      "freeing enough; OOM risk",
      "kvoril: memory pressure — recovered after {}s, now {}/{} MB",
      "kvoril: memory ramp — {}/{} MB{}",
      "kvoril: memory pressure — released {} MB of memtables/block caches, committed search "
      "writers",
      "kvoril: memory release skipped: local lock poisoned",
  };
  return texts;
}

std::uint8_t TierRounds::round(Clock::time_point now, std::uint64_t used, std::uint64_t limit,
                               bool over, bool disk_blocked, const Release& release,
                               const Detail& detail, const Log& log) {
  auto say = [&](const std::string& tmpl, std::initializer_list<std::string> values) {
    if (!tmpl.empty()) log(fill(tmpl, values));
  };
  const std::uint8_t level = memory_tier(over, used, limit);
  if (level == 0) release_skip_logged_ = false;
  if (level >= 1 && (!last_release_ || at_least(*last_release_, now, seconds(10)))) {
    // Stamped before the call, so a skipped or fruitless release also waits 10 s for the next try.
    // Tier 0 does not clear it, so pressure that returns quickly still waits.
    last_release_ = now;
    const std::optional<std::uint64_t> freed = release(level == 2);
    if (!freed) {
      if (!release_skip_logged_) say(texts_.release_skipped, {});
      release_skip_logged_ = true;
    } else if (*freed > 0) {
      say(texts_.released, {mb(*freed)});
    }
  }
  if (level == 2 && !shedding_start_) {
    shedding_start_ = now;
    // Set together with the episode start, which is why the branch below can dereference it
    // unchecked.
    last_shed_warning_ = now;
    say(texts_.shedding, {mb(used), mb(limit), detail()});
  } else if (level == 2) {
    if (at_least(*last_shed_warning_, now, seconds(60))) {
      last_shed_warning_ = now;
      say(texts_.still_shedding,
          {whole_secs(*shedding_start_, now), mb(used), mb(limit), detail()});
    }
  } else if (shedding_start_) {
    say(texts_.recovered, {whole_secs(*shedding_start_, now), mb(used), mb(limit)});
    shedding_start_.reset();
  }
  if (limit != 0 && used > limit / 2) {
    if (!last_ramp_warning_ || at_least(*last_ramp_warning_, now, seconds(900))) {
      last_ramp_warning_ = now;
      say(texts_.ramp, {mb(used), mb(limit), detail()});
    }
  } else {
    // Falling to half the limit or below rearms the warning, so the next climb logs at once
    // instead of waiting out the 900 s.
    last_ramp_warning_.reset();
  }
  return disk_blocked ? 3 : level;
}

}  // namespace kvoril_cluster::host
