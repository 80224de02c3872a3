// Reading the series of a prepared range read.

#include "kvoril_tsdb/series_reads.h"

#include <algorithm>

#include "base/result.h"
#include "kvoril_tsdb/head.h"

namespace kvoril_tsdb::store {
namespace {

constexpr std::size_t kKeptScratch = 1 << 20;

}  // namespace

Result<void> SeriesReads::for_each_chunk(const Source& src, std::vector<std::uint8_t>& bytes,
                                         const block::Block::ChunkVisit& visit) const {
  const block::Block& b = *blocks_[src.block];
  const block::BlockSeries& series = b.series()[src.series];
  if (const auto& image = images_[src.block]) {
    return block::Block::for_each_chunk_in(b.dir(), image->bytes, image->at, sizes_[src.block],
                                           series, from_, to_, visit);
  }
  return block::Block::for_each_chunk_sized(b.dir(), *files_[src.block], sizes_[src.block],
                                            series, from_, to_, bytes, visit);
}

Result<std::vector<Sample>> SeriesReads::read(std::size_t i, const Tick& tick) const {
  const Series& g = series_[i];
  std::vector<Sample> samples;
  samples.reserve(g.bound);
  thread_local std::vector<std::uint8_t> bytes;
  struct Trim {
    ~Trim() {
      if (bytes.capacity() > kKeptScratch) std::vector<std::uint8_t>().swap(bytes);
    }
  } trim;
  for (const Source& src : g.sources) {
    const std::size_t before = samples.size();
    // Decoded in place at the end of the series' buffer; what lies outside the range is
    // dropped there.
    KV_TRY(for_each_chunk(src, bytes,
                          [&](const block::ChunkRef&, std::span<const std::uint8_t> blob)
                              -> Result<void> {
                            const std::size_t at = samples.size();
                            KV_TRY(decode_blob_into(blob, samples));
                            std::size_t kept = at;
                            for (std::size_t k = at; k < samples.size(); ++k) {
                              if (samples[k].ts >= from_ && samples[k].ts <= to_)
                                samples[kept++] = samples[k];
                            }
                            samples.resize(kept);
                            return {};
                          }));
    if (samples.size() > before) KV_TRY(tick(samples.size() - before));
  }
  if (!g.head.empty()) {
    KV_TRY(tick(g.head.size()));
    samples.insert(samples.end(), g.head.begin(), g.head.end());
  }
  sort_and_collapse(samples);
  return samples;
}

Result<std::vector<block::SeriesSamples>> SeriesReads::take_all(const Tick& tick) {
  // Block by block, so a block's series, chunk references and bytes are visited in the order
  // they lie in memory rather than hopping between blocks for every series.
  std::vector<std::vector<std::pair<std::size_t, std::uint32_t>>> by_block(blocks_.size());
  for (std::size_t g = 0; g < series_.size(); ++g) {
    for (const Source& src : series_[g].sources) by_block[src.block].emplace_back(g, src.series);
  }
  std::vector<std::vector<Sample>> samples(series_.size());
  for (std::size_t g = 0; g < series_.size(); ++g) samples[g].reserve(series_[g].bound);
  std::vector<std::uint8_t> bytes;
  for (std::size_t bi = 0; bi < blocks_.size(); ++bi) {
    for (const auto& [g, series] : by_block[bi]) {
      std::vector<Sample>& out = samples[g];
      const std::size_t before = out.size();
      KV_TRY(for_each_chunk(Source{bi, series}, bytes,
                            [&](const block::ChunkRef&, std::span<const std::uint8_t> blob)
                                -> Result<void> {
                              const std::size_t at = out.size();
                              KV_TRY(decode_blob_into(blob, out));
                              std::size_t kept = at;
                              for (std::size_t k = at; k < out.size(); ++k) {
                                if (out[k].ts >= from_ && out[k].ts <= to_) out[kept++] = out[k];
                              }
                              out.resize(kept);
                              return {};
                            }));
      if (out.size() > before) KV_TRY(tick(out.size() - before));
    }
  }
  std::vector<block::SeriesSamples> result;
  result.reserve(series_.size());
  for (std::size_t g = 0; g < series_.size(); ++g) {
    Series& s = series_[g];
    if (s.head.empty()) continue;
    KV_TRY(tick(s.head.size()));
    if (s.sources.empty()) {
      // Only the head's copy, ascending and one per timestamp already: it is the answer.
      samples[g] = std::move(s.head);
    } else {
      samples[g].insert(samples[g].end(), s.head.begin(), s.head.end());
    }
    std::vector<Sample>().swap(s.head);
  }
  for (std::size_t g = 0; g < series_.size(); ++g) {
    if (!series_[g].sources.empty()) sort_and_collapse(samples[g]);
    if (!samples[g].empty()) result.emplace_back(std::move(series_[g].labels), std::move(samples[g]));
  }
  return result;
}

Result<bool> SeriesReads::fold_chunks(const Series& s, const Tick& tick, const Fold& fold,
                                      std::uint64_t& charged) const {
  // The sources in time order, by their first chunk in range; their references, and then the
  // head, must promise chunks that follow one another without overlap, so that no write
  // overrides another and nothing needs sorting. The decoded samples are held to that promise.
  std::vector<std::pair<std::int64_t, const Source*>> order;
  order.reserve(s.sources.size());
  const auto in_range = [&](const block::ChunkRef& ref) {
    return ref.max_ts >= from_ && ref.min_ts <= to_;
  };
  for (const Source& src : s.sources) {
    const auto& chunks = blocks_[src.block]->series()[src.series].chunks;
    auto first = std::find_if(chunks.begin(), chunks.end(), in_range);
    if (first != chunks.end()) order.emplace_back(first->min_ts, &src);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bool started = false;
  std::int64_t prev_max = 0;
  for (const auto& [first_min, src] : order) {
    for (const block::ChunkRef& ref : blocks_[src->block]->series()[src->series].chunks) {
      if (!in_range(ref)) continue;
      if (started && ref.min_ts <= prev_max) return false;
      prev_max = ref.max_ts;
      started = true;
    }
  }
  if (started && !s.head.empty() && s.head.front().ts <= prev_max) return false;

  // Kept between series of one thread, but not past a read of unusual size: connection threads
  // live long.
  thread_local std::vector<std::uint8_t> bytes;
  thread_local std::vector<Sample> decoded;
  struct Trim {
    ~Trim() {
      if (bytes.capacity() > kKeptScratch) std::vector<std::uint8_t>().swap(bytes);
      if (decoded.capacity() * sizeof(Sample) > kKeptScratch) std::vector<Sample>().swap(decoded);
    }
  } trim;
  bool in_line = true;
  bool any = false;
  std::int64_t last = 0;
  const auto visit = [&](const block::ChunkRef&,
                         std::span<const std::uint8_t> blob) -> Result<void> {
    if (!in_line) return {};
    decoded.clear();
    KV_TRY(decode_blob_into(blob, decoded));
    std::size_t n = 0;
    for (const Sample& x : decoded) {
      if (x.ts < from_ || x.ts > to_) continue;
      if (any && x.ts <= last) {
        in_line = false;
        return {};
      }
      any = true;
      last = x.ts;
      decoded[n++] = x;
    }
    if (n == 0) return {};
    KV_TRY(tick(n));
    charged += n;
    fold.add(std::span<const Sample>(decoded.data(), n));
    return {};
  };
  for (const auto& [first_min, src] : order) {
    KV_TRY(for_each_chunk(*src, bytes, visit));
    if (!in_line) {
      if (any) fold.restart();
      return false;
    }
  }
  if (!s.head.empty()) {
    if (any && s.head.front().ts <= last) {
      fold.restart();
      return false;
    }
    KV_TRY(tick(s.head.size()));
    fold.add(s.head);
  }
  return true;
}

Result<void> SeriesReads::fold(std::size_t i, const Tick& tick, const Fold& fold) const {
  const Series& s = series_[i];
  std::uint64_t charged = 0;
  if (KV_TRY(fold_chunks(s, tick, fold, charged))) return {};
  // The whole read goes over the samples the abandoned fold already charged: only what lies
  // beyond them is charged again, so a restart costs the budget nothing.
  const Tick beyond = [&](std::uint64_t n) -> Result<void> {
    const std::uint64_t covered = std::min(n, charged);
    charged -= covered;
    if (covered == n) return {};
    return tick(n - covered);
  };
  const std::vector<Sample> whole = KV_TRY(read(i, charged == 0 ? tick : beyond));
  if (!whole.empty()) fold.add(whole);
  return {};
}

}  // namespace kvoril_tsdb::store
