/*
 * Works out a series' summary from the digests of the places that hold it, so that samples are
 * re-read only where those places overlap in time. Each block's digests are computed on first use
 * and kept with the block, while the head's are computed on each call. Their counts are added and
 * their hashes XORed, then every overlap is taken out and put back with duplicates resolved.
 * series_summary runs this under the state lock and turns to an ordinary query when it fails.
 */
#include "kvoril_tsdb/summary.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb {

// Replicas compare these values, so changing a multiplier, the shift or the order of steps makes
// equal data look different. The arithmetic is unsigned and wraps.
std::uint64_t sample_hash(const Sample& s) {
  std::uint64_t t = static_cast<std::uint64_t>(s.ts);
  std::uint64_t b = std::bit_cast<std::uint64_t>(s.value);
  std::uint64_t a = (t * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
  return (a ^ (a >> 29)) * 0x165667B19E3779F9ull;
}

void normalize(std::vector<Sample>& samples) { sort_and_collapse(samples); }

// Needs ascending samples with one per timestamp: the range is taken from the two ends, and an
// identical sample given twice would count 2 while its hashes cancel to 0.
SeriesDigest digest_of(const std::vector<Sample>& normalized) {
  SeriesDigest d;
  if (normalized.empty()) return d;
  d.first_ts = normalized.front().ts;
  d.last_ts = normalized.back().ts;
  d.count = normalized.size();
  for (const Sample& s : normalized) d.hash ^= sample_hash(s);
  return d;
}

}  // namespace kvoril_tsdb

namespace kvoril_tsdb::store {
namespace {

constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();

// Where one piece of a series lives: a block of the list, or the head (no block).
struct Piece {
  // Never empty: pieces without samples are dropped before they get here, so first_ts <= last_ts
  // holds.
  SeriesDigest digest;
  block::BlockRef block;
  std::size_t position = 0;  // of the series in the block
};

// Every series' digest of a block, decoding each chunk once for all of them.
Result<std::shared_ptr<const std::vector<SeriesDigest>>> block_digests(const block::Block& b) {
  // The digests stand in the order of b.series(), so a position from find_series indexes them too.
  if (auto cached = b.series_digests()) return cached;
  posfile::FileRef file = KV_TRY(b.open_chunks());
  std::vector<SeriesDigest> digests;
  digests.reserve(b.series().size());
  std::vector<Sample> samples;
  for (const block::BlockSeries& s : b.series()) {
    samples.clear();
    KV_TRY(block::Block::read_series_into(b.dir(), *file, s, kNoTs, kMaxTs, samples));
    normalize(samples);
    digests.push_back(digest_of(samples));
  }
  // Stored only once every series has been decoded; a read error leaves earlier and caches
  // nothing.
  return b.set_series_digests(std::move(digests));
}

// The stretches of time covered by more than one piece, ascending and disjoint.
std::vector<std::pair<std::int64_t, std::int64_t>> overlap_regions(
    const std::vector<Piece>& pieces) {
  // Sweeps the spans by start. For [10,50], [20,30] and [25,60], the second gives the region
  // [20,30], and the third overlaps up to 50 and widens it to [20,50]. There must be at least one
  // piece, since the first span is read unconditionally.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const Piece& p : pieces) spans.emplace_back(p.digest.first_ts, p.digest.last_ts);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> regions;
  std::int64_t reach = spans.front().second;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    auto [first, last] = spans[i];
    // Both ends are inclusive: [10,20] and [20,30] share the one-timestamp region [20,20].
    if (first <= reach) {
      std::int64_t hi = std::min(last, reach);
      if (!regions.empty() && regions.back().second >= first) {
        regions.back().second = std::max(regions.back().second, hi);
      } else {
        regions.emplace_back(first, hi);
      }
    }
    // A span inside an earlier one must not pull the reach back, or later overlaps with the longer
    // span would be missed.
    reach = std::max(reach, last);
  }
  return regions;
}

}  // namespace

Result<std::optional<SeriesSummary>> Tsdb::summary_from_pieces(Inner& state,
                                                               const Labels& labels) {
  std::vector<Piece> pieces;
  for (const block::BlockRef& b : state.blocks) {
    std::optional<std::size_t> at = b->find_series(labels);
    if (!at) continue;
    auto digests = KV_TRY(block_digests(*b));
    const SeriesDigest& d = (*digests)[*at];
    // An empty digest has its first_ts at the maximum and its last_ts at the minimum, which would
    // spoil the overlap sweep.
    if (d.count != 0) pieces.push_back({d, b, *at});
  }
  std::optional<std::uint64_t> head_id = state.head.find(labels);
  if (head_id) {
    std::vector<Sample> samples = KV_TRY(state.head.samples(*head_id, kNoTs, kMaxTs));
    normalize(samples);
    if (!samples.empty()) pieces.push_back({digest_of(samples), nullptr, 0});
  }
  if (pieces.empty()) return std::optional<SeriesSummary>();

  SeriesSummary total;
  // Timestamps held twice are counted twice here, and equal samples cancel in the hash; the region
  // loop below corrects both.
  for (const Piece& p : pieces) {
    total.count += p.digest.count;
    total.hash ^= p.digest.hash;
  }
  if (pieces.size() == 1) return std::optional<SeriesSummary>(total);

  // Overlapping samples are gathered in the order reads resolve them: blocks by the newest
  // write they hold, the head last, so the latest write of a timestamp is the one counted.
  std::vector<const Piece*> by_write;
  for (const Piece& p : pieces) by_write.push_back(&p);
  std::stable_sort(by_write.begin(), by_write.end(), [](const Piece* a, const Piece* b) {
    // The head has no block and sorts after every block.
    if (!a->block || !b->block) return a->block != nullptr && b->block == nullptr;
    if (a->block->write_seq() != b->block->write_seq())
      return a->block->write_seq() < b->block->write_seq();
    return a->block->seq() < b->block->seq();
  });
  // Indexed like by_write, not like pieces. A file is opened at the first region that needs it and
  // reused for later ones.
  std::vector<posfile::FileRef> files(pieces.size());
  std::vector<Sample> part;
  std::vector<Sample> region_samples;
  for (auto [lo, hi] : overlap_regions(pieces)) {
    region_samples.clear();
    for (std::size_t k = 0; k < by_write.size(); ++k) {
      const Piece& p = *by_write[k];
      if (p.digest.last_ts < lo || p.digest.first_ts > hi) continue;
      part.clear();
      if (p.block) {
        const block::BlockSeries& s = p.block->series()[p.position];
        // A block may span the region yet have no chunk in it; its file then stays closed and the
        // empty part changes nothing.
        bool in_range = std::any_of(s.chunks.begin(), s.chunks.end(), [&](const auto& c) {
          return c.max_ts >= lo && c.min_ts <= hi;
        });
        if (in_range) {
          if (!files[k]) files[k] = KV_TRY(p.block->open_chunks());
          KV_TRY(block::Block::read_series_into(p.block->dir(), *files[k], s, lo, hi, part));
        }
      } else {
        if (!head_id) throw base::ThreadStop("head part implies id");
        part = KV_TRY(state.head.samples(*head_id, lo, hi));
      }
      // The piece's digest was taken over normalized samples, so the part must be normalized alone
      // before it is subtracted.
      normalize(part);
      SeriesDigest d = digest_of(part);
      // With {10,20} in one block and {20,30} in another, the total starts at 4, loses 1 for each
      // block in region [20,20], and gains 1 for the resolved sample, giving 3. XORing a hash a
      // second time removes it.
      total.count -= d.count;
      total.hash ^= d.hash;
      region_samples.insert(region_samples.end(), part.begin(), part.end());
    }
    normalize(region_samples);
    SeriesDigest d = digest_of(region_samples);
    total.count += d.count;
    total.hash ^= d.hash;
  }
  return std::optional<SeriesSummary>(total);
}

Result<std::optional<SeriesSummary>> Tsdb::summary_from_query(const Labels& labels) {
  std::vector<Matcher> matchers;
  for (const auto& [name, value] : labels) matchers.push_back(Matcher::equal(name, value));
  std::vector<SeriesSamples> found = KV_TRY(query(matchers, kNoTs, kMaxTs));
  for (const auto& [l, samples] : found) {
    // The matchers may also select series that carry further labels, so only an exact match is
    // taken.
    if (l != labels) continue;
    SeriesDigest d = digest_of(samples);
    return std::optional<SeriesSummary>(SeriesSummary{d.count, d.hash});
  }
  return std::optional<SeriesSummary>();
}

Result<std::optional<SeriesSummary>> Tsdb::series_summary(const Labels& labels) {
  {
    // The lock is held while the pieces are read and released before the query runs, so the
    // fallback may see a later state.
    auto state = state_.lock();
    auto fast = summary_from_pieces(*state, labels);
    // Tests for success, not for a summary: a series found nowhere returns here as an empty
    // optional without a query.
    if (fast) return fast;
  }
  // A piece that cannot be read is left to the query path, which reports the error if it
  // cannot read it either.
  return summary_from_query(labels);
}

// Each series is summarized under its own lock, so writes made meanwhile may show in some entries
// and not in others. A series that no longer has samples is left out, and the first error ends the
// whole listing.
Result<std::vector<std::pair<Labels, SeriesSummary>>> Tsdb::series_summaries() {
  std::vector<std::pair<Labels, SeriesSummary>> out;
  for (Labels& labels : series_labels()) {
    std::optional<SeriesSummary> s = KV_TRY(series_summary(labels));
    if (s) out.emplace_back(std::move(labels), *s);
  }
  return out;
}

}  // namespace kvoril_tsdb::store
