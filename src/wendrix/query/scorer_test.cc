/*
 * Runs doc sets and scorers through one shared contract check over many sizes and densities, then
 * pins exact results for block fills, counts, seeks, scores and downcasts. A small vector-backed
 * set overrides as little as it can, so the default bodies of the doc set interface meet the same
 * contract as the specialised ones. Random members come from a seeded generator, so a failure
 * repeats on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "wendrix/query/all_scorer.h"
#include "wendrix/query/bitset_doc_set.h"
#include "wendrix/query/boost_scorer.h"
#include "wendrix/query/const_scorer.h"
#include "wendrix/query/empty_scorer.h"
#include "wendrix/testing/doc_set_contract.h"

namespace wendrix::query {
namespace {

using testing::alive_set;
using testing::check_doc_set_contract;

// Only advance, doc and size_hint of its own: every other operation is the default body.
class VectorDocSet final : public DocSet {
 public:
  explicit VectorDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The position stops at the size, so advancing an exhausted set keeps answering END_OF_DOCS.
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : END_OF_DOCS; }
  // The hint is the full length wherever the set stands; it does not shrink as documents are
  // passed.
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }

 private:
  std::vector<DocId> docs_;
  std::size_t pos_ = 0;
};

wendrix_common::BitSet bitset_of(std::uint32_t max_value, const std::vector<DocId>& members) {
  auto set = wendrix_common::BitSet::with_max_value(max_value);
  for (DocId d : members) set.insert(d);
  return set;
}

std::vector<DocId> iota_docs(std::uint32_t n) {
  std::vector<DocId> docs(n);
  for (std::uint32_t i = 0; i < n; ++i) docs[i] = i;
  return docs;
}

// Sorted random members below max_doc, each present with the given chance in percent, plus runs
// of whole 64-bit words.
std::vector<DocId> random_members(std::uint32_t max_doc, int percent, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<DocId> out;
  for (DocId d = 0; d < max_doc; ++d) {
    // Words 3, 8, 13 and so on are full. The first covers documents 192 to 255, so sets of up to
    // 192 documents have none and a max_doc of 200 gets only 192 to 199.
    const bool in_full_word = (d / 64) % 5 == 3;
    // The draw lies in 0 to 99, so 0 percent leaves just the full words and 100 percent takes
    // every document. No number is drawn inside a full word.
    if (in_full_word || static_cast<int>(rng() % 100) < percent) out.push_back(d);
  }
  return out;
}

TEST(DocSetContractTest, EverySimpleDocSetKeepsTheContract) {
  // The sizes sit on both sides of the 64-document block edge, and 130 needs two full blocks and a
  // remainder of 2.
  for (std::uint32_t max_doc : {1u, 5u, 63u, 64u, 65u, 130u, 700u}) {
    SCOPED_TRACE("max_doc " + std::to_string(max_doc));
    const std::vector<DocId> all = iota_docs(max_doc);
    check_doc_set_contract({[=] { return std::make_unique<AllScorer>(max_doc); }, all, max_doc});
    check_doc_set_contract(
        {[=] { return std::make_unique<BoostScorer<AllScorer>>(AllScorer(max_doc), 2.0f); }, all,
         max_doc});
    check_doc_set_contract({[=] { return std::make_unique<EmptyScorer>(); }, {}, max_doc});
  }
  for (int percent : {0, 2, 30, 100}) {
    for (std::uint32_t max_doc : {1u, 64u, 200u, 1000u}) {
      SCOPED_TRACE("percent " + std::to_string(percent) + ", max_doc " + std::to_string(max_doc));
      const std::vector<DocId> members = random_members(max_doc, percent, max_doc + percent);
      // The lambda copies the size and the members, so each call builds a fresh set standing on
      // its first document.
      check_doc_set_contract(
          {[=] { return std::make_unique<BitSetDocSet>(bitset_of(max_doc, members)); }, members,
           max_doc});
      check_doc_set_contract({[=] {
                                return std::make_unique<ConstScorer<BitSetDocSet>>(
                                    BitSetDocSet(bitset_of(max_doc, members)), 1.5f);
                              },
                              members, max_doc, 40, 11});
      check_doc_set_contract(
          {[=] { return std::make_unique<VectorDocSet>(members); }, members, max_doc});
    }
  }
}

TEST(AllScorerTest, FillsBlocksAndCountsFromTheCurrentDocument) {
  struct Case {
    std::uint32_t max_doc;
    std::vector<std::size_t> fills;
  };
  // 130 documents fill 64, 64 and 2, then 0 once exhausted. With exactly 64 the only block is
  // full, so the end shows just in the empty fill after it.
  const Case cases[] = {{130, {64, 64, 2, 0}}, {64, {64, 0}}, {65, {64, 1, 0}}, {1, {1, 0}}};
  for (const Case& c : cases) {
    AllScorer all(c.max_doc);
    DocBuffer block{};
    // Runs on across the fills of one case, so a document lost or repeated between two blocks
    // fails the comparison.
    DocId next = 0;
    for (std::size_t want : c.fills) {
      ASSERT_EQ(all.fill_buffer(block), want) << c.max_doc;
      for (std::size_t i = 0; i < want; ++i) ASSERT_EQ(block[i], next++);
    }
    EXPECT_EQ(all.doc(), END_OF_DOCS);
  }
  AllScorer five(5);
  EXPECT_EQ(five.seek(3), 3u);
  EXPECT_EQ(five.seek(5), END_OF_DOCS);
  AllScorer from_two(5);
  from_two.seek(2);
  // Documents 2, 3 and 4 remain: the current one is counted, those before it are not.
  EXPECT_EQ(from_two.count_including_deleted(), 3u);

  const auto even = alive_set(10, [](DocId d) { return d % 2 == 0; });
  AllScorer ten(10);
  EXPECT_EQ(ten.count(even), 5u);
  EXPECT_EQ(AllScorer(10).count_including_deleted(), 10u);
  EXPECT_EQ(AllScorer(10).score(), 1.0f);
}

TEST(BitSetDocSetTest, WalksWordsAndSeeksIntoThem) {
  BitSetDocSet set(bitset_of(256, {3, 64, 200}));
  EXPECT_EQ(set.doc(), 3u);
  EXPECT_EQ(set.size_hint(), 3u);
  EXPECT_EQ(set.seek(3), 3u);
  // 65 shares a word with 64, which has to be left out, and the word from 128 to 191 is empty, so
  // the seek crosses it to reach 200.
  EXPECT_EQ(set.seek(65), 200u);
  EXPECT_EQ(set.seek(256), END_OF_DOCS);
  EXPECT_EQ(set.advance(), END_OF_DOCS);

  EXPECT_EQ(BitSetDocSet(bitset_of(256, {})).doc(), END_OF_DOCS);
  EXPECT_EQ(BitSetDocSet(bitset_of(0, {})).doc(), END_OF_DOCS);
  // The first member in a later word; a seek inside the cursor word walks its pending bits.
  BitSetDocSet later(bitset_of(300, {130, 135, 140, 299}));
  EXPECT_EQ(later.doc(), 130u);
  // 130, 135 and 140 share the word from 128 to 191: this seek drops 135 and stays in the word,
  // while the next finds nothing from 141 on and moves to 299.
  EXPECT_EQ(later.seek(136), 140u);
  EXPECT_EQ(later.seek(141), 299u);
  EXPECT_EQ(later.advance(), END_OF_DOCS);
}

TEST(DocSetTest, DefaultSeekDangerAnswersAndPositions) {
  VectorDocSet set({2, 5, 9});
  // A target of END_OF_DOCS is answered without moving the set, which still stands on 2. For the
  // other targets the set ends up on the document named in the answer.
  EXPECT_EQ(set.seek_danger(END_OF_DOCS), SeekDangerOutcome::lower_bound(END_OF_DOCS));
  EXPECT_EQ(set.doc(), 2u);
  EXPECT_EQ(set.seek_danger(3), SeekDangerOutcome::lower_bound(5));
  EXPECT_EQ(set.doc(), 5u);
  EXPECT_EQ(set.seek_danger(9), SeekDangerOutcome::found());
  EXPECT_EQ(set.doc(), 9u);
  EXPECT_EQ(set.seek_danger(10), SeekDangerOutcome::lower_bound(END_OF_DOCS));
  EXPECT_EQ(END_OF_DOCS, 2147483647u);
}

TEST(ScorerTest, ConstantsBoostsAndEmptiness) {
  ConstScorer<BitSetDocSet> constant(BitSetDocSet(bitset_of(256, {3, 64, 200})), 2.5f);
  EXPECT_EQ(constant.size_hint(), 3u);
  for (DocId d = constant.doc(); d != END_OF_DOCS; d = constant.advance()) {
    EXPECT_EQ(constant.score(), 2.5f) << d;
  }
  BoostScorer<AllScorer> boosted(AllScorer(4), 3.0f);
  EXPECT_EQ(boosted.score(), 3.0f);
  EmptyScorer empty;
  DocBuffer block{};
  EXPECT_EQ(empty.fill_buffer(block), 0u);
  EXPECT_EQ(empty.score(), 0.0f);
  EXPECT_EQ(empty.cost(), 0u);
}

TEST(ScorerTest, DowncastRecoversOnlyTheConcreteType) {
  auto hit = downcast<AllScorer>(std::make_unique<AllScorer>(7));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)->size_hint(), 7u);
  Scorer* original = nullptr;
  ScorerBox box = std::make_unique<EmptyScorer>();
  // Taken before the move empties the box, to show below that a failed downcast returns the very
  // same object.
  original = box.get();
  auto miss = downcast<AllScorer>(std::move(box));
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().get(), original);
}

}  // namespace
}  // namespace wendrix::query
