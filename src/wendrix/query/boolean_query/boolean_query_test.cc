// The boolean query: the clause decision as a table checked on every entry point, its texts,
// the loop it picks, BM25 sums, block-max pruning's edges and the disjunction-max query.

#include "wendrix/query/boolean_query/boolean_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>

#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/boolean_query/block_wand.h"
#include "wendrix/query/boolean_query/boolean_weight.h"
#include "wendrix/query/boolean_query/buffered_union.h"
#include "wendrix/query/disjunction_max_query.h"
#include "wendrix/query/phrase_query/phrase_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

using schema::IndexRecordOption;

// An in-memory index together with the word set of each document in the first segment. The word
// sets give the tests their expected answers without going through any query code. Declaration
// order matters, because index is initialised from ram.
struct Corpus {
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  std::optional<reader::IndexReader> reader;
  std::vector<std::set<std::string>> words;  // of each document of the first segment

  // One segment per list; each text goes to the body field.
  explicit Corpus(const std::vector<std::vector<std::string>>& segments) {
    for (const auto& texts : segments) {
      std::vector<schema::document::CompactDoc> docs;
      for (const std::string& text : texts) {
        schema::document::CompactDoc doc;
        (void)doc.add_field(testing::kBody, schema::document::OwnedValue::str(text));
        (void)doc.add_field(testing::kTitle, schema::document::OwnedValue::str(text));
        docs.push_back(std::move(doc));
        // Comparing addresses picks out the first list only. Ids start again in each segment, so
        // words[d] lines up with DocId d of segment 0 and of no other.
        if (&texts == &segments[0]) {
          std::istringstream in(text);
          std::set<std::string> w;
          for (std::string t; in >> t;) w.insert(t);
          words.push_back(std::move(w));
        }
      }
      // An EXPECT, because the fatal ASSERT macros return from the function and cannot be used in
      // a constructor.
      EXPECT_TRUE(testing::write_and_commit(index, docs).has_value());
    }
    // Opened after the last commit, since a reader on the manual policy does not pick up later
    // commits by itself.
    reader.emplace(*index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into());
  }
  core::Searcher searcher() const { return reader->searcher(); }
  // Ids come out in ascending order, which both the comparison with scorer output and the binary
  // search in the tests depend on.
  std::vector<DocId> docs_where(const std::function<bool(const std::set<std::string>&)>& f) const {
    std::vector<DocId> out;
    for (DocId d = 0; d < words.size(); ++d) {
      if (f(words[d])) out.push_back(d);
    }
    return out;
  }
};

// Asks for frequencies, which the block-max path needs: the loop test below expects plain term
// scorers only when they are read.
QueryBox term(std::string_view word, std::uint32_t field = testing::kBody) {
  return std::make_unique<TermQuery>(schema::Term::from_field_text(schema::Field(field), word),
                                     IndexRecordOption::kWithFreqs);
}

using ClauseList = std::vector<std::pair<Occur, std::string>>;  // "*" is the all query

std::unique_ptr<BooleanQuery> boolean(const ClauseList& clauses, std::size_t minimum) {
  std::vector<BooleanQuery::Clause> out;
  for (const auto& [occur, word] : clauses) {
    // The explicit QueryBox gives both branches of the conditional one type. A word found in no
    // text, such as "zzz", still makes an ordinary term query and so an empty clause.
    out.emplace_back(occur, word == "*" ? QueryBox(std::make_unique<AllQuery>()) : term(word));
  }
  return std::make_unique<BooleanQuery>(std::move(out), minimum);
}

// The position of a text is its document id. The word a is in 0, 1, 4, 5, 8 and 11, and a and b
// together are in 0, 5 and 11.
const std::vector<std::string> kTexts = {"a b", "a", "b c", "c",   "a c", "a b c",
                                         "d",   "b", "a d", "c d", "b d", "a b d"};

// Every entry point's documents, which must all agree.
struct Seen {
  std::vector<DocId> scorer, for_each, no_score, pruning;
  std::uint32_t count = 0;
};

// Drives one weight over one segment through each way of collecting matches and records what each
// reports. It only gathers; callers compare the lists with their own expected ids.
Seen run_everywhere(const Weight& w, const index::SegmentReader& segment) {
  Seen seen;
  ScorerBox s = *w.scorer(segment, 1.0f);
  // A new scorer already stands on its first match, so doc() is read before the first advance().
  // An empty scorer starts at END_OF_DOCS and the loop body never runs.
  for (DocId d = s->doc(); d != END_OF_DOCS; d = s->advance()) seen.scorer.push_back(d);
  seen.count = *w.count(segment);
  EXPECT_TRUE(w.for_each(segment, [&](DocId d, Score) { seen.for_each.push_back(d); }));
  // Ids arrive in blocks here, and appending them in order must give the same list as the
  // one-at-a-time calls.
  EXPECT_TRUE(w.for_each_no_score(segment, [&](std::span<const DocId> block) {
    seen.no_score.insert(seen.no_score.end(), block.begin(), block.end());
  }));
  EXPECT_TRUE(w.for_each_pruning(segment, collector::kLowestScore, [&](DocId d, Score) {
    seen.pruning.push_back(d);
    // The returned value is the threshold for what follows. Keeping it at the lowest score means
    // pruning may drop nothing, so this list must equal the others.
    return collector::kLowestScore;
  }));
  return seen;
}

// Runs each row of the table with and without scoring, since the two modes can pick different
// scorers, and compares every entry point and explain() with a predicate on the document's words.
TEST(BooleanQueryTest, TheClauseDecisionOnEveryEntryPoint) {
  Corpus corpus({kTexts});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  auto has = [](const char* w) {
    // Captures the bare pointer, which is fine for the string literals passed here because they
    // live as long as the program.
    return [w](const std::set<std::string>& s) { return s.count(w) > 0; };
  };
  using S = std::set<std::string>;
  struct Case {
    std::string name;
    ClauseList clauses;
    std::size_t minimum;
    std::function<bool(const S&)> want;
  };
  const auto none = [](const S&) { return false; };
  // The minimum counts Should clauses only: two Must clauses at minimum 1 match nothing, even
  // where both words occur. A query with only MustNot clauses matches nothing either, as there is
  // no set to subtract from. In the union minus two MustNot, a or b gives 0, 1, 2, 4, 5, 7, 8, 10
  // and 11, and removing documents with c or d leaves 0, 1 and 7.
  const std::vector<Case> cases = {
      {"no clause", {}, 0, none},
      {"only MustNot", {{Occur::MustNot, "a"}}, 0, none},
      {"two MustNot", {{Occur::MustNot, "a"}, {Occur::MustNot, "b"}}, 0, none},
      {"two Must, minimum 1", {{Occur::Must, "a"}, {Occur::Must, "b"}}, 1, none},
      {"one Must, minimum 1", {{Occur::Must, "a"}}, 1, none},
      {"one Must, minimum 0", {{Occur::Must, "a"}}, 0, has("a")},
      {"an empty Must", {{Occur::Must, "zzz"}, {Occur::Should, "a"}}, 0, none},
      {"an empty Should is ignored", {{Occur::Should, "zzz"}, {Occur::Should, "a"}}, 1, has("a")},
      {"an all-documents MustNot", {{Occur::MustNot, "*"}, {Occur::Should, "a"}}, 1, none},
      {"an all-documents Should",
       {{Occur::Should, "*"}, {Occur::Should, "a"}},
       1,
       [](const S&) { return true; }},
      {"minimum = Should count",
       {{Occur::Should, "a"}, {Occur::Should, "b"}},
       2,
       [](const S& s) { return s.count("a") && s.count("b"); }},
      {"minimum 2 of 3",
       {{Occur::Should, "a"}, {Occur::Should, "b"}, {Occur::Should, "c"}},
       2,
       [](const S& s) { return s.count("a") + s.count("b") + s.count("c") >= 2; }},
      {"Must + Should at minimum 0", {{Occur::Must, "a"}, {Occur::Should, "b"}}, 0, has("a")},
      {"Must + Should at minimum 1",
       {{Occur::Must, "a"}, {Occur::Should, "b"}},
       1,
       [](const S& s) { return s.count("a") && s.count("b"); }},
      {"Must minus MustNot",
       {{Occur::Must, "a"}, {Occur::MustNot, "b"}},
       0,
       [](const S& s) { return s.count("a") && !s.count("b"); }},
      {"union minus two MustNot",
       {{Occur::Should, "a"}, {Occur::Should, "b"}, {Occur::MustNot, "c"}, {Occur::MustNot, "d"}},
       1,
       [](const S& s) { return (s.count("a") || s.count("b")) && !s.count("c") && !s.count("d"); }},
      {"one Should, minimum 2", {{Occur::Should, "a"}}, 2, none},
  };
  for (const Case& c : cases) {
    const std::vector<DocId> want = corpus.docs_where(c.want);
    auto query = boolean(c.clauses, c.minimum);
    for (bool scored : {true, false}) {
      SCOPED_TRACE(c.name + (scored ? ", scored" : ", unscored"));
      const ScoringMode mode = scored ? ScoringMode::enabled(searcher)
                                      : ScoringMode::disabled(searcher.schema(), &searcher);
      WeightBox w = *query->weight(mode);
      const Seen seen = run_everywhere(*w, segment);
      EXPECT_EQ(seen.scorer, want);
      EXPECT_EQ(seen.count, want.size());
      EXPECT_EQ(seen.for_each, want);
      EXPECT_EQ(seen.no_score, want);
      EXPECT_EQ(seen.pruning, want);
      // Ids outside the match set are asked about as well: explain() must fail for them with a
      // fixed message instead of returning an explanation with score zero.
      for (DocId d = 0; d < kTexts.size(); ++d) {
        const bool member = std::binary_search(want.begin(), want.end(), d);
        auto explained = w->explain(segment, d);
        ASSERT_EQ(explained.has_value(), member) << d;
        if (!member) {
          EXPECT_EQ(explained.error().text(),
                    "Document #(" + std::to_string(d) + ") does not match");
        }
      }
    }
  }
}

// A prohibited clause that itself prohibits: the outer exclusion asks the inner one about every
// candidate in turn, also below the member the inner one's last answer moved it to.
TEST(BooleanQueryTest, NestedExclusionsAnswerEveryCandidate) {
  Corpus corpus({kTexts});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  // The Must on all documents is required, because a lone MustNot matches nothing. The minimum is
  // 0 because there is no Should clause to satisfy it.
  auto all_but = [](QueryBox q) {
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(Occur::Must, std::make_unique<AllQuery>());
    clauses.emplace_back(Occur::MustNot, std::move(q));
    return QueryBox(std::make_unique<BooleanQuery>(std::move(clauses), 0));
  };
  for (const char* word : {"a", "b", "c", "d"}) {
    const auto want =
        corpus.docs_where([&](const std::set<std::string>& s) { return s.count(word) > 0; });
    // Two exclusions cancel out. For a, the inner query matches 2, 3, 6, 7, 9 and 10, and the
    // outer one gives back 0, 1, 4, 5, 8 and 11, the documents holding a.
    QueryBox twice = all_but(all_but(term(word)));
    for (bool scored : {true, false}) {
      SCOPED_TRACE(std::string(word) + (scored ? ", scored" : ", unscored"));
      const ScoringMode mode = scored ? ScoringMode::enabled(searcher)
                                      : ScoringMode::disabled(searcher.schema(), &searcher);
      WeightBox w = *twice->weight(mode);
      const Seen seen = run_everywhere(*w, segment);
      EXPECT_EQ(seen.scorer, want);
      EXPECT_EQ(seen.count, want.size());
      EXPECT_EQ(seen.no_score, want);
    }
  }
}

// A union of phrases and terms as a prohibited clause, over a segment large enough to need
// several union windows: every candidate the exclusion is asked about must be answered right,
// however far the phrase scorers' probes moved them.
TEST(BooleanQueryTest, UnionsOfPhrasesExcludeEveryMember) {
  const std::vector<std::string> vocab = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // The fixed seed makes std::mt19937 yield the same sequence on each run, so a failing round can
  // be repeated. Adding or removing a draw changes every text and query after it.
  std::mt19937 rng(99);
  std::vector<std::vector<std::string>> docs;
  std::vector<std::string> texts;
  for (int i = 0; i < 12000; ++i) {
    std::vector<std::string> words;
    std::string text;
    // Gives 2 to 9 words per document, so each one has at least one adjacent pair that a phrase
    // can match.
    const int n = 2 + static_cast<int>(rng() % 8);
    for (int w = 0; w < n; ++w) {
      words.push_back(vocab[rng() % vocab.size()]);
      text += (w ? " " : "") + words.back();
    }
    // Keeps the words in order with repeats, because the phrase check needs positions and the sets
    // in Corpus lose them.
    docs.push_back(words);
    texts.push_back(text);
  }
  Corpus corpus({texts});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  auto phrase = [](const std::string& x, const std::string& y) {
    // Offsets 0 and 1 with slop 0 demand y directly after x, the same condition that adjacent()
    // tests on the word list.
    PhraseTerms terms;
    terms.emplace_back(0, schema::Term::from_field_text(schema::Field(testing::kBody), x));
    terms.emplace_back(1, schema::Term::from_field_text(schema::Field(testing::kBody), y));
    return QueryBox(
        std::make_unique<PhraseQuery>(*PhraseQuery::new_with_offset_and_slop(terms, 0)));
  };
  auto any = [](std::vector<QueryBox> qs) {
    std::vector<BooleanQuery::Clause> clauses;
    for (auto& q : qs) clauses.emplace_back(Occur::Should, std::move(q));
    // Minimum 1 over Should clauses makes this a plain union.
    return QueryBox(std::make_unique<BooleanQuery>(std::move(clauses), 1));
  };
  auto all_but = [](QueryBox q) {
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(Occur::Must, std::make_unique<AllQuery>());
    clauses.emplace_back(Occur::MustNot, std::move(q));
    return QueryBox(std::make_unique<BooleanQuery>(std::move(clauses), 0));
  };
  auto adjacent = [](const std::vector<std::string>& d, const std::string& x,
                     const std::string& y) {
    // Written as i + 1 < size() because size() - 1 would wrap around to a huge value for an empty
    // list.
    for (std::size_t i = 0; i + 1 < d.size(); ++i) {
      if (d[i] == x && d[i + 1] == y) return true;
    }
    return false;
  };
  auto has = [](const std::vector<std::string>& d, const std::string& x) {
    return std::find(d.begin(), d.end(), x) != d.end();
  };
  for (int round = 0; round < 12; ++round) {
    // The five words are drawn independently and may coincide. With p equal to q the phrase is a
    // word followed by itself, which needs two neighbouring occurrences; adjacent() treats it the
    // same way.
    const std::string p = vocab[rng() % 8], q = vocab[rng() % 8], r = vocab[rng() % 8],
                      t = vocab[rng() % 8], u = vocab[rng() % 8];
    SCOPED_TRACE("NOT (" + p + " " + q + " | (" + r + " | " + t + " " + u + "))");
    // Built by a lambda called on the spot, because an initializer list would have to copy the
    // move-only query boxes. The second member is itself a union, so the exclusion has to work
    // through two levels of unions.
    QueryBox query = all_but(any([&] {
      std::vector<QueryBox> v;
      v.push_back(phrase(p, q));
      std::vector<QueryBox> inner;
      inner.push_back(term(r));
      inner.push_back(phrase(t, u));
      v.push_back(any(std::move(inner)));
      return v;
    }()));
    std::vector<DocId> want;
    for (DocId d = 0; d < docs.size(); ++d) {
      // The expected ids come from scanning the texts: a document stays only if neither phrase nor
      // the single word r occurs in it.
      if (!(adjacent(docs[d], p, q) || has(docs[d], r) || adjacent(docs[d], t, u)))
        want.push_back(d);
    }
    for (bool scored : {true, false}) {
      const ScoringMode mode = scored ? ScoringMode::enabled(searcher)
                                      : ScoringMode::disabled(searcher.schema(), &searcher);
      WeightBox w = *query->weight(mode);
      const Seen seen = run_everywhere(*w, segment);
      EXPECT_EQ(seen.scorer, want) << (scored ? "scored" : "unscored");
      EXPECT_EQ(seen.count, want.size());
    }
  }
}

// Scores of one term query per document of the segment.
std::map<DocId, Score> term_scores(const core::Searcher& searcher, std::string_view word) {
  // Documents without the word get no entry, so callers check count() before reading a score that
  // may be absent.
  WeightBox w = *term(word)->weight(ScoringMode::enabled(searcher));
  std::map<DocId, Score> out;
  EXPECT_TRUE(w->for_each(searcher.segment_reader(0), [&](DocId d, Score s) { out[d] = s; }));
  return out;
}

TEST(BooleanQueryTest, ScoresTextsAndTheLoopChosen) {
  Corpus corpus({kTexts});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  const auto a = term_scores(searcher, "a");
  const auto b = term_scores(searcher, "b");

  // Must a, Should b at minimum 0: b adds its score where it also matches.
  WeightBox w = *boolean({{Occur::Must, "a"}, {Occur::Should, "b"}}, 0)
                     ->weight(ScoringMode::enabled(searcher));
  EXPECT_TRUE(w->for_each(segment, [&](DocId d, Score s) {
    // The comparison is exact, so the expected value repeats the additions in clause order,
    // starting from zero. Float sums can change in the last bit when the order changes. If a
    // document without a were reported, a.at(d) would throw.
    EXPECT_EQ(s, b.count(d) ? 0.0f + a.at(d) + b.at(d) : 0.0f + a.at(d)) << d;
  }));

  // Explanations: one detail per matching clause, its value the scorer's.
  WeightBox either = *boolean({{Occur::Should, "a"}, {Occur::Should, "b"}}, 1)
                          ->weight(ScoringMode::enabled(searcher));
  // Document 1 is "a", so one clause contributes a detail; document 0 is "a b", so both do.
  for (DocId d : {1u, 0u}) {
    auto e = *either->explain(segment, d);
    EXPECT_EQ(e.description(), "BooleanClause. sum of ...");
    ASSERT_TRUE(e.details().has_value());
    EXPECT_EQ(e.details()->size(), d == 1 ? 1u : 2u);
    // A new scorer for each document lets 0 follow 1 without seeking backwards.
    ScorerBox s = *either->scorer(segment, 1.0f);
    ASSERT_EQ(s->seek(d), d);
    EXPECT_EQ(e.value(), s->score());
  }
  WeightBox unscored = *boolean({{Occur::Should, "a"}, {Occur::Should, "b"}}, 1)
                            ->weight(ScoringMode::disabled(searcher.schema(), &searcher));
  // With scoring disabled a match is explained by the constant 1 and carries no list of details.
  auto plain = *unscored->explain(segment, 0);
  EXPECT_EQ(plain.description(), "BooleanQuery with no scoring");
  EXPECT_EQ(plain.value(), 1.0f);
  EXPECT_FALSE(plain.details().has_value());

  // Debug texts and copies.
  std::vector<BooleanQuery::Clause> one;
  one.emplace_back(Occur::Should, term("a"));
  const BooleanQuery q(std::move(one), 1);
  // The child's text is taken from the child itself, so this check covers only the wrapper around
  // it and does not break when the term text changes.
  const std::string inner = term("a")->debug_string();
  EXPECT_EQ(q.debug_string(), "BooleanQuery { subqueries: [(Should, " + inner +
                                  ")], minimum_number_should_match: 1 }");
  EXPECT_EQ(q.box_clone()->debug_string(), q.debug_string());
  std::vector<std::string> visited;
  boolean({{Occur::Must, "a"}, {Occur::MustNot, "b"}}, 0)
      ->query_terms([&](const schema::Term& t, bool) { visited.push_back(t.debug_string()); });
  // Both terms arrive, the one under MustNot included.
  EXPECT_EQ(visited.size(), 2u);

  // The loop: two frequency-reading Should terms stay term scorers for block-max pruning; a
  // MustNot, or scoring disabled (no frequencies), gives a boxed scorer and the plain loop.
  auto decision = [&](const ClauseList& clauses, bool scored) {
    WeightBox bw = *boolean(clauses, 1)
                        ->weight(scored ? ScoringMode::enabled(searcher)
                                        : ScoringMode::disabled(searcher.schema(), &searcher));
    // The cast to a reference throws std::bad_cast if the weight has another type, so a changed
    // combiner shows up as a test failure. The typed weight is needed to reach complex_scorer().
    auto& typed = dynamic_cast<BooleanWeight<SumCombiner>&>(*bw);
    const CombinerFactory<SumCombiner> sum = [] { return SumCombiner{}; };
    return typed.complex_scorer(segment, 1.0f, sum)->is_term_scorers();
  };
  EXPECT_TRUE(decision({{Occur::Should, "a"}, {Occur::Should, "b"}}, true));
  EXPECT_FALSE(decision({{Occur::Should, "a"}, {Occur::Should, "b"}, {Occur::MustNot, "c"}}, true));
  EXPECT_FALSE(decision({{Occur::Should, "a"}, {Occur::Should, "b"}}, false));
}

TEST(BooleanQueryTest, Bm25SumsOfTheSmallFixtureRankInOrder) {
  // Three documents of lengths 3, 2 and 1 give an average length of 2. Each of a and b occurs in
  // two of them, so both have the same inverse document frequency, ln(1.6) or about 0.47.
  Corpus corpus({{"a b c", "a a", "b"}});
  const core::Searcher searcher = corpus.searcher();
  auto top =
      searcher.search(*boolean({{Occur::Should, "a"}, {Occur::Should, "b"}}, 1),
                      collector::TopBySortKeyCollector<collector::SortBySimilarityScore>(0, 10));
  ASSERT_TRUE(top.has_value()) << top.error().to_string();
  ASSERT_EQ(top->size(), 3u);
  // In "a b c" both words occur once in the same field, so their shares are equal and the sum is
  // twice one share.
  EXPECT_EQ((*top)[0].first, 0.39019167f + 0.39019167f);
  EXPECT_EQ((*top)[0].first, 0.78038335f);
  // "a a" has frequency 2 at exactly the average length: 0.47 * 2 * 2.2 / (2 + 1.2) is about
  // 0.646.
  EXPECT_EQ((*top)[1].first, 0.64625502f);
  // "b" occurs once, but its short field raises the score: 0.47 * 2.2 / (1 + 1.2 * (0.25 + 0.75 /
  // 2)) is about 0.591, well above the 0.390 of one word in the longest document.
  EXPECT_EQ((*top)[2].first, 0.59086174f);
  EXPECT_EQ((*top)[0].second.doc_id, 0u);
  EXPECT_EQ((*top)[1].second.doc_id, 1u);
  EXPECT_EQ((*top)[2].second.doc_id, 2u);
}

// x in every third document (tf 1 to 3), y in every fifth: several postings blocks each.
struct TwoTerms {
  // Declaration order matters: the searcher is taken from the corpus in the initialiser list, and
  // the constructor body then builds the weights from the searcher.
  Corpus corpus;
  core::Searcher searcher;
  std::vector<std::unique_ptr<TermWeight>> weights;

  TwoTerms() : corpus({make_texts()}), searcher(corpus.searcher()) {
    for (const char* w : {"x", "y"}) {
      TermQuery q(schema::Term::from_field_text(schema::Field(testing::kTitle), w),
                  IndexRecordOption::kWithFreqs);
      weights.push_back(*q.specialized_weight(ScoringMode::enabled(searcher)));
    }
  }
  static std::vector<std::string> make_texts() {
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
      std::string t = "pad";
      // i % 7 % 3 is 0, 1 or 2, so the prefix is 2, 4 or 6 characters long, which is one to three
      // copies of " x". Document 9 gives 9 % 7 % 3 = 2 and three copies; document 15 gives 1 and
      // two copies.
      if (i % 3 == 0) t += std::string(" x x x").substr(0, 2 * (1 + i % 7 % 3));
      if (i % 5 == 0) t += " y";
      // Zero to ten extra words vary the field length, so documents with the same frequencies
      // still get different scores.
      for (int p = 0; p < i % 11; ++p) t += " pad";
      out.push_back(t);
    }
    return out;
  }
  // Makes new scorers on each call, because a run moves them forward and they cannot serve a
  // second one. They come in the order x, y.
  std::vector<std::unique_ptr<TermScorer>> scorers() const {
    std::vector<std::unique_ptr<TermScorer>> out;
    for (const auto& w : weights) {
      auto c = *w->specialized_scorer(searcher.segment_reader(0), 1.0f);
      // std::get throws if the weight chose something other than a plain term scorer, so the
      // pruning tests cannot run on the wrong kind unnoticed.
      out.push_back(std::move(std::get<std::unique_ptr<TermScorer>>(c.choice)));
    }
    return out;
  }
  // Every document of the union with its clause-order sum.
  std::vector<std::pair<DocId, Score>> exhaustive() const {
    // Visits the union without pruning, as the reference for block_wand. It holds 1000 + 600 - 200
    // = 1400 documents: multiples of 3, plus multiples of 5, less the multiples of 15 counted
    // twice.
    auto owned = scorers();
    auto u = BufferedUnionScorer<TermScorer, SumCombiner>::build(
        std::move(owned), [] { return SumCombiner{}; }, 3000);
    std::vector<std::pair<DocId, Score>> out;
    for (DocId d = u->doc(); d != END_OF_DOCS; d = u->advance()) out.emplace_back(d, u->score());
    return out;
  }
};

// The pointers only borrow, so the owning vector must stay alive and unchanged until block_wand
// returns.
std::vector<TermScorer*> pointers(const std::vector<std::unique_ptr<TermScorer>>& owned) {
  std::vector<TermScorer*> out;
  for (const auto& s : owned) out.push_back(s.get());
  return out;
}

// Adds up the decoded block counts of the scorers, so that readings before and after a run show
// whether it touched any postings block.
std::uint64_t decoded(const std::vector<std::unique_ptr<TermScorer>>& owned) {
  std::uint64_t n = 0;
  for (const auto& s : owned) n += s->postings().block_cursor().blocks_decoded();
  return n;
}

TEST(BlockWandTest, ThresholdsEqualScoresNaNAndOrder) {
  const TwoTerms f;
  const auto all = f.exhaustive();
  ASSERT_GT(all.size(), 1000u);

  // At or above the sum of the term maxima: nothing decoded, nothing called.
  auto owned = f.scorers();
  const Score bound = block_wand_term_bound(*owned[0], 2) + block_wand_term_bound(*owned[1], 2);
  // Read after the scorers and bounds exist, so decoding done while setting them up is not blamed
  // on the run.
  const std::uint64_t before = decoded(owned);
  int calls = 0;
  block_wand(pointers(owned), bound, [&](DocId, Score s) {
    ++calls;
    return s;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(decoded(owned), before);

  // NaN: no call.
  owned = f.scorers();
  // Any comparison with NaN is false, so no score can be greater than this threshold.
  block_wand(pointers(owned), NAN, [&](DocId, Score s) {
    ++calls;
    return s;
  });
  EXPECT_EQ(calls, 0);

  // The best score as threshold reports nothing; just below it reports exactly its holders.
  Score best = 0.0f;
  for (const auto& [d, s] : all) best = std::max(best, s);
  std::vector<DocId> holders;
  // Several documents may share the best score, and the exact comparison collects them all in id
  // order.
  for (const auto& [d, s] : all) {
    if (s == best) holders.push_back(d);
  }
  // nextafter gives the largest float below best. A score has to be strictly greater than the
  // threshold, so only documents scoring exactly best get past it.
  for (const auto& [threshold, want] :
       {std::pair{best, std::vector<DocId>{}}, std::pair{std::nextafter(best, 0.0f), holders}}) {
    owned = f.scorers();
    std::vector<DocId> got;
    block_wand(pointers(owned), threshold, [&, t = threshold](DocId d, Score s) {
      got.push_back(d);
      EXPECT_EQ(s, best);
      // Returning the unchanged threshold keeps later holders reportable. Returning the score
      // instead would shut out every document that ties with the first.
      return t;
    });
    EXPECT_EQ(got, want);
  }

  // From the lowest threshold with a rising answer: ids strictly increase, each reported score
  // is the document's exhaustive one and beats the threshold in force.
  std::map<DocId, Score> by_doc(all.begin(), all.end());
  owned = f.scorers();
  BlockWandStats stats;
  Score threshold = collector::kLowestScore;
  std::vector<DocId> seen;
  block_wand(
      pointers(owned), threshold,
      [&](DocId d, Score s) {
        EXPECT_TRUE(seen.empty() || d > seen.back());
        EXPECT_EQ(s, by_doc.at(d));
        // Compares with the threshold left by the previous call, so this has to run before the
        // threshold is raised below.
        EXPECT_GT(s, threshold);
        seen.push_back(d);
        // Raising to nine tenths of the score, not the full score, lets slightly weaker documents
        // still come through: a score of 2.0 sets 1.8. The max keeps the threshold from ever
        // falling.
        threshold = std::max(threshold, s * 0.9f);
        return threshold;
      },
      &stats);
  EXPECT_FALSE(seen.empty());
  // Some scored documents do not beat the threshold, so the scored count may exceed the reported
  // one. It must stay below the size of the union, or nothing was skipped.
  EXPECT_GE(stats.scored, seen.size());
  EXPECT_LT(stats.scored, all.size());
}

TEST(DisjunctionMaxQueryTest, BestAlternativePlusTieShareEverywhere) {
  // "a" in both fields, weighted differently by BM25 through the field lengths.
  Corpus corpus({{"a b c", "a a", "b", "a"}});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  auto body_a = term_scores(searcher, "a");
  auto body_b = term_scores(searcher, "b");
  for (Score tie : {0.0f, 0.5f}) {
    // Rebuilt for each tie value because the query takes ownership of the boxes.
    std::vector<QueryBox> alternatives;
    alternatives.push_back(term("a"));
    alternatives.push_back(term("b"));
    const DisjunctionMaxQuery q(std::move(alternatives), tie);
    WeightBox w = *q.weight(ScoringMode::enabled(searcher));
    std::map<DocId, Score> got;
    EXPECT_TRUE(w->for_each(segment, [&](DocId d, Score s) { got[d] = s; }));
    // a is in documents 0, 1 and 3 and b is in 0 and 2, so the union covers all four.
    ASSERT_EQ(got.size(), 4u);
    for (const auto& [d, s] : got) {
      DisjunctionMaxCombiner m(tie);
      // Adds only the scores of words the document holds. Document 0 alone has both, so it is the
      // one where the tie value can change the result. Checking count() first also keeps
      // operator[] from inserting zero entries.
      if (body_a.count(d)) m.add(body_a[d]);
      if (body_b.count(d)) m.add(body_b[d]);
      EXPECT_EQ(s, m.combined_score()) << d;
    }
    // Pruning walks the same scores (a plain disjunction of terms, but not a sum).
    std::map<DocId, Score> pruned;
    // The threshold stays at the lowest score, so nothing may be dropped and the two maps must be
    // identical.
    EXPECT_TRUE(w->for_each_pruning(segment, collector::kLowestScore, [&](DocId d, Score s) {
      pruned[d] = s;
      return collector::kLowestScore;
    }));
    EXPECT_EQ(pruned, got);
    EXPECT_EQ(q.box_clone()->debug_string(), q.debug_string());
  }
  std::vector<QueryBox> alternatives;
  alternatives.push_back(term("a"));
  const DisjunctionMaxQuery q(std::move(alternatives), 0.5f);
  EXPECT_EQ(q.debug_string(), "DisjunctionMaxQuery { disjuncts: [" + term("a")->debug_string() +
                                  "], tie_breaker: 0.5 }");
  // One alternative that cannot build its weight fails the whole query, even though the term a
  // beside it is valid.
  std::vector<QueryBox> failing;
  failing.push_back(term("a"));
  failing.push_back(
      std::make_unique<TermQuery>(schema::Term::with_capacity(0), IndexRecordOption::kBasic));
  EXPECT_FALSE(DisjunctionMaxQuery(std::move(failing), 0.0f)
                   .weight(ScoringMode::enabled(searcher))
                   .has_value());
}

}  // namespace
}  // namespace wendrix::query
