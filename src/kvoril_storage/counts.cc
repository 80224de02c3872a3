#include "kvoril_storage/counts.h"

#include <algorithm>
#include <limits>
#include <span>

#include "base/result.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

namespace {

using memtable::compare_keys;

bool empty_range(std::optional<ByteView> start, std::optional<ByteView> end) {
  return start && end && compare_keys(*start, *end) >= 0;
}

// Calls f(key, stamp, ver) for the newest version of every key of a memtable in [start, end);
// f returns false to stop.
template <class F>
void each_latest(const Memtable& mem, std::optional<ByteView> start, std::optional<ByteView> end,
                 F&& f) {
  std::optional<ByteView> prev;
  for (const auto& [vk, ver] : mem.weighted_range(start, end)) {
    if (prev && compare_keys(vk.key, *prev) == 0) continue;
    prev = vk.key;
    if (!f(vk.key, vk.stamp, ver)) return;
  }
}

std::uint32_t saturate32(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Result<std::uint64_t> Engine::count_range(std::optional<ByteView> start,
                                          std::optional<ByteView> end) const {
  std::uint64_t n = 0;
  auto it = scan_range_iter(start, end);
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    ++n;
  }
  return n;
}

// The raw count (a key once per source, tombstones included) bounds the true count from above:
// while it exceeds the cap the answer is cap + 1 without merging; only a small range is merged.
Result<std::uint64_t> Engine::count_range_at_most(std::optional<ByteView> start,
                                                  std::optional<ByteView> end,
                                                  std::uint64_t cap) const {
  if (empty_range(start, end)) return 0;
  const std::uint64_t over = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  std::uint64_t n = 0;
  auto count_mem = [&](const Memtable& mem) {
    each_latest(mem, start, end,
                [&](ByteView, Hlc, const memtable::VerView&) { return ++n <= cap; });
    return n <= cap;
  };
  if (!count_mem(mem_)) return over;
  for (const auto& f : frozen_) {
    if (!count_mem(*f.memtable)) return over;
  }
  std::optional<StorageError> error;
  bool exceeded = false;
  for_each_table([&](const SsTableRef& t) {
    if (error || exceeded) return;
    sstable::SsTableIter it = start ? t->seek(*start) : t->iter();
    while (true) {
      auto more = it.advance();
      if (!more) {
        error = std::move(more.error());
        return;
      }
      if (!*more) return;
      if (end && compare_keys(it.key(), *end) >= 0) return;
      if (start && compare_keys(it.key(), *start) < 0) continue;
      if (++n > cap) {
        exceeded = true;
        return;
      }
    }
  });
  if (error) return std::unexpected(std::move(*error));
  if (exceeded) return over;
  std::uint64_t exact = KV_TRY(count_range(start, end));
  return std::min(over, exact);
}

Result<KeyStats> Engine::key_stats() const {
  KeyStats out;
  KWayMerge merge = merged_iter();
  while (auto item = merge.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    const VersionedEntry& e = **item;
    if (e.ver.is_tombstone()) {
      ++out.tombstones;
    } else if (!is_expired(e.stamp.physical)) {
      ++out.live;
    }
  }
  return out;
}

KeyStats Engine::key_stats_fast() const {
  KeyStats out;
  for_each_table([&](const SsTableRef& t) {
    auto [live, tombstones] = t->entry_counts();
    out.live += live;
    out.tombstones += tombstones;
  });
  auto count_mem = [&](const Memtable& mem) {
    each_latest(mem, std::nullopt, std::nullopt, [&](ByteView, Hlc, const memtable::VerView& v) {
      ++(v.is_value() ? out.live : out.tombstones);
      return true;
    });
  };
  for (const auto& f : frozen_) count_mem(*f.memtable);
  count_mem(mem_);
  return out;
}

namespace {

struct HintView {
  ByteView key;
  std::uint32_t weight = 0;
};

bool key_below(const HintView& a, const HintView& b) { return compare_keys(a.key, b.key) < 0; }

// The cuts over hints already in key order; only the keys cut at are copied.
std::vector<Bytes> cut_sorted(std::span<const HintView> hints, std::uint64_t total,
                              std::uint64_t parts) {
  std::vector<Bytes> splits;
  const std::uint64_t target = std::max<std::uint64_t>(total / parts, 1);
  std::uint64_t sum = 0;
  for (const HintView& h : hints) {
    if (splits.size() + 1 >= parts) break;
    sum += h.weight;
    if (sum >= target && (splits.empty() || compare_keys(h.key, splits.back()) > 0)) {
      splits.emplace_back(h.key.begin(), h.key.end());
      sum = 0;
    }
  }
  return splits;
}

// Hints gathered as runs, each in key order (a table's blocks, a memtable's keys). Runs that do
// not overlap, as the tables of a level and tables flushed in key order do not, are put in order
// by their first keys alone; only overlapping runs need the sort of every hint.
class HintRuns {
 public:
  void add(HintView h) { hints_.push_back(h); }
  void end_run() {
    if (hints_.size() > run_start_) runs_.emplace_back(run_start_, hints_.size());
    run_start_ = hints_.size();
  }
  bool empty() const { return hints_.empty(); }

  std::vector<Bytes> cuts(std::uint64_t total, std::uint64_t parts) {
    end_run();
    if (runs_.size() <= 1) return cut_sorted(hints_, total, parts);
    std::stable_sort(runs_.begin(), runs_.end(), [&](const Run& a, const Run& b) {
      return key_below(hints_[a.first], hints_[b.first]);
    });
    std::vector<HintView> ordered;
    ordered.reserve(hints_.size());
    bool disjoint = true;
    for (const Run& r : runs_) {
      if (!ordered.empty() && key_below(hints_[r.first], ordered.back())) disjoint = false;
      ordered.insert(ordered.end(), hints_.begin() + static_cast<std::ptrdiff_t>(r.first),
                     hints_.begin() + static_cast<std::ptrdiff_t>(r.second));
    }
    if (!disjoint) std::stable_sort(ordered.begin(), ordered.end(), key_below);
    return cut_sorted(ordered, total, parts);
  }

 private:
  using Run = std::pair<std::size_t, std::size_t>;
  std::vector<HintView> hints_;
  std::vector<Run> runs_;
  std::size_t run_start_ = 0;
};

}  // namespace

std::vector<Bytes> split_keys(std::vector<PartitionHint>& hints, std::uint64_t total,
                              std::uint64_t parts) {
  if (parts <= 1 || total == 0 || hints.empty()) return {};
  const auto by_key = [](const PartitionHint& a, const PartitionHint& b) {
    return compare_keys(a.key, b.key) < 0;
  };
  if (!std::is_sorted(hints.begin(), hints.end(), by_key)) {
    std::sort(hints.begin(), hints.end(), by_key);
  }
  std::vector<HintView> views;
  views.reserve(hints.size());
  for (const PartitionHint& h : hints) views.push_back(HintView{h.key, h.weight});
  return cut_sorted(views, total, parts);
}

// Reads only block indexes and memtables: no data block is touched. The hints are views of the
// tables' block indexes and of the memtables, which this call holds unchanged.
PartitionPoints Engine::scan_partition_points(std::optional<ByteView> start,
                                              std::optional<ByteView> end,
                                              std::uint64_t parts) const {
  PartitionPoints out;
  HintRuns runs;
  for_each_table([&](const SsTableRef& t) {
    sstable::PartitionHints h = t->partition_hints(start, end);
    out.total += h.total;
    for (const auto& [key, weight] : h.hints) runs.add(HintView{key, weight});
    runs.end_run();
  });
  if (parts <= 1 || out.total == 0 || runs.empty()) return out;
  auto visit = [&](const Memtable& mem) {
    for (const auto& [vk, ver] : mem.weighted_range(start, end)) {
      std::uint64_t w = vk.key.size() + 32 + (ver.value ? ver.value->size() : 0);
      out.total += w;
      if (!start || compare_keys(vk.key, *start) > 0) runs.add(HintView{vk.key, saturate32(w)});
    }
    runs.end_run();
  };
  visit(mem_);
  for (const auto& f : frozen_) visit(*f.memtable);
  out.splits = runs.cuts(out.total, parts);
  return out;
}

}  // namespace kvoril_storage::engine
