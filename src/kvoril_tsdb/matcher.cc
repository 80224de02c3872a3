/*
 * Decides whether a label value satisfies a condition, and turns pattern text into the form that
 * decision uses. The regex factories go through compiled(), which compiles with RE2 first and then
 * tries to expand the pattern into a short list of plain strings. When that list exists,
 * full_match() looks the value up in it; otherwise it runs RE2. Both routes must give the same
 * answer, so LiteralParser gives up on syntax it does not read as literal.
 */
#include "kvoril_tsdb/matcher.h"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

namespace kvoril_tsdb::store {

Result<std::shared_ptr<const re2::RE2>> compile_anchored(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // The group keeps an alternation inside both anchors: "a|b" becomes "^(?:a|b)$", where "^a|b$"
  // would tie each anchor to one branch.
  std::string anchored = "^(?:" + std::string(pattern) + ")$";
  auto re = std::make_shared<const re2::RE2>(anchored, options);
  if (!re->ok()) return std::unexpected(TsdbError::corrupt("bad regex matcher: " + re->error()));
  return re;
}

namespace {

// Groups multiply, so short patterns can expand fast: "(a|b)" six times in a row gives 64 strings
// and is kept, a seventh would give 128 and is refused.
constexpr std::size_t kMaxLiterals = 64;

// A recursive-descent reading of the literal subset; `at` moves past what was read.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view p) : p_(p) {}

  std::optional<std::vector<std::string>> all() {
    auto out = alternation();
    // alternation() also stops at a ')' that no group opened, so input left over, as in "a)b",
    // means the pattern was not fully read.
    if (!out || at_ != p_.size()) return std::nullopt;
    return out;
  }

 private:
  // seq ('|' seq)*
  std::optional<std::vector<std::string>> alternation() {
    auto out = sequence();
    if (!out) return std::nullopt;
    while (at_ < p_.size() && p_[at_] == '|') {
      ++at_;
      auto more = sequence();
      if (!more || out->size() + more->size() > kMaxLiterals) return std::nullopt;
      out->insert(out->end(), more->begin(), more->end());
    }
    return out;
  }

  // Literal characters and groups, each group multiplying the strings so far.
  std::optional<std::vector<std::string>> sequence() {
    // One empty string, not an empty list: it is the seed that literals append to, and it makes an
    // empty branch count, so "a|" yields "a" and "".
    std::vector<std::string> out = {""};
    while (at_ < p_.size() && p_[at_] != '|' && p_[at_] != ')') {
      const char c = p_[at_];
      if (c == '(') {
        ++at_;
        if (p_.substr(at_, 2) == "?:") {
          at_ += 2;
        } else if (at_ < p_.size() && p_[at_] == '?') {
          return std::nullopt;  // flags or a named group
        }
        auto inner = alternation();
        if (!inner || at_ >= p_.size() || p_[at_] != ')') return std::nullopt;
        ++at_;
        // Checked before the product is built, so an oversized one is never allocated. For
        // "cpu_(?:min|max)" it is 1 * 2, giving "cpu_min" and "cpu_max".
        if (out.size() * inner->size() > kMaxLiterals) return std::nullopt;
        std::vector<std::string> product;
        product.reserve(out.size() * inner->size());
        for (const auto& head : out)
          for (const auto& tail : *inner) product.push_back(head + tail);
        out = std::move(product);
        continue;
      }
      char literal = c;
      if (c == '\\') {
        // Only escaped ASCII punctuation stands for itself; \d, \x41, \Q and the like do not.
        if (at_ + 1 >= p_.size()) return std::nullopt;
        literal = p_[at_ + 1];
        const auto u = static_cast<unsigned char>(literal);
        if (u >= 0x80 || u < 0x21 || std::isalnum(u) || literal == '_') return std::nullopt;
        ++at_;
      } else if (std::string_view(".[]{}*+?^$").find(c) != std::string_view::npos) {
        // A quantifier after a character or a group is read here as the next character, so "ab*"
        // and "(a)+" are both refused.
        return std::nullopt;
      }
      ++at_;
      for (auto& s : out) s += literal;
    }
    return out;
  }

  std::string_view p_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern) {
  auto out = LiteralParser(pattern).all();
  if (!out) return std::nullopt;
  // full_match() searches this list with binary_search, which needs it sorted. Duplicates, as from
  // "a|a", go only now, so they do count towards kMaxLiterals.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return out;
}

Matcher Matcher::equal(std::string name, std::string value) {
  return Matcher(Kind::Equal, std::move(name), std::move(value));
}

Matcher Matcher::not_equal(std::string name, std::string value) {
  return Matcher(Kind::NotEqual, std::move(name), std::move(value));
}

Result<Matcher> Matcher::compiled(Kind kind, std::string name, std::string_view pattern) {
  auto re = compile_anchored(pattern);
  if (!re) return std::unexpected(re.error());
  Matcher m(kind, std::move(name), std::string(pattern));
  m.re_ = std::move(*re);
  // Describes the pattern itself, so for RegexNoMatch it is the opposite of what matches_value("")
  // returns.
  m.matches_empty_ = RE2::FullMatch("", *m.re_);
  if (auto literals = literal_alternatives(pattern))
    m.literals_ = std::make_shared<const std::vector<std::string>>(std::move(*literals));
  return m;
}

Result<Matcher> Matcher::regex(std::string name, std::string_view pattern) {
  return compiled(Kind::RegexMatch, std::move(name), pattern);
}

Result<Matcher> Matcher::not_regex(std::string name, std::string_view pattern) {
  return compiled(Kind::RegexNoMatch, std::move(name), pattern);
}

bool Matcher::matches_value(std::string_view value) const {
  switch (kind_) {
    case Kind::Equal:
      return value == value_;
    case Kind::NotEqual:
      return value != value_;
    case Kind::RegexMatch:
      return full_match(value);
    case Kind::RegexNoMatch:
      return !full_match(value);
  }
  return false;
}

bool Matcher::full_match(std::string_view value) const {
  if (literals_) return std::binary_search(literals_->begin(), literals_->end(), value);
  return RE2::FullMatch(value, *re_);
}

bool Matcher::matches(const Labels& labels) const {
  // A missing label reads as the empty string, so not_equal("a", "x") accepts a series that has no
  // "a".
  return matches_value(label_value(labels, name_));
}

}  // namespace kvoril_tsdb::store
