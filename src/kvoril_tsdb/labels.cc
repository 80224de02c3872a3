#include "kvoril_tsdb/labels.h"

namespace kvoril_tsdb {

std::string_view label_value(const Labels& labels, std::string_view name) {
  for (const auto& [n, v] : labels) {
    if (n == name) return v;
  }
  return {};
}

std::size_t LabelsHash::operator()(const Labels& labels) const {
  std::size_t h = labels.size();
  std::hash<std::string_view> hs;
  for (const auto& [n, v] : labels) {
    h = h * 1000003u ^ hs(n);
    h = h * 1000003u ^ hs(v);
  }
  return h;
}

}  // namespace kvoril_tsdb
