/*
 * Holds recent samples in memory, one entry per label set, with the series id serving as the index
 * into series_. Labels reach an id through an open-addressing hash table, and each label pair
 * keeps a postings list of the ids that carry it. Newer samples go to a series' open chunk, which
 * is sealed at a window change or when full, while late ones wait in a sorted side buffer. A flush
 * takes chunks with hand_over, which marks them with a job number; settle later drops them or
 * clears the mark, depending on retired_through_. Reads merge the chunks with the late buffer.
 */
#include "kvoril_tsdb/head.h"

#include <algorithm>
#include <bit>

#include "base/result.h"

namespace kvoril_tsdb {

// Rounds down to a multiple of span, also below zero, where plain division would round up. With
// span 7'200'000, ts -1 divides to 0, is lowered to -1 and gives -7'200'000. The span must not be
// zero.
std::int64_t window_of(std::int64_t ts, std::int64_t span) {
  std::int64_t q = ts / span;
  if (ts % span != 0 && ts < 0) q--;
  // The product is taken unsigned because the window start of a ts near the lowest value can fall
  // outside the signed range, where signed overflow is undefined.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(q) *
                                   static_cast<std::uint64_t>(span));
}

// Both callers check that the builder holds at least one sample first, so min_ts and max_ts
// describe real samples.
SealedChunk seal(const ChunkBuilder& builder) {
  return SealedChunk{builder.blob(), builder.first_ts(), builder.last_ts(), builder.count()};
}

// Both bounds are inclusive. Samples before from_index are left alone, so a caller can filter just
// what it has appended last.
void keep_in_range(std::vector<Sample>& samples, std::size_t from_index, std::int64_t from,
                   std::int64_t to) {
  const auto first = samples.begin() + static_cast<std::ptrdiff_t>(from_index);
  samples.erase(std::remove_if(first, samples.end(),
                               [&](const Sample& s) { return s.ts < from || s.ts > to; }),
                samples.end());
}

// Leaves strictly ascending timestamps, and among equal ones the value that came last in the input
// wins. The order in which callers append their sources is therefore their precedence: (5,a) (3,b)
// (5,c) becomes (3,b) (5,c).
void sort_and_collapse(std::vector<Sample>& samples) {
  if (samples.size() < 2) return;
  // Reads of one source are already strictly ascending; only merged sources need the sort.
  bool ascending = true;
  for (std::size_t i = 1; i < samples.size() && ascending; ++i)
    ascending = samples[i - 1].ts < samples[i].ts;
  if (ascending) return;
  // The sort must be stable, or which of two equal timestamps survives below would be left to
  // chance.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return a.ts < b.ts; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (out > 0 && samples[out - 1].ts == samples[i].ts) {
      samples[out - 1].value = samples[i].value;
    } else {
      samples[out++] = samples[i];
    }
  }
  samples.resize(out);
}

Result<Head::Created> Head::get_or_create(const Labels& labels, std::uint64_t limit) {
  std::uint64_t hash = labels_hash(labels);
  if (!index_.empty()) {
    std::size_t mask = index_.size() - 1;
    // The mask works because the table size is a power of two, and the probe ends because
    // index_insert keeps at least a quarter of the slots empty.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const IndexSlot& slot = index_[i];
      // Slots store id + 1, so zero can mean empty while id 0 stays usable.
      if (slot.id1 == 0) break;
      if (slot.hash == hash && same_labels(series_[slot.id1 - 1]->labels, labels))
        return Created{slot.id1 - 1, false};
    }
  }
  // Checked only after the lookup, so known series are still found when the head is full. Removed
  // series do not count.
  if (live_count_ >= limit) return std::unexpected(TsdbError::series_limit(limit));
  // Removed series keep their empty slot in series_, so ids are not reused, and appending new ids
  // keeps each postings list ascending.
  std::uint64_t id = series_.size();
  SeriesEntry entry;
  entry.labels = labels;
  series_.emplace_back(std::move(entry));
  index_insert(hash, id);
  for (const auto& [name, value] : labels) {
    auto [list, fresh] = postings_[name].try_emplace(value);
    if (fresh) pairs_version_++;
    list->second.push_back(id);
  }
  live_count_++;
  return Created{id, true};
}

std::optional<std::uint64_t> Head::find(const Labels& labels) const {
  if (index_.empty()) return std::nullopt;
  std::uint64_t hash = labels_hash(labels);
  std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const IndexSlot& slot = index_[i];
    if (slot.id1 == 0) return std::nullopt;
    if (slot.hash == hash && same_labels(series_[slot.id1 - 1]->labels, labels))
      return slot.id1 - 1;
  }
}

// The hint saves hashing the labels. A stale or wrong one is harmless, since the labels are
// compared before it is used.
Result<Head::Created> Head::get_or_create(const Labels& labels, std::uint64_t limit,
                                         std::uint64_t hint) {
  if (hint < series_.size() && series_[hint] && same_labels(series_[hint]->labels, labels))
    return Created{hint, false};
  return get_or_create(labels, limit);
}

// Entries are placed again from their stored hash, without touching the labels. They are known to
// be distinct, so the first empty slot will do.
void Head::index_grow() {
  std::vector<IndexSlot> old = std::move(index_);
  index_.assign(old.empty() ? 64 : old.size() * 2, IndexSlot{});
  std::size_t mask = index_.size() - 1;
  for (const IndexSlot& slot : old) {
    if (slot.id1 == 0) continue;
    std::size_t i = slot.hash & mask;
    while (index_[i].id1 != 0) i = (i + 1) & mask;
    index_[i] = slot;
  }
}

void Head::index_insert(std::uint64_t hash, std::uint64_t id) {
  // Grows before the table would pass three quarters full. With 64 slots the 48th entry still fits
  // (192 > 192 fails) and the 49th doubles the table; an empty table grows to 64.
  if ((index_used_ + 1) * 4 > index_.size() * 3) index_grow();
  std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  while (index_[i].id1 != 0) i = (i + 1) & mask;
  index_[i] = IndexSlot{hash, id + 1};
  index_used_++;
}

void Head::index_erase(std::uint64_t hash, std::uint64_t id) {
  if (index_.empty()) return;
  std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  while (index_[i].id1 != id + 1) {
    if (index_[i].id1 == 0) return;
    i = (i + 1) & mask;
  }
  index_used_--;
  // Backward shift: pull later members of the probe run into the hole, so lookups never need
  // tombstones.
  for (;;) {
    index_[i] = IndexSlot{};
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      if (index_[j].id1 == 0) return;
      std::size_t home = index_[j].hash & mask;
      // An entry may stay if its home slot lies cyclically after the hole i and up to j. With 64
      // slots, i = 62 and j = 1, homes 63, 0 and 1 stay, but home 62 must move, as a lookup
      // starting there would stop at the hole.
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    index_[i] = index_[j];
    i = j;
  }
}

const SeriesEntry* Head::entry(std::uint64_t id) const {
  if (id >= series_.size() || !series_[id]) return nullptr;
  return &*series_[id];
}

// A sample newer than last_ts goes to the open chunk, an equal one is a repeat or a conflict, and
// an older one must fall within the window and match no held timestamp before it enters the late
// buffer.
Result<void> Head::append(std::uint64_t id, std::int64_t ts, std::int64_t span, std::int64_t window,
                          double value) {
  if (!entry(id))
    return std::unexpected(TsdbError::invalid_argument("unknown series id " + std::to_string(id)));
  SeriesEntry& e = *series_[id];
  if (ts > e.last_ts) {
    std::int64_t w = window_of(ts, span);
    // Chunks never cross a window, so a boundary on a window edge splits no chunk.
    if (!e.open || w != e.window_start || e.open->count() >= kMaxChunkSamples) {
      seal_open(e);
      e.open.emplace();
      e.window_start = w;
    }
    if (auto r = e.open->append(ts, value); !r) return r;
    e.last_ts = ts;
    // Values are compared by bits, so a repeated NaN counts as the same value, while 0.0 and -0.0
    // differ.
    e.last_bits = std::bit_cast<std::uint64_t>(value);
    max_ts_ = std::max(max_ts_, ts);
    return {};
  }
  // A sample sent again as it was is a no-op, so a sender's retry is harmless; another value
  // at a timestamp already held is refused and the first stays.
  if (ts == e.last_ts) {
    if (std::bit_cast<std::uint64_t>(value) == e.last_bits) return {};
    return std::unexpected(TsdbError::duplicate(ts));
  }
  if (window < 1) return std::unexpected(TsdbError::out_of_order(ts, e.last_ts));
  // Clamped so that the subtraction cannot overflow. The bound is exclusive: with last_ts
  // 7'199'600 and window 1'000, 7'198'600 is refused and 7'198'601 may go on.
  std::int64_t lower = e.last_ts < kNoTs + window ? kNoTs : e.last_ts - window;
  if (ts <= lower) return std::unexpected(TsdbError::out_of_order(ts, e.last_ts));
  // A late sample at a timestamp a chunk already holds is a repeat or a rewrite, as at the end.
  auto held = [&](std::span<const Sample> in) -> std::optional<Sample> {
    auto at = std::lower_bound(in.begin(), in.end(), ts,
                               [](const Sample& s, std::int64_t t) { return s.ts < t; });
    if (at != in.end() && at->ts == ts) return *at;
    return std::nullopt;
  };
  std::optional<Sample> old;
  for (const SealedChunk& c : live_sealed(e)) {
    if (old || c.min_ts > ts || c.max_ts < ts) continue;
    auto decoded = decode_blob(c.bytes);
    if (!decoded) return std::unexpected(decoded.error());
    old = held(*decoded);
  }
  // No upper bound is tested, because ts is already known to be below last_ts.
  if (!old && e.open && e.open->count() > 0 && e.open->first_ts() <= ts) {
    auto decoded = decode_stream(e.open->stream(), e.open->count());
    if (!decoded) return std::unexpected(decoded.error());
    old = held(*decoded);
  }
  if (old) {
    if (std::bit_cast<std::uint64_t>(old->value) == std::bit_cast<std::uint64_t>(value)) return {};
    return std::unexpected(TsdbError::duplicate(ts));
  }
  if (e.ooo.size() > kOooBufferCap - 1) return std::unexpected(TsdbError::ooo_buffer_full());
  auto it = std::lower_bound(e.ooo.begin(), e.ooo.end(), ts,
                             [](const Sample& s, std::int64_t t) { return s.ts < t; });
  if (it != e.ooo.end() && it->ts == ts) {
    if (std::bit_cast<std::uint64_t>(it->value) == std::bit_cast<std::uint64_t>(value)) return {};
    return std::unexpected(TsdbError::duplicate(ts));
  }
  // Inserting in place keeps the buffer strictly ascending, which the binary searches here and in
  // hand_over rely on.
  e.ooo.insert(it, Sample{ts, value});
  return {};
}

SeriesEntry* Head::mutable_entry(std::uint64_t id) {
  if (id >= series_.size() || !series_[id]) return nullptr;
  return &*series_[id];
}

// Only sealed chunks are measured; the rest is a per-sample guess. Ten open and two late samples
// give 40 + 64 + 48 + 64 = 216.
std::uint64_t Head::estimated_bytes() const {
  std::uint64_t total = 0;
  for (const auto& slot : series_) {
    if (!slot) continue;
    for (const SealedChunk& c : live_sealed(*slot)) total += c.bytes.size();
    if (slot->open) total += 4 * std::uint64_t{slot->open->count()} + 64;
    total += 24 * slot->ooo.size() + 64;
  }
  return total;
}

void Head::remove(std::span<const std::uint64_t> ids) {
  std::vector<bool> gone(series_.size(), false);
  std::vector<std::vector<std::uint64_t>*> lists;
  for (std::uint64_t id : ids) {
    SeriesEntry* e = mutable_entry(id);
    if (!e || gone[id]) continue;
    gone[id] = true;
    // settle will not see this entry again, so its mark must leave the count here.
    if (e->handed_job != 0) handed_series_--;
    index_erase(labels_hash(e->labels), id);
    for (const auto& [name, value] : e->labels) {
      auto n = postings_.find(name);
      if (n == postings_.end()) continue;
      auto v = n->second.find(value);
      if (v != n->second.end()) lists.push_back(&v->second);
    }
  }
  // Each affected list once, however many of its series go.
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  // The list pointers stay valid because no map entry is erased until the next loop.
  for (std::vector<std::uint64_t>* list : lists) {
    postings_visited_ += list->size();
    std::erase_if(*list, [&](std::uint64_t id) { return gone[id]; });
  }
  for (std::uint64_t id : ids) {
    if (!gone[id] || !series_[id]) continue;
    for (const auto& [name, value] : series_[id]->labels) {
      auto n = postings_.find(name);
      if (n == postings_.end()) continue;
      auto v = n->second.find(value);
      if (v != n->second.end() && v->second.empty()) {
        n->second.erase(v);
        pairs_version_++;
      }
      if (n->second.empty()) postings_.erase(n);
    }
    series_[id].reset();
    live_count_--;
  }
}

void Head::seal_open(SeriesEntry& entry) {
  std::optional<ChunkBuilder> open = std::move(entry.open);
  // A moved-from optional still holds a value, so it has to be reset explicitly.
  entry.open.reset();
  if (!open || open->count() == 0) return;
  entry.sealed.push_back(seal(*open));
}

Result<std::vector<Sample>> Head::samples(std::uint64_t id, std::int64_t from,
                                          std::int64_t to) const {
  const SeriesEntry* e = entry(id);
  if (!e)
    return std::unexpected(TsdbError::invalid_argument("unknown series id " + std::to_string(id)));
  std::vector<Sample> out;
  // An upper bound for one reservation: overlapping chunks count in full, though some samples may
  // be filtered out.
  std::size_t bound = e->ooo.size() + (e->open ? e->open->count() : 0);
  const std::span<const SealedChunk> sealed = live_sealed(*e);
  for (const SealedChunk& c : sealed)
    if (c.max_ts >= from && c.min_ts <= to) bound += c.count;
  out.reserve(bound);
  // Each chunk decodes straight onto the end of `out`, which then drops what lies outside.
  for (const SealedChunk& c : sealed) {
    if (c.max_ts < from || c.min_ts > to) continue;
    const std::size_t before = out.size();
    KV_TRY(decode_blob_into(c.bytes, out));
    keep_in_range(out, before, from, to);
  }
  if (e->open) {
    const std::size_t before = out.size();
    KV_TRY(decode_stream_into(e->open->stream(), e->open->count(), out));
    keep_in_range(out, before, from, to);
  }
  for (const Sample& s : e->ooo)
    if (s.ts >= from && s.ts <= to) out.push_back(s);
  sort_and_collapse(out);
  return out;
}

// Handed chunks are the first ones in sealed. With 2 of 3 handed to job 5, retired_through_ 5
// leaves one chunk, while 4 keeps all three, ready to be handed over again.
void Head::settle(SeriesEntry& e) {
  if (e.handed_job == 0) return;
  if (e.handed_job <= retired_through_)
    e.sealed.erase(e.sealed.begin(), e.sealed.begin() + static_cast<std::ptrdiff_t>(e.handed));
  e.handed = 0;
  e.handed_job = 0;
  handed_series_--;
}

void Head::settle_all() {
  if (handed_series_ == 0) return;
  for (auto& slot : series_) {
    if (slot) settle(*slot);
  }
}

// Returns copies of the chunks that end before boundary and keeps the originals until settle drops
// them. The job must not be 0, which means no mark.
Result<std::vector<SealedChunk>> Head::hand_over(SeriesEntry& e, std::int64_t boundary,
                                                 std::int64_t span, std::uint64_t job) {
  settle(e);
  if (e.open && e.window_start < boundary) seal_open(e);
  std::size_t before = 0;
  while (before < e.sealed.size() && e.sealed[before].max_ts < boundary) before++;
  auto late_end = std::lower_bound(e.ooo.begin(), e.ooo.end(), boundary,
                                   [](const Sample& s, std::int64_t t) { return s.ts < t; });
  // Late samples before the boundary are merged into the chunks, so the job gets one ascending
  // sequence. Without any, the chunks go out undecoded.
  if (late_end != e.ooo.begin()) {
    std::vector<Sample> all;
    for (std::size_t i = 0; i < before; ++i) KV_TRY(decode_blob_into(e.sealed[i].bytes, all));
    all.insert(all.end(), e.ooo.begin(), late_end);
    sort_and_collapse(all);
    // Decoding and rebuilding come before any change to sealed or ooo, so a failure loses no
    // sample.
    std::vector<SealedChunk> merged = KV_TRY(rechunk(all, span));
    e.sealed.erase(e.sealed.begin(), e.sealed.begin() + static_cast<std::ptrdiff_t>(before));
    e.sealed.insert(e.sealed.begin(), merged.begin(), merged.end());
    e.ooo.erase(e.ooo.begin(), late_end);
    before = merged.size();
  }
  if (before == 0) return std::vector<SealedChunk>{};
  e.handed = static_cast<std::uint32_t>(before);
  e.handed_job = job;
  handed_series_++;
  return std::vector<SealedChunk>(e.sealed.begin(),
                                  e.sealed.begin() + static_cast<std::ptrdiff_t>(before));
}

// Expects samples in time order and cuts at each window change or at kMaxChunkSamples. With span
// 7'200'000, samples at 7'199'900 and 7'200'200 give two chunks; empty input gives none.
Result<std::vector<SealedChunk>> rechunk(std::span<const Sample> samples, std::int64_t span) {
  std::vector<SealedChunk> out;
  ChunkBuilder builder;
  std::int64_t prev_window = 0;
  for (const Sample& s : samples) {
    std::int64_t w = window_of(s.ts, span);
    if (builder.count() > 0 && (w != prev_window || builder.count() >= kMaxChunkSamples)) {
      out.push_back(seal(builder));
      builder = ChunkBuilder();
    }
    if (auto r = builder.append(s.ts, s.value); !r) return std::unexpected(r.error());
    prev_window = w;
  }
  if (builder.count() > 0) out.push_back(seal(builder));
  return out;
}

}  // namespace kvoril_tsdb
