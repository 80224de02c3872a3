#pragma once
// build_query: a SearchQuery turned into one search-library query over one open index. Field
// resolution picks the runtimes a query touches; query text is analyzed with each field's
// search analyzer; per-field queries of one search query combine by dis-max (a document scores
// its best field); synonym groups widen Match; Prefix and Wildcard become regular expressions
// over the terms as written; QueryString goes to the library's query parser.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_fts/config.h"
#include "kvoril_fts/error.h"
#include "kvoril_fts/query/search_query.h"
#include "wendrix/index/index.h"
#include "wendrix/query/query.h"
#include "wendrix/query/regex_query/regex_query.h"
#include "wendrix/schema/term.h"
#include "wendrix/tokenizer/text_analyzer.h"

namespace kvoril_fts::index {
class SearchIndex;
}

namespace kvoril_fts::query {

using wendrix::query::QueryBox;

inline constexpr std::uint8_t kMaxFuzzyDistance = 2;
// Distinct terms one query may hold; more is refused before any search.
inline constexpr std::size_t kMaxQueryTerms = 16384;
// |boost - 1| below the 32-bit float epsilon adds no BoostQuery.
inline constexpr float kBoostEpsilon = 1.1920929e-7f;
// The characters a literal is escaped from in a regular expression.
inline constexpr std::string_view kRegexEscapeSet = "\\.+*?()|[]{}^$#&-~<>";

// The query-time view of one index, lent for one call.
struct QueryFields {
  std::span<const FieldRuntime> runtimes;
  std::span<const std::vector<std::string>> synonyms;
  // When not empty, each runtime's search analyzer already built, in runtimes order.
  std::span<const wendrix::tokenizer::TextAnalyzer> analyzers;

  static QueryFields of(const index::SearchIndex& index);

  // No field: every Text and Keyword runtime (possibly none). A field: the runtime of that
  // name, which must be of a text kind.
  Result<std::vector<const FieldRuntime*>> resolve(const std::optional<std::string>& field) const;
  // The runtime's search analyzer, a copy of the built one when there is one.
  wendrix::tokenizer::TextAnalyzer search_analyzer(const FieldRuntime& runtime) const;
};

using AnalyzedTokens = std::vector<std::pair<std::uint64_t, wendrix::schema::Term>>;

// The (position, term) pairs of the text under the runtime's search analyzer, built anew.
AnalyzedTokens analyze(const FieldRuntime& runtime, std::string_view text);

// One Should clause per distinct analyzed term, boosted by how often it occurs (and one per
// synonym alternative); none without a token.
std::optional<QueryBox> match_terms_query(std::span<const std::vector<std::string>> synonyms,
                                          const QueryFields& fields, const FieldRuntime& runtime,
                                          std::string_view text);

// Per runtime a boolean query of fuzzy term clauses, combined by dis-max.
QueryBox per_field_union(const QueryFields& fields, std::span<const FieldRuntime* const> runtimes,
                         std::string_view text, std::uint8_t distance);

Result<wendrix::query::RegexQuery> regex_query(wendrix::schema::Field field,
                                               std::string_view pattern);

// Appends the character (one UTF-8 sequence), escaped when it is in kRegexEscapeSet.
void push_regex_literal(std::string& pattern, std::string_view character);

Result<QueryBox> build_query(const wendrix::index::Index& index, const QueryFields& fields,
                             const SearchQuery& query);

// Documents a search's collection visits between two runs of its check.
inline constexpr std::uint64_t kCollectCheckEvery = 1024;
// A check that a long collection runs every kCollectCheckEvery documents, on whichever thread
// collects; false stops the collection, and the search then fails with kCollectStopped.
using CollectCheck = std::function<bool()>;
inline constexpr std::string_view kCollectStopped = "search stopped by its statement";

// While it lives, every query build_query makes on this thread carries `check`.
class CollectCheckScope {
 public:
  explicit CollectCheckScope(CollectCheck check);
  ~CollectCheckScope();
  CollectCheckScope(const CollectCheckScope&) = delete;
  CollectCheckScope& operator=(const CollectCheckScope&) = delete;

 private:
  std::shared_ptr<const CollectCheck> previous_;
};

// Test seam: runs before every collection check; nothing when unset.
void set_collect_hook(std::function<void()> hook);

// Lets a more-like-this query score where the caller switched scoring off but handed over a
// searcher.
class ForceScoring final : public wendrix::query::Query {
 public:
  explicit ForceScoring(QueryBox inner) : inner_(std::move(inner)) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<ForceScoring>(inner_->box_clone());
  }
  // ForceScoring(<inner>)
  std::string fmt(bool alternate) const override;
  wendrix::Result<wendrix::query::WeightBox> weight(
      const wendrix::query::ScoringMode& mode) const override;

 private:
  QueryBox inner_;
};

}  // namespace kvoril_fts::query
