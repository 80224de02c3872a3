/*
 * Checks highlighting end to end, from a query on a small real index to the tagged text.
 * HighlightIndex opens an index in a temporary directory and commits one row, and its
 * highlighter() then builds a Highlighter for a column and some words. The rows to highlight are
 * not put in the index: the tests hand them straight to snippet_doc or snippet, so the index
 * matters for the terms it holds and the columns it declares. The last test calls the free
 * escaping functions and needs no index.
 */
#include "kvoril_fts/index/highlighter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/test_temp_dir.h"
#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/index/search_index_test_support.h"
#include "kvoril_fts/query/search_query.h"

namespace kvoril_fts::index {
namespace {

using kvoril_types::value::Array;
using testing::key_bytes;

// body (standard text), code (2-gram text), price (long).
class HighlightIndex {
 public:
  // Checks here are EXPECT, not ASSERT, because a fatal assertion returns from its function and
  // cannot be used in a constructor. The commit has to come before highlighter() is called, since
  // a highlighter works from the searcher current at that moment.
  HighlightIndex() {
    std::vector<std::string> columns{"body", "code", "price"};
    std::vector<std::pair<std::string, std::string>> options{{"code.analyzer", "ngram(2,2)"},
                                                             {"price.type", "long"}};
    auto config = SearchIndexConfig::from_declaration(columns, options);
    EXPECT_TRUE(config.has_value()) << config.error().to_string();
    auto opened = SearchIndex::open(tmp_.path, *config, 16'777'216, OpenOptions{.num_cpus = 1});
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    index_.emplace(std::move(*opened));
    // The generator weighs only terms the index holds.
    put("1", Document::from_fields(
                 {{"body", Value::from_string("fox")}, {"code", Value::from_string("abcd")}}));
    auto committed = index_->commit();
    EXPECT_TRUE(committed.has_value());
  }
  void put(const std::string& key, const Document& row) {
    // The stamp is raised before use, so the first put carries 1 and a later put carries a higher
    // stamp than an earlier one.
    auto put = index_->put(key_bytes(key), row, Hlc{++stamp_, 0});
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
  }
  // Queries and highlights the same column. A test that needs the two to differ goes through
  // index() instead.
  Highlighter highlighter(const std::string& column, const std::string& words,
                          const HighlightOpts& options) {
    auto h = index_->highlighter(query::Match{column, words}, column, options);
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return std::move(*h);
  }
  SearchIndex& index() { return *index_; }

 private:
  // Declared before index_, so it is destroyed after it: the directory object outlives the index
  // opened in its path.
  base::testing::TempDir tmp_;
  std::optional<SearchIndex> index_;
  std::uint64_t stamp_ = 0;
};

// The parameters are not in the order of the struct: max_chars comes first here but third in
// HighlightOpts, so the return statement puts the tags in front.
HighlightOpts opts(std::size_t max_chars, std::string pre, std::string post, std::size_t no_match,
                   std::size_t fragments) {
  return {std::move(pre), std::move(post), max_chars, no_match, fragments};
}

// With no texts this gives an empty Array, which the cases keep apart from the empty String a
// single-fragment highlighter returns.
Value strings(std::vector<std::string> texts) {
  Array out;
  for (auto& t : texts) out.push_back(Value::from_string(std::move(t)));
  return Value::from_array(std::move(out));
}

Document body(std::string text) {
  return Document::from_fields({{"body", Value::from_string(std::move(text))}});
}

TEST(Highlighter, RendersEachOptionShape) {
  HighlightIndex f;
  // With a 10-byte window, the 7 bytes beside a 3-byte match are split as 3 before and 4 after.
  // The match at 25 thus gets bytes 22 to 32, "aa fox bbb". At the ends of the text the window is
  // cut and not shifted: the match at 0 gets bytes 0 to 7.
  const std::string spread =
      "fox aaaaaaaaaaaaaaaaaaaa fox bbbbbbbbbbbbbbbbbbbb fox";  // matches at 0, 25 and 50
  // In the case that asks for 3 bytes, the minimum of 8 gives the match at 5 the window 3 to 11.
  // Both ends fall inside a two-byte character, and the expected text shows them moved outwards,
  // to 2 and 12. In the n-gram case, "ab" covers bytes 0 to 2 and "cd" bytes 2 to 4, so the ranges
  // meet without overlapping.
  const struct {
    const char* what;
    std::string column;
    std::string words;
    HighlightOpts options;
    Document row;
    Value expected;
  } cases[] = {
      {"default tags",
       "body",
       "fox",
       {},
       body("The quick brown fox"),
       Value::from_string("The quick brown <b>fox</b>")},
      {"custom tags; a literal tag in the text stays escaped", "body", "fox",
       opts(150, "[", "]", 0, 1), body("a <b> fox"), Value::from_string("a &lt;b&gt; [fox]")},
      {"custom tags", "body", "fox", opts(150, "[", "]", 0, 1), body("The quick brown fox"),
       Value::from_string("The quick brown [fox]")},
      {"no match, nothing by default",
       "body",
       "fox",
       {},
       body("Tom & Jerry"),
       Value::from_string("")},
      {"no match, first five characters escaped", "body", "fox", opts(150, "<b>", "</b>", 5, 1),
       body("Tom & Jerry"), Value::from_string("Tom &amp;")},
      {"quotes, one fragment",
       "body",
       "fox",
       {},
       body("say \"fox\" isn't"),
       Value::from_string("say &quot;<b>fox</b>&quot; isn&#x27;t")},
      {"quotes, three fragments", "body", "fox", opts(150, "<b>", "</b>", 0, 3),
       body("say \"fox\" isn't"), strings({"say &quot;<b>fox</b>&quot; isn&#x27;t"})},
      {"strings of an array joined by blanks",
       "body",
       "fox",
       {},
       Document::from_fields({{"body", Value::from_array({Value::from_string("quick fox"),
                                                          Value::from_string("lazy dog")})}}),
       Value::from_string("quick <b>fox</b> lazy dog")},
      {"missing column", "body", "fox", opts(150, "<b>", "</b>", 3, 1),
       Document::from_fields({{"other", Value::from_string("fox")}}), Value::from_string("")},
      {"three distant matches give three windows in text order", "body", "fox",
       opts(10, "<b>", "</b>", 0, 3), body(spread),
       strings({"<b>fox</b> aaa", "aa <b>fox</b> bbb", "bb <b>fox</b>"})},
      {"equal counts keep the earlier groups", "body", "fox", opts(10, "<b>", "</b>", 0, 2),
       body(spread), strings({"<b>fox</b> aaa", "aa <b>fox</b> bbb"})},
      {"the group with more matches wins", "body", "fox", opts(10, "<b>", "</b>", 0, 2),
       body(spread + " fox"), strings({"<b>fox</b> aaa", " <b>fox</b> <b>fox</b>"})},
      {"matches in one place give one fragment", "body", "fox", opts(150, "<b>", "</b>", 0, 3),
       body("the fox and a fox"), strings({"the <b>fox</b> and a <b>fox</b>"})},
      {"no match with no fallback is an empty array", "body", "fox", opts(150, "<b>", "</b>", 0, 3),
       body("Tom & Jerry"), strings({})},
      {"no match falls back to a one-element array", "body", "fox", opts(150, "<b>", "</b>", 5, 3),
       body("Tom & Jerry"), strings({"Tom &amp;"})},
      {"windows of at least 8 bytes never split a character", "body", "fox",
       opts(3, "<b>", "</b>", 0, 2), body("\xC3\xA9\xC3\xA9 fox  \xC3\xA9\xC3\xA9"),
       strings({"\xC3\xA9 <b>fox</b>  \xC3\xA9"})},
      {"touching n-gram ranges share one tag pair", "code", "ab cd", opts(150, "<b>", "</b>", 0, 2),
       Document::from_fields({{"code", Value::from_string("abcd")}}), strings({"<b>abcd</b>"})},
      {"custom tags in several fragments", "body", "fox", opts(150, "[", "]", 0, 2),
       body("a & fox"), strings({"a &amp; [fox]"})},
      {"a pre tag holding the default post tag goes in as given", "body", "fox",
       opts(150, "<i></b>", "</i>", 0, 1), body("a fox"), Value::from_string("a <i></b>fox</i>")},
  };
  // The index is shared, but each case builds its own highlighter because tags and sizes are fixed
  // at construction. A failed EXPECT lets the later cases run, and the case's description names
  // the one that failed.
  for (const auto& c : cases) {
    const Highlighter h = f.highlighter(c.column, c.words, c.options);
    EXPECT_EQ(h.snippet_doc(c.row, c.column), c.expected) << c.what;
  }
}

// A megabyte of text with a lone match every kilobyte and three close together at the end: the
// close three make the best fragment, and the other nine fragments are the earliest lone ones.
TEST(Highlighter, PicksFragmentsFromAMegabyte) {
  HighlightIndex f;
  std::string text;
  std::vector<std::size_t> lone;
  // A round adds 1005 bytes, so the lone matches start at 0, 1005, 2010 and so on, much further
  // apart than the 150-byte window is wide.
  while (text.size() < (1u << 20)) {
    lone.push_back(text.size());
    text += "fox ";
    text.append(1000, 'x');
    text += ' ';
  }
  text += "fox fox fox";
  const std::string cluster = "<b>fox</b> <b>fox</b> <b>fox</b>";

  // Default options ask for one fragment. The expected text is the three close matches alone,
  // without the run of x before them.
  const Highlighter one = f.highlighter("body", "fox", {});
  EXPECT_EQ(one.snippet(text), cluster);

  const Value many =
      f.highlighter("body", "fox", opts(150, "<b>", "</b>", 0, 10)).snippet_doc(body(text), "body");
  // The array and string pointers are read from the named value many, which has to stay alive
  // while they are used. The size is asserted before the fragments are indexed.
  const Array* fragments = many.get_array();
  ASSERT_NE(fragments, nullptr);
  ASSERT_EQ(fragments->size(), 10u);
  // Fragments come back in text order and not by rank, so the nine lone matches fill places 0 to 8
  // and the best fragment, at the end of the text, is last.
  for (std::size_t i = 0; i < 9; ++i) {
    const std::string* fragment = (*fragments)[i].get_string();
    ASSERT_NE(fragment, nullptr);
    // Lone match i sits 73 bytes into its 150-byte window; the one before lies 1 kB away.
    const std::size_t window_start = lone[i] < 73 ? 0 : lone[i] - 73;
    // The window leaves 147 bytes beside the match, 73 before and 74 after. Match 1 at 1005 gets
    // bytes 932 to 1082, while match 0 gets 0 to 77, as the bytes missing on its left are not
    // added on its right.
    const std::size_t window_end = lone[i] + 3 + 74;
    EXPECT_EQ(*fragment, text.substr(window_start, lone[i] - window_start) + "<b>fox</b>" +
                             text.substr(lone[i] + 3, window_end - lone[i] - 3))
        << i;
  }
  const std::string* last = (*fragments)[9].get_string();
  ASSERT_NE(last, nullptr);
  // Compares just the end, because this window may open inside the run of x before the cluster.
  EXPECT_TRUE(last->ends_with(cluster)) << *last;
}

TEST(Highlighter, RefusesColumnsItCannotHighlight) {
  HighlightIndex f;
  const struct {
    std::string column;
    std::string message;
  } cases[] = {
      {"price", "HIGHLIGHT needs a text or keyword column, 'price' is declared Long"},
      {"nope", "column 'nope' is not covered by the search index"},
  };
  // The query itself is valid, on body, so the error can come only from the column to highlight.
  // Comparing whole errors checks the kind along with the message.
  for (const auto& c : cases) {
    auto h = f.index().highlighter(query::Match{std::string("body"), "fox"}, c.column, {});
    ASSERT_FALSE(h.has_value()) << c.column;
    EXPECT_EQ(h.error(), FtsError::invalid(c.message));
  }
}

TEST(Highlighter, EscapingAndFallbackCountCharacters) {
  EXPECT_EQ(html_escape("<a href=\"x\">it's & that</a>"),
            "&lt;a href=&quot;x&quot;&gt;it&#x27;s &amp; that&lt;/a&gt;");
  // The limit n counts characters of the source text, neither bytes nor escaped output: two
  // characters of "h\xC3\xA9llo" are three bytes, and two of "<<<" become eight bytes of entities.
  // A limit beyond the end gives the whole text.
  const struct {
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"Tom & Jerry", 0, ""},           {"", 4, ""},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"}, {"ab", 10, "ab"},
      {"<<<", 2, "&lt;&lt;"},           {"it's \"so\"", 6, "it&#x27;s &quot;"},
  };
  for (const auto& c : cases) EXPECT_EQ(no_match_snippet(c.text, c.n), c.expected) << c.text;
}

}  // namespace
}  // namespace kvoril_fts::index
