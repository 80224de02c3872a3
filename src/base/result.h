#pragma once
// Results and early-return propagation for std::expected.

#include <expected>
#include <utility>

namespace base {

template <class T, class E>
using Result = std::expected<T, E>;

}  // namespace base

// KV_TRY(expr): evaluates a std::expected; on error returns it from the enclosing function
// (converted to that function's error type), otherwise yields the value (void for expected<void>).
// Never use it inside a braced initialiser or an argument list after an operand that builds an
// object: g++ does not destroy what was already built when the statement expression returns
// (a leak). Take the value into a local first.
#define KV_TRY(expr)                                                  \
  ({                                                                  \
    auto&& kv_try_result_ = (expr);                                   \
    if (!kv_try_result_) [[unlikely]]                                 \
      return std::unexpected(std::move(kv_try_result_).error());      \
    std::move(kv_try_result_).value();                                \
  })

// KV_TRY_MAP(expr, fn): as KV_TRY, returning fn(error) on failure.
#define KV_TRY_MAP(expr, fn)                                          \
  ({                                                                  \
    auto&& kv_try_result_ = (expr);                                   \
    if (!kv_try_result_) [[unlikely]]                                 \
      return std::unexpected(fn(std::move(kv_try_result_).error()));  \
    std::move(kv_try_result_).value();                                \
  })
