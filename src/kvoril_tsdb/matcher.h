#pragma once
// Label matchers: conditions on one label of a series. A series without the label has the
// empty string as its value. Regex patterns match the whole value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_tsdb/chunk.h"
#include "kvoril_tsdb/labels.h"

namespace re2 {
class RE2;
}

namespace kvoril_tsdb::store {

// Compiles "^(?:" + pattern + ")$"; a bad pattern is "corrupt data: bad regex matcher: " and
// the regex library's message. Matching runs in linear time, whatever a client sends.
Result<std::shared_ptr<const re2::RE2>> compile_anchored(std::string_view pattern);

// The strings a pattern matches in full when it is made only of literal characters (escaped
// punctuation included), alternation and groups, as "a|b" or "cpu_(?:min|max)"; nothing for any
// other pattern or for more than a few alternatives.
std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern);

class Matcher {
 public:
  enum class Kind : std::uint8_t { Equal, NotEqual, RegexMatch, RegexNoMatch };

  static Matcher equal(std::string name, std::string value);
  static Matcher not_equal(std::string name, std::string value);
  static Result<Matcher> regex(std::string name, std::string_view pattern);
  static Result<Matcher> not_regex(std::string name, std::string_view pattern);

  bool matches(const Labels& labels) const;
  bool matches_value(std::string_view value) const;
  // For the regex kinds: whether the pattern matches the empty string.
  bool pattern_matches_empty() const { return matches_empty_; }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // The value of the equality kinds, the pattern text of the regex kinds.
  const std::string& value() const { return value_; }

 private:
  Matcher(Kind kind, std::string name, std::string value)
      : kind_(kind), name_(std::move(name)), value_(std::move(value)) {}
  static Result<Matcher> compiled(Kind kind, std::string name, std::string_view pattern);
  bool full_match(std::string_view value) const;

  Kind kind_;
  std::string name_;
  std::string value_;
  std::shared_ptr<const re2::RE2> re_;
  // A pattern that only lists literal alternatives, sorted: matched without the regex engine.
  std::shared_ptr<const std::vector<std::string>> literals_;
  bool matches_empty_ = false;
};

}  // namespace kvoril_tsdb::store
