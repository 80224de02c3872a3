#include "kvoril_server/promql/fetch.h"

#include <algorithm>
#include <limits>
#include <set>

#include "kvoril_server/context.h"
#include "kvoril_server/promql/api.h"

namespace kvoril_server::promql {
namespace {

using base::json::Value;

bool missing_table(const std::string& text) {
  return text.find("does not exist") != std::string::npos;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  return r;
}

// What a stored label name is called in PromQL, or none for an internal one.
std::optional<std::string_view> shown_name(std::string_view stored, bool custom_table) {
  if (stored == (custom_table ? "__field__" : "name")) return "__name__";
  if (stored == "exported_name") return "name";
  if (stored.size() >= 2 && stored.starts_with("__")) return std::nullopt;
  return stored;
}

std::expected<std::vector<LabelSet>, std::string> label_sets(shared::Context& ctx,
                                                             const Scope& scope,
                                                             const std::vector<Matcher>& matchers) {
  auto sets = ctx.backend().ts_series_sets(scope.qualified, matchers);
  if (sets) return std::move(*sets);
  std::string text = sets.error().to_string();
  if (missing_table(text)) return std::vector<LabelSet>{};
  return std::unexpected(std::move(text));
}

Value string_list(const std::set<std::string>& items) {
  Value data = Value::array();
  for (const auto& s : items) data.push_back(Value(s));
  Value v = Value::object();
  v.add_member("data", std::move(data));
  v.add_member("status", Value("success"));
  return v;
}

// The selector whose matchers /api/v1/series uses: always the first operand, down from the root.
const Selector* first_selector(const PExpr& e) {
  if (const auto* s = e.get<Selector>()) return s;
  if (e.get<Number>() || e.get<Time>()) return nullptr;
  if (const auto* m = e.get<MathCall>(); m && !m->arg) return nullptr;
  auto kids = children(e);
  return kids.empty() ? nullptr : first_selector(*kids.front());
}

}  // namespace

std::vector<Matcher> scoped_matchers(const std::vector<Matcher>& matchers, bool custom_table) {
  if (!custom_table) return matchers;
  std::vector<Matcher> out;
  out.reserve(matchers.size());
  for (const auto& m : matchers) {
    if (m.name() != "name") {
      out.push_back(m);
      continue;
    }
    switch (m.kind()) {
      case Matcher::Kind::Equal:
        out.push_back(Matcher::equal("__field__", m.value()));
        break;
      case Matcher::Kind::NotEqual:
        out.push_back(Matcher::not_equal("__field__", m.value()));
        break;
      case Matcher::Kind::RegexMatch:
      case Matcher::Kind::RegexNoMatch: {
        // The pattern compiled once already, so it compiles again.
        auto r = m.kind() == Matcher::Kind::RegexMatch ? Matcher::regex("__field__", m.value())
                                                       : Matcher::not_regex("__field__", m.value());
        out.push_back(r ? std::move(*r) : m);
        break;
      }
    }
  }
  return out;
}

void normalize_labels(LabelSet& set) {
  for (auto& [name, value] : set)
    if (name == "__field__") name = "name";
  std::sort(set.begin(), set.end());
}

void normalize_series(std::vector<FetchedSeries>& series, bool custom_table) {
  if (custom_table)
    for (auto& s : series) normalize_labels(s.labels);
}

std::expected<std::vector<Fetched>, std::string> fetch_all(shared::Context& ctx, const Scope& scope,
                                                           const std::vector<FetchSpec>& specs,
                                                           std::int64_t start_ms,
                                                           std::int64_t end_ms) {
  std::vector<Fetched> out;
  out.reserve(specs.size());
  for (const auto& spec : specs) {
    auto matchers = scoped_matchers(spec.matchers, scope.custom_table);
    std::int64_t first = spec.has_at ? spec.at_ms : start_ms;
    std::int64_t second = spec.has_at ? spec.at_ms : end_ms;
    std::int64_t w = spec.range_ms.value_or(kLookbackMs);
    std::int64_t from = sat_sub(sat_sub(sat_sub(first, w), spec.offset_ms), spec.extra_ms);
    std::int64_t to = sat_sub(second, spec.offset_ms);
    auto got = ctx.backend().ts_query(scope.qualified, matchers, from, to);
    Fetched fetched;
    if (!got) {
      std::string text = got.error().to_string();
      if (!missing_table(text)) return std::unexpected(std::move(text));
    } else {
      fetched.reserve(got->size());
      for (auto& [labels, samples] : *got) {
        if (spec.offset_ms != 0)
          for (auto& s : samples) s.ts += spec.offset_ms;
        fetched.push_back(FetchedSeries{std::move(labels), std::move(samples)});
      }
      normalize_series(fetched, scope.custom_table);
    }
    out.push_back(std::move(fetched));
  }
  return out;
}

namespace {

// The stored label sets the metadata routes look at: the union of every `match[]`'s series
// (all series without one), each once, and only those with a sample in [start, end] when
// either is given.
std::expected<std::vector<LabelSet>, JsonReply> metadata_sets(shared::Context& ctx,
                                                              const Scope& scope,
                                                              const Params& params) {
  std::vector<std::vector<Matcher>> selections;
  for (auto [it, last] = params.equal_range("match[]"); it != last; ++it) {
    auto tree = P::parse(it->second);
    if (!tree) return std::unexpected(err_json(tree.error()));
    const Selector* sel = first_selector(**tree);
    if (sel == nullptr) return std::unexpected(err_json("number-only expressions are not supported"));
    selections.push_back(scoped_matchers(sel->matchers, scope.custom_table));
  }
  if (selections.empty()) selections.emplace_back();
  bool timed = params.contains("start") || params.contains("end");
  auto start = time_param(params, "start", std::numeric_limits<std::int64_t>::min());
  if (!start) return std::unexpected(err_json(start.error()));
  auto end = time_param(params, "end", std::numeric_limits<std::int64_t>::max());
  if (!end) return std::unexpected(err_json(end.error()));
  std::set<LabelSet> seen;
  std::vector<LabelSet> out;
  for (const auto& matchers : selections) {
    std::vector<LabelSet> sets;
    if (timed) {
      auto got = ctx.backend().ts_query(scope.qualified, matchers, *start, *end);
      if (!got) {
        std::string text = got.error().to_string();
        if (!missing_table(text)) return std::unexpected(err_json(text));
      } else {
        for (auto& [set, samples] : *got)
          if (!samples.empty()) sets.push_back(std::move(set));
      }
    } else {
      auto got = label_sets(ctx, scope, matchers);
      if (!got) return std::unexpected(err_json(got.error()));
      sets = std::move(*got);
    }
    for (auto& set : sets)
      if (seen.insert(set).second) out.push_back(std::move(set));
  }
  return out;
}

}  // namespace

JsonReply labels(shared::Context& ctx, const Scope& scope, std::optional<std::string_view> name,
                 const Params& params) {
  auto sets = metadata_sets(ctx, scope, params);
  if (!sets) return sets.error();
  std::set<std::string> found;
  for (const auto& set : *sets) {
    for (const auto& [stored, value] : set) {
      auto shown = shown_name(stored, scope.custom_table);
      if (!name) {
        if (shown) found.emplace(*shown);
        continue;
      }
      if (shown && *shown == *name) found.insert(value);
    }
  }
  return {200, string_list(found)};
}

JsonReply series(shared::Context& ctx, const Scope& scope, const Params& params) {
  auto sets = metadata_sets(ctx, scope, params);
  if (!sets) return sets.error();
  std::set<LabelSet> seen;
  Value data = Value::array();
  for (auto& set : *sets) {
    if (scope.custom_table) normalize_labels(set);
    LabelSet clean = clean_labels(set, true);
    if (!seen.insert(clean).second) continue;
    data.push_back(labels_json(clean));
  }
  Value v = Value::object();
  v.add_member("data", std::move(data));
  v.add_member("status", Value("success"));
  return {200, std::move(v)};
}

}  // namespace kvoril_server::promql
