#include "wendrix/query/bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "base/thread.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix/query/doc_set.h"

namespace wendrix::query {
namespace {

// Expected values computed separately, rounding every step to f32 in the documented order.
TEST(Bm25WeightTest, NormsAndScoresMatchSeparatelyComputedValues) {
  const Bm25Weight w = Bm25Weight::for_one_term_without_explain(1, 10, 5.0f);
  EXPECT_FLOAT_EQ(Bm25Weight::idf(1, 10), 1.9924302101135254f);
  EXPECT_FLOAT_EQ(w.score_multiplier(), 4.3833465576171875f);
  const std::vector<std::pair<int, std::uint32_t>> norm_bits = {
      {0, 0x3e99999a}, {1, 0x3ef5c290}, {40, 0x40f00001},
      {41, 0x40fb8520}, {100, 0x440b651f}, {255, 0x4daccccd}};
  for (const auto& [id, bits] : norm_bits) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(w.length_norms()[id]), bits) << id;
  }
  const std::vector<std::tuple<int, std::uint32_t, float>> scores = {
      {0, 1, 3.371805191040039f}, {5, 3, 3.1309618949890137f},
      {100, 7, 0.05434734746813774f}, {255, 1, 1.209573152749499e-08f}};
  for (const auto& [id, tf, want] : scores) {
    EXPECT_FLOAT_EQ(w.score(static_cast<std::uint8_t>(id), tf), want) << id << " " << tf;
  }
  EXPECT_FLOAT_EQ(w.max_score(), 3.714700222015381f);
}

TEST(Bm25WeightTest, MaxScoreBoundsEveryScoreAndCopiesShareTheNorms) {
  const Bm25Weight w = Bm25Weight::for_one_term_without_explain(3, 1000, 12.5f);
  // Up to a term filling its whole field, at every recorded length.
  for (int id = 1; id < 256; ++id) {
    for (std::uint32_t tf : {1u, 2u, fieldnorm::FIELDNORM_VALUES[id]}) {
      if (tf > fieldnorm::FIELDNORM_VALUES[id]) continue;
      // Equal up to f32 rounding near the top bucket.
      ASSERT_LE(w.score(static_cast<std::uint8_t>(id), tf), w.max_score() * (1 + 1e-6f)) << id << " " << tf;
    }
  }
  const Bm25Weight copy = w;
  EXPECT_EQ(&copy.length_norms(), &w.length_norms());
  // A term in every document still scores above zero.
  EXPECT_GT(Bm25Weight::for_one_term_without_explain(10, 10, 1.0f).score(1, 1), 0.0f);
}

TEST(Bm25WeightTest, DocFreqAboveDocumentCountStops) {
  try {
    Bm25Weight::for_one_term_without_explain(11, 10, 1.0f);
    FAIL() << "accepted";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "10 >= 11");
  }
}

// The inherited seek walks with advance and never moves when already on the target.
class VectorDocSet final : public DocSet {
 public:
  explicit VectorDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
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
  VectorDocSet set({2, 5, 9});
  EXPECT_EQ(set.seek(2), 2u);
  EXPECT_EQ(set.advances_, 0);
  EXPECT_EQ(set.seek(6), 9u);
  EXPECT_EQ(set.seek(9), 9u);
  EXPECT_EQ(set.seek(END_OF_DOCS), END_OF_DOCS);
  EXPECT_EQ(set.advance(), END_OF_DOCS);
  EXPECT_EQ(END_OF_DOCS, 2147483647u);
}

}  // namespace
}  // namespace wendrix::query
