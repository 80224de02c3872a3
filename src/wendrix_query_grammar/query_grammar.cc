/*
 * Parses a query string into a UserInputAst by recursive descent with backtracking. parse_query
 * checks the UTF-8, runs Grammar::expression over the text and hands the tree to rewrite_ast,
 * which removes duplicate clause items and lifts single-item clauses. An expression is a run of
 * operands, each with an optional sign and boost; leaf recurses for parentheses, NOT and field
 * groups and otherwise tries the literal forms in a fixed order. aggregate_infallible_expressions
 * folds a longer run into clauses, with AND binding tighter than OR. Grammar carries nesting and
 * scan state, so one object serves one text.
 */
#include "wendrix_query_grammar/query_grammar.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "base/text.h"

namespace wendrix_query_grammar {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

// These four characters are what skip_blanks steps over between tokens. The wider is_white_space
// also ends words and bounds, so a no-break space ends a word but is not skipped, and the query is
// then rejected.
bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Characters that end a field name unless escaped. Of the blanks only the space is among them, so
// a name can run across tabs.
bool is_field_special(char32_t c) { return in(c, U"+^`:{}\"'[]()!\\* "); }
bool is_word_excluded(char32_t c) { return in(c, U"\"'():[\\]^`{}"); }
bool is_escapable(char32_t c) { return is_white_space(c) || in(c, U"\"'()-:[\\]^`{}"); }
bool is_bound_excluded(char32_t c) { return is_white_space(c) || in(c, U"\"()[]{}"); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// An operand with its sign: Must for "+", MustNot for "-", empty when none was written.
struct OccurLeaf {
  std::optional<Occur> occur;
  UserInputAst ast;
};

// Every rule takes the position by reference and moves it only when it succeeds.
class Grammar {
 public:
  explicit Grammar(std::string_view s) : s_(s) {}

  // Stays set once the limit is hit; parse_query then reports a syntax error even if some rule
  // succeeded.
  bool too_deep() const { return too_deep_; }

  // Returns the new position instead of moving one, so a caller can compare the two to see whether
  // there was a blank at all.
  std::size_t skip_blanks(std::size_t p) const {
    while (p < s_.size() && is_blank(static_cast<unsigned char>(s_[p]))) ++p;
    return p;
  }

  // Consumes the blanks on both sides, so the caller can test for ")" or the end of the text right
  // afterwards.
  bool expression(std::size_t& pos, UserInputAst& out) {
    std::size_t p = skip_blanks(pos);
    OccurLeaf first;
    if (!occur_leaf(p, first)) return false;
    // The boolean sequence: the first operand, blanks, then one or more steps. Its first
    // operand is the single operand's, so it is parsed once for both alternatives.
    std::size_t q = skip_blanks(p);
    std::vector<SequenceItem> steps;
    // A second operand needs a blank after the first: in "(a)(b)" none follows, so the expression
    // ends after "(a)".
    if (q > p) {
      SequenceItem step;
      while (operator_step(q, step)) steps.push_back(std::move(step));
    }
    if (!steps.empty()) {
      std::vector<SequenceItem> items;
      items.reserve(steps.size() + 1);
      // With no operator on the first item the fold reports no error.
      items.push_back({std::nullopt, first.occur, std::move(first.ast)});
      for (auto& s : steps) items.push_back(std::move(s));
      out = aggregate_infallible_expressions(std::move(items)).first;
      pos = skip_blanks(q);
      return true;
    }
    // A bare tree cannot carry the minus sign, so a lone "-a" becomes a clause with one MustNot
    // item. A lone "+a" means the same as "a" and loses its sign.
    if (first.occur == Occur::MustNot) {
      std::vector<ClauseItem> one;
      one.emplace_back(Occur::MustNot, std::move(first.ast));
      out = UserInputAst::clause(std::move(one));
    } else {
      out = std::move(first.ast);
    }
    pos = skip_blanks(p);
    return true;
  }

 private:
  // The input is valid UTF-8; past the end reads as 0 with length 0.
  char32_t at(std::size_t p, std::size_t* len = nullptr) const {
    if (p >= s_.size()) {
      if (len) *len = 0;
      return 0;
    }
    std::size_t i = p;
    char32_t c = base::next_code_point(s_, i);
    if (len) *len = i - p;
    return c;
  }
  bool end(std::size_t p) const { return p >= s_.size(); }
  bool starts(std::size_t p, std::string_view t) const { return s_.substr(p).starts_with(t); }

  // The operator needs a plain space right behind it, so "ORb" is read as a word without an
  // operator. On failure pos stays before the operator; the dangling "AND" in "a AND " is thus
  // left unread and the query is rejected.
  bool operator_step(std::size_t& pos, SequenceItem& item) {
    std::size_t q = pos;
    std::optional<BinaryOperand> op;
    if (starts(q, "AND ")) {
      op = BinaryOperand::And;
      q += 4;
    } else if (starts(q, "OR ")) {
      op = BinaryOperand::Or;
      q += 3;
    }
    q = skip_blanks(q);
    OccurLeaf ol;
    if (!occur_leaf(q, ol)) return false;
    item = {op, ol.occur, std::move(ol.ast)};
    pos = skip_blanks(q);
    return true;
  }

  bool occur_leaf(std::size_t& pos, OccurLeaf& out) {
    std::size_t q = pos;
    out.occur.reset();
    // The sign is taken before any literal is tried, so "-5" excludes the term 5, while in "a:-5"
    // the minus belongs to the number.
    if (starts(q, "-")) {
      out.occur = Occur::MustNot;
      ++q;
    } else if (starts(q, "+")) {
      out.occur = Occur::Must;
      ++q;
    }
    if (!leaf(q, out.ast)) return false;
    std::size_t b = q + 1;
    std::string digits;
    // A "^" with no number behind it is left unread, which makes the query fail.
    if (starts(q, "^") && number(b, digits)) {
      double boost = std::strtod(digits.c_str(), nullptr);
      // A boost of 1 changes nothing, so "a^1.0" is consumed without adding a node.
      if (std::fabs(boost - 1.0) > kEpsilon)
        out.ast = UserInputAst::boost(std::move(out.ast), boost);
      q = b;
    }
    pos = q;
    return true;
  }

  // Every nested operand passes through here, which makes this the one place that counts depth.
  // Once the flag is set, the enclosing levels give up instead of trying their other alternatives
  // on the same text.
  bool leaf(std::size_t& pos, UserInputAst& out) {
    if (too_deep_) return false;
    // The innermost operand is one level below the deepest nesting.
    if (depth_ > kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    bool ok = leaf_alternatives(pos, out);
    --depth_;
    // An expression can succeed with fewer operands after a later one hit the limit, so ok alone
    // is not enough.
    return ok && !too_deep_;
  }

  bool leaf_alternatives(std::size_t& pos, UserInputAst& out) {
    if (starts(pos, "(")) {
      std::size_t q = pos + 1;
      if (expression(q, out) && starts(q, ")")) {
        pos = q + 1;
        return true;
      }
      if (too_deep_) return false;
    }
    if (starts(pos, "*")) {
      char32_t f = at(pos + 1);
      // "*" stands for all documents only before a blank, ")" or the end; "*a" falls through and
      // is read as an ordinary word.
      if (end(pos + 1) || is_blank(f) || f == ')') {
        out = UserInputAst::leaf({UserInputLeaf::All{}});
        pos += 1;
        return true;
      }
    }
    if (starts(pos, "NOT")) {
      std::size_t q = skip_blanks(pos + 3);
      UserInputAst inner;
      // "NOTE" has no blank after the first three letters and falls through to the literal rules.
      // The operand is a leaf without its boost, so in "NOT a^2" the boost wraps the whole
      // negation.
      if (q > pos + 3 && leaf(q, inner)) {
        std::vector<ClauseItem> one;
        one.emplace_back(Occur::MustNot, std::move(inner));
        out = UserInputAst::clause(std::move(one));
        pos = q;
        return true;
      }
      if (too_deep_) return false;
    }
    UserInputLeaf lit;
    if (literal(pos, lit)) {
      out = UserInputAst::leaf(std::move(lit));
      return true;
    }
    // For "f:(a b)" literal reads the name, finds no value starting with "(" and leaves pos alone,
    // so the name is read again here.
    return field_group(pos, out);
  }

  bool field_group(std::size_t& pos, UserInputAst& out) {
    std::size_t q = pos;
    std::string name;
    if (!field_name(q, name)) return false;
    q = skip_blanks(q);
    if (!starts(q, "(")) return false;
    q = skip_blanks(q + 1);
    if (!expression(q, out) || !starts(q, ")")) return false;
    // The group is parsed as a full expression first, and the name is then applied to the finished
    // tree.
    out.set_default_field(name);
    pos = q + 1;
    return true;
  }

  bool literal(std::size_t& pos, UserInputLeaf& out) {
    std::size_t q = pos;
    std::optional<std::string> field;
    std::string name;
    if (field_name(q, name)) field = std::move(name);
    // The order matters: word would accept ">5", "*" or "/a/" as plain text, so the special forms
    // come first. Each rule writes out only when it succeeds, so a failed attempt leaves nothing
    // behind.
    bool ok = range(q, out) || set(q, out) || (field && exists(q, out)) || regex(q, out) ||
              term_or_phrase(q, out);
    if (!ok) return false;
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, UserInputLeaf::Exists>) {
            // Exists is tried only when a field was read, so the optional holds a value here.
            v.field = *field;
          } else if constexpr (!std::is_same_v<T, UserInputLeaf::All>) {
            v.field = field;
          }
        },
        out.value);
    pos = q;
    return true;
  }

  bool field_name(std::size_t& pos, std::string& out) {
    // A name may hold tabs and line breaks, so a scan can run far; a failed scan fails again
    // from every later start within it, which keeps operands separated by tabs linear.
    if (pos >= no_name_from_ && pos < no_name_to_ &&
        (pos == no_name_from_ || s_[pos - 1] != '\\')) {
      // Starts just behind a backslash are excepted above, because the earlier scan may have read
      // that character as escaped while a new one reads it plain.
      return false;
    }
    if (!field_name_scan(pos, out)) {
      // In "a", tab, "b", tab, "c" with no colon, the first scan runs to the end, so the starts at
      // b and c are then refused without scanning.
      no_name_from_ = pos;
      no_name_to_ = scan_end_;
      return false;
    }
    return true;
  }

  // Reads a name and its colon, with blanks allowed around the colon, so "a : b" names field a.
  // The text "a\:b:c" gives the name "a:b". scan_end_ is set on failure too, since field_name
  // needs it then.
  bool field_name_scan(std::size_t& pos, std::string& out) {
    std::size_t q = pos;
    scan_end_ = pos;
    std::string name;
    std::size_t len = 0;
    char32_t c = at(q, &len);
    if (end(q)) return false;
    std::size_t next_len = 0;
    if (c == '\\' && !end(q + 1) && is_field_special(at(q + 1, &next_len))) {
      name.append(s_.substr(q + 1, next_len));
      // A leading "-" is a sign and cannot start a name, but later ones are ordinary, as in
      // "a-b:c".
      q += 1 + next_len;
    } else if (!is_field_special(c) && c != '-') {
      name.append(s_.substr(q, len));
      q += len;
    } else {
      return false;
    }
    while (!end(q)) {
      c = at(q, &len);
      if (c == '\\') {
        if (!end(q + 1) && is_field_special(at(q + 1, &next_len))) {
          name.append(s_.substr(q + 1, next_len));
          q += 1 + next_len;
        } else {
          // Within a name, a backslash before an ordinary character stands for itself; as the
          // first character it is refused.
          name.push_back('\\');
          q += 1;
        }
      } else if (!is_field_special(c)) {
        name.append(s_.substr(q, len));
        q += len;
      } else {
        break;
      }
    }
    scan_end_ = q;
    q = skip_blanks(q);
    if (!starts(q, ":")) return false;
    pos = skip_blanks(q + 1);
    out = std::move(name);
    return true;
  }

  bool range(std::size_t& pos, UserInputLeaf& out) {
    std::size_t q = skip_blanks(pos);
    // The two-character operators come first; otherwise "<" would match "<=5" and take "=5" as the
    // bound.
    for (std::string_view op : {">=", "<=", "<", ">"}) {
      if (!starts(q, op)) continue;
      std::size_t r = skip_blanks(q + op.size());
      std::string t;
      if (!bound_text(r, t)) return false;
      UserInputLeaf::Range range;
      if (op == ">=") {
        range.lower = UserInputBound::inclusive(std::move(t));
      } else if (op == "<=") {
        range.upper = UserInputBound::inclusive(std::move(t));
      } else if (op == "<") {
        range.upper = UserInputBound::exclusive(std::move(t));
      } else {
        range.lower = UserInputBound::exclusive(std::move(t));
      }
      out.value = std::move(range);
      pos = r;
      return true;
    }
    if (!starts(pos, "[") && !starts(pos, "{")) return false;
    const bool lower_inclusive = s_[pos] == '[';
    q = skip_blanks(pos + 1);
    std::string lo, hi;
    if (!bound_text(q, lo)) return false;
    std::size_t r = skip_blanks(q);
    // Blanks are required on both sides of TO, because bound_text runs on to white space and would
    // read "1TO" as one bound.
    if (r == q || !starts(r, "TO")) return false;
    q = skip_blanks(r + 2);
    if (q == r + 2 || !bound_text(q, hi)) return false;
    q = skip_blanks(q);
    if (!starts(q, "]") && !starts(q, "}")) return false;
    const bool upper_inclusive = s_[q] == ']';
    UserInputLeaf::Range range;
    // A "*" leaves that side untouched. The two brackets are independent, so "[* TO 5}" gives only
    // an exclusive upper bound of 5.
    if (lo != "*") {
      range.lower = lower_inclusive ? UserInputBound::inclusive(std::move(lo))
                                    : UserInputBound::exclusive(std::move(lo));
    }
    if (hi != "*") {
      range.upper = upper_inclusive ? UserInputBound::inclusive(std::move(hi))
                                    : UserInputBound::exclusive(std::move(hi));
    }
    out.value = std::move(range);
    pos = q + 1;
    return true;
  }

  // A negative number ends with its digits. Other text runs to white space, a double quote or a
  // bracket, so "2020-01-01" passes whole; a backquote is refused only as the first character.
  bool bound_text(std::size_t& pos, std::string& out) {
    if (negative_number(pos, out)) return true;
    std::size_t q = pos;
    std::size_t len = 0;
    char32_t c = at(q, &len);
    if (end(q) || is_bound_excluded(c) || c == '`') return false;
    q += len;
    while (!end(q)) {
      c = at(q, &len);
      if (is_bound_excluded(c)) break;
      q += len;
    }
    out.assign(s_.substr(pos, q - pos));
    pos = q;
    return true;
  }

  // "IN [a 'b c']" gives the elements "a" and "b c", and "IN []" gives an empty set. Whether an
  // element was quoted is not kept.
  bool set(std::size_t& pos, UserInputLeaf& out) {
    std::size_t q = skip_blanks(pos);
    if (!starts(q, "IN")) return false;
    std::size_t r = skip_blanks(q + 2);
    if (r == q + 2 || !starts(r, "[")) return false;
    q = skip_blanks(r + 1);
    UserInputLeaf::Set set;
    std::string text;
    Delimiter delimiter;
    if (simple_term(q, text, delimiter)) {
      set.elements.push_back(std::move(text));
      for (;;) {
        std::size_t t = skip_blanks(q);
        // Elements must be separated by at least one blank.
        if (t == q || !simple_term(t, text, delimiter)) break;
        set.elements.push_back(std::move(text));
        q = t;
      }
    }
    if (!starts(q, "]")) return false;
    out.value = std::move(set);
    pos = q + 1;
    return true;
  }

  bool exists(std::size_t& pos, UserInputLeaf& out) {
    std::size_t q = skip_blanks(pos);
    if (!starts(q, "*")) return false;
    char32_t f = at(q + 1);
    // "a:*b" is refused here and later read as the term "*b". A "^" may follow the star, so that a
    // boost can be attached.
    if (!end(q + 1) && !is_white_space(f) && !in(f, U"\"'():[\\]^`{}")) return false;
    out.value = UserInputLeaf::Exists{};
    pos = q + 1;
    return true;
  }

  bool regex(std::size_t& pos, UserInputLeaf& out) {
    if (!starts(pos, "/")) return false;
    std::size_t q = pos + 1;
    std::string pattern;
    std::size_t chars = 0;
    while (!end(q)) {
      // Only an escaped slash is unescaped: "/a\/b/" gives the pattern "a/b". Other backslashes
      // stay for the pattern. Copying byte by byte is enough, since neither "/" nor "\" occurs
      // inside a multi-byte UTF-8 character.
      if (starts(q, "\\/")) {
        pattern.push_back('/');
        q += 2;
      } else if (s_[q] != '/') {
        pattern.push_back(s_[q]);
        q += 1;
      } else {
        break;
      }
      ++chars;
    }
    // An empty pattern, or text stuck to the closing slash as in "/a/b", is no regex; without a
    // field or with one, it is then tried as a word.
    if (chars == 0 || !starts(q, "/")) return false;
    char32_t f = at(q + 1);
    if (!end(q + 1) && !is_blank(f) && f != ')') return false;
    out.value = UserInputLeaf::Regex{std::nullopt, std::move(pattern)};
    pos = q + 1;
    return true;
  }

  bool term_or_phrase(std::size_t& pos, UserInputLeaf& out) {
    std::size_t q = pos;
    UserInputLiteral lit;
    if (!simple_term(q, lit.phrase, lit.delimiter)) return false;
    // An unquoted word takes "*" and "~" as part of its own text, so these suffixes are met only
    // after a quoted text or a negative number.
    if (starts(q, "*")) {
      lit.prefix = true;
      ++q;
    } else if (starts(q, "~") && is_digit(at(q + 1))) {
      std::size_t r = q + 1;
      std::uint64_t slop = 0;
      bool fits = true;
      while (!end(r) && is_digit(at(r))) {
        slop = slop * 10 + static_cast<std::uint64_t>(s_[r] - '0');
        if (slop > std::numeric_limits<std::uint32_t>::max()) fits = false;
        // Holds an oversized value at 2^32, so further digits cannot overflow the 64-bit counter.
        // The "~" and its digits are then left unread.
        if (!fits) slop = std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1};
        ++r;
      }
      if (fits) {
        lit.slop = static_cast<std::uint32_t>(slop);
        q = r;
      }
    }
    out.value = std::move(lit);
    pos = q;
    return true;
  }

  // word refuses a leading "-", so only the number rule accepts one here: "-5" is a term, "-a" is
  // not.
  bool simple_term(std::size_t& pos, std::string& text, Delimiter& delimiter) {
    if (negative_number(pos, text)) {
      delimiter = Delimiter::Unquoted;
      return true;
    }
    if (quoted_text(pos, '\'', text)) {
      delimiter = Delimiter::SingleQuotes;
      return true;
    }
    if (quoted_text(pos, '"', text)) {
      delimiter = Delimiter::DoubleQuotes;
      return true;
    }
    if (word(pos, text)) {
      delimiter = Delimiter::Unquoted;
      return true;
    }
    return false;
  }

  bool quoted_text(std::size_t& pos, char quote, std::string& out) {
    if (!starts(pos, std::string_view(&quote, 1))) return false;
    std::size_t q = pos + 1;
    std::string text;
    std::size_t len = 0;
    while (!end(q)) {
      if (s_[q] == '\\' && !end(q + 1)) {
        // Takes the whole code point after the backslash, whatever it is: "\n" gives the letter n,
        // and an escaped quote does not close the text.
        at(q + 1, &len);
        text.append(s_.substr(q + 1, len));
        q += 1 + len;
      } else if (s_[q] != quote) {
        text.push_back(s_[q]);
        q += 1;
      } else {
        break;
      }
    }
    // The closing quote is required; an empty text between two quotes is accepted.
    if (!starts(q, std::string_view(&quote, 1))) return false;
    out = std::move(text);
    pos = q + 1;
    return true;
  }

  bool word(std::size_t& pos, std::string& out) {
    std::size_t q = pos;
    bool has_escape = false;
    bool first = true;
    std::size_t len = 0;
    while (!end(q)) {
      char32_t c = at(q, &len);
      if (c == '\\') {
        if (end(q + 1)) break;
        at(q + 1, &len);
        q += 1 + len;
        has_escape = true;
      } else if (!is_white_space(c) && !is_word_excluded(c) && !(first && c == '-')) {
        q += len;
      } else {
        break;
      }
      first = false;
    }
    if (q == pos) return false;
    std::string_view text = s_.substr(pos, q - pos);
    // Keywords are refused only as whole words, so "ORDER" passes. In quotes they remain usable as
    // terms, because quoted_text makes no such check.
    if (text == "OR" || text == "AND" || text == "NOT" || text == "IN") return false;
    out = has_escape ? interpret_escape(text) : std::string(text);
    pos = q;
    return true;
  }

  bool negative_number(std::size_t& pos, std::string& out) {
    if (!starts(pos, "-")) return false;
    std::size_t q = pos + 1;
    std::string digits;
    if (!number(q, digits)) return false;
    out.assign(s_.substr(pos, q - pos));
    pos = q;
    return true;
  }

  bool number(std::size_t& pos, std::string& out) {
    std::size_t q = pos;
    while (!end(q) && is_digit(at(q))) ++q;
    if (q == pos) return false;
    // The dot counts only with a digit behind it: "2.5" is taken whole, while "2." gives "2" and
    // leaves the dot.
    if (starts(q, ".") && is_digit(at(q + 1))) {
      q += 1;
      while (!end(q) && is_digit(at(q))) ++q;
    }
    out.assign(s_.substr(pos, q - pos));
    pos = q;
    return true;
  }

  // Views the caller's text, which must outlive this object; parsed pieces are copied into
  // strings.
  std::string_view s_;
  int depth_ = 0;
  bool too_deep_ = false;
  // Half-open span of starts known to give no field name; empty at first.
  std::size_t no_name_from_ = 0;
  std::size_t no_name_to_ = 0;
  std::size_t scan_end_ = 0;
};

// Wraps a negated operand so that it can stand as one Should branch of an OR.
UserInputAst must_not_clause(UserInputAst ast) {
  std::vector<ClauseItem> one;
  one.emplace_back(Occur::MustNot, std::move(ast));
  return UserInputAst::clause(std::move(one));
}

}  // namespace

std::expected<UserInputAst, SyntaxError> parse_query(std::string_view query) {
  // Must come first, because Grammar::at decodes on the assumption of valid input.
  if (!base::is_valid_utf8(query)) return std::unexpected(SyntaxError{});
  Grammar g(query);
  std::size_t pos = g.skip_blanks(0);
  // A blank query is an empty clause, not an error.
  if (pos == query.size()) return UserInputAst::clause({});
  UserInputAst ast;
  // Unread text is an error: "a)" stops at the bracket.
  if (!g.expression(pos, ast) || g.too_deep() || pos != query.size()) {
    return std::unexpected(SyntaxError{});
  }
  return rewrite_ast(std::move(ast));
}

// Each group collects operands joined by AND; an OR or a missing operator starts a new group. The
// fold always yields a tree, and a leading operator is only reported in the error list.
std::pair<UserInputAst, std::vector<LenientErrorInternal>> aggregate_infallible_expressions(
    std::vector<SequenceItem> items) {
  std::vector<LenientErrorInternal> errors;
  // Dropping items without a tree first means that each later dereference has a value and that
  // next looks at a real neighbour.
  std::erase_if(items, [](const SequenceItem& i) { return !i.ast.has_value(); });
  if (items.empty()) return {UserInputAst::clause({}), std::move(errors)};
  if (items.front().op) errors.push_back({0, "Found unexpected boolean operator before term"});

  std::vector<std::vector<ClauseItem>> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SequenceItem& item = items[i];
    std::optional<BinaryOperand> next;
    if (i + 1 < items.size()) next = items[i + 1].op;
    UserInputAst ast = std::move(*item.ast);
    if (item.op == BinaryOperand::And) {
      // Happens only when the very first item carries AND.
      if (groups.empty()) groups.emplace_back();
      groups.back().emplace_back(item.occur.value_or(Occur::Must), std::move(ast));
    } else if (item.op == BinaryOperand::Or) {
      groups.emplace_back();
      // In "a OR -b" the negation becomes a Should branch of its own, so it does not exclude b
      // from the results of a. With AND behind it, as in "a OR -b AND c", the sign stays, since
      // the group itself becomes the branch.
      if (item.occur == Occur::MustNot && next != BinaryOperand::And) {
        groups.back().emplace_back(Occur::Should, must_not_clause(std::move(ast)));
      } else {
        Occur occur = item.occur.value_or(next == BinaryOperand::And ? Occur::Must : Occur::Should);
        groups.back().emplace_back(occur, std::move(ast));
      }
    } else {
      groups.emplace_back();
      // With no operator on either side the occur stays as written, even if empty: "a +b" gives an
      // unset a and a Must b.
      if (!next) {
        groups.back().emplace_back(item.occur, std::move(ast));
      } else if (item.occur == Occur::MustNot && next == BinaryOperand::Or) {
        groups.back().emplace_back(Occur::Should, must_not_clause(std::move(ast)));
      } else {
        Occur occur = item.occur.value_or(next == BinaryOperand::And ? Occur::Must : Occur::Should);
        groups.back().emplace_back(occur, std::move(ast));
      }
    }
  }

  if (groups.size() == 1) {
    auto& group = groups.front();
    // A single operand needs no clause around it, unless it is negated and would lose its MustNot.
    if (group.size() == 1 && group.front().first != Occur::MustNot) {
      return {std::move(group.front().second), std::move(errors)};
    }
    return {UserInputAst::clause(std::move(group)), std::move(errors)};
  }
  std::vector<ClauseItem> out;
  out.reserve(groups.size());
  for (auto& group : groups) {
    // "a AND b OR c" gives the groups {a, b} and {c}: the first becomes a Should clause of two
    // Must items, the second adds its own Should item directly.
    if (group.size() == 1) {
      out.push_back(std::move(group.front()));
    } else {
      out.emplace_back(Occur::Should, UserInputAst::clause(std::move(group)));
    }
  }
  return {UserInputAst::clause(std::move(out)), std::move(errors)};
}

UserInputAst rewrite_ast(UserInputAst ast) {
  // Only clauses are rewritten; another node, such as a boost, is returned as it is, along with
  // what it holds.
  if (!ast.is_clause()) return ast;
  auto& items = ast.as_clause().items;
  // Children go first, so that duplicates are compared in their rewritten form.
  for (auto& item : items) item.second = rewrite_ast(std::move(item.second));

  struct ItemHash {
    std::size_t operator()(const ClauseItem* i) const {
      return static_cast<std::size_t>(hash_clause_item(i->first, i->second));
    }
  };
  struct ItemEq {
    bool operator()(const ClauseItem* a, const ClauseItem* b) const { return *a == *b; }
  };
  std::vector<ClauseItem> kept;
  // Reserved up front: the set points into kept.
  kept.reserve(items.size());
  {
    // Limited to this block, because the loop below changes the items this set hashes and
    // compares.
    std::unordered_set<const ClauseItem*, ItemHash, ItemEq> seen;
    for (auto& item : items) {
      if (seen.contains(&item)) continue;
      kept.push_back(std::move(item));
      // Stores the address of the kept item, as the original has just been moved from.
      seen.insert(&kept.back());
    }
  }
  for (auto& item : kept) {
    // "(-a) b" becomes "-a b". An item with its own occur, as in "+(-a)", is left alone, because
    // lifting would overwrite its Must.
    if (item.first || !item.second.is_clause()) continue;
    auto& inner = item.second.as_clause().items;
    if (inner.size() != 1) continue;
    // Moved to a local first: inner lives inside item, so a direct assignment could destroy its
    // source midway.
    ClauseItem lifted = std::move(inner.front());
    item = std::move(lifted);
  }
  items = std::move(kept);
  return ast;
}

// Drops the backslash only before an escapable character: "a\:b" becomes "a:b", while "\d" stays
// as written. A backslash at the very end is kept too.
std::string interpret_escape(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t i = 0;
  while (i < word.size()) {
    if (word[i] == '\\' && i + 1 < word.size()) {
      std::size_t j = i + 1;
      char32_t c = base::next_code_point(word, j);
      if (is_escapable(c)) {
        out.append(word.substr(i + 1, j - i - 1));
      } else {
        out.append(word.substr(i, j - i));
      }
      i = j;
    } else {
      out.push_back(word[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace wendrix_query_grammar
