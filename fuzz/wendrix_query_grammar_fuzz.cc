// Query strings as users type them. The first byte picks a shape: 0 takes the rest as the query;
// otherwise the rest is wrapped in up to ~1,000 levels of parentheses, NOT or field groups (the
// second byte sets the depth), past the nesting cap. The parse never crashes, takes time linear
// in the text, and its tree is already normal: rewriting it again changes nothing.

#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "wendrix_query_grammar/query_grammar.h"

namespace wq = wendrix_query_grammar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvoril_fuzz::Input in(data, size);
  const std::uint8_t shape = in.u8();
  std::string query;
  if (shape % 4 == 0) {
    auto rest = in.rest();
    query.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  } else {
    const std::size_t depth = std::size_t{in.u8()} * 4;
    auto rest = in.rest();
    std::string inner(reinterpret_cast<const char*>(rest.data()), rest.size());
    for (std::size_t i = 0; i < depth; ++i) {
      if (shape % 4 == 1) query += "(";
      if (shape % 4 == 2) query += "NOT ";
      if (shape % 4 == 3) query += "f:(";
    }
    query += inner;
    if (shape % 4 != 2) query.append(depth, ')');
  }

  const auto start = std::chrono::steady_clock::now();
  auto ast = wq::parse_query(query);
  const auto took = std::chrono::steady_clock::now() - start;
  // Generous for sanitizer builds; a quadratic path over a few kilobytes breaks it.
  const auto bound = std::chrono::milliseconds(200) + std::chrono::microseconds(50) * query.size();
  FUZZ_CHECK(took < bound, query);
  if (ast) {
    FUZZ_CHECK(wq::rewrite_ast(*ast) == *ast, query);
    auto clone = *ast;
    FUZZ_CHECK(wq::hash_ast(clone) == wq::hash_ast(*ast), query);
  }
  return 0;
}
