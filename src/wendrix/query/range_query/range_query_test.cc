/*
 * Checks range queries from the choice of weight to the documents, scores and texts they produce.
 * A fixture writes a small segment in memory with known terms per document, and expected results
 * come from predicates on the document id. Most tests build a weight from the fixture's mode and
 * run its scorer on the opened reader; some construct the dictionary weight directly to set a term
 * limit or to explain a document. The last test damages the stored postings, which has to happen
 * before the reader is opened.
 */
#include "wendrix/query/range_query/range_query.h"

#include <gtest/gtest.h>

#include "wendrix/index/segment_reader.h"
#include "wendrix/query/range_query/fast_field_range_weight.h"
#include "wendrix/testing/doc_set_contract.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

using schema::Bound;
using schema::BoundsRange;
using schema::Field;
using schema::Term;
using TermBound = Bound<Term>;
using KeyBound = Bound<std::vector<std::uint8_t>>;
namespace t = wendrix::testing;

Term title(std::string_view word) { return Term::from_field_text(Field(t::kTitle), word); }
// Raw bytes without field or type, the form the dictionary weight takes its bounds in when it is
// built without a query.
std::vector<std::uint8_t> key(std::string_view word) { return {word.begin(), word.end()}; }

// Members are initialized in the order they are declared, and each step needs the one before: the
// index lives in the directory, and the segment is obtained from the index.
struct Fixture {
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = t::create_index(ram, t::every_type_schema());
  index::Segment segment;
  std::optional<index::SegmentReader> reader;

  explicit Fixture(std::uint32_t num_docs)
      : segment(index.segment(*t::write_and_commit(index, t::every_type_docs(num_docs)))) {}
  // Opening is left to the test, so that files can be altered after the constructor has written
  // them. A second call replaces the stored reader, and references to the earlier one then see the
  // new one.
  const index::SegmentReader& open() {
    auto opened = index::SegmentReader::open(segment);
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    reader.emplace(std::move(*opened));
    return *reader;
  }
  ScoringMode mode() const { return ScoringMode::disabled(index.schema(), nullptr); }
};

// Starts from doc() and not advance(), because a new scorer already stands on its first document;
// advancing first would lose it.
std::vector<DocId> docs_of(Scorer& scorer, Score want_score) {
  std::vector<DocId> out;
  for (DocId d = scorer.doc(); d != END_OF_DOCS; d = scorer.advance()) {
    out.push_back(d);
    EXPECT_EQ(scorer.score(), want_score);
  }
  return out;
}

// The expected answer, found by testing the ids from 0 to n - 1 in ascending order, the order in
// which the scorer yields them.
std::vector<DocId> docs_where(std::uint32_t n, const std::function<bool(DocId)>& keep) {
  std::vector<DocId> out;
  for (DocId d = 0; d < n; ++d) {
    if (keep(d)) out.push_back(d);
  }
  return out;
}

TEST(RangeQueryTest, WeightChoiceAndRefusals) {
  Fixture fx(3);
  const auto facet = [](std::string_view path) {
    return Term::from_facet(Field(t::kTag), *schema::Facet::from_text(path));
  };
  struct Case {
    BoundsRange<Term> bounds;
    std::string outcome;  // the weight's kind, or the error's text
  };
  // The cases follow the branches of weight(): column, dictionary, facet sent to the dictionary,
  // JSON refused, no bound, and a signed term on a field of another type. The second has only an
  // upper bound, which shows that the first bound may come from either side.
  const Case cases[] = {
      {{TermBound::included(Term::from_field_u64(Field(t::kNum), 1)), TermBound::unbounded()},
       "fast field"},
      {{TermBound::unbounded(), TermBound::excluded(title("t2"))}, "term dictionary"},
      {{TermBound::included(facet("/cat")), TermBound::unbounded()}, "term dictionary"},
      {{TermBound::included(Term::from_field_json_path(Field(t::kAttrs), "k", false)),
        TermBound::unbounded()},
       "RangeQuery on JSON is only supported for fast fields currently"},
      {{TermBound::unbounded(), TermBound::unbounded()}, "RangeQuery needs at least one bound"},
      {{TermBound::included(Term::from_field_i64(Field(t::kNum), 1)), TermBound::unbounded()},
       "Field is of type " +
           t::every_type_schema().get_field_entry(Field(t::kNum)).field_type().debug_string() +
           ", but got term of type I64"},
  };
  for (const Case& c : cases) {
    auto weight = RangeQuery(c.bounds).weight(fx.mode());
    std::string outcome;
    // An error leaves its text as the outcome and a weight its kind, so one comparison covers
    // both. A weight of neither class would leave the string empty and fail.
    if (!weight) {
      outcome = weight.error().text();
    } else if (dynamic_cast<FastFieldRangeWeight*>(weight->get())) {
      outcome = "fast field";
    } else if (dynamic_cast<InvertedIndexRangeWeight*>(weight->get())) {
      outcome = "term dictionary";
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(RangeQueryTest, TermDictionaryRangesMatchTheirTermsDocuments) {
  Fixture fx(30);
  const index::SegmentReader& reader = fx.open();
  struct Case {
    const char* what;
    BoundsRange<Term> bounds;
    std::function<bool(DocId)> matches;
  };
  // Title terms follow the document id modulo 3, so t1 belongs to documents 1, 4, 7 and so on.
  // Excluding t0 and title leaves t1 and t2. In byte order title comes after t2, because '2' is
  // below 'i', so the range open above also takes in title and matches all 30 documents.
  const Case cases[] = {
      {"one term",
       {TermBound::included(title("t1")), TermBound::included(title("t1"))},
       [](DocId d) { return d % 3 == 1; }},
      {"excluded keys",
       {TermBound::excluded(title("t0")), TermBound::excluded(title("title"))},
       [](DocId d) { return d % 3 != 0; }},
      {"lower above upper",
       {TermBound::included(title("t2")), TermBound::included(title("t1"))},
       [](DocId) { return false; }},
      {"unbounded above",
       {TermBound::included(title("t2")), TermBound::unbounded()},
       [](DocId) { return true; }},
      {"a facet",
       {TermBound::included(Term::from_facet(Field(t::kTag), *schema::Facet::from_text("/cat/c1"))),
        TermBound::included(
            Term::from_facet(Field(t::kTag), *schema::Facet::from_text("/cat/c1")))},
       [](DocId d) { return d % 4 == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto weight = RangeQuery(c.bounds).weight(fx.mode());
    ASSERT_TRUE(weight.has_value()) << weight.error().to_string();
    // Inverted bounds go through the same checks as the rest: the dictionary walk finds no term,
    // and the result is an empty set instead of an error.
    const std::vector<DocId> want = docs_where(30, c.matches);
    // A boost of 2.5 differs from the default-looking 1.0, so a scorer that ignored the boost
    // would be noticed.
    EXPECT_EQ(docs_of(**(*weight)->scorer(reader, 2.5f), 2.5f), want);
    EXPECT_EQ(*(*weight)->count(reader), want.size());
    t::check_doc_set_contract(
        {[&] { return std::unique_ptr<DocSet>(*(*weight)->scorer(reader, 1.0f)); }, want, 30});
  }
  // At most three postings lists, the first in byte order: doc0, doc1, doc10.
  const InvertedIndexRangeWeight limited(
      Field(t::kBody), {KeyBound::included(key("doc0")), KeyBound::included(key("doc9"))}, 3);
  EXPECT_EQ(docs_of(**limited.scorer(reader, 1.0f), 1.0f), (std::vector<DocId>{0, 1, 10}));
  const InvertedIndexRangeWeight unlimited(
      Field(t::kBody), {KeyBound::included(key("doc0")), KeyBound::included(key("doc9"))},
      std::nullopt);
  // Keys compare as bytes, not numbers: doc10 to doc19 sort after doc1 and doc20 to doc29 after
  // doc2, so all 30 terms lie between doc0 and doc9.
  EXPECT_EQ(docs_of(**unlimited.scorer(reader, 1.0f), 1.0f).size(), 30u);
}

TEST(RangeQueryTest, ExplanationsAndDebugTexts) {
  Fixture fx(6);
  const index::SegmentReader& reader = fx.open();
  const RangeQuery query({TermBound::included(title("t1")), TermBound::unbounded()});
  const InvertedIndexRangeWeight weight(
      Field(t::kTitle), {KeyBound::included(key("t1")), KeyBound::included(key("t1"))},
      std::nullopt);
  // Among six documents t1 occurs in 1 and 4, so document 4 is a match.
  EXPECT_EQ(weight.explain(reader, 4)->to_pretty_json(),
            "{\n  \"value\": 1.0,\n  \"description\": \"RangeQuery\"\n}");
  // The seek to 3 lands on 4, the next match, and that difference produces the refusal.
  auto outside = weight.explain(reader, 3);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().to_string(),
            "An invalid argument was passed: 'Document #(3) does not match'");
  const std::string term = title("t1").debug_string();
  EXPECT_EQ(query.debug_string(), "RangeQuery { bounds: BoundsRange { lower_bound: Included(" +
                                      term + "), upper_bound: Unbounded } }");
  // The alternate form has to pass through each nested level, so that the bound's text is indented
  // along with the structs around it.
  EXPECT_EQ(query.fmt(true),
            "RangeQuery {\n"
            "    bounds: BoundsRange {\n"
            "        lower_bound: Included(\n"
            "            " +
                term +
                ",\n"
                "        ),\n"
                "        upper_bound: Unbounded,\n"
                "    },\n"
                "}");
  EXPECT_EQ(query.box_clone()->debug_string(), query.debug_string());
  int terms = 0;
  // The query does not override this visitor, and its bounds are not reported as terms.
  query.query_terms([&](const Term&, bool) { ++terms; });
  EXPECT_EQ(terms, 0);
}

// A postings list damaged to name a document at max_doc fails the scorer instead of reaching the
// bit set.
TEST(RangeQueryTest, DamagedPostingsFailTheScorer) {
  Fixture fx(10);
  // Blob term {d, 0} holds document d alone.
  t::point_postings_past_the_segment(fx.index, *fx.ram, fx.segment, t::kBlob, 7);
  // Opened only after the damage, so that the reader sees the altered postings.
  const index::SegmentReader& reader = fx.open();
  const Term blob = Term::from_field_bytes(Field(t::kBlob), std::vector<std::uint8_t>{7, 0});
  WeightBox weight =
      *RangeQuery({TermBound::included(blob), TermBound::unbounded()}).weight(fx.mode());
  // The range starts at the damaged term, and postings are read while the scorer is built, so the
  // error appears here and not on the first advance.
  auto scorer = weight->scorer(reader, 1.0f);
  ASSERT_FALSE(scorer.has_value());
  EXPECT_EQ(scorer.error().kind(), WendrixError::Kind::kDataCorruption);
  // The terms before the damaged one still read.
  const Term six = Term::from_field_bytes(Field(t::kBlob), std::vector<std::uint8_t>{6, 0});
  // The walk ends at {6, 0}, so the damaged list of {7, 0} is not touched and documents 0 to 6
  // come back from the same reader.
  WeightBox before =
      *RangeQuery({TermBound::unbounded(), TermBound::included(six)}).weight(fx.mode());
  EXPECT_EQ(docs_of(**before->scorer(reader, 1.0f), 1.0f),
            (std::vector<DocId>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace wendrix::query
