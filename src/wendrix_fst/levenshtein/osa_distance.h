#pragma once
// Test support: the optimal-string-alignment edit distance over code points, computed by the
// full table, as the reference the automata are checked against.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "wendrix_fst/levenshtein/levenshtein.h"

namespace wendrix_fst::levenshtein {

inline unsigned osa_distance(const std::vector<std::uint32_t>& a,
                             const std::vector<std::uint32_t>& b, bool transposition) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<unsigned>> d(n + 1, std::vector<unsigned>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = static_cast<unsigned>(i);
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = static_cast<unsigned>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// Plain: the distance of the two texts; prefix: the smallest distance of the query to a prefix
// of the key (counted in characters).
inline unsigned brute_distance(const std::string& query, const std::string& key, bool transposition,
                               bool prefix) {
  const auto q = decode_utf8(query);
  const auto k = decode_utf8(key);
  if (!prefix) return osa_distance(q, k, transposition);
  unsigned best = UINT32_MAX;
  for (std::size_t len = 0; len <= k.size(); ++len) {
    best = std::min(
        best, osa_distance(q, {k.begin(), k.begin() + static_cast<long>(len)}, transposition));
  }
  return best;
}

}  // namespace wendrix_fst::levenshtein
