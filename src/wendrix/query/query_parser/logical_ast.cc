/*
 * Builds query tree nodes, flattens nested clauses and compares trees. Each factory replaces the
 * empty clause a default tree starts as, simplify() consumes its tree from the bottom up, and
 * equality walks both trees in step.
 */
#include "wendrix/query/query_parser/logical_ast.h"

#include <algorithm>

namespace wendrix::query {

LogicalAst LogicalAst::clause(std::vector<LogicalClauseItem> items) {
  LogicalAst ast;
  ast.node_ = Clause{std::move(items)};
  return ast;
}

LogicalAst LogicalAst::leaf(LogicalLiteral literal) {
  LogicalAst ast;
  ast.node_ = Leaf{std::move(literal)};
  return ast;
}

LogicalAst LogicalAst::boost(LogicalAst child, float boost) {
  LogicalAst ast;
  ast.node_ = Boost{base::DeepBox<LogicalAst>(std::move(child)), boost};
  return ast;
}

LogicalAst LogicalAst::simplify() && {
  if (!is_clause()) return std::move(*this);
  std::vector<LogicalClauseItem> out;
  for (auto& [occur, child] : as_clause().items) {
    LogicalAst simple = std::move(child).simplify();
    // A MustNot group is not spliced, since negating a group differs from negating its items.
    // Children are already simplified here, so a OR (b OR c) becomes one clause of three Should
    // items; an empty child passes all_of and disappears.
    if (occur != Occur::MustNot && simple.is_clause()) {
      auto& items = simple.as_clause().items;
      const Occur parent = occur;
      if (std::ranges::all_of(items, [&](const auto& item) { return item.first == parent; })) {
        for (auto& item : items) out.push_back(std::move(item));
        continue;
      }
    }
    out.emplace_back(occur, std::move(simple));
  }
  return clause(std::move(out));
}

bool operator==(const LogicalAst& a, const LogicalAst& b) {
  if (a.node_.index() != b.node_.index()) return false;
  if (a.is_leaf()) return a.as_leaf().literal == b.as_leaf().literal;
  if (a.is_boost()) {
    return a.as_boost().boost == b.as_boost().boost && *a.as_boost().child == *b.as_boost().child;
  }
  return a.as_clause().items == b.as_clause().items;
}

}  // namespace wendrix::query
