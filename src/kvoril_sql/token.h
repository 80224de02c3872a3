#pragma once
// SQL tokens: the 80 reserved words, the 28 token kinds, lexical errors, the tokenizer and the
// renderer that turns a run of tokens back into SQL text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_sql::token {

// Reserved words in declaration order; the ordinal is part of the dialect.
enum class Keyword : std::uint8_t {
  Select, From, Where, Insert, Into, Values, Update, Set, Delete, Create,
  Drop, Table, Index, On, Primary, Key, Order, By, Asc, Desc,
  Limit, Offset, And, Or, Not, Null, Is, True, False, If,
  Exists, Group, As, Count, Sum, Avg, Min, Max, Vector, Using,
  Dim, Embed, Nearest, Alter, Rename, To, Column, Distinct, Having, Union,
  All, Begin, Commit, Rollback, Transaction, Join, Inner, Left, Right, Outer,
  Cross, Show, Tables, Indexes, Timeseries, Series, Retention, Ooo, Rollup, Bucket,
  User, Role, Password, Verifier, Gssapi, Grant, Revoke, Grants, Admin, For,
};
inline constexpr int kKeywordCount = 80;

// The member's name as declared ("Select", "Ooo"); the SQL word is this name in capitals.
std::string_view keyword_name(Keyword k);

// The keyword whose SQL word equals `word` ignoring ASCII case, if any. No allocation.
bool lookup_keyword(std::string_view word, Keyword* out);

// Whether a quoted text's content is valid UTF-8 as the tokenizer judges it.
bool is_valid_utf8(std::string_view s);

enum class TokenKind : std::uint8_t {
  Ident, Keyword, Int, Float, Duration, Str,
  Comma, Dot, LParen, RParen, LBracket, RBracket, LBrace, RBrace, Colon,
  Star, Plus, Minus, Slash, Eq, NotEq, Lt, LtEq, Gt, GtEq, Semicolon, Question, Eof,
};

std::string_view token_kind_name(TokenKind k);

// One token: a kind, the keyword for `Keyword`, a number for `Int`, `Float` and `Duration`
// (milliseconds), and a UTF-8 text for `Ident` and `Str`. 24 bytes: an owned text of up to 8
// bytes is held inline, a longer one in one heap block, so a token vector stays small even for
// very long statements. A borrowed text is only a view of the statement, which the holder keeps
// alive; copies of such a token borrow the same bytes.
class Token {
 public:
  Token() noexcept : int_(0) {}  // Eof
  static Token ident(std::string_view text) { return Token(TokenKind::Ident, text); }
  static Token str(std::string_view text) { return Token(TokenKind::Str, text); }
  // As ident and str, without a copy: `text` must outlive the token and its copies.
  static Token borrowed_ident(std::string_view text) {
    return Token(TokenKind::Ident, text.data(), text.size());
  }
  static Token borrowed_str(std::string_view text) {
    return Token(TokenKind::Str, text.data(), text.size());
  }
  static Token keyword(Keyword k) {
    Token t(TokenKind::Keyword);
    t.keyword_ = k;
    return t;
  }
  static Token integer(std::int64_t v) {
    Token t(TokenKind::Int);
    t.int_ = v;
    return t;
  }
  static Token duration(std::int64_t ms) {
    Token t(TokenKind::Duration);
    t.int_ = ms;
    return t;
  }
  static Token floating(double v) {
    Token t(TokenKind::Float);
    t.float_ = v;
    return t;
  }
  // A kind without payload (Comma ... Eof).
  static Token punct(TokenKind k) { return Token(k); }

  Token(const Token& o);
  Token(Token&& o) noexcept
      : kind_(o.kind_), keyword_(o.keyword_), is_borrowed_(o.is_borrowed_), len_(o.len_),
        int_(o.int_) {
    o.kind_ = TokenKind::Eof;
    o.is_borrowed_ = false;
    o.len_ = 0;
  }
  Token& operator=(const Token& o);
  Token& operator=(Token&& o) noexcept {
    if (this != &o) {
      release();
      kind_ = o.kind_;
      keyword_ = o.keyword_;
      is_borrowed_ = o.is_borrowed_;
      len_ = o.len_;
      int_ = o.int_;
      o.kind_ = TokenKind::Eof;
      o.is_borrowed_ = false;
      o.len_ = 0;
    }
    return *this;
  }
  ~Token() { release(); }

  TokenKind kind() const { return kind_; }
  bool is(TokenKind k) const { return kind_ == k; }
  bool is_keyword(Keyword k) const { return kind_ == TokenKind::Keyword && keyword_ == k; }
  bool is_eof() const { return kind_ == TokenKind::Eof; }

  Keyword keyword_value() const { return keyword_; }
  // Int and Duration.
  std::int64_t int_value() const { return int_; }
  double float_value() const { return float_; }
  // Ident and Str; empty for the other kinds.
  std::string_view text() const {
    if (!has_text()) return {};
    if (is_borrowed_) return {view_, len_};
    return {len_ <= kInline ? inline_ : heap_, len_};
  }
  // Moves the text out; the token keeps an empty text.
  std::string take_text();

  // Same kind and equal payload: keyword, integer, IEEE float equality, byte-equal text.
  friend bool operator==(const Token& a, const Token& b);

  // Ident("x"), Keyword(Select), Int(42), Float(1.5), Duration(60000), Str("it's"), Comma.
  std::string debug_string() const;

 private:
  static constexpr std::size_t kInline = 8;

  explicit Token(TokenKind k) : kind_(k), int_(0) {}
  Token(TokenKind k, std::string_view text);
  Token(TokenKind k, const char* view, std::size_t len)
      : kind_(k), is_borrowed_(true), len_(len), view_(view) {}
  bool has_text() const { return kind_ == TokenKind::Ident || kind_ == TokenKind::Str; }
  bool owns_heap() const { return has_text() && !is_borrowed_ && len_ > kInline; }
  void release() {
    if (owns_heap()) delete[] heap_;
  }

  TokenKind kind_ = TokenKind::Eof;
  Keyword keyword_ = Keyword::Select;
  bool is_borrowed_ = false;  // the text is view_, owned by the statement
  std::size_t len_ = 0;       // text length
  union {
    std::int64_t int_;
    double float_;
    char* heap_;
    const char* view_;
    char inline_[kInline];
  };
};

class LexError {
 public:
  enum class Kind : std::uint8_t { UnterminatedString, InvalidNumber, UnexpectedChar };

  static LexError unterminated_string() { return LexError(Kind::UnterminatedString, {}, 0); }
  static LexError invalid_number(std::string text) {
    return LexError(Kind::InvalidNumber, std::move(text), 0);
  }
  static LexError unexpected_char(char32_t c) { return LexError(Kind::UnexpectedChar, {}, c); }

  // The same error without its payload, for text that may belong to a secret: it displays as
  // "invalid number literal" or "unexpected character", and its debug form as the kind alone.
  LexError redacted() const {
    LexError e(kind_, {}, 0);
    e.is_redacted_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  char32_t character() const { return char_; }
  bool is_redacted() const { return is_redacted_; }

  // "unterminated string literal", "invalid number literal: 12x", "unexpected character: '%'".
  std::string to_string() const;
  // UnterminatedString, InvalidNumber("…"), UnexpectedChar('…').
  std::string debug_string() const;

  friend bool operator==(const LexError&, const LexError&) = default;

 private:
  LexError(Kind k, std::string text, char32_t c) : kind_(k), text_(std::move(text)), char_(c) {}

  Kind kind_;
  std::string text_;
  char32_t char_;
  bool is_redacted_ = false;
};

// Scans the whole text; on success the vector ends with exactly one Eof. Stops at the first
// lexical error. Invalid UTF-8 is reported as an unexpected U+FFFD character.
std::expected<std::vector<Token>, LexError> tokenize(std::string_view sql);
// As tokenize; on an error, `*before` receives the tokens read ahead of it.
std::expected<std::vector<Token>, LexError> tokenize(std::string_view sql,
                                                     std::vector<Token>* before);
// As tokenize with `before`, except that an Ident or Str whose text is a plain slice of `sql`
// (no doubled quote inside) borrows it: `sql` must outlive every token returned, and their
// copies.
std::expected<std::vector<Token>, LexError> tokenize_borrowing(std::string_view sql,
                                                               std::vector<Token>* before);

// A token and the byte range [begin, end) of the text it was read from.
struct SpannedToken {
  Token token;
  std::size_t begin = 0;
  std::size_t end = 0;
};
// As tokenize, with each token's source range; the final Eof spans the empty end of the text.
std::expected<std::vector<SpannedToken>, LexError> tokenize_spans(std::string_view sql);

// End (exclusive) of the run of word characters starting at byte `start`: `_`, ASCII letters and
// digits, and non-ASCII characters that are Alphabetic or of category Nd, Nl or No. Returns
// `start` when the character there is not a word character.
std::size_t lex_word_end(std::string_view text, std::size_t start);

// SQL text of the tokens up to the first Eof (excluded) or the end of the slice. Tokenizing the
// result yields the same tokens: identifiers that are not plain words, or that spell a reserved
// word, are double-quoted with inner double quotes doubled; an infinite float is written 1e999.
std::string render_tokens(std::span<const Token> tokens);

}  // namespace kvoril_sql::token
