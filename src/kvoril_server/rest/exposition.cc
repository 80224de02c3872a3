/*
 * Renders a metrics registry as text, one block per family: an optional help line, a type line,
 * then the series. The registry's metadata drives the loop, and scalars and histograms are matched
 * to a family by name, so a series whose family has no metadata is not written. Numbers in
 * histograms pass through fmt_f64, while scalars are printed as integers.
 */
#include "kvoril_server/rest/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace kvoril_server::metrics {

std::string fmt_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (std::trunc(v) == v && std::fabs(v) < 1e15) {
    // Catches negative zero as well, which therefore prints without a sign.
    if (v == 0) return "0";
    return fmt::format("{}", static_cast<std::int64_t>(v));
  }
  // The first loop stops at the point, so zeros of the whole part survive: 1e15 becomes
  // 1000000000000000.000000, then loses its decimals and the point.
  std::string s = fmt::format("{:.6f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string render(const Metrics& metrics) {
  // Both snapshots already hold the hot slots merged in.
  ScalarMap scalars = metrics.scalar_snapshot();
  HistMap hists = metrics.histogram_snapshot();
  MetaMap meta = metrics.meta_snapshot();

  std::string out;
  for (const auto& [family, m] : meta) {
    // These pointers refer into the local snapshots, which must stay unchanged while they are in
    // use.
    std::vector<const std::pair<const std::string, std::uint64_t>*> own_scalars;
    std::vector<const std::pair<const std::string, Hist>*> own_hists;
    for (const auto& s : scalars)
      if (Metrics::family_of(s.first) == family) own_scalars.push_back(&s);
    for (const auto& h : hists)
      if (Metrics::family_of(h.first) == family) own_hists.push_back(&h);
    if (own_scalars.empty() && own_hists.empty()) continue;
    if (!m.help.empty()) out += fmt::format("# HELP {} {}\n", family, m.help);
    const char* kind = m.kind == kHistogram ? "histogram" : m.kind == kGauge ? "gauge" : "counter";
    out += fmt::format("# TYPE {} {}\n", family, kind);
    if (m.kind != kHistogram) {
      for (const auto* s : own_scalars) out += fmt::format("{} {}\n", s->first, s->second);
      continue;
    }
    for (const auto* h : own_hists) {
      std::string_view name = h->first;
      // Splits a name such as h{type="select"} into h and type="select", so that a suffix can
      // follow the base and le can join the labels.
      std::size_t brace = name.find('{');
      std::string_view base = brace == std::string_view::npos ? name : name.substr(0, brace);
      std::string_view labels =
          brace == std::string_view::npos ? std::string_view{} : name.substr(brace + 1);
      if (!labels.empty() && labels.back() == '}') labels.remove_suffix(1);
      auto bucket = [&](std::string_view le, std::uint64_t n) {
        if (labels.empty()) out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", base, le, n);
        else out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", base, labels, le, n);
      };
      const Hist& hist = h->second;
      // Counts are written without summing, so the snapshot must already hold cumulative buckets.
      // A bucket it lacks is written as 0.
      for (std::size_t k = 0; k < kBounds.size(); ++k)
        bucket(fmt_f64(kBounds[k]), k < hist.buckets.size() ? hist.buckets[k] : 0);
      bucket("+Inf", hist.count);
      std::string own = labels.empty() ? std::string() : fmt::format("{{{}}}", labels);
      out += fmt::format("{}_sum{} {}\n", base, own, fmt_f64(hist.sum));
      out += fmt::format("{}_count{} {}\n", base, own, hist.count);
    }
  }
  return out;
}

}  // namespace kvoril_server::metrics
