// Reads the Coordinator's row operations share: the local service test, the local gather at
// ONE, the fetch of a known key set, and the fold over the rows of a table this node does not
// serve alone.

#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/read/gather.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_cluster::node {

namespace {
// Above this many candidate keys one gather restricted to them beats a point read each.
constexpr std::size_t kPointFetchMax = 256;
}  // namespace

Node::EResult<Node::PointRows> Node::resolve_candidates(std::string_view table,
                                                        std::set<Bytes> keys,
                                                        std::uint8_t consistency,
                                                        const std::set<std::string>* projection) {
  if (keys.size() > kPointFetchMax) {
    return cluster_scan_collect(table, consistency, &keys, nullptr, GatherSink::collect(),
                                projection);
  }
  PointRows out;
  for (const Bytes& key : keys) {
    KV_TRY(kvoril_engine::scan_meter::tick(1));
    for (auto& row : KV_TRY(point_get(table, key, consistency))) out.push_back(std::move(row));
  }
  return out;
}

Node::EResult<void> Node::resolve_candidates_fold(std::string_view table, std::set<Bytes> keys,
                                                  std::uint8_t consistency,
                                                  const kvoril_sql::ast::Expr* filter,
                                                  const std::set<std::string>* projection,
                                                  const GatherFoldFn& callback) {
  if (keys.size() > kPointFetchMax) {
    KV_TRY(cluster_scan_collect(table, consistency, &keys, filter, GatherSink::fold(callback),
                                projection));
    return {};
  }
  for (const Bytes& key : keys) {
    KV_TRY(kvoril_engine::scan_meter::tick(1));
    for (auto& [k, doc] : KV_TRY(point_get(table, key, consistency))) {
      if (filter != nullptr && !KV_TRY(kvoril_engine::eval::eval_predicate(*filter, doc))) {
        continue;
      }
      KV_TRY(callback(k, std::move(doc)));
    }
  }
  return {};
}

}  // namespace kvoril_cluster::node

namespace kvoril_cluster::exec {

namespace kx = kvoril_engine::exec;

namespace {

// `v`, then the values of other kinds whose keys a row equal to it may be stored under.
void cg_key_kinds(const kvoril_types::value::Value& v,
                  std::vector<kvoril_types::value::Value>& out) {
  using kvoril_types::value::Value;
  out.push_back(v);
  const double* f = v.get_float();
  if (f == nullptr || !std::isfinite(*f) || *f != std::trunc(*f)) return;
  if (*f == 0) out.push_back(Value::from_float(-*f));
  if (*f >= -9.2e18 && *f <= 9.2e18) out.push_back(Value::from_int(static_cast<std::int64_t>(*f)));
}

}  // namespace

std::optional<PinnedKeys> pinned_keys(const std::vector<std::string>& pk,
                                      const kvoril_sql::ast::Expr* filter) {
  using kvoril_types::value::Value;
  std::vector<std::vector<Value>> lists;
  bool single = false;
  if (kx::pk_point_key(pk, filter)) {
    const kx::ConstraintList constraints = kx::column_constraints(filter);
    for (const std::string& column : pk) {
      lists.push_back({*kx::find_constraint(constraints, column)->eq});
    }
    single = true;
  } else if (auto keys = kx::pk_point_keys(pk, filter)) {
    if (keys->empty()) return PinnedKeys{};
    for (const std::string& column : pk) {
      std::optional<std::vector<Value>> best;
      kx::pk_column_candidates::collect(*filter, column, best);
      lists.push_back(std::move(*best));
    }
  } else {
    return std::nullopt;
  }
  std::uint64_t combinations = 1;
  for (auto& list : lists) {
    std::vector<Value> wide;
    for (const Value& v : list) cg_key_kinds(v, wide);
    single = single && wide.size() == list.size();
    list = std::move(wide);
    // More keys than a key list may fetch: a wider path finds the rows.
    if (__builtin_mul_overflow(combinations, list.size(), &combinations) ||
        combinations > kx::kMaxPointKeys) {
      return std::nullopt;
    }
  }
  std::set<node::Node::Bytes> keys;
  std::vector<std::size_t> at(lists.size(), 0);
  for (;;) {
    kvoril_types::value::Array combo;
    for (std::size_t i = 0; i < lists.size(); ++i) combo.push_back(lists[i][at[i]]);
    keys.insert(Value::from_array(std::move(combo)).encode_key());
    std::size_t i = lists.size();
    while (i > 0 && ++at[i - 1] == lists[i - 1].size()) at[--i] = 0;
    if (i == 0) break;
  }
  return PinnedKeys{{keys.begin(), keys.end()}, single};
}

std::optional<Coordinator::LocalService> Coordinator::local_service(std::string_view table,
                                                                   bool need_one) {
  // Byte 3 asks for the node's default level, which this node cannot answer alone whatever it is.
  if (need_one && consistency_ != 0) return std::nullopt;
  if (node_->resyncing.load()) return std::nullopt;
  // The placement is read under the bounded hold itself: reading it first would wait for a
  // writer without bound, and a second hold could wait behind a queued writer while this one
  // is held. The member count comes first, its lock being taken before the local one.
  const std::size_t members = node_->member_count();
  auto guard = node_->local_read_bounded();
  if (!guard) return std::nullopt;
  const kx::Database& db = ***guard;
  if (!node_->holds_full_placement(node::Node::placement_in(db, table), members)) {
    return std::nullopt;
  }
  LocalService out;
  out.db_ = &db;
  // A transaction reads its own writes over the live state, and a parallel fold's worker
  // already reads its caller's view: both keep what they have.
  if (db.session_txn() == nullptr && db.viewing() == nullptr) {
    if (auto gate = db.statement_gate().try_read()) {
      if (auto view = kx::ReadView::take(db, {std::string(table)})) {
        out.gate_.emplace(std::move(*gate));
        out.view_ = std::make_unique<kx::ReadView>(std::move(*view));
        out.scope_ = std::make_unique<kx::ReadViewScope>(out.view_.get());
        guard.reset();
        if (db.view_read_probe) db.view_read_probe();
        return out;
      }
    }
  }
  out.guard_.emplace(std::move(*guard));
  return out;
}

Coordinator::R<std::optional<Coordinator::RowList>> Coordinator::local_gather_at_one(
    std::string_view table, const Expr* filter, const Projection* projection) {
  auto guard = local_service(table, true);
  if (!guard) return std::optional<RowList>();
  const kx::Database& db = **guard;
  if (db.session_txn() != nullptr) {
    return std::optional<RowList>(KV_TRY(kx::gather_with_overlay(db, table, filter, projection)));
  }
  auto [rows, ordered] =
      KV_TRY(kx::gather_rows_planned(db, table, filter, std::nullopt, std::nullopt, projection));
  (void)ordered;
  return std::optional<RowList>(std::move(rows));
}

Coordinator::R<void> Coordinator::fold_rows_gathered(std::string_view table, const Expr* filter,
                                                     const Projection* projection,
                                                     const node::GatherFoldFn& callback) {
  const std::vector<std::string> pk = KV_TRY(primary_key(table));
  if (auto pinned = pinned_keys(pk, filter); pinned && pinned->single) {
    auto rows = KV_TRY(
        kx::filter_rows(filter, KV_TRY(node_->point_get(table, pinned->keys[0], consistency_))));
    for (auto& [k, doc] : rows) KV_TRY(callback(k, std::move(doc)));
    return {};
  } else if (pinned) {
    return node_->resolve_candidates_fold(table,
                                          std::set<Bytes>(pinned->keys.begin(), pinned->keys.end()),
                                          consistency_, filter, projection, callback);
  }
  if (auto rows = KV_TRY(geo_lookup(table, filter, projection))) {
    for (auto& [k, doc] : *rows) KV_TRY(callback(k, std::move(doc)));
    return {};
  }
  if (auto plan = KV_TRY(plan_index_scan(table, filter))) {
    auto found =
        KV_TRY(node_->index_candidate_keys(plan->index_name, plan->lower_key, plan->upper_key));
    if (found.complete) {
      return node_->resolve_candidates_fold(table, std::move(found.keys), consistency_, filter,
                                            projection, callback);
    }
  }
  if (auto plan = KV_TRY(plan_global_probe(table, filter))) {
    if (plan->ranges.empty()) return {};
    auto rows = KV_TRY(
        node_->global_index_lookup(table, plan->index_name, plan->ranges, consistency_));
    if (rows) {
      for (auto& [k, doc] : KV_TRY(kx::filter_rows(filter, std::move(*rows)))) {
        KV_TRY(callback(k, std::move(doc)));
      }
      return {};
    }
  }
  if (filter != nullptr &&
      KV_TRY(node_->filtered_lookup_fold(table, *filter, consistency_, projection, callback))) {
    return {};
  }
  KV_TRY(node_->cluster_scan_collect(table, consistency_, nullptr, filter,
                                     node::GatherSink::fold(callback), projection));
  return {};
}

}  // namespace kvoril_cluster::exec
