#pragma once
// The bridge between the Cluster's time-series slots and the database's store reads.

#include <span>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_tsdb/matcher.h"

namespace kvoril_engine::exec {

using TsLabelSet = Database::TsLabelSet;
using TsSeriesList = Database::TsSeriesList;
using TsPartials = Database::TsPartials;
using TsMatchers = Database::TsMatchers;

// A pattern that does not compile is the store's own error.
std::expected<std::vector<kvoril_tsdb::store::Matcher>, EngineError> store_matchers(
    const std::vector<LabelMatcher>& matchers);

// Scanned samples count against the calling statement's scan meter, whose refusal comes back
// unchanged. The bounds are inclusive.
EResult<TsSeriesList> ts_query(const Database& db, std::string_view table,
                               const TsMatchers& matchers, std::int64_t from, std::int64_t to);
// The series in the Cluster's form, those of other fields than `fields` left out (absent: every
// field; a series without `__field__` is the field "value").
std::vector<TsSeries> ts_series_rows(TsSeriesList series,
                                     const std::optional<std::vector<std::string>>& fields);
// At most `cap` samples scanned (duplicates included); past it the list is empty and the flag
// false.
EResult<std::pair<TsSeriesList, bool>> ts_query_capped(const Database& db, std::string_view table,
                                                       const TsMatchers& matchers,
                                                       std::int64_t from, std::int64_t to,
                                                       std::uint64_t cap);
EResult<TsPartials> ts_partials(const Database& db, std::string_view table,
                                const TsMatchers& matchers, std::int64_t from, std::int64_t to,
                                std::int64_t bucket_ms);
// Reads [start - window, end].
EResult<TsPartials> ts_windowed_partials(const Database& db, std::string_view table,
                                         const TsMatchers& matchers, std::int64_t start,
                                         std::int64_t end, std::int64_t step, std::int64_t window);
EResult<std::vector<TsLabelSet>> ts_series_sets(const Database& db, std::string_view table,
                                                const TsMatchers& matchers);
EResult<std::vector<TsLabelSet>> ts_series_labels(const Database& db, std::string_view table);
// The distinct label names of the series ts_series_sets would give, ascending.
EResult<std::vector<std::string>> ts_label_names(const Database& db, std::string_view table,
                                                 const TsMatchers& matchers);
// The distinct values those series carry under any of `names`, ascending.
EResult<std::vector<std::string>> ts_label_values(const Database& db, std::string_view table,
                                                  std::span<const std::string> names,
                                                  const TsMatchers& matchers);
// Nothing for a table without a store.
std::optional<std::pair<std::int64_t, std::int64_t>> ts_local_range(const Database& db,
                                                                    std::string_view table);
EResult<std::optional<kvoril_tsdb::SeriesSummary>> ts_series_summary(const Database& db,
                                                                     std::string_view table,
                                                                     const TsLabelSet& labels);
EResult<std::vector<std::pair<TsLabelSet, kvoril_tsdb::SeriesSummary>>> ts_summaries(
    const Database& db, std::string_view table);
// The number of the series found and deleted.
EResult<std::uint64_t> ts_drop_series(const Database& db, std::string_view table,
                                      const std::vector<TsLabelSet>& series);
// Every time-series table, rollups included, ascending.
std::vector<std::string> ts_table_names(const Database& db);
std::optional<catalog::TsTableDef> ts_table_def(const Database& db, std::string_view table);

}  // namespace kvoril_engine::exec
