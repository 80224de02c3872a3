#pragma once
// The in-memory head: recent samples of every live series in chunks, with the series'
// identities and an inverted label index. Reached only under the store's "tsdb lock".

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvoril_tsdb/chunk.h"
#include "kvoril_tsdb/labels.h"

namespace kvoril_tsdb {

inline constexpr std::int64_t kNoTs = std::numeric_limits<std::int64_t>::min();
inline constexpr std::size_t kMaxChunkSamples = 120;
inline constexpr std::size_t kOooBufferCap = 512;

struct SealedChunk {
  std::vector<std::uint8_t> bytes;  // the blob
  std::int64_t min_ts = 0;
  std::int64_t max_ts = 0;
  std::uint16_t count = 0;
};

struct SeriesEntry {
  Labels labels;
  std::vector<SealedChunk> sealed;
  std::vector<Sample> ooo;  // sorted, unique timestamps, at most kOooBufferCap
  std::int64_t window_start = 0;
  std::optional<ChunkBuilder> open;
  std::int64_t last_ts = kNoTs;
  std::uint64_t last_bits = 0;  // of the value at last_ts
  // The first `handed` sealed chunks went to the block of seal job `handed_job`; they stay
  // readable here until that block is listed (Head::live_sealed).
  std::uint32_t handed = 0;
  std::uint64_t handed_job = 0;
};

using Postings =
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::uint64_t>>>;

// floor(ts / span) * span with Euclidean division; the product wraps, which keeps distinct
// windows distinct for any timestamp.
std::int64_t window_of(std::int64_t ts, std::int64_t span);

class Head {
 public:
  struct Created {
    std::uint64_t id = 0;
    bool created = false;
  };

  Result<Created> get_or_create(const Labels& labels, std::uint64_t limit);
  // The same, trying the series `hint` first: a scrape sends its series in the same order every
  // time, so the id the row had last time is compared before anything is hashed. Any hint is
  // safe; a wrong one costs one comparison.
  Result<Created> get_or_create(const Labels& labels, std::uint64_t limit, std::uint64_t hint);
  // The id of the live series with exactly these labels.
  std::optional<std::uint64_t> find(const Labels& labels) const;
  Result<void> append(std::uint64_t id, std::int64_t ts, std::int64_t span, std::int64_t window,
                      double value);
  Result<std::vector<Sample>> samples(std::uint64_t id, std::int64_t from, std::int64_t to) const;
  static void seal_open(SeriesEntry& entry);
  // The sealed chunks reads see: without those handed to a block that is listed already.
  std::span<const SealedChunk> live_sealed(const SeriesEntry& e) const {
    const bool dead = e.handed_job != 0 && e.handed_job <= retired_through_;
    return std::span<const SealedChunk>(e.sealed).subspan(dead ? e.handed : 0);
  }
  // Hands the series' samples before `boundary` to seal job `job`: seals the open chunk of an
  // earlier window, merges late samples before the boundary into the chunks before it, and
  // gives copies of those chunks, which stay in the head, still read, until retire_handed(job).
  // Chunks never cross a window, so those before the boundary are a prefix and later appends
  // only add behind them.
  Result<std::vector<SealedChunk>> hand_over(SeriesEntry& e, std::int64_t boundary,
                                             std::int64_t span, std::uint64_t job);
  // Job `job`'s block is listed: what it was handed is dead here. Jobs retire in order.
  void retire_handed(std::uint64_t job) { retired_through_ = std::max(retired_through_, job); }
  // Drops the dead handed chunks of the series, and takes back as its own the handed chunks of
  // a job that will never be listed.
  void settle(SeriesEntry& e);
  // settle() over every series; the head then holds no handed chunk.
  void settle_all();
  bool has_handed() const { return handed_series_ != 0; }
  // Nothing left to read.
  bool is_idle(const SeriesEntry& e) const {
    return live_sealed(e).empty() && !e.open && e.ooo.empty();
  }
  // The entry of a live series, for flushing; nullptr when the slot is empty.
  SeriesEntry* mutable_entry(std::uint64_t id);
  // Forgets live series: their label map entries, their postings and their slots. Their ids
  // are never handed out again. Each postings list they are in is filtered once, so removing
  // many series of one metric costs that metric's list once, not once per series.
  void remove(std::span<const std::uint64_t> ids);
  void remove(std::uint64_t id) { remove(std::span<const std::uint64_t>(&id, 1)); }
  // Postings elements looked at by removals so far.
  std::uint64_t postings_visited() const { return postings_visited_; }

  const std::vector<std::optional<SeriesEntry>>& series() const { return series_; }
  const Postings& postings() const { return postings_; }
  // Changes whenever a (name, value) pair gains its first live series or loses its last.
  std::uint64_t pairs_version() const { return pairs_version_; }
  std::uint64_t live_count() const { return live_count_; }
  // The memory estimate the store's budget is checked against: per series its sealed chunk
  // bytes, 4 bytes per open-chunk sample plus 64, 24 per buffered late sample, plus 64.
  std::uint64_t estimated_bytes() const;
  std::int64_t max_ts() const { return max_ts_; }

 private:
  const SeriesEntry* entry(std::uint64_t id) const;

  // The label index: open addressing with linear probing over (hash, id + 1; 0 when empty),
  // at most 3/4 full. It keeps no copy of the labels and is probed with one hash per row;
  // a full hash match is confirmed against the series' own labels.
  struct IndexSlot {
    std::uint64_t hash = 0;
    std::uint64_t id1 = 0;
  };
  void index_insert(std::uint64_t hash, std::uint64_t id);
  void index_erase(std::uint64_t hash, std::uint64_t id);
  void index_grow();

  std::vector<std::optional<SeriesEntry>> series_;
  std::vector<IndexSlot> index_;
  std::uint64_t index_used_ = 0;
  Postings postings_;
  std::uint64_t live_count_ = 0;
  std::int64_t max_ts_ = kNoTs;
  std::uint64_t postings_visited_ = 0;
  std::uint64_t pairs_version_ = 0;
  std::uint64_t retired_through_ = 0;
  std::uint64_t handed_series_ = 0;
};

// Makes a sealed chunk of a builder that holds samples.
SealedChunk seal(const ChunkBuilder& builder);

// Cuts strictly increasing samples into chunks of at most 120 samples, none crossing a window
// of `span` (positive) milliseconds.
Result<std::vector<SealedChunk>> rechunk(std::span<const Sample> samples, std::int64_t span);

// Drops the samples from index `from_index` on whose time lies outside [from, to].
void keep_in_range(std::vector<Sample>& samples, std::size_t from_index, std::int64_t from,
                   std::int64_t to);

// Sorts stably by timestamp and keeps one sample per timestamp, the last of each run.
void sort_and_collapse(std::vector<Sample>& samples);

}  // namespace kvoril_tsdb
