// Scored term queries: texts, the choice of scorer, fast-only fields and block-max pruning
// against exhaustive scoring.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "wendrix/core/searcher.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/doc_set_contract.h"
#include "wendrix/testing/scoring_fields.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// These values are used directly as field ids, so they must follow the order in which
// scoring_schema adds its fields: the two text fields first, then "f".
enum : std::uint32_t { kNormed = 0, kUnnormed = 1, kFastOnly = 2 };

schema::Schema scoring_schema() {
  schema::SchemaBuilder b;
  testing::add_scoring_text_fields(b);
  schema::NumericOptions fast_only;
  // Only the fast flag is set, so "f" has a column to match through but no inverted index to score
  // from.
  fast_only.fast = true;
  (void)b.add_field(FieldEntry("f", FieldType::u64(fast_only)));
  return std::move(b).build();
}

// One document: `copies` times the word "x" among `length` words in both text fields.
CompactDoc text_doc(std::uint32_t copies, std::uint32_t length, std::uint64_t f = 0) {
  std::string text;
  // The copies of "x" come first and the padding fills the rest: text_doc(2, 4) gives "x x pad pad
  // ". With copies 0 the document lacks the term, and copies above length are cut to length.
  for (std::uint32_t i = 0; i < length; ++i) text += i < copies ? "x " : "pad ";
  schema::document::CompactDoc doc;
  (void)doc.add_field(kNormed, OwnedValue::str(text));
  (void)doc.add_field(kUnnormed, OwnedValue::str(text));
  (void)doc.add_field(kFastOnly, OwnedValue::u64(f));
  return doc;
}

// An index in memory with one commit per inner list of documents, and a reader opened over the
// result. The index is built from ram, so ram must be declared before it. The reader is optional
// because it can be opened only once the constructor body has committed the documents.
struct Corpus {
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, scoring_schema());
  std::optional<reader::IndexReader> reader;

  explicit Corpus(const std::vector<std::vector<CompactDoc>>& segments) {
    for (const auto& docs : segments) EXPECT_TRUE(testing::write_and_commit(index, docs));
    // With the manual policy a later commit shows up only after an explicit reload, so each test
    // decides when its searcher changes.
    reader.emplace(*index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into());
  }
  core::Searcher searcher() const { return reader->searcher(); }
};

Term x(std::uint32_t field) { return Term::from_field_text(Field(field), "x"); }

TEST(TermQueryScoringTest, TextsAndTheAllDocumentsAnswer) {
  Corpus corpus({{text_doc(1, 1), text_doc(1, 3), text_doc(1, 2)}});
  const core::Searcher searcher = corpus.searcher();
  const TermQuery query(x(kNormed), IndexRecordOption::kWithFreqs);
  EXPECT_EQ(query.debug_string(), "TermQuery(" + x(kNormed).debug_string() + ")");
  std::vector<std::pair<Term, bool>> visited;
  query.query_terms([&](const Term& t, bool positions) { visited.emplace_back(t, positions); });
  ASSERT_EQ(visited.size(), 1u);
  EXPECT_EQ(visited[0], std::make_pair(x(kNormed), false));

  // Unscored: every document holds the term, so the all-documents scorer answers, which cannot
  // prune.
  auto unscored = *query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  const index::SegmentReader& segment = searcher.segment_reader(0);
  EXPECT_TRUE(downcast<AllScorer>(*unscored->scorer(segment, 1.0f)).has_value());
  // The counter is shared with the absent-term loops at the end of the test, so it has to stay 0
  // all the way through.
  int calls = 0;
  auto pruned = unscored->for_each_pruning(segment, 0.0f, [&](DocId, Score s) {
    ++calls;
    return s;
  });
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().to_string(),
            "An invalid argument was passed: 'for each pruning should only be called if scoring "
            "is enabled'");
  EXPECT_EQ(calls, 0);

  // A term whose type code names no type is refused in either mode.
  const TermQuery invalid(Term::with_capacity(0), IndexRecordOption::kBasic);
  for (const ScoringMode& mode :
       {ScoringMode::enabled(searcher), ScoringMode::disabled(searcher.schema(), &searcher)}) {
    auto refused = invalid.weight(mode);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), WendrixError::Kind::kInvalidArgument);
    EXPECT_EQ(refused.error().text(), "The term has an invalid type code");
  }

  // Scored: the explanation carries the term as context.
  auto explained = query.explain(searcher, DocAddress{0, 1});
  ASSERT_TRUE(explained.has_value()) << explained.error().to_string();
  ASSERT_TRUE(explained->context().has_value());
  EXPECT_EQ(*explained->context(), std::vector<std::string>{"Term=" + x(kNormed).debug_string()});
  auto scored = *query.weight(ScoringMode::enabled(searcher));
  ScorerBox s = *scored->scorer(segment, 1.0f);
  // Document 1 is "x pad pad". Its score from a fresh scorer has to equal the explained value
  // exactly, not just nearly.
  ASSERT_EQ(s->seek(1), 1u);
  EXPECT_EQ(explained->value(), s->score());

  // An absent term: nothing counted, nothing called, in any loop.
  const TermQuery absent(Term::from_field_text(Field(kNormed), "nope"), IndexRecordOption::kBasic);
  for (const ScoringMode& mode :
       {ScoringMode::enabled(searcher), ScoringMode::disabled(searcher.schema(), &searcher)}) {
    auto w = *absent.weight(mode);
    EXPECT_EQ(*w->count(segment), 0u);
    ASSERT_TRUE(w->for_each(segment, [&](DocId, Score) { ++calls; }));
    ASSERT_TRUE(w->for_each_no_score(segment, [&](std::span<const DocId>) { ++calls; }));
    // The threshold is negative so that even a score of 0 would reach the callback. With scoring
    // disabled this call succeeds, unlike the one above, because a term the segment lacks is
    // answered before pruning is refused.
    ASSERT_TRUE(w->for_each_pruning(segment, -1.0f, [&](DocId, Score) {
      ++calls;
      return 0.0f;
    }));
  }
  EXPECT_EQ(calls, 0);
}

TEST(TermQueryScoringTest, UnscoredMatchesScoreExactlyOne) {
  std::vector<CompactDoc> docs;
  // Every third document holds the term, 100 of 300, so the all-documents scorer does not apply.
  // The copies run from 1 to 5 (document 9 has 1 + 9 % 5 = 5), so a score that used the frequency
  // would not stay at 1.
  for (std::uint32_t i = 0; i < 300; ++i) docs.push_back(text_doc(i % 3 == 0 ? 1 + i % 5 : 0, 9));
  Corpus corpus({docs});
  const core::Searcher searcher = corpus.searcher();
  auto w = *TermQuery(x(kNormed), IndexRecordOption::kWithFreqs)
                .specialized_weight(ScoringMode::disabled(searcher.schema(), &searcher));
  // Frequencies were asked for, but without scoring the weight drops to the basic record option.
  EXPECT_EQ(w->record_option(), IndexRecordOption::kBasic);
  std::uint32_t n = 0;
  ASSERT_TRUE(w->for_each(searcher.segment_reader(0), [&](DocId d, Score s) {
    EXPECT_EQ(d % 3, 0u);
    EXPECT_EQ(s, 1.0f);
    ++n;
  }));
  EXPECT_EQ(n, 100u);
}

TEST(TermQueryScoringTest, FastOnlyFieldMatchesThroughItsColumnAndDeletesWork) {
  std::vector<CompactDoc> docs;
  // The values cycle through 0 to 3, so value 3 sits in documents 3, 7, 11, 15 and 19: five
  // matches, and 15 documents left once they are deleted.
  for (std::uint32_t i = 0; i < 20; ++i) docs.push_back(text_doc(1, 2, i % 4));
  Corpus corpus({docs});
  const Term three = Term::from_field_u64(Field(kFastOnly), 3);
  const TermQuery query(three, IndexRecordOption::kBasic);
  const core::Searcher searcher = corpus.searcher();
  EXPECT_EQ(*query.count(searcher), 5u);
  // The same query that counts through the column is refused when scoring is enabled.
  auto scored = query.weight(ScoringMode::enabled(searcher));
  ASSERT_FALSE(scored.has_value());
  EXPECT_EQ(scored.error().to_string(), "Schema error: 'Field \"f\" is not indexed.'");

  auto writer = indexer::IndexWriter::create(corpus.index, 16'777'216, 1);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  (*writer)->delete_term(three);
  ASSERT_TRUE((*writer)->commit().has_value());
  // The reload must follow the commit, and a new searcher must be taken after it, for the deletes
  // to show.
  ASSERT_TRUE(corpus.reader->reload().has_value());
  const core::Searcher after = corpus.reader->searcher();
  EXPECT_EQ(*query.count(after), 0u);
  EXPECT_EQ(after.num_docs(), 15u);
  const index::SegmentReader& segment = after.segment_reader(0);
  // A delete leaves the document ids as they were: the segment still spans 0 to 19, and only the
  // alive flags of the five matches change.
  for (DocId d = 0; d < 20; ++d) EXPECT_EQ(segment.is_alive(d), d % 4 != 3) << d;
}

// The pruning loop keeps the best document (ties to the lower id) whatever blocks it skips.
struct Best {
  // These starting values mean that nothing was found, so two searches that both find nothing in a
  // segment compare equal.
  DocId doc = END_OF_DOCS;
  Score score = -3.4028235e38f;
};

Best exhaustive_best(const Weight& w, const index::SegmentReader& segment) {
  Best best;
  EXPECT_TRUE(w.for_each(segment, [&](DocId d, Score s) {
    // Ids arrive in increasing order and the comparison is strict, so a tie keeps the lower id:
    // scores 1, 2, 2 for documents 0, 1, 2 give document 1.
    if (s > best.score) best = {d, s};
  }));
  return best;
}

Best pruned_best(const Weight& w, const index::SegmentReader& segment) {
  Best best;
  // The value the callback returns becomes the new threshold, so each reported score raises the
  // bar for the documents and blocks that follow.
  EXPECT_TRUE(w.for_each_pruning(segment, best.score, [&](DocId d, Score s) {
    // The loop may report only scores strictly above the last threshold. A tie with the current
    // best must not arrive, which is what keeps the lower id here as well.
    EXPECT_GT(s, best.score);
    best = {d, s};
    return s;
  }));
  return best;
}

// Each case is searched twice per segment, once over every match and once with pruning, and both
// must agree on the document and the exact score. The cases are built so that a block bound set
// too low would skip the block holding the best document.
TEST(TermQueryScoringTest, PruningFindsTheTrueBestDocument) {
  struct Case {
    const char* name;
    std::vector<std::vector<CompactDoc>> segments;
    std::uint32_t field;
  };
  std::vector<Case> cases;
  {
    // No fieldnorms: the stored block maxima are (0, 0); the best sits in the third block.
    std::vector<CompactDoc> docs;
    // With blocks of 128 postings, document 300 falls in the third one (2 * 128 = 256). Every
    // document has the same length, so only its three copies set it apart.
    for (std::uint32_t i = 0; i < 400; ++i) docs.push_back(text_doc(i == 300 ? 3 : 1, 4));
    cases.push_back({"without fieldnorms", {docs}, kUnnormed});
  }
  {
    // One document with 92 copies in a field of average length about 10, in the tail block.
    std::vector<CompactDoc> docs;
    for (std::uint32_t i = 0; i < 140; ++i) docs.push_back(text_doc(1, 9));
    docs.push_back(text_doc(92, 92));
    cases.push_back({"92 copies", {docs}, kNormed});
  }
  {
    // A segment of field average about 25 searched beside long documents that lift the
    // collection's average to 35. Its second block stores (tf 1, length 5), the best under 25,
    // while (tf 2, length 20) scores higher under 35; the first block's best (tf 2, length 21)
    // scores between the two, so a bound taken under the segment's average skips the block.
    std::vector<CompactDoc> first;
    for (std::uint32_t i = 0; i < 256; ++i) {
      // Document 3 lies in the first block, 150 and 200 in the second. The 40-word documents score
      // low and fill up the two blocks.
      first.push_back(i == 3     ? text_doc(2, 21)
                      : i == 150 ? text_doc(1, 5)
                      : i == 200 ? text_doc(2, 20)
                                 : text_doc(1, 40));
    }
    // These documents lack the term and only pull the average down: the segment has 10318 words in
    // 408 documents, about 25.3 each.
    for (std::uint32_t i = 0; i < 152; ++i) first.push_back(text_doc(0, 1));
    std::vector<CompactDoc> second;
    // These lack the term too. Their 31360 words raise the collection to 41678 words in 1192
    // documents, about 35 each. In this segment both searches find nothing.
    for (std::uint32_t i = 0; i < 784; ++i) second.push_back(text_doc(0, 40));
    cases.push_back({"lower segment average", {first, second}, kNormed});
  }
  {
    // The fixed seed yields the same documents on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::vector<std::vector<CompactDoc>> segments(3);
    for (std::size_t s = 0; s < segments.size(); ++s) {
      for (std::uint32_t i = 0; i < 700; ++i) {
        // Lengths reach up to 10, 40 and 70 words in the three segments, so each segment's average
        // differs from the collection's.
        const std::uint32_t length = 1 + rng() % (10 + 30 * s);
        // About a third of the documents hold the term, with 1 to length copies, so the count
        // never exceeds the length.
        segments[s].push_back(text_doc(rng() % 3 == 0 ? 1 + rng() % length : 0, length));
      }
    }
    cases.push_back({"random", segments, kNormed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corpus corpus(c.segments);
    const core::Searcher searcher = corpus.searcher();
    auto w = *TermQuery(x(c.field), IndexRecordOption::kWithFreqs)
                  .weight(ScoringMode::enabled(searcher));
    // One weight serves all segments, while pruning starts afresh in each, because pruned_best
    // begins with an empty Best.
    for (const index::SegmentReader& segment : searcher.segment_readers()) {
      const Best want = exhaustive_best(*w, segment);
      const Best got = pruned_best(*w, segment);
      EXPECT_EQ(got.doc, want.doc);
      EXPECT_EQ(got.score, want.score);
    }
  }
}

// The scored weight of "x" in the normed field over one segment, and that segment's scorer.
struct ScoredTerm {
  // The members are initialized in this order and each is built from the ones before it, so they
  // must not be rearranged. The constructor also calls segment(), which needs searcher to be
  // ready.
  Corpus corpus;
  core::Searcher searcher;
  std::unique_ptr<TermWeight> weight;
  TermScorerChoice choice;

  explicit ScoredTerm(const std::vector<CompactDoc>& docs)
      : corpus({docs}),
        searcher(corpus.searcher()),
        weight(*TermQuery(x(kNormed), IndexRecordOption::kWithFreqs)
                    .specialized_weight(ScoringMode::enabled(searcher))),
        choice(*weight->specialized_scorer(segment(), 1.0f)) {}
  const index::SegmentReader& segment() const { return searcher.segment_reader(0); }
  // std::get throws if another kind of scorer was chosen. With scoring enabled the term scorer is
  // chosen even when every document holds the term, as in both tests that use this struct.
  TermScorer& scorer() { return *std::get<std::unique_ptr<TermScorer>>(choice.choice); }
};

// A document holding one term 92 times in a field of average length about 10 scores above
// the weight's max_score (fieldnorms quantize its length down), so an undecoded final block
// must be bounded by the multiplier.
TEST(TermQueryScoringTest, FinalBlockIsBoundedAboveTheLargestFieldnorm) {
  std::vector<CompactDoc> docs;
  // Lengths alternate between 9 and 10, so with the 92-word document the average is 1422 / 141,
  // about 10.1. Document 140 comes after the first 128 postings and therefore lies in the unfilled
  // final block.
  for (std::uint32_t i = 0; i < 140; ++i) docs.push_back(text_doc(1, 9 + i % 2));
  docs.push_back(text_doc(92, 92));
  ScoredTerm term(docs);
  const TermWeight* w = term.weight.get();
  const index::SegmentReader& segment = term.segment();
  const float max_score = term.scorer().bm25_weight().max_score();
  const Best best = exhaustive_best(*w, segment);
  ASSERT_EQ(best.doc, 140u);
  // This is the premise of the test: if the best score did not exceed max_score, the threshold
  // below would prove nothing.
  ASSERT_GT(best.score, max_score);
  std::vector<DocId> reported;
  ASSERT_TRUE(
      w->for_each_pruning(segment, std::nextafter(max_score, INFINITY), [&](DocId d, Score s) {
        reported.push_back(d);
        return s;
      }));
  EXPECT_EQ(reported, std::vector<DocId>{140});
}

TEST(TermQueryScoringTest, PruningSkipsBlocksThatCannotBeatTheThreshold) {
  std::vector<CompactDoc> docs;
  // All documents have six words and the copies cycle through 1, 2, 3, so the best score is shared
  // by documents 2, 5, 8 and so on.
  for (std::uint32_t i = 0; i < 1000; ++i) docs.push_back(text_doc(1 + i % 3, 6));
  ScoredTerm term(docs);
  const TermWeight* w = term.weight.get();
  const index::SegmentReader& segment = term.segment();
  TermScorer& scorer = term.scorer();
  int calls = 0;
  // The loop runs directly on this scorer, not through the weight, so that the decode count of its
  // own cursor can be read afterwards.
  ASSERT_TRUE(for_each_pruning_term_scorer(scorer, 1e9f, [&](DocId, Score s) {
    ++calls;
    return s;
  }));
  EXPECT_EQ(calls, 0);
  // The 1000 postings span several blocks, yet only the one the scorer starts on is decoded. The
  // others are ruled out by their bounds.
  EXPECT_EQ(scorer.postings().block_cursor().blocks_decoded(), 1u);

  // A threshold equal to the best score reports nothing; just below it reports the best.
  const Best best = exhaustive_best(*w, segment);
  // 333 documents share the best score. Just below it, document 2 is reported and its score
  // becomes the threshold, so the remaining ties stay silent and there is a single call.
  for (const auto& [threshold, want_calls] :
       {std::pair{best.score, 0}, std::pair{std::nextafter(best.score, 0.0f), 1}}) {
    calls = 0;
    ASSERT_TRUE(w->for_each_pruning(segment, threshold, [&](DocId d, Score s) {
      ++calls;
      EXPECT_EQ(d, best.doc);
      EXPECT_EQ(s, best.score);
      return s;
    }));
    EXPECT_EQ(calls, want_calls);
  }
}

TEST(TermQueryScoringTest, TermScorerKeepsTheDocSetContract) {
  std::vector<CompactDoc> docs;
  std::vector<DocId> members;
  for (std::uint32_t i = 0; i < 600; ++i) {
    // Matches are sparse up to 300 and dense after it. The 214 members fill more than one block of
    // 128, so the checks also cross a block boundary.
    const bool holds = i % 7 == 0 || (i > 300 && i % 2 == 0);
    if (holds) members.push_back(i);
    docs.push_back(text_doc(holds ? 1 : 0, 3));
  }
  Corpus corpus({docs});
  const core::Searcher searcher = corpus.searcher();
  auto w =
      *TermQuery(x(kNormed), IndexRecordOption::kWithFreqs).weight(ScoringMode::enabled(searcher));
  const index::SegmentReader& segment = searcher.segment_reader(0);
  testing::DocSetContract contract;
  // A scorer only moves forward, so the contract is given a factory that makes a new one on each
  // call. The lambda captures by reference, so the weight and the segment must outlive the
  // contract.
  contract.make = [&]() -> std::unique_ptr<DocSet> { return *w->scorer(segment, 1.0f); };
  contract.members = members;
  contract.max_doc = 600;
  testing::check_doc_set_contract(contract);
}

}  // namespace
}  // namespace wendrix::query
