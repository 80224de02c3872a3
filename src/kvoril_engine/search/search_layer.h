#pragma once
// The live full-text indexes of a database: one open SearchIndex per catalog search index,
// fed by every row write without a commit and committed when its refresh interval is due, on
// the refresh tick, or right before a write-side search reads it. After a restart an index is
// caught up with its table from its committed watermark, in pages.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/feature_layers.h"
#include "kvoril_fts/error.h"
#include "kvoril_fts/index/search_index.h"

namespace kvoril_engine::search {

using exec::Database;
using exec::EResult;
using exec::Hlc;
using Clock = std::chrono::steady_clock;

struct LiveSearchIndex {
  kvoril_fts::index::SearchIndex index;
  std::string table;
  Clock::time_point last_refresh;
  std::uint64_t refresh_ms = kvoril_fts::kDefaultRefreshMs;
  bool catching_up = false;
  // While catching up, commits keep the pre-restart watermark: a crash mid catch-up must re-feed
  // from it, not from the newest row fed so far.
  std::optional<Hlc> held_watermark;
  // The lowest stamp fed since the last commit.
  std::optional<Hlc> lowest_pending;
  // A put or a commit failed, and the writer went with every row fed since the last commit: the
  // next commit first feeds the table again from the committed watermark, or it would record a
  // watermark above rows the index never got.
  bool refeed = false;
  // A background commit that keeps failing is retried no sooner than `retry_at`, the wait doubling
  // from the refresh interval up to a minute, so a broken index directory does not rescan the
  // table on every tick. `failures` counts the current streak; a commit that succeeds ends it.
  std::uint64_t failures = 0;
  std::uint64_t retry_ms = 0;
  Clock::time_point retry_at;
  // The catch-up after a restart failed part-way: a later tick feeds the table again from the
  // held watermark and ends it.
  bool catchup_failed = false;
  // Some row fed to the index held, in an indexed column, a value of another kind than the
  // column's type (an Int in a double or date column, a number in a keyword column, an array):
  // the index converts it, so its sums, groups and orders may differ from the rows'. Sorted
  // searches and aggregations then give no answer until the index is rebuilt. Kept across
  // restarts by an empty file beside the index directory.
  bool mixed_types = false;
  // The marker could not be written yet: no commit may land until it is.
  bool mixed_unrecorded = false;
};

class SearchIndexes final : public exec::SearchLayer {
 public:
  std::map<std::string, LiveSearchIndex> live;
  std::vector<std::pair<std::string, std::optional<Hlc>>> pending_catchups;
  std::uint64_t catchup_ms_total = 0;
  // Test seam: the monotonic clock of refresh decisions.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Test seam: counts successful commits.
  std::uint64_t commits = 0;
  // Test seam: counts re-feeds of a table from an index's watermark.
  std::uint64_t refeeds = 0;
  // Test seam: sorted searches and search aggregations give no answer, so the row path serves
  // every one of them.
  bool decline_index_answers = false;
  // Test seam: counts the sorted searches and search aggregations the index answered.
  mutable std::atomic<std::uint64_t> index_answers = 0;
  // Test seam: how every index directory is opened (a fault-injecting wrapper, say).
  kvoril_fts::index::OpenOptions open_options;
  // The database whose tables a re-feed reads; set by open_all.
  Database* owner = nullptr;

  EResult<void> open_all(Database& db) override;
  EResult<void> put_unrefreshed(std::string_view table, const exec::Document& doc,
                                const exec::KeyBytes& key, Hlc stamp) override;
  EResult<void> put_batch_unrefreshed(std::string_view table, std::span<const PutRow> rows,
                                      std::shared_ptr<const void> encoded_rows) override;
  void del_unrefreshed(std::string_view table, const exec::KeyBytes& key, Hlc stamp) override;
  bool keeps_rows_of(const exec::Database& db, std::string_view table) const override;
  bool takes_encoded_rows(const exec::Database& db, std::string_view table) const override;
  EResult<void> refresh(std::string_view table) override;
  EResult<void> commit_dirty(std::string_view table) override;
  void commit_uncommitted() override;
  void drop_index(std::string_view name) override;
  std::optional<IndexStats> index_stats(std::string_view name) const override;
  std::uint64_t catchup_ms() const override { return catchup_ms_total; }
  std::optional<Hlc> lowest_uncommitted(std::string_view table) const override;
  EResult<void> rebuild_index(Database& db, std::string_view name) override;
  std::string_view health(std::string_view name) const override;
  EResult<std::optional<SelectPlan>> plan_select(const Database& db,
                                                 const kvoril_sql::ast::Select& select) const override;

  // Commits one live index and notes the refresh; a failure starts or extends its back-off.
  EResult<void> commit(LiveSearchIndex& live_index);
  // The commit alone, for callers that note a failure their own way.
  EResult<void> commit_now(LiveSearchIndex& live_index);
  // Starts or extends the back-off of a failing index; the first failure of a streak is logged.
  void note_failure(LiveSearchIndex& live_index, const EngineError& error, bool catchup);
  // A catch-up that failed, again from the held watermark in one go; it ends the catch-up.
  EResult<void> finish_catchup(LiveSearchIndex& live_index);
  std::string name_of(const LiveSearchIndex& live_index) const;
  // Every live dirty index whose interval is due (all of them with `all_dirty`).
  EResult<void> refresh_where(const std::function<bool(const LiveSearchIndex&)>& pick,
                              bool all_dirty);
  bool any_due() const;
};

EngineError fts_error(const kvoril_fts::FtsError& error);

SearchIndexes* search_state(Database& db);
const SearchIndexes* search_state(const Database& db);

// The message form of a stored index name: the part after its database separator.
std::string display_name(std::string_view stored);

// The refresh tick: every live dirty index whose interval is due.
EResult<void> search_refresh_tick(Database& db);
// Whether a tick would commit anything (checked under the read side).
bool search_refresh_due(const Database& db);

// One page of the catch-up of `name`: the resume key, or none when it finished.
EResult<std::optional<exec::Bytes>> search_catchup_page(Database& db, const std::string& name,
                                                        std::optional<Hlc> since,
                                                        const std::optional<exec::Bytes>& resume,
                                                        std::size_t page_size);
// Takes the list the open left for the background.
std::vector<std::pair<std::string, std::optional<Hlc>>> take_pending_search_catchups(Database& db);

// ---- Statements (under the write side) ----
EResult<exec::QueryOutput> create_search_index(Database& db,
                                               const kvoril_sql::ast::CreateSearchIndex& st);
EResult<exec::QueryOutput> alter_search_index(Database& db, const std::string& name,
                                              const kvoril_sql::ast::OptionList& options);
EResult<exec::QueryOutput> drop_search_index(Database& db, const std::string& name,
                                             bool if_exists);
EResult<exec::QueryOutput> rebuild_search_index_cmd(Database& db, const std::string& name);
EResult<void> rebuild_search_index(Database& db, const std::string& name);
EResult<void> heal_missing_live_search_index(Database& db, const std::string& name);

// ---- Searches ----
EResult<std::string> search_index_for_query(const Database& db, std::string_view table,
                                            const exec::SearchQuery& query);
std::vector<std::string> search_indexes_on(const Database& db, std::string_view table);
std::optional<std::vector<std::pair<std::string, std::string>>> search_index_fields(
    const Database& db, std::string_view table);
EResult<std::vector<exec::ScoredRow>> search_with_index(
    const Database& db, const std::string& index, std::string_view table,
    const exec::SearchQuery& query, std::optional<std::uint64_t> top, const exec::Expr* filter,
    const std::vector<exec::HighlightRequest>& highlights);
// Whether a search on this thread since the last call returned a row written after the index's
// last commit, which may no longer match: the statement is then run again once on the write
// side, which commits the index first. Clears the mark.
bool take_stale_search();
// Collecting a search's matches with no `Database` lock held. While one lives on a thread, a
// statement's ranked, key-set, sorted or aggregating search that would collect under the lock
// instead takes the index's
// reference-counted searcher with its built query and stops the run; the caller drops that run's
// answer, releases the lock, calls collect() and runs the statement again under the lock, where
// the search only reads the rows of what was collected. A search met for the first time, or whose
// view a commit replaced in between, stops the run again; after a few runs a search collects in
// place, under the lock.
class OutsideCollect {
 public:
  OutsideCollect();
  ~OutsideCollect();
  OutsideCollect(const OutsideCollect&) = delete;
  OutsideCollect& operator=(const OutsideCollect&) = delete;

  // Starts one run of the statement under the lock.
  void begin_run();
  // Whether the run stopped at a search to collect; its answer is then to be dropped.
  bool stopped() const;
  // Collects what the runs stopped at; called with no lock held. The deadline and kill flag of
  // the statement apply as they would under the lock.
  void collect();

  struct State;

 private:
  std::unique_ptr<State> state_;
  State* previous_;
};
// Calls `run`, which takes the lock, searches and releases it, until a call does not stop at a
// search; what a call stopped at is collected in between, with no lock held. A call's answer is
// returned as soon as it did not stop, its failure to take the lock included.
template <class Run>
auto run_collecting_outside(Run&& run) {
  OutsideCollect outside;
  while (true) {
    outside.begin_run();
    auto out = run();
    if (!outside.stopped()) return out;
    outside.collect();
  }
}
EResult<std::vector<kvoril_fts::index::SearchHit>> search_local(const Database& db,
                                                                std::string_view table,
                                                                const exec::SearchQuery& query,
                                                                std::optional<std::uint64_t> top);
// Commits the live index of that name when it has rows fed and not committed, rows lost with a
// writer or a catch-up owed; an index still catching up commits on its own pages.
EResult<void> commit_index_if_dirty(Database& db, const std::string& index);
// search_local after the commit of the covering index when it is dirty: what a member answers
// for a search fanned out to it.
EResult<std::vector<kvoril_fts::index::SearchHit>> search_local_commit_if_dirty(
    Database& db, std::string_view table, const exec::SearchQuery& query,
    std::optional<std::uint64_t> top);
EResult<std::vector<exec::ScoredRow>> search_commit_if_dirty(
    Database& db, std::string_view table, const exec::SearchQuery& query,
    std::optional<std::uint64_t> top, const exec::Expr* filter,
    const std::vector<exec::HighlightRequest>& highlights);

// Sorted search and search aggregation over the table's covering index. None: the index cannot
// give exactly the rows' answer, and the caller reads rows. With arcs only the documents whose
// ring position lies in one of them take part. The plain forms commit the index first when it
// has uncommitted changes; the _read forms read it as it stands. An index still catching up
// after a restart refuses, as plain search does.
using RingArcs = std::vector<kvoril_fts::index::RingArc>;
// The rows of the first `limit` hits by the sort column that pass the filter, in hit order; when
// the filter leaves fewer than `limit`, the index is asked again for twice as many hits until it
// has no more.
EResult<std::optional<std::vector<exec::ScoredRow>>> search_sorted(
    Database& db, std::string_view table, const exec::SearchQuery& query,
    const exec::SortSpec& sort, std::uint64_t limit, const exec::Expr* filter,
    const std::vector<exec::HighlightRequest>& highlights, const std::optional<RingArcs>& arcs);
EResult<std::optional<std::vector<exec::ScoredRow>>> search_sorted_read(
    const Database& db, std::string_view table, const exec::SearchQuery& query,
    const exec::SortSpec& sort, std::uint64_t limit, const exec::Expr* filter,
    const std::vector<exec::HighlightRequest>& highlights, const std::optional<RingArcs>& arcs);
EResult<std::optional<std::vector<kvoril_fts::AggRow>>> search_aggregate(
    Database& db, std::string_view table, const exec::SearchQuery& query,
    const exec::AggRequest& request, const std::optional<RingArcs>& arcs);
EResult<std::optional<std::vector<kvoril_fts::AggRow>>> search_aggregate_read(
    const Database& db, std::string_view table, const exec::SearchQuery& query,
    const exec::AggRequest& request, const std::optional<RingArcs>& arcs);

}  // namespace kvoril_engine::search
