#pragma once
// The syntax tree of a query string, before any schema is known: field names, terms and bounds
// as the user wrote them (escapes resolved), occurrences as the user marked them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/deep_box.h"
#include "wendrix_query_grammar/occur.h"

namespace wendrix_query_grammar {

// How a literal's text was written; one byte.
enum class Delimiter : std::uint8_t { SingleQuotes = 0, DoubleQuotes = 1, Unquoted = 2 };

// One end of a range; the text stays exactly as written.
struct UserInputBound {
  enum class Kind : std::uint8_t { Inclusive = 0, Exclusive = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  std::string text;

  static UserInputBound inclusive(std::string text) { return {Kind::Inclusive, std::move(text)}; }
  static UserInputBound exclusive(std::string text) { return {Kind::Exclusive, std::move(text)}; }
  static UserInputBound unbounded() { return {Kind::Unbounded, {}}; }
  bool operator==(const UserInputBound&) const = default;
};

struct UserInputLiteral {
  std::optional<std::string> field;
  std::string phrase;
  Delimiter delimiter = Delimiter::Unquoted;
  std::uint32_t slop = 0;
  bool prefix = false;
  bool operator==(const UserInputLiteral&) const = default;
};

struct UserInputLeaf {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Range {
    std::optional<std::string> field;
    UserInputBound lower;
    UserInputBound upper;
    bool operator==(const Range&) const = default;
  };
  struct Set {
    std::optional<std::string> field;
    std::vector<std::string> elements;
    bool operator==(const Set&) const = default;
  };
  // Always has a field: an All given a field becomes Exists.
  struct Exists {
    std::string field;
    bool operator==(const Exists&) const = default;
  };
  struct Regex {
    std::optional<std::string> field;
    std::string pattern;
    bool operator==(const Regex&) const = default;
  };

  std::variant<UserInputLiteral, All, Range, Set, Exists, Regex> value;
  bool operator==(const UserInputLeaf&) const = default;
};

class UserInputAst;
using ClauseItem = std::pair<std::optional<Occur>, UserInputAst>;

class UserInputAst {
 public:
  // An empty list is the empty query.
  struct Clause {
    std::vector<ClauseItem> items;
  };
  struct Leaf {
    UserInputLeaf leaf;
  };
  // Owns its child; copying clones the sub-tree.
  struct Boost {
    base::DeepBox<UserInputAst> child;
    double boost = 1.0;
  };

  UserInputAst() : node_(Clause{}) {}
  static UserInputAst clause(std::vector<ClauseItem> items);
  static UserInputAst leaf(UserInputLeaf leaf);
  static UserInputAst boost(UserInputAst child, double boost);

  bool is_clause() const { return std::holds_alternative<Clause>(node_); }
  bool is_leaf() const { return std::holds_alternative<Leaf>(node_); }
  bool is_boost() const { return std::holds_alternative<Boost>(node_); }
  Clause& as_clause() { return std::get<Clause>(node_); }
  const Clause& as_clause() const { return std::get<Clause>(node_); }
  Leaf& as_leaf() { return std::get<Leaf>(node_); }
  const Leaf& as_leaf() const { return std::get<Leaf>(node_); }
  Boost& as_boost() { return std::get<Boost>(node_); }
  const Boost& as_boost() const { return std::get<Boost>(node_); }

  // Gives every leaf without a field this one; an All becomes Exists of the field.
  void set_default_field(const std::string& field);

  friend bool operator==(const UserInputAst& a, const UserInputAst& b);

 private:
  std::variant<Clause, Leaf, Boost> node_;
};

// Boosts compare with every NaN equal to every NaN and -0.0 equal to +0.0.
bool boost_equal(double a, double b);

// 64-bit FNV-1a over the tree's structure, consistent with ==.
std::uint64_t hash_ast(const UserInputAst& ast);
std::uint64_t hash_clause_item(const std::optional<Occur>& occur, const UserInputAst& ast);

}  // namespace wendrix_query_grammar
