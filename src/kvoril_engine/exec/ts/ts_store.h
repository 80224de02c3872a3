#pragma once
// Time-series and rollup tables in the engine: their open stores, the rows a rollup keeps, and
// the path every source flush takes to reach the rollups.
//
// A rollup's store directory also holds "fed_through": one line with the source time before
// which every flushed source sample is reflected in the rollup. It is written only once the
// rollup rows are durable, so a crash between a source flush and its rollup write is seen at the
// next open and the source blocks after it are rolled again.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/feature_layers.h"
#include "kvoril_storage/options.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_engine::exec {

using kvoril_tsdb::store::Tsdb;
using kvoril_tsdb::store::TsRow;

inline constexpr std::int64_t kTsBlockSpanMs = 7'200'000;
inline constexpr std::uint64_t kTsMaxSeries = 1'000'000;
inline constexpr std::size_t kTsLoudBlockCount = 5000;
inline constexpr const char* kFedThroughFile = "fed_through";

// The store error as the engine reports it.
EngineError ts_error(const kvoril_tsdb::TsdbError& error);

// Opens the store of table `table` under <data_dir>/timeseries/<table>.
std::expected<std::shared_ptr<Tsdb>, EngineError> open_tsdb(
    const std::filesystem::path& data_dir, const std::string& table, const catalog::TsTableDef& def,
    std::uint64_t head_budget, const kvoril_storage::engine::EngineOptions& options);

// The six statistics of every bucket of one source series, as rows of the rollup.
std::vector<TsRow> rollup_partial_rows(const kvoril_tsdb::Labels& labels,
                                       const std::vector<kvoril_tsdb::Sample>& samples,
                                       std::int64_t bucket_ms);

// The bucket holding `ts`: floor division, so negative times fall into the bucket before zero.
std::int64_t bucket_start(std::int64_t ts, std::int64_t bucket_ms);

// The open stores by table name. The map changes only under the write side of the database
// lock, but appends and merges look stores up under its read side, so lookups take `mu_`.
class TsStores {
 public:
  std::shared_ptr<Tsdb> find(std::string_view name) const;
  void put(const std::string& name, std::shared_ptr<Tsdb> store);
  void erase(std::string_view name);
  std::vector<std::pair<std::string, std::shared_ptr<Tsdb>>> all() const;
  // Held while a source's rollups are recomputed, so that two flushes of one source never write
  // a rollup bucket in the opposite order of the source reads they computed it from.
  std::mutex& feed_mutex(const std::string& source);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tsdb>, std::less<>> stores_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> feed_;
};

// The layer the database opens its time-series stores through.
class TsdbLayer final : public TimeseriesLayer {
 public:
  std::expected<void, EngineError> open_all(Database& db) override;
  void close(std::string_view name) override { stores_.erase(name); }
  void set_options(std::string_view name, std::optional<std::int64_t> retention_ms,
                   std::int64_t ooo_window_ms) override;
  std::vector<std::pair<std::string, StoreStats>> store_stats() const override;
  TsStores* stores() override { return &stores_; }

 private:
  TsStores stores_;
};

// ---- Time-series and rollup tables (ts_store.cc) ----
EResult<void> create_timeseries_table(Database& db, const std::string& name,
                                      const std::vector<std::string>& series_key,
                                      std::optional<std::int64_t> retention_ms,
                                      std::int64_t ooo_window_ms, bool if_not_exists);
EResult<void> create_rollup(Database& db, const std::string& name, const std::string& source,
                            std::int64_t bucket_ms, std::optional<std::int64_t> retention_ms,
                            bool if_not_exists);
EResult<std::shared_ptr<kvoril_tsdb::store::Tsdb>> ts_store(const Database& db,
                                                            std::string_view name);
// Waits until no store seals on its own thread. Under the write side no append asks for another
// seal, so a copy or a swap of the data directory after this sees no file change under it.
void ts_wait_sealed_all(const Database& db);
// The store's counts: appended, and refused as out of order or over the series limit. The store
// and the rollup feed lock themselves, so a shared hold of the Database is enough.
EResult<kvoril_tsdb::store::AppendCounts> ts_append(
    const Database& db, std::string_view table, const std::vector<kvoril_tsdb::store::TsRow>& rows);
// The same, giving up before anything is appended when the table's "tsdb lock" cannot be had by
// `lock_by`: nothing then.
EResult<std::optional<kvoril_tsdb::store::AppendCounts>> ts_append_by(
    const Database& db, std::string_view table, const std::vector<kvoril_tsdb::store::TsRow>& rows,
    std::chrono::steady_clock::time_point lock_by);
// The same for samples grouped by series.
EResult<kvoril_tsdb::store::AppendCounts> ts_append_series(
    const Database& db, std::string_view table,
    std::span<const kvoril_tsdb::store::SeriesSamples> series);
// Samples from a peer or a repair, written straight into blocks; the number merged.
EResult<std::uint64_t> ts_merge(Database& db, std::string_view table,
                                const std::vector<kvoril_tsdb::store::TsRow>& rows);
// Flushes the store's whole head into blocks and rolls up what it flushed.
EResult<void> ts_flush(Database& db, std::string_view table);
EResult<TsRollupInfo> ts_rollup_info(const Database& db, std::string_view table);
// The time-series step of releasing memory: flushes every store whose head holds at least
// `threshold` bytes, feeding its rollups; the head bytes given back. A failure is logged.
std::uint64_t ts_release_heads(Database& db, std::uint64_t threshold);

}  // namespace kvoril_engine::exec
