/*
 * Wraps hnswlib's graph index, its brute-force search and its L2 kernel behind plain vectors and
 * pointers, so no hnswlib type reaches callers. An index is built empty and filled by add, or read
 * from a file; set_ef then sets the search width that later knn calls use. The brute-force search
 * builds its own temporary index and shares nothing with the graph.
 */
#include "hnsw_peer.h"

#include <hnswlib/hnswlib.h>

namespace hnsw_peer {

const char* flags() { return KVORIL_BENCH_PEER_FLAGS; }

// hnswlib's header sets the narrower macros along with the wider ones, so the widest must be
// tested first.
const char* kernels() {
#if defined(USE_AVX512)
  return "AVX-512";
#elif defined(USE_AVX)
  return "AVX";
#elif defined(USE_SSE)
  return "SSE";
#else
  return "scalar";
#endif
}

struct Index::Impl {
  explicit Impl(std::size_t dim) : space(dim) {}
  // Declared before index, so destroyed after it: the graph keeps a pointer to the dimension
  // stored in here.
  hnswlib::L2Space space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

Index::Index(std::size_t dim, std::size_t capacity, std::size_t m, std::size_t ef_construction)
    : impl_(std::make_unique<Impl>(dim)) {
  impl_->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl_->space, capacity, m,
                                                                   ef_construction);
}

Index::Index(std::size_t dim, const std::string& path) : impl_(std::make_unique<Impl>(dim)) {
  impl_->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl_->space, path);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Index::~Index() = default;

void Index::add(const float* v, std::size_t label) { impl_->index->addPoint(v, label); }

void Index::set_ef(std::size_t ef) { impl_->index->setEf(ef); }

std::vector<std::uint32_t> Index::knn(const float* q, std::size_t k) const {
  auto found = impl_->index->searchKnn(q, k);
  std::vector<std::uint32_t> out(found.size());
  // searchKnn's heap has the farthest on top, so out is filled from the back: with three found,
  // out[2] is set first and the nearest lands in out[0]. Nothing found skips the loop.
  for (std::size_t i = found.size(); i-- > 0;) {
    out[i] = static_cast<std::uint32_t>(found.top().second);
    found.pop();
  }
  return out;
}

void Index::save(const std::string& path) const { impl_->index->saveIndex(path); }

std::size_t Index::count() const { return impl_->index->cur_element_count; }

float l2(const float* a, const float* b, std::size_t dim) {
  // Built once, from the first call's dim, so each call in a process must pass the same dim.
  static const hnswlib::L2Space space(dim);
  static const auto dist = const_cast<hnswlib::L2Space&>(space).get_dist_func();
  return dist(a, b, const_cast<hnswlib::L2Space&>(space).get_dist_func_param());
}

std::vector<std::vector<std::uint32_t>> brute_force(const float* data, std::size_t n,
                                                    const float* queries, std::size_t count,
                                                    std::size_t dim, std::size_t k) {
  hnswlib::L2Space space(dim);
  hnswlib::BruteforceSearch<float> brute(&space, n);
  // The label is the row number, so results can be matched with a graph whose labels are row
  // numbers too.
  for (std::size_t i = 0; i < n; ++i) brute.addPoint(&data[i * dim], i);
  std::vector<std::vector<std::uint32_t>> out(count);
  for (std::size_t q = 0; q < count; ++q) {
    auto found = brute.searchKnn(&queries[q * dim], k);
    while (!found.empty()) {
      out[q].push_back(static_cast<std::uint32_t>(found.top().second));
      found.pop();
    }
  }
  return out;
}

}  // namespace hnsw_peer
