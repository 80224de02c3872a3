/*
 * Runs a built-in function call from its name and its unevaluated argument expressions. eval_func
 * maps the name to a tag through detail::lookup and hands over to the handler of that function or
 * family. The handler checks the arguments it was given, evaluates those it needs against the row
 * through eval(), which leads back here for nested calls, and leaves most of the work on values to
 * functions.h. An error from an argument is returned at once, so later arguments are not
 * evaluated. The search functions evaluate nothing; their results are read from reserved fields of
 * the row.
 */
#pragma once
// Definition of eval_func and its argument helpers. Include this only in a source file that
// instantiates the evaluator for a row type (eval.cc does so for Document).

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/eval/eval_convert.h"
#include "kvoril_engine/eval/functions.h"

namespace kvoril_engine::eval::detail {

// std::unexpected converts to any std::expected with the same error type, so handlers with
// different result types can share this.
inline std::unexpected<EngineError> fail(std::string message) {
  return std::unexpected(EngineError::type(std::move(message)));
}

inline Value now_value() {
  // The clock is read on each call, so two now() calls in one query may differ; a time before 1970
  // becomes 0.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return Value::from_timestamp(ms < 0 ? 0 : ms);
}

// The function names, grouped by length so that a call compares a handful of names at most.
enum class Fn {
  Unknown,
  If,
  Coalesce,
  Nullif,
  ToInt,
  ToFloat,
  ToBool,
  ToString,
  ToTimestamp,
  Now,
  TimeBucket,
  Distance,
  GeoDistance,
  GeoBbox,
  ArrayLength,
  ArrayContains,
  ArrayAppend,
  ArrayAppendDistinct,
  ArrayRemove,
  ArraySet,
  Score,
  RrfScore,
  Highlight,
  // One tag serves all the search predicates, because as plain scalar calls they end in the same
  // error.
  SearchPredicate,
};

// Compares exactly, case included, against lower-case names. A new name must go under the case for
// its own length or it is never found: "array_append_distinct" has 21 bytes and sits under 21.
inline Fn lookup(std::string_view n) {
  switch (n.size()) {
    case 2:
      return n == "if" ? Fn::If : Fn::Unknown;
    case 3:
      return n == "now" ? Fn::Now : Fn::Unknown;
    case 5:
      if (n == "score") return Fn::Score;
      if (n == "fuzzy" || n == "match") return Fn::SearchPredicate;
      return Fn::Unknown;
    case 6:
      if (n == "nullif") return Fn::Nullif;
      if (n == "to_int") return Fn::ToInt;
      if (n == "regexp" || n == "search") return Fn::SearchPredicate;
      return Fn::Unknown;
    case 7:
      return n == "to_bool" ? Fn::ToBool : Fn::Unknown;
    case 8:
      if (n == "coalesce") return Fn::Coalesce;
      if (n == "to_float") return Fn::ToFloat;
      if (n == "distance") return Fn::Distance;
      if (n == "geo_bbox") return Fn::GeoBbox;
      if (n == "wildcard") return Fn::SearchPredicate;
      return Fn::Unknown;
    case 9:
      if (n == "to_string") return Fn::ToString;
      if (n == "rrf_score") return Fn::RrfScore;
      if (n == "array_set") return Fn::ArraySet;
      if (n == "highlight") return Fn::Highlight;
      return Fn::Unknown;
    case 11:
      return n == "time_bucket" ? Fn::TimeBucket : Fn::Unknown;
    case 12:
      if (n == "to_timestamp") return Fn::ToTimestamp;
      if (n == "geo_distance") return Fn::GeoDistance;
      if (n == "array_length") return Fn::ArrayLength;
      if (n == "array_append") return Fn::ArrayAppend;
      if (n == "array_remove") return Fn::ArrayRemove;
      if (n == "match_phrase" || n == "match_prefix") return Fn::SearchPredicate;
      return Fn::Unknown;
    case 14:
      if (n == "array_contains") return Fn::ArrayContains;
      if (n == "more_like_this") return Fn::SearchPredicate;
      return Fn::Unknown;
    case 21:
      return n == "array_append_distinct" ? Fn::ArrayAppendDistinct : Fn::Unknown;
    default:
      return Fn::Unknown;
  }
}

// Evaluates the argument and reads it as a float; nothing for a non-numeric value.
template <RowAccess Row>
std::expected<std::optional<double>, EngineError> f64_arg(const Expr& e, const Row& row) {
  // There are three outcomes: an error, an empty optional for a value that is not numeric, or the
  // number. Callers must test both layers, as geo_bbox does.
  auto v = eval(e, row);
  if (!v) return std::unexpected(std::move(v).error());
  return as_f64(*v);
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult geo_distance(std::span<const Expr> args, const Row& row) {
  if (args.size() != 3) return fail("geo_distance(point, lat, lon) takes exactly three arguments");
  auto point_v = eval(args[0], row);
  if (!point_v) return point_v;
  const auto point = read_point(*point_v);
  // Without a readable point the answer is NULL, and the latitude and longitude are not evaluated,
  // so an error in them does not surface.
  if (!point) return Value();
  auto lat_v = eval(args[1], row);
  if (!lat_v) return lat_v;
  auto lon_v = eval(args[2], row);
  if (!lon_v) return lon_v;
  // Both arguments have been evaluated before either is checked, so an error in the longitude wins
  // over a non-numeric latitude.
  const auto lat = as_f64(*lat_v), lon = as_f64(*lon_v);
  if (!lat || !lon) return Value();
  return Value::from_float(haversine_m(point->first, point->second, *lat, *lon));
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult geo_bbox(std::span<const Expr> args, const Row& row) {
  if (args.size() != 5) {
    return fail("geo_bbox(point, min_lat, min_lon, max_lat, max_lon) takes exactly five arguments");
  }
  auto point_v = eval(args[0], row);
  if (!point_v) return point_v;
  const auto point = read_point(*point_v);
  if (!point) return Value();
  double bounds[4];
  // Arguments 1 to 4 fill bounds in the order min_lat, min_lon, max_lat, max_lon. The first
  // non-numeric bound ends the call with NULL, and those after it are not evaluated.
  for (int i = 0; i < 4; ++i) {
    auto b = f64_arg(args[1 + i], row);
    if (!b) return std::unexpected(std::move(b).error());
    if (!*b) return Value();
    bounds[i] = **b;
  }
  return Value::from_bool(
      in_bbox(point->first, point->second, bounds[0], bounds[1], bounds[2], bounds[3]));
}

template <RowAccess Row>
EvalResult row_field(const Row& row, std::string_view field, std::string_view missing) {
  // A field that is present but NULL passes through as NULL; only a null pointer from the row
  // gives the message.
  const Value* v = row.get(field);
  if (v == nullptr) return fail(std::string(missing));
  return *v;
}

}  // namespace kvoril_engine::eval::detail

namespace kvoril_engine::eval {

template <RowAccess Row>
EvalResult one_arg(std::string_view name, std::span<const Expr> args, const Row& row) {
  if (args.size() != 1) {
    return detail::fail(fmt::format("{}(value) takes exactly one argument", name));
  }
  return eval(args[0], row);
}

// Both arguments are evaluated before the kind of the first is checked, so an error in the value
// comes ahead of the complaint about a non-array.
template <RowAccess Row>
std::expected<ArrayArg2, EngineError> array_arg2(std::string_view name, std::span<const Expr> args,
                                                 const Row& row) {
  if (args.size() != 2) {
    return detail::fail(fmt::format("{}(array, value) takes exactly two arguments", name));
  }
  auto array = eval(args[0], row);
  if (!array) return std::unexpected(std::move(array).error());
  auto value = eval(args[1], row);
  if (!value) return std::unexpected(std::move(value).error());
  ArrayArg2 out;
  // A NULL array leaves the elements empty, so array_append(NULL, 1) gives [1] and
  // array_remove(NULL, 1) gives []. The evaluated array is local to this call, so its elements can
  // be moved out.
  if (auto* elements = array->get_array()) {
    out.elements = std::move(*elements);
  } else if (!array->is_null()) {
    return detail::fail(
        fmt::format("{} expects an array, got {}", name, lower_type_name(array->type())));
  }
  out.value = std::move(*value);
  return out;
}

// Each function's steps live in a call of their own, so that a nested call's recursion carries
// only the frame of the function actually called, not the locals of every case (which
// AddressSanitizer keeps apart, a frame of several kilobytes per level).
namespace detail {

// Evaluates the condition and then only the chosen branch, so an error in the other branch does
// not surface.
template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_if(std::span<const Expr> args, const Row& row) {
  if (args.size() != 2 && args.size() != 3) {
    return fail("if(condition, then [, else]) takes two or three arguments");
  }
  auto cond = eval(args[0], row);
  if (!cond) return cond;
  // Anything but true takes the else branch: false, NULL and also non-Bool values such as 1.
  // Without an else branch the answer is NULL.
  const bool* b = cond->get_bool();
  if (b != nullptr && *b) return eval(args[1], row);
  if (args.size() == 3) return eval(args[2], row);
  return Value();
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_coalesce(std::span<const Expr> args, const Row& row) {
  // Stops at the first error or non-NULL value, so what follows is not evaluated; coalesce() with
  // no arguments or only NULLs gives NULL.
  for (const Expr& arg : args) {
    auto v = eval(arg, row);
    if (!v || !v->is_null()) return v;
  }
  return Value();
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_nullif(std::span<const Expr> args, const Row& row) {
  if (args.size() != 2) return fail("nullif(a, b) takes exactly two arguments");
  auto a = eval(args[0], row);
  if (!a) return a;
  auto b = eval(args[1], row);
  if (!b) return b;
  // Compares with Value's own ==, not with compare() as the array functions do. If both are NULL,
  // the answer is NULL whichever way this test goes.
  if (*a == *b) return Value();
  return a;
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_convert(Fn fn, std::string_view name, std::span<const Expr> args,
                                        const Row& row) {
  auto v = one_arg(name, args, row);
  if (!v) return v;
  switch (fn) {
    case Fn::ToInt:
      return to_int(*v);
    case Fn::ToFloat:
      return to_float(*v);
    case Fn::ToBool:
      return to_bool(*v);
    // Stands for ToString. A conversion tag added to eval_func without a case here would silently
    // turn its value into text.
    default:
      return to_string(*v);
  }
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_to_timestamp(std::span<const Expr> args, const Row& row) {
  if (args.size() != 1) return fail("to_timestamp(value) takes exactly one argument");
  auto v = eval(args[0], row);
  if (!v) return v;
  return to_timestamp(*v);
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_time_bucket(std::span<const Expr> args, const Row& row) {
  if (args.size() != 2) return fail("time_bucket(step, ts) takes exactly two arguments");
  auto step = eval(args[0], row);
  if (!step) return step;
  auto ts = eval(args[1], row);
  if (!ts) return ts;
  return time_bucket(*step, *ts);
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_distance(std::span<const Expr> args, const Row& row) {
  if (args.size() != 1) return fail("distance('<n><unit>') takes exactly one argument");
  auto v = eval(args[0], row);
  if (!v) return v;
  return distance(*v);
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_array_length(std::span<const Expr> args, const Row& row) {
  if (args.size() != 1) return fail("array_length(array) takes exactly one argument");
  auto v = eval(args[0], row);
  if (!v) return v;
  if (const auto* a = v->get_array()) {
    return Value::from_int(static_cast<std::int64_t>(a->size()));
  }
  // NULL and every other kind give NULL, unlike in the editing functions, which refuse a
  // non-array.
  return Value();
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_array_contains(std::span<const Expr> args, const Row& row) {
  if (args.size() != 2) return fail("array_contains(array, value) takes exactly two arguments");
  auto a = eval(args[0], row);
  if (!a) return a;
  auto v = eval(args[1], row);
  if (!v) return v;
  // The answer is a Bool even for a NULL array, namely false.
  return Value::from_bool(array_contains(*a, *v));
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_array_edit(Fn fn, std::string_view name, std::span<const Expr> args,
                                           const Row& row) {
  auto parts = array_arg2(name, args, row);
  if (!parts) return std::unexpected(std::move(parts).error());
  if (fn == Fn::ArrayAppend) {
    return array_append(std::move(parts->elements), std::move(parts->value));
  }
  if (fn == Fn::ArrayAppendDistinct) {
    return array_append_distinct(std::move(parts->elements), std::move(parts->value));
  }
  // Only ArrayRemove is left here. Its value is passed by reference because it is compared and not
  // stored.
  return array_remove(std::move(parts->elements), parts->value);
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_array_set(std::span<const Expr> args, const Row& row) {
  if (args.size() != 3) {
    return fail("array_set(array, index, value) takes exactly three arguments");
  }
  // All three arguments are evaluated before array_set() checks any of them, so an evaluation
  // error comes ahead of a complaint about the kind or the index.
  auto a = eval(args[0], row);
  if (!a) return a;
  auto i = eval(args[1], row);
  if (!i) return i;
  auto v = eval(args[2], row);
  if (!v) return v;
  return array_set(std::move(*a), *i, std::move(*v));
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult fn_search_field(Fn fn, std::string_view name,
                                             std::span<const Expr> args, const Row& row) {
  // Nothing is computed here: a score or highlight must already be in the row under its reserved
  // name, and its absence is reported as use outside a fitting query.
  switch (fn) {
    case Fn::Score:
      if (!args.empty()) return fail("score() takes no arguments");
      return row_field(row, "_score",
                       "score() is only valid in a query with a MATCH()/SEARCH() predicate");
    case Fn::RrfScore:
      if (!args.empty()) return fail("rrf_score() takes no arguments");
      return row_field(row, "_rrf_score", "rrf_score() is only valid in a RANK BY RRF query");
    case Fn::Highlight: {
      // The column is taken by name and not evaluated: highlight(title) reads the field
      // "_highlight_title". Further arguments are not looked at here.
      const Expr::Column* col = args.empty() ? nullptr : args[0].get_if<Expr::Column>();
      if (col == nullptr) {
        return fail("HIGHLIGHT(column [, max_chars]) takes a column as its first argument");
      }
      return row_field(row, "_highlight_" + col->name,
                       "HIGHLIGHT() is only valid in a query with a MATCH()/SEARCH() predicate");
    }
    // A search predicate that gets as far as this evaluator is an error whatever its arguments, so
    // they are not even counted.
    default:
      return fail(fmt::format(
          "{}() must appear in the WHERE clause of a search query, composed only with AND/OR/NOT",
          name));
  }
}

[[gnu::noinline]] inline EvalResult unknown_function(std::string_view name) {
  return fail(fmt::format("unknown function {}()", name));
}

}  // namespace detail

template <RowAccess Row>
EvalResult eval_func(std::string_view name, std::span<const Expr> args, const Row& row) {
  using detail::Fn;
  const Fn fn = detail::lookup(name);
  switch (fn) {
    case Fn::If:
      return detail::fn_if(args, row);
    case Fn::Coalesce:
      return detail::fn_coalesce(args, row);
    case Fn::Nullif:
      return detail::fn_nullif(args, row);
    case Fn::ToInt:
    case Fn::ToFloat:
    case Fn::ToBool:
    case Fn::ToString:
      return detail::fn_convert(fn, name, args, row);
    case Fn::ToTimestamp:
      return detail::fn_to_timestamp(args, row);
    case Fn::Now:
      return detail::now_value();
    case Fn::TimeBucket:
      return detail::fn_time_bucket(args, row);
    case Fn::Distance:
      return detail::fn_distance(args, row);
    case Fn::GeoDistance:
      return detail::geo_distance(args, row);
    case Fn::GeoBbox:
      return detail::geo_bbox(args, row);
    case Fn::ArrayLength:
      return detail::fn_array_length(args, row);
    case Fn::ArrayContains:
      return detail::fn_array_contains(args, row);
    case Fn::ArrayAppend:
    case Fn::ArrayAppendDistinct:
    case Fn::ArrayRemove:
      return detail::fn_array_edit(fn, name, args, row);
    case Fn::ArraySet:
      return detail::fn_array_set(args, row);
    case Fn::Score:
    case Fn::RrfScore:
    case Fn::Highlight:
    case Fn::SearchPredicate:
      return detail::fn_search_field(fn, name, args, row);
    // Listed rather than covered by a default, so that a compiler warning about unhandled
    // enumerators can point at a tag added to Fn but not here.
    case Fn::Unknown:
      break;
  }
  return detail::unknown_function(name);
}

}  // namespace kvoril_engine::eval
