/*
 * Builds the three kinds of tree node, and fills in, compares and hashes whole trees. Equality and
 * hashing have to agree: a NaN boost equals any other NaN, and 0.0 equals -0.0, so the hash maps
 * each of these groups to one bit pattern. A change to what equality looks at needs a matching
 * look at the hash. Filling and hashing walk the tree with their own stack of pointers, which stay
 * valid because neither adds or removes nodes.
 */
#include "wendrix_query_grammar/user_input_ast.h"

#include <bit>
#include <cmath>
#include <string_view>

namespace wendrix_query_grammar {

UserInputAst UserInputAst::clause(std::vector<ClauseItem> items) {
  UserInputAst ast;
  ast.node_ = Clause{std::move(items)};
  return ast;
}

UserInputAst UserInputAst::leaf(UserInputLeaf leaf) {
  UserInputAst ast;
  ast.node_ = Leaf{std::move(leaf)};
  return ast;
}

UserInputAst UserInputAst::boost(UserInputAst child, double boost) {
  UserInputAst ast;
  ast.node_ = Boost{base::DeepBox<UserInputAst>(std::move(child)), boost};
  return ast;
}

namespace {

void set_leaf_field(UserInputLeaf& leaf, const std::string& field) {
  auto fill = [&](std::optional<std::string>& f) {
    if (!f) f = field;
  };
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputLeaf::All>) {
          // Replaces the alternative that v refers to, so v must not be used after this line.
          leaf.value = UserInputLeaf::Exists{field};
        } else if constexpr (!std::is_same_v<T, UserInputLeaf::Exists>) {
          fill(v.field);
        }
      },
      leaf.value);
}

}  // namespace

void UserInputAst::set_default_field(const std::string& field) {
  // Iterative so a deep tree cannot exhaust the stack.
  std::vector<UserInputAst*> todo{this};
  while (!todo.empty()) {
    UserInputAst* ast = todo.back();
    todo.pop_back();
    if (ast->is_boost()) {
      todo.push_back(ast->as_boost().child.get());
    } else if (ast->is_clause()) {
      for (auto& item : ast->as_clause().items) todo.push_back(&item.second);
    } else {
      set_leaf_field(ast->as_leaf().leaf, field);
    }
  }
}

bool boost_equal(double a, double b) {
  // Plain == would make a NaN boost differ from itself, and a copied tree would no longer equal
  // its source.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

bool operator==(const UserInputAst& a, const UserInputAst& b) {
  // Differing kinds are settled first, so the accessors below read the same alternative on both
  // sides.
  if (a.node_.index() != b.node_.index()) return false;
  if (a.is_leaf()) return a.as_leaf().leaf == b.as_leaf().leaf;
  if (a.is_boost()) {
    return boost_equal(a.as_boost().boost, b.as_boost().boost) &&
           *a.as_boost().child == *b.as_boost().child;
  }
  return a.as_clause().items == b.as_clause().items;
}

namespace {

class Fnv1a {
 public:
  void byte(std::uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  void u64(std::uint64_t v) {
    // Low byte first, so the result does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view s) {
    // The length keeps neighbours apart: "ab", "c" and "a", "bc" would otherwise feed the same
    // bytes.
    u64(s.size());
    for (char c : s) byte(static_cast<std::uint8_t>(c));
  }
  void opt_text(const std::optional<std::string>& s) {
    byte(s ? 1 : 0);
    if (s) text(*s);
  }
  // Absent feeds 0 and marks shift up by one, so a mark whose value is 0 is not mistaken for no
  // mark.
  void occur(const std::optional<Occur>& o) { byte(o ? static_cast<std::uint8_t>(*o) + 1 : 0); }
  void bound(const UserInputBound& b) {
    byte(static_cast<std::uint8_t>(b.kind));
    if (b.kind != UserInputBound::Kind::Unbounded) text(b.text);
  }
  void f64(double d) {
    if (std::isnan(d)) {
      u64(0x7ff8000000000000ULL);
    } else {
      u64(std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d));
    }
  }
  void leaf(const UserInputLeaf& leaf) {
    // The index separates alternatives whose contents match. A match-all leaf feeds nothing else,
    // and reordering the variant changes the hashes.
    byte(static_cast<std::uint8_t>(leaf.value.index()));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, UserInputLiteral>) {
            opt_text(v.field);
            text(v.phrase);
            byte(static_cast<std::uint8_t>(v.delimiter));
            u64(v.slop);
            byte(v.prefix ? 1 : 0);
          } else if constexpr (std::is_same_v<T, UserInputLeaf::Range>) {
            opt_text(v.field);
            bound(v.lower);
            bound(v.upper);
          } else if constexpr (std::is_same_v<T, UserInputLeaf::Set>) {
            opt_text(v.field);
            u64(v.elements.size());
            for (const auto& e : v.elements) text(e);
          } else if constexpr (std::is_same_v<T, UserInputLeaf::Exists>) {
            text(v.field);
          } else if constexpr (std::is_same_v<T, UserInputLeaf::Regex>) {
            opt_text(v.field);
            text(v.pattern);
          }
        },
        leaf.value);
  }
  void ast(const UserInputAst& root) {
    std::vector<const UserInputAst*> todo{&root};
    while (!todo.empty()) {
      const UserInputAst* a = todo.back();
      todo.pop_back();
      if (a->is_leaf()) {
        byte(1);
        leaf(a->as_leaf().leaf);
      } else if (a->is_boost()) {
        byte(2);
        f64(a->as_boost().boost);
        todo.push_back(a->as_boost().child.get());
      } else {
        const auto& items = a->as_clause().items;
        byte(0);
        // The count and the marks go in before any child. For (_, a), (Must, b) the feed is 0, 2,
        // both marks, then a, then b.
        u64(items.size());
        // Reversed so children are hashed in written order.
        for (auto it = items.rbegin(); it != items.rend(); ++it) todo.push_back(&it->second);
        for (const auto& item : items) occur(item.first);
      }
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::uint64_t hash_ast(const UserInputAst& ast) {
  Fnv1a h;
  h.ast(ast);
  return h.value();
}

std::uint64_t hash_clause_item(const std::optional<Occur>& occur, const UserInputAst& ast) {
  Fnv1a h;
  // The mark goes in ahead of the tree, so one tree under two different marks feeds different
  // bytes.
  h.occur(occur);
  h.ast(ast);
  return h.value();
}

}  // namespace wendrix_query_grammar
