#include "wendrix/query/query_parser/logical_ast.h"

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

bool operator==(const LogicalAst& a, const LogicalAst& b) {
  if (a.node_.index() != b.node_.index()) return false;
  if (a.is_leaf()) return a.as_leaf().literal == b.as_leaf().literal;
  if (a.is_boost()) {
    return a.as_boost().boost == b.as_boost().boost && *a.as_boost().child == *b.as_boost().child;
  }
  return a.as_clause().items == b.as_clause().items;
}

}  // namespace wendrix::query
