#include "wendrix/snippet/snippet.h"

#include <gtest/gtest.h>

#include "wendrix/snippet/snippet_generator.h"
#include "wendrix/testing/text_corpus.h"

namespace wendrix::snippet {
namespace {

using schema::Field;
using schema::Term;

// A query that only reports its terms, as a boolean query over them would.
class TermsQuery final : public query::Query {
 public:
  explicit TermsQuery(std::vector<Term> terms) : terms_(std::move(terms)) {}
  std::unique_ptr<query::Query> box_clone() const override {
    return std::make_unique<TermsQuery>(terms_);
  }
  std::string fmt(bool) const override { return "TermsQuery"; }
  Result<query::WeightBox> weight(const query::ScoringMode&) const override {
    return std::unexpected(WendrixError::invalid_argument("not searchable"));
  }
  void query_terms(const query::TermVisitor& visitor) const override {
    for (const Term& t : terms_) visitor(t, false);
  }

 private:
  std::vector<Term> terms_;
};

Term body(std::string_view w) { return Term::from_field_text(Field(testing::kBody), w); }

TEST(SnippetGeneratorTest, WeighsTermsByDocumentFrequency) {
  testing::TextCorpus corpus({{"hello world", "hello there"}, {"hello rare"}});
  TermsQuery query({body("hello"), body("rare"), body("rare"), body("absent"), body("Hello"),
                    Term::from_field_text(Field(testing::kTitle), "world"),
                    Term::from_field_u64(Field(testing::kBody), 7)});
  auto gen = SnippetGenerator::create(corpus.searcher(), query, Field(testing::kBody));
  ASSERT_TRUE(gen) << gen.error().to_string();
  const std::map<std::string, float, std::less<>> want = {{"hello", 1.0f / 4.0f},
                                                          {"rare", 1.0f / 2.0f}};
  EXPECT_EQ(gen->term_scores(), want);
  EXPECT_EQ(gen->max_num_chars(), 150u);

  // The rarer word wins the fragment, and the document's capitals still match.
  gen->set_max_num_chars(12);
  Snippet s = gen->snippet("Hello world, and then a RARE word");
  EXPECT_EQ(s.fragment, "RARE word");
  EXPECT_EQ(s.to_html(), "<b>RARE</b> word");

  // No tokenizer for a numeric field.
  EXPECT_FALSE(SnippetGenerator::create(corpus.searcher(), query, Field(testing::kNum)));
  // A query without terms in the field gives only empty snippets.
  TermsQuery none({Term::from_field_text(Field(testing::kTitle), "hello")});
  auto empty = SnippetGenerator::create(corpus.searcher(), none, Field(testing::kBody));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->term_scores().empty());
  EXPECT_EQ(empty->snippet("hello world").to_html(), "");
}

TEST(SnippetGeneratorTest, ChoosesTheBestFragment) {
  testing::TextCorpus corpus({{"x"}});
  auto analyzer = corpus.index.tokenizer_for_field(Field(testing::kBody));
  ASSERT_TRUE(analyzer);
  struct Case {
    std::map<std::string, float, std::less<>> scores;
    std::size_t max_num_chars;
    std::string text, fragment;
    std::vector<ByteRange> highlighted;
  };
  const Case cases[] = {
      // Tokens [0,3) [4,9) [10,15): the third starts a new fragment.
      {{{"abc", 1.0f}, {"ijklm", 0.5f}}, 10, "abc defgh ijklm", "abc defgh", {{0, 3}}},
      {{{"abc", 0.5f}, {"ijklm", 1.0f}}, 10, "abc defgh ijklm", "ijklm", {{0, 5}}},
      // Equal scores: the earlier fragment.
      {{{"abc", 1.0f}, {"ijklm", 1.0f}}, 10, "abc defgh ijklm", "abc defgh", {{0, 3}}},
      // Text before the first token belongs to the first fragment, text after the last never.
      {{{"abc", 1.0f}}, 150, "  abc def.  ", "  abc def", {{2, 5}}},
      // A token longer than the limit is a fragment of its own.
      {{{"abcdefgh", 1.0f}}, 3, "abcdefgh xy", "abcdefgh", {{0, 8}}},
      {{{"ab", 1.0f}}, 150, "ab cd AB", "ab cd AB", {{0, 2}, {6, 8}}},
      // Terms are not lower-cased, so one with capitals never matches.
      {{{"Ab", 1.0f}}, 150, "ab Ab", "", {}},
      {{{"zz", 1.0f}}, 150, "ab cd", "", {}},
      {{}, 150, "", "", {}},
  };
  for (const Case& c : cases) {
    SnippetGenerator gen(c.scores, *analyzer, Field(testing::kBody));
    gen.set_max_num_chars(c.max_num_chars);
    Snippet s = gen.snippet(c.text);
    EXPECT_EQ(s.fragment, c.fragment) << c.text;
    EXPECT_EQ(s.highlighted, c.highlighted) << c.text;
    EXPECT_EQ(s.open_tag, c.fragment.empty() ? "" : "<b>");
    EXPECT_EQ(s.close_tag, c.fragment.empty() ? "" : "</b>");
  }
}

TEST(SnippetTest, CollapsesOverlappingRanges) {
  struct Case {
    std::vector<ByteRange> in, out;
  };
  const Case cases[] = {
      {{{0, 3}, {2, 5}}, {{0, 5}}},
      {{{0, 2}, {2, 4}}, {{0, 2}, {2, 4}}},
      {{{4, 6}, {0, 2}, {0, 2}}, {{0, 2}, {4, 6}}},
      {{{0, 10}, {2, 3}, {9, 12}}, {{0, 12}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_overlapped_ranges(c.in), c.out);
}

TEST(SnippetTest, RendersEscapedHtml) {
  Snippet s{"x<&\"word\"'>", {{4, 8}}, "<b>", "</b>"};
  EXPECT_EQ(s.to_html(), "x&lt;&amp;&quot;<b>word</b>&quot;&#x27;&gt;");
  EXPECT_EQ((Snippet{"abcde", {{0, 3}, {2, 5}}, "<b>", "</b>"}.to_html()), "<b>abcde</b>");
  EXPECT_EQ((Snippet{"abcde", {{2, 4}, {0, 2}}, "<b>", "</b>"}.to_html()), "<b>ab</b><b>cd</b>e");
  EXPECT_EQ(Snippet::empty().to_html(), "");
}

}  // namespace
}  // namespace wendrix::snippet
