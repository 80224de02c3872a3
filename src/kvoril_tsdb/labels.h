#pragma once
// A series' identity: its label list, ordered (name, value) pairs compared pair by pair, name
// then value, as bytes; a list that is a prefix of another sorts first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvoril_tsdb {

using Label = std::pair<std::string, std::string>;
using Labels = std::vector<Label>;

// std::string compares through char_traits<char>, which orders as unsigned bytes, so the
// standard lexicographic order of Labels is the label order.
inline bool labels_less(const Labels& a, const Labels& b) { return a < b; }

// Labels equality without a library call per string: label strings are short, and a known
// series is confirmed this way on every row.
inline bool same_labels(const Labels& a, const Labels& b) {
  if (a.size() != b.size()) return false;
  auto same = [](const std::string& x, const std::string& y) {
    std::size_t n = x.size();
    if (n != y.size()) return false;
    if (n > 16) return x == y;
    const char* p = x.data();
    const char* q = y.data();
    bool eq = true;
    for (std::size_t i = 0; i < n; ++i) eq &= p[i] == q[i];
    return eq;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i].first, b[i].first) || !same(a[i].second, b[i].second)) return false;
  }
  return true;
}

// The value of the first label called `name`, or the empty string.
std::string_view label_value(const Labels& labels, std::string_view name);

// A 64-bit hash of the whole list, lengths included so that moving bytes between names and
// values changes it.
std::uint64_t labels_hash(const Labels& labels);

struct LabelsHash {
  std::size_t operator()(const Labels& labels) const;
};

}  // namespace kvoril_tsdb
