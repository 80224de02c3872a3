#include <utility>
#include "kvoril_storage/engine.h"

#include <algorithm>

#include "base/result.h"
#include "kvoril_storage/archive.h"
#include "kvoril_storage/archive_upkeep.h"
#include "kvoril_storage/manifest.h"
#include "kvoril_storage/purge.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

namespace fs = std::filesystem;

Engine::Engine(fs::path dir, EngineOptions opts)
    : dir_(std::move(dir)),
      opts_(std::move(opts)),
      clock_(opts_.wall_clock),
      pacing_(opts_.write_pacing ? opts_.write_pacing : std::make_shared<WritePacing>()),
      write_controller_(WriteLimits{}, pacing_->clock()) {}

Engine::~Engine() { set_deferred_removal(false); }

void Engine::retire(const std::vector<SsTableRef>& tables) {
  for (const auto& t : tables) retired_.emplace_back(t, t->path());
}

void Engine::remove_retired() {
  std::vector<fs::path> gone;
  std::erase_if(retired_, [&](const auto& r) {
    if (!r.first.expired()) return false;
    gone.push_back(r.second);
    return true;
  });
  if (defer_removals_) {
    removals_.insert(removals_.end(), gone.begin(), gone.end());
    return;
  }
  if (opts_.fs && !gone.empty()) posfile::remove_files(*opts_.fs, gone);
}

void Engine::set_deferred_removal(bool on) {
  defer_removals_ = on;
  if (on) return;
  remove_retired();
  if (opts_.fs && !removals_.empty()) posfile::remove_files(*opts_.fs, removals_);
  removals_.clear();
}

std::vector<fs::path> Engine::take_removals() { return std::exchange(removals_, {}); }

// Open, in this order; a failure drops whatever was opened so far.
//  1. The storage directory and its "sst" directory, 0700 with every missing parent, each new
//     entry flushed into its parent.
//  2. The log: an ephemeral engine deletes "wal.log" and "sst" and logs to an unlinked
//     "wal.ephemeral"; a durable one recovers its closed segments and "wal.log" (wal.h).
//  3. Replay of every record read back into the active memtable, in log order.
//  4. The block cache (shared, or a private one), then the tables listed in the MANIFEST; table
//     files it does not list are put away (manifest.h).
//  5. The clock, moved past every replayed stamp so new writes sort after them.
//  6. The read cache and, for a durable engine with an archive root, the WAL archive.
//  7. next_wal_seq: above every segment number in the storage directory and in the archive, so
//     a new segment never takes the number of one that exists or was archived.
//  8. A purge the log holds whose rewrite never replaced the tables it was logged over rewrites
//     the tables again (purge.h); its log records dropped their versions from the memtable in
//     step 3, and the memtable and the log stay for the deferred upkeep redone after the open.
Result<std::unique_ptr<Engine>> Engine::open_with_options(const fs::path& dir,
                                                          EngineOptions options) {
  posfile::FileSystemRef fsys = options.fs ? options.fs : posfile::default_file_system();
  options.fs = fsys;
  fs::path sst = dir / kSstDir;
  KV_TRY(posfile::create_dir_all_durably(*fsys, dir, 0700));
  KV_TRY(posfile::create_dir_all_durably(*fsys, sst, 0700));

  std::unique_ptr<Engine> e(new Engine(dir, std::move(options)));
  const EngineOptions& opts = e->opts_;
  const crypto::Keyring* keyring = opts.keyring ? &*opts.keyring : nullptr;

  std::vector<wal::WalRecord> records;
  std::uint64_t next_wal_seq = 1;
  std::optional<std::uint64_t> last_segment;
  if (opts.ephemeral) {
    (void)fsys->remove_file(dir / "wal.log");
    (void)fsys->remove_dir_all(sst);
    KV_TRY(fsys->create_dir_all(sst, 0700));
    e->wal_ = KV_TRY(wal::Wal::open_ephemeral(fsys, dir));
  } else {
    auto opened = KV_TRY(wal::Wal::open(fsys, dir, keyring, opts.at_rest,
                                        opts.flush_threshold_bytes));
    e->wal_ = std::move(opened.wal);
    records = std::move(opened.records);
    // Segments found here hold records that are so far only in the replayed memtable: the
    // next closed segment must never reuse one of their numbers.
    if (!opened.segments.empty()) {
      last_segment = opened.segments.back();
      next_wal_seq = *last_segment + 1;
    }
  }

  const std::vector<ReplayedPurge> purges = settle_replayed_purges(records);
  Hlc largest{};
  std::optional<Hlc> smallest;
  for (auto& r : records) {
    largest = std::max(largest, r.stamp);
    if (!smallest || r.stamp < *smallest) smallest = r.stamp;
    Ver ver = r.value ? Ver::of(std::move(*r.value)) : Ver::tombstone();
    e->key_tags_.note_key(r.key);
    e->mem_.insert(std::move(r.key), r.stamp, std::move(ver));
  }
  records.clear();
  records.shrink_to_fit();
  // Taken over the active log's records too: which record came from which file is not kept.
  if (last_segment && smallest) e->segment_oldest_.emplace(*last_segment, *smallest);

  e->block_cache_ = opts.shared_block_cache
                        ? opts.shared_block_cache
                        : std::make_shared<sstable::BlockCache>(opts.block_cache_bytes);

  if (!opts.ephemeral) {
    sstable::CacheSettings cache{opts.block_cache_bytes, e->block_cache_};
    auto open_table = [&](const fs::path& path) {
      return sstable::SsTable::open_recovering(fsys, path, opts.keyring, cache);
    };
    auto loaded = KV_TRY(load_manifest(*fsys, dir, open_table));
    KV_TRY(put_away_unlisted(*fsys, dir, loaded, e->now_ms()));
    e->place_loaded(std::move(loaded.l0), std::move(loaded.levels), loaded.level_numbers);
    e->next_table_seq_ = loaded.next_table_seq;
  }

  if (largest != Hlc{}) e->clock_.observe(largest);

  e->read_cache_ =
      std::make_unique<cache::ReadCache>(opts.read_cache_entries, opts.read_cache_bytes);

  if (opts.wal_archive_dir && !opts.ephemeral) {
    auto subdir = KV_TRY(archive_subdir(dir, opts.wal_archive_place));
    auto archive =
        KV_TRY(wal_archive::WalArchive::open(fsys, *opts.wal_archive_dir, subdir.string()));
    e->archive_ = std::make_unique<wal_archive::WalArchive>(std::move(archive));
    // Numbers restart low when no segment is left here; the archive keeps them all.
    if (auto highest = KV_TRY(e->archive_->highest_number())) {
      next_wal_seq = std::max(next_wal_seq, *highest + 1);
    }
  }

  e->next_wal_seq_ = next_wal_seq;
  e->last_freeze_ms_ = e->now_ms();

  std::optional<std::uint64_t> oldest_table;
  e->for_each_table([&](const SsTableRef& t) {
    auto n = table_number(t->path().filename().string());
    if (n && (!oldest_table || *n < *oldest_table)) oldest_table = n;
  });
  std::vector<PurgeKey> unfinished;
  for (const ReplayedPurge& p : purges) {
    if (oldest_table && *oldest_table < p.table_floor) unfinished.push_back(p.key);
  }
  if (!unfinished.empty()) KV_TRY(e->finish_purges_at_open(unfinished));
  return e;
}

fs::path Engine::next_table_path() {
  return dir_ / kSstDir / table_file_name(next_table_seq_++);
}

Result<void> Engine::persist_manifest() const {
  std::vector<fs::path> l0;
  std::vector<std::vector<fs::path>> levels;
  for (const auto& t : l0_) l0.push_back(t->path());
  for (const auto& level : tree_) {
    levels.emplace_back();
    for (const auto& t : level) levels.back().push_back(t->path());
  }
  return write_manifest(*opts_.fs, dir_, manifest_text(l0, levels));
}

void Engine::set_levels(std::vector<std::vector<SsTableRef>> tree) {
  while (!tree.empty() && tree.back().empty()) tree.pop_back();
  tree_ = std::move(tree);
  levels_.clear();
  for (const auto& level : tree_) levels_.insert(levels_.end(), level.begin(), level.end());
  if (compact_cursor_.size() < tree_.size()) compact_cursor_.resize(tree_.size());
}

void Engine::place_loaded(std::vector<SsTableRef> l0, std::vector<SsTableRef> levels,
                          const std::vector<std::uint64_t>& level_numbers) {
  auto note_range = [&](const SsTableRef& t) {
    auto first = t->smallest_key();
    if (!first) return;  // no entries
    auto last = t->largest_key();
    if (!last || !*last) return key_tags_.note_everything();
    key_tags_.note_range(*first, **last);
  };
  for (const auto& t : l0) note_range(t);
  for (const auto& t : levels) note_range(t);
  // Deep level numbers share the deepest index: a MANIFEST naming level 10^9 must not make a
  // billion empty levels. Tables that then overlap go to level 0 below.
  constexpr std::uint64_t kDeepestLevel = 64;
  std::vector<std::vector<SsTableRef>> tree;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::size_t index = static_cast<std::size_t>(std::min(level_numbers[i], kDeepestLevel) - 1);
    if (tree.size() <= index) tree.resize(index + 1);
    tree[index].push_back(std::move(levels[i]));
  }
  for (auto& level : tree) {
    std::vector<std::pair<Bytes, SsTableRef>> ranged;  // (last key, table)
    std::vector<SsTableRef> kept;
    for (auto& t : level) {
      auto last = t->largest_key();
      if (!last || !*last) {
        // No range to place it by (unreadable or empty): level 0 takes any table.
        l0.push_back(std::move(t));
        continue;
      }
      ranged.emplace_back(Bytes((*last)->begin(), (*last)->end()), std::move(t));
    }
    std::stable_sort(ranged.begin(), ranged.end(), [](const auto& a, const auto& b) {
      return memtable::compare_keys(*a.second->smallest_key(), *b.second->smallest_key()) < 0;
    });
    const Bytes* prev_last = nullptr;
    for (auto& [last, t] : ranged) {
      if (prev_last && memtable::compare_keys(*t->smallest_key(), *prev_last) <= 0) {
        l0.push_back(std::move(t));
        continue;
      }
      prev_last = &last;
      kept.push_back(std::move(t));
    }
    level = std::move(kept);
  }
  l0_ = std::move(l0);
  set_levels(std::move(tree));
}

Result<std::optional<wal::StampRange>> Engine::rotate_log(std::uint64_t number) {
  auto range = KV_TRY(wal_->rotate(number));
  if (range) segment_oldest_.emplace(number, range->first);
  return range;
}

std::optional<Hlc> Engine::oldest_segment_stamp() const {
  std::optional<Hlc> oldest;
  for (const auto& [seq, stamp] : segment_oldest_) {
    if (!oldest || stamp < *oldest) oldest = stamp;
  }
  return oldest;
}

Result<void> Engine::freeze() {
  // An ephemeral engine keeps everything in its one memtable: it has no segments to close.
  if (opts_.ephemeral) return {};
  std::uint64_t number = next_wal_seq_++;
  auto range = KV_TRY(rotate_log(number));
  auto mem = std::make_shared<const Memtable>(std::move(mem_));
  mem_ = Memtable();
  frozen_.push_back(FrozenMem{mem->max_hlc(), range, std::move(mem), number, false});
  last_freeze_ms_ = now_ms();
  return {};
}

}  // namespace kvoril_storage::engine
