/*
 * Checks BM25 weights in three ways: against fixed numbers, against a searcher over small
 * in-memory indexes, and against hand-made statistics that lead into the error paths. Bm25Corpus
 * commits each inner list of texts separately and then opens a reader, whose searcher serves as
 * statistics provider for for_terms and as the source of postings. The reference test repeats the
 * f32 steps and compares bits, while constants written as decimals get one ulp of leeway. A small
 * vector-backed doc set also exercises the seek inherited from DocSet.
 */
#include "wendrix/query/bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "base/thread.h"
#include "wendrix/core/searcher.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/doc_set.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

// Expected values computed separately, rounding every step to f32 in the documented order.
TEST(Bm25WeightTest, NormsAndScoresMatchSeparatelyComputedValues) {
  // One document of ten holds the term, so the idf is ln(1 + 9.5 / 1.5), about 1.992, and the
  // multiplier is 2.2 times that, about 4.383.
  const Bm25Weight w = Bm25Weight::for_one_term_without_explain(1, 10, 5.0f);
  EXPECT_FLOAT_EQ(Bm25Weight::idf(1, 10), 1.9924302101135254f);
  EXPECT_FLOAT_EQ(w.score_multiplier(), 4.3833465576171875f);
  // With an average of 5 a norm is (length * 0.15 + 0.25) * 1.2. Id 0 gives 0.3 for length 0, id
  // 40 about 7.5 for length 40 and id 41 about 7.86 for length 42, so ids and lengths differ
  // there. Bits are compared because reordering the float steps may change no more than the last
  // one.
  const std::vector<std::pair<int, std::uint32_t>> norm_bits = {
      {0, 0x3e99999a},  {1, 0x3ef5c290},   {40, 0x40f00001},
      {41, 0x40fb8520}, {100, 0x440b651f}, {255, 0x4daccccd}};
  for (const auto& [id, bits] : norm_bits) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(w.length_norms()[id]), bits) << id;
  }
  // Fieldnorm id, term frequency, score. The first row is 4.383 / (1 + 0.3), about 3.372.
  const std::vector<std::tuple<int, std::uint32_t, float>> scores = {
      {0, 1, 3.371805191040039f},
      {5, 3, 3.1309618949890137f},
      {100, 7, 0.05434734746813774f},
      {255, 1, 1.209573152749499e-08f}};
  for (const auto& [id, tf, want] : scores) {
    EXPECT_FLOAT_EQ(w.score(static_cast<std::uint8_t>(id), tf), want) << id << " " << tf;
  }
  // At id 255 the norm is practically 0.18 times the length, and the frequency is taken equal to
  // the length: 4.383 / 1.18 is about 3.715.
  EXPECT_FLOAT_EQ(w.max_score(), 3.714700222015381f);
}

// For a term that fills its field the score is multiplier / (1 + 0.9 / average + 0.3 / length).
// That grows with the length, so the largest length gives the bound. It holds only while the
// frequency does not exceed the field length.
TEST(Bm25WeightTest, MaxScoreBoundsEveryScoreAndCopiesShareTheNorms) {
  const Bm25Weight w = Bm25Weight::for_one_term_without_explain(3, 1000, 12.5f);
  // Up to a term filling its whole field, at every recorded length.
  for (int id = 1; id < 256; ++id) {
    for (std::uint32_t tf : {1u, 2u, fieldnorm::FIELDNORM_VALUES[id]}) {
      // A field of length 1 cannot hold the term twice, and max_score promises nothing for such a
      // pair.
      if (tf > fieldnorm::FIELDNORM_VALUES[id]) continue;
      // Equal up to f32 rounding near the top bucket.
      ASSERT_LE(w.score(static_cast<std::uint8_t>(id), tf), w.max_score() * (1 + 1e-6f))
          << id << " " << tf;
    }
  }
  const Bm25Weight copy = w;
  EXPECT_EQ(&copy.length_norms(), &w.length_norms());
  // A term in every document still scores above zero.
  EXPECT_GT(Bm25Weight::for_one_term_without_explain(10, 10, 1.0f).score(1, 1), 0.0f);
}

TEST(Bm25WeightTest, DocFreqAboveDocumentCountStops) {
  try {
    // Without the check, 10 - 11 would wrap around in 64 bits and yield a huge idf instead of a
    // stop.
    Bm25Weight::for_one_term_without_explain(11, 10, 1.0f);
    FAIL() << "accepted";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "10 >= 11");
  }
}

// The inherited seek walks with advance and never moves when already on the target.
class VectorDocSet final : public DocSet {
 public:
  // The documents have to be ascending. The set starts on its first member, so doc() is valid
  // before any advance; an empty vector starts at END_OF_DOCS.
  explicit VectorDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The position stops at the end, so further calls keep answering END_OF_DOCS, but they are
    // still counted.
    if (pos_ < docs_.size()) ++pos_;
    ++advances_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : END_OF_DOCS; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  int advances_ = 0;

 private:
  std::vector<DocId> docs_;
  std::size_t pos_ = 0;
};

TEST(DocSetTest, DefaultSeekFindsTheFirstMemberAtOrAfterTheTarget) {
  // The cursor starts on 2, so seek(2) must not call advance at all. seek(6) steps over 5 to 9,
  // and the second seek to 9 stays there.
  VectorDocSet set({2, 5, 9});
  EXPECT_EQ(set.seek(2), 2u);
  EXPECT_EQ(set.advances_, 0);
  EXPECT_EQ(set.seek(6), 9u);
  EXPECT_EQ(set.seek(9), 9u);
  EXPECT_EQ(set.seek(END_OF_DOCS), END_OF_DOCS);
  EXPECT_EQ(set.advance(), END_OF_DOCS);
  EXPECT_EQ(END_OF_DOCS, 2147483647u);
}

// Field body of three documents, D0 "a b c", D1 "a a", D2 "b", in one segment.
struct Bm25Corpus {
  // Declared before index, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  // Optional because it is opened only after the constructor has committed the texts.
  std::optional<reader::IndexReader> reader;

  explicit Bm25Corpus(const std::vector<std::vector<std::string>>& segments) {
    for (const auto& texts : segments) {
      std::vector<schema::document::CompactDoc> docs;
      for (const std::string& text : texts) {
        schema::document::CompactDoc doc;
        (void)doc.add_field(testing::kBody, schema::document::OwnedValue::str(text));
        docs.push_back(std::move(doc));
      }
      EXPECT_TRUE(testing::write_and_commit(index, docs).has_value());
    }
    // Opened last so that it sees the commits above; with manual reload it does not follow later
    // ones by itself.
    reader.emplace(*index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into());
  }
  core::Searcher searcher() const { return reader->searcher(); }
};

schema::Term body(std::string_view word) {
  return schema::Term::from_field_text(schema::Field(testing::kBody), word);
}

// Meant for values between 0 and 10: the first nextafter steps down and the second up. From 10 on,
// the second would no longer step up.
bool within_one_ulp(float got, float printed) {
  return got == printed || std::nextafter(got, 0.0f) == printed ||
         std::nextafter(got, 10.0f) == printed;
}

// The term's (doc, fieldnorm id, term frequency) in the corpus's only segment.
std::vector<std::tuple<DocId, std::uint8_t, std::uint32_t>> postings_of(
    const core::Searcher& searcher, std::string_view word) {
  const index::SegmentReader& reader = searcher.segment_reader(0);
  auto inverted = *reader.inverted_index(schema::Field(testing::kBody));
  auto norms = *reader.get_fieldnorms_reader(schema::Field(testing::kBody));
  auto postings = *inverted->read_postings(body(word).serialized_value_bytes().subspan(1),
                                           schema::IndexRecordOption::kWithFreqs);
  std::vector<std::tuple<DocId, std::uint8_t, std::uint32_t>> out;
  // Fresh postings already stand on their first document, so the loop reads before it advances;
  // the other order would lose that document.
  for (DocId d = postings->doc(); d != END_OF_DOCS; d = postings->advance()) {
    out.emplace_back(d, norms.id_of_doc(d), postings->term_freq());
  }
  return out;
}

TEST(Bm25StatisticsTest, WeightsFromTheSearcherMatchAnF32Reference) {
  Bm25Corpus corpus({{"a b c", "a a", "b"}});
  const core::Searcher searcher = corpus.searcher();
  const std::uint64_t num_docs = *searcher.total_num_docs();
  const std::uint64_t num_tokens = *searcher.total_num_tokens(schema::Field(testing::kBody));
  ASSERT_EQ(num_docs, 3u);
  // 3 + 2 + 1 tokens over three documents make the average length 2.
  ASSERT_EQ(num_tokens, 6u);
  // The reference: every step in f32, in order, with the same single-precision logarithm.
  const float average = static_cast<float>(num_tokens) / static_cast<float>(num_docs);
  auto reference_idf = [&](std::uint64_t n) {
    return std::log(1.0f +
                    (static_cast<float>(num_docs - n) + 0.5f) / (static_cast<float>(n) + 0.5f));
  };
  auto reference_score = [&](float idf, std::uint32_t length, std::uint32_t tf) {
    const float norm = ((static_cast<float>(length) * 0.75f) / average + 0.25f) * 1.2f;
    // The idf is multiplied by 2.2 first, as in the weight's constructor. Float multiplication is
    // not associative, so another grouping could break the comparison of bits.
    return static_cast<float>(tf) / (norm + static_cast<float>(tf)) * (idf * 2.2f);
  };
  struct Case {
    std::string word;
    float idf;
    float multiplier;
    std::vector<std::pair<DocId, float>> scores;
  };
  // Both words are in 2 of 3 documents: idf = ln(1 + 1.5 / 2.5) = ln 1.6. For "a", D0 has length 3
  // and norm 1.65, giving 1 / 2.65 * 1.034 = 0.390, and D1 has norm 1.2, giving 2 / 3.2 * 1.034 =
  // 0.646. For "b", D2 has length 1 and norm 0.75, giving 1 / 1.75 * 1.034 = 0.591.
  const Case cases[] = {
      {"a", 0.47000363f, 1.0340080f, {{0, 0.39019167f}, {1, 0.64625502f}}},
      {"b", 0.47000363f, 1.0340080f, {{0, 0.39019167f}, {2, 0.59086174f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::uint64_t n = *searcher.doc_freq(body(c.word));
    ASSERT_EQ(n, 2u);
    const schema::Term terms[] = {body(c.word)};
    const Bm25Weight weight = *Bm25Weight::for_terms(searcher, terms);
    EXPECT_EQ(weight.average_fieldnorm(), 2.0f);
    ASSERT_NE(weight.idf_explanation(), nullptr);
    const float idf = weight.idf_explanation()->value();
    // The reference has to match in every bit, while the decimal constants below may round to a
    // neighbouring float.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(idf), std::bit_cast<std::uint32_t>(reference_idf(n)));
    EXPECT_EQ(weight.score_multiplier(), reference_idf(n) * 2.2f);
    EXPECT_TRUE(within_one_ulp(idf, c.idf)) << idf;
    EXPECT_TRUE(within_one_ulp(weight.score_multiplier(), c.multiplier));
    const auto postings = postings_of(searcher, c.word);
    ASSERT_EQ(postings.size(), c.scores.size());
    for (std::size_t i = 0; i < postings.size(); ++i) {
      const auto [doc, norm_id, tf] = postings[i];
      ASSERT_EQ(doc, c.scores[i].first);
      const float got = weight.score(norm_id, tf);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got),
                std::bit_cast<std::uint32_t>(
                    reference_score(idf, fieldnorm::FIELDNORM_VALUES[norm_id], tf)))
          << doc;
      EXPECT_TRUE(within_one_ulp(got, c.scores[i].second)) << doc << " " << got;
      EXPECT_EQ(weight.explain(norm_id, tf).value(), got);
    }
  }
}

TEST(Bm25StatisticsTest, ExplanationOfOneDocumentIsByteExact) {
  Bm25Corpus corpus({{"a b c", "a a", "b"}});
  const core::Searcher searcher = corpus.searcher();
  const schema::Term terms[] = {body("a")};
  const Bm25Weight weight = *Bm25Weight::for_terms(searcher, terms);
  // The second posting of "a" is D1 with two occurrences in a field of length 2, so the frequency
  // part is 2 / (1.2 + 2) = 0.625.
  const auto [doc, norm_id, tf] = postings_of(searcher, "a")[1];
  ASSERT_EQ(doc, 1u);
  // Pins the text form too: whole numbers keep ".0", and a node without details has no "details"
  // key.
  const std::string want = R"json({
  "value": 0.646255,
  "description": "TermQuery, product of...",
  "details": [
    {
      "value": 2.2,
      "description": "(K1+1)"
    },
    {
      "value": 0.47000363,
      "description": "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))",
      "details": [
        {
          "value": 2.0,
          "description": "n, number of docs containing this term"
        },
        {
          "value": 3.0,
          "description": "N, total number of docs"
        }
      ]
    },
    {
      "value": 0.625,
      "description": "freq / (freq + k1 * (1 - b + b * dl / avgdl))",
      "details": [
        {
          "value": 2.0,
          "description": "freq, occurrences of term within document"
        },
        {
          "value": 1.2,
          "description": "k1, term saturation parameter"
        },
        {
          "value": 0.75,
          "description": "b, length normalization parameter"
        },
        {
          "value": 2.0,
          "description": "dl, length of field"
        },
        {
          "value": 2.0,
          "description": "avgdl, average length of field"
        }
      ]
    }
  ]
})json";
  EXPECT_EQ(weight.explain(norm_id, tf).to_pretty_json(), want);
  // A boosted copy doubles only the top value.
  const Explanation boosted = weight.boost_by(2.0f).explain(norm_id, tf);
  // Doubling a float of this size is exact, so plain equality holds; a factor such as 3 could
  // differ in the last bit.
  EXPECT_EQ(boosted.value(), weight.explain(norm_id, tf).value() * 2.0f);
  EXPECT_EQ(boosted.details()->front().value(), 2.2f);
  // The boosted copy is a temporary, but weight owns the same array, so the address taken from the
  // copy stays valid.
  EXPECT_EQ(&weight.boost_by(2.0f).length_norms(), &weight.length_norms());
  // Without an idf explanation: two details.
  EXPECT_EQ(
      Bm25Weight::for_one_term_without_explain(2, 3, 2.0f).explain(norm_id, tf).details()->size(),
      2u);
}

TEST(Bm25StatisticsTest, SeveralTermsSumTheirIdfsIntoABareNode) {
  Bm25Corpus corpus({{"a b c", "a a", "b"}});
  const core::Searcher searcher = corpus.searcher();
  // "a" is in two documents and "c" in one, so the sum is ln 1.6 + ln(1 + 2.5 / 1.5), about 0.470
  // + 0.981.
  const schema::Term terms[] = {body("a"), body("c")};
  const Bm25Weight weight = *Bm25Weight::for_terms(searcher, terms);
  const Explanation& idf = *weight.idf_explanation();
  EXPECT_EQ(idf.description(), "idf");
  EXPECT_FALSE(idf.details().has_value());
  EXPECT_EQ(idf.value(), Bm25Weight::idf(2, 3) + Bm25Weight::idf(1, 3));
}

TEST(Bm25StatisticsTest, DocFreqAndTotalsSumOverSegmentsDeletedIncluded) {
  // Tokens are 2 + 1, 1 and 3, together 7. "a" is in two documents of the first list and one of
  // the last, and "c" counts once although it occurs twice there.
  Bm25Corpus corpus({{"a b", "a"}, {"b"}, {"a c c"}});
  const core::Searcher searcher = corpus.searcher();
  EXPECT_EQ(*searcher.total_num_docs(), 4u);
  EXPECT_EQ(*searcher.total_num_tokens(schema::Field(testing::kBody)), 7u);
  EXPECT_EQ(*searcher.doc_freq(body("a")), 3u);
  EXPECT_EQ(*searcher.doc_freq(body("c")), 1u);
  EXPECT_EQ(*searcher.doc_freq(body("zzz")), 0u);
  // Nothing is ever committed here, and the totals must come back as 0 rather than as an error.
  Bm25Corpus none({});
  EXPECT_EQ(*none.searcher().total_num_docs(), 0u);
  EXPECT_EQ(*none.searcher().doc_freq(body("a")), 0u);
}

// Statistics a caller computes itself, as more-like-this does.
class FixedStatistics final : public Bm25StatisticsProvider {
 public:
  FixedStatistics(std::uint64_t docs, std::uint64_t doc_freq, bool fails)
      : docs_(docs), doc_freq_(doc_freq), fails_(fails) {}
  // Twice the document count keeps the average length at 2 for any non-zero count.
  Result<std::uint64_t> total_num_tokens(schema::Field) const override { return docs_ * 2; }
  Result<std::uint64_t> total_num_docs() const override {
    // for_terms asks for the tokens first and gets them, so this failure arises at its second
    // request.
    if (fails_) return std::unexpected(WendrixError::internal_error("statistics unavailable"));
    return docs_;
  }
  Result<std::uint64_t> doc_freq(const schema::Term&) const override { return doc_freq_; }

 private:
  std::uint64_t docs_;
  std::uint64_t doc_freq_;
  bool fails_;
};

TEST(Bm25StatisticsTest, BadTermListsAndStatisticsAreErrors) {
  const schema::Term other = schema::Term::from_field_text(schema::Field(testing::kTitle), "a");
  struct Case {
    std::vector<schema::Term> terms;
    FixedStatistics statistics;
    std::string error;
  };
  // An empty list and mixed fields are refused before any statistics are read. The two count cases
  // take different routes: a single term goes through for_one_term, while two terms fail inside
  // the summing loop.
  const Case cases[] = {
      {{}, {3, 1, false}, "An invalid argument was passed: 'Bm25 requires at least one term'"},
      {{body("a"), other},
       {3, 1, false},
       "An invalid argument was passed: 'All terms must belong to the same field.'"},
      {{body("a")}, {3, 5, false}, "An invalid argument was passed: '3 >= 5'"},
      {{body("a"), body("b")}, {3, 4, false}, "An invalid argument was passed: '3 >= 4'"},
      {{body("a")}, {3, 1, true}, FixedStatistics(3, 1, true).total_num_docs().error().to_string()},
  };
  for (const Case& c : cases) {
    auto weight = Bm25Weight::for_terms(c.statistics, c.terms);
    ASSERT_FALSE(weight.has_value()) << c.error;
    EXPECT_EQ(weight.error().to_string(), c.error);
  }
}

TEST(Bm25WeightTest, IdfEdgesAndAnEmptyCollection) {
  // With n = N = 0 the idf is ln(1 + 0.5 / 0.5) = ln 2, still finite, while the NaN average
  // spreads into the norms.
  const Bm25Weight empty = *Bm25Weight::for_one_term(0, 0, 0.0f / 0.0f);
  EXPECT_EQ(empty.idf_explanation()->value(), std::log(2.0f));
  EXPECT_TRUE(within_one_ulp(empty.idf_explanation()->value(), 0.6931472f));
  EXPECT_TRUE(std::isnan(empty.length_norms()[10]));
  // A term in all documents has the lowest idf for its N, here about 0.065 and still positive.
  EXPECT_EQ(Bm25Weight::idf(7, 7), std::log(1.0f + 0.5f / 7.5f));
  // Zero tokens over zero documents is 0 / 0 in float, which gives NaN and does not trap, so
  // for_terms still returns a weight.
  const FixedStatistics no_docs(0, 0, false);
  const schema::Term terms[] = {body("a")};
  EXPECT_TRUE(std::isnan(Bm25Weight::for_terms(no_docs, terms)->average_fieldnorm()));
}

}  // namespace
}  // namespace wendrix::query
