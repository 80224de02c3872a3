/*
 * Merges small blocks into larger ones, cuts level-0 blocks that cross a window boundary and
 * removes expired ones. compact_rounds repeats compact_round, which looks for an aligned group
 * first, then an overlapping pair, then blocks to split. A merge picks its inputs under the state
 * lock, reads and writes with the lock released, and takes it again to swap the output in, with
 * compaction_busy holding off a second merge meanwhile. The selectors return indexes into the
 * block list and count on the order sort_blocks gives it.
 */
#include "kvoril_tsdb/compact.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/result.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::compact {
namespace {

constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinTs = std::numeric_limits<std::int64_t>::min();

// C++ division truncates toward zero, which would put -1 in the window that starts at 0. With a =
// -1 and b = 28'800'000 the quotient is 0 and the remainder -1, so q drops to -1 and window_end
// gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) q--;
  return q;
}

}  // namespace

// Level 0 already multiplies once, so a span of 7'200'000 gives 28'800'000 there. w is at most
// kMaxTs before each step, so the 128-bit product cannot overflow.
std::int64_t window_width(std::uint32_t level, std::int64_t span) {
  __int128 w = span;
  for (std::uint32_t i = 0; i <= level; ++i) {
    w *= 4;
    if (w > kMaxTs) return kMaxTs;
  }
  return static_cast<std::int64_t>(w);
}

std::int64_t window_end(std::int64_t ts, std::int64_t w) {
  // Worked out in 128 bits because the last window may end past kMaxTs. The end is exclusive, so a
  // non-empty block that reaches kMaxTs itself fits no width.
  __int128 end = (static_cast<__int128>(floor_div(ts, w)) + 1) * w;
  return end > kMaxTs ? kMaxTs : static_cast<std::int64_t>(end);
}

bool fits(const block::Block& b, std::int64_t w) {
  // An empty block covers no time and fits anywhere.
  if (b.min_ts() > b.max_ts()) return true;
  return b.max_ts() < window_end(b.min_ts(), w);
}

// Leaving out a dominant block spares rewriting it for a little more data. With 1'000'001 samples
// against 250'000, four times the rest is 1'000'000, so the large one goes, and a lone block is no
// group.
std::optional<std::vector<std::size_t>> amortized_counts(std::span<const std::uint64_t> samples,
                                                         std::vector<std::size_t> candidates) {
  if (candidates.size() < 2) return std::nullopt;
  std::size_t largest = candidates[0];
  for (std::size_t i : candidates) {
    if (samples[i] >= samples[largest]) largest = i;
  }
  std::uint64_t rest = 0;
  for (std::size_t i : candidates) {
    if (i != largest) rest += samples[i];
  }
  // Capped, because a wrapped product could look small and drop the largest block wrongly.
  std::uint64_t quadruple = rest > std::numeric_limits<std::uint64_t>::max() / 4
                                ? std::numeric_limits<std::uint64_t>::max()
                                : rest * 4;
  if (quadruple < samples[largest]) {
    std::erase(candidates, largest);
    if (candidates.size() < 2) return std::nullopt;
  }
  return candidates;
}

std::optional<std::vector<std::size_t>> amortized(const std::vector<block::BlockRef>& blocks,
                                                  std::vector<std::size_t> candidates) {
  std::vector<std::uint64_t> samples(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) samples[i] = blocks[i]->meta().samples;
  return amortized_counts(samples, std::move(candidates));
}

// Walks each level in time order, gathering a run inside the window of its first block; a block
// outside it closes the run and may start the next. A run that amortized turns down does not end
// the search, which goes on to later windows and higher levels.
std::optional<std::vector<std::size_t>> select_aligned(const std::vector<block::BlockRef>& blocks,
                                                       std::int64_t span) {
  for (std::uint32_t level = 0; level <= kMaxLevel; ++level) {
    std::int64_t w = window_width(level, span);
    std::vector<std::size_t> run;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const block::Block& b = *blocks[i];
      if (b.level() != level) continue;
      // With an empty run b is measured against its own window, so a straddling block cannot start
      // one.
      const block::Block& first = run.empty() ? b : *blocks[run.front()];
      bool inside =
          first.min_ts() > first.max_ts() ? fits(b, w) : b.max_ts() < window_end(first.min_ts(), w);
      if (inside) {
        run.push_back(i);
        continue;
      }
      if (auto group = amortized(blocks, std::move(run))) return group;
      // The vector was moved from, so its content is unspecified until cleared.
      run.clear();
      if (fits(b, w)) run.push_back(i);
    }
    if (auto group = amortized(blocks, std::move(run))) return group;
  }
  return std::nullopt;
}

// Catches overlaps the window pass leaves, such as blocks that meet across a boundary. Both ends
// of a range are inclusive, so sharing one timestamp counts; a pair that amortized rejects is
// passed over.
std::optional<std::vector<std::size_t>> select_overlapping(
    const std::vector<block::BlockRef>& blocks) {
  for (std::uint32_t level = 0; level <= kMaxLevel; ++level) {
    std::optional<std::size_t> prev;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i]->level() != level) continue;
      if (prev && blocks[i]->min_ts() <= blocks[*prev]->max_ts()) {
        if (auto group = amortized(blocks, {*prev, i})) return group;
      }
      prev = i;
    }
  }
  return std::nullopt;
}

void drop_expired(posfile::FileSystem& fs, std::vector<block::BlockRef>& blocks,
                  std::int64_t cutoff) {
  std::erase_if(blocks, [&](block::BlockRef& b) {
    if (b->max_ts() >= cutoff) return false;
    // The list holds one reference, so a higher count means another holder. The block leaves the
    // list now and its directory goes later.
    if (b.use_count() > 1) {
      b->remove_when_dropped();
      return true;
    }
    // A failed delete gives false here, which keeps the block listed for a later call.
    return block::remove_block_dir(fs, b->dir()).has_value();
  });
}

void sort_blocks(std::vector<block::BlockRef>& blocks) {
  std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
    if (a->min_ts() != b->min_ts()) return a->min_ts() < b->min_ts();
    return a->seq() < b->seq();
  });
}

}  // namespace kvoril_tsdb::compact

namespace kvoril_tsdb::store {
namespace {

using compact::kMaxGroup;

// Carries what a merge needs once the lock is released. seq finds the input again afterwards, when
// its index may have changed; with no BlockRef held here, a pending job is not a holder in
// drop_expired.
struct JobInput {
  std::uint64_t seq = 0;
  std::filesystem::path dir;
};

// Blocks are ordered by the newest write they hold; where they share a timestamp the later
// write wins, in reads and here alike.
bool write_order(const block::Block& a, const block::Block& b) {
  if (a.write_seq() != b.write_seq()) return a.write_seq() < b.write_seq();
  return a.seq() < b.seq();
}

// Decodes chunks gathered in write order and keeps one sample per timestamp, the last written.
Result<std::vector<Sample>> merged_samples(const std::vector<const SealedChunk*>& chunks) {
  std::vector<Sample> all;
  for (const SealedChunk* c : chunks) {
    std::vector<Sample> decoded = KV_TRY(decode_blob(c->bytes));
    all.insert(all.end(), decoded.begin(), decoded.end());
  }
  sort_and_collapse(all);
  return all;
}

// A group must not take blocks from both sides of a block outside it that overlaps it in time:
// the output's single write position would reorder that outsider's samples against some of the
// group's. Such outsiders join the group.
void close_over_write_order(const std::vector<block::BlockRef>& blocks,
                            std::vector<std::size_t>& group) {
  // A block taken in can widen the time range and the write range and so draw in others; the scan
  // repeats until a pass adds none.
  for (bool grew = true; grew;) {
    grew = false;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    std::uint64_t first_write = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t last_write = 0;
    for (std::size_t i : group) {
      const block::Block& b = *blocks[i];
      if (b.min_ts() > b.max_ts()) continue;
      lo = std::min(lo, b.min_ts());
      hi = std::max(hi, b.max_ts());
      first_write = std::min(first_write, b.write_seq());
      last_write = std::max(last_write, b.write_seq());
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const block::Block& b = *blocks[i];
      if (std::find(group.begin(), group.end(), i) != group.end()) continue;
      if (b.min_ts() > hi || b.max_ts() < lo) continue;
      // An outsider older or newer than the whole group keeps its place relative to the output.
      // With writes 1 and 3 grouped, an overlapping write 2 has to join.
      if (b.write_seq() > first_write && b.write_seq() < last_write) {
        group.push_back(i);
        grew = true;
      }
    }
  }
}

}  // namespace

// Does one split, wholly under the lock, or one merge. kStop covers nothing to do, a merge already
// running and a failure; kWorkedNoBudgetCheck means the merge output was thrown away.
Tsdb::Round Tsdb::compact_round() {
  std::filesystem::path blocks_dir = dir_ / "blocks";
  std::vector<JobInput> inputs;
  std::uint64_t out_seq = 0;
  {
    auto state = state_.lock();
    if (state->compaction_busy || state->failure) return Round::kStop;
    auto group = compact::select_aligned(state->blocks, options_.block_span_ms);
    if (!group) group = compact::select_overlapping(state->blocks);
    if (!group) return split_round(*state) ? Round::kWorked : Round::kStop;
    // Cut before closing, because a block cut off here may have to come back in. Closing can
    // therefore take the group past kMaxGroup.
    if (group->size() > kMaxGroup) group->resize(kMaxGroup);
    close_over_write_order(state->blocks, *group);
    out_seq = alloc_block_seq(*fs_, dir_, *state);
    for (std::size_t i : *group)
      inputs.push_back({state->blocks[i]->seq(), state->blocks[i]->dir()});
    state->compaction_busy = true;
  }

  // KV_TRY leaves this lambda, not compact_round, so a failed step still reaches the code that
  // clears compaction_busy.
  auto job = [&]() -> Result<block::BlockRef> {
    std::vector<block::BlockRef> opened;
    std::uint32_t level = 0;
    std::uint64_t newest_write = 0;
    for (const JobInput& in : inputs) {
      block::BlockRef b = KV_TRY(block::Block::open(fs_, in.dir));
      level = std::max(level, b->level());
      newest_write = std::max(newest_write, b->write_seq());
      opened.push_back(std::move(b));
    }
    level = std::min(level + 1, compact::kMaxLevel);
    // Reading the blocks in write order leaves each series' chunks in write order too, which
    // merged_samples depends on.
    std::stable_sort(opened.begin(), opened.end(),
                     [](const auto& a, const auto& b) { return write_order(*a, *b); });
    std::map<Labels, std::vector<SealedChunk>> series;
    for (const auto& b : opened) {
      block::SeriesChunks raw = KV_TRY(b->raw_series());
      for (auto& [labels, chunks] : raw) {
        auto& into = series[labels];
        for (SealedChunk& c : chunks) into.push_back(std::move(c));
      }
    }
    if (merge_job_hook_) merge_job_hook_();
    block::SeriesChunks out;
    for (auto& [labels, chunks] : series) {
      // Chunks are in write order; copied as they are unless two of them share time.
      std::vector<const SealedChunk*> by_time;
      for (const SealedChunk& c : chunks) by_time.push_back(&c);
      std::stable_sort(by_time.begin(), by_time.end(),
                       [](const auto* a, const auto* b) { return a->min_ts < b->min_ts; });
      bool overlap = false;
      // Sorted by start, neighbours are enough: if each chunk ends before the next begins, no two
      // overlap.
      for (std::size_t i = 1; i < by_time.size(); ++i)
        overlap = overlap || by_time[i]->min_ts <= by_time[i - 1]->max_ts;
      if (!overlap) {
        std::vector<SealedChunk> kept;
        for (const SealedChunk* c : by_time) kept.push_back(*c);
        out.emplace_back(labels, std::move(kept));
        continue;
      }
      // Goes back to chunks because by_time has lost the write order. If an older block has 1 at
      // timestamp 20 and a newer one 2, the 2 must come last to win.
      std::vector<const SealedChunk*> in_write_order;
      for (const SealedChunk& c : chunks) in_write_order.push_back(&c);
      std::vector<Sample> samples = KV_TRY(merged_samples(in_write_order));
      std::vector<SealedChunk> rechunked =
          KV_TRY(rechunk(samples, std::numeric_limits<std::int64_t>::max()));
      out.emplace_back(labels, std::move(rechunked));
    }
    std::filesystem::path path =
        KV_TRY(block::write_block(*fs_, blocks_dir, out_seq, level, std::move(out), newest_write));
    return block::Block::open(fs_, path);
  };
  Result<block::BlockRef> result = job();

  // Keeps the replaced blocks alive past the locked section, so they are marked for deletion after
  // the output is listed and the lock released.
  std::vector<block::BlockRef> retired;
  {
    auto state = state_.lock();
    state->compaction_busy = false;
    bool inputs_listed = std::all_of(inputs.begin(), inputs.end(), [&](const JobInput& in) {
      return std::any_of(state->blocks.begin(), state->blocks.end(),
                         [&](const auto& b) { return b->seq() == in.seq; });
    });
    if (!result) {
      state->maintenance_errors++;
      return Round::kStop;
    }
    if (!inputs_listed) {
      // An input went meanwhile (retention, deletion): the output would bring it back.
      (*result)->remove_when_dropped();
      return Round::kWorkedNoBudgetCheck;
    }
    std::erase_if(state->blocks, [&](block::BlockRef& b) {
      bool input = std::any_of(inputs.begin(), inputs.end(),
                               [&](const JobInput& in) { return in.seq == b->seq(); });
      if (input) retired.push_back(b);
      return input;
    });
    state->blocks.push_back(std::move(*result));
    compact::sort_blocks(state->blocks);
  }
  // Directories go once no reader holds their blocks any more.
  for (auto& b : retired) b->remove_when_dropped();
  return Round::kWorked;
}

// Needs the state lock held throughout, file work included, so the indexes in collected stay
// valid. False means nothing to split or a failed step; compact_round turns both into kStop.
bool Tsdb::split_round(Inner& state) {
  std::int64_t span = options_.block_span_ms;
  std::int64_t w0 = compact::window_width(0, span);
  std::vector<std::size_t> collected;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < state.blocks.size(); ++i) {
    const block::Block& b = *state.blocks[i];
    if (b.level() != 0 || compact::fits(b, w0)) continue;
    collected.push_back(i);
    sum += b.meta().samples;
    // Tested after the block is added, so one block above the sample limit still gets its turn.
    if (collected.size() >= kMaxGroup || sum > compact::kSplitSampleLimit) break;
  }
  if (collected.empty()) return false;

  // Each straddling block is cut on its own, so every piece keeps that block's write position.
  std::vector<block::BlockRef> written;
  auto split = [&]() -> Result<void> {
    for (std::size_t i : collected) {
      const block::Block& b = *state.blocks[i];
      block::SeriesChunks raw = KV_TRY(b.raw_series());
      std::map<std::int64_t, std::map<Labels, std::vector<Sample>>> windows;
      for (const auto& [labels, chunks] : raw) {
        // A series' samples come in time order, so the window's entry is looked up once per
        // run of them rather than once a sample: the lookups compare whole label sets.
        std::vector<Sample>* into = nullptr;
        std::int64_t into_window = 0;
        for (const SealedChunk& c : chunks) {
          std::vector<Sample> decoded = KV_TRY(decode_blob(c.bytes));
          for (const Sample& s : decoded) {
            const std::int64_t w = window_of(s.ts, span);
            if (into == nullptr || w != into_window) {
              // Insertion does not move the values of a std::map, so this pointer stays valid
              // while other windows are added.
              into = &windows[w][labels];
              into_window = w;
            }
            into->push_back(s);
          }
        }
      }
      for (auto& [start, series] : windows) {
        block::SeriesChunks out;
        for (auto& [labels, samples] : series) {
          sort_and_collapse(samples);
          std::vector<SealedChunk> chunks = KV_TRY(rechunk(samples, span));
          out.emplace_back(labels, std::move(chunks));
        }
        std::uint64_t seq = alloc_block_seq(*fs_, dir_, state);
        std::filesystem::path path = KV_TRY(
            block::write_block(*fs_, dir_ / "blocks", seq, 0, std::move(out), b.write_seq()));
        block::BlockRef opened = KV_TRY(block::Block::open(fs_, path));
        written.push_back(std::move(opened));
      }
    }
    return {};
  };
  auto done = split();
  if (!done) {
    state.maintenance_errors++;
    // Finished pieces are listed beside the original, which stays. They repeat its samples at the
    // same write position, so reads do not change.
    for (auto& b : written) state.blocks.push_back(std::move(b));
    compact::sort_blocks(state.blocks);
    return false;
  }
  // Runs from the highest index down because erasing shifts what follows: with 0 and 2 collected,
  // removing 0 first would make 2 name the wrong block.
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    state.blocks[*it]->remove_when_dropped();
    state.blocks.erase(state.blocks.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  for (auto& b : written) state.blocks.push_back(std::move(b));
  compact::sort_blocks(state.blocks);
  return true;
}

// The budget is checked after a round, so one round runs even with a budget of zero. A discarded
// merge skips the check and selects again at once.
void Tsdb::compact_rounds(std::chrono::nanoseconds budget) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    Round r = compact_round();
    if (r == Round::kStop || r == Round::kIdle) return;
    if (r == Round::kWorkedNoBudgetCheck) continue;
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
    if (elapsed > budget) return;
  }
}

}  // namespace kvoril_tsdb::store
