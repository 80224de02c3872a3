#pragma once
// A bound over a value (Included, Excluded, Unbounded) and the pair of them every range of the
// search library works with, with the operations that map them through a function.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace wendrix_common {

template <class T>
struct Bound {
  enum class Kind : std::uint8_t { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  std::optional<T> value;  // present unless Unbounded

  static Bound included(T v) { return {Kind::kIncluded, std::move(v)}; }
  static Bound excluded(T v) { return {Kind::kExcluded, std::move(v)}; }
  static Bound unbounded() { return {}; }
  bool is_unbounded() const { return kind == Kind::kUnbounded; }
  friend bool operator==(const Bound&, const Bound&) = default;
};

// Unbounded stays Unbounded; otherwise the kind is kept and the value is f(value).
template <class T, class F>
auto map_bound(const Bound<T>& bound, F&& f) -> Bound<std::invoke_result_t<F, const T&>> {
  using U = std::invoke_result_t<F, const T&>;
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  return Bound<U>{static_cast<typename Bound<U>::Kind>(bound.kind), f(*bound.value)};
}

// As map_bound with a fallible f, which is never called on Unbounded; its error is returned.
template <class T, class F>
auto map_bound_res(const Bound<T>& bound, F&& f)
    -> std::expected<Bound<typename std::invoke_result_t<F, const T&>::value_type>,
                     typename std::invoke_result_t<F, const T&>::error_type> {
  using U = typename std::invoke_result_t<F, const T&>::value_type;
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  auto mapped = f(*bound.value);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return Bound<U>{static_cast<typename Bound<U>::Kind>(bound.kind), std::move(*mapped)};
}

template <class T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;

  bool is_unbounded() const { return lower_bound.is_unbounded() && upper_bound.is_unbounded(); }
  // The lower bound's value when it is set, else the upper bound's, else none.
  const T* get_first_bound() const {
    if (!lower_bound.is_unbounded()) return &*lower_bound.value;
    if (!upper_bound.is_unbounded()) return &*upper_bound.value;
    return nullptr;
  }
  // Both bounds through map_bound, the lower one first.
  template <class F>
  auto map_bound(F&& f) const -> BoundsRange<std::invoke_result_t<F, const T&>> {
    return {wendrix_common::map_bound(lower_bound, f), wendrix_common::map_bound(upper_bound, f)};
  }
  friend bool operator==(const BoundsRange&, const BoundsRange&) = default;
};

// "Included(<value>)", "Excluded(<value>)" or "Unbounded"; render gives the value's debug form.
template <class T, class Render>
std::string bound_debug_string(const Bound<T>& b, Render render) {
  switch (b.kind) {
    case Bound<T>::Kind::kIncluded:
      return "Included(" + render(*b.value) + ")";
    case Bound<T>::Kind::kExcluded:
      return "Excluded(" + render(*b.value) + ")";
    case Bound<T>::Kind::kUnbounded:
      break;
  }
  return "Unbounded";
}
template <class T>
std::string bound_debug_string(const Bound<T>& b) {
  return bound_debug_string(b, [](const T& v) { return v.debug_string(); });
}

template <class T, class Render>
std::string bounds_range_debug_string(const BoundsRange<T>& r, Render render) {
  return "BoundsRange { lower_bound: " + bound_debug_string(r.lower_bound, render) +
         ", upper_bound: " + bound_debug_string(r.upper_bound, render) + " }";
}
template <class T>
std::string bounds_range_debug_string(const BoundsRange<T>& r) {
  return bounds_range_debug_string(r, [](const T& v) { return v.debug_string(); });
}

}  // namespace wendrix_common
