/*
 * Turns tokens and lexical errors into text, and holds the parts of Token that allocate or copy
 * its text. Keyword lookup uses a table built at compile time, and rendering consults the same
 * lookup to decide whether an identifier needs quotes. render_tokens walks a run, chooses the
 * blanks between neighbours and hands each token to append_token_sql, which leaves the kinds
 * without payload to append_punct. The name arrays are indexed by enum ordinal, so their order
 * must follow the enums in the header.
 */
#include "kvoril_sql/token.h"

#include <array>
#include <cmath>
#include <cstring>

#include "kvoril_sql/debug_format.h"

namespace kvoril_sql::token {
namespace {

// The mixed case only shapes what keyword_name returns; lookup and rendering both fold to
// capitals.
constexpr std::array<std::string_view, kKeywordCount> kKeywordNames = {
    "Select", "From", "Where", "Insert", "Into", "Values", "Update", "Set", "Delete", "Create",
    "Drop", "Table", "Index", "On", "Primary", "Key", "Order", "By", "Asc", "Desc",
    "Limit", "Offset", "And", "Or", "Not", "Null", "Is", "True", "False", "If",
    "Exists", "Group", "As", "Count", "Sum", "Avg", "Min", "Max", "Vector", "Using",
    "Dim", "Embed", "Nearest", "Alter", "Rename", "To", "Column", "Distinct", "Having", "Union",
    "All", "Begin", "Commit", "Rollback", "Transaction", "Join", "Inner", "Left", "Right", "Outer",
    "Cross", "Show", "Tables", "Indexes", "Timeseries", "Series", "Retention", "Ooo", "Rollup",
    "Bucket", "User", "Role", "Password", "Verifier", "Gssapi", "Grant", "Revoke", "Grants",
    "Admin", "For",
};

// Length of "Transaction". It sizes by_len, so a longer reserved word would index past the array
// and stop kKeywordTable from being a constant expression.
constexpr std::size_t kMaxKeywordLen = 11;

// Upper-case SQL words grouped by length, each packed into two integers (bytes 0-7 and 8-10),
// so a lookup compares a handful of integers and never allocates or hashes.
struct KeywordTable {
  struct Entry {
    std::uint64_t lo;
    std::uint64_t hi;
    Keyword keyword;
  };
  // by_len[n] holds the words of n bytes, of which only the first count[n] entries are filled.
  // Each row has room for the full keyword set, so no distribution of lengths can overflow it.
  std::array<std::array<Entry, kKeywordCount>, kMaxKeywordLen + 1> by_len{};
  std::array<std::uint8_t, kMaxKeywordLen + 1> count{};

  constexpr KeywordTable() {
    for (int i = 0; i < kKeywordCount; ++i) {
      std::string_view name = kKeywordNames[static_cast<std::size_t>(i)];
      Entry& e = by_len[name.size()][count[name.size()]++];
      e.lo = 0;
      e.hi = 0;
      for (std::size_t j = 0; j < name.size(); ++j) {
        char c = name[j];
        // The step through unsigned char keeps a byte above 0x7F from being sign-extended over the
        // higher bytes of the packed integer. lookup_keyword must fold and pack in exactly this
        // way, or nothing would match.
        auto u = static_cast<std::uint64_t>(static_cast<unsigned char>(
            (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c));
        // The first character lands in the lowest byte: "From" folds to FROM and gives lo =
        // 0x4D4F5246, hi = 0. "Transaction" fills lo with TRANSACT and puts ION in hi.
        if (j < 8) {
          e.lo |= u << (8 * j);
        } else {
          e.hi |= u << (8 * (j - 8));
        }
      }
      e.keyword = static_cast<Keyword>(i);
    }
  }
};

constexpr KeywordTable kKeywordTable;

constexpr std::array<std::string_view, 28> kKindNames = {
    "Ident", "Keyword", "Int", "Float", "Duration", "Str", "Comma", "Dot", "LParen", "RParen",
    "LBracket", "RBracket", "LBrace", "RBrace", "Colon", "Star", "Plus", "Minus", "Slash", "Eq",
    "NotEq", "Lt", "LtEq", "Gt", "GtEq", "Semicolon", "Question", "Eof",
};

// Whether an identifier can be written without quotes as far as its characters go. It accepts
// ASCII only, so a word such as Straße is quoted on output although the tokenizer also reads it
// bare.
bool is_plain_word(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_numeric(const Token& t) {
  return t.is(TokenKind::Int) || t.is(TokenKind::Float) || t.is(TokenKind::Duration);
}

// NotEq comes out as != even if the source said <>. Eof and the kinds that carry a payload append
// nothing.
void append_punct(std::string& out, TokenKind k) {
  switch (k) {
    case TokenKind::Comma: out += ','; break;
    case TokenKind::Dot: out += '.'; break;
    case TokenKind::LParen: out += '('; break;
    case TokenKind::RParen: out += ')'; break;
    case TokenKind::LBracket: out += '['; break;
    case TokenKind::RBracket: out += ']'; break;
    case TokenKind::LBrace: out += '{'; break;
    case TokenKind::RBrace: out += '}'; break;
    case TokenKind::Colon: out += ':'; break;
    case TokenKind::Star: out += '*'; break;
    case TokenKind::Plus: out += '+'; break;
    case TokenKind::Minus: out += '-'; break;
    case TokenKind::Slash: out += '/'; break;
    case TokenKind::Eq: out += '='; break;
    case TokenKind::NotEq: out += "!="; break;
    case TokenKind::Lt: out += '<'; break;
    case TokenKind::LtEq: out += "<="; break;
    case TokenKind::Gt: out += '>'; break;
    case TokenKind::GtEq: out += ">="; break;
    case TokenKind::Semicolon: out += ';'; break;
    case TokenKind::Question: out += '?'; break;
    default: break;
  }
}

void append_token_sql(std::string& out, const Token& t) {
  switch (t.kind()) {
    case TokenKind::Ident: {
      std::string_view s = t.text();
      Keyword unused;
      // A bare word that spells a keyword would be read back as Keyword, so an identifier named
      // select keeps its quotes.
      if (is_plain_word(s) && !lookup_keyword(s, &unused)) {
        out += s;
      } else {
        out += '"';
        for (char c : s) {
          // An inner quote is doubled: the text a"b is written "a""b".
          if (c == '"') out += '"';
          out += c;
        }
        out += '"';
      }
      break;
    }
    case TokenKind::Keyword:
      for (char c : keyword_name(t.keyword_value())) {
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      }
      break;
    case TokenKind::Int:
      out += std::to_string(t.int_value());
      break;
    case TokenKind::Duration:
      // The value is already in milliseconds, so the source unit is not restored: 5m is written
      // 300000ms.
      out += std::to_string(t.int_value());
      out += "ms";
      break;
    case TokenKind::Float:
      // An infinity is written as a literal that overflows back to it.
      if (std::isinf(t.float_value())) {
        out += t.float_value() < 0 ? "-1e999" : "1e999";
      } else {
        debug::append_float(out, t.float_value());
      }
      break;
    case TokenKind::Str:
      out += '\'';
      for (char c : t.text()) {
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      break;
    default:
      append_punct(out, t.kind());
      break;
  }
}

bool no_space_after(TokenKind k) {
  return k == TokenKind::Dot || k == TokenKind::LParen || k == TokenKind::LBracket ||
         k == TokenKind::LBrace;
}

// LParen is absent here, so a call is written with a blank: f (x).
bool no_space_before(TokenKind k) {
  return k == TokenKind::Comma || k == TokenKind::Dot || k == TokenKind::RParen ||
         k == TokenKind::RBracket || k == TokenKind::RBrace || k == TokenKind::Colon ||
         k == TokenKind::Semicolon;
}

}  // namespace

std::string_view keyword_name(Keyword k) { return kKeywordNames[static_cast<std::size_t>(k)]; }

bool lookup_keyword(std::string_view word, Keyword* out) {
  // Bounds the length before anything is indexed or shifted: by_len has no row past 11, and hi
  // receives at most three bytes.
  if (word.empty() || word.size() > kMaxKeywordLen) return false;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    auto u = static_cast<std::uint64_t>(static_cast<unsigned char>(
        (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c));
    if (i < 8) {
      lo |= u << (8 * i);
    } else {
      hi |= u << (8 * (i - 8));
    }
  }
  // Picking the row by length also keeps the zero padding unambiguous, since a word with a
  // trailing NUL byte is one longer and falls in another row. On a miss, *out is left untouched.
  const auto& bucket = kKeywordTable.by_len[word.size()];
  for (std::size_t i = 0; i < kKeywordTable.count[word.size()]; ++i) {
    if (bucket[i].lo == lo && bucket[i].hi == hi) {
      *out = bucket[i].keyword;
      return true;
    }
  }
  return false;
}

std::string_view token_kind_name(TokenKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

// Makes an owning token. Setting int_ first gives all eight payload bytes a value, so a later copy
// of a short text through int_ carries the unused tail as zeros.
Token::Token(TokenKind k, std::string_view text) : kind_(k), len_(text.size()), int_(0) {
  if (len_ <= kInline) {
    std::memcpy(inline_, text.data(), len_);
  } else {
    heap_ = new char[len_];
    std::memcpy(heap_, text.data(), len_);
  }
}

// Copying int_ carries the whole eight-byte payload: a number, a borrowed view or an inline text.
// Only an owned long text needs more, because both tokens would otherwise free the same block.
Token::Token(const Token& o)
    : kind_(o.kind_), keyword_(o.keyword_), is_borrowed_(o.is_borrowed_), len_(o.len_),
      int_(o.int_) {
  if (owns_heap()) {
    heap_ = new char[len_];
    std::memcpy(heap_, o.heap_, len_);
  }
}

Token& Token::operator=(const Token& o) {
  if (this != &o) {
    // The copy is made before this token is changed, so a failed allocation leaves the old value
    // in place; the move that follows cannot throw.
    Token copy(o);
    *this = std::move(copy);
  }
  return *this;
}

std::string Token::take_text() {
  std::string out(text());
  // release() must run while is_borrowed_ and len_ still describe the old text, as they decide
  // whether there is a block to free. Clearing len_ afterwards keeps the destructor from freeing
  // it again. The kind is unchanged.
  release();
  is_borrowed_ = false;
  len_ = 0;
  return out;
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TokenKind::Ident:
    case TokenKind::Str:
      // Compares bytes, so an owned and a borrowed token with the same text are equal.
      return a.text() == b.text();
    case TokenKind::Keyword:
      return a.keyword_ == b.keyword_;
    case TokenKind::Int:
    case TokenKind::Duration:
      return a.int_ == b.int_;
    case TokenKind::Float:
      return a.float_ == b.float_;
    default:
      return true;
  }
}

std::string Token::debug_string() const {
  std::string out(token_kind_name(kind_));
  switch (kind_) {
    case TokenKind::Ident:
    case TokenKind::Str:
      out += '(';
      debug::append_quoted(out, text());
      out += ')';
      break;
    case TokenKind::Keyword:
      out += '(';
      out += keyword_name(keyword_);
      out += ')';
      break;
    case TokenKind::Int:
    case TokenKind::Duration:
      out += '(';
      out += std::to_string(int_);
      out += ')';
      break;
    case TokenKind::Float:
      out += '(';
      debug::append_float(out, float_);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

std::string LexError::to_string() const {
  switch (kind_) {
    case Kind::UnterminatedString:
      return "unterminated string literal";
    case Kind::InvalidNumber:
      // redacted() has dropped the payload, so the flag selects the bare message instead of one
      // with an empty number.
      if (is_redacted_) return "invalid number literal";
      return "invalid number literal: " + text_;
    case Kind::UnexpectedChar: {
      if (is_redacted_) return "unexpected character";
      std::string out = "unexpected character: ";
      debug::append_quoted_char(out, char_);
      return out;
    }
  }
  return {};
}

std::string LexError::debug_string() const {
  switch (kind_) {
    case Kind::UnterminatedString:
      return "UnterminatedString";
    case Kind::InvalidNumber:
      if (is_redacted_) return "InvalidNumber";
      return "InvalidNumber(" + debug::quoted(text_) + ")";
    case Kind::UnexpectedChar: {
      if (is_redacted_) return "UnexpectedChar";
      std::string out = "UnexpectedChar(";
      debug::append_quoted_char(out, char_);
      out += ')';
      return out;
    }
  }
  return {};
}

std::string render_tokens(std::span<const Token> tokens) {
  std::string out;
  const Token* prev = nullptr;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // Stops at the first Eof, even if more tokens follow it in the span.
    if (t.is_eof()) break;
    if (prev != nullptr) {
      bool space = !no_space_after(prev->kind()) && !no_space_before(t.kind());
      // "1 . 5" must not become the float 1.5: keep the number after the dot apart.
      if (prev->is(TokenKind::Dot) && is_numeric(t) && i >= 2 && is_numeric(tokens[i - 2])) {
        space = true;
      }
      if (space) out += ' ';
    }
    append_token_sql(out, t);
    prev = &t;
  }
  return out;
}

}  // namespace kvoril_sql::token
