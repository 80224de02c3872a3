#include "kvoril_server/promql/shaping.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "base/result.h"
#include "kvoril_server/promql/binary.h"
#include "kvoril_server/promql/order.h"

namespace kvoril_server::promql {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A label value built by label_replace may not grow past this.
constexpr std::size_t kMaxReplaced = 65536;

const std::string* label_value(const LabelSet& labels, std::string_view name) {
  for (const auto& [n, v] : labels) {
    if (n == name) return &v;
  }
  return nullptr;
}

// An `le` value: leading '+' signs skipped, then a float in decimal or exponent form, or
// inf / infinity / nan in any case.
std::optional<double> bucket_bound(std::string_view text) {
  while (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || end == s.c_str()) return std::nullopt;
  // strtod also takes hexadecimal floats and "nan(...)", which are no bucket bounds.
  if (s.find_first_of("xX(") != std::string::npos) return std::nullopt;
  return v;
}

struct Bucket {
  double bound;
  double count;
};

// Buckets are read as Prometheus reads them: equal bounds merged, each count raised to the
// largest before it (a NaN count stays NaN), and the bucket found by bisection, which a NaN
// count can mislead. Dashboards then show the same numbers for odd histograms.
double bucket_quantile(double phi, std::vector<Bucket>& b) {
  if (phi < 0) return -kInf;
  if (phi > 1) return kInf;
  if (std::isnan(phi)) return kNaN;
  std::stable_sort(b.begin(), b.end(),
                   [](const Bucket& x, const Bucket& y) { return total_less(x.bound, y.bound); });
  if (b.empty() || b.back().bound != kInf) return kNaN;
  std::vector<Bucket> merged;
  for (const Bucket& x : b) {
    if (!merged.empty() && merged.back().bound == x.bound) {
      merged.back().count += x.count;
    } else {
      merged.push_back(x);
    }
  }
  double max = -kInf;
  for (Bucket& x : merged) {
    if (x.count > max) {
      max = x.count;
    } else if (x.count < max) {
      x.count = max;
    }
  }
  std::size_t n = merged.size();
  if (n < 2) return kNaN;
  double total = merged.back().count;
  if (total == 0) return kNaN;
  double rank = total * phi;
  // The first of the finite buckets whose count reaches the rank, by bisection.
  std::size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (merged[mid].count >= rank) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  std::size_t i = lo;
  if (i == n - 1) return merged[n - 2].bound;
  // A first bucket ending at or below zero has no lower bound to interpolate from.
  if (i == 0 && merged[0].bound <= 0) return merged[0].bound;
  double start = 0;
  double count = merged[i].count;
  if (i > 0) {
    start = merged[i - 1].bound;
    count -= merged[i - 1].count;
    rank -= merged[i - 1].count;
  }
  return start + (merged[i].bound - start) * (rank / count);
}

}  // namespace

Vector BucketQuantiles::step(double phi, const Vector& v) {
  static const std::vector<std::string> kNotGrouped = {"le"};
  std::vector<std::pair<LabelId, Bucket>> found;
  found.reserve(v.size());
  for (const Element& e : v) {
    if (e.labels >= known_.size()) {
      known_.resize(static_cast<std::size_t>(e.labels) + 1, false);
      of_.resize(known_.size());
    }
    if (!known_[e.labels]) {
      Bucketed b;
      if (const std::string* le = label_value(labels_[e.labels], "le")) {
        if (auto bound = bucket_bound(*le)) {
          b.group = labels_.intern(cut_labels(labels_[e.labels], kNotGrouped, false));
          b.bound = *bound;
        }
      }
      known_[e.labels] = true;
      of_[e.labels] = b;
    }
    const Bucketed& b = of_[e.labels];
    if (b.group != kNoLabels) found.push_back({b.group, {b.bound, e.value}});
  }
  // Each group's buckets in input order, found by id; then the groups in label-set order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  Vector out;
  std::vector<Bucket> buckets;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i;
    buckets.clear();
    for (; j < found.size() && found[j].first == found[i].first; ++j)
      buckets.push_back(found[j].second);
    out.push_back({found[i].first, bucket_quantile(phi, buckets)});
    i = j;
  }
  std::sort(out.begin(), out.end(),
            [&](const Element& x, const Element& y) { return labels_.less(x.labels, y.labels); });
  return out;
}

Vector histogram_quantile(LabelTable& labels, double phi, const Vector& v) {
  return BucketQuantiles(labels).step(phi, v);
}

std::string plain_value_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back, then placed without an exponent. Every answer's point
  // goes through here, so nothing is allocated but the result. Below 1e15 the shortest form is
  // already positional when it holds no exponent (above, its fixed form spells out the exact
  // integer rather than the shortest digits).
  char buf[40];
  std::to_chars_result res;
  if (std::fabs(v) < 1e15) {
    res = std::to_chars(buf, buf + sizeof buf, v);
    if (std::find(buf, res.ptr, 'e') == res.ptr) return std::string(buf, res.ptr);
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  std::string out;
  out.reserve(24);
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  std::size_t n = 0;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  const std::string_view d(digits, n);
  // digits d0 d1 d2 ... stand for d0.d1d2... x 10^exp.
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d;
  } else if (static_cast<std::size_t>(point) >= n) {
    out += d;
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out += d.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += d.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string value_text(double v) {
  // Positional in the middle range, exponent form (two exponent digits at least) beyond it.
  const double a = std::fabs(v);
  if (std::isnan(v) || std::isinf(v) || a == 0 || (a >= 1e-6 && a < 1e21))
    return plain_value_text(v);
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

Vector count_values(LabelTable& table, const std::string& label, const LabelNames& by,
                    const LabelNames& without, const Vector& v) {
  // The value label is set first and then grouped like any other: `by` always keeps it, and a
  // `without` that names it drops it.
  std::vector<std::string> names = by.value_or(std::vector<std::string>{});
  if (!without) names.push_back(label);
  std::map<LabelSet, double> counts;
  for (const Element& e : v) {
    LabelSet labels = set_label(table[e.labels], label, plain_value_text(e.value));
    counts[without ? cut_labels(labels, *without, false) : cut_labels(labels, names, true)] += 1;
  }
  Vector out;
  for (auto& [key, n] : counts) out.push_back({table.intern(key), n});
  return out;
}

PResult<std::optional<std::string>> expand_match(const re2::RE2& re, std::string_view text,
                                                 std::string_view replacement) {
  int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> match(static_cast<std::size_t>(groups) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH,
                match.data(), groups + 1)) {
    return std::optional<std::string>{};
  }
  const auto& named = re.NamedCapturingGroups();
  auto group_text = [&](std::string_view name) -> std::string_view {
    int index = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (name.size() > 9) return {};
      index = std::atoi(std::string(name).c_str());
    } else if (auto it = named.find(std::string(name)); it != named.end()) {
      index = it->second;
    }
    if (index < 0 || index > groups || match[index].data() == nullptr) return {};
    return {match[index].data(), match[index].size()};
  };
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  for (std::size_t i = 0; i < replacement.size();) {
    char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      ++i;
    } else if (replacement[i + 1] == '$') {
      out += '$';
      i += 2;
    } else if (replacement[i + 1] == '{') {
      std::size_t close = replacement.find('}', i + 2);
      std::string_view name =
          close == std::string_view::npos ? "" : replacement.substr(i + 2, close - i - 2);
      if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) {
        out += '$';
        ++i;
      } else {
        out += group_text(name);
        i = close + 1;
      }
    } else {
      std::size_t end = i + 1;
      while (end < replacement.size() && name_char(replacement[end])) ++end;
      if (end == i + 1) {
        out += '$';
        ++i;
      } else {
        out += group_text(replacement.substr(i + 1, end - i - 1));
        i = end;
      }
    }
    if (out.size() > kMaxReplaced)
      return std::unexpected(std::string("label_replace: result too long"));
  }
  return std::optional<std::string>{std::move(out)};
}

PResult<LabelSet> label_replace(const LabelReplace& node, const re2::RE2& re, LabelSet labels) {
  const std::string* src = label_value(labels, node.src);
  auto value = KV_TRY(expand_match(re, src ? *src : std::string_view{}, node.replacement));
  if (value) labels = set_label(std::move(labels), node.dst, *value);
  return labels;
}

LabelSet label_join(const LabelJoin& node, LabelSet labels) {
  std::string joined;
  for (std::size_t i = 0; i < node.sources.size(); ++i) {
    if (i) joined += node.separator;
    if (const std::string* s = label_value(labels, node.sources[i])) joined += *s;
  }
  return set_label(std::move(labels), node.dst, joined);
}

void sort_by_value(Vector& v, bool descending) {
  std::stable_sort(v.begin(), v.end(), [&](const Element& a, const Element& b) {
    return nan_last_less(a.value, b.value, descending);
  });
}

}  // namespace kvoril_server::promql
