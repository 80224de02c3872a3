#pragma once
// Database: the engine of one data directory.
//
// Data directory:
//   catalog.json          every definition (catalog_file.h); absent until the first DDL
//   txn.journal           a committing transaction's write set (txn_journal.h)
//   stream.journal        statements that write streamed tables, until their logs are synced
//                         (stream_journal.h)
//   tables/<stored name>  one storage engine per table and side table
//   indexes/<stored name> one storage engine per local secondary or geo index
//   timeseries/, vector/, fts/  the stores of the feature layers (feature_layers.h)
// The directory is created 0700.
//
// No operation takes a lock: the owner holds the write side of its database lock for every
// operation that changes state, and the read side for the lookups. The definitions live in
// database.cc (open and recovery), table_lookup.cc, lookups.cc, large_values.cc, table_ddl.cc and
// session_txn.cc.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_auth/rbac.h"
#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/db_records.h"
#include "kvoril_engine/exec/db/feature_layers.h"
#include "kvoril_engine/exec/db/job_gate.h"
#include "kvoril_engine/exec/db/result.h"
#include "kvoril_engine/exec/db/txn_journal.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_sql::ast {
struct CreateGeoIndex;
struct Expr;
struct CreateIndex;
struct AlterTable;
struct CreateTable;
struct Statement;
}  // namespace kvoril_sql::ast

namespace kvoril_tsdb {
struct Sample;
struct SeriesSummary;
}  // namespace kvoril_tsdb
namespace kvoril_tsdb::store {
class Tsdb;
class Matcher;
struct TsRow;
struct AppendCounts;
}  // namespace kvoril_tsdb::store
namespace kvoril_engine::embed {
class Embedder;
class Reranker;
}  // namespace kvoril_engine::embed
namespace kvoril_engine::ts_query {
struct TsPartial;
}  // namespace kvoril_engine::ts_query

namespace kvoril_engine::exec {

using kvoril_storage::Hlc;
using kvoril_storage::HlcClock;
using kvoril_storage::engine::Engine;
using kvoril_storage::engine::EngineOptions;
using kvoril_storage::engine::PendingCommit;
using result::QueryOutput;
using result::SessionEffect;
using Bytes = std::vector<std::uint8_t>;
using kvoril_types::value::Value;

template <class T>
using EResult = std::expected<T, EngineError>;

// What a statement leaves its caller to do once the database lock is released: make its log
// commits durable, and serve the delay the write controller charged to its writes.
struct DeferredWrites {
  std::vector<PendingCommit> commits;
  kvoril_storage::engine::WriteDelay delay;
};

struct DbStats;            // stats.h
struct StreamCommitState;  // stream_commit.h
struct TsRollupInfo;       // cluster.h
struct PendingRerank;      // pending_rerank.h
struct Inventory;          // stats.h
class ReadView;            // read_view.h
struct ViewRead;           // read_view.h

class Database {
 public:
  static EResult<std::unique_ptr<Database>> open_with_options(const std::filesystem::path& data_dir,
                                                              EngineOptions options,
                                                              FeatureLayers layers = {});
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // ---- State ----
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const EngineOptions& options() const { return options_; }
  kvoril_storage::posfile::FileSystem& fs() const { return *options_.fs; }
  // While the calling thread reads through a view of this database (read_view.h), the view's
  // catalog and engines.
  const catalog::Catalog& catalog() const;
  HlcClock& clock() { return clock_; }
  // Stored table name -> the storage error's text, for tables whose files were damaged at open.
  const std::map<std::string, std::string>& quarantined() const { return quarantined_; }
  const std::map<std::string, std::unique_ptr<Engine>>& table_engines() const;
  const std::map<std::string, std::unique_ptr<Engine>>& index_engines() const;
  const std::vector<std::string>& pending_index_backfills() const {
    return pending_index_backfills_;
  }
  const std::vector<std::string>& pending_geo_backfills() const { return pending_geo_backfills_; }
  // Watermarks a maintenance pass had to hold below an uncommitted index change.
  const std::map<std::string, Hlc>& held_watermarks() const { return held_watermarks_; }
  // Takes over every engine, definition and recovery state of `restored` (a database opened on
  // this one's directory by RESTORE); the owner's settings and probes stay, the clock only moves
  // forward. The engines this one held close when `restored` is dropped (restore.cc).
  void take_over(std::unique_ptr<Database> restored);
  // Closes every engine and time-series store and lets go of the directory lock, so that RESTORE
  // can swap the directory; until the next take_over the database serves no table.
  void release_for_restore();
  FeatureLayers& layers() { return layers_; }
  const FeatureLayers& layers() const { return layers_; }
  // Rebuilt from the catalog at open and after every change of users, roles or grants.
  const kvoril_auth::rbac::RoleStore& roles() const { return roles_; }

  // The stamp replicated DDL carries; present only while such a statement runs.
  std::optional<Hlc> forced_ddl_stamp;
  // The incarnation a peer gave with its replicated DDL, for the table the statement creates;
  // replicated DDL that carries none counts as (0, 0).
  std::optional<Hlc> forced_incarnation;
  // While present, statements hand their log commits here instead of syncing them.
  std::optional<std::vector<PendingCommit>> deferred_commits;
  // The delay the engines' writes owe since the last take, for the writer to serve once it has
  // released the lock (write_controller.h).
  kvoril_storage::engine::WriteDelay take_write_delay() {
    return kvoril_storage::engine::take_write_delay(options_.write_pacing);
  }
  // Held shared by every view read for its run and exclusively by the statements that drop,
  // rename or rewrite a table, and RESTORE, so that those wait for running reads (read_view.h).
  base::RwLock<bool>& statement_gate() const { return statement_gate_; }
  // Test seam: called by a view read once it has its view and no lock, before it runs.
  std::function<void()> view_read_probe;
  // Test seam: called by a statement that takes the gate exclusively, before it waits for it.
  std::function<void()> gate_wait_probe;
  // The catalog as it is now, shared, copied again only after it changed (read side).
  std::shared_ptr<const catalog::Catalog> catalog_copy() const;
  // The view the calling thread reads this database through, or none.
  const ReadView* viewing() const;
  // Test seam: called at each CommitPoint of every COMMIT.
  std::function<void(CommitPoint)> commit_probe;
  // Limits every statement arms the scan meter with; 0 is none.
  std::uint64_t scan_row_budget = 0;
  std::uint64_t scan_byte_budget = 0;
  std::uint64_t statement_timeout_secs = 0;
  // Set by an owner that drains backfills on its own threads: statements leave them queued.
  bool defer_maintenance = false;
  // Set by a cluster node that takes the database over: every backfill is left to its
  // maintenance worker, global ones included.
  bool owned_by_cluster_node = false;
  // Set by a cluster node: how long (ms) every table engine opened from now on keeps its
  // deletion markers, so that repair cannot bring back a row a replica missed the deletion of.
  std::uint64_t tombstone_floor_ms = 0;
  // Set by an owner that drains the embedding queues itself once a statement has released the
  // lock (vector::run_embed_drain_outside): statements then leave them queued.
  bool embed_drain_outside_lock = false;
  // Set by an owner that reranks once a statement has released the lock: a SELECT … RERANK run
  // through the write side (an open transaction's) leaves its candidates here for finish_rerank.
  std::optional<PendingRerank>* rerank_out = nullptr;
  // Table files a failed flush install left behind, by engine incarnation: a MANIFEST renamed
  // before the failure may list them, so they go only after that engine's next install (duties.cc).
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> orphaned_flush_files;
  // Background jobs handed out and not yet finished (duties.cc); RESTORE stops them first.
  JobGate& job_gate() { return *job_gate_; }

  // ---- State the operation families of exec/*/ read and change ----
  // Each family declares its operations in its own folder's header as functions over a
  // Database; what they change of its state they reach through these.
  catalog::Catalog& catalog_mut() {
    ++catalog_changes_;
    return catalog_;
  }
  std::map<std::string, std::unique_ptr<Engine>>& tables_mut() { return tables_; }
  std::map<std::string, std::unique_ptr<Engine>>& indexes_mut() { return indexes_; }
  std::map<std::string, std::string>& quarantined_mut() { return quarantined_; }
  std::vector<std::string>& pending_index_backfills_mut() { return pending_index_backfills_; }
  std::vector<std::string>& pending_geo_backfills_mut() { return pending_geo_backfills_; }
  EResult<std::unique_ptr<Engine>> open_engine(const std::filesystem::path& dir,
                                               std::string_view place, bool memory) const;
  EResult<void> remove_dir_if_exists(const std::filesystem::path& dir);
  void remove_dir_logged(const std::filesystem::path& dir);
  // Opens an index engine under indexes/<name>.
  EResult<std::unique_ptr<Engine>> open_index_engine(const std::string& name) const;
  // Stamps the version keys, saves the catalog and only then swaps in the new role store.
  EResult<void> commit_auth_change(const std::function<void(catalog::Catalog&)>& change);
  std::map<std::string, std::multiset<Hlc>>& maint_in_flight_mut() { return maint_in_flight_; }
  const std::map<std::string, std::multiset<Hlc>>& maint_in_flight() const {
    return maint_in_flight_;
  }
  std::map<std::string, Hlc>& applied_watermarks_mut() { return applied_watermarks_; }
  std::map<std::string, Hlc>& held_watermarks_mut() { return held_watermarks_; }
  // Late rows' upkeep owed (applier.owed): (stored table, key, stamp) -> whether it has run.
  using OwedKey = std::tuple<std::string, Bytes, Hlc>;
  std::map<OwedKey, bool>& owed_upkeep_mut() { return owed_upkeep_; }
  const std::map<OwedKey, bool>& owed_upkeep() const { return owed_upkeep_; }
  // Renamed tables whose tasks may still be queued under the old name: old -> (new, how many).
  std::map<std::string, std::pair<std::string, std::size_t>>& renamed_tasks_mut() {
    return renamed_tasks_;
  }
  // The EXACT field-type cache of DESCRIBE FULL, which a read-only DESCRIBE fills.
  std::mutex& field_types_mu() const { return field_types_mu_; }
  std::map<std::string, std::pair<std::uint64_t, FieldTypeMap>>& field_types() const {
    return field_types_;
  }
  std::uint64_t& field_type_scans_mut() const { return field_type_scans_; }
  // The stamp of the DDL statement being run: the replicated one when forced, else a fresh one.
  Hlc ddl_stamp();
  // Whether `key`'s recorded stamp is at least `stamp`.
  bool is_stale(const std::string& key, Hlc stamp) const;

  // ---- Session entry (session.cc) ----
  // Statements as a session of `database` writes them; names are resolved here.
  EResult<SessionEffect> execute_session_statement(std::string_view database,
                                                   kvoril_sql::ast::Statement statement);
  // As above, with the statement's log commits and write delay returned instead of synced and
  // served: the caller does both (sync_commits) once it has released the database lock, whatever
  // the result.
  std::pair<EResult<SessionEffect>, DeferredWrites> execute_session_statement_deferred(
      std::string_view database, kvoril_sql::ast::Statement statement);
  // A peer's DDL, stamped with the stamp the originating node chose.
  EResult<SessionEffect> execute_session_with_hlc(std::string_view database, std::string_view sql,
                                                  std::uint64_t physical, std::uint32_t logical,
                                                  std::optional<Hlc> incarnation = std::nullopt);
  // Read-only statements under the read side of the database lock. With `rerank_out`, a SELECT
  // that would call the reranker stops at its candidates and leaves them there, so that the
  // caller calls the reranker after releasing the lock; its result is then finish_rerank's.
  EResult<SessionEffect> execute_session_read_statement(
      std::string_view database, kvoril_sql::ast::Statement statement,
      std::optional<PendingRerank>* rerank_out = nullptr) const;

  // ---- Statement dispatch (dispatch.cc); names are stored names ----
  EResult<QueryOutput> execute_statement(kvoril_sql::ast::Statement statement);
  EResult<QueryOutput> execute_read_statement(
      kvoril_sql::ast::Statement statement,
      std::optional<PendingRerank>* rerank_out = nullptr) const;
  // A SELECT over the view of `read`, under the limits it took while the lock was held.
  EResult<QueryOutput> execute_view_select(kvoril_sql::ast::Statement& statement,
                                           const ViewRead& read,
                                           std::optional<PendingRerank>* rerank_out) const;
  // One score per document, in document order, from the installed reranker (vector_search.cc).
  EResult<std::vector<float>> rerank(const std::string& model, const std::string& query,
                                     const std::vector<std::string>& documents) const;

  // ---- Time-series reads (ts_ops.cc); labels include `__field__`, series ascend by labels ----
  using TsLabelSet = std::vector<std::pair<std::string, std::string>>;
  using TsSeriesList = std::vector<std::pair<TsLabelSet, std::vector<kvoril_tsdb::Sample>>>;
  using TsPartials =
      std::vector<std::pair<TsLabelSet, std::vector<kvoril_engine::ts_query::TsPartial>>>;
  using TsMatchers = std::vector<kvoril_tsdb::store::Matcher>;

  // ---- Table lookups and placement (table_lookup.cc) ----
  EResult<const catalog::TableDef*> table_def(std::string_view name) const;
  // The table's incarnation; (0, 0), below every row, for a name that is not a table.
  Hlc table_incarnation(std::string_view name) const;
  EResult<std::vector<std::string>> table_primary_key(std::string_view name) const;
  std::optional<bool> table_is_memory(std::string_view name) const;
  std::uint64_t table_distribute_cols(std::string_view name) const;
  Placement table_placement(std::string_view name) const;
  std::vector<std::string> tables_pinning(std::string_view member) const;
  std::vector<std::string> persistent_table_names() const;
  EResult<void> open_internal_table(const std::string& name, std::vector<std::string> primary_key,
                                    std::optional<std::int64_t> ttl_ms);

  // ---- Ownership lookups for privilege checks (access_lookups.cc) ----
  // The (mode, stored table) pairs of the procedure and of every procedure it reaches through
  // nested calls, each procedure visited once and each pair kept once; none when the procedure
  // has no record.
  std::optional<std::vector<std::pair<std::string, std::string>>> procedure_footprint(
      std::string_view name, std::string_view database) const;

  // ---- Row and index lookups (lookups.cc) ----
  EResult<std::optional<Document>> committed_doc(std::string_view table, const Bytes& key) const;
  std::optional<Document> get_internal(std::string_view table, const Bytes& key) const;
  EResult<std::vector<Bytes>> keys_present(std::string_view table,
                                           const std::vector<Bytes>& keys) const;
  EResult<Engine*> table_engine_mut(std::string_view table);
  bool needs_doc_on_write(std::string_view table) const;
  IndexList indexes_on(std::string_view table) const;
  std::vector<std::pair<std::string, std::string>> geo_indexes_on(std::string_view table) const;
  IndexList unique_indexes_of(std::string_view table) const;
  IndexList global_indexes_of(std::string_view table) const;
  // Whether any secondary (unique and global ones included) or geo index is on the table; asked
  // at every write, so nothing is listed.
  bool has_secondary_or_geo_index(std::string_view table) const;

  // ---- Databases (session.cc) ----
  // "default", then the created databases in name order.
  std::vector<std::string> database_names() const;
  // Exact: true for "default" and every created database.
  bool has_database(std::string_view name) const;

  // ---- Derived structures of the feature layers ----
  void maintain_vectors_put(std::string_view t, const Document& d, const Bytes& k, Hlc s) {
    layers_.vectors->put(t, d, k, s);
  }
  void maintain_vectors_del(std::string_view t, const Bytes& k, Hlc s) {
    layers_.vectors->del(t, k, s);
  }
  // The inference providers of EMBED indexes, NEAREST texts and RERANK; none until installed.
  void set_embedder(std::shared_ptr<const embed::Embedder> e) { embedder_ = std::move(e); }
  void set_reranker(std::shared_ptr<const embed::Reranker> r) { reranker_ = std::move(r); }
  const std::shared_ptr<const embed::Embedder>& embedder() const { return embedder_; }
  const std::shared_ptr<const embed::Reranker>& reranker() const { return reranker_; }
  EResult<void> search_put_unrefreshed(std::string_view t, const Document& d, const Bytes& k,
                                       Hlc s) {
    return layers_.search->put_unrefreshed(t, d, k, s);
  }
  EResult<void> search_put_batch_unrefreshed(std::string_view t,
                                             std::span<const SearchLayer::PutRow> rows,
                                             std::shared_ptr<const void> encoded_rows) {
    return layers_.search->put_batch_unrefreshed(t, rows, std::move(encoded_rows));
  }
  void search_del_unrefreshed(std::string_view t, const Bytes& k, Hlc s) {
    layers_.search->del_unrefreshed(t, k, s);
  }
  EResult<void> maintain_search_del(std::string_view t, const Bytes& k, Hlc s) {
    layers_.search->del_unrefreshed(t, k, s);
    return layers_.search->refresh(t);
  }
  EResult<void> search_refresh(std::string_view t) { return layers_.search->refresh(t); }
  // Whether a row written to the table must reach a vector index, a search index or a stream.
  bool rows_reach_layers(std::string_view t) const {
    return layers_.vectors->keeps_rows_of(*this, t) || layers_.search->keeps_rows_of(*this, t) ||
           (!applying_journal_ && layers_.streams->keeps_rows_of(*this, t));
  }
  // Whether every layer a row written to the table reaches takes it as stored: only search
  // indexes that do, or none.
  bool layers_take_encoded_rows(std::string_view t) const {
    return !layers_.vectors->keeps_rows_of(*this, t) &&
           (applying_journal_ || !layers_.streams->keeps_rows_of(*this, t)) &&
           (!layers_.search->keeps_rows_of(*this, t) ||
            layers_.search->takes_encoded_rows(*this, t));
  }
  bool search_keeps_rows_of(std::string_view t) const {
    return layers_.search->keeps_rows_of(*this, t);
  }
  // Inside the apply of a journaled write set the events are already among its writes.
  bool stream_pre_image(std::string_view t) {
    return !applying_journal_ && layers_.streams->pre_image(*this, t);
  }
  EResult<void> stream_emit_change(std::string_view t, const std::optional<Document>& prev,
                                   const Document& d, const Bytes& k, Hlc s) {
    if (applying_journal_) return {};
    return layers_.streams->emit_change(*this, t, prev, d, k, s);
  }
  EResult<void> stream_emit_delete(std::string_view t, const std::optional<Document>& old,
                                   const Bytes& k, Hlc s) {
    if (applying_journal_) return {};
    return layers_.streams->emit_delete(*this, t, old, k, s);
  }
  // The owner of an internal table: "the job system" or "stream 's'" (stream/stream_names.cc).
  std::optional<std::string> stream_log_owner(std::string_view table) const;
  // The distinct field names of the table's rows matching `filter`, ascending
  // (stream/wildcard_columns.cc).
  EResult<std::vector<std::string>> wildcard_stream_columns(
      std::string_view table, const kvoril_sql::ast::Expr* filter) const;

  // Pending commits by "i:" + index name. The write path collects the entries of a row version
  // here and makes them durable with the row, so that a process killed between two syncs never
  // keeps a row without its entries.
  using PendingMap = std::map<std::string, PendingCommit>;

  // What a put's or delete's claim upkeep did and still owes: the claims it wrote (released again
  // when the write fails) and the claims of tuples the row gives up, released only once the row
  // is durable, so that no durable row ever holds an unclaimed value.
  struct UniqueUpkeep {
    std::vector<std::pair<std::string, std::vector<Value>>> claimed;
    std::vector<std::pair<std::string, std::vector<Value>>> releases;
  };

  // The table that owns the index, vector, search or geo index, or stream named as written in
  // `database`: its display name, or (for privilege checks) its stored name; none when absent.
  std::optional<std::string> index_owner_table(std::string_view database,
                                               std::string_view name) const;
  std::optional<std::string> index_owner_stored(std::string_view database,
                                                std::string_view name) const;
  // Takes the pending secondary list whole (open-time resume).
  std::vector<std::string> take_pending_index_backfills() {
    return std::exchange(pending_index_backfills_, {});
  }
  // Takes the pending geo list whole.
  std::vector<std::string> take_pending_geo_backfills() {
    return std::exchange(pending_geo_backfills_, {});
  }
  // Puts a name back on its pending list (a driver whose page failed).
  void requeue_index_backfill(const std::string& name);
  void requeue_geo_backfill(const std::string& name);

  // How many full scans DESCRIBE FULL EXACT has run (tests watch the cache with it).
  std::uint64_t field_type_scans() const { return field_type_scans_; }

  // Test seam: called at each step of a column rename (0 journaled, 1 definitions saved, then
  // once after each rewritten row).
  std::function<void(std::uint64_t)> rename_column_probe;

  // ---- Row apply paths for rows whose bytes and stamp were fixed elsewhere (apply.cc) ----
  // One row of a replicated batch; a false `put` is a delete and its bytes are ignored.
  struct BatchRow {
    Bytes key;
    Bytes row;
    Hlc hlc;
    bool put = true;
  };

  const std::map<std::string, Hlc>& applied_watermarks() const { return applied_watermarks_; }

  // ---- Session transactions (session_txn.cc) ----
  void install_session_txn(std::optional<TxnBuffer>& slot);
  void take_session_txn(std::optional<TxnBuffer>& slot);
  TxnBuffer* session_txn() { return session_txn_ ? &*session_txn_ : nullptr; }
  // A view read runs beside other sessions' statements and sees no transaction.
  const TxnBuffer* session_txn() const {
    return session_txn_ && viewing() == nullptr ? &*session_txn_ : nullptr;
  }
  EResult<QueryOutput> begin();
  EResult<QueryOutput> commit();
  EResult<QueryOutput> rollback();
  // Applies a write set through the write path and syncs it.
  EResult<void> apply_txn_writes(TxnBuffer writes);
  // Completes a commit whose journal is durable but whose apply failed, and removes a journal
  // that outlived its commit. Every write entry calls it first; it fails while that cannot be
  // done, so no write can overtake a committed transaction.
  EResult<void> settle_journal();
  // As settle_journal, leaving stream.journal's records live: what a row write needs, since a
  // replay never overwrites a newer version. Schema changes take settle_journal.
  EResult<void> settle_txn_journal();
  bool has_pending_journal() const { return pending_journal_.has_value() || stale_journal_; }
  // A write to streamed tables as one record of stream.journal (stream_commit.cc); the session
  // transaction holds the statement's writes.
  EResult<QueryOutput> commit_statement();
  // At open: applies the records stream.journal still holds, syncs them and retires them.
  EResult<void> replay_stream_journal();
  // Retires stream.journal when a live record writes `table`. A write that bypasses the journal
  // (replica, witness, restore replay) calls it first: a replay must not put back a version
  // that write replaced once compaction has dropped what replaced it.
  EResult<void> retire_stream_records_of(std::string_view table);
  // Makes the live records' writes durable and retires them; the maintenance round calls it, so
  // that no record outlives a round.
  EResult<void> retire_stream_journal();

  // One data statement as one unit: a write to a streamed table commits with its events. The
  // dispatcher and procedure steps both run through it.
  EResult<QueryOutput> run_data_statement(const kvoril_sql::ast::Statement& statement);

 private:
  // First member, so it is released only after every engine has closed.
  DirectoryLock dir_lock_;
  // Kept by RESTORE's take-over: the tickets out refer to it.
  std::shared_ptr<JobGate> job_gate_ = std::make_shared<JobGate>();

  Database(std::filesystem::path data_dir, EngineOptions options, FeatureLayers layers);

  EResult<void> precheck_commit(const TxnBuffer& writes) const;
  // COMMIT past its checks and events: claims, txn.journal, apply, removal.
  EResult<QueryOutput> commit_write_set(TxnBuffer writes);
  // The write set applied under the given stamps; with `unsynced` the log commits are handed
  // there instead of being synced.
  EResult<void> apply_write_set(TxnBuffer writes, std::map<TxnKey, Hlc> stamps,
                                std::vector<PendingCommit>* unsynced);
  // Puts of a journaled commit into tables that store only the row, one batch per table (the
  // stream logs when `logs`, else the others); the batched entries leave `writes`.
  EResult<void> apply_row_batches(TxnBuffer& writes, const std::map<TxnKey, Hlc>& stamps, bool logs,
                                  bool& applied_any, std::vector<PendingCommit>& unsynced);
  EResult<void> settle_stream_journal();
  EResult<void> retry_owed_record();
  StreamCommitState& stream_commits();
  EResult<QueryOutput> execute_statement_inner(kvoril_sql::ast::Statement& statement);
  // The session entry and the dispatch on the caller's statement: the public entries take theirs
  // by value, and a statement is moved only once on its way in.
  EResult<SessionEffect> run_session_statement(std::string_view database,
                                               kvoril_sql::ast::Statement& statement);
  EResult<QueryOutput> run_statement(kvoril_sql::ast::Statement& statement);
  void drain_maintenance();
  EResult<QueryOutput> create_database(const std::string& name, bool if_not_exists);
  EResult<QueryOutput> drop_database(const std::string& name, bool if_exists);
  result::ResultSet show_databases(std::string_view session_database) const;

  std::filesystem::path data_dir_;
  EngineOptions options_;
  catalog::Catalog catalog_;
  kvoril_auth::rbac::RoleStore roles_;
  HlcClock clock_;
  std::map<std::string, std::unique_ptr<Engine>> tables_;
  std::map<std::string, std::string> quarantined_;
  std::map<std::string, std::unique_ptr<Engine>> indexes_;
  std::vector<std::string> pending_index_backfills_;
  std::vector<std::string> pending_geo_backfills_;
  FeatureLayers layers_;
  std::shared_ptr<const embed::Embedder> embedder_;
  std::shared_ptr<const embed::Reranker> reranker_;
  std::optional<TxnBuffer> session_txn_;
  // The write set of a commit whose journal is durable and whose apply has not completed.
  std::optional<TxnBuffer> pending_journal_;
  // txn.journal of an applied commit that could not be removed.
  bool stale_journal_ = false;
  // Set while settle_journal applies a journal, whose own writes must not settle again.
  bool applying_journal_ = false;
  // Set while open replays txn.journal: an event that cannot be appended then is counted lost.
  bool replaying_at_open_ = false;
  // Set by an apply whose first write, an event, was refused: nothing of it is applied.
  bool events_refused_ = false;
  // stream.journal and the log commits its records left unsynced; made on first use.
  std::shared_ptr<StreamCommitState> stream_commits_;
  // The last maintenance failure logged, so that a backfill failing after every statement is
  // logged once.
  std::string last_maintenance_error_;
  // Table stored name -> stamp through which deferred maintenance is applied.
  std::map<std::string, Hlc> applied_watermarks_;
  // Stamps of the tasks handed out by row-only writes and not yet applied, per table: replica
  // stamps arrive out of order, so a batch's watermark must stay below every one of them.
  std::map<std::string, std::multiset<Hlc>> maint_in_flight_;
  // Watermarks a pass reached but could not set while an index held an uncommitted change at or
  // below them; set by a later watermark step once the index has committed.
  std::map<std::string, Hlc> held_watermarks_;
  std::map<OwedKey, bool> owed_upkeep_;
  std::map<std::string, std::pair<std::string, std::size_t>> renamed_tasks_;

  // EXACT field-type maps by table: the engine's write counter before the scan, and the map.
  mutable std::mutex field_types_mu_;
  mutable std::map<std::string, std::pair<std::uint64_t, FieldTypeMap>> field_types_;
  mutable std::uint64_t field_type_scans_ = 0;
  mutable base::RwLock<bool> statement_gate_{"statement gate"};
  // Raised by every change of the catalog, all of which go through catalog_mut(); the copy
  // view reads share is remade when it was taken at another count.
  std::uint64_t catalog_changes_ = 0;
  mutable std::mutex catalog_copy_mu_;
  mutable std::shared_ptr<const catalog::Catalog> catalog_copy_;
  mutable std::uint64_t catalog_copy_at_ = 0;

  friend class LocalCluster;
};

// Sets an engine's time-to-live, dropping its cached digest when the value changes.
void set_engine_ttl(Engine& engine, std::optional<std::int64_t> ttl_ms);

}  // namespace kvoril_engine::exec
