// Row writes of the Coordinator: every key write of a row change (its unique claims, its
// large-value chunks, the row, its global-index entries) goes through the node's replication at
// the statement's level. Steps already done stay done when a later one fails; the one exception
// is a unique claim the put took for a row that then was not written, which it gives back at
// once rather than leave the value blocked for the claim grace.

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_cluster::exec {
namespace {

using kvoril_engine::EngineError;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using replication::WriteOp;
namespace kx = kvoril_engine::exec;

EngineError cw_poisoned() { return EngineError::cluster("local lock poisoned"); }

// A replicated write that reached too few replicas; the misses were hinted.
bool cw_quorum_missed(const EngineError& err) {
  return err.kind() == EngineError::Kind::Cluster &&
         err.to_string().starts_with("cluster error: write quorum not met: ");
}

bool cw_has_reserved_field(const Document& doc) {
  return doc.get(kx::kToastManifestField) != nullptr;
}

// What the catalog says of a table's write upkeep, read under one hold of the local lock (a
// table missing from the catalog has none), and the split of the document about to be written.
struct WriteShape {
  bool toast = false;  // the table has a large-value threshold
  kx::IndexList unique;
  kx::IndexList globals;
  std::optional<kx::ToastSplit> split;  // none: the document is stored whole
};

Coordinator::R<WriteShape> cw_shape(node::Node& node, std::string_view table,
                                    const Document* doc = nullptr) {
  auto guard = node.db().try_read();
  if (!guard) return std::unexpected(cw_poisoned());
  const kx::Database& db = ***guard;
  WriteShape shape;
  const auto& tables = db.catalog().tables;
  if (auto def = tables.find(std::string(table)); def != tables.end()) {
    shape.toast = def->second.toast_threshold.has_value();
  }
  shape.unique = db.unique_indexes_of(table);
  shape.globals = db.global_indexes_of(table);
  if (doc != nullptr && shape.toast) shape.split = kx::toast_split(db, table, *doc);
  return shape;
}

// The newest version of the row at the statement's level, none when there is no row.
Coordinator::R<std::optional<Document>> cw_current(node::Node& node, std::string_view table,
                                                   const Coordinator::Bytes& key,
                                                   std::uint8_t level) {
  auto rows = KV_TRY(node.point_get(table, key, level));
  if (rows.empty()) return std::optional<Document>();
  return std::optional<Document>(std::move(rows.front().second));
}

// The chunk identifiers a version of the row names: this node's stored manifest, and the fields
// the split would move out of `row` (the newest version read from the replicas), since this node
// may hold no copy of the row at all.
Coordinator::R<std::vector<std::string>> cw_previous_chunks(node::Node& node,
                                                            std::string_view table,
                                                            const Coordinator::Bytes& key,
                                                            const std::optional<Document>& row) {
  std::vector<std::string> ids;
  {
    auto guard = node.db().try_read();
    if (!guard) return std::unexpected(cw_poisoned());
    const kx::Database& db = ***guard;
    ids = KV_TRY(kx::toast_manifest_of(db, table, key));
    if (row) {
      if (auto split = kx::toast_split(db, table, *row)) {
        for (const auto& [field, bytes] : split->blobs) {
          if (std::find(ids.begin(), ids.end(), field) == ids.end()) ids.push_back(field);
        }
      }
    }
  }
  return ids;
}

Coordinator::R<void> cw_delete_chunks(node::Node& node, std::string_view table,
                                      const Coordinator::Bytes& key,
                                      const std::vector<std::string>& ids, std::uint8_t level,
                                      const std::function<node::Hlc()>& stamp) {
  const std::string side = kx::toast_table(table);
  for (const auto& id : ids) {
    KV_TRY(node.replicate(side, kx::toast_blob_key(key, id), WriteOp::del(), stamp(), level));
  }
  return {};
}

}  // namespace

node::Hlc Coordinator::next_stamp() {
  node::Hlc next = start_;
  if (last_) {
    next = *last_;
    ++next.logical;
    (void)node_->hlc.observe(next);
  }
  last_ = next;
  return next;
}

void Coordinator::note_written(node::Hlc written) {
  if (!last_ || *last_ < written) {
    last_ = written;
    (void)node_->hlc.observe(written);
  }
}

Coordinator::R<void> Coordinator::put(std::string_view table, const RowBytes& key,
                                      const Document& doc) {
  if (cw_has_reserved_field(doc)) {
    return std::unexpected(EngineError::constraint(std::string(kReservedField)));
  }
  const WriteShape shape = KV_TRY(cw_shape(*node_, table, &doc));
  const kx::IndexList& globals = shape.globals;
  const std::optional<kx::ToastSplit>& split = shape.split;
  // The previous version: its global entries and unique values go, and it names the chunks a
  // rewrite may leave behind.
  std::optional<Document> old;
  if (!globals.empty() || !shape.unique.empty() || shape.toast) {
    old = KV_TRY(cw_current(*node_, table, key, consistency_));
  }
  // A claim the row never came to hold is given back (the reverse change) when a later index
  // refuses the row, or a chunk or the row fails to be written, except when the row's own
  // write missed its quorum: that write was hinted to the replicas that missed it and may still
  // land, so the claim keeps blocking the value until the row can be seen.
  const bool claimed = !shape.unique.empty();
  auto give_back = [&] {
    if (claimed) (void)uniq_maintain(table, key, doc, old);
  };
  if (claimed) {
    if (auto maintained = uniq_maintain(table, key, old, doc); !maintained) {
      give_back();
      return std::unexpected(std::move(maintained.error()));
    }
  }
  std::vector<std::string> previous;
  if (shape.toast) {
    auto chunks = cw_previous_chunks(*node_, table, key, old);
    if (!chunks) {
      give_back();
      return std::unexpected(std::move(chunks.error()));
    }
    previous = std::move(*chunks);
  }

  // Chunks first, so that no replica holds a manifest naming a missing chunk.
  if (split) {
    const std::string side = kx::toast_table(table);
    for (const auto& [field, bytes] : split->blobs) {
      auto written = node_->replicate(side, kx::toast_blob_key(key, field), WriteOp::put(bytes),
                                      next_stamp(), consistency_);
      if (!written) {
        give_back();
        return std::unexpected(std::move(written.error()));
      }
    }
  }
  const Document& stored = split ? split->row : doc;
  node::Hlc row_stamp = next_stamp();
  auto written = node_->replicate_restamped(
      table, key, WriteOp::put(Value::encode_document(stored)), row_stamp, consistency_,
      &row_stamp);
  note_written(row_stamp);
  if (!written) {
    if (!cw_quorum_missed(written.error())) give_back();
    return std::unexpected(std::move(written.error()));
  }
  const std::function<node::Hlc()> stamp = [this] { return next_stamp(); };

  if (!previous.empty()) {
    std::vector<std::string> gone;
    for (const auto& id : previous) {
      const bool kept = split && std::any_of(split->blobs.begin(), split->blobs.end(),
                                             [&](const auto& b) { return b.first == id; });
      if (!kept) gone.push_back(id);
    }
    KV_TRY(cw_delete_chunks(*node_, table, key, gone, consistency_, stamp));
  }
  return node_->write_global_entries(globals, key, old, doc, consistency_, stamp);
}

Coordinator::R<void> Coordinator::put_batch(std::string_view table, const RowList& rows) {
  if (rows.size() == 1) return put(table, rows.front().first, rows.front().second);
  if (rows.empty()) return {};
  const WriteShape shape = KV_TRY(cw_shape(*node_, table));
  // A unique index takes the row-by-row path too: the batch path claims nothing, so a
  // multi-row INSERT would otherwise break UNIQUE.
  if (!shape.toast && shape.globals.empty() && shape.unique.empty()) {
    std::vector<node::Node::BatchRow> batch;
    batch.reserve(rows.size());
    for (const auto& [key, doc] : rows) {
      if (cw_has_reserved_field(doc)) {
        return std::unexpected(EngineError::constraint(std::string(kReservedField)));
      }
    }
    for (const auto& [key, doc] : rows) {
      batch.push_back(node::Node::BatchRow{key, Value::encode_document(doc), next_stamp(), true});
    }
    // As for one row: a replica that held a version as new as some row's, and stamped within
    // the window of the batch's start, stamps the whole batch just above it again, in row order.
    const node::Hlc start = batch.front().hlc;
    for (int round = 1;; ++round) {
      std::optional<node::Hlc> newer;
      auto written = node_->replicate_batch(table, batch, consistency_, &newer);
      note_written(batch.back().hlc);
      if (!written || !newer || round == node::kRestampRounds ||
          !node::restamp_within_window(start, *newer)) {
        return written;
      }
      node_->counters.writes_restamped.fetch_add(1);
      (void)node_->hlc.observe(*newer);
      node::Hlc next = *newer;
      for (auto& row : batch) {
        ++next.logical;
        row.hlc = next;
      }
    }
  }
  for (const auto& [key, doc] : rows) KV_TRY(put(table, key, doc));
  return {};
}

Coordinator::R<void> Coordinator::del(std::string_view table, const RowBytes& key,
                                      const Document& old_doc) {
  return delete_row(table, key, old_doc);
}

Coordinator::R<void> Coordinator::delete_row(std::string_view table, const Bytes& key,
                                             const std::optional<Document>& old) {
  const WriteShape shape = KV_TRY(cw_shape(*node_, table));
  if (!shape.unique.empty()) KV_TRY(uniq_maintain(table, key, old, std::nullopt));
  const kx::IndexList& globals = shape.globals;
  std::vector<std::string> chunks;
  if (shape.toast) chunks = KV_TRY(cw_previous_chunks(*node_, table, key, old));
  // The tombstone carries the statement's start, not the end of the read that found the row.
  node::Hlc row_stamp = next_stamp();
  auto deleted =
      node_->replicate_restamped(table, key, WriteOp::del(), row_stamp, consistency_, &row_stamp);
  note_written(row_stamp);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  const std::function<node::Hlc()> stamp = [this] { return next_stamp(); };
  KV_TRY(cw_delete_chunks(*node_, table, key, chunks, consistency_, stamp));
  return node_->write_global_entries(globals, key, old, std::nullopt, consistency_, stamp);
}

Coordinator::R<bool> Coordinator::upsert_row(std::string_view table, const RowBytes& key,
                                             const Document& doc,
                                             const kvoril_sql::ast::OnConflict& action) {
  using Kind = kvoril_sql::ast::OnConflict::Kind;
  std::optional<std::vector<std::pair<std::string, kvoril_sql::ast::Expr>>> conflict;
  if (action.kind == Kind::DoUpdate) conflict = action.assignments;
  return upsert_with(table, key, doc, conflict);
}

Coordinator::R<bool> Coordinator::upsert_with(
    std::string_view table, const Bytes& key, const Document& doc,
    const std::optional<std::vector<std::pair<std::string, kvoril_sql::ast::Expr>>>& conflict) {
  if (cw_has_reserved_field(doc)) {
    return std::unexpected(EngineError::constraint(std::string(kReservedField)));
  }
  const WriteShape shape = KV_TRY(cw_shape(*node_, table));
  if (!shape.toast && shape.unique.empty() && shape.globals.empty()) {
    // No upkeep outside the row: one compare-and-set decides against the row as it is.
    auto step = [&](const std::optional<Document>& current) -> R<std::optional<Document>> {
      if (!current) return std::optional<Document>(doc);
      if (!conflict) return std::optional<Document>();
      return std::optional<Document>(
          KV_TRY(kx::on_conflict_merge(*current, doc, *conflict, table)));
    };
    return node_->cas_update_row(table, key, step, consistency_);
  }
  const std::optional<Document> current = KV_TRY(cw_current(*node_, table, key, consistency_));
  if (!current) {
    KV_TRY(put(table, key, doc));
    return true;
  }
  if (!conflict) return false;
  const Document merged = KV_TRY(kx::on_conflict_merge(*current, doc, *conflict, table));
  KV_TRY(put(table, key, merged));
  return true;
}

}  // namespace kvoril_cluster::exec

namespace kvoril_cluster::node {

Node::EResult<void> Node::write_global_entries(
    const kvoril_engine::exec::IndexList& indexes, const Bytes& key,
    const std::optional<kvoril_types::value::Document>& old,
    const std::optional<kvoril_types::value::Document>& fresh, std::uint8_t consistency,
    const std::function<Hlc()>& stamp) {
  namespace kx = kvoril_engine::exec;
  const Bytes empty(std::begin(kx::kEmptyDocument), std::end(kx::kEmptyDocument));
  for (const auto& [name, columns] : indexes) {
    const std::string side = kx::gidx_table(name);
    const auto delta = KV_TRY(
        kx::global_entry_delta(columns, key, old ? &*old : nullptr, fresh ? &*fresh : nullptr));
    for (const Bytes& entry : delta.remove) {
      KV_TRY(replicate(side, entry, replication::WriteOp::del(), stamp(), consistency));
    }
    for (const Bytes& entry : delta.add) {
      KV_TRY(replicate(side, entry, replication::WriteOp::put(empty), stamp(), consistency));
    }
  }
  return {};
}

}  // namespace kvoril_cluster::node
