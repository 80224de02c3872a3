#pragma once
// Random vectors for the vector index tests.

#include <cstdint>
#include <random>
#include <vector>

namespace kvoril_engine::vector::testing {

// `count` vectors of `dim` standard-normal elements, the same for the same seed.
inline std::vector<std::vector<float>> random_vectors(std::size_t count, std::size_t dim,
                                                      std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(count, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = normal(gen);
  }
  return out;
}

}  // namespace kvoril_engine::vector::testing
