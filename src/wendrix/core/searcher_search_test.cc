// Searches over multi-segment indexes with deletions, against a brute-force model, on both
// executors; the error paths of the search; stored-document fetch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "wendrix/collector/collector.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/empty_scorer.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::core {
namespace {

using collector::ComparatorEnum;
using collector::Count;
using collector::DocSetCollector;
using collector::SortBySimilarityScore;
using collector::TopBySortKeyCollector;
using TopByScore = collector::TopBySortKeyCollector<SortBySimilarityScore>;
using query::DocId;
using query::Score;
using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// These values must follow the order of the add_field calls in search_schema, which discards the
// ids those calls return. A field added in the middle there shifts every later number here.
enum : std::uint32_t { kBody = 0, kPlain = 1, kId = 2, kN = 3, kS = 4, kName = 5, kSlow = 6 };

// Each field exists for one path of the search: body and plain for scoring, id for deletion and
// for recognising segments, n, s and name for sorting, and slow for the refused sort.
schema::Schema search_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions body;
  body.stored = true;
  body.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqs, true, "default"};
  (void)b.add_field(FieldEntry("body", FieldType::str(body)));
  // Gets the same text as body but is indexed without fieldnorms, so document length does not
  // enter its scores.
  schema::TextOptions plain;
  plain.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqs, false, "default"};
  (void)b.add_field(FieldEntry("plain", FieldType::str(plain)));
  schema::NumericOptions id;
  id.indexed = true;
  id.stored = true;
  (void)b.add_field(FieldEntry("id", FieldType::u64(id)));
  // Shared by n and s, which are neither indexed nor stored: the tests reach them only as sort
  // keys.
  schema::NumericOptions fast;
  fast.fast = true;
  (void)b.add_field(FieldEntry("n", FieldType::u64(fast)));
  (void)b.add_field(FieldEntry("s", FieldType::i64(fast)));
  schema::TextOptions name;
  name.fast.value = schema::FastFieldTextOptions::IsEnabled{true};
  (void)b.add_field(FieldEntry("name", FieldType::str(name)));
  schema::NumericOptions slow;
  // Indexed but not fast, so sorting by it has to be refused. No document in these tests carries a
  // value for it.
  slow.indexed = true;
  (void)b.add_field(FieldEntry("slow", FieldType::u64(slow)));
  return std::move(b).build();
}

// What the model knows of one document.
struct ModelDoc {
  // Unique across all segments of a Model, which both the deletion by term and the matching of
  // segments to ordinals rely on.
  std::uint64_t id;
  // Repeats matter: the number of equal words is the term frequency and the size is the document
  // length.
  std::vector<std::string> words;  // body and plain
  std::vector<std::uint64_t> n;    // first value sorts
  // As with name, an empty optional leaves the field out of the document, which then has no sort
  // key.
  std::optional<std::int64_t> s;
  std::optional<std::string> name;
  // Deleted documents stay in the model with this flag cleared, so that vector positions remain
  // equal to doc ids and the BM25 statistics can still count them.
  bool alive = true;
};

// Turns a model document into an indexable one. Missing values are left out rather than written as
// a default, so the sort sees a missing key and not a zero or an empty string.
CompactDoc to_doc(const ModelDoc& m) {
  CompactDoc doc;
  std::string text;
  for (const std::string& w : m.words) text += w + " ";
  (void)doc.add_field(kBody, OwnedValue::str(text));
  (void)doc.add_field(kPlain, OwnedValue::str(text));
  (void)doc.add_field(kId, OwnedValue::u64(m.id));
  // Values are added in vector order, which makes n.front() the first value of the column and so
  // the sort key.
  for (std::uint64_t v : m.n) (void)doc.add_field(kN, OwnedValue::u64(v));
  if (m.s) (void)doc.add_field(kS, OwnedValue::i64(*m.s));
  if (m.name) (void)doc.add_field(kName, OwnedValue::str(*m.name));
  return doc;
}

// An index with random content next to a plain copy of what it should hold. Tests ask the index
// through searcher() and compute the expected answer with matches() and scored().
struct Model {
  // Declared before index because members are initialised in declaration order and create_index
  // uses it.
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, search_schema());
  // Once the constructor has finished, segments[ord][doc] describes the document at
  // DocAddress{ord, doc}. While it runs, the outer order is still that of the commits.
  std::vector<std::vector<ModelDoc>> segments;
  // Optional because it can be opened only after the last commit. searcher() dereferences it
  // without a check, so it must be set before that call.
  std::optional<reader::IndexReader> reader;

  // Writes the segments, deletes some documents, opens the reader and finally reorders the model
  // to match the snapshot. All choices come from one generator, so adding or removing a draw
  // changes everything after it for that seed.
  explicit Model(std::uint64_t seed) {
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    const char* vocabulary[] = {"a", "b", "c", "d"};
    std::uint64_t next_id = 0;
    // Gives two to four segments, so a result has to be merged across segments for every seed.
    const std::size_t num_segments = 2 + rng() % 3;
    for (std::size_t s = 0; s < num_segments; ++s) {
      std::vector<ModelDoc> docs;
      // At least one document per segment, since the reordering below identifies a segment by its
      // document 0.
      const std::size_t num_docs = 1 + rng() % 300;
      // Segments of different field averages; some without any "n" or "name" value.
      const std::size_t max_len = 2 + 12 * (s % 3);
      // For s = 0, 1, 2, 3 the length limit above is 2, 14, 26 and 2 words. Segment 1 has no n at
      // all and segment 2, where there is one, no name, so the sort also meets segments without
      // the column.
      const bool has_n = s != 1, has_name = s != 2;
      for (std::size_t i = 0; i < num_docs; ++i) {
        ModelDoc m;
        m.id = next_id++;
        const std::size_t len = 1 + rng() % max_len;
        // Only a to d are ever used, so a search for any other word must find nothing.
        for (std::size_t w = 0; w < len; ++w) m.words.push_back(vocabulary[rng() % 4]);
        // About a quarter of the documents get no n, and about a fifth of the rest get a second
        // value. With only 20 distinct values, ties are frequent and test the order by address.
        if (has_n && rng() % 4 != 0) {
          m.n.push_back(rng() % 20);
          if (rng() % 5 == 0) m.n.push_back(rng() % 20);
        }
        // Ranges from -5 to 5, so keys on both sides of zero are compared; about a third of the
        // documents have none.
        if (rng() % 3 != 0) m.s = static_cast<std::int64_t>(rng() % 11) - 5;
        // One or two copies of x, y or z. This gives keys where one is a prefix of another, such
        // as x before xx before y.
        if (has_name && rng() % 4 != 0) m.name = std::string(1 + rng() % 2, "xyz"[rng() % 3]);
        docs.push_back(std::move(m));
      }
      // One commit per segment. The documents are converted inside the lambda, which leaves docs
      // whole to be moved into the model afterwards.
      EXPECT_TRUE(testing::write_and_commit(index, [&] {
        std::vector<CompactDoc> out;
        for (const ModelDoc& m : docs) out.push_back(to_doc(m));
        return out;
      }()));
      segments.push_back(std::move(docs));
    }
    // Deletions in some segments.
    auto writer = indexer::IndexWriter::create(index, 16'777'216, 1);
    EXPECT_TRUE(writer.has_value());
    // The model is still in commit order here, which does no harm because documents are deleted by
    // id and not by address.
    for (auto& docs : segments) {
      for (ModelDoc& m : docs) {
        if (rng() % 6 == 0) {
          m.alive = false;
          (*writer)->delete_term(Term::from_field_u64(Field(kId), m.id));
        }
      }
    }
    // Has to come before the reader is opened: with the manual policy and no reload call here, the
    // reader keeps the snapshot it starts with.
    EXPECT_TRUE((*writer)->commit().has_value());
    reader.emplace(*index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into());
    // The snapshot's segment order need not be the commit order: follow the stored ids.
    const Searcher view = searcher();
    std::vector<std::vector<ModelDoc>> ordered;
    for (std::uint32_t ord = 0; ord < view.segment_readers().size(); ++ord) {
      // Document 0 may be among the deleted ones; its stored fields are expected to be readable
      // all the same.
      auto first = view.doc(DocAddress{ord, 0});
      EXPECT_TRUE(first.has_value());
      const std::uint64_t id =
          std::get<std::uint64_t>(first->first_value(kId)->to_owned().storage());
      // A segment already moved to ordered is left empty, so the emptiness check keeps front()
      // from being called on it.
      for (auto& docs : segments) {
        if (!docs.empty() && docs.front().id == id) ordered.push_back(std::move(docs));
      }
    }
    // If segments had been merged, or dropped because all their documents were deleted, fewer
    // would be matched here and every later address comparison would be meaningless.
    EXPECT_EQ(ordered.size(), segments.size());
    segments = std::move(ordered);
  }
  Searcher searcher() const { return reader->searcher(); }

  // Live documents holding the word, by address.
  std::vector<DocAddress> matches(const std::string& word) const {
    // Filled segment by segment and by doc id within each, so the result is in ascending address
    // order and holds a document once however often the word occurs in it.
    std::vector<DocAddress> out;
    for (std::uint32_t s = 0; s < segments.size(); ++s) {
      for (std::uint32_t d = 0; d < segments[s].size(); ++d) {
        const ModelDoc& m = segments[s][d];
        if (m.alive && std::count(m.words.begin(), m.words.end(), word) > 0) out.push_back({s, d});
      }
    }
    return out;
  }

  // BM25 of the word in every live matching document, in the library's f32 order.
  std::vector<std::pair<Score, DocAddress>> scored(const std::string& word, bool normed) const {
    // Deleted documents count in all three sums, although matches() leaves them out, because the
    // search's own statistics still include them.
    std::uint64_t num_docs = 0, tokens = 0, doc_freq = 0;
    for (const auto& docs : segments) {
      for (const ModelDoc& m : docs) {
        ++num_docs;
        tokens += m.words.size();
        // Adds at most 1 per document: this is the number of documents with the word, not the
        // number of occurrences.
        doc_freq += std::count(m.words.begin(), m.words.end(), word) > 0;
      }
    }
    // Taken over the whole index and not per segment, so scores from different segments can be
    // compared with each other.
    const float average = static_cast<float>(tokens) / static_cast<float>(num_docs);
    // With 10 documents of which 3 hold the word, this is log(1 + 7.5 / 3.5), about 1.145. Adding
    // 1 inside the logarithm keeps it positive even for a word that every document has.
    const float idf = std::log(1.0f + (static_cast<float>(num_docs - doc_freq) + 0.5f) /
                                          (static_cast<float>(doc_freq) + 0.5f));
    // The factor 2.2 is BM25's k1 + 1 for k1 = 1.2. It is multiplied in here, before the term
    // frequency part, because results are compared exactly and another order of operations can
    // round differently.
    const float multiplier = idf * 2.2f;
    std::vector<std::pair<Score, DocAddress>> out;
    for (const DocAddress& a : matches(word)) {
      const ModelDoc& m = segments[a.segment_ord][a.doc_id];
      // The length goes through the fieldnorm code and back, so it is rounded just as the index
      // stores it. Without fieldnorms every document counts as length 1, while the average stays
      // the real one.
      const float length =
          normed ? static_cast<float>(fieldnorm::FIELDNORM_VALUES[fieldnorm::encode_fieldnorm(
                       static_cast<std::uint32_t>(m.words.size()))])
                 : 1.0f;
      // A document of exactly average length gets (0.75 + 0.25) * 1.2 = 1.2. With tf = 1 its score
      // is then 1 / 2.2 * idf * 2.2, which is idf up to rounding.
      const float norm = ((length * 0.75f) / average + 0.25f) * 1.2f;
      const float tf = static_cast<float>(std::count(m.words.begin(), m.words.end(), word));
      out.emplace_back(tf / (norm + tf) * multiplier, a);
    }
    // Equal scores fall back to the lower address. That makes the order total, so std::sort, which
    // is not stable, can give only one result.
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    return out;
  }
};

// Each call starts a new pool of four threads. Running the same checks on both executors shows
// that results do not depend on the order in which segments finish.
std::vector<Executor> executors() {
  return {Executor::single_thread(), *Executor::multi_thread(4, "wendrix-search-")};
}

// Expected result of a sort by field. Documents without a key come last in both directions, and
// ties go to the lower address even when descending: keys 3, none, 5, 5 in address order come back
// as the third, fourth, first and second document.
template <class K>
std::vector<std::pair<std::optional<K>, DocAddress>> model_sorted(
    const Model& model, const std::vector<DocAddress>& hits, bool descending,
    const std::function<std::optional<K>(const ModelDoc&)>& key) {
  std::vector<std::pair<std::optional<K>, DocAddress>> out;
  for (const DocAddress& a : hits)
    out.emplace_back(key(model.segments[a.segment_ord][a.doc_id]), a);
  std::sort(out.begin(), out.end(), [&](const auto& x, const auto& y) {
    // Checked before direction is considered, which is what keeps missing keys at the end for
    // ascending sorts too.
    if (x.first.has_value() != y.first.has_value()) return x.first.has_value();
    if (x.first && *x.first != *y.first)
      return descending ? *x.first > *y.first : *x.first < *y.first;
    return x.second < y.second;
  });
  return out;
}

// The half-open range from start to end, cut at the end of the list. A start at or past the end
// gives an empty result, as for 5..2, and is not an error.
template <class T>
std::vector<T> window(const std::vector<T>& all, std::size_t start, std::size_t end) {
  std::vector<T> out;
  for (std::size_t i = start; i < std::min(end, all.size()); ++i) out.push_back(all[i]);
  return out;
}

TEST(SearcherSearchTest, AgreesWithABruteForceModelOnBothExecutors) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Model model(seed);
    const Searcher searcher = model.searcher();
    // The first two are in the vocabulary and the third is not, so the empty result passes through
    // every collector as well.
    for (const std::string word : {"a", "d", "zz"}) {
      const std::vector<DocAddress> hits = model.matches(word);
      for (const Executor& executor : executors()) {
        SCOPED_TRACE(word + (executor.is_single_thread() ? " single" : " pool"));
        const query::TermQuery query(Term::from_field_text(Field(kBody), word),
                                     IndexRecordOption::kWithFreqs);
        const query::ScoringMode unscored =
            query::ScoringMode::disabled(searcher.schema(), &searcher);
        EXPECT_EQ(*searcher.search_with_executor(query, Count(), executor, unscored), hits.size());
        // Compared as ordered sets, so the order in which the collector gathers addresses is not
        // part of the check.
        auto set = *searcher.search_with_executor(query, DocSetCollector(), executor, unscored);
        EXPECT_EQ(std::set<DocAddress>(set.begin(), set.end()),
                  std::set<DocAddress>(hits.begin(), hits.end()));

        // Relevance, every window, with and without fieldnorms.
        for (const std::uint32_t field : {kBody, kPlain}) {
          const query::TermQuery q(Term::from_field_text(Field(field), word),
                                   IndexRecordOption::kWithFreqs);
          // Only body has fieldnorms, so the field also selects which length the model uses.
          const auto want = model.scored(word, field == kBody);
          const query::ScoringMode scored = query::ScoringMode::enabled(searcher);
          // Covers a single hit, a first page, a later page, a start beyond the end, and an end
          // far above the 1200 documents a model can hold at most.
          for (const auto& [start, end] : {std::pair<std::size_t, std::size_t>{0, 1},
                                           {0, 10},
                                           {2, 5},
                                           {5, 2},
                                           {0, 100000},
                                           {7, 40}}) {
            auto got = searcher.search_with_executor(q, TopByScore(start, end), executor, scored);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            // Scores are compared as exact floats along with the addresses, so the model must
            // repeat the same arithmetic and not merely come close.
            ASSERT_EQ(*got, window(want, start, end)) << start << ".." << end << " f" << field;
          }
        }

        // Field-sorted, both directions, numeric with missing and multi-valued values, a
        // column absent from a segment, signed and string keys.
        for (const bool descending : {true, false}) {
          const ComparatorEnum cmp = ComparatorEnum::for_order(descending);
          // Only the first value counts, in either direction: a document with n of 7 and 2 sorts
          // as 7 even when ascending.
          const auto by_n = model_sorted<std::uint64_t>(
              model, hits, descending, [](const ModelDoc& m) -> std::optional<std::uint64_t> {
                if (m.n.empty()) return std::nullopt;
                return m.n.front();
              });
          const auto by_s = model_sorted<std::int64_t>(model, hits, descending,
                                                       [](const ModelDoc& m) { return m.s; });
          const auto by_name = model_sorted<std::string>(model, hits, descending,
                                                         [](const ModelDoc& m) { return m.name; });
          for (const auto& [start, end] :
               {std::pair<std::size_t, std::size_t>{0, 7}, {3, 30}, {0, 100000}}) {
            // Sorting needs no scores, so these searches run in the unscored mode.
            auto n = searcher.search_with_executor(
                query, TopBySortKeyCollector<std::uint64_t>("n", cmp, start, end), executor,
                unscored);
            ASSERT_TRUE(n.has_value()) << n.error().to_string();
            EXPECT_EQ(*n, window(by_n, start, end));
            auto s = searcher.search_with_executor(
                query, TopBySortKeyCollector<std::int64_t>("s", cmp, start, end), executor,
                unscored);
            EXPECT_EQ(*s, window(by_s, start, end));
            auto name = searcher.search_with_executor(
                query, TopBySortKeyCollector<std::string>("name", cmp, start, end), executor,
                unscored);
            EXPECT_EQ(*name, window(by_name, start, end));
          }
        }
      }
    }
  }
}

// A weight whose unscored loop records the segments it visits and fails in one of them.
class FailingWeight final : public query::Weight {
 public:
  // Both pointers are borrowed, so the counter and the segment reader must outlive the search.
  FailingWeight(std::atomic<int>* visits, const index::SegmentReader* failing)
      : visits_(visits), failing_(failing) {}
  // Yields no documents and leaves visits alone; the counting happens in for_each_no_score.
  Result<query::ScorerBox> scorer(const index::SegmentReader&, Score) const override {
    return query::ScorerBox(std::make_unique<query::EmptyScorer>());
  }
  Result<query::Explanation> explain(const index::SegmentReader&, DocId doc) const override {
    return std::unexpected(query::does_not_match(doc));
  }
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 const query::DocBatchCallback&) const override {
    // The visit is counted before the failure is decided, so the failing segment is included. The
    // counter is atomic because the pool can run this for several segments at once.
    ++*visits_;
    // Segments are told apart by the address of their reader, so the test must pass a reader taken
    // from the very searcher it runs.
    if (&reader == failing_) return std::unexpected(WendrixError::internal_error("segment 0"));
    return {};
  }

 private:
  std::atomic<int>* visits_;
  const index::SegmentReader* failing_;
};

// Carries the two pointers to the weight it creates. Clones share the same counter, so visits add
// up wherever the search happens to copy the query.
class FailingQuery final : public query::Query {
 public:
  FailingQuery(std::atomic<int>* visits, const index::SegmentReader* failing)
      : visits_(visits), failing_(failing) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<FailingQuery>(visits_, failing_);
  }
  std::string fmt(bool) const override { return "FailingQuery"; }
  Result<query::WeightBox> weight(const query::ScoringMode&) const override {
    return query::WeightBox(std::make_unique<FailingWeight>(visits_, failing_));
  }

 private:
  std::atomic<int>* visits_;
  const index::SegmentReader* failing_;
};

// The ordinals of the snapshot's segments holding max_doc documents.
std::vector<std::uint32_t> ordinals_of_size(const Searcher& searcher, std::uint32_t max_doc) {
  // Ordinals come out ascending. If no segment has that size the list is empty, and at(0) in the
  // tests below throws.
  std::vector<std::uint32_t> out;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    if (searcher.segment_reader(ord).max_doc() == max_doc) out.push_back(ord);
  }
  return out;
}

TEST(SearcherSearchTest, ErrorsEmptySnapshotsAndTheSortFieldCheck) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, search_schema());
  // Opens a new reader on each call, because a manual one taken before the commits would not see
  // them.
  const auto reader_of = [&] {
    return *index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
  };
  const query::TermQuery query(Term::from_field_text(Field(kBody), "a"), IndexRecordOption::kBasic);
  {
    // Nothing has been committed yet, so scoring has to cope with statistics over zero documents
    // and give empty results, not an error.
    const Searcher empty = reader_of().searcher();
    for (const Executor& executor : executors()) {
      const auto mode = query::ScoringMode::enabled(empty);
      EXPECT_TRUE(empty.search_with_executor(query, TopByScore(0, 10), executor, mode)->empty());
      EXPECT_EQ(*empty.search_with_executor(query, Count(), executor, mode), 0u);
    }
  }
  ModelDoc one{0, {"a"}, {}, std::nullopt, std::nullopt};
  ModelDoc two{1, {"a", "b"}, {}, std::nullopt, std::nullopt};
  // The two segments have one and two documents, so they can be recognised by size whatever order
  // the snapshot puts them in.
  ASSERT_TRUE(testing::write_and_commit(index, {to_doc(one)}));
  ASSERT_TRUE(testing::write_and_commit(index, {to_doc(two), to_doc(one)}));
  const Searcher searcher = reader_of().searcher();
  const auto unscored = query::ScoringMode::disabled(searcher.schema(), &searcher);
  for (const Executor& executor : executors()) {
    std::atomic<int> visits = 0;
    auto failed = searcher.search_with_executor(FailingQuery(&visits, &searcher.segment_reader(0)),
                                                Count(), executor, unscored);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "segment 0");
    // A single thread stops at the failing first segment, so it visits one. The pool visits both,
    // and both visits are counted by the time the search returns.
    EXPECT_EQ(visits.load(), executor.is_single_thread() ? 1 : 2);

    // A sort field the schema does not declare fast fails before any segment is searched.
    visits = 0;
    auto sorted = searcher.search_with_executor(
        FailingQuery(&visits, &searcher.segment_reader(0)),
        TopBySortKeyCollector<std::uint64_t>("slow", ComparatorEnum(), 0, 3), executor, unscored);
    ASSERT_FALSE(sorted.has_value());
    EXPECT_EQ(sorted.error().to_string(), "Schema error: 'Fast field not available: '\"slow\"''");
    EXPECT_EQ(visits.load(), 0);
  }

  // Two segments holding document 5 give both addresses; a query matching nothing counts 0.
  const query::TermQuery none(Term::from_field_text(Field(kBody), "zz"), IndexRecordOption::kBasic);
  EXPECT_EQ(*searcher.search(none, Count()), 0u);
  const query::TermQuery b(Term::from_field_text(Field(kBody), "b"), IndexRecordOption::kBasic);
  // Only the second model document has b, and it was written first in the two-document segment,
  // hence doc id 0 there.
  const std::uint32_t pair_ord = ordinals_of_size(searcher, 2).at(0);
  EXPECT_EQ(*searcher.search(b, DocSetCollector()),
            (DocSetCollector::Fruit{DocAddress{pair_ord, 0}}));
}

TEST(SearcherSearchTest, TiedScoresRankByAddressAndSignedKeysMapBack) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, search_schema());
  ModelDoc tied{0, {"a"}, {}, -1, std::nullopt};
  ModelDoc other{1, {"b"}, {}, 0, std::nullopt};
  ASSERT_TRUE(testing::write_and_commit(index, {to_doc(tied)}));
  ASSERT_TRUE(testing::write_and_commit(index, {to_doc(other)}));
  // Written with the b document first, so the second copy of the a document has doc id 1.
  ASSERT_TRUE(testing::write_and_commit(index, {to_doc(other), to_doc(tied)}));
  const Searcher searcher =
      index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into()->searcher();
  // Fieldnorms and term frequencies agree, so both "a" documents score the same.
  const query::TermQuery a(Term::from_field_text(Field(kBody), "a"), IndexRecordOption::kWithFreqs);
  auto hits = *searcher.search(a, TopByScore(0, 2));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, hits[1].first);
  // Segments are ordered by the snapshot, not by commit: the lower ordinal ranks first.
  const std::uint32_t pair_ord = ordinals_of_size(searcher, 2).at(0);
  // Two segments hold one document each, so size alone cannot tell them apart. Counting a gives 1
  // in the wanted segment and 0 in the other.
  auto counter = *a.weight(query::ScoringMode::disabled(searcher.schema(), &searcher));
  std::uint32_t single_ord = 0;
  for (std::uint32_t ord : ordinals_of_size(searcher, 1)) {
    if (*counter->count(searcher.segment_reader(ord)) == 1) single_ord = ord;
  }
  std::vector<DocAddress> want = {{single_ord, 0}, {pair_ord, 1}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hits[0].second, want[0]);
  EXPECT_EQ(hits[1].second, want[1]);
  // The smallest of the keys -1, 0, 0, -1 must come first. Comparing the raw two's complement bits
  // as unsigned would rank -1 above 0.
  auto by_s = *searcher.search(query::AllQuery(), TopBySortKeyCollector<std::int64_t>(
                                                      "s", ComparatorEnum::for_order(false), 0, 1));
  ASSERT_EQ(by_s.size(), 1u);
  EXPECT_EQ(by_s[0].first, std::optional<std::int64_t>(-1));
  // Signed keys are held as unsigned ones shifted by 2^63, which keeps their order: one below 2^63
  // maps back to -1.
  EXPECT_EQ(collector::typed_key_of<std::int64_t>((std::uint64_t{1} << 63) - 1), -1);
}

TEST(SearcherSearchTest, StoredDocumentsComeBackInStoredOrder) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, search_schema());
  CompactDoc doc;
  (void)doc.add_field(kId, OwnedValue::u64(9));
  (void)doc.add_field(kBody, OwnedValue::str("first"));
  (void)doc.add_field(kId, OwnedValue::u64(3));
  // The document without fields takes doc id 0, so the one under test is at 1.
  ASSERT_TRUE(testing::write_and_commit(index, {CompactDoc(), doc}));
  const Searcher searcher =
      index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into()->searcher();
  auto fetched = searcher.doc(DocAddress{0, 1});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
  std::vector<std::pair<std::uint32_t, OwnedValue>> got;
  for (const auto& [field, value] : fetched->iter_fields())
    got.emplace_back(field, value.to_owned());
  const std::vector<std::pair<std::uint32_t, OwnedValue>> want = {
      {kId, OwnedValue::u64(9)}, {kBody, OwnedValue::str("first")}, {kId, OwnedValue::u64(3)}};
  // The second id value has to stay behind body and not be grouped with the first.
  EXPECT_EQ(got, want);
  // A document without fields is a successful fetch with zero values, unlike an address outside
  // the index.
  EXPECT_EQ(searcher.doc(DocAddress{0, 0})->num_field_values(), 0u);
  // There is one segment, so ordinal 1 is the first one out of range.
  auto outside = searcher.doc(DocAddress{1, 0});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), WendrixError::Kind::kInvalidArgument);
  EXPECT_NE(outside.error().text().find("segment ordinal 1"), std::string::npos);
}

}  // namespace
}  // namespace wendrix::core
