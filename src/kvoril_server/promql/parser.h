#pragma once
// The PromQL parser: recursive descent straight over the bytes, one method per precedence
// level, the first failure ending the parse with a message for the client.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_server/promql/ast.h"

namespace kvoril_server::promql {

template <class T>
using PResult = std::expected<T, std::string>;

// Levels of expressions inside one another, the whole query being the first; deeper nesting of
// parentheses, operators or calls fails instead of exhausting the stack.
inline constexpr int kMaxNesting = 256;

class P {
 public:
  explicit P(std::string_view text) : text_(text) {}

  // One whole expression; bytes left after it fail.
  static PResult<PExprPtr> parse(std::string_view text);
  // The value of a query that is one quoted string (in parentheses or not), its escape error,
  // or nothing when the query is anything else.
  static std::optional<PResult<std::string>> string_query(std::string_view text);
  // The whole of `text` as a duration ("15s", "1h30m").
  static PResult<std::int64_t> duration(std::string_view text);

 private:
  PResult<PExprPtr> expr();
  PResult<PExprPtr> and_expr();
  PResult<PExprPtr> cmp_expr();
  PResult<PExprPtr> add_expr();
  PResult<PExprPtr> term();
  PResult<PExprPtr> unary();
  PResult<PExprPtr> power();
  PResult<PExprPtr> factor();
  PResult<PExprPtr> number();
  PResult<double> number_value();
  PResult<PExprPtr> call(std::string_view name);
  PResult<PExprPtr> aggregate(std::string_view name);
  PResult<PExprPtr> selector_tail(std::vector<Matcher> matchers);
  struct Tail {
    std::int64_t offset_ms = 0;
    AtModifier at;
  };
  PResult<Tail> offset_at_tail();
  PResult<void> matcher_block(std::vector<Matcher>& matchers);
  PResult<std::optional<Matching>> matching_mod(BinOp op);
  PResult<std::vector<std::string>> label_list();
  PResult<double> scalar_arg(std::string_view description);
  PResult<std::string> string();
  // After a backslash inside a quoted string: appends what the escape stands for.
  PResult<void> escape(char quote, std::string& value);
  PResult<std::int64_t> read_duration();
  PResult<std::int64_t> positive_duration();
  std::string_view ident();
  bool keyword(std::string_view word);
  bool eat(char c);
  int peek();
  PResult<void> expect(char c);
  void skip_ws();
  template <class T>
  PResult<PExprPtr> node(T value);
  PResult<PExprPtr> binary(BinOp op, bool return_bool, std::optional<Matching> matching,
                           PExprPtr lhs, PExprPtr rhs);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// The value of a tree of numbers and arithmetic without bool or matching, or nothing.
std::optional<double> const_fold(const PExpr& e);

}  // namespace kvoril_server::promql
