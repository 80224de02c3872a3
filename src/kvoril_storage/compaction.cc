// The level policy and the engine's compaction jobs; see compaction.h.

#include "kvoril_storage/compaction.h"

#include <algorithm>
#include <limits>

#include "base/result.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/merge_writer.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/ttl.h"

namespace kvoril_storage::engine {

std::uint64_t level_limit(std::uint64_t level_base_entries, std::size_t index) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t limit = level_base_entries;
  for (std::size_t i = 0; i < index; ++i) {
    if (limit > kMax / 10) return kMax;
    limit *= 10;
  }
  return limit;
}

std::optional<CompactionPick> pick_compaction(std::size_t l0_tables,
                                              std::span<const std::uint64_t> level_entries,
                                              std::uint64_t l0_trigger,
                                              std::uint64_t level_base_entries) {
  // A trigger of 0 with no level-0 table would name an empty job over and over.
  if (l0_tables > 0 && l0_tables >= l0_trigger) {
    return CompactionPick{.level0 = true, .level = 0, .bottom = level_entries.size() < 2};
  }
  for (std::size_t i = 0; i + 1 < level_entries.size(); ++i) {
    if (level_entries[i] > level_limit(level_base_entries, i)) {
      return CompactionPick{.level0 = false, .level = i, .bottom = i + 2 == level_entries.size()};
    }
  }
  return std::nullopt;
}

namespace fs = std::filesystem;

CompactJob make_compact_job(Engine& engine, std::vector<SsTableRef> inputs, bool bottom,
                            bool ttl_sweep, std::uint64_t now_ms) {
  const EngineOptions& o = engine.options();
  std::optional<std::uint64_t> expire;
  if (engine.ttl_ms()) expire = cutoff_before(now_ms, *engine.ttl_ms());
  return CompactJob{.expire_before_ms = expire,
                    .inputs = std::move(inputs),
                    .output = engine.next_table_path(),
                    .keyring = o.keyring,
                    .block_bytes = o.block_bytes,
                    .block_cache_bytes = o.block_cache_bytes,
                    .block_cache = engine.block_cache(),
                    .tombstone_before_ms = cutoff_before(now_ms, engine.tombstone_grace_ms()),
                    .bottom = bottom,
                    .at_rest = o.at_rest,
                    .ttl_sweep = ttl_sweep,
                    .codec = bottom ? o.last_level_codec : o.upper_codec,
                    .fs = o.fs};
}

std::optional<CompactJob> Engine::take_compact_job() {
  if (opts_.ephemeral) return std::nullopt;
  std::uint64_t now = now_ms();
  std::vector<std::uint64_t> counts;
  for (const auto& t : levels_) counts.push_back(t->entry_count());
  auto pick = pick_compaction(l0_.size(), counts, opts_.l0_trigger, opts_.level_base_entries);
  if (!pick) return std::nullopt;
  std::vector<SsTableRef> inputs;
  if (pick->level0) {
    inputs = l0_;
    if (!levels_.empty()) inputs.push_back(levels_[0]);
  } else {
    inputs = {levels_[pick->level], levels_[pick->level + 1]};
  }
  return make_compact_job(*this, std::move(inputs), pick->bottom, false, now);
}

Result<std::pair<SsTableRef, std::uint64_t>> Engine::build_compact(const CompactJob& job) {
  sstable::CacheSettings cache{job.block_cache_bytes, job.block_cache};
  MergeOutput out{
      .path = job.output, .block_bytes = job.block_bytes, .codec = job.codec, .cache = cache};
  if (job.at_rest && job.keyring) out.kek = job.keyring->current();
  DropRules rules{.bottom = job.bottom,
                  .expire_before_ms = job.expire_before_ms,
                  .tombstone_before_ms = job.tombstone_before_ms};
  auto merged = KV_TRY(merge_write(job.fs, std::move(out), job.inputs, rules));
  return std::pair{std::move(merged.table), merged.dropped};
}

Result<bool> Engine::install_compact(CompactJob job, SsTableRef table, std::uint64_t dropped) {
  // Inputs are matched by handle: a table is the engine's only while the engine holds it.
  auto is_input = [&](const SsTableRef& t) {
    return std::find(job.inputs.begin(), job.inputs.end(), t) != job.inputs.end();
  };
  for (const SsTableRef& input : job.inputs) {
    if (std::find(l0_.begin(), l0_.end(), input) == l0_.end() &&
        std::find(levels_.begin(), levels_.end(), input) == levels_.end()) {
      // Another install or a retain changed the tables since the take.
      table.reset();
      posfile::remove_files(*opts_.fs, {job.output});
      return false;
    }
  }
  bool from_l0 = std::any_of(l0_.begin(), l0_.end(), is_input);
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    if (is_input(levels_[i])) positions.push_back(i);
  }
  std::size_t target = from_l0 || positions.empty() ? 0 : positions.front();
  ++compactions_;
  compaction_bytes_ += table->file_size();
  std::erase_if(l0_, is_input);
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  if (target >= levels_.size()) {
    levels_.push_back(std::move(table));
  } else {
    levels_.insert(levels_.begin() + static_cast<std::ptrdiff_t>(target), std::move(table));
  }
  if (job.ttl_sweep) ttl_backoff_ = ttl_backoff_after(ttl_backoff_, dropped);
  // Dropped entries change the content, so the digest must be rebuilt.
  if (dropped > 0) digest_.reset();
  KV_TRY(persist_manifest());
  std::vector<fs::path> obsolete;
  for (const SsTableRef& t : job.inputs) obsolete.push_back(t->path());
  posfile::remove_files(*opts_.fs, obsolete);
  return true;
}

// The synchronous compaction at the end of flush: every level-0 table into level 1, then down
// the levels while one is above its limit. Merges stay applied in memory when a later one fails;
// input files are deleted only once the MANIFEST lists the outputs.
Result<void> Engine::compact_after_flush() {
  std::uint64_t now = now_ms();
  DropRules rules{.tombstone_before_ms = cutoff_before(now, tombstone_grace_ms_)};
  if (ttl_ms_) rules.expire_before_ms = cutoff_before(now, *ttl_ms_);
  sstable::CacheSettings cache{opts_.block_cache_bytes, block_cache_};
  std::vector<fs::path> merged_inputs;
  bool dropped_any = false;
  auto merge = [&](std::vector<SsTableRef> inputs, bool bottom) -> Result<SsTableRef> {
    MergeOutput out{.path = next_table_path(),
                    .block_bytes = opts_.block_bytes,
                    .codec = bottom ? opts_.last_level_codec : opts_.upper_codec,
                    .cache = cache};
    if (opts_.at_rest && opts_.keyring) out.kek = opts_.keyring->current();
    DropRules r = rules;
    r.bottom = bottom;
    auto merged = merge_write(opts_.fs, std::move(out), inputs, r);
    if (!merged) return std::unexpected(std::move(merged.error()));
    ++compactions_;
    compaction_bytes_ += merged->table->file_size();
    dropped_any |= merged->dropped > 0;
    for (const auto& t : inputs) merged_inputs.push_back(t->path());
    return std::move(merged->table);
  };
  auto run = [&]() -> Result<void> {
    std::vector<SsTableRef> inputs = l0_;
    if (!levels_.empty()) inputs.push_back(levels_[0]);
    SsTableRef out = KV_TRY(merge(std::move(inputs), levels_.size() < 2));
    l0_.clear();
    if (levels_.empty()) {
      levels_.push_back(std::move(out));
    } else {
      levels_[0] = std::move(out);
    }
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      if (levels_[i]->entry_count() <= level_limit(opts_.level_base_entries, i)) break;
      bool has_next = i + 1 < levels_.size();
      inputs = {levels_[i]};
      if (has_next) inputs.push_back(levels_[i + 1]);
      SsTableRef deeper = KV_TRY(merge(std::move(inputs), i + 2 >= levels_.size()));
      if (has_next) {
        levels_[i + 1] = std::move(deeper);
        levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        levels_[i] = std::move(deeper);
      }
    }
    return {};
  };
  auto ran = run();
  if (dropped_any) digest_.reset();
  KV_TRY(ran);
  KV_TRY(persist_manifest());
  posfile::remove_files(*opts_.fs, merged_inputs);
  return {};
}

}  // namespace kvoril_storage::engine
