/*
 * Small rules on labels: which names are valid, how patterns are compiled, how a stored label set
 * is shown in PromQL, and which labels absent() can give its answer.
 */
#include "kvoril_server/promql/labels.h"

#include <re2/re2.h>

#include <algorithm>

namespace kvoril_server::promql {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool valid_label_name(std::string_view name) {
  if (name.empty() || !(is_letter(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_anchored(
    std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // The group makes the anchors hold for the whole pattern: `m|n` becomes `^(?:m|n)$`, whereas
  // `^m|n$` would also match `mx`.
  auto re = std::make_shared<const re2::RE2>("^(?:" + std::string(pattern) + ")$", options);
  if (!re->ok()) return std::unexpected("bad regex: " + re->error());
  return re;
}

LabelSet clean_labels(const LabelSet& stored, bool keep_name) {
  LabelSet out;
  out.reserve(stored.size());
  for (const auto& [name, value] : stored) {
    if (name.size() <= 1) {
      out.emplace_back(name, value);
    } else if (name.starts_with("__")) {
      continue;
    } else if (name == "exported_name") {
      out.emplace_back("name", value);
    } else if (name == "name") {
      if (keep_name) out.emplace_back("__name__", value);
    } else {
      out.emplace_back(name, value);
    }
  }
  // Renaming changes the order, and sets are compared as sorted lists.
  std::sort(out.begin(), out.end());
  return out;
}

LabelPairs absent_labels(const std::vector<Matcher>& matchers) {
  LabelPairs pairs;
  for (const auto& m : matchers) {
    // Only an equality with a non-empty value says what the missing series would have looked like.
    if (m.kind() != Matcher::Kind::Equal || m.name() == "name" || m.value().empty()) continue;
    pairs.emplace_back(m.name(), m.value());
  }
  std::sort(pairs.begin(), pairs.end());
  // Exact repeats are merged first, so `job="a", job="a"` keeps the label, while `job="a",
  // job="b"` contradicts itself and loses both.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  LabelPairs out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    bool repeated = (i > 0 && pairs[i - 1].first == pairs[i].first) ||
                    (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first);
    if (!repeated) out.push_back(pairs[i]);
  }
  return out;
}

}  // namespace kvoril_server::promql
