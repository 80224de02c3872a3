/*
 * Turns pattern text into a tree of Hir nodes by recursive descent: alternation calls
 * concatenation, which calls group, repetition or atom parsing, and atoms lead on to escapes and
 * bracket classes. The methods share one cursor, pos_, which only moves forward. Flags are passed
 * by reference within a group and copied at its opening, which gives them their scope. A failure
 * comes back as text with the cursor's offset and ends the parse at once. Classes are built as
 * range lists, and assertions become nodes that do not record which assertion was written.
 */
#include "wendrix_fst/regex/parser.h"

#include <optional>

#include "base/text.h"
#include "wendrix_fst/regex/unicode_classes.h"

namespace wendrix_fst::regex {
namespace {

struct Flags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_new_line = false;
  bool swap_greed = false;
  bool ignore_whitespace = false;
  bool unicode = true;
};

constexpr std::uint32_t kMaxRepeat = 0xFFFFFFFFu;

class Parser {
 public:
  explicit Parser(std::string_view pattern) : pattern_(pattern) {}

  base::Result<Hir, std::string> parse() {
    // The check comes first because the rest compares single bytes with ASCII characters. In valid
    // UTF-8 the bytes of a longer character are all 0x80 or above, so such a comparison cannot hit
    // the middle of one.
    if (!base::is_valid_utf8(pattern_)) return fail("pattern is not valid UTF-8");
    Flags flags;
    auto hir = parse_alternation(flags, 0);
    if (!hir) return hir;
    // Text is left over only when parse_concat stopped at a ')' that no group was waiting for: for
    // "a)" the cursor stands at 1 of 2 and the error names offset 1.
    if (pos_ < pattern_.size()) return fail("unopened group");
    return hir;
  }

 private:
  using R = base::Result<Hir, std::string>;

  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected("regex parse error: " + std::string(what) + " at offset " +
                           std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= pattern_.size(); }
  // The scalar value at the current position, without moving.
  char32_t peek() const {
    std::size_t i = pos_;
    return base::next_code_point(pattern_, i);
  }
  char32_t bump() { return base::next_code_point(pattern_, pos_); }
  bool eat(char c) {
    if (!at_end() && pattern_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool looking_at(std::string_view s) const { return pattern_.substr(pos_).starts_with(s); }

  // Works only under the x flag. A '#' comment is skipped up to its newline, which the next round
  // then takes as whitespace.
  void skip_whitespace(const Flags& flags) {
    if (!flags.ignore_whitespace) return;
    while (!at_end()) {
      const char c = pattern_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && pattern_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Passes the same flags object to each branch, so a setting carries over '|': in a(?i)b|c both b
  // and c ignore case. An empty branch is allowed and gives a kEmpty node, and a lone branch is
  // returned without a wrapper.
  R parse_alternation(Flags& flags, int depth) {
    if (depth > kNestLimit) return fail("exceeds the nest limit of 250");
    std::vector<Hir> alts;
    for (;;) {
      auto concat = parse_concat(flags, depth);
      if (!concat) return concat;
      alts.push_back(std::move(*concat));
      if (!eat('|')) break;
    }
    if (alts.size() == 1) return std::move(alts[0]);
    Hir h;
    h.kind = Hir::Kind::kAlternation;
    h.subs = std::move(alts);
    return h;
  }

  R parse_concat(Flags& flags, int depth) {
    std::vector<Hir> items;
    for (;;) {
      skip_whitespace(flags);
      // '|' and ')' are left unread for parse_alternation and parse_group.
      if (at_end() || pattern_[pos_] == '|' || pattern_[pos_] == ')') break;
      const char c = pattern_[pos_];
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        // An operator binds to the last item alone: ab* repeats b. A second operator in a row, as
        // in a**, is refused, while (a*)* passes because parse_group wraps its body in a kGroup
        // node.
        if (items.empty() || items.back().kind == Hir::Kind::kRepetition) {
          return fail("repetition operator missing expression");
        }
        auto rep = parse_repetition(flags, std::move(items.back()), depth);
        if (!rep) return rep;
        items.back() = std::move(*rep);
        continue;
      }
      if (c == '(') {
        ++pos_;
        std::optional<Flags> scoped;
        auto group = parse_group(flags, depth, scoped);
        if (!group) return group;
        // A bare flag group like (?i) only changes the flags for the rest of this group.
        if (!scoped) continue;
        items.push_back(std::move(*group));
        continue;
      }
      auto atom = parse_atom(flags, depth);
      if (!atom) return atom;
      items.push_back(std::move(*atom));
    }
    if (items.empty()) return Hir{};
    if (items.size() == 1) return std::move(items[0]);
    Hir h;
    h.kind = Hir::Kind::kConcat;
    h.subs = std::move(items);
    return h;
  }

  // After '('. Sets scoped when a group node was produced; a bare flag setting yields none.
  R parse_group(Flags& flags, int depth, std::optional<Flags>& scoped) {
    // Checked before the recursive call to keep the stack bounded. The pattern starts at depth 0,
    // so 250 nested groups pass, and the 251st has depth + 1 = 251 and fails.
    if (depth + 1 > kNestLimit) return fail("exceeds the nest limit of 250");
    // Changes go into a copy, so flags set in (?i:...) or inside the body end with the group; only
    // the bare form (?i) writes them back to the caller's flags.
    Flags inner = flags;
    if (eat('?')) {
      // Capture names are checked but not stored, so a named group gives the same node as a plain
      // one.
      if (looking_at("P<") || looking_at("<")) {
        pos_ += looking_at("P<") ? 2 : 1;
        const std::size_t name_start = pos_;
        while (!at_end() && pattern_[pos_] != '>') {
          const char ch = pattern_[pos_];
          const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '[' ||
                          ch == ']';
          if (!ok) return fail("invalid capture group character");
          ++pos_;
        }
        if (at_end()) return fail("unclosed capture group name");
        if (pos_ == name_start) return fail("empty capture group name");
        ++pos_;
      } else {
        bool negated = false;
        bool any = false;
        for (;;) {
          if (at_end()) return fail("unclosed group flags");
          const char ch = pattern_[pos_++];
          if (ch == ':' || ch == ')') {
            // Resetting any at '-' makes this check demand a flag after it: (?i-s) is accepted,
            // (?i-) is not.
            if (negated && !any) return fail("expected flag after '-'");
            if (ch == ')') {
              flags = inner;
              return Hir{};
            }
            break;
          }
          bool* flag = nullptr;
          switch (ch) {
            case 'i':
              flag = &inner.case_insensitive;
              break;
            case 'm':
              flag = &inner.multi_line;
              break;
            case 's':
              flag = &inner.dot_matches_new_line;
              break;
            case 'U':
              flag = &inner.swap_greed;
              break;
            case 'x':
              flag = &inner.ignore_whitespace;
              break;
            case 'u':
              flag = &inner.unicode;
              break;
            case '-':
              if (negated) return fail("repeated negation in flags");
              negated = true;
              any = false;
              continue;
            default:
              return fail("unrecognized flag");
          }
          *flag = !negated;
          any = true;
        }
      }
    }
    auto body = parse_alternation(inner, depth + 1);
    if (!body) return body;
    if (!eat(')')) return fail("unclosed group");
    scoped = inner;
    Hir h;
    h.kind = Hir::Kind::kGroup;
    h.subs.push_back(std::move(*body));
    return h;
  }

  R parse_repetition(const Flags& flags, Hir sub, int depth) {
    if (depth + 1 > kNestLimit) return fail("exceeds the nest limit of 250");
    Hir h;
    h.kind = Hir::Kind::kRepetition;
    const char c = pattern_[pos_++];
    if (c == '*') {
      h.min = 0;
    } else if (c == '+') {
      h.min = 1;
    } else if (c == '?') {
      h.min = 0;
      h.max = 1;
      h.has_max = true;
    } else {
      // {2} gives min and max 2, {2,} leaves has_max false, {2,4} sets both, and {4,2} is refused
      // further down.
      auto min = parse_decimal();
      if (!min) return fail("invalid counted repetition");
      h.min = *min;
      if (eat(',')) {
        if (!at_end() && pattern_[pos_] == '}') {
          h.has_max = false;
        } else {
          auto max = parse_decimal();
          if (!max) return fail("invalid counted repetition");
          h.max = *max;
          h.has_max = true;
        }
      } else {
        h.max = h.min;
        h.has_max = true;
      }
      if (!eat('}')) return fail("unclosed counted repetition");
      if (h.has_max && h.max < h.min) return fail("invalid repetition count range");
    }
    h.greedy = true;
    // The '?' suffix asks for a lazy operator and the U flag inverts the outcome, so under (?U) a*
    // is lazy and a*? is greedy.
    if (eat('?')) h.greedy = false;
    if (flags.swap_greed) h.greedy = !h.greedy;
    h.subs.push_back(std::move(sub));
    return h;
  }

  std::optional<std::uint32_t> parse_decimal() {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (!at_end() && pattern_[pos_] >= '0' && pattern_[pos_] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(pattern_[pos_] - '0');
      // Testing within the loop keeps v at or below 0xFFFFFFFF before each multiplication, so a
      // long run of digits cannot overflow the 64-bit value; 4294967296 is refused at its last
      // digit.
      if (v > kMaxRepeat) return std::nullopt;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }

  // Under the i flag a character with case partners becomes a class: (?i)a yields the ranges A-A
  // and a-a. One without partners, such as '1', folds to itself and stays a literal.
  Hir literal(const Flags& flags, char32_t c) {
    if (flags.case_insensitive) {
      const Ranges folded = flags.unicode ? case_fold(Ranges{{c, c}}) : ascii_fold({{c, c}});
      if (folded.size() > 1 || folded[0].first != folded[0].second) return class_of(flags, folded);
    }
    Hir h;
    h.kind = Hir::Kind::kLiteral;
    base::append_utf8(h.bytes, c);
    return h;
  }

  // Reads ranges while appending to a copy, because growing the list being walked could invalidate
  // the loop. The overlap with each letter span is shifted by 32: X-c adds A-C for its a-c part
  // and x-z for its X-Z part, and canonical then restores the order.
  static Ranges ascii_fold(const Ranges& ranges) {
    Ranges out = ranges;
    for (auto [lo, hi] : ranges) {
      const auto add = [&](char32_t a, char32_t b, int delta) {
        const char32_t l = std::max(lo, a), h = std::min(hi, b);
        if (l <= h) out.push_back({l + delta, h + delta});
      };
      add('a', 'z', -32);
      add('A', 'Z', 32);
    }
    return canonical(std::move(out));
  }

  // A class node; with Unicode off it is a byte class, which must stay within ASCII.
  R class_of_checked(const Flags& flags, Ranges ranges) {
    // The list is sorted, so its last range holds the highest value.
    if (!flags.unicode && !ranges.empty() && ranges.back().second > 0x7F) {
      return fail("pattern can match invalid UTF-8");
    }
    return class_of(flags, std::move(ranges));
  }
  Hir class_of(const Flags& flags, Ranges ranges) {
    Hir h;
    h.kind = flags.unicode ? Hir::Kind::kClass : Hir::Kind::kClassBytes;
    h.ranges = std::move(ranges);
    return h;
  }

  R parse_atom(const Flags& flags, int depth) {
    const char c = pattern_[pos_];
    if (c == '[') {
      ++pos_;
      auto ranges = parse_class(flags, depth + 1);
      if (!ranges) return std::unexpected(ranges.error());
      return class_of_checked(flags, std::move(*ranges));
    }
    if (c == '.') {
      ++pos_;
      Ranges any = flags.dot_matches_new_line ? Ranges{{0, 0x10FFFF}}
                                              : Ranges{{0, '\n' - 1}, {'\n' + 1, 0x10FFFF}};
      // Surrogates are not scalar values and have no UTF-8 form, so they are cut out, leaving 0-9,
      // B-D7FF and E000-10FFFF in hex without the s flag. With Unicode off the upper end fails the
      // ASCII check, so '.' is then a parse error.
      any = subtract(any, Ranges{{0xD800, 0xDFFF}});
      return class_of_checked(flags, std::move(any));
    }
    if (c == '^' || c == '$') {
      ++pos_;
      Hir h;
      h.kind = Hir::Kind::kAssertion;
      return h;
    }
    if (c == '\\') {
      ++pos_;
      return parse_escape(flags);
    }
    if (c == ')') return fail("unopened group");
    return literal(flags, bump());
  }

  // Tries the meanings in order: assertions, then classes, then single characters. From
  // perl_or_property an error ends the parse, while an empty optional means only that the
  // character does not name a class.
  R parse_escape(const Flags& flags) {
    if (at_end()) return fail("incomplete escape sequence");
    const char32_t c = bump();
    switch (c) {
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case '<':
      case '>': {
        Hir h;
        h.kind = Hir::Kind::kAssertion;
        return h;
      }
      default:
        break;
    }
    auto cls = perl_or_property(flags, c);
    if (!cls) return std::unexpected(cls.error());
    if (*cls) return class_of_checked(flags, std::move(**cls));
    auto ch = escaped_char(c);
    if (!ch) return std::unexpected(ch.error());
    if (!flags.unicode && *ch > 0x7F && escaped_is_byte_) {
      return fail("pattern can match invalid UTF-8");
    }
    return literal(flags, *ch);
  }

  // \d \s \w (and negations), \p{..} \P{..} \pX; nothing for other escapes.
  base::Result<std::optional<Ranges>, std::string> perl_or_property(const Flags& flags,
                                                                    char32_t c) {
    Ranges r;
    bool negated = false;
    switch (c) {
      case 'D':
        negated = true;
        [[fallthrough]];
      case 'd':
        r = flags.unicode ? unicode_digit() : Ranges{{'0', '9'}};
        break;
      case 'S':
        negated = true;
        [[fallthrough]];
      case 's':
        r = flags.unicode ? unicode_space() : Ranges{{'\t', '\r'}, {' ', ' '}};
        break;
      case 'W':
        negated = true;
        [[fallthrough]];
      case 'w':
        r = flags.unicode ? unicode_word() : Ranges{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        break;
      case 'P':
        negated = true;
        [[fallthrough]];
      case 'p': {
        if (!flags.unicode) return fail("Unicode not allowed here");
        std::string name;
        if (eat('{')) {
          const std::size_t end = pattern_.find('}', pos_);
          if (end == std::string_view::npos) return fail("unclosed Unicode class");
          name = std::string(pattern_.substr(pos_, end - pos_));
          pos_ = end + 1;
        } else {
          if (at_end()) return fail("incomplete Unicode class");
          name = std::string(1, pattern_[pos_++]);
        }
        // A leading '^' toggles the negation instead of setting it, so \P{^Greek} means the same
        // as \p{Greek}.
        if (!name.empty() && name[0] == '^') {
          negated = !negated;
          name.erase(0, 1);
        }
        auto prop = unicode_property(name);
        if (!prop) return fail("Unicode property not found");
        r = std::move(*prop);
        break;
      }
      default:
        return std::optional<Ranges>{};
    }
    // Folding has to come before the negation: (?i)\P{Lu} then leaves out the lower-case partners
    // of the upper-case letters as well.
    if (flags.case_insensitive && (c == 'p' || c == 'P')) r = case_fold(r);
    // With Unicode off the complement is cut to ASCII so that it passes class_of_checked: \D
    // becomes 0-2F and 3A-7F in hex.
    if (negated) r = flags.unicode ? negate(r) : intersect(negate(r), Ranges{{0, 0x7F}});
    return std::optional<Ranges>{std::move(r)};
  }

  // The character of a non-class escape.
  base::Result<char32_t, std::string> escaped_char(char32_t c) {
    // Cleared on entry so that the flag describes this escape alone; callers must read it before
    // the next escape is decoded.
    escaped_is_byte_ = false;
    switch (c) {
      case 'a':
        return U'\a';
      case 'f':
        return U'\f';
      case 't':
        return U'\t';
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 'v':
        return U'\v';
      case 'x':
      case 'u':
      case 'U': {
        const int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::uint64_t v = 0;
        if (eat('{')) {
          int n = 0;
          while (!at_end() && pattern_[pos_] != '}') {
            const int d = hex(pattern_[pos_]);
            // Up to eight digits are taken between braces, whichever letter was used, so \x{1F600}
            // works where plain \x reads exactly two.
            if (d < 0 || ++n > 8) return fail("invalid hexadecimal digit");
            v = v * 16 + static_cast<std::uint64_t>(d);
            ++pos_;
          }
          if (!eat('}') || n == 0) return fail("invalid hexadecimal escape");
        } else {
          for (int i = 0; i < digits; ++i) {
            const int d = at_end() ? -1 : hex(pattern_[pos_]);
            if (d < 0) return fail("invalid hexadecimal digit");
            v = v * 16 + static_cast<std::uint64_t>(d);
            ++pos_;
          }
        }
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
          return fail("invalid Unicode scalar value");
        }
        escaped_is_byte_ = c == 'x';
        return static_cast<char32_t>(v);
      }
      default:
        break;
    }
    if (c >= '0' && c <= '9') return fail("backreferences are not supported");
    // Punctuation stands for itself, as in \., while a letter with no meaning, such as \q, is
    // refused instead of being taken literally.
    if (c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && c > ' ') return c;
    if (c == ' ') return c;
    return fail("unrecognized escape sequence");
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // After '['; reads up to and including the closing ']'.
  base::Result<Ranges, std::string> parse_class(const Flags& flags, int depth) {
    if (depth > kNestLimit) return fail("exceeds the nest limit of 250");
    const bool negated = eat('^');
    Ranges acc;
    enum class Op { kUnion, kIntersect, kDifference, kSymmetric } op = Op::kUnion;
    Ranges operand;
    bool first = true;
    const auto apply = [&]() {
      Ranges rhs = canonical(std::move(operand));
      operand.clear();
      switch (op) {
        case Op::kUnion:
          acc.insert(acc.end(), rhs.begin(), rhs.end());
          acc = canonical(std::move(acc));
          break;
        case Op::kIntersect:
          acc = intersect(acc, rhs);
          break;
        case Op::kDifference:
          acc = subtract(acc, rhs);
          break;
        case Op::kSymmetric: {
          // The overlap has to be taken before the two lists are merged: a-d ~~ c-f has overlap
          // c-d, union a-f and result a-b, e-f.
          Ranges both = intersect(acc, rhs);
          acc.insert(acc.end(), rhs.begin(), rhs.end());
          acc = subtract(canonical(std::move(acc)), both);
          break;
        }
      }
    };
    for (;;) {
      skip_whitespace(flags);
      if (at_end()) return fail("unclosed character class");
      // A ']' in first place is a member, also after '^': []a] matches ']' or 'a'.
      if (pattern_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (looking_at("&&") || looking_at("--") || looking_at("~~")) {
        const char o = pattern_[pos_];
        pos_ += 2;
        apply();
        op = o == '&' ? Op::kIntersect : o == '-' ? Op::kDifference : Op::kSymmetric;
        first = false;
        continue;
      }
      if (looking_at("[:")) {
        // An unknown name leaves the cursor where it was, and the text is read as a nested class:
        // [[:foo:]] holds ':', 'f' and 'o'.
        if (auto ascii = parse_ascii_class()) {
          operand.insert(operand.end(), ascii->begin(), ascii->end());
          continue;
        }
      }
      if (pattern_[pos_] == '[') {
        ++pos_;
        auto nested = parse_class(flags, depth + 1);
        if (!nested) return nested;
        operand.insert(operand.end(), nested->begin(), nested->end());
        continue;
      }
      auto lo = class_char(flags, operand);
      if (!lo) return std::unexpected(lo.error());
      if (!*lo) continue;  // a perl or property class was added
      char32_t hi = **lo;
      // '-' makes a range only between two characters. It is a member in [a-] and the start of a
      // difference in [a--b].
      if (looking_at("-") && !looking_at("-]") && !looking_at("--")) {
        ++pos_;
        auto end = class_char(flags, operand);
        if (!end) return std::unexpected(end.error());
        if (!*end) return fail("invalid range boundary");
        hi = **end;
        if (hi < **lo) return fail("invalid character class range");
      }
      operand.push_back({**lo, hi});
    }
    apply();
    Ranges out = std::move(acc);
    // Folding before negating makes (?i)[^a] leave out both 'a' and 'A'; the other way round,
    // folding would bring 'a' back in.
    if (flags.case_insensitive) out = flags.unicode ? case_fold(out) : ascii_fold(out);
    if (negated) out = flags.unicode ? negate(out) : intersect(negate(out), Ranges{{0, 0x7F}});
    return out;
  }

  // One class member: a character (returned) or a perl/property class (added to operand).
  base::Result<std::optional<char32_t>, std::string> class_char(const Flags& flags,
                                                                Ranges& operand) {
    if (at_end()) return fail("unclosed character class");
    if (pattern_[pos_] != '\\') return std::optional<char32_t>(bump());
    ++pos_;
    if (at_end()) return fail("incomplete escape sequence");
    const char32_t c = bump();
    auto cls = perl_or_property(flags, c);
    if (!cls) return std::unexpected(cls.error());
    if (*cls) {
      operand.insert(operand.end(), (*cls)->begin(), (*cls)->end());
      return std::optional<char32_t>{};
    }
    // These four are assertions outside a class and get their own message here; '<' and '>' lose
    // that meaning in a class and stand for themselves.
    if (c == 'b' || c == 'B' || c == 'A' || c == 'z') return fail("escape not allowed in a class");
    auto ch = escaped_char(c);
    if (!ch) return std::unexpected(ch.error());
    if (!flags.unicode && *ch > 0x7F && escaped_is_byte_) {
      return fail("pattern can match invalid UTF-8");
    }
    return std::optional<char32_t>(*ch);
  }

  // Moves the cursor only on a match, past the ":]". The table holds ASCII ranges in both modes,
  // but a negated name such as [:^alpha:] reaches up to 10FFFF.
  std::optional<Ranges> parse_ascii_class() {
    const std::size_t end = pattern_.find(":]", pos_ + 2);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view name = pattern_.substr(pos_ + 2, end - pos_ - 2);
    bool negated = false;
    if (name.starts_with("^")) {
      negated = true;
      name.remove_prefix(1);
    }
    static const std::pair<std::string_view, Ranges> kClasses[] = {
        {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
        {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
        {"ascii", {{0, 0x7F}}},
        {"blank", {{'\t', '\t'}, {' ', ' '}}},
        {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
        {"digit", {{'0', '9'}}},
        {"graph", {{'!', '~'}}},
        {"lower", {{'a', 'z'}}},
        {"print", {{' ', '~'}}},
        {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
        {"space", {{'\t', '\r'}, {' ', ' '}}},
        {"upper", {{'A', 'Z'}}},
        {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
        {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
    };
    for (const auto& [n, r] : kClasses) {
      if (n == name) {
        pos_ = end + 2;
        return negated ? intersect(negate(r), Ranges{{0, 0x10FFFF}}) : r;
      }
    }
    return std::nullopt;
  }

  std::string_view pattern_;
  std::size_t pos_ = 0;
  bool escaped_is_byte_ = false;
};

}  // namespace

base::Result<Hir, std::string> parse(std::string_view pattern) { return Parser(pattern).parse(); }

}  // namespace wendrix_fst::regex
