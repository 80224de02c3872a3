/*
 * Draws random field values from one 64-bit engine, so the same seed and the same sequence of
 * calls repeat the same values within one build. The small draws feed the larger ones: pairs are
 * made of texts, rows of byte strings and stamps, and expressions of values, texts and further
 * expressions. The size mode sets the length of pair and row lists only; byte strings, texts and
 * IN lists keep their own small ranges in each mode.
 */
#pragma once
// Seeded generators of internode field values for the codec tests: every form, with empty,
// small and long lists, and expressions of the kinds that travel.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kvoril_cluster/internode/wire.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::internode::testing {

using kvoril_types::value::Value;

struct Gen {
  std::mt19937_64 rng;
  // 0: every list empty, 1: short lists, 2: long lists.
  int size_mode = 1;

  explicit Gen(std::uint64_t seed, int mode = 1) : rng(seed), size_mode(mode) {}

  // The result lies in 0 to n - 1; zero is answered first because a remainder by zero is
  // undefined.
  std::uint64_t u(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
  std::size_t count() {
    if (size_mode == 0) return 0;
    // Mode 1 gives 0 to 3 entries, so a short list can still be empty; mode 2 gives 200 to 299.
    return size_mode == 1 ? u(4) : 200 + u(100);
  }
  std::string text() {
    // Multi-byte characters are whole pieces, so joining them keeps the text valid UTF-8, which
    // the wire's strings require.
    static const char* kPieces[] = {"", "t", "orders", "é", "日本", "a b", "\x01hidden"};
    std::string s;
    for (std::uint64_t i = 0, n = u(3); i < n; ++i) s += kPieces[u(std::size(kPieces))];
    return s;
  }
  Bytes bytes() {
    Bytes b(u(6));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }
  Hlc stamp() { return Hlc{rng(), static_cast<std::uint32_t>(rng())}; }
  // Dividing an integer keeps the result finite and never NaN, so a decoded copy can be compared
  // with ==.
  double real() { return static_cast<double>(static_cast<std::int64_t>(rng())) / 1024.0; }
  Pairs pairs() {
    Pairs p(count());
    for (auto& [a, b] : p) {
      a = text();
      b = text();
    }
    return p;
  }
  Value value() {
    switch (u(5)) {
      case 0:
        return Value::null();
      case 1:
        return Value::from_int(static_cast<std::int64_t>(rng()));
      case 2:
        return Value::from_string(text());
      case 3:
        return Value::from_bool(u(2) == 1);
      default:
        return Value::from_float(real());
    }
  }
  Expr expr(int depth = 0) {
    using kvoril_sql::ast::BinaryOp;
    using kvoril_sql::ast::UnaryOp;
    // From depth 4 on only literals and columns are drawn, which ends the recursion far below
    // kMaxExprDepth.
    const std::uint64_t kind = depth >= 4 ? u(2) : u(8);
    auto sub = [&] { return expr(depth + 1); };
    switch (kind) {
      case 0:
        return Expr::literal(value());
      case 1:
        return Expr::column(text());
      case 2:
        return Expr::unary(static_cast<UnaryOp>(u(2)), sub());
      case 3:
        // The compiler chooses the order in which these function arguments draw, so a seed may
        // give another tree under another compiler.
        return Expr::binary(static_cast<BinaryOp>(u(12)), sub(), sub());
      case 4:
        return Expr(Expr::IsNull{sub(), u(2) == 1});
      case 5: {
        std::vector<Expr> items;
        for (std::uint64_t i = 0, n = u(4); i < n; ++i) items.push_back(sub());
        return Expr(Expr::InList{sub(), std::move(items), u(2) == 1});
      }
      case 6:
        return Expr(Expr::Between{sub(), sub(), sub(), u(2) == 1});
      default:
        return Expr(Expr::Like{sub(), sub(), u(2) == 1, u(2) == 1});
    }
  }
  std::vector<Row> rows() {
    std::vector<Row> r(count());
    for (auto& row : r) row = Row{bytes(), bytes(), stamp(), u(2) == 1};
    return r;
  }
};

}  // namespace kvoril_cluster::internode::testing
