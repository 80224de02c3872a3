/*
 * Tests the tokenizer, the Token value type and the renderer through the public header. Most tests
 * run tables of SQL text against expected debug strings, which lex() produces, so those cases
 * depend on the debug format as well as on the scanner. Other tests compare two routes to one
 * result: float literals against from_chars, borrowing against owning tokenization, and random
 * token runs against their rendered and re-read form. The random tests use fixed seeds, which
 * makes a failure repeatable.
 */
#include "kvoril_sql/token.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kvoril_sql::token {
namespace {

// Debug forms of all tokens before Eof, joined by blanks; or "error: <text>".
std::string lex(std::string_view sql) {
  // The two expectations hold the end-of-input rule for each case that passes through here: the
  // vector is never empty and its last token is an Eof. The loop then skips that last token and
  // checks that no Eof occurs earlier.
  auto toks = tokenize(sql);
  if (!toks) return "error: " + toks.error().to_string();
  EXPECT_FALSE(toks->empty());
  EXPECT_TRUE(toks->back().is_eof());
  std::string out;
  for (std::size_t i = 0; i + 1 < toks->size(); ++i) {
    EXPECT_FALSE((*toks)[i].is_eof());
    if (!out.empty()) out += ' ';
    out += (*toks)[i].debug_string();
  }
  return out;
}

struct LexCase {
  const char* sql;
  const char* tokens;
};

TEST(SqlTokenizer, TokensOfSqlText) {
  // A unit makes a Duration only when it is lower case and ends the word: 1w is 7 * 24 * 3600 *
  // 1000 = 604800000, but 10S is Int and Ident, and 5min is Int followed by the keyword Min. A dot
  // or an e with no digits after it is not part of the number, so "1." is Int and Dot. Exponents
  // out of range are no error: 1e400 gives infinity and 1e-400 gives zero.
  const LexCase cases[] = {
      {"", ""},
      {"   \t\n -- only a comment", ""},
      {"select SeLeCt SELECT", "Keyword(Select) Keyword(Select) Keyword(Select)"},
      {"selects select_1 transactions transaction",
       "Ident(\"selects\") Ident(\"select_1\") Ident(\"transactions\") Keyword(Transaction)"},
      {"\"select\" \"Mixed Case\" \"\"", "Ident(\"select\") Ident(\"Mixed Case\") Ident(\"\")"},
      {"\"a\"\"b\" \"\"\"\"", "Ident(\"a\\\"b\") Ident(\"\\\"\")"},
      {"Straße 日付 _x", "Ident(\"Straße\") Ident(\"日付\") Ident(\"_x\")"},
      {"'it''s' '' 'a\\b'", "Str(\"it's\") Str(\"\") Str(\"a\\\\b\")"},
      {"'line\nbreak'", "Str(\"line\\nbreak\")"},
      {"5m 2h 10ms 1w 3s 4d", "Duration(300000) Duration(7200000) Duration(10) "
                              "Duration(604800000) Duration(3000) Duration(345600000)"},
      {"7days 10S 5min 3x", "Int(7) Ident(\"days\") Int(10) Ident(\"S\") Int(5) Keyword(Min) "
                            "Int(3) Ident(\"x\")"},
      {"9223372036854775807 007", "Int(9223372036854775807) Int(7)"},
      {"1e5 2E+3 1.5 0.25e-2", "Float(100000.0) Float(2000.0) Float(1.5) Float(0.0025)"},
      {"1e 1. 1.5.3", "Int(1) Ident(\"e\") Int(1) Dot Float(1.5) Dot Int(3)"},
      {"1e400 1e-400", "Float(inf) Float(0.0)"},
      {"1.5s", "Float(1.5) Ident(\"s\")"},
      {"-5", "Minus Int(5)"},
      {"a<>b a!=b", "Ident(\"a\") NotEq Ident(\"b\") Ident(\"a\") NotEq Ident(\"b\")"},
      {"< <= > >= = <>", "Lt LtEq Gt GtEq Eq NotEq"},
      {", . ( ) [ ] { } : * + - / ; ?",
       "Comma Dot LParen RParen LBracket RBracket LBrace RBrace Colon Star Plus Minus Slash "
       "Semicolon Question"},
      {"a -- comment\nb", "Ident(\"a\") Ident(\"b\")"},
      {"a/b", "Ident(\"a\") Slash Ident(\"b\")"},
      {"x\xC2\xA0y", "Ident(\"x\") Ident(\"y\")"},  // no-break space is whitespace
      {"db.t.col", "Ident(\"db\") Dot Ident(\"t\") Dot Ident(\"col\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.sql), c.tokens) << c.sql;
}

TEST(SqlTokenizer, SpansCoverEachTokenSource) {
  // The text holds a doubled quote, a quoted identifier and a comment, the places where source
  // range and token text differ or a gap must be skipped.
  const std::string_view sql = "SET (nodes = 'o''b', \"Q x\" = 1.5) -- note\n;";
  auto tokens = tokenize_spans(sql);
  ASSERT_TRUE(tokens.has_value());
  std::vector<std::string_view> pieces;
  // Cuts each range back out of the source. The final empty piece is the Eof, whose begin and end
  // both lie at the end of the text.
  for (const auto& t : *tokens) pieces.push_back(sql.substr(t.begin, t.end - t.begin));
  const std::vector<std::string_view> want = {"SET", "(",   "nodes", "=", "'o''b'", ",",
                                              "\"Q x\"", "=", "1.5",   ")", ";",      ""};
  EXPECT_EQ(pieces, want);
  // The range of this token covers the quotes and the doubled quote, 'o''b', while its text is the
  // unescaped o'b.
  EXPECT_EQ((*tokens)[4].token.text(), "o'b");
}

// Float literals are read to the same double as from_chars reads them, whatever their length.
TEST(SqlTokenizer, DecimalsReadToTheNearestDouble) {
  std::mt19937_64 rng(7);
  auto digits = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + rng() % 10);
    return out;
  };
  // An ASSERT inside the lambda returns only from the lambda, so the loops below go on to the next
  // literal after a failure.
  auto expect_from_chars = [](const std::string& lit) {
    double want = 0;
    ASSERT_EQ(std::from_chars(lit.data(), lit.data() + lit.size(), want).ec, std::errc());
    auto toks = tokenize(lit);
    ASSERT_TRUE(toks.has_value()) << lit;
    ASSERT_TRUE((*toks)[0].is(TokenKind::Float)) << lit;
    // Compares bit patterns, which shows a difference in the last bit of the mantissa and also
    // tells 0.0 from -0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>((*toks)[0].float_value()),
              std::bit_cast<std::uint64_t>(want))
        << lit;
  };
  for (int i = 0; i < 20000; ++i) {
    // One to 18 digits before the point and one to 24 after it, so many literals carry more digits
    // than a double can hold.
    std::string lit = digits(1 + static_cast<int>(rng() % 18)) + "." +
                      digits(1 + static_cast<int>(rng() % 24));
    // A quarter of the literals swap their integer part for leading zeros: 12.345 becomes
    // 0.000345.
    if (rng() % 4 == 0) lit = "0.000" + lit.substr(lit.find('.') + 1);
    expect_from_chars(lit);
  }
  // Either side of the digit and decimal limits of the exact division, and integers that are
  // ties between two doubles, with the point at every place.
  for (const char* mantissa : {"1", "5", "999999999999999", "100000000000000", "123456789012345",
                               "1000000000000001", "9007199254740993", "4503599627370497"}) {
    const std::string m(mantissa);
    // d is the number of decimals. With m = "5", d = 0 gives "5.", d = 1 gives "0.5" and d = 3
    // pads with two zeros to "0.005". For 9007199254740993, which is 2^53 + 1, d = 0 is the exact
    // midpoint between two doubles.
    for (std::size_t d = 0; d <= 25; ++d) {
      std::string lit = d < m.size() ? m.substr(0, m.size() - d) + "." + m.substr(m.size() - d)
                                     : "0." + std::string(d - m.size(), '0') + m;
      // Without a digit after the point, the tokenizer would read Int and Dot instead of a Float.
      if (lit.back() == '.') lit += '0';
      expect_from_chars(lit);
      // Zeros on the outside leave the value alone but lengthen the literal, so they must not
      // change the result.
      expect_from_chars("00" + lit + "000");
    }
  }
}

TEST(SqlTokenizer, LexicalErrors) {
  // In "a"" and 'it'' the last two quotes form one escaped quote, which leaves the literal open.
  // 9223372036854775808 is one above the largest int64, while 9999999999999999w has digits that
  // fit and overflows only when multiplied by the milliseconds of a week. A 0xFF byte is reported
  // as U+FFFD even inside a string. The Arabic-Indic digit can't start a token, though it may
  // continue a word.
  const LexCase cases[] = {
      {"'abc", "error: unterminated string literal"},
      {"\"abc", "error: unterminated string literal"},
      {"\"a\"\"", "error: unterminated string literal"},
      {"'it''", "error: unterminated string literal"},
      {"9223372036854775808", "error: invalid number literal: 9223372036854775808"},
      {"9999999999999999w", "error: invalid number literal: 9999999999999999w"},
      {"a ! b", "error: unexpected character: '!'"},
      {"5 % 2", "error: unexpected character: '%'"},
      {"a\xE2\x80\x8B b", "error: unexpected character: '\\u{200b}'"},
      {"x = '\xFF'", "error: unexpected character: '\xEF\xBF\xBD'"},
      {"x\xFF", "error: unexpected character: '\xEF\xBF\xBD'"},
      {"`x`", "error: unexpected character: '`'"},
      {"a \\ b", "error: unexpected character: '\\\\'"},
      {"\x01", "error: unexpected character: '\\u{1}'"},
      {"\xD9\xA1", "error: unexpected character: '\xD9\xA1'"},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.sql), c.tokens) << c.sql;
}

TEST(SqlTokenizer, ErrorDebugForms) {
  EXPECT_EQ(LexError::unterminated_string().debug_string(), "UnterminatedString");
  EXPECT_EQ(LexError::invalid_number("1x").debug_string(), "InvalidNumber(\"1x\")");
  EXPECT_EQ(LexError::unexpected_char(U'\'').debug_string(), "UnexpectedChar('\\'')");
  EXPECT_EQ(LexError::unexpected_char(U'"').to_string(), "unexpected character: '\"'");
}

TEST(SqlTokenizer, WordEndFollowsUnicodeClasses) {
  // Results are byte offsets, not character counts: in the third case a, the two-byte digit and z
  // add up to 4. Starting on the blank at 3 returns 3 itself.
  EXPECT_EQ(lex_word_end("abc def", 0), 3u);
  EXPECT_EQ(lex_word_end("abc def", 3), 3u);
  EXPECT_EQ(lex_word_end("a\xD9\xA1z", 0), 4u);         // Nd continues a word
  EXPECT_EQ(lex_word_end("a\xE2\x85\xA0", 0), 4u);      // Nl (Roman numeral one)
  EXPECT_EQ(lex_word_end("a\xC2\xB2", 0), 3u);          // No (superscript two)
  EXPECT_EQ(lex_word_end("a\xE2\x80\x8B", 0), 1u);      // zero-width space ends it
  EXPECT_EQ(lex_word_end("ab\xFF", 0), 2u);             // invalid UTF-8 ends it
}

TEST(SqlTokenDisplay, DebugForms) {
  EXPECT_EQ(Token::keyword(Keyword::Ooo).debug_string(), "Keyword(Ooo)");
  EXPECT_EQ(Token::keyword(Keyword::For).debug_string(), "Keyword(For)");
  EXPECT_EQ(Token::integer(-42).debug_string(), "Int(-42)");
  EXPECT_EQ(Token::floating(0.5).debug_string(), "Float(0.5)");
  EXPECT_EQ(Token::floating(2.0).debug_string(), "Float(2.0)");
  // The exponent form starts at 1e16 and at 1e-5; 0.0001 and 123456789012345.6 still print in
  // full. A whole value below that limit keeps its ".0", which tells Float(2.0) from Int(2).
  EXPECT_EQ(Token::floating(1e16).debug_string(), "Float(1e16)");
  EXPECT_EQ(Token::floating(1.5e16).debug_string(), "Float(1.5e16)");
  EXPECT_EQ(Token::floating(1e-5).debug_string(), "Float(1e-5)");
  EXPECT_EQ(Token::floating(0.0001).debug_string(), "Float(0.0001)");
  EXPECT_EQ(Token::floating(123456789012345.6).debug_string(), "Float(123456789012345.6)");
  EXPECT_EQ(Token::floating(0.1 + 0.2).debug_string(), "Float(0.30000000000000004)");
  EXPECT_EQ(Token::str("say \"hi\"\t\\").debug_string(), "Str(\"say \\\"hi\\\"\\t\\\\\")");
  // The explicit length is needed, since a plain C string would end at the NUL and lose the b.
  EXPECT_EQ(Token::ident(std::string("a\0b", 3)).debug_string(), "Ident(\"a\\0b\")");
  EXPECT_EQ(Token::ident("\x1b").debug_string(), "Ident(\"\\u{1b}\")");
  EXPECT_EQ(Token::punct(TokenKind::GtEq).debug_string(), "GtEq");
  EXPECT_EQ(Token().debug_string(), "Eof");
  EXPECT_EQ(keyword_name(Keyword::Gssapi), "Gssapi");
  EXPECT_EQ(keyword_name(Keyword::Timeseries), "Timeseries");
}

TEST(SqlTokenizer, EveryReservedWordInAnyCase) {
  for (int i = 0; i < kKeywordCount; ++i) {
    auto k = static_cast<Keyword>(i);
    std::string name(keyword_name(k));
    std::string upper = name;
    std::string lower = name;
    // toupper and tolower are undefined for negative values, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& w : {name, upper, lower}) {
      auto toks = tokenize(w);
      ASSERT_TRUE(toks) << w;
      EXPECT_EQ((*toks)[0], Token::keyword(k)) << w;
    }
    // A longer word that merely begins with a keyword stays an identifier and keeps its case, and
    // quotes turn even an exact keyword into an identifier.
    EXPECT_EQ((*tokenize(lower + "_x"))[0], Token::ident(lower + "_x"));
    EXPECT_EQ((*tokenize("\"" + lower + "\""))[0], Token::ident(lower));
  }
}

TEST(SqlTokenizer, LongTextsSurviveCopiesAndMoves) {
  // 300 and 50 bytes are above the eight-byte inline limit and live on the heap, while 'short' is
  // stored in the token. The steps below thus cross both kinds of storage.
  std::string long_name(300, 'n');
  auto toks = tokenize("\"" + long_name + "\" 'short' '" + std::string(50, 'q') + "'");
  ASSERT_TRUE(toks);
  std::vector<Token> copy = *toks;
  EXPECT_EQ(copy, *toks);
  // Different addresses show that the copy has its own block, so destroying one vector can't
  // invalidate the other.
  EXPECT_NE(copy[0].text().data(), (*toks)[0].text().data());
  Token moved = std::move(copy[0]);
  // A moved-from token becomes an Eof with no text, so its destructor has nothing to free.
  EXPECT_TRUE(copy[0].is_eof());
  EXPECT_EQ(moved.text(), long_name);
  copy[0] = copy[2];  // long text assigned over an Eof
  EXPECT_EQ(copy[0].text(), std::string(50, 'q'));
  copy[2] = copy[1];  // short text assigned over a long one
  EXPECT_EQ(copy[2].text(), "short");
  EXPECT_EQ(moved.take_text(), long_name);
  EXPECT_EQ(moved.text(), "");
}

TEST(SqlTokenizer, BorrowingTokensMatchOwnedOnesAndPointIntoTheText) {
  const std::string sql =
      "SELECT customer_name, \"Quoted Name\", \"a\"\"b\" FROM orders_2024 WHERE note = "
      "'a long string literal' OR note = 'it''s' OR Straße = 'x' OR \"\" = ''";
  auto owned = tokenize(sql);
  std::vector<Token> before;
  auto borrowed = tokenize_borrowing(sql, &before);
  ASSERT_TRUE(owned && borrowed);
  ASSERT_EQ(*borrowed, *owned);
  const char* lo = sql.data();
  const char* hi = sql.data() + sql.size();
  // Tells whether a token's text begins within the statement's own bytes, which separates a
  // borrowed text from an owned one.
  auto inside = [&](const Token& t) { return t.text().data() >= lo && t.text().data() < hi; };
  for (std::size_t i = 0; i < borrowed->size(); ++i) {
    const Token& t = (*borrowed)[i];
    if (!t.is(TokenKind::Ident) && !t.is(TokenKind::Str)) continue;
    // Only a text with a doubled quote differs from its slice of the statement.
    const bool unescaped = t.text() == "a\"b" || t.text() == "it's";
    // An empty text has no bytes to locate, so its address proves nothing either way.
    if (!t.text().empty()) {
      EXPECT_EQ(inside(t), !unescaped) << t.debug_string();
      EXPECT_FALSE(inside((*owned)[i])) << t.debug_string();
    }
  }
  // Copies and moves of a borrowed token keep reading the same bytes; take_text owns them.
  const Token& name = (*borrowed)[1];
  ASSERT_EQ(name.text(), "customer_name");
  Token copy = name;
  EXPECT_EQ(copy.text().data(), name.text().data());
  Token moved = std::move(copy);
  EXPECT_TRUE(copy.is_eof());
  EXPECT_EQ(moved, name);
  copy = moved;
  // Taking the text clears only this token; the borrowed bytes aren't freed, and moved still reads
  // them below.
  EXPECT_EQ(copy.take_text(), "customer_name");
  EXPECT_EQ(copy.text(), "");
  EXPECT_EQ(moved.text(), "customer_name");

  // On an error, the tokens read ahead of it are the same either way.
  const std::string bad = "SELECT long_identifier, 'text' FROM t WHERE x = 1 % 2";
  std::vector<Token> owned_before;
  std::vector<Token> borrowed_before;
  auto e1 = tokenize(bad, &owned_before);
  auto e2 = tokenize_borrowing(bad, &borrowed_before);
  ASSERT_FALSE(e1.has_value());
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e1.error(), e2.error());
  EXPECT_EQ(borrowed_before, owned_before);
  // SELECT, long_identifier, the comma, 'text', FROM, t, WHERE, x, = and 1 make ten. The scan
  // stops at %, and no Eof is added to the tokens read ahead of it.
  EXPECT_EQ(borrowed_before.size(), 10u);
}

TEST(SqlTokenDisplay, Equality) {
  // Equality looks at the exact bytes and at the kind, so case matters in an identifier, and 5 as
  // an integer differs from 5 as a duration.
  EXPECT_NE(Token::ident("Foo"), Token::ident("foo"));
  EXPECT_NE(Token::ident("x"), Token::str("x"));
  EXPECT_NE(Token::integer(5), Token::duration(5));
  // Floats follow IEEE comparison: the two zeros are equal and a NaN differs from itself. A test
  // that compares tokens must therefore avoid NaN.
  EXPECT_EQ(Token::floating(0.0), Token::floating(-0.0));
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(Token::floating(nan), Token::floating(nan));
  auto a = tokenize("select");
  auto b = tokenize("SELECT");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(SqlRenderTokens, RendersCanonicalText) {
  // The second field holds rendered SQL here, not debug forms. The blank in "- - a" matters,
  // because two adjacent minus signs would begin a comment.
  const LexCase cases[] = {
      {"select a,b from t where x<>'o''k'", "SELECT a, b FROM t WHERE x != 'o''k'"},
      {"f(x)", "f (x)"},
      {"a.b,c", "a.b, c"},
      {"5m 1.5 2.0 1e16 1e400", "300000ms 1.5 2.0 1e16 1e999"},
      {"\"select\" \"a b\" \"9x\" \"Straße\" x_1", "\"select\" \"a b\" \"9x\" \"Straße\" x_1"},
      {"[1, {a: 2}] ;", "[1, {a: 2}];"},
      {"a<=b>=c<d>e=f", "a <= b >= c < d > e = f"},
      {"- -a", "- - a"},
      {"1 . 5", "1. 5"},
      {"x = ? + -3", "x = ? + - 3"},
  };
  for (const auto& c : cases) {
    auto toks = tokenize(c.sql);
    ASSERT_TRUE(toks) << c.sql;
    EXPECT_EQ(render_tokens(*toks), c.tokens) << c.sql;
  }
  // The Eof in the middle must end the output, so b doesn't appear.
  std::vector<Token> prefix = {Token::ident("a"), Token(), Token::ident("b")};
  EXPECT_EQ(render_tokens(prefix), "a");
}

// A random token the tokenizer could have produced.
Token random_token(std::mt19937_64& rng) {
  // Picked to strain quoting and spacing: reserved words in either case, an empty name, a leading
  // digit, inner quotes, and e5 and ms, which would merge with a number written directly before
  // them.
  static const char* const kWords[] = {"a", "Abc", "select", "FROM", "x_1", "_", "Straße",
                                       "日付", "", "two words", "9lives", "e5", "ms", "it's",
                                       "say \"hi\"", "\""};
  static const char* const kStrings[] = {"", "o'k", "''", "a\\b", "\n", "--not a comment",
                                         "\"q\"", "日本"};
  // Both bounds are inclusive, so this draws ordinals 0 to 26, Ident to Question. Eof is 27 and is
  // left out because it would cut the rendering short.
  std::uniform_int_distribution<int> kind(0, 27 - 1);
  switch (static_cast<TokenKind>(kind(rng))) {
    case TokenKind::Ident:
      return Token::ident(kWords[rng() % std::size(kWords)]);
    case TokenKind::Keyword:
      return Token::keyword(static_cast<Keyword>(rng() % kKeywordCount));
    case TokenKind::Int:
      // The random shift spreads the values over all magnitudes, and the mask clears the sign bit.
      // The tokenizer reads a minus sign as a token of its own, so a negative number could not
      // come back as one token.
      return Token::integer(static_cast<std::int64_t>(rng() >> (rng() % 64)) & INT64_MAX);
    case TokenKind::Duration:
      return Token::duration(static_cast<std::int64_t>(rng() >> (rng() % 64)) & INT64_MAX);
    case TokenKind::Float: {
      switch (rng() % 4) {
        case 0: return Token::floating(std::numeric_limits<double>::infinity());
        // Dividing by 8 is exact and gives short decimals such as 0.125.
        case 1: return Token::floating(static_cast<double>(rng() % 1000) / 8);
        // Very small values, at most 99999 / 2^40 or about 9.1e-8, which print in exponent form.
        case 2: return Token::floating(std::ldexp(static_cast<double>(rng() % 100000), -40));
        default: {
          double d;
          // The mask clears the sign and the lowest exponent bit. The exponent can then never be
          // all ones, which rules out infinity and NaN.
          std::uint64_t bits = rng() & 0x7FEF'FFFF'FFFF'FFFFull;  // finite, non-negative
          std::memcpy(&d, &bits, sizeof d);
          return Token::floating(d);
        }
      }
    }
    case TokenKind::Str:
      return Token::str(kStrings[rng() % std::size(kStrings)]);
    default:
      // Draws again and maps onto 6 to 26, Comma to Question. Since 27 draws fall on 21 kinds,
      // those from Comma to RBracket come up twice as often.
      return Token::punct(static_cast<TokenKind>(kind(rng) % 21 + 6));
  }
}

TEST(SqlRenderTokens, RoundTripsRandomTokenRuns) {
  std::mt19937_64 rng(20261216);
  // Each run has 1 to 12 tokens, enough for many neighbouring pairs to meet, which is where a
  // missing blank would merge two tokens.
  for (int run = 0; run < 3000; ++run) {
    std::vector<Token> toks;
    int n = static_cast<int>(rng() % 12) + 1;
    for (int i = 0; i < n; ++i) toks.push_back(random_token(rng));
    std::string text = render_tokens(toks);
    auto back = tokenize(text);
    ASSERT_TRUE(back) << text << " -> " << back.error().to_string();
    // The tokenizer ends its result with an Eof that the random run lacks, so one is added before
    // sizes and elements are compared.
    toks.push_back(Token());
    ASSERT_EQ(back->size(), toks.size()) << text;
    for (std::size_t i = 0; i < toks.size(); ++i) {
      ASSERT_EQ((*back)[i], toks[i]) << text << " at " << i << ": "
                                     << (*back)[i].debug_string() << " vs "
                                     << toks[i].debug_string();
    }
  }
}

}  // namespace
}  // namespace kvoril_sql::token
