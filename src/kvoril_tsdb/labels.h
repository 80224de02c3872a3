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

// The value of the first label called `name`, or the empty string.
std::string_view label_value(const Labels& labels, std::string_view name);

// A 64-bit hash of the whole list, lengths included so that moving bytes between names and
// values changes it.
std::uint64_t labels_hash(const Labels& labels);

struct LabelsHash {
  std::size_t operator()(const Labels& labels) const;
};

}  // namespace kvoril_tsdb
