#pragma once
// A handle on one immutable view of an index: the schema, the index handle, one segment reader
// and one store reader per segment (in segment-ordinal order) and the view's generation. Copies
// share the view, which lives while any handle or its index reader refers to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "wendrix/core/executor.h"
#include "wendrix/doc_address.h"
#include "wendrix/index/index.h"
#include "wendrix/index/segment_id.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/bm25.h"
#include "wendrix/query/query.h"
#include "wendrix/schema/document/compact_doc.h"
#include "wendrix/store/store_reader.h"

namespace wendrix::core {

// Identifies one view for warmers: its build number and its (segment, delete opstamp) pairs.
struct SearcherGeneration {
  std::uint64_t generation_id = 0;
  std::map<index::SegmentId, std::optional<std::uint64_t>> segments;

  static SearcherGeneration from_segment_readers(
      const std::vector<index::SegmentReader>& segment_readers, std::uint64_t generation_id);
};

struct SearcherInner {
  schema::Schema schema;
  index::Index index;
  std::vector<index::SegmentReader> segment_readers;
  std::vector<store::StoreReader> store_readers;
  std::shared_ptr<const SearcherGeneration> generation;
};

// Also the statistics BM25 weights are built from: every count includes deleted documents, so
// no document frequency exceeds the document total.
class Searcher final : public query::Bm25StatisticsProvider {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  const schema::Schema& schema() const { return inner_->schema; }
  const index::Index& index() const { return inner_->index; }
  const std::vector<index::SegmentReader>& segment_readers() const {
    return inner_->segment_readers;
  }
  const index::SegmentReader& segment_reader(std::uint32_t ordinal) const {
    return inner_->segment_readers.at(ordinal);
  }
  const store::StoreReader& store_reader(std::uint32_t ordinal) const {
    return inner_->store_readers.at(ordinal);
  }
  const std::vector<store::StoreReader>& store_readers() const { return inner_->store_readers; }
  const SearcherGeneration& generation() const { return *inner_->generation; }
  // Live documents over every segment.
  std::uint64_t num_docs() const;
  // Documents holding the term over every segment, deleted ones included.
  Result<std::uint64_t> doc_freq(const schema::Term& term) const override;

  Result<std::uint64_t> total_num_tokens(schema::Field field) const override;
  // The segments' max_doc summed; never fails.
  Result<std::uint64_t> total_num_docs() const override;

  const std::shared_ptr<const SearcherInner>& inner() const { return inner_; }

  // Builds the weight once, runs the collector over every segment as one job each on the
  // executor, and merges the fruits in segment order. A collector's prepare step runs before
  // any segment is searched.
  template <class C>
  Result<typename C::Fruit> search_with_executor(const query::Query& query, const C& collector,
                                                 const Executor& executor,
                                                 const query::ScoringMode& mode) const;
  // Scoring enabled with the provider when the collector needs scores; the index's executor.
  template <class C>
  Result<typename C::Fruit> search_with_statistics_provider(
      const query::Query& query, const C& collector,
      const query::Bm25StatisticsProvider& statistics_provider) const;
  // The searcher as its own statistics provider.
  template <class C>
  Result<typename C::Fruit> search(const query::Query& query, const C& collector) const {
    return search_with_statistics_provider(query, collector, *this);
  }

  // The stored document at the address; an ordinal outside the searcher is InvalidArgument.
  Result<schema::document::CompactDoc> doc(DocAddress address) const;

 private:
  template <class C>
  Result<typename C::Fruit> search_prepared(const query::Query& query, const C& collector,
                                            const Executor& executor,
                                            const query::ScoringMode& mode) const;

  std::shared_ptr<const SearcherInner> inner_;
};

template <class C>
Result<typename C::Fruit> Searcher::search_with_executor(const query::Query& query,
                                                         const C& collector,
                                                         const Executor& executor,
                                                         const query::ScoringMode& mode) const {
  if constexpr (requires { collector.prepare(*this); }) {
    C prepared = KV_TRY(collector.prepare(*this));
    return search_prepared(query, prepared, executor, mode);
  } else {
    return search_prepared(query, collector, executor, mode);
  }
}

template <class C>
Result<typename C::Fruit> Searcher::search_with_statistics_provider(
    const query::Query& query, const C& collector,
    const query::Bm25StatisticsProvider& statistics_provider) const {
  const query::ScoringMode mode = collector.requires_scoring()
                                      ? query::ScoringMode::enabled(*this, statistics_provider)
                                      : query::ScoringMode::disabled(schema(), this);
  const std::shared_ptr<const Executor>& executor = index().executor();
  return search_with_executor(query, collector, executor ? *executor : Executor::single_thread(),
                              mode);
}

template <class C>
Result<typename C::Fruit> Searcher::search_prepared(const query::Query& query, const C& collector,
                                                    const Executor& executor,
                                                    const query::ScoringMode& mode) const {
  query::WeightBox weight = KV_TRY(query.weight(mode));
  std::vector<std::uint32_t> ordinals(segment_readers().size());
  for (std::uint32_t i = 0; i < ordinals.size(); ++i) ordinals[i] = i;
  const query::Weight& w = *weight;
  auto fruits = KV_TRY(executor.map(
      [&](std::uint32_t ord) { return collector.collect_segment(w, ord, segment_reader(ord)); },
      std::move(ordinals)));
  return collector.merge_fruits(std::move(fruits));
}

}  // namespace wendrix::core
