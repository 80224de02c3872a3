/*
 * Supplies the default explain and count of a query, both of which build a weight and hand it
 * segments of the searcher. explain needs scores and enables scoring; count does without.
 */
#include "wendrix/query/query.h"

#include "base/result.h"
#include "wendrix/core/searcher.h"

namespace wendrix::query {

ScoringMode ScoringMode::enabled(const core::Searcher& searcher) {
  return enabled(searcher, searcher);
}

const schema::Schema& ScoringMode::schema() const {
  // Enabled modes leave schema_ null and have a searcher; a disabled mode may lack the searcher
  // but brings its schema.
  return schema_ != nullptr ? *schema_ : searcher_->schema();
}

Result<Explanation> Query::explain(const core::Searcher& searcher, DocAddress address) const {
  WeightBox w = KV_TRY(weight(ScoringMode::enabled(searcher)));
  const std::size_t num_segments = searcher.segment_readers().size();
  // Checked before the ordinal is used to pick a segment reader.
  if (address.segment_ord >= num_segments) {
    return std::unexpected(WendrixError::invalid_argument(
        "segment ordinal " + std::to_string(address.segment_ord) + " is out of range (" +
        std::to_string(num_segments) + " segments)"));
  }
  return w->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

Result<std::uint64_t> Query::count(const core::Searcher& searcher) const {
  WeightBox w = KV_TRY(weight(ScoringMode::disabled(searcher.schema(), &searcher)));
  std::uint64_t total = 0;
  for (const index::SegmentReader& reader : searcher.segment_readers()) {
    total += KV_TRY(w->count(reader));
  }
  return total;
}

}  // namespace wendrix::query
