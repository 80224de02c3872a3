#pragma once
// How the database reaches its time-series stores, vector indexes, search indexes and change
// streams. Each family is one interface; the defaults open, maintain and remove nothing, which is
// what a database without those layers built does.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/txn_journal.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_sql::ast {
struct Select;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::vector {
struct VectorIndexes;  // vector/vector_layer.h
}  // namespace kvoril_engine::vector

namespace kvoril_engine::exec {

class Database;
class TsStores;  // ts_store.h
using kvoril_storage::Hlc;
using kvoril_types::value::Document;
using KeyBytes = std::vector<std::uint8_t>;

class TimeseriesLayer {
 public:
  virtual ~TimeseriesLayer() = default;
  // Opens the store of every time-series table of the catalog.
  virtual std::expected<void, EngineError> open_all(Database&) { return {}; }
  // Closes the store of a table being dropped.
  virtual void close(std::string_view) {}
  // Carries ALTER TABLE's retention (none keeps samples forever) and out-of-order window to the
  // table's open store; a table without an open store is left alone.
  virtual void set_options(std::string_view, std::optional<std::int64_t> /*retention_ms*/,
                           std::int64_t /*ooo_window_ms*/) {}
  // The figures of one open store, read under its own lock.
  struct StoreStats {
    std::uint64_t series = 0;
    std::uint64_t blocks = 0;
    std::uint64_t samples_appended = 0;
    std::uint64_t samples_rejected = 0;
    std::uint64_t disk_bytes = 0;  // 0 when the store's directory cannot be read
    std::uint64_t maintenance_errors = 0;
  };
  // Every open store by stored table name, in the layer's own order.
  virtual std::vector<std::pair<std::string, StoreStats>> store_stats() const { return {}; }
  // The open stores themselves; none in a database without time-series tables.
  virtual TsStores* stores() { return nullptr; }
};

// The layer over the real time-series stores (ts_store.h).
std::shared_ptr<TimeseriesLayer> make_tsdb_layer();

class VectorLayer {
 public:
  virtual ~VectorLayer() = default;
  // Loads or rebuilds every vector index of the catalog.
  virtual std::expected<void, EngineError> open_all(Database&) { return {}; }
  // The database that holds the layer from now on (it took the layer over from another).
  virtual void attach(Database&) {}
  virtual void put(std::string_view, const Document&, const KeyBytes&, Hlc) {}
  virtual void del(std::string_view, const KeyBytes&, Hlc) {}
  // Whether the table's row writes must reach put and del; a layer that cannot tell says yes.
  virtual bool keeps_rows_of(const Database&, std::string_view) const { return true; }
  virtual void drop_index(std::string_view) {}
  // Empties the index's graph and queues it to be filled again from the table's rows (its
  // column was renamed).
  virtual void restart_index(std::string_view) {}
  // The vectors the index's live graph holds; none when it has no graph.
  virtual std::optional<std::uint64_t> vectors_held(std::string_view) const { return std::nullopt; }
  // Bytes of the index's snapshot file; 0 when its metadata cannot be read.
  virtual std::uint64_t snapshot_bytes(std::string_view) const { return 0; }
  // Milliseconds the open-time catch-up of every vector index took.
  virtual std::uint64_t catchup_ms() const { return 0; }
  // "building", "ok" or "missing": the index's local state as SHOW INDEXES reports it.
  virtual std::string_view health(std::string_view) const { return "missing"; }
  // The graphs and their bookkeeping; none in a database without vector indexes built.
  virtual vector::VectorIndexes* indexes() { return nullptr; }
  virtual const vector::VectorIndexes* indexes() const { return nullptr; }
  // The lowest stamp among the table's changes taken since the last durable snapshot or delta
  // frame of its indexes; none when all are durable. The applied watermark stays below it.
  virtual std::optional<Hlc> lowest_uncommitted(std::string_view) const { return std::nullopt; }
};

// The layer over the real vector indexes (vector/vector_layer.h).
std::shared_ptr<VectorLayer> make_vector_layer();

class SearchLayer {
 public:
  virtual ~SearchLayer() = default;
  // Opens and catches up every search index of the catalog.
  virtual std::expected<void, EngineError> open_all(Database&) { return {}; }
  virtual std::expected<void, EngineError> put_unrefreshed(std::string_view, const Document&,
                                                           const KeyBytes&, Hlc) {
    return {};
  }
  // put_unrefreshed of each row in order, as one batch: a failure keeps no other row from its
  // indexes; the first failure is returned. With `encoded_rows`, each row's `encoded` is its
  // document as stored, bytes that live as long as `encoded_rows`; a row without `doc` (a
  // layer that takes_encoded_rows only gets those) has only them.
  struct PutRow {
    std::span<const std::uint8_t> key;
    const Document* doc = nullptr;
    Hlc stamp;
    std::span<const std::uint8_t> encoded;
  };
  virtual std::expected<void, EngineError> put_batch_unrefreshed(std::string_view table,
                                                                 std::span<const PutRow> rows,
                                                                 std::shared_ptr<const void>) {
    std::expected<void, EngineError> first;
    for (const PutRow& r : rows) {
      auto put = put_unrefreshed(table, *r.doc, KeyBytes(r.key.begin(), r.key.end()), r.stamp);
      if (!put && first) first = std::move(put);
    }
    return first;
  }
  // Queues the key's removal from the table's indexes without a commit.
  virtual void del_unrefreshed(std::string_view, const KeyBytes&, Hlc) {}
  // Whether the table's row writes must reach put_unrefreshed, del_unrefreshed and refresh; a
  // layer that cannot tell says yes.
  virtual bool keeps_rows_of(const Database&, std::string_view) const { return true; }
  // Whether put_batch_unrefreshed takes the table's rows as stored, without their documents.
  virtual bool takes_encoded_rows(const Database&, std::string_view) const { return false; }
  // Commits the table's indexes whose refresh interval is due.
  virtual std::expected<void, EngineError> refresh(std::string_view) { return {}; }
  // Commits every dirty index of the table, due or not.
  virtual std::expected<void, EngineError> commit_dirty(std::string_view) { return {}; }
  // Memory relief: commits every index holding uncommitted changes; failures are dropped.
  virtual void commit_uncommitted() {}
  // Closes a search index being dropped.
  virtual void drop_index(std::string_view) {}
  // Documents, disk bytes (the index directory's entries summed) and documents not yet
  // committed of one open index.
  struct IndexStats {
    std::uint64_t docs = 0;
    std::uint64_t disk_bytes = 0;
    std::uint64_t uncommitted = 0;
  };
  // None when the index is not open.
  virtual std::optional<IndexStats> index_stats(std::string_view) const { return std::nullopt; }
  virtual std::uint64_t catchup_ms() const { return 0; }
  // The lowest stamp among the table's changes taken since its indexes' last commit; none when
  // all are committed. The applied watermark stays below it.
  virtual std::optional<Hlc> lowest_uncommitted(std::string_view) const { return std::nullopt; }
  // How a SELECT whose WHERE holds a full-text predicate is served: the index covering it,
  // whether its aggregates map onto fast-field facets and whether ordinary predicates remain
  // after the search part. None when the WHERE holds no full-text predicate.
  struct SelectPlan {
    std::string index;
    bool aggregate_mapped = false;
    bool residual = false;
  };
  virtual std::expected<std::optional<SelectPlan>, EngineError> plan_select(
      const Database&, const kvoril_sql::ast::Select&) const {
    return std::nullopt;
  }
  // Rebuilds the index whole from its table's rows, now (its column was renamed).
  virtual std::expected<void, EngineError> rebuild_index(Database&, std::string_view) { return {}; }
  // "building", "ok" or "missing": the index's local state as SHOW INDEXES reports it.
  virtual std::string_view health(std::string_view) const { return "missing"; }
};

// The layer over the real search indexes (search/search_layer.h).
std::shared_ptr<SearchLayer> make_search_layer();

class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // Whether a change stream on the table wants the committed document before each write.
  virtual bool pre_image(const Database&, std::string_view) { return false; }
  // Whether the table's row writes must reach emit_change and emit_delete; a layer that cannot
  // tell says yes.
  virtual bool keeps_rows_of(const Database&, std::string_view) const { return true; }
  virtual std::expected<void, EngineError> emit_change(Database&, std::string_view,
                                                       const std::optional<Document>&,
                                                       const Document&, const KeyBytes&, Hlc) {
    return {};
  }
  virtual std::expected<void, EngineError> emit_delete(Database&, std::string_view,
                                                       const std::optional<Document>&,
                                                       const KeyBytes&, Hlc) {
    return {};
  }
  // Adds to a write set about to be journaled the events of its writes, so that the rows and
  // their events are applied, or replayed, as one.
  virtual std::expected<void, EngineError> journal_events(Database&, TxnBuffer&) { return {}; }
};

// The layer over the change streams of the catalog (stream/stream_layer.h).
std::shared_ptr<StreamLayer> make_stream_layer();

struct FeatureLayers {
  std::shared_ptr<TimeseriesLayer> timeseries = make_tsdb_layer();
  std::shared_ptr<VectorLayer> vectors = make_vector_layer();
  std::shared_ptr<SearchLayer> search = make_search_layer();
  std::shared_ptr<StreamLayer> streams = make_stream_layer();
};

}  // namespace kvoril_engine::exec
