// Time-series and rollup tables: opening, creation, appends, merges and the rollup feed.

#include "kvoril_engine/exec/ts/ts_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_tsdb/chunk.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {

namespace fs = std::filesystem;
namespace posfile = kvoril_storage::posfile;
using kvoril_tsdb::kNoTs;
using kvoril_tsdb::Labels;
using kvoril_tsdb::Sample;
using kvoril_tsdb::store::Matcher;
using kvoril_types::slog::server_log;

namespace {

// The two ends of the time range. `feed_rollups` also uses `kMinTs` as a start that means "from
// the beginning", and `after_append` starts its search for a minimum at `kMaxTs`.
constexpr std::int64_t kMinTs = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();
// What a rollup write spends compacting at most, as much as a peer merge does.
constexpr std::chrono::milliseconds kRollupCompactionBudget{500};

// Callers widen to 128 bits before they add or subtract, and the result is clamped here instead of
// wrapping. `kMaxTs` + 1 gives `kMaxTs`, not a large negative time.
std::int64_t sat(__int128 v) {
  if (v < kMinTs) return kMinTs;
  if (v > kMaxTs) return kMaxTs;
  return static_cast<std::int64_t>(v);
}

// The last millisecond inside the bucket, for queries whose upper bound is inclusive: bucket 60000
// of width 60000 ends at 119999, so a sample at 120000 belongs to the next one.
std::int64_t bucket_end(std::int64_t b, std::int64_t w) {
  return sat(static_cast<__int128>(b) + w - 1);
}

// Turns a store result into an engine result, so that `KV_TRY` can pass store errors up through
// functions that return `EResult`.
template <class T>
EResult<T> lift(kvoril_tsdb::Result<T> r) {
  if (!r) return std::unexpected(ts_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Null when the layer keeps no stores, so callers check it before use unless an earlier lookup has
// already succeeded.
TsStores* stores_of(const FeatureLayers& layers) { return layers.timeseries->stores(); }

// None when the file is missing or unreadable.
std::optional<std::int64_t> read_fed_through(posfile::FileSystem& fsys, const fs::path& dir) {
  auto bytes = posfile::read_file(fsys, dir / kFedThroughFile);
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  std::int64_t at = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
  // Parsing stops at the first character that is not a digit, so the newline the writer adds is
  // accepted. Empty text, text without a leading number and a number too large for 64 bits all
  // count as unreadable.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return at;
}

// The new content goes to a ".tmp" name in the same directory and then replaces the old file. When
// rows are being fed, call this after they are written, because the mark states that they are
// there.
EResult<void> write_fed_through(posfile::FileSystem& fsys, const fs::path& dir, std::int64_t at) {
  const std::string line = std::to_string(at) + "\n";
  auto w = posfile::replace_file_durably(
      fsys, dir / kFedThroughFile, dir / (std::string(kFedThroughFile) + ".tmp"),
      std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!w) return std::unexpected(ts_error(kvoril_tsdb::TsdbError::from_storage(w.error())));
  return {};
}

// Raw samples older than this may already be thinned by retention; none without retention or
// before anything was flushed.
std::optional<std::int64_t> retention_cutoff(Tsdb& store) {
  const auto r = store.retention_ms();
  if (!r) return std::nullopt;
  const std::int64_t newest = store.max_ts();
  if (newest == kNoTs) return std::nullopt;
  const std::int64_t now = sat(static_cast<__int128>(kvoril_tsdb::store::now_wall_ms()));
  // The lower of two limits: what is flushed, and the newest sample (or the clock, if earlier)
  // less the retention. With 5000 flushed, newest 9000, clock 8000 and retention 2000, the second
  // limit is 6000 and the cutoff is 5000.
  const std::int64_t cut =
      std::min(store.flushed_through(), sat(static_cast<__int128>(std::min(newest, now)) - *r));
  if (cut == kNoTs) return std::nullopt;
  return cut;
}

// The time before which retention may have removed source blocks: the store drops by its newest
// sample, bounded by the wall clock.
std::optional<std::int64_t> thinned_before(Tsdb& store) {
  const auto r = store.retention_ms();
  if (!r) return std::nullopt;
  const std::int64_t newest = store.max_ts_all();
  if (newest == kNoTs) return std::nullopt;
  const std::int64_t now = sat(static_cast<__int128>(kvoril_tsdb::store::now_wall_ms()));
  // Unlike `retention_cutoff`, this is not held back by the flushed time. The clock bound matters
  // when a sample is stamped in the future: newest 9000, clock 8000 and retention 2000 give 6000,
  // not 7000.
  return sat(static_cast<__int128>(std::min(newest, now)) - *r);
}

// The first bucket start at or after `cutoff`.
std::int64_t first_whole_bucket(std::int64_t cutoff, std::int64_t w) {
  // A bucket that the cutoff cuts through is passed over, since recomputing it from the samples
  // left would replace complete statistics with partial ones. With width 60000, a cutoff of 130000
  // gives 180000, while 120000 lies on a boundary and stays 120000.
  const std::int64_t b = bucket_start(cutoff, w);
  return b < cutoff ? sat(static_cast<__int128>(b) + w) : b;
}

// Rewrites rollup buckets as a block, so they replace whatever the rollup held for them; its
// head is flushed first because the head wins over blocks on reads. A rollup gets one small
// block per source span, so it is compacted at once rather than only past the many blocks
// after which a merge compacts: a read would otherwise visit every span's block.
EResult<void> write_rollup_rows(Tsdb& rollup, const std::vector<TsRow>& rows) {
  // With no rows there is nothing to replace, so the rollup is spared a flush and a compaction.
  if (rows.empty()) return {};
  KV_TRY(lift(rollup.flush()));
  KV_TRY(lift(rollup.merge_samples(rows)));
  rollup.compact_rounds(kRollupCompactionBudget);
  return {};
}

// The buckets of every series of the source in [from, to], recomputed from what it holds now.
EResult<std::vector<TsRow>> rollup_range(Tsdb& source, std::int64_t from, std::int64_t to,
                                         std::int64_t w) {
  std::vector<TsRow> rows;
  // The range is empty when retention has moved the start past the flushed end. That is a normal
  // outcome with no rows, not an error.
  if (from > to) return rows;
  auto series = KV_TRY(lift(source.query({}, from, to)));
  for (const auto& [labels, samples] : series) {
    auto part = rollup_partial_rows(labels, samples, w);
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  return rows;
}

// One rollup that can be written now. The shared pointer keeps its store alive for the whole feed,
// even if the table is taken out of the map meanwhile.
struct RollupTarget {
  std::string name;
  std::int64_t bucket_ms;
  std::shared_ptr<Tsdb> store;
};

// Rollups named in the catalog but without an open store are left out, so callers need no null
// check on `store`.
std::vector<RollupTarget> open_rollups(const Database& db, const catalog::TsTableDef& def) {
  std::vector<RollupTarget> out;
  TsStores* stores = db.layers().timeseries->stores();
  if (stores == nullptr) return out;
  for (const auto& r : def.rollups) {
    if (auto s = stores->find(r.name)) out.push_back({r.name, r.bucket_ms, std::move(s)});
  }
  return out;
}

// Rolls every source sample flushed since a rollup's fed-through time (and every flushed sample
// from `lowest_flushed` on, which late samples can put below it) into each open rollup of the
// source, then records the source's flushed-through time as the new fed-through time.
EResult<void> feed_rollups(const Database& db, const std::string& source_name, Tsdb& source,
                           std::int64_t lowest_flushed) {
  // Sources without rollups leave here, before a feed mutex is created or taken for them.
  auto def = db.catalog().timeseries.find(source_name);
  if (def == db.catalog().timeseries.end() || def->second.rollups.empty()) return {};
  TsStores* stores = db.layers().timeseries->stores();
  std::lock_guard hold(stores->feed_mutex(source_name));
  // Read under the feed mutex, so a feed that had to wait works with the flushed time as it stands
  // once the earlier feed is done.
  const std::int64_t flushed = source.flushed_through();
  if (flushed == kNoTs) return {};
  const auto cutoff = thinned_before(source);
  for (const auto& r : open_rollups(db, def->second)) {
    const std::int64_t fed = read_fed_through(db.fs(), r.store->dir()).value_or(kNoTs);
    // Without a recorded time the whole source is rolled up, as far back as the cutoff allows.
    std::int64_t start = fed == kNoTs ? kMinTs : fed;
    if (lowest_flushed != kNoTs) start = std::min(start, lowest_flushed);
    // Nothing to do when the mark has reached the flushed time and no flushed sample lies below
    // it. With mark and flushed time both at 7200000, a late sample at 3600000 still gets through
    // and moves the start back to 3600000.
    if (fed >= flushed && (lowest_flushed == kNoTs || lowest_flushed >= fed)) continue;
    // Buckets are replaced whole, so the read must begin at a bucket's start: with width 60000 and
    // a mark of 90000 it begins at 60000, and the samples from 60000 to 89999 stay counted.
    // `kMinTs` is not rounded, because rounding it down could overflow.
    std::int64_t from = start == kMinTs ? kMinTs : bucket_start(start, r.bucket_ms);
    if (cutoff) from = std::max(from, first_whole_bucket(*cutoff, r.bucket_ms));
    // The flushed time is an exclusive end, hence the - 1. If it falls inside a bucket, that
    // bucket is written from the samples so far and recomputed by a later feed, which starts again
    // at the bucket's start.
    const auto rows = KV_TRY(rollup_range(source, from, flushed - 1, r.bucket_ms));
    KV_TRY(write_rollup_rows(*r.store, rows));
    // The larger value is kept so that a feed started by late samples cannot move the mark
    // backwards.
    KV_TRY(write_fed_through(db.fs(), r.store->dir(), std::max(fed, flushed)));
  }
  return {};
}

}  // namespace

EngineError ts_error(const kvoril_tsdb::TsdbError& error) {
  return EngineError::timeseries(error.to_string());
}

std::int64_t bucket_start(std::int64_t ts, std::int64_t bucket_ms) {
  // C++ division truncates toward zero, so a negative time with a remainder needs one step down.
  // For -1 and width 60000 the quotient 0 becomes -1 and the result is -60000; -60000 itself has
  // no remainder and stays. The width must be above zero, which `create_rollup` enforces.
  std::int64_t q = ts / bucket_ms;
  if (ts % bucket_ms != 0 && ts < 0) --q;
  return q * bucket_ms;
}

std::vector<TsRow> rollup_partial_rows(const Labels& labels, const std::vector<Sample>& samples,
                                       std::int64_t bucket_ms) {
  // The field label is taken out of the series' labels and put back once per statistic with a
  // suffix. A series with field "temp" yields "temp_count", "temp_sum" and so on; one without the
  // label yields "value_count" and its siblings.
  std::string field = "value";
  Labels base;
  for (const auto& l : labels) {
    if (l.first == "__field__") {
      field = l.second;
    } else {
      base.push_back(l);
    }
  }
  // Running statistics of one bucket. The infinities make the first ordinary value replace both
  // `min` and `max`; a NaN fails both comparisons and leaves them alone, though it still enters
  // `count` and `sum`.
  struct Stats {
    double count = 0, sum = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    Sample first, last;
  };
  // Ordered by bucket start, so the rows come out in ascending time for any order of the input
  // samples.
  std::map<std::int64_t, Stats> buckets;
  for (const Sample& s : samples) {
    auto [it, fresh] = buckets.try_emplace(bucket_start(s.ts, bucket_ms));
    Stats& st = it->second;
    if (fresh) st.first = st.last = s;
    st.count += 1;
    st.sum += s.value;
    if (s.value < st.min) st.min = s.value;
    if (s.value > st.max) st.max = s.value;
    // First and last go by timestamp, not by position in the input. For equal timestamps, `first`
    // keeps the sample seen earlier and `last` takes the one seen later.
    if (s.ts < st.first.ts) st.first = s;
    if (s.ts >= st.last.ts) st.last = s;
  }
  // The order must match `values` below, since both are indexed by the same `i`. A new statistic
  // also means changing the two literal sixes.
  static constexpr const char* kStats[] = {"count", "sum", "min", "max", "first", "last"};
  std::vector<Labels> series;
  for (const char* stat : kStats) {
    Labels l = base;
    l.emplace_back("__field__", field + "_" + stat);
    // The field label was appended at the end, so sorting puts it in its place among the other
    // labels.
    std::sort(l.begin(), l.end());
    series.push_back(std::move(l));
  }
  std::vector<TsRow> rows;
  rows.reserve(buckets.size() * 6);
  // Each bucket becomes six rows stamped with the bucket's start, one for each series built above.
  for (const auto& [b, st] : buckets) {
    const double values[] = {st.count, st.sum, st.min, st.max, st.first.value, st.last.value};
    for (std::size_t i = 0; i < 6; ++i) rows.push_back(TsRow{series[i], b, values[i]});
  }
  return rows;
}

std::expected<std::shared_ptr<Tsdb>, EngineError> open_tsdb(
    const fs::path& data_dir, const std::string& table, const catalog::TsTableDef& def,
    std::uint64_t head_budget, const kvoril_storage::engine::EngineOptions& options) {
  const fs::path dir = data_dir / "timeseries" / table;
  std::size_t blocks = 0;
  // The count serves the log messages alone. A directory that cannot be listed counts as zero
  // blocks and does not stop the opening.
  if (auto names = options.fs->list_dir(dir / "blocks")) {
    for (const auto& n : *names) blocks += n.starts_with("b-") ? 1 : 0;
  }
  const bool loud = blocks >= kTsLoudBlockCount;
  const auto started = std::chrono::steady_clock::now();
  if (loud) server_log(fmt::format("kvoril: ts table {}: opening {} blocks...", table, blocks));
  kvoril_tsdb::store::TsdbOptions o;
  o.retention_ms = def.retention_ms;
  // Each table gets its own subdirectory of the archive, which keeps the logs of different tables
  // apart.
  if (options.wal_archive_dir) o.wal_archive_dir = *options.wal_archive_dir / "timeseries" / table;
  o.head_memory_budget = head_budget;
  o.block_span_ms = kTsBlockSpanMs;
  o.max_series = kTsMaxSeries;
  o.ooo_window_ms = def.ooo_window_ms;
  o.wal_archive_retention_secs = options.wal_archive_retention_secs;
  o.sync_wal = true;
  auto store = Tsdb::open(dir, std::move(o), options.fs);
  if (!store) return std::unexpected(ts_error(store.error()));
  if (loud) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    server_log(fmt::format("kvoril: ts table {}: {} blocks opened in {:.1f}s", table, blocks,
                           took.count()));
  }
  return std::shared_ptr<Tsdb>(std::move(*store));
}

// ---- The store map and the layer ----

std::shared_ptr<Tsdb> TsStores::find(std::string_view name) const {
  // The caller gets a shared reference, so the store stays usable after the lock is released and
  // even after `erase` removes the name.
  std::lock_guard hold(mu_);
  auto it = stores_.find(name);
  return it == stores_.end() ? nullptr : it->second;
}

void TsStores::put(const std::string& name, std::shared_ptr<Tsdb> store) {
  std::lock_guard hold(mu_);
  stores_[name] = std::move(store);
}

void TsStores::erase(std::string_view name) {
  // Declared before the lock guard and therefore destroyed after it. If this was the last
  // reference, the store is torn down with `mu_` already released, and other lookups do not wait
  // for it.
  std::shared_ptr<Tsdb> closing;
  std::lock_guard hold(mu_);
  if (auto it = stores_.find(name); it != stores_.end()) {
    closing = std::move(it->second);
    stores_.erase(it);
  }
}

std::vector<std::pair<std::string, std::shared_ptr<Tsdb>>> TsStores::all() const {
  // A copy, so callers can do slow work on the stores without holding `mu_`. `ts_release_heads`
  // depends on this: its flushes call `find`, which takes the same non-recursive mutex.
  std::lock_guard hold(mu_);
  return {stores_.begin(), stores_.end()};
}

std::mutex& TsStores::feed_mutex(const std::string& source) {
  std::lock_guard hold(mu_);
  // Created at first use and not removed by `erase`, so a reference handed out earlier stays
  // valid. `mu_` guards the map entry only; the caller locks the returned mutex after `mu_` is
  // released.
  auto& m = feed_[source];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::shared_ptr<TimeseriesLayer> make_tsdb_layer() { return std::make_shared<TsdbLayer>(); }

std::expected<void, EngineError> TsdbLayer::open_all(Database& db) {
  const auto& opts = db.options();
  // All stores are opened before any feeding starts, because a source may come before its rollups
  // in the catalog and `feed_rollups` skips rollups that are not open.
  for (const auto& [name, def] : db.catalog().timeseries) {
    stores_.put(name, KV_TRY(open_tsdb(db.data_dir(), name, def, opts.tsdb_head_bytes, opts)));
  }
  // Source blocks flushed after a rollup's last recorded feed (a crash came in between) are
  // rolled again before any write is taken.
  for (const auto& [name, def] : db.catalog().timeseries) {
    if (def.rollups.empty()) continue;
    auto source = stores_.find(name);
    for (const auto& r : def.rollups) {
      auto rollup = stores_.find(r.name);
      if (!rollup) continue;
      // A missing or unreadable mark is set to the source's present flushed time, so older source
      // data is not rolled up. This must precede the feed, which would take the missing mark as a
      // reason to roll up the whole source.
      if (!read_fed_through(db.fs(), rollup->dir()))
        KV_TRY(write_fed_through(db.fs(), rollup->dir(), source->flushed_through()));
    }
    // No flush has just happened, so there is no lowest flushed time to pass; the recorded marks
    // alone decide what is rolled.
    KV_TRY(feed_rollups(db, name, *source, kNoTs));
  }
  return {};
}

void TsdbLayer::set_options(std::string_view name, std::optional<std::int64_t> retention_ms,
                            std::int64_t ooo_window_ms) {
  if (auto s = stores_.find(name)) {
    s->set_retention_ms(retention_ms);
    s->set_ooo_window_ms(ooo_window_ms);
  }
}

std::vector<std::pair<std::string, TimeseriesLayer::StoreStats>> TsdbLayer::store_stats() const {
  std::vector<std::pair<std::string, StoreStats>> out;
  for (const auto& [name, store] : stores_.all()) {
    const auto st = store->stats();
    out.emplace_back(name, StoreStats{st.series, st.blocks, st.samples_appended,
                                      st.samples_rejected, st.disk_bytes, st.maintenance_errors});
  }
  return out;
}

// ---- Database operations ----

namespace {

// The shared start of creating a time-series table or rollup: the version to record, or none
// when the statement is already answered (a stale replay, or IF NOT EXISTS on a taken name).
EResult<std::optional<catalog::SchemaVersion>> begin_ts_create(Database& db,
                                                               const std::string& name,
                                                               bool if_not_exists) {
  const Hlc stamp = db.ddl_stamp();
  const std::string vkey = std::string(catalog::kVersionTable) + name;
  if (db.is_stale(vkey, stamp)) return std::nullopt;
  const catalog::SchemaVersion version{stamp.physical, stamp.logical, false};
  // Ordinary and time-series tables share one set of names. With IF NOT EXISTS on a taken name,
  // the statement's version is still recorded and saved, although no table is made.
  if (db.catalog_mut().tables.contains(name) || db.catalog_mut().timeseries.contains(name)) {
    if (!if_not_exists) return std::unexpected(EngineError::table_exists(name));
    db.catalog_mut().schema_versions[vkey] = version;
    KV_TRY(catalog::save_catalog(db.catalog_mut(), db.data_dir(), db.fs()));
    return std::nullopt;
  }
  return version;
}

}  // namespace

EResult<void> create_timeseries_table(Database& db, const std::string& name,
                                      const std::vector<std::string>& series_key,
                                      std::optional<std::int64_t> retention_ms,
                                      std::int64_t ooo_window_ms, bool if_not_exists) {
  if (series_key.empty()) {
    return std::unexpected(EngineError::constraint("SERIES KEY must have at least one column"));
  }
  for (const auto& k : series_key) {
    // Labels starting with `__` are kept for internal use: `__field__` carries the field name, and
    // `rollup_partial_rows` strips and rewrites it.
    if (k == "ts" || (k.size() >= 2 && k.starts_with("__"))) {
      return std::unexpected(
          EngineError::constraint("series key columns may not be named `ts` or start with `__`"));
    }
  }
  TsStores* stores = stores_of(db.layers());
  if (stores == nullptr)
    return std::unexpected(EngineError::unsupported(std::string(kNoTimeseries)));
  const auto version = KV_TRY(begin_ts_create(db, name, if_not_exists));
  if (!version) return {};
  catalog::TsTableDef def;
  def.series_key = series_key;
  def.retention_ms = retention_ms;
  def.ooo_window_ms = ooo_window_ms;
  // The store is opened before the map or the catalog entry is touched, so a failed opening leaves
  // no table registered under this name.
  auto store =
      KV_TRY(open_tsdb(db.data_dir(), name, def, db.options().tsdb_head_bytes, db.options()));
  stores->put(name, std::move(store));
  db.catalog_mut().timeseries[name] = std::move(def);
  db.catalog_mut().schema_versions[std::string(catalog::kVersionTable) + name] = *version;
  return catalog::save_catalog(db.catalog_mut(), db.data_dir(), db.fs());
}

EResult<void> create_rollup(Database& db, const std::string& name, const std::string& source,
                            std::int64_t bucket_ms, std::optional<std::int64_t> retention_ms,
                            bool if_not_exists) {
  auto src = db.catalog_mut().timeseries.find(source);
  if (src == db.catalog_mut().timeseries.end()) {
    return std::unexpected(
        EngineError::unsupported("ROLLUP source " + source + " must be a timeseries table"));
  }
  if (src->second.rollup_of) {
    return std::unexpected(EngineError::unsupported("cannot create a rollup of a rollup"));
  }
  // A 2h span must hold a whole number of buckets. 60000 fits 120 times and passes; 7000 leaves a
  // remainder of 4000 and is refused.
  if (bucket_ms <= 0 || bucket_ms > kTsBlockSpanMs || kTsBlockSpanMs % bucket_ms != 0) {
    return std::unexpected(EngineError::constraint("BUCKET must be positive and evenly divide 2h"));
  }
  TsStores* stores = stores_of(db.layers());
  if (stores == nullptr)
    return std::unexpected(EngineError::unsupported(std::string(kNoTimeseries)));
  const auto version = KV_TRY(begin_ts_create(db, name, if_not_exists));
  if (!version) return {};
  catalog::TsTableDef def;
  def.series_key = src->second.series_key;
  def.retention_ms = retention_ms;
  def.rollup_of = source;
  def.ooo_window_ms = 0;
  auto store =
      KV_TRY(open_tsdb(db.data_dir(), name, def, db.options().tsdb_head_bytes, db.options()));
  // What the source flushed before the rollup existed is not rolled up, and the rollup does not
  // answer for the time the source already held.
  std::int64_t fed = kNoTs;
  std::optional<std::int64_t> from_ms;
  // The two times can differ. With 7200000 flushed and a newest sample at 7500000, the feed starts
  // at 7200000 and so later covers what was still in the head, while the rollup answers only from
  // 7500001.
  if (auto s = stores->find(source)) {
    fed = s->flushed_through();
    if (const std::int64_t newest = s->max_ts_all(); newest != kNoTs) {
      from_ms = sat(static_cast<__int128>(newest) + 1);
    }
  }
  // Written before the rollup becomes visible to feeds. Without the file, the first feed would
  // start at the beginning of the source.
  KV_TRY(write_fed_through(db.fs(), store->dir(), fed));
  stores->put(name, std::move(store));
  db.catalog_mut().timeseries[name] = std::move(def);
  // The rollup is recorded twice: as a table of its own, which gets its store opened by
  // `open_all`, and in the source's list, which `feed_rollups` and `ts_merge` follow.
  db.catalog_mut().timeseries.at(source).rollups.push_back(
      catalog::RollupDef{name, bucket_ms, from_ms});
  db.catalog_mut().schema_versions[std::string(catalog::kVersionTable) + name] = *version;
  return catalog::save_catalog(db.catalog_mut(), db.data_dir(), db.fs());
}

void ts_wait_sealed_all(const Database& db) {
  TsStores* stores = db.layers().timeseries->stores();
  if (stores == nullptr) return;
  for (const auto& [name, store] : stores->all()) store->wait_sealed();
}

EResult<std::shared_ptr<Tsdb>> ts_store(const Database& db, std::string_view name) {
  TsStores* stores = db.layers().timeseries->stores();
  // A missing time-series layer and an unknown name give the same "table not found" error.
  std::shared_ptr<Tsdb> s = stores ? stores->find(name) : nullptr;
  if (!s) return std::unexpected(EngineError::table_not_found(std::string(name)));
  return s;
}

namespace {

// Rolls up what an append's flushes wrote.
EResult<kvoril_tsdb::store::AppendCounts> after_append(
    const Database& db, std::string_view table, kvoril_tsdb::store::Tsdb& store,
    kvoril_tsdb::store::AppendOutcome out) {
  // The store seals on a thread of its own; a source with rollups waits for the seal its append
  // asked for, so the rollups never lag what its blocks hold (reads answer from them below the
  // head).
  if (auto def = db.catalog().timeseries.find(std::string(table));
      def != db.catalog().timeseries.end() && !def->second.rollups.empty()) {
    store.wait_sealed();
    // Chunks sealed in the background join those the append flushed itself, so the lowest time
    // below covers both.
    for (auto& series : store.take_sealed()) out.flushed.push_back(std::move(series));
  }
  if (!out.flushed.empty()) {
    // Late samples can sit in any chunk, so all are searched. Chunks starting at 7200000 and
    // 3600000 give 3600000, which takes the feed back below its mark if needed.
    std::int64_t lowest = kMaxTs;
    for (const auto& [labels, chunks] : out.flushed) {
      for (const auto& c : chunks) lowest = std::min(lowest, c.min_ts);
    }
    KV_TRY(feed_rollups(db, std::string(table), store, lowest));
  }
  return kvoril_tsdb::store::AppendCounts{out.appended, out.rejected_out_of_order,
                                          out.rejected_series_limit, out.refusals};
}

}  // namespace

EResult<kvoril_tsdb::store::AppendCounts> ts_append(const Database& db, std::string_view table,
                                                    const std::vector<TsRow>& rows) {
  auto store = KV_TRY(ts_store(db, table));
  auto out = KV_TRY(lift(store->append_batch_with_flush(rows)));
  return after_append(db, table, *store, std::move(out));
}

EResult<std::optional<kvoril_tsdb::store::AppendCounts>> ts_append_by(
    const Database& db, std::string_view table, const std::vector<TsRow>& rows,
    std::chrono::steady_clock::time_point lock_by) {
  auto store = KV_TRY(ts_store(db, table));
  auto out = KV_TRY(lift(store->append_batch_with_flush_by(rows, lock_by)));
  // The lock was not had in time, so nothing was appended and there is nothing to feed.
  if (!out) return std::nullopt;
  return KV_TRY(after_append(db, table, *store, std::move(*out)));
}

EResult<kvoril_tsdb::store::AppendCounts> ts_append_series(
    const Database& db, std::string_view table,
    std::span<const kvoril_tsdb::store::SeriesSamples> series) {
  auto store = KV_TRY(ts_store(db, table));
  auto out = KV_TRY(lift(store->append_series_with_flush(series)));
  return after_append(db, table, *store, std::move(out));
}

EResult<void> ts_flush(Database& db, std::string_view table) {
  auto store = KV_TRY(ts_store(db, table));
  // Taken before the flush, which empties the head and with it the knowledge of how far back its
  // samples reach. An empty head gives `kNoTs`, and the feed then goes by the recorded marks.
  const auto lowest = store->head_min_ts();
  KV_TRY(lift(store->flush()));
  return feed_rollups(db, std::string(table), *store, lowest.value_or(kNoTs));
}

std::uint64_t ts_release_heads(Database& db, std::uint64_t threshold) {
  TsStores* stores = stores_of(db.layers());
  if (stores == nullptr) return 0;
  std::uint64_t total = 0;
  for (const auto& [name, store] : stores->all()) {
    // Measured before the flush, so the total counts what the heads held when chosen. An empty
    // head is skipped even with a threshold of 0.
    const std::uint64_t held = store->head_bytes();
    if (held == 0 || held < threshold) continue;
    if (auto done = ts_flush(db, name); !done) {
      server_log("kvoril: memory-pressure flush of time-series table " + name +
                 " failed: " + done.error().to_string());
      // One table's failure does not stop the others; its bytes are left out of the total.
      continue;
    }
    total += held;
  }
  return total;
}

EResult<std::uint64_t> ts_merge(Database& db, std::string_view table,
                                const std::vector<TsRow>& rows) {
  auto store = KV_TRY(ts_store(db, table));
  const std::uint64_t n = KV_TRY(lift(store->merge_samples(rows)));
  auto def = db.catalog_mut().timeseries.find(std::string(table));
  // Merged samples go straight into blocks and can lie far below the fed mark, so the buckets they
  // touch are recomputed here instead of by `feed_rollups`. With nothing merged, no bucket can
  // have changed.
  if (n == 0 || def == db.catalog_mut().timeseries.end() || def->second.rollups.empty()) return n;
  std::lock_guard hold(stores_of(db.layers())->feed_mutex(std::string(table)));
  const auto cutoff = thinned_before(*store);
  for (const auto& r : open_rollups(db, def->second)) {
    // Bucket starts to recompute for each series. The set folds rows together: with width 60000,
    // rows at 61000 and 62000 both give 60000, which is read once.
    std::map<Labels, std::set<std::int64_t>> touched;
    for (const auto& row : rows) {
      const std::int64_t b = bucket_start(row.ts, r.bucket_ms);
      // A bucket older than the cutoff may already be thinned in the source.
      if (cutoff && b < *cutoff) continue;
      touched[row.labels].insert(b);
    }
    std::vector<TsRow> out;
    for (const auto& [labels, buckets] : touched) {
      std::vector<Matcher> matchers;
      for (const auto& [k, v] : labels) matchers.push_back(Matcher::equal(k, v));
      for (const std::int64_t b : buckets) {
        // The whole bucket is read back from the source, not just the merged rows, because the
        // written statistics replace the old ones and must cover the samples already there.
        auto series = KV_TRY(lift(store->query(matchers, b, bucket_end(b, r.bucket_ms))));
        for (const auto& [l, samples] : series) {
          // The matchers test only the labels they name, so a series carrying further labels can
          // match too. Its samples must not be written under this pass.
          if (l != labels) continue;
          auto part = rollup_partial_rows(l, samples, r.bucket_ms);
          out.insert(out.end(), std::make_move_iterator(part.begin()),
                     std::make_move_iterator(part.end()));
        }
      }
    }
    KV_TRY(write_rollup_rows(*r.store, out));
  }
  return n;
}

EResult<TsRollupInfo> ts_rollup_info(const Database& db, std::string_view table) {
  auto def = db.catalog().timeseries.find(std::string(table));
  if (def == db.catalog().timeseries.end()) {
    return std::unexpected(EngineError::table_not_found(std::string(table)));
  }
  TsRollupInfo info;
  if (def->second.retention_ms) {
    auto store = KV_TRY(ts_store(db, table));
    info.retention_cutoff = retention_cutoff(*store);
  }
  info.rollups = def->second.rollups;
  if (!info.rollups.empty()) {
    auto store = KV_TRY(ts_store(db, table));
    // Rollups are fed from flushed data, so they are complete up to the oldest sample in the head:
    // a head starting at 7200500 gives 7200500. With an empty head and a newest sample at 7199000
    // it is 7199001; with no samples the field stays unset.
    if (auto h = store->head_min_ts()) {
      info.rolled_through = *h;
    } else if (const std::int64_t m = store->max_ts_all(); m != kNoTs) {
      info.rolled_through = sat(static_cast<__int128>(m) + 1);
    }
  }
  return info;
}

}  // namespace kvoril_engine::exec
