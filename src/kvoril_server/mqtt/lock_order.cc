/*
 * Tracks, for each thread, the ranks of the locks it has marked as held. Constructing a `Held`
 * compares the new rank with those and stops the thread on a breach; destroying it removes the
 * rank again. The switch and the violation count are shared by all threads.
 */
#include "kvoril_server/mqtt/lock_order.h"

#include <string>
#include <vector>

#include "base/thread.h"

namespace kvoril_server::mqtt::lock_order {
namespace {

thread_local std::vector<Rank> held_ranks;

}  // namespace

const char* name_of(Rank rank) {
  switch (rank) {
    case Rank::Trie:
      return "mqtt trie";
    case Rank::Shared:
      return "mqtt shared";
    case Rank::Registry:
      return "mqtt registry";
    case Rank::Session:
      return "mqtt session lock";
    case Rank::Stored:
      return "mqtt stored";
    case Rank::Config:
      return "config lock";
    case Rank::Wills:
      return "mqtt wills";
  }
  return "?";
}

std::atomic<bool>& checks_enabled() {
#ifdef NDEBUG
  static std::atomic<bool> on{false};
#else
  static std::atomic<bool> on{true};
#endif
  return on;
}

std::atomic<std::uint64_t>& violations() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

Held::Held(Rank rank) : rank_(rank) {
  if (!checks_enabled().load(std::memory_order_relaxed)) return;
  for (Rank h : held_ranks) {
    // Equality counts as a breach too, so a thread cannot nest two locks of the same rank.
    if (h >= rank) {
      violations().fetch_add(1);
      base::stop_thread(std::string("lock order: ") + name_of(rank) + " taken while holding " +
                        name_of(h));
    }
  }
  held_ranks.push_back(rank);
  active_ = true;
}

Held::~Held() {
  // Nothing was recorded if checks were off at construction or the mark was moved from.
  if (!active_) return;
  for (auto it = held_ranks.rbegin(); it != held_ranks.rend(); ++it) {
    if (*it == rank_) {
      held_ranks.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace kvoril_server::mqtt::lock_order
