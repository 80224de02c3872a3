// hnswlib behind a small interface, so that its header-only code is compiled in a unit of its
// own, with the flags the graph's own unit has (see bench/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hnsw_peer {

// The flags the peer's unit was compiled with, and which kernels hnswlib picked under them.
const char* flags();
const char* kernels();

class Index {
 public:
  Index(std::size_t dim, std::size_t capacity, std::size_t m, std::size_t ef_construction);
  // Loads a saved index.
  Index(std::size_t dim, const std::string& path);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Safe to call from several threads at once, as hnswlib's addPoint is.
  void add(const float* v, std::size_t label);
  void set_ef(std::size_t ef);
  // The k nearest labels, best first.
  std::vector<std::uint32_t> knn(const float* q, std::size_t k) const;
  void save(const std::string& path) const;
  std::size_t count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// hnswlib's squared L2 distance of two rows of `dim` floats (its kernels sum in any order).
float l2(const float* a, const float* b, std::size_t dim);

// The k nearest of `n` rows to each of `queries` rows, best first, by hnswlib's brute force.
std::vector<std::vector<std::uint32_t>> brute_force(const float* data, std::size_t n,
                                                    const float* queries, std::size_t count,
                                                    std::size_t dim, std::size_t k);

}  // namespace hnsw_peer
