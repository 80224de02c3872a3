// Block-max pruning never loses a hit: over random Zipf corpora (several segments, deletions,
// fields with and without fieldnorms, segments of different field averages) the top k through
// the boolean weight's pruning loop equals exhaustive scoring of the boxed union, scores bit for
// bit and ties broken by the lower address. KVORIL_WENDRIX_WAND_DOCS sets the corpus size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/boolean_query/block_wand.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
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

// These values are used as field ids, so they have to follow the order in which wand_schema adds
// the fields: the two text fields first, "id" third.
enum : std::uint32_t { kNormed = 0, kUnnormed = 1, kId = 2 };

schema::Schema wand_schema() {
  schema::SchemaBuilder b;
  testing::add_scoring_text_fields(b);
  schema::NumericOptions id;
  // Indexed so that the corpus can delete documents by their id term.
  id.indexed = true;
  (void)b.add_field(FieldEntry("id", FieldType::u64(id)));
  return std::move(b).build();
}

std::uint32_t corpus_docs() {
  const char* env = std::getenv("KVORIL_WENDRIX_WAND_DOCS");
  return env ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 30'000;
}

constexpr int kVocabulary = 400;

std::string word(int rank) { return "w" + std::to_string(rank); }

struct ZipfCorpus {
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, wand_schema());
  std::optional<reader::IndexReader> reader;

  // Segment s holds documents of 1 to 8 + 24 s words, so the segments' field averages differ.
  ZipfCorpus(std::uint32_t total, int segments, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> weights;
    // Rank 1 weighs 1 and rank 2 about 0.48; the distribution normalizes the weights itself. It
    // draws indexes from 0, so "w0" is the most frequent word.
    for (int r = 1; r <= kVocabulary; ++r) weights.push_back(1.0 / std::pow(r, 1.07));
    std::discrete_distribution<int> zipf(weights.begin(), weights.end());
    std::uint64_t id = 0;
    for (int s = 0; s < segments; ++s) {
      std::vector<CompactDoc> docs;
      for (std::uint32_t i = 0; i < total / segments; ++i) {
        // Segment 0 gets 1 to 8 words and segment 3 gets 1 to 80.
        const std::uint32_t length = 1 + rng() % (8 + 24 * s);
        std::string text;
        for (std::uint32_t w = 0; w < length; ++w) text += word(zipf(rng)) + " ";
        CompactDoc doc;
        (void)doc.add_field(kNormed, OwnedValue::str(text));
        (void)doc.add_field(kUnnormed, OwnedValue::str(text));
        (void)doc.add_field(kId, OwnedValue::u64(id++));
        docs.push_back(std::move(doc));
      }
      EXPECT_TRUE(testing::write_and_commit(index, docs).has_value());
    }
    // Deletions in every other segment.
    auto writer = indexer::IndexWriter::create(index, 16'777'216, 1);
    EXPECT_TRUE(writer.has_value());
    const std::uint64_t per = total / segments;
    // Ids run on across the segments in writing order, so i / per is the segment a document was
    // written to. With 30000 documents in 4 segments, ids 7500 to 14999 and 22500 to 29999 are
    // candidates, and about a quarter of them go.
    for (std::uint64_t i = 0; i < id; ++i) {
      if ((i / per) % 2 == 1 && rng() % 4 == 0) {
        (*writer)->delete_term(Term::from_field_u64(Field(kId), i));
      }
    }
    // Committed before the reader is opened, since a reader with manual reload would not pick the
    // deletions up by itself.
    EXPECT_TRUE((*writer)->commit().has_value());
    reader.emplace(*index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into());
  }
  core::Searcher searcher() const { return reader->searcher(); }
};

using Hits = std::vector<std::pair<Score, DocAddress>>;

// Every live document of the boxed union, best first, the lower address first among equals.
Hits exhaustive_top(const Weight& weight, const core::Searcher& searcher, std::size_t k,
                    std::uint64_t& union_docs) {
  // The yardstick for the pruned search: it scores every live document and cuts to k only after
  // sorting, so no threshold can hide a hit.
  Hits all;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const index::SegmentReader& segment = searcher.segment_reader(ord);
    ScorerBox s = *weight.scorer(segment, 1.0f);
    for (DocId d = s->doc(); d != END_OF_DOCS; d = s->advance()) {
      // Counted before the check for deletions, because block_wand also counts deleted documents
      // as scored. The caller starts the counter at 0.
      ++union_docs;
      if (segment.is_alive(d)) all.emplace_back(s->score(), DocAddress{ord, d});
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

// Documents block-max scores on the way to the segment's top k.
std::uint64_t scored_by_block_wand(const std::vector<Term>& terms, const core::Searcher& searcher,
                                   std::size_t k) {
  std::uint64_t scored = 0;
  std::vector<std::unique_ptr<TermWeight>> weights;
  for (const Term& t : terms) {
    weights.push_back(*TermQuery(t, IndexRecordOption::kWithFreqs)
                           .specialized_weight(ScoringMode::enabled(searcher)));
  }
  for (const index::SegmentReader& segment : searcher.segment_readers()) {
    // block_wand takes plain pointers, so this vector keeps the scorers alive for the run. They
    // sit behind unique_ptr, so the pointers in list stay valid when the vector grows.
    std::vector<std::unique_ptr<TermScorer>> owned;
    std::vector<TermScorer*> list;
    for (const auto& w : weights) {
      auto c = *w->specialized_scorer(segment, 1.0f);
      if (auto* s = std::get_if<std::unique_ptr<TermScorer>>(&c.choice)) {
        owned.push_back(std::move(*s));
        list.push_back(owned.back().get());
      }
    }
    // New for each segment, so the threshold starts again from the lowest score each time.
    collector::TopNComputer<Score, DocId, collector::ScoreComparator> computer(k);
    Score last = collector::kLowestScore;
    BlockWandStats stats;
    block_wand(
        list, last,
        [&](DocId d, Score s) {
          // block_wand does not filter deletions. A deleted document must leave the threshold as
          // it was, or it could push out live hits.
          if (!segment.is_alive(d)) return last;
          computer.push(s, d);
          // Until the computer has a threshold, the lowest score stays in force. Afterwards a
          // document that only ties is not passed on; documents arrive in ascending order, so it
          // would lose the tie to the lower address anyway.
          last = computer.threshold() ? computer.threshold()->sort_key : collector::kLowestScore;
          return last;
        },
        &stats);
    scored += stats.scored;
  }
  return scored;
}

TEST(BlockWandEquivalenceTest, TopKEqualsExhaustiveScoringOfTheUnion) {
  const std::uint32_t total = corpus_docs();
  ZipfCorpus corpus(total, 4, 17);
  const core::Searcher searcher = corpus.searcher();
  ASSERT_GE(searcher.segment_readers().size(), 2u);
  // A fixed seed, so the query number in a failure message leads to the same words on the next
  // run.
  std::mt19937 rng(23);
  std::uint64_t union_docs_k10 = 0;
  std::uint64_t scored_k10 = 0;
  for (int q = 0; q < 24; ++q) {
    // Every third query uses the field without fieldnorms, and the number of terms cycles from 2
    // to 5.
    const std::uint32_t field = q % 3 == 2 ? kUnnormed : kNormed;
    const int n = 2 + q % 4;
    std::vector<Term> terms;
    std::vector<BooleanQuery::Clause> clauses;
    for (int i = 0; i < n; ++i) {
      // Frequent and rare words alike.
      const int rank = i == 0 ? static_cast<int>(rng() % 5) : static_cast<int>(rng() % 300);
      terms.push_back(Term::from_field_text(Field(field), word(rank)));
      clauses.emplace_back(
          Occur::Should, std::make_unique<TermQuery>(terms.back(), IndexRecordOption::kWithFreqs));
    }
    const BooleanQuery query(std::move(clauses), 1);
    WeightBox weight = *query.weight(ScoringMode::enabled(searcher));
    // A small k raises the threshold early and prunes hardest; with 100 a rare union may not even
    // fill the list, so want can be shorter than k.
    for (std::size_t k : {1u, 10u, 100u}) {
      SCOPED_TRACE(::testing::Message() << "query " << q << " terms " << n << " k " << k);
      std::uint64_t union_docs = 0;
      const Hits want = exhaustive_top(*weight, searcher, k, union_docs);
      auto got = searcher.search(
          query, collector::TopBySortKeyCollector<collector::SortBySimilarityScore>(0, k));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        // Bits rather than a tolerance: both paths add the scores in clause order, so even a
        // last-bit difference means that they have diverged.
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i].first),
                  std::bit_cast<std::uint32_t>(want[i].first))
            << i;
        ASSERT_EQ((*got)[i].second, want[i].second) << i;
      }
      const std::uint64_t scored = scored_by_block_wand(terms, searcher, k);
      // The scorers only move forward, so no document is scored twice and the union size is an
      // upper limit.
      EXPECT_LE(scored, union_docs);
      if (k == 10) {
        union_docs_k10 += union_docs;
        scored_k10 += scored;
      }
    }
  }
  // Pruning pays off at k = 10.
  EXPECT_LT(scored_k10, union_docs_k10);
  std::printf("block-max scored %llu of %llu union documents at k = 10 over %u documents\n",
              static_cast<unsigned long long>(scored_k10),
              static_cast<unsigned long long>(union_docs_k10), total);
}

}  // namespace
}  // namespace wendrix::query
