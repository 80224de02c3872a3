#pragma once
// A query's tree after its leaves are resolved against a schema: terms, phrases, ranges and
// sets of terms, combined by occurrence and boosted.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/deep_box.h"
#include "wendrix/schema/term.h"
#include "wendrix_query_grammar/occur.h"

namespace wendrix::query {

using wendrix_query_grammar::Occur;

struct LogicalLiteral {
  struct Phrase {
    std::vector<std::pair<std::uint64_t, schema::Term>> terms;  // (position, term)
    std::uint32_t slop = 0;
    bool prefix = false;
    bool operator==(const Phrase&) const = default;
  };
  struct Range {
    schema::Bound<schema::Term> lower;
    schema::Bound<schema::Term> upper;
    bool operator==(const Range&) const = default;
  };
  struct Set {
    std::vector<schema::Term> terms;
    bool operator==(const Set&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };

  std::variant<schema::Term, Phrase, Range, Set, All> value;
  bool operator==(const LogicalLiteral&) const = default;
};

class LogicalAst;
using LogicalClauseItem = std::pair<Occur, LogicalAst>;

class LogicalAst {
 public:
  struct Clause {
    std::vector<LogicalClauseItem> items;
  };
  struct Leaf {
    LogicalLiteral literal;
  };
  struct Boost {
    base::DeepBox<LogicalAst> child;
    float boost = 1.0f;
  };

  LogicalAst() : node_(Clause{}) {}
  static LogicalAst clause(std::vector<LogicalClauseItem> items);
  static LogicalAst leaf(LogicalLiteral literal);
  static LogicalAst boost(LogicalAst child, float boost);

  bool is_clause() const { return std::holds_alternative<Clause>(node_); }
  bool is_leaf() const { return std::holds_alternative<Leaf>(node_); }
  bool is_boost() const { return std::holds_alternative<Boost>(node_); }
  Clause& as_clause() { return std::get<Clause>(node_); }
  const Clause& as_clause() const { return std::get<Clause>(node_); }
  const Leaf& as_leaf() const { return std::get<Leaf>(node_); }
  const Boost& as_boost() const { return std::get<Boost>(node_); }
  Boost& as_boost() { return std::get<Boost>(node_); }

  // Splices a Should or Must child clause whose children all carry that same occur into this
  // clause; a boost's child is left as it is.
  LogicalAst simplify() &&;

  friend bool operator==(const LogicalAst& a, const LogicalAst& b);

 private:
  std::variant<Clause, Leaf, Boost> node_;
};

}  // namespace wendrix::query
