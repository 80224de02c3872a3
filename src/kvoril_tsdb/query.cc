// Series selection and range reads.
#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

// Candidate ids from a postings map: the shortest list of a non-empty equality matcher, else
// the union over the values a narrowing regex matches, else nullopt (every series).
template <class Id>
std::optional<std::vector<Id>> candidates(
    const std::unordered_map<std::string, std::unordered_map<std::string, std::vector<Id>>>&
        postings,
    const std::vector<Matcher>& matchers) {
  const std::vector<Id>* shortest = nullptr;
  bool has_equal = false;
  static const std::vector<Id> kEmpty;
  for (const Matcher& m : matchers) {
    if (m.kind() != Matcher::Kind::Equal || m.value().empty()) continue;
    const std::vector<Id>* list = &kEmpty;
    if (auto n = postings.find(m.name()); n != postings.end()) {
      if (auto v = n->second.find(m.value()); v != n->second.end()) list = &v->second;
    }
    if (!has_equal || list->size() < shortest->size()) shortest = list;
    has_equal = true;
  }
  std::vector<Id> out;
  if (has_equal) {
    out = *shortest;
  } else {
    auto narrowing = std::find_if(matchers.begin(), matchers.end(), [](const Matcher& m) {
      return m.kind() == Matcher::Kind::RegexMatch && !m.pattern_matches_empty();
    });
    if (narrowing == matchers.end()) return std::nullopt;
    // Postings lists are ascending, so joining them is a merge; a list that is not is sorted.
    bool ascending = true;
    if (auto n = postings.find(narrowing->name()); n != postings.end()) {
      for (const auto& [value, ids] : n->second) {
        if (!narrowing->matches_value(value)) continue;
        const auto middle = static_cast<std::ptrdiff_t>(out.size());
        out.insert(out.end(), ids.begin(), ids.end());
        if (!ascending) continue;
        ascending = std::is_sorted(out.begin() + middle, out.end());
        if (ascending) std::inplace_merge(out.begin(), out.begin() + middle, out.end());
      }
    }
    if (!ascending) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool all_match(const std::vector<Matcher>& matchers, const Labels& labels) {
  return std::all_of(matchers.begin(), matchers.end(),
                     [&](const Matcher& m) { return m.matches(labels); });
}

// One series' selection in one block (or its samples in the head), labels borrowed from there.
struct Piece {
  const Labels* labels;
  std::size_t block;
  std::uint32_t series;
  std::size_t bound;
  std::vector<Sample>* head;
};

// A series of a range read as it is gathered, labels borrowed from its first piece.
struct Gathered {
  const Labels* labels;
  std::vector<SeriesReads::Source> sources;
  std::vector<Sample>* head = nullptr;
  std::size_t bound = 0;
};

void add_piece(Gathered& g, const Piece& p) {
  if (p.head != nullptr) {
    g.head = p.head;
  } else {
    g.sources.push_back({p.block, p.series});
  }
  g.bound += p.bound;
}

// Merges pieces in label order into `merged`, also in label order; a series' pieces keep the
// order of the calls. A new series has room for `sources` blocks.
void merge_pieces(std::vector<Gathered>& merged, const std::vector<Piece>& pieces,
                  std::size_t sources) {
  if (pieces.empty()) return;
  std::vector<Gathered> next;
  next.reserve(merged.size() + pieces.size());
  std::size_t m = 0;
  const Piece* prev = nullptr;
  for (const Piece& p : pieces) {
    bool joined = false;
    while (m < merged.size()) {
      const auto order = *merged[m].labels <=> *p.labels;
      if (order > 0) break;
      next.push_back(std::move(merged[m++]));
      if (order == 0) {
        joined = true;
        break;
      }
    }
    // A block may list one label set twice; such pieces are adjacent.
    if (!joined && prev != nullptr && *prev->labels == *p.labels) joined = true;
    if (!joined) {
      next.push_back(Gathered{p.labels, {}});
      if (p.head == nullptr) next.back().sources.reserve(sources);
    }
    add_piece(next.back(), p);
    prev = &p;
  }
  for (; m < merged.size(); ++m) next.push_back(std::move(merged[m]));
  merged = std::move(next);
}

// Blocks whose selected chunks fill most of one stretch of chunks.dat, in pieces too small to
// be worth a read call each, are read whole once. What a prepared read holds this way is
// bounded.
constexpr std::uint64_t kImageBudget = 16u << 20;
constexpr std::uint64_t kImagePieceBytes = 4096;

struct Span {
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi = 0;
  std::uint64_t selected = 0;
  std::uint64_t series = 0;

  // Only for references already checked against the file's size.
  void add(const block::ChunkRef& c) {
    lo = std::min(lo, c.offset);
    hi = std::max(hi, c.offset + c.length);
    selected += c.length;
  }
  bool worth_an_image(std::uint64_t budget) const {
    if (series == 0 || lo >= hi) return false;
    const std::uint64_t width = hi - lo;
    return width <= budget && selected >= width / 2 && selected <= series * kImagePieceBytes;
  }
};

}  // namespace

Result<SeriesReads> Tsdb::prepare_reads(const std::vector<Matcher>& matchers, std::int64_t from,
                                        std::int64_t to) {
  SeriesReads out;
  out.from_ = from;
  out.to_ = to;
  // Under the lock: the blocks in range and the head's selected samples (memory only). The
  // block files are immutable and read after the lock is released, so a long read never
  // stalls ingest.
  std::vector<block::BlockRef>& blocks = out.blocks_;
  std::vector<SeriesSamples> head_pieces;
  {
    auto state = state_.lock();
    for (const auto& b : state->blocks) {
      if (b->min_ts() <= to && b->max_ts() >= from) blocks.push_back(b);
    }
    const Head& head = state->head;
    auto ids = candidates(head.postings(), matchers);
    auto visit = [&](std::uint64_t id) -> Result<void> {
      if (id >= head.series().size() || !head.series()[id]) return {};
      const SeriesEntry& e = *head.series()[id];
      if (!all_match(matchers, e.labels)) return {};
      std::vector<Sample> samples = KV_TRY(head.samples(id, from, to));
      if (!samples.empty()) head_pieces.emplace_back(e.labels, std::move(samples));
      return {};
    };
    if (ids) {
      for (std::uint64_t id : *ids) KV_TRY(visit(id));
    } else {
      for (std::uint64_t id = 0; id < head.series().size(); ++id) KV_TRY(visit(id));
    }
  }

  // Where sources share a timestamp the most recent write wins: blocks in write order, then
  // the head, each appended after the ones it overrides.
  std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
    if (a->write_seq() != b->write_seq()) return a->write_seq() < b->write_seq();
    return a->seq() < b->seq();
  });
  // Per series, its sources in gathering order and an upper bound of its samples, so each
  // series' samples are read straight into one buffer of the right size. Each block's selection
  // comes in label order, so the series are gathered by merging sorted lists, never by a search
  // per series.
  std::vector<Gathered> merged;
  std::vector<posfile::FileRef>& files = out.files_;
  files.resize(blocks.size());
  out.sizes_.assign(blocks.size(), 0);
  out.images_.resize(blocks.size());
  std::vector<Span> spans(blocks.size());
  std::vector<Piece> pieces;
  for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
    const block::Block& b = *blocks[bi];
    auto ids = candidates(b.postings(), matchers);
    std::vector<std::uint32_t> all;
    if (!ids) {
      all.resize(b.series().size());
      for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    }
    const std::vector<std::uint32_t>& list = ids ? *ids : all;
    pieces.clear();
    for (std::uint32_t i : list) {
      if (i >= b.series().size() || !all_match(matchers, b.series()[i].labels)) continue;
      // Every chunk in range is read, whatever count its reference claims: the read checks
      // the claim against the chunk itself, as compaction does. The reservation trusts a
      // claim only as far as the chunk's bytes can hold it.
      const block::BlockSeries& s = b.series()[i];
      auto in_range = [&](const block::ChunkRef& c) { return c.max_ts >= from && c.min_ts <= to; };
      if (std::none_of(s.chunks.begin(), s.chunks.end(), in_range)) continue;
      if (!files[bi]) {
        files[bi] = KV_TRY(b.open_chunks());
        out.sizes_[bi] = KV_TRY(block::chunks_size(*files[bi]));
      }
      std::size_t bound = 0;
      for (const block::ChunkRef& c : s.chunks) {
        if (!in_range(c)) continue;
        KV_TRY(block::check_bounds(b.dir(), c, out.sizes_[bi]));
        bound += block::sample_bound(c);
        spans[bi].add(c);
      }
      ++spans[bi].series;
      pieces.push_back(Piece{&s.labels, bi, i, bound, nullptr});
    }
    if (!b.series_sorted()) {
      std::stable_sort(pieces.begin(), pieces.end(),
                       [](const Piece& x, const Piece& y) { return *x.labels < *y.labels; });
    }
    merge_pieces(merged, pieces, blocks.size());
  }
  pieces.clear();
  for (auto& [labels, samples] : head_pieces)
    pieces.push_back(Piece{&labels, 0, 0, samples.size(), &samples});
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& x, const Piece& y) { return *x.labels < *y.labels; });
  merge_pieces(merged, pieces, 0);

  std::uint64_t budget = kImageBudget;
  for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
    if (!spans[bi].worth_an_image(budget)) continue;
    SeriesReads::Image image{spans[bi].lo, std::vector<std::uint8_t>(spans[bi].hi - spans[bi].lo)};
    if (!image.bytes.empty()) {
      if (auto read = posfile::read_exact_at(*files[bi], image.bytes, image.at); !read)
        return std::unexpected(TsdbError::from_storage(read.error()));
    }
    budget -= image.bytes.size();
    out.images_[bi] = std::move(image);
  }

  out.series_.reserve(merged.size());
  for (Gathered& g : merged) {
    out.series_.push_back(SeriesReads::Series{*g.labels, std::move(g.sources),
                                              g.head ? std::move(*g.head) : std::vector<Sample>(),
                                              g.bound});
  }
  return out;
}

Result<std::vector<SeriesSamples>> Tsdb::query_with(const std::vector<Matcher>& matchers,
                                                    std::int64_t from, std::int64_t to,
                                                    const Tick& tick) {
  SeriesReads reads = KV_TRY(prepare_reads(matchers, from, to));
  return reads.take_all(tick);
}

Result<std::vector<SeriesSamples>> Tsdb::query(const std::vector<Matcher>& matchers,
                                               std::int64_t from, std::int64_t to) {
  return query_with(matchers, from, to, [](std::uint64_t) -> Result<void> { return {}; });
}

std::vector<Labels> Tsdb::series_labels() {
  auto state = state_.lock();
  std::set<Labels> all;
  for (const auto& slot : state->head.series()) {
    if (slot) all.insert(slot->labels);
  }
  for (const auto& b : state->blocks) {
    for (const auto& s : b->series()) all.insert(s.labels);
  }
  return {all.begin(), all.end()};
}

namespace {

constexpr std::size_t kListedNames = 8;

// Calls `visit` with the labels of every head and block series matching all matchers, each
// source's candidates from its postings; a label list held by several sources comes once per
// source.
template <class Visit>
void for_each_matching(const Inner& state, const std::vector<Matcher>& matchers,
                       const Visit& visit) {
  const Head& head = state.head;
  auto visit_head = [&](std::uint64_t id) {
    if (id >= head.series().size() || !head.series()[id]) return;
    const Labels& labels = head.series()[id]->labels;
    if (all_match(matchers, labels)) visit(labels);
  };
  if (auto ids = candidates(head.postings(), matchers)) {
    for (std::uint64_t id : *ids) visit_head(id);
  } else {
    for (std::uint64_t id = 0; id < head.series().size(); ++id) visit_head(id);
  }
  for (const auto& b : state.blocks) {
    const auto& series = b->series();
    auto visit_block = [&](std::size_t i) {
      if (i < series.size() && all_match(matchers, series[i].labels)) visit(series[i].labels);
    };
    if (auto ids = candidates(b->postings(), matchers)) {
      for (std::uint32_t i : *ids) visit_block(i);
    } else {
      for (std::size_t i = 0; i < series.size(); ++i) visit_block(i);
    }
  }
}

// Texts collected for a bytewise ascending, distinct list. Most label values are short, so each
// is ordered by its first eight bytes as one integer, taken while its bytes are at hand, and
// only ties compare whole.
class DistinctTexts {
 public:
  void add(std::string_view t) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i)
      prefix = prefix << 8 | (i < t.size() ? static_cast<unsigned char>(t[i]) : 0u);
    keys_.push_back(Key{prefix, t});
  }
  std::vector<std::string> take() {
    std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return a.text < b.text;
    });
    std::vector<std::string> out;
    out.reserve(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (i == 0 || keys_[i].text != keys_[i - 1].text) out.emplace_back(keys_[i].text);
    return out;
  }

 private:
  struct Key {
    std::uint64_t prefix;
    std::string_view text;
  };
  std::vector<Key> keys_;
};

}  // namespace

std::vector<Labels> Tsdb::series_sets(const std::vector<Matcher>& matchers) {
  auto state = state_.lock();
  std::vector<const Labels*> found;
  for_each_matching(*state, matchers, [&](const Labels& labels) { found.push_back(&labels); });
  std::sort(found.begin(), found.end(), [](const Labels* a, const Labels* b) { return *a < *b; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Labels* a, const Labels* b) { return *a == *b; }),
              found.end());
  std::vector<Labels> out;
  out.reserve(found.size());
  for (const Labels* labels : found) out.push_back(*labels);
  return out;
}

std::vector<std::string> Tsdb::label_names(const std::vector<Matcher>& matchers) {
  auto state = state_.lock();
  DistinctTexts found;
  if (matchers.empty()) {
    // Every name of a live series is a postings key with a non-empty list, and only those are.
    for (const auto& [name, values] : state->head.postings()) found.add(name);
    for (const auto& b : state->blocks)
      for (const auto& [name, values] : b->postings()) found.add(name);
  } else {
    std::unordered_set<std::string_view> seen;
    for_each_matching(*state, matchers, [&](const Labels& labels) {
      for (const auto& [name, value] : labels)
        if (seen.insert(name).second) found.add(name);
    });
  }
  return found.take();
}

std::vector<std::string> Tsdb::label_values(std::span<const std::string> names,
                                            const std::vector<Matcher>& matchers) {
  auto state = state_.lock();
  std::vector<std::uint64_t> seqs;
  Inner::ListedValues* listed = nullptr;
  if (matchers.empty() && names.size() == 1) {
    seqs.reserve(state->blocks.size());
    for (const auto& b : state->blocks) seqs.push_back(b->seq());
    auto at = state->listed_values.find(names[0]);
    if (at != state->listed_values.end() &&
        at->second.pairs_version == state->head.pairs_version() && at->second.block_seqs == seqs)
      return at->second.values;
    // A few names are kept; dashboards ask for few.
    if (at == state->listed_values.end() && state->listed_values.size() >= kListedNames)
      state->listed_values.clear();
    listed = &state->listed_values[names[0]];
  }
  DistinctTexts found;
  if (matchers.empty()) {
    auto take = [&](const auto& postings) {
      for (const std::string& name : names) {
        auto n = postings.find(name);
        if (n == postings.end()) continue;
        for (const auto& [value, ids] : n->second) found.add(value);
      }
    };
    take(state->head.postings());
    for (const auto& b : state->blocks) take(b->postings());
    if (listed) {
      listed->values = found.take();
      listed->pairs_version = state->head.pairs_version();
      listed->block_seqs = std::move(seqs);
      return listed->values;
    }
  } else {
    std::unordered_set<std::string_view> seen;
    for_each_matching(*state, matchers, [&](const Labels& labels) {
      for (const auto& [name, value] : labels)
        if (std::find(names.begin(), names.end(), name) != names.end() &&
            seen.insert(value).second)
          found.add(value);
    });
  }
  return found.take();
}

std::optional<std::pair<std::int64_t, std::int64_t>> Tsdb::ts_range() {
  auto state = state_.lock();
  std::optional<std::int64_t> lo;
  std::optional<std::int64_t> hi;
  auto take = [&](std::int64_t l, std::int64_t h) {
    lo = lo ? std::min(*lo, l) : l;
    hi = hi ? std::max(*hi, h) : h;
  };
  for (const auto& b : state->blocks) {
    // A block without chunks covers no time.
    if (b->min_ts() <= b->max_ts()) take(b->min_ts(), b->max_ts());
  }
  std::optional<std::int64_t> head_lo;
  for (const auto& slot : state->head.series()) {
    if (!slot) continue;
    auto low = [&](std::int64_t t) { head_lo = head_lo ? std::min(*head_lo, t) : t; };
    for (const SealedChunk& c : state->head.live_sealed(*slot)) low(c.min_ts);
    if (slot->open && slot->open->count() > 0) low(slot->open->first_ts());
    if (!slot->ooo.empty()) low(slot->ooo.front().ts);
  }
  if (head_lo) {
    std::int64_t head_hi = state->head.max_ts() == kNoTs ? *head_lo : state->head.max_ts();
    take(*head_lo, head_hi);
  }
  if (!lo) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

}  // namespace kvoril_tsdb::store
