#pragma once
// SearchQuery: the engine's own description of a full-text search, a small tree of thirteen
// kinds of query over the columns of one search index, and its JSON wire form between cluster
// members. JSON is externally tagged, one object with a single key naming the variant:
//   {"Any":[{"Match":{"field":"title","text":"red shoes"}},{"Not":{"Prefix":{"field":null,
//   "text":"draft"}}}]}
// Variants with named fields are written as objects with their keys in declaration order and
// read as objects (keys in any order, unknown keys skipped, repeats refused, only `field` may be
// missing) or as arrays of the values in order. The model checks nothing else: unknown columns,
// a distance above 2 or a bad pattern are refused when the query is built.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_fts/error.h"

namespace kvoril_fts::query {

// An owned child, copied deeply.
template <class T>
class Box {
 public:
  Box() : value_(std::make_unique<T>()) {}
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;

  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return value_.get(); }
  T* operator->() { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;  // never null, except in a moved-from box
};

class SearchQuery;

struct Match {
  std::optional<std::string> field;
  std::string text;
  friend bool operator==(const Match&, const Match&) = default;
};
struct Phrase {
  std::optional<std::string> field;
  std::string text;
  std::uint32_t slop = 0;
  friend bool operator==(const Phrase&, const Phrase&) = default;
};
struct Fuzzy {
  std::optional<std::string> field;
  std::string text;
  std::uint8_t distance = 0;
  friend bool operator==(const Fuzzy&, const Fuzzy&) = default;
};
struct Prefix {
  std::optional<std::string> field;
  std::string text;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};
struct Wildcard {
  std::optional<std::string> field;
  std::string pattern;
  friend bool operator==(const Wildcard&, const Wildcard&) = default;
};
struct Regexp {
  std::optional<std::string> field;
  std::string pattern;
  friend bool operator==(const Regexp&, const Regexp&) = default;
};
struct MoreLikeThis {
  std::optional<std::string> field;
  std::string text;
  friend bool operator==(const MoreLikeThis&, const MoreLikeThis&) = default;
};
struct MultiMatch {
  std::vector<std::string> fields;  // empty: matches nothing
  std::string text;
  bool term_centric = false;
  friend bool operator==(const MultiMatch&, const MultiMatch&) = default;
};
struct QueryString {
  std::string query;
  friend bool operator==(const QueryString&, const QueryString&) = default;
};
struct All {
  std::vector<SearchQuery> queries;
  friend bool operator==(const All& a, const All& b);
};
struct Any {
  std::vector<SearchQuery> queries;
  friend bool operator==(const Any& a, const Any& b);
};
struct Not {
  Box<SearchQuery> query;
  friend bool operator==(const Not& a, const Not& b);
};
struct Boosted {
  Box<SearchQuery> required;
  std::vector<SearchQuery> optional;
  friend bool operator==(const Boosted& a, const Boosted& b);
};

template <class V, class Variant>
struct IsAlternative : std::false_type {};
template <class V, class... T>
struct IsAlternative<V, std::variant<T...>> : std::bool_constant<(std::same_as<V, T> || ...)> {};

class SearchQuery {
 public:
  // In declaration order, which is also the order of the variant names.
  using Value = std::variant<Match, Phrase, Fuzzy, Prefix, Wildcard, Regexp, MoreLikeThis,
                             MultiMatch, QueryString, All, Any, Not, Boosted>;

  SearchQuery() = default;
  SearchQuery(Value value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  template <class V>
  requires(IsAlternative<std::remove_cvref_t<V>, Value>::value)
      SearchQuery(V&& variant)  // NOLINT: implicit by design
      : value_(std::forward<V>(variant)) {}

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  // The compact JSON text (no blanks, no line breaks).
  std::string to_json() const;
  // The one query of a JSON text, white space around it allowed; an Invalid error carrying the
  // reader's description otherwise. Arrays and objects may nest at most 127 deep.
  static Result<SearchQuery> from_json(std::string_view text);

  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;

 private:
  Value value_;
};

inline bool operator==(const All& a, const All& b) { return a.queries == b.queries; }
inline bool operator==(const Any& a, const Any& b) { return a.queries == b.queries; }
inline bool operator==(const Not& a, const Not& b) { return a.query == b.query; }
inline bool operator==(const Boosted& a, const Boosted& b) {
  return a.required == b.required && a.optional == b.optional;
}

}  // namespace kvoril_fts::query
