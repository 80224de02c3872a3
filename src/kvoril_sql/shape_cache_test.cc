#include "kvoril_sql/shape_cache.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "kvoril_sql/statement.h"

namespace kvoril_sql::parser {
namespace {

// The parse result as tests compare it: the tree's debug form, or the error's.
std::string outcome(const PResult<ast::Statement>& r) {
  return r ? "ok " + r->debug_string() : "error " + r.error().debug_string();
}

void expect_same_as_full_parse(const std::string& sql) {
  SCOPED_TRACE(sql);
  EXPECT_EQ(outcome(parse(sql)), outcome(parse_uncached(sql)));
}

// `sql` with each Int, Float and Str literal replaced by a random one of the same kind.
std::string with_random_literals(const std::string& sql, std::mt19937_64& rng) {
  static const std::vector<std::string> kTexts = {
      "''", "'x'", "'it''s'", "'name-100123'", "'\xc3\xa9t\xc3\xa9'", "'a much longer text value'",
      "'%'", "'1'", "'\x01" "0'"};
  static const std::vector<std::string> kFloats = {"0.0", "1.5", "2.25e10", "1e999", "3.0e-400",
                                                   "0.000001", "123456.75"};
  auto spans = token::tokenize_spans(sql);
  if (!spans) return sql;
  std::string out;
  std::size_t at = 0;
  for (const auto& t : *spans) {
    std::string text;
    if (t.token.is(token::TokenKind::Int)) {
      switch (rng() % 8) {
        case 0: text = "0"; break;
        case 1: text = "9223372036854775807"; break;
        case 2: text = "99999999999999999999"; break;  // out of range: a lexical error
        default: text = std::to_string(rng() % 100000); break;
      }
    } else if (t.token.is(token::TokenKind::Float)) {
      text = kFloats[rng() % kFloats.size()];
    } else if (t.token.is(token::TokenKind::Str)) {
      text = kTexts[rng() % kTexts.size()];
    } else {
      continue;
    }
    out.append(sql, at, t.begin - at);
    out += text;
    at = t.end;
  }
  out.append(sql, at);
  return out;
}

// Random statements of the grammar the cache serves. The structure comes from `s` alone and the
// literal values from `v` alone, so reseeding `s` gives the same shape with other values.
class StatementGen {
 public:
  StatementGen(std::uint64_t shape_seed, std::uint64_t value_seed)
      : shape_seed_(shape_seed), v_(value_seed) {}

  std::string next() {
    s_.seed(shape_seed_);
    depth_ = 0;
    return statement();
  }

 private:
  std::size_t pick(std::size_t n) { return s_() % n; }
  std::string value_of(const std::vector<std::string>& table) { return table[v_() % table.size()]; }

  std::string int_lit() {
    // Markers and their neighbours, and one out of range.
    static const std::vector<std::string> k = {"0",
                                               "1",
                                               "007",
                                               "9223372036854775807",
                                               "99999999999999999999",
                                               "5428526400841711616",
                                               "5428526400841711617"};
    return v_() % 2 ? std::to_string(v_() % 1000) : value_of(k);
  }
  std::string float_lit() {
    static const std::vector<std::string> k = {"0.0",
                                               "0.5",
                                               "1.0",
                                               "0.95",
                                               "1.5",
                                               "2.25e10",
                                               "1e999",
                                               "3.0e-400",
                                               "0.0001",
                                               "123456.75",
                                               "8.98846567431158e307",
                                               "1.7976931348623157e308"};
    return value_of(k);
  }
  std::string str_lit() {
    static const std::string m(1, '\x01');  // the lead byte of a text marker
    static const std::vector<std::string> k = {"''",
                                               "'x'",
                                               "'it''s'",
                                               "'" + m + "0'",
                                               "'" + m + "1'",
                                               "'" + m + "'",
                                               "'" + m + "99999999999'",
                                               "'int'",
                                               "'select'",
                                               "'%'",
                                               "'\xc3\xa9'",
                                               "'model'"};
    return value_of(k);
  }
  std::string lit() {
    // A duration is part of the shape, yet drawn as a value: statements differing only in one
    // must not share a tree.
    static const std::vector<std::string> durations = {"5m", "300s", "10s", "250ms",
                                                       "5428526400841711616ms"};
    switch (pick(4)) {
      case 0:
        return int_lit();
      case 1:
        return float_lit();
      case 2:
        return str_lit();
      default:
        return value_of(durations);
    }
  }
  std::string col() {
    static const std::vector<std::string> c = {"a", "b", "t.a", "u.b", "\"x\"", "A", "name"};
    return c[pick(c.size())];
  }
  std::string list(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += expr();
    }
    return out;
  }

  std::string expr() {
    if (depth_ > 4) return pick(2) ? lit() : col();
    ++depth_;
    std::string out;
    switch (pick(21)) {
      case 0:
      case 1:
      case 2:
        out = lit();
        break;
      case 3:
        out = col();
        break;
      case 4:
        out = (pick(2) ? "-" : "- ") + expr();
        break;
      case 5:
        out = "NOT " + expr();
        break;
      case 6: {
        static const std::vector<std::string> ops = {"+",  "-", "*",  "/",   "=",  "<>", "<",
                                                     "<=", ">", ">=", "AND", "OR", "!="};
        out = expr();
        out += " " + ops[pick(ops.size())] + " ";
        out += expr();
        break;
      }
      case 7:
        out = expr() + (pick(2) ? " IS NULL" : " IS NOT NULL");
        break;
      case 8: {
        out = expr();
        out += pick(2) ? " NOT IN (" : " IN (";
        out += list(1 + pick(4)) + ")";
        break;
      }
      case 9: {
        out = expr();
        out += pick(2) ? " BETWEEN " : " NOT BETWEEN ";
        out += expr();
        out += " AND ";
        out += expr();
        break;
      }
      case 10: {
        out = expr();
        out += pick(2) ? " LIKE " : " ILIKE ";
        out += expr();
        break;
      }
      case 11:
        out = "(" + expr() + ")";
        break;
      case 12: {
        static const std::vector<std::string> f = {"lower", "if",   "coalesce", "abs",
                                                   "now",   "rate", "first"};
        out = f[pick(f.size())] + "(";
        out += list(pick(4)) + ")";
        break;
      }
      case 13: {
        static const std::vector<std::string> ty = {"INT",  "float",     "STRING",
                                                    "bool", "timestamp", "blob"};
        out = "CAST(" + expr();
        out += " AS " + ty[pick(ty.size())] + ")";
        break;
      }
      case 14: {
        out = "percentile(" + col() + ", ";
        out += (pick(2) ? float_lit() : int_lit()) + ")";
        break;
      }
      case 15: {
        static const std::vector<std::string> agg = {"count", "sum", "avg", "min", "max"};
        out = agg[pick(agg.size())];
        const std::size_t form = pick(4);
        out += form == 0 ? "(*)" : form == 1 ? "(DISTINCT " + expr() + ")" : "(" + expr() + ")";
        break;
      }
      case 16:
        out = "approx_count_distinct(" + expr() + ")";
        break;
      case 17: {
        out = "[" + lit();
        out += ", -" + lit() + "]";
        break;
      }
      case 18: {
        out = "{" + (pick(2) ? str_lit() : std::string("k"));
        out += ": " + lit() + "}";
        break;
      }
      case 19:
        out = "?";
        break;
      default:
        out = "TRUE";
        break;
    }
    --depth_;
    return out;
  }

  std::string select() {
    std::string out = pick(5) == 0 ? "SELECT DISTINCT " : "SELECT ";
    const std::size_t items = 1 + pick(3);
    for (std::size_t i = 0; i < items; ++i) {
      if (i) out += ", ";
      out += expr();
      if (pick(4) == 0) out += " AS x";
    }
    if (pick(8) == 0) return out;
    out += " FROM t";
    if (pick(4) == 0) out += " JOIN u ON " + expr();
    if (pick(6) == 0) out += " NEAREST(v, " + list(2) + ")";
    if (pick(2)) out += " WHERE " + expr();
    if (pick(8) == 0) out += " RANK BY RRF(" + int_lit() + ")";
    if (pick(8) == 0) {
      out += " RERANK WITH " + str_lit();
      out += " QUERY " + str_lit();
    }
    if (pick(4) == 0) {
      out += " GROUP BY " + expr();
      if (pick(4) == 0) {
        out += " TOP " + int_lit();
        out += " BY " + expr();
      }
    }
    if (pick(5) == 0) out += " HAVING " + expr();
    if (pick(6) == 0) {
      out += " UNION ALL SELECT " + expr();
      out += " FROM u WHERE " + expr();
    }
    if (pick(3) == 0) out += " ORDER BY " + expr() + (pick(2) ? " DESC" : "");
    if (pick(5) == 0) out += " LIMIT " + (pick(3) ? int_lit() : std::string("?"));
    if (pick(6) == 0) out += " OFFSET " + int_lit();
    if (pick(6) == 0) out += " AFTER (" + list(2) + ")";
    return out;
  }

  std::string statement() {
    switch (pick(4)) {
      case 0:
        return select();
      case 1: {
        const std::size_t cols = 1 + pick(3);
        std::string out = "INSERT INTO w (";
        for (std::size_t i = 0; i < cols; ++i) out += (i ? ", c" : "c") + std::to_string(i);
        out += ") VALUES ";
        const std::size_t rows = 1 + pick(4);
        for (std::size_t r = 0; r < rows; ++r) {
          out += r ? ", (" : "(";
          const std::size_t values = pick(10) == 0 ? cols + 1 : cols;
          for (std::size_t i = 0; i < values; ++i) {
            if (i) out += ", ";
            out += pick(3) ? lit() : expr();
          }
          out += ")";
        }
        const std::size_t conflict = pick(6);
        if (conflict == 0) out += " ON CONFLICT DO NOTHING";
        if (conflict == 1) out += " ON CONFLICT DO UPDATE SET c0 = " + expr();
        return out;
      }
      case 2: {
        std::string out = "UPDATE t SET a = " + expr();
        out += ", b.c = " + expr();
        if (pick(2)) out += " WHERE " + expr();
        return out;
      }
      default:
        return "DELETE FROM t" + (pick(2) ? " WHERE " + expr() : std::string());
    }
  }

  std::uint64_t shape_seed_;
  std::mt19937_64 s_;
  std::mt19937_64 v_;
  std::size_t depth_ = 0;
};

TEST(ShapeCacheTest, EveryAnswerIsTheFullParseWhateverTheLiterals) {
  const std::vector<std::string> statements = {
      "SELECT id, name, score FROM t WHERE id = 12345",
      "select id from t where id >= 10 and id < 20",
      "SELECT a, b * 2.5 AS c FROM db.t x WHERE a = 'k' OR b <> -3 ORDER BY c DESC, a",
      "SELECT a FROM t WHERE a IN (1, 2, 'three', 4.5) AND b NOT BETWEEN 1 AND 9",
      "SELECT a FROM t WHERE name LIKE 'a%' OR name ILIKE '%B' AND c IS NOT NULL",
      "SELECT lower(name), count(*), sum(x + 1) FROM t GROUP BY lower(name) HAVING sum(x) > 10",
      "SELECT t.a, u.b FROM t JOIN u ON t.id = u.id + 1 WHERE u.c = 'x' UNION ALL "
      "SELECT a, b FROM v WHERE b = 2",
      "SELECT a FROM t WHERE a = ? AND b = 5",
      "SELECT a FROM t WHERE ts > now() - 5m AND v = 7",
      "SELECT a FROM t WHERE NOT (a = 1) AND -b < 2 AND c = -(3 * 4)",
      "SELECT a FROM t WHERE if(a > 1, 'x', 'y') = 'x'",
      "SELECT CAST(a AS INT) FROM t WHERE CAST('12' AS INT) = a",
      "SELECT a FROM t ORDER BY a AFTER (5, 'k')",
      "INSERT INTO w (id, name, score) VALUES (1, 'name-100001', 1.5), (2, 'name-100002', 2.5)",
      "INSERT INTO w (id, name) VALUES (1, 'a') ON CONFLICT DO UPDATE SET name = 'b'",
      "INSERT INTO w (id, v) VALUES (1, -2), (3, 4 + 5)",
      "UPDATE t SET a = 'x', b.c = b.c + 1 WHERE id = 42",
      "DELETE FROM t WHERE id = 7 OR name = 'gone'",
      // Literals the parser consumes other than as plain nodes: refused, still answered right.
      "SELECT a FROM t WHERE a = 1 LIMIT 10 OFFSET 2",
      "SELECT [1, 2, 3] FROM t WHERE a = 1",
      "SELECT {'k': 1} FROM t",
      "SELECT percentile(a, 0.5) FROM t WHERE b = 1",
      "SELECT count(DISTINCT a + 1) FROM t",
      "SELECT a FROM t RERANK WITH 'model' QUERY 'q' TOP 3",
      // Shapes that fail to parse whatever the values.
      "SELECT a FROM t WHERE a = 1 1",
      "INSERT INTO w (a, b) VALUES (1)",
  };
  set_shape_cache_check(false);
  clear_shape_cache();
  const ShapeCacheStats before = shape_cache_stats();
  std::mt19937_64 rng(20261229);
  for (const std::string& sql : statements) {
    expect_same_as_full_parse(sql);
    for (int round = 0; round < 12; ++round) expect_same_as_full_parse(with_random_literals(sql, rng));
  }
  const ShapeCacheStats after = shape_cache_stats();
  // The comparison above means something only if most answers came from the cache: every shape
  // above the consumed-literal ones is learnt, every one from there on refused.
  EXPECT_EQ(after.learnt - before.learnt, 18u);
  EXPECT_EQ(after.refused - before.refused, 8u);
  EXPECT_GE(after.hits - before.hits, 18u * 8);
}

// Values chosen to stress the cache: markers and their look-alikes, out-of-range integers,
// percentile fractions on both sides of their bounds, durations equal to a marker.
TEST(ShapeCacheTest, GeneratedStatementsAgreeWithTheFullParse) {
  set_shape_cache_check(false);
  std::uint64_t hits = 0, compared = 0;
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    clear_shape_cache();
    const ShapeCacheStats before = shape_cache_stats();
    StatementGen gen(seed, seed * 7919);
    for (int round = 0; round < 10; ++round) {
      const std::string sql = gen.next();
      ASSERT_EQ(outcome(parse(sql)), outcome(parse_uncached(sql))) << sql;
      ++compared;
    }
    hits += shape_cache_stats().hits - before.hits;
  }
  // Most shapes hold a literal the parser consumes or fail whatever their values; enough must
  // still be answered from the cache for the comparison to test it.
  EXPECT_GT(hits, compared / 10);
}

// A learnt shape is answered from the text itself when the text holds only plain words,
// numbers, quoted texts and list punctuation; anything the tokenizer reads otherwise (exponents,
// durations, doubled quotes, signs, comments, non-ASCII outside a text, out-of-range numbers)
// is left to it. Either way the answer is the full parse's.
TEST(ShapeCacheTest, TextsReadWithoutTokensAnswerAsTheFullParse) {
  struct Case {
    const char* learnt;  // sent twice first, so its shape is learnt
    std::vector<std::pair<std::string, bool>> probes;  // text, read without tokens
  };
  const std::string head = "INSERT INTO w (id, name, score) VALUES ";
  const std::vector<Case> cases = {
      {"INSERT INTO w (id, name, score) VALUES (1, 'a', 1.5), (2, 'b', 2.5)",
       {{head + "(7, 'name-100007', 6.5), (8, '', 0.25)", true},
        {"insert into w (id,name,score) values(9,'x',0.1),(10,'y',123456.789)", true},
        {"INSERT\tINTO w\n(id, name, score) VALUES (0, '\xc3\xa9t\xc3\xa9', "
         "3.14159265358979323846), (9223372036854775807, 'z', 00.50)",
         true},
        {head + "(1, '\x01" "0', 1.5), (2, ',(; -- x', 2.5)", true},
        {head + "(1, 'it''s', 1.5), (2, 'b', 2.5)", false},
        {head + "(1, 'a', 1e3), (2, 'b', 2.5)", false},
        {head + "(1, 'a', 1.5e3), (2, 'b', 2.5)", false},
        {head + "(1, 'a', 1.5), (2, 'b', -2.5)", false},
        {head + "(5s, 'a', 1.5), (2, 'b', 2.5)", false},
        {head + "(1, 'a', 1.5), (2, 'b', 2.5) -- c", false},
        {head + "(99999999999999999999, 'a', 1.5), (2, 'b', 2.5)", false},
        {head + "(1, '\xff', 1.5), (2, 'b', 2.5)", false},
        {head + "(1, 'a', 1.5), (2, 'caf\xc3', 2.5)", false},
        {head + "(1, 'a\x80" "b', 1.5), (2, 'b', 2.5)", false},
        {head + "(1, 'caf\xc3\xa9', 1.5), (2, '\xe2\x82\xac', 2.5)", true},
        // Texts around the length read byte by byte, with a bad or good byte past it.
        {head + "(1, '" + std::string(31, 'a') + "', 1.5), (2, '" + std::string(32, 'b') +
             "', 2.5)",
         true},
        {head + "(1, '" + std::string(33, 'a') + "', 1.5), (2, '" + std::string(200, 'b') +
             "\xc3\xa9', 2.5)",
         true},
        {head + "(1, '" + std::string(40, 'a') + "\xc3', 1.5), (2, 'b', 2.5)", false},
        {head + "(1, '" + std::string(32, 'a') + "\x80', 1.5), (2, 'b', 2.5)", false},
        {head + "(1, 'a', 1.5), (2, '" + std::string(32, 'b'), false},
        {head + "(1, 'a', 1.5), (2, 'b', 2.5)\xc2\xa0", false},
        {head + "(1, 'a', 1.5), (2, 'b', 2.)", false},
        {head + "(1, 'a', 1.5), (2, 'b', 2.5x)", false},
        {head + "(1, 'a', 1.5), (2, 'b', 'unterminated)", false},
        // Another shape: a name, a literal kind, a keyword or a token differs.
        {"INSERT INTO w (id, name, scores) VALUES (1, 'a', 1.5), (2, 'b', 2.5)", false},
        {head + "(1, 'a', 1.5), (2, 'b', 2)", false},
        {head + "(1, 'a', 1.5), (2, 'b', NULL)", false},
        {head + "(1, 'a', 1.5), (2, 'b', 2.5), (3, 'c', 3.5)", false}}},
      {"SELECT id, name FROM db.t WHERE id = 5",
       {{"select id, name from db.t where id = 123", true},
        {"SELECT id, name FROM db.t WHERE id = 5;", false},
        {"SELECT id, name FROM db.t WHERE id = 5.5", false},
        {"SELECT id, name FROM db.t WHERE id = 'k'", false},
        {"SELECT id, name FROM db.t WHERE id = 5 ORDER BY id", false},
        {"SELECT id, name FROM db.t WHERE id = \"5\"", false}}},
      {"UPDATE t SET a = 'x' WHERE id = 1",
       {{"UPDATE t SET a = 'long enough to leave the inline text' WHERE id = 2", true},
        {"UPDATE t SET a = 'y' WHERE id = 3 AND b = 1", false}}},
      {"DELETE FROM t WHERE id = 7", {{"DELETE FROM t WHERE id = 8", true}}},
      // A number and a word apart are two tokens; together, a float or a duration.
      {"SELECT 1 e3, 2 s FROM t",
       {{"SELECT 7 e3, 8 s FROM t", true},
        {"SELECT 7e3, 8 s FROM t", false},
        {"SELECT 7 e3, 8s FROM t", false}}},
      // Statements other than the four are never cached.
      {"CREATE TABLE t (PRIMARY KEY (id))", {{"CREATE TABLE t (PRIMARY KEY (id))", false}}},
  };
  set_shape_cache_check(false);
  for (const Case& c : cases) {
    clear_shape_cache();
    ASSERT_TRUE(parse(c.learnt).has_value()) << c.learnt;
    ASSERT_TRUE(parse(c.learnt).has_value()) << c.learnt;
    for (const auto& [sql, is_read] : c.probes) {
      SCOPED_TRACE(sql);
      const ShapeCacheStats before = shape_cache_stats();
      std::optional<ast::Statement> read = parse_learnt(sql);
      EXPECT_EQ(read.has_value(), is_read);
      EXPECT_EQ(shape_cache_stats().hits - before.hits, is_read ? 1u : 0u);
      if (read) EXPECT_EQ("ok " + read->debug_string(), outcome(parse_uncached(sql)));
      expect_same_as_full_parse(sql);
    }
  }
}

// A text read without tokens is held to the same shape limit as its tokens: a shape of exactly
// the limit is answered from the text, one byte more never is. A long name, a long literal
// list and numbers of every digit count read as the tokenizer reads them.
TEST(ShapeCacheTest, TextsReadWithoutTokensKeepTheShapeLimit) {
  // SELECT <name> FROM t WHERE id = <int> shapes to 27 bytes around the name.
  const std::size_t around_name = 27;
  // INSERT INTO w (a) VALUES, then "(n)" and ", (n)" for the rows after it, then the end: 20, 3,
  // 4 and 1 bytes.
  auto insert = [](std::size_t rows, int first) {
    std::string sql = "INSERT INTO w (a) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) {
      sql += (i ? ", (" : "(") + std::to_string(first + static_cast<int>(i)) + ")";
    }
    return sql;
  };
  static_assert((kShapeCacheMaxShape - 24) % 4 == 0);
  const std::size_t rows_at_limit = (kShapeCacheMaxShape - 24) / 4 + 1;
  struct Case {
    std::string learnt;
    std::string probe;
    bool is_read;
  };
  auto select = [&](std::size_t name_len, const char* id) {
    return "SELECT " + std::string(name_len, 'n') + " FROM t WHERE id = " + id;
  };
  const std::vector<Case> cases = {
      {select(kShapeCacheMaxShape - around_name, "1"),
       select(kShapeCacheMaxShape - around_name, "2"), true},
      {select(kShapeCacheMaxShape - around_name + 1, "1"),
       select(kShapeCacheMaxShape - around_name + 1, "2"), false},
      // The end byte reaches the limit; a row more passes it.
      {insert(rows_at_limit, 1), insert(rows_at_limit, 2), true},
      {insert(rows_at_limit + 1, 1), insert(rows_at_limit + 1, 2), false},
      // A name that alone passes the limit.
      {select(kShapeCacheMaxShape + 100, "1"), select(kShapeCacheMaxShape + 100, "2"), false},
      {select(1, "1"), select(1, "999999999999999999"), true},
      {select(1, "1"), select(1, "000000000000000000123"), true},
      {select(1, "1"), select(1, "9223372036854775807"), true},
      {select(1, "1"), select(1, "9223372036854775808"), false},
  };
  set_shape_cache_check(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe.substr(0, 80));
    clear_shape_cache();
    ASSERT_TRUE(parse(c.learnt).has_value());
    ASSERT_TRUE(parse(c.learnt).has_value());
    std::optional<ast::Statement> read = parse_learnt(c.probe);
    EXPECT_EQ(read.has_value(), c.is_read);
    if (read) EXPECT_EQ("ok " + read->debug_string(), outcome(parse_uncached(c.probe)));
    expect_same_as_full_parse(c.probe);
  }
}

// A decimal read without tokens holds the double the tokenizer's reading gives, bit for bit:
// short ones, those at and past the length read by dividing, and random ones.
TEST(ShapeCacheTest, DecimalsReadWithoutTokensHoldTheTokenizersDouble) {
  std::vector<std::string> texts = {
      "0.0", "0.1", "0.3", "1.5", "2.675", "0.30000000000001", "123456789012.345",
      "999999999999.999", "1.00000000000001", "9.99999999999999", "0.00000000000001",
      "00000000000001.5", "1234567890123.456", "9.007199254740993", "0.000000000000001",
      "179769313486231570000000000000000000000.0", "4.9406564584124654"};
  std::mt19937_64 rng(175);
  for (int i = 0; i < 3000; ++i) {
    const int total = 2 + static_cast<int>(rng() % 16);
    const int point = 1 + static_cast<int>(rng() % (total - 1));
    std::string t;
    for (int d = 0; d < total; ++d) {
      if (d == point) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    texts.push_back(t);
  }
  set_shape_cache_check(false);
  clear_shape_cache();
  ASSERT_TRUE(parse("SELECT a FROM t WHERE b = 1.5").has_value());
  ASSERT_TRUE(parse("SELECT a FROM t WHERE b = 2.5").has_value());
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::optional<ast::Statement> read = parse_learnt("SELECT a FROM t WHERE b = " + text);
    ASSERT_TRUE(read.has_value());
    const auto* select = read->get_if<ast::Select>();
    ASSERT_TRUE(select != nullptr && select->filter);
    const auto* eq = select->filter->get_if<ast::Expr::Binary>();
    ASSERT_NE(eq, nullptr);
    const auto* lit = eq->right->get_if<ast::Expr::Literal>();
    ASSERT_NE(lit, nullptr);
    ASSERT_NE(lit->value.get_float(), nullptr);
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*lit->value.get_float()),
              std::bit_cast<std::uint64_t>(expected));
    EXPECT_EQ("ok " + read->debug_string(),
              outcome(parse_uncached("SELECT a FROM t WHERE b = " + text)));
  }
}

// The longest statement the engine benchmark sends stays cacheable within the budget.
TEST(ShapeCacheTest, AThousandRowInsertIsAnsweredFromTheCache) {
  auto insert = [](int first) {
    std::string sql = "INSERT INTO w (id, name, score) VALUES ";
    for (int id = first; id < first + 1000; ++id) {
      if (id != first) sql += ", ";
      sql += "(" + std::to_string(id) + ", 'name-" + std::to_string(100000 + id) + "', " +
             std::to_string(id % 997) + ".5)";
    }
    return sql;
  };
  set_shape_cache_check(false);
  clear_shape_cache();
  const ShapeCacheStats before = shape_cache_stats();
  for (int i = 0; i < 4; ++i) expect_same_as_full_parse(insert(1 + 1000 * i));
  EXPECT_EQ(shape_cache_stats().learnt - before.learnt, 1u);
  EXPECT_EQ(shape_cache_stats().hits - before.hits, 2u);
}

TEST(ShapeCacheTest, LiteralsTheParserConsumesKeepTheirOwnValues) {
  clear_shape_cache();
  for (int i = 1; i <= 3; ++i) {
    auto r = parse("SELECT a FROM t WHERE b = " + std::to_string(i) + " LIMIT " +
                   std::to_string(10 * i));
    ASSERT_TRUE(r.has_value());
    const auto* s = r->get_if<ast::Select>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->limit, std::optional<std::uint64_t>(10 * i));
  }
  EXPECT_EQ(shape_cache_stats().entries, 1u);
}

// A duration is part of the shape but becomes an Int literal: one that looks like what the
// cache writes while learning must not take a consumed literal's value.
TEST(ShapeCacheTest, DurationsKeepTheirValues) {
  clear_shape_cache();
  const std::string big = "5428526400841711616";  // the first Int marker
  const std::string head = "SELECT a FROM t WHERE d = " + big + "ms LIMIT ";
  for (const std::string& limit : {big, big, std::string("7"), std::string("8")}) {
    expect_same_as_full_parse(head + limit);
  }
}

TEST(ShapeCacheTest, KeywordCaseSharesAShapeButNamesDoNot) {
  clear_shape_cache();
  const ShapeCacheStats before = shape_cache_stats();
  expect_same_as_full_parse("SELECT a FROM t WHERE a = 1");
  expect_same_as_full_parse("select a from t where a = 2");
  expect_same_as_full_parse("SELECT a FROM t WHERE a = 3");
  expect_same_as_full_parse("SELECT A FROM t WHERE a = 4");
  expect_same_as_full_parse("SELECT a FROM T WHERE a = 5");
  expect_same_as_full_parse("SELECT a FROM t WHERE a = 6.5");
  EXPECT_EQ(shape_cache_stats().hits - before.hits, 1u);
  EXPECT_EQ(shape_cache_stats().entries, 4u);
}

TEST(ShapeCacheTest, StaysWithinItsBounds) {
  clear_shape_cache();
  for (std::size_t i = 0; i < kShapeCacheEntries + 40; ++i) {
    const std::string sql = "SELECT c" + std::to_string(i) + " FROM t WHERE a = 1";
    ASSERT_TRUE(parse(sql).has_value());
    ASSERT_TRUE(parse(sql).has_value());
  }
  EXPECT_EQ(shape_cache_stats().entries, kShapeCacheEntries);
  // The oldest shapes went first: the newest still answer from the cache.
  const ShapeCacheStats before = shape_cache_stats();
  expect_same_as_full_parse("SELECT c" + std::to_string(kShapeCacheEntries + 39) +
                            " FROM t WHERE a = 2");
  EXPECT_EQ(shape_cache_stats().hits, before.hits + 1);

  // A shape longer than the longest cached is parsed in full every time.
  std::string big = "INSERT INTO w (a, b) VALUES ";
  for (int i = 0; big.size() < 2 * kShapeCacheMaxShape * 3; ++i) {
    big += (i ? ", (" : "(") + std::to_string(i) + ", 'v')";
  }
  const ShapeCacheStats at = shape_cache_stats();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(parse(big).has_value());
  EXPECT_EQ(shape_cache_stats().learnt, at.learnt);
  EXPECT_EQ(shape_cache_stats().hits, at.hits);
}

TEST(ShapeCacheTest, CheckModeComparesEveryHit) {
  set_shape_cache_check(true);
  clear_shape_cache();
  const ShapeCacheStats before = shape_cache_stats();
  for (int i = 0; i < 4; ++i) {
    expect_same_as_full_parse("UPDATE t SET a = " + std::to_string(i) + " WHERE k = 'x" +
                              std::to_string(i) + "'");
  }
  EXPECT_EQ(shape_cache_stats().hits - before.hits, 2u);
  set_shape_cache_check(false);
}

}  // namespace
}  // namespace kvoril_sql::parser
