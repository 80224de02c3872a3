#pragma once
// The vector indexes of a database: the live graphs with their applied watermarks, the indexes
// still being built, and the row maintenance that keeps every graph in step with its table.
// Each graph is saved to its snapshot file; an open loads it and applies the newer row versions.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/feature_layers.h"
#include "kvoril_engine/vector/hnsw.h"

namespace kvoril_engine::vector {

using exec::Database;
using exec::EResult;
using kvoril_storage::Hlc;
using kvoril_types::value::Document;

inline constexpr std::size_t kVectorBackfillPage = 2048;

// The retry pause of an EMBED index whose provider keeps failing: 1 s after the first failure,
// doubling up to 60 s; a success forgets it.
struct EmbedBackoff {
  using Clock = std::chrono::steady_clock;
  Clock::duration delay{0};
  Clock::time_point due{};

  bool ready(Clock::time_point now) const { return delay.count() == 0 || now >= due; }
  void failed(Clock::time_point now) {
    using std::chrono::seconds;
    delay = delay.count() == 0 ? Clock::duration(seconds(1))
                               : std::min<Clock::duration>(2 * delay, seconds(60));
    due = now + delay;
  }
};

// The indexes an embedding drain is working on. Drains run without the database lock, so two
// statements could otherwise send the same batch twice; the second skips (or waits for) an index
// the first holds.
class EmbedClaims {
 public:
  bool try_claim(const std::string& name) {
    std::lock_guard lock(mu_);
    return held_.insert(name).second;
  }
  void claim_waiting(const std::string& name) {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return !held_.contains(name); });
    held_.insert(name);
  }
  void release(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      held_.erase(name);
    }
    released_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

// What the database holds for its vector indexes, keyed by stored index name.
struct VectorIndexes {
  std::unordered_map<std::string, Hnsw> vector_graphs;
  std::unordered_map<std::string, Hlc> vector_watermarks;  // absent counts as (0, 0)
  std::unordered_set<std::string> vector_building;         // searches refuse these
  std::vector<std::string> pending_vector_backfills;       // in order of creation
  std::unordered_map<std::string, std::set<KeyBytes>> embed_queue;
  // EMBED indexes: the newest stamp of a row change the queue has taken in. It becomes the
  // watermark once the queue is empty, so an open replays only changes that may lack their
  // vector (an updated row keeps its old vector in the graph until the new one arrives).
  std::unordered_map<std::string, Hlc> embed_newest;
  std::unordered_map<std::string, EmbedBackoff> embed_backoff;
  std::shared_ptr<EmbedClaims> embed_claims = std::make_shared<EmbedClaims>();
  // Rebuilds an open left to its owner's start-up thread (defer_startup_work).
  std::vector<std::string> startup_vector_rebuilds;
  // The lowest stamp of a change each graph took since its last durable snapshot or delta
  // frame: a crash loses it, and an open replays only rows above the saved watermark.
  std::unordered_map<std::string, Hlc> lowest_unsaved;
  // Indexes the open has just brought up to date with their table's rows: the index upkeep the
  // open redoes afterwards for replayed writes would only insert the same vectors again.
  std::unordered_set<std::string> current_at_open;

  // Forgets everything the index held in memory.
  void forget(const std::string& name);
};

// The layer the database reaches its vector indexes through.
class HnswLayer final : public exec::VectorLayer {
 public:
  std::expected<void, EngineError> open_all(Database& db) override;
  void attach(Database& db) override { db_ = &db; }
  void put(std::string_view table, const Document& doc, const KeyBytes& key, Hlc stamp) override;
  void del(std::string_view table, const KeyBytes& key, Hlc stamp) override;
  bool keeps_rows_of(const Database& db, std::string_view table) const override;
  void drop_index(std::string_view name) override;
  void restart_index(std::string_view name) override;
  std::optional<std::uint64_t> vectors_held(std::string_view name) const override;
  std::optional<Hlc> lowest_uncommitted(std::string_view table) const override;
  std::uint64_t snapshot_bytes(std::string_view name) const override;
  std::uint64_t catchup_ms() const override { return catchup_ms_; }
  std::string_view health(std::string_view name) const override;
  VectorIndexes* indexes() override { return &state_; }
  const VectorIndexes* indexes() const override { return &state_; }

 private:
  Database* db_ = nullptr;  // the owner, set when it opens the layer
  VectorIndexes state_;
  std::uint64_t catchup_ms_ = 0;
};

// The vector state of a database; none when its layer keeps no vector indexes.
VectorIndexes* vector_state(Database& db);
const VectorIndexes* vector_state(const Database& db);

// <data_dir>/vector/<name>.hnsw: the file of an index's graph.
std::filesystem::path vector_snapshot_path(const std::filesystem::path& data_dir,
                                           std::string_view name);

// ---- Vectors of rows ----
// Each element to the nearest 32-bit float; none when one is not an integer or a float.
std::optional<std::vector<float>> numeric_floats(const kvoril_types::value::Array& items);
// The numeric array at `path`, each element to the nearest 32-bit float; none for anything else.
std::optional<std::vector<float>> doc_vector_raw(const Document& doc, std::string_view path);
// As above, and none unless it has exactly `dim` elements.
std::optional<std::vector<float>> doc_vector(const Document& doc, std::string_view path,
                                             std::uint64_t dim);

// ---- Vectors a statement gives ----
// Refuses the value a row puts at a vector index's path when the index could never find the
// row by it: an array must hold exactly `dim` numbers, each finite once rounded to a 32-bit
// float. Anything that is not an array (none included) holds no vector and passes.
EResult<void> check_row_vector(std::string_view index, std::string_view path, std::uint64_t dim,
                               const kvoril_types::value::Value* value);
// Refuses a query vector that is not `dim` finite numbers.
EResult<void> check_query_vector(std::string_view index, std::uint64_t dim,
                                 std::span<const float> query);

// ---- Row maintenance (exclusive access) ----
void maintain_vectors_put(Database& db, std::string_view table, const KeyBytes& key,
                          const Document& doc, Hlc stamp);
void maintain_vectors_del(Database& db, std::string_view table, const KeyBytes& key, Hlc stamp);
// Raises the index's watermark to `stamp`; it never goes down.
void advance_vector_watermark(VectorIndexes& state, const std::string& name, Hlc stamp);
// An in-memory graph holding more tombstones than live nodes is rebuilt from its live nodes, so
// a table whose rows keep changing does not grow its graph without bound.
void reclaim_if_mostly_tombstones(Hnsw& graph);
// An EMBED index whose queue is empty takes its newest queued stamp as its watermark.
void settle_embed_watermark(VectorIndexes& state, const std::string& name);

// One page of the index's backfill from its table: the resume key of the next page, or none
// when the backfill finished (and the index left the building set).
EResult<std::optional<KeyBytes>> backfill_vector_page(Database& db, const std::string& name,
                                                      std::optional<KeyBytes> resume,
                                                      std::size_t page_size);
// Every page of one index's backfill, now.
EResult<void> run_vector_backfill(Database& db, const std::string& name);

// The rebuilds an open left to the background, handed over once; each is in the building set
// and is filled by backfill_vector_page.
std::vector<std::string> take_startup_vector_rebuilds(Database& db);

// The server-log line of an open whose vector catch-up took `ms`: only past two seconds.
std::optional<std::string> catchup_log_line(std::uint64_t ms, std::size_t indexes);
// Ends the open's redo of index upkeep: from here on every row change reaches every graph.
void end_open_upkeep(Database& db);

// ---- Persistence ----
// Saves every dirty graph that is not building; failures are logged and the graph stays dirty.
void save_vector_indexes(Database& db);
void save_vector_snapshot_if_dirty(Database& db, const std::string& name);
bool has_dirty_vector_indexes(const Database& db);

// ---- Merges of file-backed graphs ----
inline constexpr std::size_t kVectorMergePage = 64;
// A base of `base_count` records with `delta_nodes` in-memory nodes (deleted ones counted) is
// due once the delta has 10,000 nodes and a quarter of the base's size.
bool vector_merge_due(std::uint32_t base_count, std::size_t delta_nodes);
// The indexes due for a merge, by name (read side).
std::vector<std::string> vector_merges_due(const Database& db);
// One merge page of the index (page clamped to 1..64): true when the merge finished or there is
// no such index.
EResult<bool> vector_merge_page(Database& db, const std::string& name, std::size_t page);

}  // namespace kvoril_engine::vector
