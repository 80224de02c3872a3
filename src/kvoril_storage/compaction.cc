// The leveled policy and the engine's compaction jobs; see compaction.h.

#include "kvoril_storage/compaction.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/result.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/merge_writer.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/ttl.h"

namespace kvoril_storage::engine {

namespace fs = std::filesystem;
using memtable::compare_keys;

namespace {

std::uint64_t times_ten_to(std::uint64_t base, std::size_t index) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < index; ++i) {
    if (base > kMax / 10) return kMax;
    base *= 10;
  }
  return base;
}

// A table's key range, or none when it has no entries or its last key cannot be read.
struct KeyRange {
  Bytes lo, hi;
};
std::optional<KeyRange> range_of(const SsTableRef& t) {
  auto first = t->smallest_key();
  auto last = t->largest_key();
  if (!first || !last || !*last) return std::nullopt;
  return KeyRange{Bytes(first->begin(), first->end()), Bytes((*last)->begin(), (*last)->end())};
}

bool overlaps(const KeyRange& a, const KeyRange& b) {
  return compare_keys(a.hi, b.lo) >= 0 && compare_keys(b.hi, a.lo) >= 0;
}

void widen(std::optional<KeyRange>& into, const KeyRange& r) {
  if (!into) {
    into = r;
    return;
  }
  if (compare_keys(r.lo, into->lo) < 0) into->lo = r.lo;
  if (compare_keys(r.hi, into->hi) > 0) into->hi = r.hi;
}

std::uint64_t bytes_of_level(const std::vector<SsTableRef>& level) {
  std::uint64_t total = 0;
  for (const auto& t : level) total += t->file_size();
  return total;
}

}  // namespace

std::uint64_t level_target_bytes(std::uint64_t level_base_bytes, std::size_t index) {
  return times_ten_to(std::max<std::uint64_t>(level_base_bytes, 1), index);
}

std::uint64_t level_limit(std::uint64_t level_base_entries, std::size_t index) {
  return times_ten_to(level_base_entries, index);
}

CompactJob make_compact_job(Engine& engine, std::vector<SsTableRef> inputs, bool bottom,
                            bool ttl_sweep, std::uint64_t now_ms, std::size_t output_level) {
  const EngineOptions& o = engine.options();
  std::optional<std::uint64_t> expire;
  if (engine.ttl_ms()) expire = cutoff_before(now_ms, *engine.ttl_ms());
  // A tombstone that a log segment still on disk holds comes back when the next open replays
  // that segment, and would then hide again whatever a later write stamped below it (a late
  // replica write) made visible once it was gone: it stays until every such segment is deleted.
  std::uint64_t tombstone_before = cutoff_before(now_ms, engine.tombstone_grace_ms());
  if (auto oldest = engine.oldest_segment_stamp()) {
    tombstone_before = std::min(tombstone_before, oldest->physical);
  }
  CompactJob job{.expire_before_ms = expire,
                 .inputs = std::move(inputs),
                 .output = engine.next_table_path(),
                 .keyring = o.keyring,
                 .block_bytes = o.block_bytes,
                 .block_cache_bytes = o.block_cache_bytes,
                 .block_cache = engine.block_cache(),
                 .tombstone_before_ms = tombstone_before,
                 .bottom = bottom,
                 .at_rest = o.at_rest,
                 .ttl_sweep = ttl_sweep,
                 .codec = bottom ? o.last_level_codec : o.upper_codec,
                 .fs = o.fs,
                 .target_table_bytes = o.target_table_bytes,
                 .output_level = output_level};
  const auto& tree = engine.level_tables();
  if (o.target_table_bytes > 0 && output_level + 1 < tree.size()) {
    for (const auto& t : tree[output_level + 1]) {
      if (auto first = t->smallest_key()) job.boundaries.emplace_back(first->begin(), first->end());
    }
  }
  // One reserved name per half target's worth of input (a table may end early at a boundary),
  // and two to spare: outputs are about as large as the inputs, and numbers left unused cost
  // nothing.
  if (o.target_table_bytes > 0) {
    std::uint64_t input_bytes = 0;
    for (const auto& t : job.inputs) input_bytes += t->file_size();
    std::uint64_t half_target = std::max<std::uint64_t>(o.target_table_bytes / 2, 1);
    std::uint64_t wanted = std::min<std::uint64_t>(input_bytes / half_target + 2, 4096);
    for (std::uint64_t i = 1; i < wanted; ++i) job.more_outputs.push_back(engine.next_table_path());
  }
  return job;
}

std::optional<CompactJob> Engine::take_compact_job() {
  if (opts_.ephemeral) return std::nullopt;
  remove_retired();
  std::unordered_set<const sstable::SsTable*> busy;
  std::erase_if(tickets_, [](const auto& w) { return w.expired(); });
  for (const auto& w : tickets_) {
    if (auto ticket = w.lock()) busy.insert(ticket->tables.begin(), ticket->tables.end());
  }
  auto is_busy = [&](const SsTableRef& t) { return busy.count(t.get()) > 0; };
  std::size_t max_levels = static_cast<std::size_t>(std::max<std::uint64_t>(opts_.max_levels, 1));

  // Whether any table of levels below `level` overlaps r.
  auto deeper_overlaps = [&](std::size_t level, const KeyRange& r) {
    for (std::size_t i = level + 1; i < tree_.size(); ++i) {
      for (const auto& t : tree_[i]) {
        auto tr = range_of(t);
        if (!tr || overlaps(*tr, r)) return true;
      }
    }
    return false;
  };
  // The tables of `level` that overlap r; none when one of them is busy or has no known range.
  auto overlapping = [&](std::size_t level,
                         const KeyRange& r) -> std::optional<std::vector<SsTableRef>> {
    std::vector<SsTableRef> out;
    if (level >= tree_.size()) return out;
    for (const auto& t : tree_[level]) {
      auto tr = range_of(t);
      if (!tr) return std::nullopt;
      if (!overlaps(*tr, r)) continue;
      if (is_busy(t)) return std::nullopt;
      out.push_back(t);
    }
    return out;
  };
  auto issue = [&](std::vector<SsTableRef> inputs, bool bottom, std::size_t output_level,
                   bool trivial) {
    CompactJob job = make_compact_job(*this, std::move(inputs), bottom, false, now_ms(),
                                      output_level);
    job.trivial_move = trivial;
    auto ticket = std::make_shared<JobTicket>();
    for (const auto& t : job.inputs) ticket->tables.push_back(t.get());
    tickets_.push_back(ticket);
    job.ticket = std::move(ticket);
    return job;
  };

  auto level0_job = [&]() -> std::optional<CompactJob> {
    std::optional<KeyRange> all;
    std::vector<KeyRange> ranges;
    for (const auto& t : l0_) {
      if (is_busy(t)) return std::nullopt;
      if (auto r = range_of(t)) {
        widen(all, *r);
        ranges.push_back(*r);
      }
    }
    if (!all) {
      // Nothing but empty tables: they merge into nothing.
      return issue(l0_, !tree_.empty() ? false : true, 0, false);
    }
    auto lower = overlapping(0, *all);
    if (!lower) return std::nullopt;
    // Tables that overlap neither each other nor level 1 (a sequential load) move down whole.
    std::sort(ranges.begin(), ranges.end(),
              [](const KeyRange& a, const KeyRange& b) { return compare_keys(a.lo, b.lo) < 0; });
    bool disjoint = ranges.size() == l0_.size();
    for (std::size_t i = 1; disjoint && i < ranges.size(); ++i) {
      disjoint = compare_keys(ranges[i - 1].hi, ranges[i].lo) < 0;
    }
    if (disjoint && lower->empty()) return issue(l0_, false, 0, true);
    std::vector<SsTableRef> inputs = l0_;
    inputs.insert(inputs.end(), lower->begin(), lower->end());
    return issue(std::move(inputs), !deeper_overlaps(0, *all), 0, false);
  };

  auto level_job = [&](std::size_t i) -> std::optional<CompactJob> {
    const auto& level = tree_[i];
    if (compact_cursor_.size() < tree_.size()) compact_cursor_.resize(tree_.size());
    const Bytes& cursor = compact_cursor_[i];
    std::size_t start = 0;
    if (!cursor.empty()) {
      while (start < level.size()) {
        auto first = level[start]->smallest_key();
        if (first && compare_keys(*first, cursor) > 0) break;
        ++start;
      }
      if (start == level.size()) start = 0;
    }
    // The table whose rewrite costs least for the bytes it moves down: the smallest ratio of
    // overlapped next-level bytes to its own, taken in turn across the key space on ties.
    std::optional<std::size_t> pick;
    std::vector<SsTableRef> pick_lower;
    double pick_ratio = 0;
    for (std::size_t k = 0; k < level.size(); ++k) {
      const SsTableRef& t = level[(start + k) % level.size()];
      if (is_busy(t)) continue;
      auto r = range_of(t);
      if (!r) continue;
      auto lower = overlapping(i + 1, *r);
      if (!lower) continue;
      std::uint64_t below = 0;
      for (const auto& l : *lower) below += l->file_size();
      double ratio = static_cast<double>(below) /
                     static_cast<double>(std::max<std::uint64_t>(t->file_size(), 1));
      if (!pick || ratio < pick_ratio) {
        pick = (start + k) % level.size();
        pick_lower = std::move(*lower);
        pick_ratio = ratio;
      }
    }
    if (pick) {
      const SsTableRef& t = level[*pick];
      auto r = range_of(t);
      compact_cursor_[i] = r->hi;
      if (pick_lower.empty()) return issue({t}, false, i + 1, true);
      std::optional<KeyRange> wide = *r;
      for (const auto& l : pick_lower) widen(wide, *range_of(l));
      std::vector<SsTableRef> inputs{t};
      inputs.insert(inputs.end(), pick_lower.begin(), pick_lower.end());
      return issue(std::move(inputs), !deeper_overlaps(i + 1, *wide), i + 1, false);
    }
    return std::nullopt;
  };

  // Candidates by urgency, most urgent first; level 0 wins a tie.
  std::vector<std::pair<double, std::size_t>> candidates;  // (score, level + 1; 0 for level 0)
  std::uint64_t trigger = std::max<std::uint64_t>(opts_.l0_trigger, 1);
  // Moving level 0 down rewrites the level-1 tables it overlaps, so level 0 waits, up to twice
  // the trigger, until it holds as many bytes as level 1: each level-1 byte is then rewritten
  // once per level-0 byte at most.
  bool l0_ready = l0_.size() >= 2 * trigger;
  if (!l0_ready && l0_.size() >= trigger) {
    l0_ready = tree_.empty() || bytes_of_level(l0_) >= bytes_of_level(tree_[0]);
  }
  if (!l0_.empty() && l0_ready) {
    candidates.emplace_back(static_cast<double>(l0_.size()) / static_cast<double>(trigger), 0);
  }
  for (std::size_t i = 0; i < tree_.size() && i + 1 < max_levels; ++i) {
    std::uint64_t bytes = bytes_of_level(tree_[i]);
    std::uint64_t target = level_target_bytes(opts_.level_base_bytes, i);
    if (bytes > target) {
      candidates.emplace_back(static_cast<double>(bytes) / static_cast<double>(target), i + 1);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [score, which] : candidates) {
    auto job = which == 0 ? level0_job() : level_job(which - 1);
    if (job) return job;
  }
  return std::nullopt;
}

Result<CompactOutput> Engine::build_compact(const CompactJob& job) {
  if (job.trivial_move) return CompactOutput{job.inputs, 0};
  sstable::CacheSettings cache{job.block_cache_bytes, job.block_cache};
  MergeOutput out{
      .path = job.output, .block_bytes = job.block_bytes, .codec = job.codec, .cache = cache};
  if (job.at_rest && job.keyring) out.kek = job.keyring->current();
  DropRules rules{.bottom = job.bottom,
                  .expire_before_ms = job.expire_before_ms,
                  .tombstone_before_ms = job.tombstone_before_ms};
  std::vector<fs::path> paths{job.output};
  paths.insert(paths.end(), job.more_outputs.begin(), job.more_outputs.end());
  auto split = KV_TRY(merge_write_split(job.fs, std::move(out), paths, job.target_table_bytes,
                                        job.inputs, rules, job.boundaries));
  return CompactOutput{std::move(split.tables), split.dropped};
}

Result<bool> Engine::install_compact(CompactJob job, SsTableRef table, std::uint64_t dropped) {
  return install_compact(std::move(job), std::vector<SsTableRef>{std::move(table)}, dropped);
}

Result<bool> Engine::install_compact(CompactJob job, std::vector<SsTableRef> tables,
                                     std::uint64_t dropped) {
  // Inputs are matched by handle: a table is the engine's only while the engine holds it.
  auto is_input = [&](const SsTableRef& t) {
    return std::find(job.inputs.begin(), job.inputs.end(), t) != job.inputs.end();
  };
  auto in_engine = [&](const SsTableRef& t) {
    if (std::find(l0_.begin(), l0_.end(), t) != l0_.end()) return true;
    return std::find(levels_.begin(), levels_.end(), t) != levels_.end();
  };
  auto discard = [&] {
    if (!job.trivial_move) {
      std::vector<fs::path> made;
      for (const auto& t : tables) made.push_back(t->path());
      tables.clear();
      made.push_back(job.output);
      posfile::remove_files(*opts_.fs, made);
    }
    return false;
  };
  // Another install or a retain changed the tables since the take.
  if (!std::all_of(job.inputs.begin(), job.inputs.end(), in_engine)) return discard();

  std::vector<SsTableRef> l0 = l0_;
  std::erase_if(l0, is_input);
  std::vector<std::vector<SsTableRef>> tree = tree_;
  for (auto& level : tree) std::erase_if(level, is_input);
  if (tree.size() <= job.output_level) tree.resize(job.output_level + 1);
  std::vector<SsTableRef> empty_outputs;
  std::vector<SsTableRef>& target = tree[job.output_level];
  for (const auto& t : tables) {
    if (!t->smallest_key()) {
      empty_outputs.push_back(t);
      continue;
    }
    target.push_back(t);
  }
  std::sort(target.begin(), target.end(), [](const SsTableRef& a, const SsTableRef& b) {
    return compare_keys(*a->smallest_key(), *b->smallest_key()) < 0;
  });
  // Tables of one level never overlap: a job taken over a table set that has changed since
  // could break that, and is refused rather than installed.
  for (std::size_t i = 1; i < target.size(); ++i) {
    auto prev_last = target[i - 1]->largest_key();
    if (!prev_last || !*prev_last ||
        compare_keys(**prev_last, *target[i]->smallest_key()) >= 0) {
      return discard();
    }
  }

  ++compactions_;
  if (!job.trivial_move) {
    if (compaction_bytes_by_level_.size() <= job.output_level) {
      compaction_bytes_by_level_.resize(job.output_level + 1);
    }
    for (const auto& t : tables) {
      compaction_bytes_ += t->file_size();
      compaction_bytes_by_level_[job.output_level] += t->file_size();
    }
  }
  l0_ = std::move(l0);
  set_levels(std::move(tree));
  if (job.ttl_sweep) ttl_backoff_ = ttl_backoff_after(ttl_backoff_, dropped);
  // Dropped entries change the content, so the digest must be rebuilt.
  if (dropped > 0) digest_.reset();
  KV_TRY(persist_manifest());
  std::vector<fs::path> obsolete;
  for (const auto& t : empty_outputs) obsolete.push_back(t->path());
  // Inputs still read by an open iterator, snapshot or job keep their files until let go.
  if (!job.trivial_move) retire(job.inputs);
  posfile::remove_files(*opts_.fs, obsolete);
  job = CompactJob{};
  tables.clear();
  remove_retired();
  return true;
}

// The synchronous compaction at the end of flush: the background policy's jobs, built and
// installed in turn until none is due.
Result<void> Engine::compact_after_flush() {
  // Each job shrinks what is due or moves data down a bounded number of levels; the bound only
  // guards against a policy that would never settle.
  for (int round = 0; round < 10000; ++round) {
    auto job = take_compact_job();
    if (!job) return {};
    auto built = build_compact(*job);
    if (!built) {
      std::vector<fs::path> reserved{job->output};
      reserved.insert(reserved.end(), job->more_outputs.begin(), job->more_outputs.end());
      if (!job->trivial_move) posfile::remove_files(*opts_.fs, reserved);
      return std::unexpected(std::move(built.error()));
    }
    KV_TRY(install_compact(std::move(*job), std::move(built->tables), built->dropped));
  }
  return {};
}

}  // namespace kvoril_storage::engine
