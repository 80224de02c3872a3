// The tokenizer: one pass over the text, at most two characters of look-ahead.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "kvoril_sql/token.h"

namespace kvoril_sql::token {
namespace {

// Reported as the unexpected character when the bytes are not valid UTF-8.
constexpr char32_t kReplacementChar = 0xFFFD;

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decodes the character at byte `i`; returns false for invalid UTF-8 (then `*c` is U+FFFD).
bool decode_at(std::string_view text, std::size_t i, char32_t* c, std::size_t* len) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's macros take int32_t offsets, so the text has to stay under 2^31 bytes.
  auto pos = static_cast<int32_t>(i);
  UChar32 cp;
  // Advances pos past the character, or past the ill-formed bytes with cp negative, so *len is at
  // least 1 either way. Needs i to be inside the text.
  U8_NEXT(p, pos, static_cast<int32_t>(text.size()), cp);
  *len = static_cast<std::size_t>(pos) - i;
  *c = cp < 0 ? kReplacementChar : static_cast<char32_t>(cp);
  return cp >= 0;
}

// Decides what may continue a word, which is wider than what may start one: the superscript two is
// a number but not alphabetic, so it can follow x in a name yet is an error on its own.
bool is_unicode_word_char(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}


// Decides whether an out-of-range float literal overflowed (true) or underflowed (false) from
// the position of its leading non-zero digit and its exponent.
bool float_overflows(std::string_view lit) {
  std::size_t i = 0;
  std::int64_t lead = 0;  // decimal exponent of the leading non-zero digit, before the e part
  bool found = false;
  std::int64_t int_digits = 0;
  while (i < lit.size() && is_ascii_digit(static_cast<unsigned char>(lit[i]))) {
    // Leading zeros are not counted: 007 has one integer digit and 123 has three, giving a lead of
    // 0 and 2.
    if (found || lit[i] != '0') {
      found = true;
      ++int_digits;
    }
    ++i;
  }
  if (found) {
    lead = int_digits - 1;
  } else if (i < lit.size() && lit[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    while (i < lit.size() && lit[i] == '0') {
      ++zeros;
      ++i;
    }
    // 0.001 has two zeros after the point, so its leading digit stands at 10^-3.
    lead = -zeros - 1;
  }
  while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
  std::int64_t exp = 0;
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Digits stop being added once exp reaches a billion, so it stays under 10^10 and cannot
      // overflow however long the exponent is. Only the sign of the sum matters below.
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // The sign is enough because the caller has already learned that the value does not fit a
  // double, which puts it far from 1. 1e400 gives 0 + 400, an overflow; 0.001e-400 gives -3 - 400,
  // an underflow.
  return lead + exp > 0;
}

// The value of a plain decimal (digits, one point, digits) of at most 15 significant digits and
// 22 decimals: the digits and the power of ten are then exact doubles, so one division rounds
// correctly, as from_chars does. False for other forms.
bool simple_decimal(std::string_view lit, double* out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Can wrap on a very long literal, but by then more than 15 significant digits have been counted
  // and the result is rejected.
  std::uint64_t digits = 0;
  int significant = 0;
  // Stays -1 until a point is seen, which is how a literal without one is told apart and refused.
  int decimals = -1;
  for (char c : lit) {
    if (c == '.') {
      decimals = 0;
      continue;
    }
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return false;
    // Zeros before the first non-zero digit do not count: 0.0025 has 2 significant digits and 4
    // decimals, and becomes 25 / 10^4.
    if (digits != 0 || c != '0') ++significant;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (decimals >= 0) ++decimals;
  }
  // The limit of 22 also keeps the index inside kPow10, which has 23 entries.
  if (significant > 15 || decimals < 0 || decimals > 22) return false;
  *out = static_cast<double>(digits) / kPow10[decimals];
  return true;
}

// Holds the state of one pass over a text. Every lex_ method starts with pos_ on its first byte
// and either moves pos_ past what it consumed or returns an error. An object serves for one run,
// since run moves the tokens out.
class Lexer {
 public:
  explicit Lexer(std::string_view text,
                 std::vector<std::pair<std::size_t, std::size_t>>* spans = nullptr,
                 bool is_borrowing = false)
      : text_(text), spans_(spans), is_borrowing_(is_borrowing) {}

  // Picks a method by the first byte of each token and closes the list with a default Token, so an
  // empty text still yields one token. On failure, a non-null before receives the tokens read so
  // far, without that closing one.
  std::expected<std::vector<Token>, LexError> run(std::vector<Token>* before) {
    // Statements as written hold about one token per four bytes (a thousand-row INSERT, 32 KB,
    // has 8,000); reserving for that avoids both regrowth and a block of 24 bytes per input byte,
    // which for large texts is fresh memory the kernel must fault in on every statement. Texts
    // denser than that grow the vector as usual.
    tokens_.reserve(std::min<std::size_t>(text_.size() / 3 + 8, std::size_t{1} << 18));
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      // The range 9 to 13 is tab, line feed, vertical tab, form feed and carriage return. Spaces
      // outside ASCII are left to lex_non_ascii.
      if (c == ' ' || (c >= 9 && c <= 13)) {
        ++pos_;
        continue;
      }
      // The separators of lists, most of a long VALUES text, without the general dispatch.
      if (spans_ == nullptr && (c == ',' || c == '(' || c == ')')) {
        // Taken only when no spans are wanted, because continue skips the code below that records
        // them.
        tokens_.push_back(Token::punct(c == ',' ? TokenKind::Comma
                                       : c == '(' ? TokenKind::LParen
                                                  : TokenKind::RParen));
        ++pos_;
        continue;
      }
      // Starts out as success, so lex_word, which cannot fail, leaves it alone.
      std::expected<void, LexError> step;
      // Remembered so that the span code can find which tokens this step added.
      const std::size_t start = pos_, count = tokens_.size();
      if (c >= 0x80) {
        step = lex_non_ascii();
      } else if (is_ascii_digit(c)) {
        step = lex_number();
      } else if (is_ascii_alpha(c) || c == '_') {
        lex_word();
      } else {
        step = lex_symbol(static_cast<char>(c));
      }
      if (!step) {
        if (before != nullptr) *before = std::move(tokens_);
        return std::unexpected(std::move(step).error());
      }
      if (spans_ != nullptr) {
        // White space and comments add no token and so no span, which keeps spans_ and tokens_ the
        // same length.
        for (std::size_t k = count; k < tokens_.size(); ++k) spans_->emplace_back(start, pos_);
      }
    }
    tokens_.push_back(Token());
    if (spans_ != nullptr) spans_->emplace_back(text_.size(), text_.size());
    // tokens_ is a member, so without std::move it would be copied.
    return std::move(tokens_);
  }

 private:
  char peek(std::size_t ahead) const {
    // Past the end this gives a NUL, so callers can compare the result without a bounds check.
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  void push(TokenKind k, std::size_t len) {
    tokens_.push_back(Token::punct(k));
    pos_ += len;
  }

  // An Ident or Str whose text is `slice`, a part of text_ as it stands.
  void push_text(TokenKind k, std::string_view slice) {
    if (k == TokenKind::Ident) {
      tokens_.push_back(is_borrowing_ ? Token::borrowed_ident(slice) : Token::ident(slice));
    } else {
      tokens_.push_back(is_borrowing_ ? Token::borrowed_str(slice) : Token::str(slice));
    }
  }

  std::expected<void, LexError> lex_non_ascii() {
    std::size_t len = 0;
    char32_t c;
    if (decode_at(text_, pos_, &c, &len)) {
      // Unicode spaces such as U+00A0 separate tokens just as ASCII ones do and add nothing to the
      // list.
      if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) {
        pos_ += len;
        return {};
      }
      // A word that begins outside ASCII becomes an Ident without a keyword lookup.
      if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
        std::size_t end = lex_word_end(text_, pos_);
        push_text(TokenKind::Ident, text_.substr(pos_, end - pos_));
        pos_ = end;
        return {};
      }
    }
    // Also reached when decoding fails, and c is then U+FFFD.
    return std::unexpected(LexError::unexpected_char(c));
  }

  void lex_word() {
    std::size_t end = lex_word_end(text_, pos_);
    std::string_view word = text_.substr(pos_, end - pos_);
    Keyword k;
    if (lookup_keyword(word, &k)) {
      tokens_.push_back(Token::keyword(k));
    } else {
      push_text(TokenKind::Ident, word);
    }
    pos_ = end;
  }

  std::expected<void, LexError> lex_symbol(char c) {
    switch (c) {
      case ',': push(TokenKind::Comma, 1); return {};
      // A number has to begin with a digit, so .5 becomes a Dot followed by the integer 5.
      case '.': push(TokenKind::Dot, 1); return {};
      case '(': push(TokenKind::LParen, 1); return {};
      case ')': push(TokenKind::RParen, 1); return {};
      case '[': push(TokenKind::LBracket, 1); return {};
      case ']': push(TokenKind::RBracket, 1); return {};
      case '{': push(TokenKind::LBrace, 1); return {};
      case '}': push(TokenKind::RBrace, 1); return {};
      case ':': push(TokenKind::Colon, 1); return {};
      case '*': push(TokenKind::Star, 1); return {};
      case '+': push(TokenKind::Plus, 1); return {};
      case '/': push(TokenKind::Slash, 1); return {};
      case '=': push(TokenKind::Eq, 1); return {};
      case ';': push(TokenKind::Semicolon, 1); return {};
      case '?': push(TokenKind::Question, 1); return {};
      case '-':
        // Two minus signs start a comment, so 1--2 is the integer 1 and a comment. pos_ stops on
        // the newline, which the main loop skips as white space.
        if (peek(1) == '-') {
          std::size_t nl = text_.find('\n', pos_ + 2);
          pos_ = nl == std::string_view::npos ? text_.size() : nl;
        } else {
          push(TokenKind::Minus, 1);
        }
        return {};
      case '!':
        if (peek(1) == '=') {
          push(TokenKind::NotEq, 2);
          return {};
        }
        return std::unexpected(LexError::unexpected_char(U'!'));
      case '<':
        // The two-character forms are tried first, or <= would split into Lt and Eq. <> and !=
        // both give NotEq.
        if (peek(1) == '=') {
          push(TokenKind::LtEq, 2);
        } else if (peek(1) == '>') {
          push(TokenKind::NotEq, 2);
        } else {
          push(TokenKind::Lt, 1);
        }
        return {};
      case '>':
        if (peek(1) == '=') {
          push(TokenKind::GtEq, 2);
        } else {
          push(TokenKind::Gt, 1);
        }
        return {};
      case '\'':
        return lex_quoted('\'', TokenKind::Str);
      case '"':
        // Quoted names skip the keyword lookup, so a keyword in double quotes is an ordinary
        // Ident.
        return lex_quoted('"', TokenKind::Ident);
      default:
        // Bytes from 0x80 up went to lex_non_ascii, so c is never negative and the cast keeps its
        // value.
        return std::unexpected(LexError::unexpected_char(static_cast<char32_t>(c)));
    }
  }

  // A quoted string or name. A doubled quote inside stands for one; for names that is how
  // render_tokens writes them, so a name holding a double quote reads back as the same name.
  std::expected<void, LexError> lex_quoted(char quote, TokenKind kind) {
    // A byte search is enough: in UTF-8 every byte of a multi-byte character is 0x80 or more, so
    // none can look like a quote.
    std::size_t q = text_.find(quote, pos_ + 1);
    if (q == std::string_view::npos) return std::unexpected(LexError::unterminated_string());
    std::string_view first = text_.substr(pos_ + 1, q - pos_ - 1);
    if (q + 1 >= text_.size() || text_[q + 1] != quote) {
      // No doubled quote: the content is one slice of the text.
      if (!is_valid_utf8(first)) return std::unexpected(LexError::unexpected_char(kReplacementChar));
      push_text(kind, first);
      pos_ = q + 1;
      return {};
    }
    std::string content(first);
    // q is on the first quote of a doubled pair, so the search resumes two bytes on. For 'it''s'
    // the content grows from it to it's. For 'a'' nothing follows the pair, and the string is
    // unterminated.
    while (q + 1 < text_.size() && text_[q + 1] == quote) {
      std::size_t next = text_.find(quote, q + 2);
      if (next == std::string_view::npos) return std::unexpected(LexError::unterminated_string());
      content += quote;
      content.append(text_.substr(q + 2, next - q - 2));
      q = next;
    }
    if (!is_valid_utf8(content)) return std::unexpected(LexError::unexpected_char(kReplacementChar));
    // content is a local that dies on return, so the borrowed forms are not used here even when
    // is_borrowing_ is set.
    tokens_.push_back(kind == TokenKind::Ident ? Token::ident(content) : Token::str(content));
    pos_ = q + 1;
    return {};
  }

  // Reads digits, an optional fraction and an optional exponent, then makes a float, an integer or
  // a duration. No sign is taken: -5 is a Minus and a 5, and the largest integer accepted is
  // 9223372036854775807.
  std::expected<void, LexError> lex_number() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    auto digit_at = [&](std::size_t k) {
      return k < text_.size() && is_ascii_digit(static_cast<unsigned char>(text_[k]));
    };
    while (digit_at(i)) ++i;
    bool is_float = false;
    // The point belongs to the number only if a digit follows; 1.x is the integer 1, a Dot and the
    // word x.
    if (i < text_.size() && text_[i] == '.' && digit_at(i + 1)) {
      is_float = true;
      ++i;
      while (digit_at(i)) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      // j looks ahead without committing. In 2e+ no digit follows, so i stays before the e and the
      // number is 2.
      std::size_t j = i + 1;
      if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
      if (digit_at(j)) {
        is_float = true;
        i = j;
        while (digit_at(i)) ++i;
      }
    }
    std::string_view lit = text_.substr(start, i - start);
    if (is_float) {
      double v = 0;
      if (simple_decimal(lit, &v)) {
        tokens_.push_back(Token::floating(v));
        pos_ = i;
        return {};
      }
      auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      // from_chars leaves v unchanged when the value is out of range, so the result is chosen
      // here: 1e400 becomes infinity and 1e-400 becomes 0.
      if (res.ec == std::errc::result_out_of_range) {
        v = float_overflows(lit) ? std::numeric_limits<double>::infinity() : 0.0;
      } else if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
        return std::unexpected(LexError::invalid_number(std::string(lit)));
      }
      tokens_.push_back(Token::floating(v));
      pos_ = i;
      return {};
    }
    std::int64_t v = 0;
    auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // An integer that does not fit is an error, unlike a float.
    if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
      return std::unexpected(LexError::invalid_number(std::string(lit)));
    }
    // The whole word after the digits has to be a unit: 5m is 300,000 ms, but 5min is the integer
    // 5 followed by the word min. Floats returned earlier, so 1.5h is 1.5 and the word h.
    std::size_t unit_end = lex_word_end(text_, i);
    std::int64_t factor = unit_factor(text_.substr(i, unit_end - i));
    if (factor == 0) {
      tokens_.push_back(Token::integer(v));
      pos_ = i;
      return {};
    }
    std::int64_t ms = 0;
    // The product is checked because even a valid integer can exceed 64 bits once scaled to
    // milliseconds; the error then quotes the number with its unit.
    if (__builtin_mul_overflow(v, factor, &ms)) {
      return std::unexpected(
          LexError::invalid_number(std::string(text_.substr(start, unit_end - start))));
    }
    tokens_.push_back(Token::duration(ms));
    pos_ = unit_end;
    return {};
  }

  // Milliseconds per unit, with 0 meaning that the word is not a unit. Case matters, so 5M is no
  // duration.
  static std::int64_t unit_factor(std::string_view unit) {
    if (unit == "ms") return 1;
    if (unit.size() != 1) return 0;
    switch (unit[0]) {
      case 's': return 1000;
      case 'm': return 60'000;
      case 'h': return 3'600'000;
      case 'd': return 86'400'000;
      case 'w': return 604'800'000;
      default: return 0;
    }
  }

  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>>* spans_;
  bool is_borrowing_;
  // Byte offset of the next unread character.
  std::size_t pos_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    // ASCII bytes are valid by themselves and skip the decoder.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Returns start itself when no word character is there; lex_number relies on this to get an empty
// unit. It does not check that the first character may begin a word, so callers decide that.
std::size_t lex_word_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_') {
        ++i;
        continue;
      }
      break;
    }
    std::size_t len = 0;
    char32_t cp;
    if (!decode_at(text, i, &cp, &len)) break;  // invalid UTF-8 ends the word
    if (!is_unicode_word_char(cp)) break;
    i += len;
  }
  return i;
}

std::expected<std::vector<Token>, LexError> tokenize(std::string_view sql) {
  return Lexer(sql).run(nullptr);
}

// before is written only on failure and is left untouched when tokenizing succeeds.
std::expected<std::vector<Token>, LexError> tokenize(std::string_view sql,
                                                     std::vector<Token>* before) {
  return Lexer(sql).run(before);
}

std::expected<std::vector<Token>, LexError> tokenize_borrowing(std::string_view sql,
                                                               std::vector<Token>* before) {
  return Lexer(sql, nullptr, true).run(before);
}

std::expected<std::vector<SpannedToken>, LexError> tokenize_spans(std::string_view sql) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  auto tokens = Lexer(sql, &spans).run(nullptr);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  std::vector<SpannedToken> out;
  out.reserve(tokens->size());
  // run records one span per token, the closing one included, so the same index fits both lists.
  // For a = 1 the byte ranges are 0-1, 2-3, 4-5 and the empty 5-5.
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    out.push_back({std::move((*tokens)[i]), spans[i].first, spans[i].second});
  }
  return out;
}

}  // namespace kvoril_sql::token
