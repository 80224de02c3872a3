/*
 * Answers the requests that cluster members send each other. apply_request judges the sender's
 * role first, then memory pressure, disk space and draining, and then visits the request with
 * Handlers, where an overload for the request's kind does the work or passes it to another module.
 * bounded_read and blocking_read run an operation while they hold a read guard on the database.
 * Refusals by a guard or a busy lock come back as Response::Err texts, so the sender sees them as
 * ordinary answers.
 */
#include "kvoril_cluster/dispatch/dispatch.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "kvoril_cluster/dispatch/search_handlers.h"
#include "kvoril_cluster/host/host.h"
#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/repair/repair.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/write/global_index.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/statement.h"

namespace kvoril_cluster::dispatch {
namespace {

using internode::Request;
using internode::Response;
using kvoril_storage::hlc::Hlc;
using kvoril_engine::EngineError;
using kvoril_engine::exec::Database;
namespace repair = kvoril_engine::exec::repair;

constexpr auto kBoundedWrite = std::chrono::milliseconds(1500);

Response err(std::string_view text) { return Response::Err{std::string(text)}; }
Response err(const EngineError& e) { return Response::Err{e.to_string()}; }

// Takes the rows by value so that keys and values are moved, not copied. The braces fill
// internode::Row by position: value lands in document and live in present.
std::vector<internode::Row> wire_rows(std::vector<repair::VersionedRow> rows) {
  std::vector<internode::Row> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back({std::move(r.key), std::move(r.value), r.stamp, r.live});
  return out;
}

// Runs `op` on the Database under the bounded read; busy when it gives nothing.
template <class Op>
Response bounded_read(node::Node& node, Op&& op) {
  // The guard lives until op has returned, so op must put its results into the Response by value
  // and keep no reference into the Database.
  auto guard = node.local_read_bounded();
  if (!guard) return err(kBusyLocked);
  return op(static_cast<const Database&>(***guard));
}

// Goes straight to the node's database lock and answers kLockPoisoned where bounded_read answers
// busy. ScanPage is its one user.
template <class Op>
Response blocking_read(node::Node& node, Op&& op) {
  auto guard = node.db().try_read();
  if (!guard) return err(kLockPoisoned);
  return op(static_cast<const Database&>(***guard));
}

Response keys_answer(std::expected<std::vector<internode::Bytes>, EngineError> keys) {
  if (!keys) return err(keys.error());
  return Response::Keys{std::move(*keys)};
}

Response scan_answer(std::expected<std::vector<repair::VersionedRow>, EngineError> rows) {
  if (!rows) return err(rows.error());
  return Response::Scan{wire_rows(std::move(*rows))};
}

}  // namespace

// Decides which parsed statements Execute accepts. The list goes beyond tables and indexes to
// databases, users, roles, grants, jobs, triggers and procedures. An unlisted kind falls to the
// default and Execute refuses it, so a new schema statement must be added here before it can
// travel between members.
bool carries_ddl(kvoril_sql::ast::Statement::Kind kind) {
  using K = kvoril_sql::ast::Statement::Kind;
  switch (kind) {
    case K::CreateTable:
    case K::CreateTimeseriesTable:
    case K::CreateRollup:
    case K::DropTable:
    case K::CreateIndex:
    case K::DropIndex:
    case K::CreateVectorIndex:
    case K::DropVectorIndex:
    case K::CreateGeoIndex:
    case K::DropGeoIndex:
    case K::CreateSearchIndex:
    case K::CreateStream:
    case K::CreateProcedure:
    case K::DropProcedure:
    case K::CreateJob:
    case K::DropJob:
    case K::CreateTrigger:
    case K::DropTrigger:
    case K::DropSearchIndex:
    case K::DropStream:
    case K::RebuildSearchIndex:
    case K::AlterSearchIndex:
    case K::AlterVectorIndex:
    case K::AlterTable:
    case K::CreateDatabase:
    case K::DropDatabase:
    case K::CreateUser:
    case K::AlterUser:
    case K::DropUser:
    case K::CreateRole:
    case K::DropRole:
    case K::Grant:
    case K::Revoke:
    case K::GrantRole:
    case K::RevokeRole:
      return true;
    default:
      return false;
  }
}

namespace {

// The request is const, so keys and documents are copied here, whereas wire_rows owns its rows and
// can move them.
std::vector<Database::BatchRow> batch_rows(const std::vector<internode::Row>& rows) {
  std::vector<Database::BatchRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.key, r.document, r.stamp, r.present});
  return out;
}

// ---- Handlers, one per kind; the guards have run ----

struct Handlers {
  // The visitor is made afresh for a request and holds nothing but this reference, so what must
  // outlast a request belongs in the node.
  node::Node& node;

  // A write that did not win here says what beat it, so that its coordinator may stamp it
  // above that and send it again.
  Response operator()(const Request::Put& r) {
    std::optional<Hlc> newer;
    return write_response(node.apply_write_local(r.table, r.key, r.document, r.stamp, &newer),
                          newer);
  }
  Response operator()(const Request::Delete& r) {
    std::optional<Hlc> newer;
    // A delete takes the same path as a put, with nullopt in place of the document.
    return write_response(node.apply_write_local(r.table, r.key, std::nullopt, r.stamp, &newer),
                          newer);
  }
  Response operator()(const Request::Batch& r) {
    // The permit is held until the handler returns, so it covers the whole apply. It is asked for
    // before batch_rows runs, so a refused batch costs no copying.
    auto permit = node.bulk_gate_for().acquire();
    if (!permit) return err(kBulkSaturated);
    std::optional<Hlc> newer;
    return write_response(node.apply_batch_local(r.table, batch_rows(r.rows), &newer), newer);
  }
  Response operator()(const Request::ScanVersioned& r) {
    return bounded_read(node, [&](const Database& db) {
      return scan_answer(repair::local_scan_versioned_with_tombstones(db, r.table));
    });
  }
  Response operator()(const Request::ScanPage& r) {
    // Counted before the lock is tried, so a page that ends in an error counts as well.
    node.counters.scan_pages_served.fetch_add(1);
    return blocking_read(node, [&](const Database& db) {
      return scan_answer(repair::local_scan_versioned_page(db, r.table, r.after, r.limit));
    });
  }
  Response operator()(const Request::TableSeq& r) {
    // The return type is spelled out because the branches return different types, Response and
    // Response::TableSeq, from which a lambda cannot deduce one.
    return bounded_read(node, [&](const Database& db) -> Response {
      auto seq = repair::table_write_seq(db, r.table);
      if (!seq) return err(seq.error());
      return Response::TableSeq{*seq};
    });
  }
  Response operator()(const Request::TableVersion& r) {
    return bounded_read(node, [&](const Database& db) -> Response {
      auto v = repair::table_version(db, r.table, r.since.value);
      if (!v) return err(v.error());
      return Response::TableVersion{v->write_seq, v->started_ms,  v->incarnation,
                                    v->schema,    v->late_writes, v->lowest_since};
    });
  }
  Response operator()(const Request::ScanSince& r) {
    return bounded_read(node, [&](const Database& db) -> Response {
      auto page = repair::local_scan_since_page(db, r.table, r.since, r.after, r.limit);
      if (!page) return err(page.error());
      // The position to go on from is sent back with the rows; this handler remembers nothing
      // between pages.
      return Response::DeltaPage{wire_rows(std::move(page->rows)), std::move(page->resume),
                                 page->done};
    });
  }
  Response operator()(const Request::FilteredKeys& r) {
    return bounded_read(node, [&](const Database& db) {
      return keys_answer(kvoril_engine::exec::local_scan_filtered_keys(db, r.table, &r.filter));
    });
  }
  Response operator()(const Request::Get& r) {
    return bounded_read(node, [&](const Database& db) -> Response {
      // There are three outcomes: a failed read gives Err, a key without an entry gives a Get
      // whose entry is empty, and a found one carries value, stamp and live flag. The asker can
      // thus tell a missing row from a failed read.
      auto got = kvoril_engine::exec::local_get_versioned(db, r.table, r.key);
      if (!got) return err(got.error());
      Response::Get out;
      if (*got) out.entry.emplace(std::move((*got)->value), (*got)->stamp, (*got)->live);
      return out;
    });
  }
  Response operator()(const Request::IndexScanKeys& r) {
    return bounded_read(node, [&](const Database& db) {
      // Keys of an index still owed upkeep may lack rows this member holds: no answer, so the
      // asker reads rows instead of trusting the union.
      if (kvoril_engine::exec::index_upkeep_owed(db, r.index)) {
        return keys_answer(std::unexpected(EngineError::unsupported(
            "index '" + r.index + "' has row writes whose upkeep is still queued — retry shortly")));
      }
      return keys_answer(kvoril_engine::exec::index_scan_keys(db, r.index, r.lower, r.upper));
    });
  }
  Response operator()(const Request::ScanRange& r) {
    return bounded_read(node, [&](const Database& db) {
      return scan_answer(repair::local_scan_versioned_range(
          db, r.table, r.start_key, std::optional<internode::Bytes>(r.end_key), r.limit));
    });
  }
  Response operator()(const Request::FinishGlobalBackfill& r) {
    // Takes the write guard, unlike the reads around it, because it changes the state of the
    // index.
    auto guard = node.db().try_write();
    if (!guard) return err(kLockPoisoned);
    // A failed save leaves the index building on disk and in memory; the sender finds it so.
    (void)kvoril_engine::exec::finish_global_backfill(***guard, r.index);
    // Ack says that the call was made, not that the index is finished.
    return Response::Ack{};
  }
  Response operator()(const Request::KeysPresent& r) {
    return bounded_read(
        node, [&](const Database& db) { return keys_answer(db.keys_present(r.table, r.keys)); });
  }
  Response operator()(const Request::GidxProduced& r) {
    return bounded_read(node, [&](const Database& db) {
      return keys_answer(kvoril_engine::exec::gidx_produced(db, r.index, r.keys));
    });
  }
  Response operator()(const Request::SortedCandidates& r) {
    return bounded_read(node, [&](const Database& db) -> Response {
      kvoril_engine::exec::OrderRequest order{r.order_column, r.descending, false};
      // An absent filter is passed as a null pointer. The result has two layers: an error, or a
      // list that is itself absent when no index serves the order. An absent list is answered with
      // Err, while an empty one is a valid answer without candidates.
      auto keys = kvoril_engine::exec::local_sorted_candidates(
          db, r.table, r.filter ? &*r.filter : nullptr, order, r.limit);
      if (!keys) return err(keys.error());
      if (!*keys) return err("unsorted: no order-serving index");
      return Response::Keys{std::move(**keys)};
    });
  }
  // ---- Searches (search_handlers.cc) ----
  Response operator()(const Request::VectorSearch& r) { return serve_vector_search(node, r); }
  Response operator()(const Request::Search& r) { return serve_search(node, r); }
  Response operator()(const Request::SearchAgg& r) { return serve_search_agg(node, r); }
  Response operator()(const Request::SearchSorted& r) { return serve_search_sorted(node, r); }
  Response operator()(const Request::SearchExplain& r) { return serve_search_explain(node, r); }

  Response operator()(const Request::Execute& r) {
    auto guard = node.local_write_bounded(kBoundedWrite);
    if (!guard) return err(kBusyLocked);
    // A text that does not parse is left to the session entry, which answers its parse error.
    if (auto parsed = kvoril_sql::parser::parse(r.statement);
        parsed && !carries_ddl(parsed->kind())) {
      // Reached when the text parses but is no listed statement: CREATE TABLE goes on, an INSERT
      // stops here. Execute is not among the kinds that the memory and disk guards in
      // apply_request cover, so a row write let through here would escape them.
      return err(EngineError::unsupported("internode Execute carries DDL only"));
    }
    // Runs with the stamp and incarnation from the request, not with new ones made here, so
    // members given the same request use the same values.
    auto done = (***guard).execute_session_with_hlc(r.database, r.statement, r.stamp.physical,
                                                    r.stamp.logical, r.incarnation.value);
    if (!done) return err(done.error());
    return Response::Ack{};
  }

  Response operator()(const Request::RepairDigest& r) {
    // Written with its full namespace because plain repair is an alias for the engine's repair
    // code in this file.
    auto digest = kvoril_cluster::repair::repair_digest(node, r.table, r.peer);
    if (!digest) return err(digest.error());
    return Response::Digest{std::vector<std::uint64_t>(digest->begin(), digest->end())};
  }
  Response operator()(const Request::RepairDigestAsOf& r) {
    auto digest = kvoril_cluster::repair::repair_digest_as_of(node, r.table, r.peer, r.as_of);
    if (!digest) return err(digest.error());
    return Response::Digest{std::vector<std::uint64_t>(digest->begin(), digest->end())};
  }
  Response operator()(const Request::Repair&) {
    return kvoril_cluster::repair::serve_repair_request(node);
  }

  // ---- Time series (ts/ts_serve.cc) ----
  Response operator()(const Request::TsAppend& r) { return ts::serve(node, r); }
  Response operator()(const Request::TsQuery& r) { return ts::serve(node, r); }
  Response operator()(const Request::TsQueryCapped& r) { return ts::serve(node, r); }
  Response operator()(const Request::TsMerge& r) { return ts::serve(node, r); }
  Response operator()(const Request::TsSummary& r) { return ts::serve(node, r); }
  Response operator()(const Request::TsPartials& r) { return ts::serve(node, r); }
  Response operator()(const Request::TsWindowedPartials& r) { return ts::serve(node, r); }
  Response operator()(const Request::TsSeriesSets& r) { return ts::serve(node, r); }
  Response operator()(const Request::TsLocalRange& r) { return ts::serve(node, r); }

  // ---- Membership changes: the operations take the locks they need ----
  Response operator()(const Request::SetMembership& r) { return membership::serve(node, r); }
  Response operator()(const Request::Rebalance& r) { return membership::serve(node, r); }
  Response operator()(const Request::Drain& r) { return membership::serve(node, r); }
  Response operator()(const Request::Join& r) { return membership::serve(node, r); }
  Response operator()(const Request::Reclaim& r) { return membership::serve(node, r); }

  // ---- Housekeeping ----
  Response operator()(const Request::RepairSeqQuery&) {
    return Response::RepairSeq{node.repair_passes.load()};
  }
  Response operator()(const Request::SchemaSync&) {
    auto entries = node.schema_sync();
    if (!entries) return err(entries.error());
    Response::Schema out;
    for (auto& e : *entries) {
      // entries and incarnations are parallel lists: index i in both belongs to the same schema
      // entry, so they must grow together and in the same order.
      out.entries.emplace_back(std::move(e.database), std::move(e.ddl), e.stamp);
      out.incarnations.push_back(e.incarnation);
    }
    return out;
  }
  Response operator()(const Request::Ping&) { return Response::Pong{}; }
  Response operator()(const Request::Status&) {
    Response::NodeStatus out;
    {
      // The inner block drops the topology lock before the database is read, so this handler does
      // not hold the two at once.
      auto topo = node.topo().try_read();
      if (!topo) base::stop_thread("topo lock");
      out.epoch = (*topo)->epoch;
      for (const auto& [id, addr] : (*topo)->members) out.members.push_back(id);
    }
    // When the read guard is not had, rows keeps its starting value and the status still goes out.
    // A low row count may therefore mean a busy member, not an empty one.
    if (auto guard = node.local_read_bounded()) {
      const auto stats = kvoril_engine::exec::stats(***guard, true);
      for (const auto& t : stats.table_stats) out.rows += t.live_keys;
    }
    out.hlc_ms = node.hlc.peek().physical;
    return out;
  }
  Response operator()(const Request::HostStatsProbe&) {
    std::filesystem::path dir;
    {
      auto guard = node.local_read_bounded();
      if (!guard) return err(kBusyLocked);
      // The path is copied out so that the guard ends with this block; host::sample then runs
      // without keeping writers from the database.
      dir = (***guard).data_dir();
    }
    host::HostStats s = host::sample(dir);
    s.repairing = node.repair_running.load() != 0;
    // Takes a fresh measurement when there is one and falls back on the cached figure otherwise.
    s.data_dir_bytes = node.local_data_bytes_fresh().value_or(node.cached_data_bytes.load());
    s.resyncing = node.resyncing.load();
    s.resync_progress = node.resync_progress();
    s.resync_source = node.resync_source();
    s.topology_since_ms = node.topology_since_ms.load();
    return Response::HostStats{host::host_stats_to_json(s)};
  }
  Response operator()(const Request::DataBytes&) {
    return Response::DataBytes{
        node.local_data_bytes_fresh().value_or(node.cached_data_bytes.load())};
  }
  Response operator()(const Request::MqttForward& r) {
    // No broker installed: the publish is dropped, as a lost QoS 0 message would be.
    if (auto handler = node.mqtt_handler()) handler(r.message);
    return Response::Ack{};
  }
  Response operator()(const Request::ResetOomCounter&) {
    std::filesystem::path dir;
    {
      auto guard = node.local_read_bounded();
      if (!guard) return err(kBusyLocked);
      // As in HostStatsProbe, the path is copied out so that the slower host work runs without the
      // guard.
      dir = (***guard).data_dir();
    }
    auto value = host::reset_oom_counter(dir);
    if (!value) return err("reset oom counter: " + value.error());
    return Response::Counter{*value};
  }

  Response operator()(const Request::PaxosPrepare& r) {
    return node.paxos_prepare_local(r.table, r.key, r.ballot, r.proposer);
  }
  Response operator()(const Request::PaxosPropose& r) {
    return node.paxos_propose_local(r.table, r.key, r.ballot, r.proposer, r.value_stamp,
                                    r.value);
  }

  // Kinds whose operations this member does not have yet: senders treat it as an older one.
  template <class Other>
  Response operator()(const Other&) {
    // For their own kinds the overloads above win over this template, so a kind without one still
    // compiles and ends up here. A new request kind is answered as unknown until it gets its
    // overload.
    return err(kUnknownOp);
  }
};

// The fold is true when the request holds one of the listed kinds, so a guard can name its kinds
// in one line.
template <class... K>
bool is_one_of(const Request& r) {
  return (std::holds_alternative<K>(r.kind) || ...);
}

}  // namespace

// An allow-list: a kind not named here is refused, so one added later stays closed to witnesses
// until it is listed. A Put or an Execute from a witness gets kWitnessDenied.
bool witness_may_send(const Request& r) {
  return is_one_of<Request::Ping, Request::TableSeq, Request::TableVersion, Request::ScanSince,
                   Request::ScanPage,
                   Request::TsQuery, Request::TsQueryCapped>(r);
}

// On success newer travels in the Ack and may be empty. On failure the error text goes out alone
// and newer is dropped.
Response write_response(const std::expected<void, EngineError>& result,
                        std::optional<kvoril_storage::hlc::Hlc> newer) {
  if (result) return Response::Ack{newer};
  return err(result.error());
}

Response apply_request(node::Node& node, const Request& request, transport::PeerRole role) {
  // The role is judged before the load guards, so a refused witness does not add to
  // disk_guard.rejections.
  if (role == transport::PeerRole::Witness && !witness_may_send(request)) {
    return err(kWitnessDenied);
  }
  // Reads pass under memory pressure, and the time series writes are not covered by this check
  // either.
  if (is_one_of<Request::Put, Request::Delete, Request::Batch>(request) &&
      node.memory_guard.over.load()) {
    return err(EngineError::cluster("memory pressure: node is shedding writes, retry"));
  }
  // Delete is not in this list and so goes on with a full disk, while TsAppend and TsMerge are
  // held back. A Put that meets both conditions stops at the memory check above, so rejections
  // does not count it.
  if (is_one_of<Request::Put, Request::Batch, Request::TsAppend, Request::TsMerge>(request) &&
      node.disk_guard.blocked.load()) {
    node.disk_guard.rejections.fetch_add(1);
    return err(EngineError::cluster("disk full: node is blocking writes, retry"));
  }
  // Draining is judged by table: draining_refusal gives a text to refuse with, or nothing, and
  // then the write goes on. Kinds other than Put, Delete and Batch are not checked here.
  if (node.draining.load()) {
    std::optional<std::string> refused;
    if (const auto* put = std::get_if<Request::Put>(&request.kind)) {
      refused = membership::draining_refusal(node, put->table);
    } else if (const auto* del = std::get_if<Request::Delete>(&request.kind)) {
      refused = membership::draining_refusal(node, del->table);
    } else if (const auto* batch = std::get_if<Request::Batch>(&request.kind)) {
      refused = membership::draining_refusal(node, batch->table);
    }
    if (refused) return err(*refused);
  }
  return std::visit(Handlers{node}, request.kind);
}

}  // namespace kvoril_cluster::dispatch
