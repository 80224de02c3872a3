#pragma once
// LocalCluster: every row write and delete of one statement on this node's own storage, with
// the structures derived from the row kept in step. LocalRead: the read-only counterpart, whose
// writes refuse.
//
// Durability: appends to a table's own engine are collected, one pending commit per engine, and
// made durable once by flush_pending (or handed to the database's deferred list); side-table
// writes (global entries, large-value blobs) are synced as they are made. A blob is written only
// under a key no durable row names, and a blob a rewrite no longer needs is released only once
// the rows are durable, so a crash never pairs a row with another version's large value.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvoril_engine/cluster.h"
#include "kvoril_engine/database.h"

namespace kvoril_engine::exec {

class LocalCluster final : public Cluster {
 public:
  explicit LocalCluster(Database& db) : db_(db) {}
  // Syncs even while the database collects deferred commits (a COMMIT's apply).
  void set_force_sync(bool yes) { force_sync_ = yes; }

  // True when the row reached storage (the caller refreshes the table's search indexes), false
  // when it was only recorded in the open transaction.
  EResult<bool> put_row(std::string_view table, const Bytes& key, const Document& doc);
  EResult<void> flush_pending();
  const IndexList& table_indexes(std::string_view table);
  std::size_t pending_count() const { return pending_.size(); }

  EResult<std::vector<std::string>> primary_key(std::string_view table) override;
  EResult<IndexPaths> unique_indexes(std::string_view table) override;
  EResult<void> put(std::string_view table, const RowBytes& key, const Document& doc) override;
  EResult<void> put_batch(std::string_view table,
                          const std::vector<std::pair<RowBytes, Document>>& rows) override;
  EResult<void> del(std::string_view table, const RowBytes& key, const Document& old_doc) override;
  EResult<bool> upsert_row(std::string_view table, const RowBytes& key, const Document& doc,
                           const kvoril_sql::ast::OnConflict& action) override;

 private:
  EResult<void> write_side(std::string_view side, const Bytes& key, std::optional<Bytes> value);
  EResult<void> write_blobs(std::string_view table, const Bytes& key,
                            const std::optional<ToastSplit>& split,
                            std::vector<std::pair<Bytes, std::optional<Bytes>>>& restore);
  void restore_blobs(std::string_view table,
                     const std::vector<std::pair<Bytes, std::optional<Bytes>>>& restore);
  // Keeps in the row, this once, every moved field whose blob key a durable row may still name
  // with another value; overwriting that blob before the new row is durable could pair the old
  // row with the new value after a crash.
  EResult<void> keep_overwrites_inline(std::string_view table, const Bytes& key,
                                       const Document& doc,
                                       const std::vector<std::string>& old_manifest,
                                       ToastSplit& split);

  Database& db_;
  bool force_sync_ = false;
  std::map<std::string, IndexList> index_lists_;
  std::map<std::string, PendingCommit> pending_;
  // Blobs that rows of this statement stopped naming, released by flush_pending once the rows
  // are durable; and their (side table, blob key), still named by a row that may be durable.
  struct Garbage {
    std::string table;
    Bytes pk;
    std::string field;
  };
  std::vector<Garbage> garbage_;
  std::set<std::pair<std::string, Bytes>> garbage_keys_;
};

// The merged row of ON CONFLICT DO UPDATE: each assignment evaluated over the stored row, with
// "excluded" the incoming row and the table's base name the stored row.
EResult<Document> on_conflict_merge(
    const Document& existing, const Document& incoming,
    const std::vector<std::pair<std::string, kvoril_sql::ast::Expr>>& assignments,
    std::string_view table);

class LocalRead final : public Cluster {
 public:
  explicit LocalRead(const Database& db) : db_(db) {}
  EResult<std::vector<std::string>> primary_key(std::string_view table) override {
    return db_.table_primary_key(table);
  }
  EResult<void> put(std::string_view, const RowBytes&, const Document&) override {
    return std::unexpected(EngineError::unsupported(std::string(kReadOnlyWrite)));
  }
  EResult<void> del(std::string_view, const RowBytes&, const Document&) override {
    return std::unexpected(EngineError::unsupported(std::string(kReadOnlyWrite)));
  }
  EResult<bool> upsert_row(std::string_view, const RowBytes&, const Document&,
                           const kvoril_sql::ast::OnConflict&) override {
    return std::unexpected(EngineError::unsupported("read-only context"));
  }

 private:
  const Database& db_;
};

}  // namespace kvoril_engine::exec
