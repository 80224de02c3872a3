// Regex and fuzzy term queries over a dictionary: whole-key regex matches, fuzzy distances with
// and without transpositions, prefix form, JSON paths, refused inputs and the shared builders.

#include <gtest/gtest.h>

#include <thread>

#include "wendrix/query/fuzzy_query/fuzzy_query.h"
#include "wendrix/query/regex_query/regex_query.h"
#include "wendrix/testing/text_corpus.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;

// Returns the texts of the matching documents in doc id order. Doc id d is looked up as texts[d],
// so the corpus must be a single segment with one document per text, in list order. A failed
// weight or scorer is not handled here, which makes the helper fit only for queries expected to
// build.
std::vector<std::string> matched_words(const Query& q, const core::Searcher& searcher,
                                       const std::vector<std::string>& texts) {
  WeightBox w = *q.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  ScorerBox s = *w->scorer(searcher.segment_reader(0), 1.0f);
  std::vector<std::string> out;
  for (DocId d = s->doc(); d != END_OF_DOCS; d = s->advance()) out.push_back(texts[d]);
  return out;
}

// Chosen around abc: shorter, longer, one letter changed, neighbours swapped, and xyz as a word
// far from it.
const std::vector<std::string> kWords = {"ab",  "abc",  "abd",  "abcdef",
                                         "xyz", "bacd", "badd", "acbx"};

// The expected lists stand in corpus order, because the helper returns documents by id and nothing
// is sorted here.
TEST(RegexQueryTest, SelectsWholeKeysOnly) {
  testing::TextCorpus corpus({kWords});
  const core::Searcher searcher = corpus.searcher();
  using W = std::vector<std::string>;
  // abc and the other longer words contain ab but must stay out, since the pattern has to cover
  // the whole key.
  EXPECT_EQ(matched_words(*RegexQuery::from_pattern("ab", Field(testing::kBody)), searcher, kWords),
            (W{"ab"}));
  EXPECT_EQ(
      matched_words(*RegexQuery::from_pattern("ab.*", Field(testing::kBody)), searcher, kWords),
      (W{"ab", "abc", "abd", "abcdef"}));
  // xyz matches with the final d left out, while bacd and badd make use of it.
  EXPECT_EQ(matched_words(*RegexQuery::from_pattern("(x|b)[a-z]{2}d?", Field(testing::kBody)),
                          searcher, kWords),
            (W{"xyz", "bacd", "badd"}));
  // An unclosed group must come back as an error value when the query is made, before any weight
  // is asked for.
  auto refused = RegexQuery::from_pattern("a(", Field(testing::kBody));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), WendrixError::Kind::kInvalidArgument);
  EXPECT_TRUE(refused.error().text().starts_with("RegexQueryError: ")) << refused.error().text();
  EXPECT_EQ(RegexQuery::from_pattern("a+?", Field(0)).error().text(),
            "RegexQueryError: Lazy reptition operators such as '+?' are not allowed.");
}

TEST(FuzzyTermQueryTest, DistancesTranspositionsAndPrefixes) {
  testing::TextCorpus corpus({kWords});
  const core::Searcher searcher = corpus.searcher();
  using W = std::vector<std::string>;
  struct Case {
    const char* text;
    std::uint8_t distance;
    bool transposition;
    bool prefix;
    W want;
  };
  // In prefix form at distance 1, abc finds bacd through its start bac, one swap away. It does not
  // find badd, whose nearest starts, ba and bad, are both two edits away.
  const std::vector<Case> cases = {
      {"abc", 0, true, false, {"abc"}},
      {"abc", 0, true, true, {"abc", "abcdef"}},
      {"abc", 1, true, true, {"ab", "abc", "abd", "abcdef", "acbx", "bacd"}},
      {"abc", 1, false, false, {"ab", "abc", "abd"}},
      // A swap and a substitution: two edits only when a swap counts one.
      {"abcd", 2, true, false, {"ab", "abc", "abd", "abcdef", "bacd", "badd", "acbx"}},
      {"abcd", 2, false, false, {"ab", "abc", "abd", "abcdef", "bacd"}},
  };
  for (const Case& c : cases) {
    const Term t = Term::from_field_text(Field(testing::kBody), c.text);
    const FuzzyTermQuery q = c.prefix ? FuzzyTermQuery::new_prefix(t, c.distance, c.transposition)
                                      : FuzzyTermQuery(t, c.distance, c.transposition);
    // Names the query in any failure message, since all the cases share the checks below.
    SCOPED_TRACE(q.debug_string());
    W got = matched_words(q, searcher, kWords);
    // Both sides are sorted because the wanted lists are not all in corpus order; only the set of
    // words matters here.
    std::sort(got.begin(), got.end());
    W want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Making a query with distance 3 succeeds; the refusal comes only from weight, so the same
  // object can still be printed below.
  const FuzzyTermQuery three(Term::from_field_text(Field(testing::kBody), "abc"), 3, true);
  EXPECT_EQ(three.weight(ScoringMode::disabled(searcher.schema(), &searcher)).error().text(),
            "Levenshtein distance of 3 is not allowed. Choose a value less than 3");
  // The distance is allowed here, so the error must come from the type of the term.
  const FuzzyTermQuery number(Term::from_field_u64(Field(testing::kNum), 7), 1, true);
  EXPECT_EQ(number.weight(ScoringMode::disabled(searcher.schema(), &searcher)).error().text(),
            "The fuzzy term query requires a string term.");
  EXPECT_EQ(three.debug_string(),
            "FuzzyTermQuery { term: Term(field=0, type=Str, \"abc\"), distance: 3, "
            "transposition_cost_one: true, prefix: false }");
}

// Only the first document may match: the second has the same word under another path, and the
// third has a number under the right path.
TEST(FuzzyTermQueryTest, JsonTermsStayInsideTheirPath) {
  // Two JSON documents whose values are one edit apart, under two paths.
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  std::vector<schema::document::CompactDoc> docs(3);
  (void)docs[0].add_field(testing::kAttrs, testing::json_value(R"({"k": "apple"})"));
  (void)docs[1].add_field(testing::kAttrs, testing::json_value(R"({"s": "apple"})"));
  (void)docs[2].add_field(testing::kAttrs, testing::json_value(R"({"k": 5})"));
  ASSERT_TRUE(testing::write_and_commit(index, docs).has_value());
  auto reader = *index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
  const core::Searcher searcher = reader.searcher();
  Term t = Term::from_field_json_path(Field(testing::kAttrs), "k", false);
  // Copies the bare path, so that a text value and later a number can each be appended to the same
  // start.
  Term text = t;
  // Against the indexed apple only the last letter differs, which is one substitution and just
  // within distance 1.
  const std::string value = "sapply";  // type code, then the value one edit from "apple"
  text.append_bytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  WeightBox w = *FuzzyTermQuery(text, 1, true).weight(ScoringMode::enabled(searcher));
  ScorerBox s = *w->scorer(searcher.segment_reader(0), 1.0f);
  EXPECT_EQ(s->doc(), 0u);
  EXPECT_EQ(s->advance(), END_OF_DOCS);
  // The same path followed by a number: the type code after the path decides, and the message must
  // name the type found.
  Term number = t;
  number.append_type_and_fast_value_u64(schema::Type::kU64, 5);
  EXPECT_EQ(FuzzyTermQuery(number, 1, true).weight(ScoringMode::enabled(searcher)).error().text(),
            "The fuzzy term query requires a string path type for a json term. Found U64");
}

// Two threads ask for the same slot and must get the same object, whichever of them comes first.
TEST(FuzzyTermQueryTest, ThreadsShareOneBuilderPerSlot) {
  const wendrix_fst::levenshtein::LevenshteinAutomatonBuilder* seen[2] = {};
  // Each thread writes its own array element and the reads come after both joins, so the array
  // needs no lock.
  std::thread a([&] { seen[0] = &automaton_builder(2, false); });
  std::thread b([&] { seen[1] = &automaton_builder(2, false); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  // The transposition flag picks another slot even when the distance is equal.
  EXPECT_NE(seen[0], &automaton_builder(2, true));
  EXPECT_EQ(seen[0]->max_distance(), 2);
}

}  // namespace
}  // namespace wendrix::query
