#include "kvoril_engine/vector/hnsw.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "kvoril_engine/vector/file_base.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::vector {
namespace {

// The sums below run in index order from -0.0 with one accumulator, so every build and every
// peer that follows the same order agrees on each distance bit for bit.
float dot(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s += a[i] * b[i];
    s += a[i + 1] * b[i + 1];
    s += a[i + 2] * b[i + 2];
    s += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float squared_l2(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1];
    float d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
    s += d0 * d0;
    s += d1 * d1;
    s += d2 * d2;
    s += d3 * d3;
  }
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

std::int64_t code_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  // Integer sums are exact in any order; blocks of 2^16 products cannot overflow 32 bits.
  std::int64_t s = 0;
  for (std::size_t start = 0; start < n; start += 65536) {
    const std::size_t end = std::min(n, start + 65536);
    std::int32_t block = 0;
    for (std::size_t i = start; i < end; ++i) block += std::int32_t{a[i]} * std::int32_t{b[i]};
    s += block;
  }
  return s;
}

Dist float_distance(Metric metric, const std::vector<float>& a, const std::vector<float>& b) {
  std::size_t n = std::min(a.size(), b.size());
  switch (metric.kind()) {
    case Metric::Cosine:
      return n == 0 ? 1.0f : 1.0f - dot(a.data(), b.data(), n);
    case Metric::L2:
      return squared_l2(a.data(), b.data(), n);
    case Metric::InnerProduct:
      return -dot(a.data(), b.data(), n);
  }
  return std::numeric_limits<float>::infinity();
}

Dist quantized_distance(Metric metric, const Quantized& a, const Quantized& b) {
  std::size_t n = std::min(a.codes.size(), b.codes.size());
  float c = (a.scale * b.scale) * static_cast<float>(code_dot(a.codes.data(), b.codes.data(), n));
  switch (metric.kind()) {
    case Metric::Cosine:
      return 1.0f - c;
    case Metric::L2:
      return (a.norm2 + b.norm2) - 2.0f * c;
    case Metric::InnerProduct:
      return -c;
  }
  return std::numeric_limits<float>::infinity();
}

// Four float distances at once, each with its own accumulator summed in index order, so every
// result equals float_distance's bit for bit; the four chains hide the latency of the adds.
void float_distances4(Metric metric, const float* q, const float* const* p, std::size_t n,
                      float* out) {
  float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
  if (metric == Metric::L2) {
    for (std::size_t j = 0; j < n; ++j) {
      const float a = q[j];
      const float d0 = a - p[0][j], d1 = a - p[1][j], d2 = a - p[2][j], d3 = a - p[3][j];
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    out[0] = s0, out[1] = s1, out[2] = s2, out[3] = s3;
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const float a = q[j];
    s0 += a * p[0][j];
    s1 += a * p[1][j];
    s2 += a * p[2][j];
    s3 += a * p[3][j];
  }
  const float sums[4] = {s0, s1, s2, s3};
  for (int i = 0; i < 4; ++i) {
    out[i] = metric == Metric::Cosine ? (n == 0 ? 1.0f : 1.0f - sums[i]) : -sums[i];
  }
}

// (distance, id) in the total order of distances, then by id.
bool scored_less(const Scored& a, const Scored& b) {
  auto ka = dist_order_key(a.first), kb = dist_order_key(b.first);
  return ka != kb ? ka < kb : a.second < b.second;
}
struct ScoredGreater {
  bool operator()(const Scored& a, const Scored& b) const { return scored_less(b, a); }
};
struct ScoredLess {
  bool operator()(const Scored& a, const Scored& b) const { return scored_less(a, b); }
};

void sort_by_distance(std::vector<Scored>& v) {
  std::ranges::stable_sort(
      v, [](const Scored& a, const Scored& b) { return dist_less(a.first, b.first); });
}

// One visited set per thread, reused by every layer search on it: a node is visited when its
// mark equals the current epoch, so starting a search costs one increment, not a clear.
class Visited {
 public:
  void start(std::size_t size) {
    if (marks_.size() < size) marks_.resize(size, 0);
    if (++epoch_ == 0) {
      std::ranges::fill(marks_, 0);
      epoch_ = 1;
    }
  }
  // True when the id was not visited yet; marks it.
  bool visit(std::uint32_t id) {
    if (marks_[id] == epoch_) return false;
    marks_[id] = epoch_;
    return true;
  }

 private:
  std::vector<std::uint32_t> marks_;
  std::uint32_t epoch_ = 0;
};

thread_local Visited t_visited;

}  // namespace

std::optional<Metric> Metric::parse(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "cosine" || lower == "cos") return Metric::Cosine;
  if (lower == "l2" || lower == "euclidean") return Metric::L2;
  if (lower == "ip" || lower == "dot" || lower == "inner") return Metric::InnerProduct;
  return std::nullopt;
}

Dist stored_distance(Metric metric, const Stored& a, const Stored& b) {
  const auto* fa = std::get_if<std::vector<float>>(&a);
  const auto* fb = std::get_if<std::vector<float>>(&b);
  if (fa != nullptr && fb != nullptr) return float_distance(metric, *fa, *fb);
  const auto* qa = std::get_if<Quantized>(&a);
  const auto* qb = std::get_if<Quantized>(&b);
  if (qa != nullptr && qb != nullptr) return quantized_distance(metric, *qa, *qb);
  return std::numeric_limits<float>::infinity();
}

Dist exact_distance(Metric metric, std::span<const float> a, std::span<const float> b) {
  std::size_t n = std::min(a.size(), b.size());
  switch (metric.kind()) {
    case Metric::Cosine: {
      auto norm = [](float squares) {
        float r = std::sqrt(squares);
        return std::isnan(r) ? 1e-12f : std::max(r, 1e-12f);
      };
      float na = norm(dot(a.data(), a.data(), n));
      float nb = norm(dot(b.data(), b.data(), n));
      return 1.0f - dot(a.data(), b.data(), n) / (na * nb);
    }
    case Metric::L2:
      return squared_l2(a.data(), b.data(), n);
    case Metric::InnerProduct:
      return -dot(a.data(), b.data(), n);
  }
  return std::numeric_limits<float>::infinity();
}

Hnsw new_graph(const catalog::VectorIndexDef& def) {
  Hnsw g;
  g.metric_ = Metric::parse(def.metric).value_or(Metric::Cosine);
  g.dim_ = def.dim;
  g.ef_search_ =
      def.ef_search
          ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*def.ef_search, 1, UINT32_MAX))
          : 64;
  g.quantized_ = def.quantized;
  return g;
}

Hnsw Hnsw::with_params(Metric metric, std::uint64_t dim, std::uint32_t m,
                       std::uint32_t ef_construction, std::uint32_t ef_search, bool quantized) {
  Hnsw g;
  g.metric_ = metric;
  g.dim_ = dim;
  g.m_ = std::max<std::uint32_t>(m, 2);
  g.m0_ = 2 * g.m_;
  g.ef_construction_ = std::max(ef_construction, m);
  g.ef_search_ = std::max<std::uint32_t>(ef_search, 1);
  g.level_mult_ = 1.0 / std::log(static_cast<double>(g.m_));
  g.quantized_ = quantized;
  return g;
}

Stored Hnsw::prepared(std::vector<float> v) const {
  if (metric_ == Metric::Cosine) {
    float sum = dot(v.data(), v.data(), v.size());
    if (sum > 0.0f) {
      float r = std::sqrt(sum);
      for (float& x : v) x /= r;
    }
  }
  if (!quantized_) return v;
  float m = 0.0f;
  for (float x : v) {
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  }
  Quantized q;
  q.scale = m > 0.0f && std::isfinite(m) ? m / 127.0f : 1.0f;
  q.codes.reserve(v.size());
  std::int64_t squares = 0;
  for (float x : v) {
    float r = std::round(x / q.scale);
    std::int8_t code = std::isnan(r) ? 0 : static_cast<std::int8_t>(std::clamp(r, -127.0f, 127.0f));
    q.codes.push_back(code);
    squares += std::int32_t{code} * std::int32_t{code};
  }
  q.norm2 = q.scale * q.scale * static_cast<float>(squares);
  return q;
}

void Hnsw::distances_to(const Stored& query, std::span<const std::uint32_t> ids, float* out) const {
  std::size_t i = 0;
  if (const auto* q = std::get_if<std::vector<float>>(&query)) {
    const float* p[4];
    std::size_t lanes = 0;
    std::size_t lane_ids[4];
    for (; i < ids.size(); ++i) {
      const auto* v = std::get_if<std::vector<float>>(&nodes_[ids[i]].stored);
      if (v == nullptr || v->size() != q->size()) {
        out[i] = stored_distance(metric_, query, nodes_[ids[i]].stored);
        continue;
      }
      p[lanes] = v->data();
      lane_ids[lanes++] = i;
      if (lanes == 4) {
        float d[4];
        float_distances4(metric_, q->data(), p, q->size(), d);
        for (std::size_t l = 0; l < 4; ++l) out[lane_ids[l]] = d[l];
        lanes = 0;
      }
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      out[lane_ids[l]] = stored_distance(metric_, query, nodes_[ids[lane_ids[l]]].stored);
    }
    return;
  }
  for (; i < ids.size(); ++i) out[i] = stored_distance(metric_, query, nodes_[ids[i]].stored);
}

std::vector<Scored> Hnsw::search_layer(const Stored& query, std::uint32_t entry, std::size_t ef,
                                       std::size_t layer) const {
  ef = std::max<std::size_t>(ef, 1);
  Visited& visited = t_visited;
  visited.start(nodes_.size());
  visited.visit(entry);
  Dist d = stored_distance(metric_, query, nodes_[entry].stored);
  std::vector<Scored> candidates{{d, entry}};  // min-heap
  std::vector<Scored> results{{d, entry}};     // max-heap
  std::vector<std::uint32_t> fresh;
  std::vector<float> dists;
  while (!candidates.empty()) {
    std::ranges::pop_heap(candidates, ScoredGreater{});
    Scored c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && dist_less(results.front().first, c.first)) break;
    const Node& node = nodes_[c.second];
    if (layer >= node.neighbours.size()) continue;
    // Distances depend on nothing the walk changes, so those of the unvisited neighbours are
    // computed together first and then taken in list order.
    fresh.clear();
    for (std::uint32_t n : node.neighbours[layer]) {
      if (visited.visit(n)) fresh.push_back(n);
    }
    dists.resize(fresh.size());
    distances_to(query, fresh, dists.data());
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      const std::uint32_t n = fresh[f];
      const Dist dn = dists[f];
      if (results.size() >= ef && !dist_less(dn, results.front().first)) continue;
      candidates.emplace_back(dn, n);
      std::ranges::push_heap(candidates, ScoredGreater{});
      results.emplace_back(dn, n);
      std::ranges::push_heap(results, ScoredLess{});
      if (results.size() > ef) {
        std::ranges::pop_heap(results, ScoredLess{});
        results.pop_back();
      }
    }
  }
  sort_by_distance(results);
  return results;
}

std::vector<std::uint32_t> Hnsw::select_diverse(const std::vector<Scored>& candidates,
                                                std::size_t m) const {
  std::vector<std::uint32_t> chosen;
  std::vector<std::uint32_t> discarded;
  std::vector<float> dists;
  for (const auto& [d, c] : candidates) {
    if (chosen.size() >= m) break;
    dists.resize(chosen.size());
    distances_to(nodes_[c].stored, chosen, dists.data());
    bool diverse = std::ranges::none_of(dists, [&](float ds) { return dist_less(ds, d); });
    (diverse ? chosen : discarded).push_back(c);
  }
  for (std::uint32_t c : discarded) {
    if (chosen.size() >= m) break;
    chosen.push_back(c);
  }
  return chosen;
}

std::size_t Hnsw::level_of(double u, double mult) {
  double level = std::floor(-std::log(std::max(u, DBL_MIN)) * mult);
  if (!(level >= 0.0)) return 0;
  if (level >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(level);
}

std::size_t Hnsw::draw_level() {
  std::uint64_t x = rng_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  rng_ = x;
  std::uint64_t out = (x * kSeed) >> 11;
  return level_of(static_cast<double>(out) * 0x1p-53, level_mult_);
}

std::uint32_t Hnsw::descend(const Stored& query, std::uint32_t from, std::size_t target) const {
  std::uint32_t cur = from;
  for (std::size_t l = nodes_[from].level(); l >= target && l > 0; --l) {
    auto found = search_layer(query, cur, 8, l);
    if (!found.empty()) cur = found.front().second;
  }
  return cur;
}

void Hnsw::insert(const KeyBytes& key, std::vector<float> v) {
  if (v.size() != dim_) return;
  remove(key);
  dirty_ = true;
  Stored stored = prepared(std::move(v));
  insert_prepared(key, std::move(stored), draw_level());
}

void Hnsw::insert_prepared(const KeyBytes& key, Stored stored, std::size_t level) {
  const auto id = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(
      Node{key, std::vector<std::vector<std::uint32_t>>(level + 1), std::move(stored), false});
  keys_[key] = base_count() + id;
  if (!entry_) {
    entry_ = id;
    return;
  }
  std::uint32_t ep = *entry_;
  std::size_t top = nodes_[ep].level();
  const Stored& query = nodes_[id].stored;
  if (top > level) ep = descend(query, ep, level + 1);
  for (std::size_t l = std::min(level, top) + 1; l-- > 0;) {
    auto found = search_layer(query, ep, ef_construction_, l);
    std::size_t limit = l == 0 ? m0_ : m_;
    auto chosen = select_diverse(found, limit);
    if (!found.empty()) ep = found.front().second;
    for (std::uint32_t n : chosen) {
      nodes_[id].neighbours[l].push_back(n);
      auto& list = nodes_[n].neighbours[l];
      list.push_back(id);
      if (list.size() <= limit) continue;
      std::vector<float> dists(list.size());
      distances_to(nodes_[n].stored, list, dists.data());
      std::vector<Scored> pairs;
      pairs.reserve(list.size());
      for (std::size_t x = 0; x < list.size(); ++x) pairs.emplace_back(dists[x], list[x]);
      sort_by_distance(pairs);
      auto dup = std::ranges::unique(pairs, {}, &Scored::second);
      pairs.erase(dup.begin(), dup.end());
      list = select_diverse(pairs, limit);
    }
  }
  if (level > top) entry_ = id;
}

void Hnsw::remove(std::span<const std::uint8_t> key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  const std::uint32_t n = base_count();
  if (it->second < n) {
    base_tombstones_.insert(it->second);
  } else {
    nodes_[it->second - n].deleted = true;
  }
  keys_.erase(it);
  dirty_ = true;
}

std::uint32_t Hnsw::base_count() const { return base_ ? base_->count : 0; }

const KeyBytes& Hnsw::key_of(std::uint32_t global) const {
  const std::uint32_t n = base_count();
  return global < n ? base_->base_keys[global] : nodes_[global - n].key;
}

std::optional<std::uint32_t> Hnsw::find(std::span<const std::uint8_t> key) const {
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<Scored>, EngineError> Hnsw::gather(std::span<const float> query,
                                                             std::size_t n,
                                                             const Accept& accept) const {
  std::vector<Scored> kept;
  if (n == 0 || query.size() != dim_) return kept;
  Stored q = prepared(std::vector<float>(query.begin(), query.end()));
  std::size_t ef = std::max<std::size_t>(ef_search_, n);
  const std::uint32_t offset = base_count();
  if (entry_) {
    std::uint32_t ep = descend(q, *entry_, 1);
    for (;;) {
      auto found = search_layer(q, ep, ef, 0);
      kept.clear();
      for (const auto& [d, id] : found) {
        const Node& node = nodes_[id];
        if (node.deleted) continue;
        if (accept) {
          auto passes = accept(node.key);
          if (!passes) return std::unexpected(std::move(passes.error()));
          if (!*passes) continue;
        }
        kept.emplace_back(d, offset + id);
        if (kept.size() == n) break;
      }
      // Fewer results than ef means the search saw every node it can reach.
      if (kept.size() == n || found.size() < ef || ef >= nodes_.size()) break;
      ef = std::min(ef * 2, nodes_.size());
    }
  }
  if (!base_) return kept;
  auto [pairs, complete] =
      base_->search(Shape{dim_, metric_, quantized_}, q, std::max<std::size_t>(ef_search_, n));
  if (!complete) {
    kvoril_types::slog::server_log("kvoril: file-backed vector base read failed under " +
                                   base_->path.string() + " — answering from partial candidates");
  }
  std::vector<Scored> from_base;
  for (const auto& [d, id] : pairs) {
    if (from_base.size() == n) break;
    if (base_tombstones_.contains(id)) continue;
    if (accept) {
      auto passes = accept(base_->base_keys[id]);
      if (!passes) return std::unexpected(std::move(passes.error()));
      if (!*passes) continue;
    }
    from_base.emplace_back(d, id);
  }
  std::vector<Scored> merged;
  std::size_t a = 0, b = 0;
  while (merged.size() < n && (a < kept.size() || b < from_base.size())) {
    const bool take_base =
        a == kept.size() || (b < from_base.size() && dist_less(from_base[b].first, kept[a].first));
    merged.push_back(take_base ? from_base[b++] : kept[a++]);
  }
  return merged;
}

Hnsw Hnsw::compacted() const {
  Hnsw g = *this;
  g.nodes_.clear();
  g.keys_.clear();
  g.entry_.reset();
  for (const Node& node : nodes_) {
    if (!node.deleted) g.insert_prepared(node.key, node.stored, node.level());
  }
  g.dirty_ = true;
  return g;
}

}  // namespace kvoril_engine::vector

namespace kvoril_engine::exec {

std::optional<float> vector_exact_distance(std::string_view metric, std::span<const float> a,
                                           std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  auto parsed = vector::Metric::parse(metric);
  if (!parsed) return std::nullopt;
  return vector::exact_distance(*parsed, a, b);
}

}  // namespace kvoril_engine::exec
