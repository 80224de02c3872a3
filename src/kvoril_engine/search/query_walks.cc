/*
 * Gathers column names and searched texts from a query tree through one recursive walk, which
 * descends the compound nodes and hands the others to a leaf callback. The two entry points differ
 * in that callback and in whether they enter negations: fields are collected from under a Not,
 * texts are not. Both append to the caller's list.
 */
#include "kvoril_engine/search/query_walks.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace kvoril_engine::search {
namespace {

namespace fq = kvoril_fts::query;

// Entries the caller had in the list before the walk count as seen too.
void add_once(std::vector<std::string>& out, const std::string& text) {
  if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
}

template <class Leaf>
void walk(const fq::SearchQuery& query, std::vector<std::string>& out, bool into_not,
          const Leaf& leaf) {
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, fq::All> || std::is_same_v<T, fq::Any>) {
          for (const auto& member : q.queries) walk(member, out, into_not, leaf);
        } else if constexpr (std::is_same_v<T, fq::Not>) {
          // With into_not false the whole subtree is dropped, so a text under a double negation is
          // not collected either.
          if (into_not) walk(*q.query, out, into_not, leaf);
        } else if constexpr (std::is_same_v<T, fq::Boosted>) {
          walk(*q.required, out, into_not, leaf);
          for (const auto& member : q.optional) walk(member, out, into_not, leaf);
        } else {
          // Any node type without a branch above lands here, so a new compound type needs its own
          // branch or its members are not visited.
          leaf(q, out);
        }
      },
      query.value());
}

}  // namespace

void collect_search_fields(const fq::SearchQuery& query, std::vector<std::string>& out) {
  walk(query, out, true, [](const auto& q, std::vector<std::string>& list) {
    using T = std::decay_t<decltype(q)>;
    if constexpr (std::is_same_v<T, fq::MultiMatch>) {
      for (const auto& f : q.fields) add_once(list, f);
    } else if constexpr (requires { q.field; }) {
      // An unset field adds nothing; node types without a field member compile to an empty body.
      if (q.field) add_once(list, *q.field);
    }
  });
}

void collect_search_texts(const fq::SearchQuery& query, std::vector<std::string>& out) {
  walk(query, out, false, [](const auto& q, std::vector<std::string>& list) {
    using T = std::decay_t<decltype(q)>;
    if constexpr (std::is_same_v<T, fq::QueryString>) {
      // This type holds its text in query, so the check for a text member below would miss it.
      add_once(list, q.query);
    } else if constexpr (std::is_same_v<T, fq::Wildcard> ||
                         std::is_same_v<T, fq::Regexp>) {
      // A negation's texts are not searched for; patterns are not texts.
    } else if constexpr (requires { q.text; }) {
      add_once(list, q.text);
    }
  });
}

}  // namespace kvoril_engine::search
