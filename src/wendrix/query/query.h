#pragma once
// A query states what to find. Once per search it becomes a weight (weight.h) under a scoring
// mode; it is never changed after construction, so threads may share it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "wendrix/doc_address.h"
#include "wendrix/error.h"
#include "wendrix/query/explanation.h"
#include "wendrix/query/weight.h"

namespace wendrix::core {
class Searcher;
}
namespace wendrix::schema {
class Schema;
class Term;
}  // namespace wendrix::schema

namespace wendrix::query {

class Bm25StatisticsProvider;

// The argument of Query::weight, valid for that call only.
class ScoringMode {
 public:
  static ScoringMode enabled(const core::Searcher& searcher,
                             const Bm25StatisticsProvider& statistics_provider) {
    return ScoringMode(&searcher, &statistics_provider, nullptr);
  }
  // Scoring enabled with the searcher as its own statistics provider.
  static ScoringMode enabled(const core::Searcher& searcher);
  static ScoringMode disabled(const schema::Schema& schema, const core::Searcher* searcher) {
    return ScoringMode(searcher, nullptr, &schema);
  }

  bool is_scoring_enabled() const { return statistics_provider_ != nullptr; }
  // Enabled: always present; disabled: when there is one.
  const core::Searcher* searcher() const { return searcher_; }
  // Only when enabled.
  const Bm25StatisticsProvider* statistics_provider() const { return statistics_provider_; }
  // The searcher's schema when enabled.
  const schema::Schema& schema() const;

 private:
  ScoringMode(const core::Searcher* searcher, const Bm25StatisticsProvider* provider,
              const schema::Schema* schema)
      : searcher_(searcher), statistics_provider_(provider), schema_(schema) {}

  const core::Searcher* searcher_;
  const Bm25StatisticsProvider* statistics_provider_;
  const schema::Schema* schema_;
};

// Called once per term a query looks up, with whether it needs the term's positions.
using TermVisitor = std::function<void(const schema::Term&, bool needs_positions)>;

class Query {
 public:
  virtual ~Query() = default;

  // A deep copy in a new box.
  virtual std::unique_ptr<Query> box_clone() const = 0;
  // The debug text; alternate is the one-field-per-line form.
  virtual std::string fmt(bool alternate) const = 0;
  std::string debug_string() const { return fmt(false); }

  virtual Result<WeightBox> weight(const ScoringMode& mode) const = 0;
  // Built with scoring enabled, the searcher as its own statistics provider. A segment ordinal
  // outside the searcher is InvalidArgument.
  virtual Result<Explanation> explain(const core::Searcher& searcher, DocAddress address) const;
  // Matching documents that are not deleted, over every segment; stops at the first failure.
  virtual Result<std::uint64_t> count(const core::Searcher& searcher) const;
  // Reports no term by default.
  virtual void query_terms(const TermVisitor& visitor) const {}
};

using QueryBox = std::unique_ptr<Query>;

}  // namespace wendrix::query
