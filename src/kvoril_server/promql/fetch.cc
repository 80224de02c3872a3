/*
 * Reads series and labels from the store and presents them under PromQL's names. For evaluation,
 * fetch_all turns each selector's spec into one time-range read and returns the results in the
 * same order. For the listings, selections() parses the request into matcher lists and an optional
 * interval; with an interval, metadata_sets() has to read samples, while label listings without
 * one are answered from postings. On a custom table the metric name is stored as `__field__`, so
 * matchers are translated on the way in and label sets on the way out. A table that does not exist
 * reads as empty throughout.
 */
#include "kvoril_server/promql/fetch.h"

#include <algorithm>
#include <limits>
#include <set>

#include "kvoril_server/context.h"
#include "kvoril_server/promql/api.h"

namespace kvoril_server::promql {
namespace {

using base::json::Value;

// Recognised by the wording of the error text. If the backend's message lost this phrase, queries
// on an absent table would fail instead of answering with nothing.
bool missing_table(const std::string& text) {
  return text.find("does not exist") != std::string::npos;
}

// Subtraction that stops at the ends of the 64-bit range. Overflow with a positive b means the
// result is too low, otherwise too high: sat_sub(-10, max) gives min.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  return r;
}

// What a stored label name is called in PromQL, or none for an internal one.
std::optional<std::string_view> shown_name(std::string_view stored, bool custom_table) {
  // Has to come before the test for a leading "__", which would otherwise hide a custom table's
  // `__field__`. On an ordinary table `__field__` does fall through to that test and is hidden.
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

// The selector whose matchers /api/v1/series uses: always the first operand, down from the root.
const Selector* first_selector(const PExpr& e) {
  if (const auto* s = e.get<Selector>()) return s;
  // Numbers and time() are leaves that read no series, and a math call without an argument ends
  // the walk in the same way.
  if (e.get<Number>() || e.get<Time>()) return nullptr;
  if (const auto* m = e.get<MathCall>(); m && !m->arg) return nullptr;
  auto kids = children(e);
  // Later operands are not tried: for `1 + m` the walk ends at the number and gives null, which
  // selections() reports as an error.
  return kids.empty() ? nullptr : first_selector(*kids.front());
}

}  // namespace

std::vector<Matcher> scoped_matchers(const std::vector<Matcher>& matchers, bool custom_table) {
  if (!custom_table) return matchers;
  std::vector<Matcher> out;
  out.reserve(matchers.size());
  for (const auto& m : matchers) {
    // Matchers on other labels pass unchanged, and each input gives exactly one output in the same
    // order.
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
        // If the pattern should fail to compile after all, the matcher is kept as it was rather
        // than dropped, since one matcher fewer would select more series.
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
  // Renaming breaks the order: `__field__` sorts before `job`, but `name` sorts after it.
  // {__field__=up, job=a} has to become {job=a, name=up}.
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
    // An `@` pins the selector to one moment, so both ends of the read start from it and the
    // query's own start and end no longer matter.
    std::int64_t first = spec.has_at ? spec.at_ms : start_ms;
    std::int64_t second = spec.has_at ? spec.at_ms : end_ms;
    // A selector without a range is an instant one and reaches back by the look-back.
    std::int64_t w = spec.range_ms.value_or(kLookbackMs);
    // The left end must cover the earliest step: its window, the offset and whatever enclosing
    // subqueries add. For start 3600000, end 3900000, range 300000 and offset 60000 the read goes
    // from 3240000 to 3840000. Each subtraction saturates because extra_ms may be the largest
    // 64-bit value, and a wrapped result would put the left end after the right.
    std::int64_t from = sat_sub(sat_sub(sat_sub(first, w), spec.offset_ms), spec.extra_ms);
    // extra_ms is left out here: it only widens the read to the left.
    std::int64_t to = sat_sub(second, spec.offset_ms);
    auto got = ctx.backend().ts_query(scope.qualified, matchers, from, to);
    Fetched fetched;
    if (!got) {
      std::string text = got.error().to_string();
      if (!missing_table(text)) return std::unexpected(std::move(text));
    } else {
      fetched.reserve(got->size());
      for (auto& [labels, samples] : *got) {
        // Shifts the samples forward so that they line up with the evaluation times. With an
        // offset of 600000, a sample stored at 3000000 is returned at 3600000.
        if (spec.offset_ms != 0)
          for (auto& s : samples) s.ts += spec.offset_ms;
        fetched.push_back(FetchedSeries{std::move(labels), std::move(samples)});
      }
      normalize_series(fetched, scope.custom_table);
    }
    // Pushed for a missing table too, as an empty entry, because the position in the result is
    // what ties it to its spec.
    out.push_back(std::move(fetched));
  }
  return out;
}

namespace {

// What the metadata routes select: every `match[]`'s matchers (one empty list without any),
// and the interval when `start` or `end` is given.
struct Selections {
  std::vector<std::vector<Matcher>> matchers;
  std::optional<std::pair<std::int64_t, std::int64_t>> interval;
};

std::expected<Selections, JsonReply> selections(const Scope& scope, const Params& params) {
  Selections out;
  // `match[]` may be repeated; each occurrence becomes a selection of its own and the results are
  // united later.
  for (auto [it, last] = params.equal_range("match[]"); it != last; ++it) {
    auto tree = P::parse(it->second);
    if (!tree) return std::unexpected(err_json(tree.error()));
    const Selector* sel = first_selector(**tree);
    if (sel == nullptr) return std::unexpected(err_json("number-only expressions are not supported"));
    out.matchers.push_back(scoped_matchers(sel->matchers, scope.custom_table));
  }
  // One empty matcher list lets the loops over the selections run once and ask without a filter.
  // With no list at all they would return nothing.
  if (out.matchers.empty()) out.matchers.emplace_back();
  // With just one of the two given, the other side stays open through these defaults. With
  // neither, the interval stays unset, so that no samples have to be read.
  auto start = time_param(params, "start", std::numeric_limits<std::int64_t>::min());
  if (!start) return std::unexpected(err_json(start.error()));
  auto end = time_param(params, "end", std::numeric_limits<std::int64_t>::max());
  if (!end) return std::unexpected(err_json(end.error()));
  if (params.contains("start") || params.contains("end")) out.interval.emplace(*start, *end);
  return out;
}

// The stored label sets the metadata routes look at: the union of every selection's series,
// each once, and only those with a sample in the interval when there is one.
std::expected<std::vector<LabelSet>, JsonReply> metadata_sets(shared::Context& ctx,
                                                              const Scope& scope,
                                                              const Selections& sel) {
  std::set<LabelSet> seen;
  std::vector<LabelSet> out;
  for (const auto& matchers : sel.matchers) {
    std::vector<LabelSet> sets;
    if (sel.interval) {
      auto got = ctx.backend().ts_query(scope.qualified, matchers, sel.interval->first,
                                        sel.interval->second);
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
    // Several selections can return the same series, for instance `m` and `{job="a"}`, so only
    // then are the sets checked against each other.
    if (sel.matchers.size() == 1) return sets;
    for (auto& set : sets)
      if (seen.insert(set).second) out.push_back(std::move(set));
  }
  return out;
}

// Names or values straight from the store's postings, for each selection in turn; a missing
// table gives none.
template <class Ask>
std::expected<void, JsonReply> from_postings(const Selections& sel, std::vector<std::string>& out,
                                             const Ask& ask) {
  for (const auto& matchers : sel.matchers) {
    auto got = ask(matchers);
    if (!got) {
      std::string text = got.error().to_string();
      // The remaining selections are still asked.
      if (missing_table(text)) continue;
      return std::unexpected(err_json(text));
    }
    // Answers are appended as they come, so with several selections the list may hold repeats and
    // be out of order until sorted_list() puts it right.
    out.insert(out.end(), std::make_move_iterator(got->begin()),
               std::make_move_iterator(got->end()));
  }
  return {};
}

// `sorted`: the items are ascending and distinct already, as one store answer is.
Value sorted_list(std::vector<std::string> items, bool sorted = false) {
  // A caller passing true vouches for order and uniqueness; repeats would otherwise reach the
  // reply.
  if (!sorted) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
  }
  Value::Array data;
  data.reserve(items.size());
  for (auto& s : items) data.emplace_back(std::move(s));
  Value v = Value::object();
  v.add_member("data", Value(std::move(data)));
  v.add_member("status", Value("success"));
  return v;
}

}  // namespace

// Without a name this lists label names, with one it lists that label's values.
JsonReply labels(shared::Context& ctx, const Scope& scope, std::optional<std::string_view> name,
                 const Params& params) {
  auto sel = selections(scope, params);
  if (!sel) return sel.error();
  std::vector<std::string> found;
  if (sel->interval) {
    // Only series with a sample in the interval count, which the postings cannot tell.
    auto sets = metadata_sets(ctx, scope, *sel);
    if (!sets) return sets.error();
    // Each set contributes its labels again, so `found` repeats names and values heavily;
    // sorted_list() reduces them.
    for (const auto& set : *sets) {
      for (const auto& [stored, value] : set) {
        auto shown = shown_name(stored, scope.custom_table);
        if (!name) {
          if (shown) found.emplace_back(*shown);
        } else if (shown && *shown == *name) {
          found.push_back(value);
        }
      }
    }
    return {200, sorted_list(std::move(found))};
  }
  if (!name) {
    std::vector<std::string> stored;
    auto got = from_postings(*sel, stored, [&](const std::vector<Matcher>& m) {
      return ctx.backend().ts_label_names(scope.qualified, m);
    });
    if (!got) return got.error();
    for (const auto& n : stored)
      if (auto shown = shown_name(n, scope.custom_table)) found.emplace_back(*shown);
    // Must be sorted again even after a single answer: the stored order `exported_name`, `name`
    // turns into `name`, `__name__`.
    return {200, sorted_list(std::move(found))};
  }
  // The stored names shown under the requested one.
  std::vector<std::string> stored;
  // Runs shown_name() backwards by trying each stored name that could appear as the requested one.
  // `__name__` on an ordinary table finds `name`. On a custom table `name` finds both
  // `exported_name` and `name`, and the values of both are listed together.
  for (std::string_view candidate :
       {std::string_view(scope.custom_table ? "__field__" : "name"),
        std::string_view("exported_name"), *name}) {
    auto shown = shown_name(candidate, scope.custom_table);
    if (shown && *shown == *name &&
        std::find(stored.begin(), stored.end(), candidate) == stored.end())
      stored.emplace_back(candidate);
  }
  // A name that is never shown, such as `exported_name`, has no values; that is an empty success,
  // not an error.
  if (stored.empty()) return {200, sorted_list({})};
  auto got = from_postings(*sel, found, [&](const std::vector<Matcher>& m) {
    return ctx.backend().ts_label_values(scope.qualified, stored, m);
  });
  if (!got) return got.error();
  return {200, sorted_list(std::move(found), sel->matchers.size() == 1)};
}

JsonReply series(shared::Context& ctx, const Scope& scope, const Params& params) {
  auto sel = selections(scope, params);
  if (!sel) return sel.error();
  auto sets = metadata_sets(ctx, scope, *sel);
  if (!sets) return sets.error();
  // A second round of de-duplication, because cleaning can make different sets equal: {__x__=1,
  // job=a} and {__x__=2, job=a} both become {job=a}.
  std::set<LabelSet> seen;
  Value data = Value::array();
  for (auto& set : *sets) {
    // Has to run before clean_labels(), which drops names starting with "__" and would lose the
    // metric name with them.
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
