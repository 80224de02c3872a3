// Phrase query: which documents match and how often, the slop routines, the schema check, the
// explanation and the doc-set contract of the scorer.

#include "wendrix/query/phrase_query/phrase_query.h"

#include <gtest/gtest.h>

#include <sstream>

#include "wendrix/query/empty_scorer.h"
#include "wendrix/testing/doc_set_contract.h"
#include "wendrix/testing/text_corpus.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;
using U32s = std::vector<std::uint32_t>;

Term body(std::string_view word) { return Term::from_field_text(Field(testing::kBody), word); }

PhraseQuery phrase(const std::vector<std::pair<std::uint64_t, std::string>>& words,
                   std::uint32_t slop) {
  PhraseTerms terms;
  for (const auto& [offset, w] : words) terms.emplace_back(offset, body(w));
  return *PhraseQuery::new_with_offset_and_slop(std::move(terms), slop);
}

TEST(PhraseSlopTest, CarryingSlopAndSlopMatchCount) {
  // The first list holds positions and the second the slop each has used so far; empty means none
  // used. After an updating call they hold the positions that took part in a match and their slop:
  // 5 against 4, 5, 6 leaves 1, 0, 1. With 6 alone on the right, both 5 and 6 remain, each with 1
  // used.
  U32s c = {5}, s, p, q;
  EXPECT_EQ(intersection_count_with_carrying_slop(c, s, {4, 5, 6}, 1, true, p, q), 1u);
  EXPECT_EQ(c, (U32s{4, 5, 6}));
  EXPECT_EQ(s, (U32s{1, 0, 1}));
  EXPECT_TRUE(p.empty() && q.empty());
  c = {5}, s.clear();
  EXPECT_EQ(intersection_count_with_carrying_slop(c, s, {6}, 1, true, p, q), 1u);
  EXPECT_EQ(c, (U32s{5, 6}));
  EXPECT_EQ(s, (U32s{1, 1}));
  // No positions are left, but a stale slop entry is. It must be cleared too, or the two lists
  // would no longer run in parallel.
  c.clear(), s = {3};
  EXPECT_EQ(intersection_count_with_carrying_slop(c, s, {6}, 1, true, p, q), 0u);
  EXPECT_TRUE(s.empty());
  // Totals past 255 keep their value rather than wrapping.
  c = {1000}, s = {290};
  // 290 already used plus a distance of 5 is 295, within 300. At 1011 the total is 301 and must
  // fail; held in eight bits it would become 45 and pass.
  EXPECT_EQ(intersection_count_with_carrying_slop(c, s, {1005}, 300, false, p, q), 1u);
  EXPECT_EQ(intersection_count_with_carrying_slop(c, s, {1011}, 300, false, p, q), 0u);

  // A position is used for one match at most: 1, 2 and 3 all lie within 1 of the single 2, yet the
  // count is 1. In the second call 1 pairs with 2 and 5 with 6.
  EXPECT_EQ(slop_match_count({1, 2, 3}, {2}, 1), 1u);
  EXPECT_EQ(slop_match_count({1, 5}, {2, 6}, 1), 2u);
}

// One document per case in a corpus of all of them; phrase_freq is read from a scoring scorer.
TEST(PhraseQueryTest, MatchesAndPhraseCounts) {
  struct Case {
    std::string doc;
    std::vector<std::pair<std::uint64_t, std::string>> phrase;
    std::uint32_t slop;
    std::uint32_t freq;  // 0: no match
  };
  // Puts a at position 0 and b at 280. The phrase wants b at 1, so b is 279 off: inside a slop of
  // 300 and outside one of 20.
  const std::string far = "a" + [] {
    std::string s;
    for (int i = 0; i < 279; ++i) s += " x";
    return s;
  }() + " b";
  // Subtract each word's offset from its position and compare. "b a" gives 1 for a and -1 for b,
  // so it needs a slop of 2. "a x b c" gives 0, 1, 1 and fits a slop of 1, while "a x b y c" gives
  // 0, 1, 2 and does not. Offsets need not be adjacent: with b at offset 2, "a x b" is an exact
  // match and "a b" is none.
  const std::vector<Case> cases = {
      {"a b", {{0, "a"}, {1, "b"}}, 0, 1},
      {"a b a b", {{0, "a"}, {1, "b"}}, 0, 2},
      {"b a", {{0, "a"}, {1, "b"}}, 0, 0},
      {"a x b", {{0, "a"}, {2, "b"}}, 0, 1},
      {"a b", {{0, "a"}, {2, "b"}}, 0, 0},
      {"a x b", {{0, "a"}, {1, "b"}}, 1, 1},
      {"b a", {{0, "a"}, {1, "b"}}, 1, 0},
      {"b a", {{0, "a"}, {1, "b"}}, 2, 1},
      {"a b x c", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, 1},
      {"a x b c", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, 1},
      {"a x b y c", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, 0},
      {"a b c a b c", {{0, "a"}, {1, "b"}, {2, "c"}}, 0, 2},
      {far, {{0, "a"}, {1, "b"}}, 300, 1},
      {far, {{0, "a"}, {1, "b"}}, 20, 0},
  };
  for (const Case& c : cases) {
    // Each case has its own corpus of one document, so a match is document 0 and the query's count
    // is 0 or 1. Every phrase word occurs in its document, which is why a scorer is expected even
    // for the cases without a match.
    testing::TextCorpus corpus({{c.doc}});
    const core::Searcher searcher = corpus.searcher();
    const PhraseQuery q = phrase(c.phrase, c.slop);
    SCOPED_TRACE(c.doc.substr(0, 20) + " / " + q.debug_string());
    for (bool scoring : {true, false}) {
      const ScoringMode mode = scoring ? ScoringMode::enabled(searcher)
                                       : ScoringMode::disabled(searcher.schema(), &searcher);
      WeightBox w = *q.weight(mode);
      auto s =
          *dynamic_cast<const PhraseWeight&>(*w).phrase_scorer(searcher.segment_reader(0), 1.0f);
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(s->doc(), c.freq > 0 ? 0u : END_OF_DOCS);
      if (c.freq > 0) {
        // Without scoring the same documents must match, but the number of occurrences is reported
        // as 0 and the score is a flat 1.
        EXPECT_EQ(s->phrase_freq(), scoring ? c.freq : 0u);
        if (!scoring) EXPECT_EQ(s->score(), 1.0f);
      }
      EXPECT_EQ(*q.count(searcher), c.freq > 0 ? 1u : 0u);
    }
  }
}

TEST(PhraseQueryTest, RefusedInputsAndFields) {
  EXPECT_EQ(PhraseQuery::new_({body("a")}).error().to_string(),
            "An invalid argument was passed: 'A phrase query is required to have strictly more "
            "than one term.'");
  EXPECT_EQ(PhraseQuery::new_({body("a"), Term::from_field_text(Field(testing::kTitle), "b")})
                .error()
                .text(),
            "All terms from a phrase query must belong to the same field");
  schema::SchemaBuilder b;
  schema::TextOptions freqs;
  // Frequencies without positions are one step short of what a phrase needs, so the query can be
  // built but not weighed.
  freqs.indexing =
      schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqs, true, "default"};
  (void)b.add_field(schema::FieldEntry("body", schema::FieldType::str(freqs)));
  const schema::Schema with_freqs = std::move(b).build();
  const PhraseQuery q = *PhraseQuery::new_({body("a"), body("b")});
  // weight checks the field before it touches any statistics, so a schema without a searcher is
  // enough to reach the error.
  EXPECT_EQ(q.weight(ScoringMode::disabled(with_freqs, nullptr)).error().to_string(),
            "Schema error: 'Applied phrase query on field \"body\", which does not have positions "
            "indexed'");
  const schema::Schema every = testing::every_type_schema();
  // Construction only compares the fields of the terms with each other, so it accepts both of
  // these; the refusal comes from the schema in weight.
  for (std::uint32_t f : {testing::kNum, testing::kNote}) {
    const PhraseQuery other = *PhraseQuery::new_(
        {Term::from_field_text(Field(f), "a"), Term::from_field_text(Field(f), "b")});
    EXPECT_EQ(other.weight(ScoringMode::disabled(every, nullptr)).error().kind(),
              WendrixError::Kind::kSchemaError);
  }
  EXPECT_EQ(q.debug_string(),
            "PhraseQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"a\")), "
            "(1, Term(field=0, type=Str, \"b\"))], slop: 0 }");
}

TEST(PhraseQueryTest, ExplainEstimatesAndMissingTerms) {
  // 1,000 documents: "a" in 100 of them, "b" in 50, "a b" in 10.
  std::vector<std::string> texts;
  // The narrowest condition comes first, as a multiple of 100 is also one of 20 and of 10. That
  // gives 10 documents "a b", 40 "b a" and 50 "a z": 100 with a, 50 with b, and 10 with the
  // phrase.
  for (int i = 0; i < 1000; ++i) {
    if (i % 100 == 0)
      texts.push_back("a b");
    else if (i % 20 == 0)
      texts.push_back("b a");
    else if (i % 10 == 0)
      texts.push_back("a z");
    else
      texts.push_back("z");
  }
  testing::TextCorpus corpus({texts});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  const PhraseQuery q = *PhraseQuery::new_({body("a"), body("b")});
  WeightBox scored = *q.weight(ScoringMode::enabled(searcher));
  auto s = *dynamic_cast<const PhraseWeight&>(*scored).phrase_scorer(segment, 1.0f);
  // An estimate and not a count: it is 0 here although ten documents match.
  EXPECT_EQ(s->size_hint(), 0u);
  EXPECT_EQ(s->cost(), 120u);
  // A document with both terms but not the phrase.
  EXPECT_EQ(s->seek_danger(20), SeekDangerOutcome::lower_bound(21));
  // The end marker must come back as it is, not as one past it like the failed document above.
  EXPECT_EQ(s->seek_danger(END_OF_DOCS), SeekDangerOutcome::lower_bound(END_OF_DOCS));

  // Document 100 is one of the "a b" documents, while document 20, used below, is "b a". The BM25
  // detail is the only one, so its value must equal the total.
  Explanation e = *scored->explain(segment, 100);
  EXPECT_EQ(e.description(), "Phrase Scorer");
  ASSERT_TRUE(e.details().has_value());
  ASSERT_EQ(e.details()->size(), 1u);
  EXPECT_FLOAT_EQ(e.value(), (*e.details())[0].value());
  EXPECT_EQ(scored->explain(segment, 20).error().text(), "Document #(20) does not match");
  WeightBox unscored = *q.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  Explanation plain = *unscored->explain(segment, 100);
  EXPECT_EQ(plain.value(), 1.0f);
  EXPECT_FALSE(plain.details().has_value());
  EXPECT_EQ(*unscored->count(segment), 10u);

  const PhraseQuery missing = *PhraseQuery::new_({body("a"), body("nowhere")});
  WeightBox w = *missing.weight(ScoringMode::enabled(searcher));
  // A word that the segment lacks gives an empty scorer rather than an error, and explain then
  // reports an ordinary mismatch.
  EXPECT_NE(dynamic_cast<EmptyScorer*>(w->scorer(segment, 1.0f)->get()), nullptr);
  EXPECT_EQ(w->explain(segment, 0).error().text(), "Document #(0) does not match");
}

TEST(PhraseQueryTest, ScorerKeepsTheDocSetContract) {
  std::mt19937_64 rng(17);
  const char* words[] = {"a", "b", "c"};
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) t += std::string(k ? " " : "") + words[rng() % 3];
    texts.push_back(t);
  }
  testing::TextCorpus corpus({texts});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  // The slop of 2 on the reversed pair lets it match in either order; the last phrase adds slop to
  // three words.
  for (const auto& [words_of, slop] :
       std::vector<std::pair<std::vector<std::string>, std::uint32_t>>{
           {{"a", "b"}, 0}, {{"a", "b", "c"}, 0}, {{"b", "a"}, 2}, {{"a", "c", "b"}, 1}}) {
    std::vector<std::pair<std::uint64_t, std::string>> ws;
    for (std::size_t i = 0; i < words_of.size(); ++i) ws.emplace_back(i, words_of[i]);
    const PhraseQuery q = phrase(ws, slop);
    std::shared_ptr<Weight> w = *q.weight(ScoringMode::enabled(searcher));
    // The scorer's own walk gives the reference list. With slop above 0 it has no outside check
    // here, so the contract check then shows only that the other ways of moving through the scorer
    // agree with it.
    std::vector<DocId> members;
    {
      ScorerBox s = *w->scorer(segment, 1.0f);
      for (DocId d = s->doc(); d != END_OF_DOCS; d = s->advance()) members.push_back(d);
    }
    // Exact phrases checked against the texts themselves.
    if (slop == 0) {
      std::vector<DocId> want;
      for (DocId d = 0; d < texts.size(); ++d) {
        std::string joined;
        for (const std::string& x : words_of) joined += (joined.empty() ? "" : " ") + x;
        // Spaces on both sides let a phrase at the very start or end of the text be found, and
        // keep the search to whole words.
        const std::string padded = " " + texts[d] + " ";
        if (padded.find(" " + joined + " ") != std::string::npos) want.push_back(d);
      }
      EXPECT_EQ(members, want) << q.debug_string();
    }
    // An empty list would let the contract check pass without testing a single match.
    EXPECT_FALSE(members.empty());
    testing::check_doc_set_contract({[&segment, w]() -> std::unique_ptr<DocSet> {
                                       return std::move(*w->scorer(segment, 1.0f));
                                     },
                                     members, segment.max_doc()});
  }
}

// The pruning loop passes over documents whose bound cannot beat the threshold; the best k it
// reports must be the best k of the full walk.
TEST(PhraseQueryTest, PruningKeepsTheBestDocuments) {
  std::mt19937_64 rng(99);
  std::vector<std::string> texts;
  for (int i = 0; i < 800; ++i) {
    std::string t;
    const int n = 2 + static_cast<int>(rng() % 30);
    // The letter a is drawn about twice as often as b, and texts run from 2 to 31 words, so both
    // the number of occurrences and the length vary between documents.
    for (int k = 0; k < n; ++k) t += std::string(k ? " " : "") + (rng() % 3 ? "a" : "b");
    texts.push_back(t);
  }
  testing::TextCorpus corpus({texts});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  // The phrases cover exact and sloppy matching, and three of them repeat a word, so one term's
  // positions are compared with themselves.
  for (const auto& [words, slop] : std::vector<std::pair<std::vector<std::string>, std::uint32_t>>{
           {{"a", "b"}, 0}, {{"b", "a", "b"}, 0}, {{"b", "b"}, 2}, {{"a", "b", "b"}, 1}}) {
    std::vector<std::pair<std::uint64_t, std::string>> ws;
    for (std::size_t i = 0; i < words.size(); ++i) ws.emplace_back(i, words[i]);
    WeightBox w = *phrase(ws, slop).weight(ScoringMode::enabled(searcher));
    std::vector<std::pair<Score, DocId>> all;
    // The full walk without a threshold is the reference, ordered by score with the lower document
    // first on a tie.
    ASSERT_TRUE(w->for_each(segment, [&](DocId d, Score s) { all.emplace_back(s, d); }));
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    constexpr std::size_t k = 5;
    std::vector<std::pair<Score, DocId>> kept;
    // The value returned by the callback is the next threshold. It stays at -1 until five
    // documents are kept, so the first ones are not cut off; from then on it is the fifth best
    // score, and it can only rise as better documents push out weaker ones.
    ASSERT_TRUE(w->for_each_pruning(segment, -1.0f, [&](DocId d, Score s) {
      kept.emplace_back(s, d);
      std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
      });
      if (kept.size() > k) kept.resize(k);
      return kept.size() == k ? kept.back().first : -1.0f;
    }));
    ASSERT_GE(all.size(), k);
    // Only scores are compared. A document that merely equals the threshold may be passed over, so
    // among equal scores the two lists can name different documents.
    for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(kept[i].first, all[i].first) << i;
  }
}

}  // namespace
}  // namespace wendrix::query
