// The read operations of the Coordinator: for each, the local service when this node can
// answer alone, else the cheapest cluster path that covers every matching row. A path that
// fetches rows by key filters them again: the newest version of a key may no longer match the
// WHERE that found it.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/read/gather.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/counts.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/read/parallel_fold.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/vector/vector_ddl.h"
#include "kvoril_engine/vector/vector_search.h"

namespace kvoril_cluster::exec {
namespace {

using kvoril_engine::EngineError;
namespace kx = kvoril_engine::exec;

// Candidate keys read one point read each; more go to one gather restricted to them.
constexpr std::size_t kCrPointReadMax = 256;

EngineError cr_poisoned() { return EngineError::cluster("local lock poisoned"); }

// Rows examined are not charged to the statement's row budget while it lives: the read keeps
// none of them. The thread's previous mark comes back on every exit.
class CoordRetainFree {
 public:
  CoordRetainFree() : previous_(kvoril_engine::scan_meter::retain_free()) {
    kvoril_engine::scan_meter::set_retain_free(true);
  }
  ~CoordRetainFree() { kvoril_engine::scan_meter::set_retain_free(previous_); }
  CoordRetainFree(const CoordRetainFree&) = delete;
  CoordRetainFree& operator=(const CoordRetainFree&) = delete;

 private:
  bool previous_;
};

Coordinator::RowList cr_first(Coordinator::RowList rows, std::uint64_t n) {
  if (rows.size() > n) rows.resize(n);
  return rows;
}

// The caller's callback, run inside a read over a view, reads the database as it stands: what
// it reads of other tables is not in the view.
template <class Callback>
auto live_callback(const Callback& callback) {
  return [&callback](auto row) {
    kx::ReadViewPause live;
    return callback(std::move(row));
  };
}

}  // namespace

// ---- Pass-throughs to the local Database ----

Coordinator::R<std::vector<std::string>> Coordinator::primary_key(std::string_view table) {
  auto guard = node_->db().try_read();
  if (!guard) return std::unexpected(cr_poisoned());
  return (***guard).table_primary_key(table);
}

std::optional<std::string> Coordinator::stream_log_owner(std::string_view table) {
  auto guard = node_->db().try_read();
  if (!guard) return std::nullopt;
  return (***guard).stream_log_owner(table);
}

Coordinator::R<Coordinator::IndexPaths> Coordinator::unique_indexes(std::string_view table) {
  auto guard = node_->db().try_read();
  if (!guard) return std::unexpected(cr_poisoned());
  return (***guard).unique_indexes_of(table);
}

Coordinator::R<Coordinator::VectorColumns> Coordinator::vector_columns(std::string_view table) {
  auto guard = node_->db().try_read();
  if (!guard) return std::unexpected(cr_poisoned());
  return kvoril_engine::vector::vector_columns_of(***guard, table);
}

Coordinator::R<std::vector<float>> Coordinator::embed_query(std::string_view table,
                                                            std::string_view column,
                                                            std::string_view text) {
  auto guard = node_->db().try_read();
  if (!guard) return std::unexpected(cr_poisoned());
  return kvoril_engine::vector::embed_query(***guard, table, column, text);
}

Coordinator::R<std::vector<float>> Coordinator::rerank(const std::optional<std::string>& model,
                                                       std::string_view query,
                                                       const std::vector<std::string>& candidates) {
  auto guard = node_->db().try_read();
  if (!guard) return std::unexpected(cr_poisoned());
  return kvoril_engine::vector::rerank(***guard, model.value_or(""), std::string(query),
                                       candidates);
}

// ---- Row reads ----

bool Coordinator::is_pk_point_lookup(std::string_view table, const Expr* filter) {
  auto pk = primary_key(table);
  if (!pk || pk->empty()) return false;
  const kx::ConstraintList constraints = kx::column_constraints(filter);
  for (const std::string& column : *pk) {
    const kx::ColConstraint* c = kx::find_constraint(constraints, column);
    if (c == nullptr || c->lower || c->upper || !c->eq || c->eq->is_null()) return false;
  }
  return true;
}

Coordinator::R<Coordinator::RowList> Coordinator::matching_rows(std::string_view table,
                                                                const Expr* filter) {
  return matching_rows_chain(table, filter, nullptr);
}

Coordinator::R<Coordinator::RowList> Coordinator::matching_rows_projected(
    std::string_view table, const Expr* filter, const Projection& projection) {
  return matching_rows_chain(table, filter, &projection);
}

Coordinator::R<Coordinator::RowList> Coordinator::matching_rows_chain(
    std::string_view table, const Expr* filter, const Projection* projection) {
  if (auto local = KV_TRY(local_gather_at_one(table, filter, projection))) return std::move(*local);
  const std::vector<std::string> pk = KV_TRY(primary_key(table));
  if (auto pinned = pinned_keys(pk, filter); pinned && pinned->single) {
    return kx::filter_rows(filter, KV_TRY(node_->point_get(table, pinned->keys[0], consistency_)));
  } else if (pinned) {
    auto rows = KV_TRY(
        node_->resolve_candidates(table, std::set<Bytes>(pinned->keys.begin(), pinned->keys.end()),
                                  consistency_, projection));
    return kx::filter_rows(filter, std::move(rows));
  }
  if (auto rows = KV_TRY(geo_lookup(table, filter, projection))) return std::move(*rows);
  if (auto plan = KV_TRY(plan_index_scan(table, filter))) {
    auto rows = KV_TRY(node_->index_lookup(table, plan->index_name, plan->lower_key,
                                           plan->upper_key, consistency_));
    if (rows) return kx::filter_rows(filter, std::move(*rows));
  }
  if (auto plan = KV_TRY(plan_global_probe(table, filter))) {
    if (plan->ranges.empty()) return RowList{};
    auto rows = KV_TRY(
        node_->global_index_lookup(table, plan->index_name, plan->ranges, consistency_));
    if (rows) return kx::filter_rows(filter, std::move(*rows));
  }
  if (filter != nullptr) {
    if (auto rows = KV_TRY(node_->filtered_lookup(table, *filter, consistency_, projection))) {
      return kx::filter_rows(filter, std::move(*rows));
    }
  }
  auto rows = KV_TRY(node_->cluster_scan_collect(table, consistency_, nullptr, nullptr,
                                                 node::GatherSink::collect(), projection));
  return kx::filter_rows(filter, std::move(rows));
}

Coordinator::R<std::pair<Coordinator::RowList, bool>> Coordinator::matching_rows_ordered(
    std::string_view table, const Expr* filter, const std::optional<OrderRequest>& order,
    std::optional<std::uint64_t> limit) {
  using Out = std::pair<RowList, bool>;
  if (filter == nullptr && !order && limit) {
    // The gather stops as soon as it holds the first n rows.
    if (*limit == 0) return Out{};
    auto rows = KV_TRY(node_->cluster_scan_collect(table, consistency_, nullptr, nullptr,
                                                   node::GatherSink::collect(*limit), nullptr));
    return Out{std::move(rows), false};
  }
  if (auto rows = KV_TRY(geo_lookup(table, filter, nullptr))) return Out{std::move(*rows), false};
  if (!order && limit && filter != nullptr) {
    const std::vector<std::string> pk = KV_TRY(primary_key(table));
    if (pinned_keys(pk, filter)) {
      return Out{cr_first(KV_TRY(matching_rows(table, filter)), *limit), false};
    }
    // An incomplete union restricts nothing: the gather then reads every member's rows.
    std::optional<std::set<Bytes>> restrict_to;
    if (auto plan = KV_TRY(plan_index_scan(table, filter))) {
      auto found = KV_TRY(
          node_->index_candidate_keys(plan->index_name, plan->lower_key, plan->upper_key));
      if (found.complete && found.keys.size() <= kCrPointReadMax) {
        auto rows = KV_TRY(kx::filter_rows(
            filter, KV_TRY(node_->resolve_candidates(table, std::move(found.keys), consistency_,
                                                     nullptr))));
        return Out{cr_first(std::move(rows), *limit), false};
      }
      if (found.complete) restrict_to = std::move(found.keys);
    }
    auto rows = KV_TRY(node_->cluster_scan_collect(table, consistency_,
                                                   restrict_to ? &*restrict_to : nullptr, filter,
                                                   node::GatherSink::collect(*limit), nullptr));
    return Out{std::move(rows), false};
  }
  if (order) {
    if (auto guard = local_service(table, true)) {
      return kx::local_matching_rows_ordered(**guard, table, filter, order, limit);
    }
    if (limit && *limit <= kTopkMaxLimit) {
      if (auto rows = KV_TRY(sorted_topk(table, filter, *order, *limit))) {
        return Out{std::move(*rows), false};
      }
    }
  }
  // The runner sorts and cuts: no limit applies here.
  return Out{KV_TRY(matching_rows(table, filter)), false};
}

Coordinator::R<bool> Coordinator::collect_rows_raw(std::string_view table, const Expr* filter,
                                                   const std::optional<OrderRequest>& order,
                                                   std::optional<std::uint64_t> limit,
                                                   const Projection* projection,
                                                   const RawCallback& callback) {
  if (auto guard = local_service(table, true)) {
    return kx::local_collect_rows_raw(**guard, table, filter, order, limit, projection,
                                      live_callback(callback));
  }
  // The sink gets whole rows on this path: the projection is not used.
  auto [rows, ordered] = KV_TRY(matching_rows_ordered(table, filter, order, limit));
  for (auto& [key, doc] : rows) KV_TRY(callback(kx::RawRow(std::move(doc))));
  return ordered;
}

Coordinator::R<std::vector<Coordinator::Document>> Coordinator::pk_page_rows(
    std::string_view table, const Expr* filter, const Value& after, std::uint64_t page_size) {
  if (auto guard = local_service(table, true)) {
    return kx::local_pk_page_rows(**guard, table, filter, after, page_size);
  }
  return std::unexpected(EngineError::unsupported(std::string(kPkPageRefusal)));
}

// ---- Counts and distinct values ----

// Above ONE these are not answered from this member's copy alone: a member that missed writes
// while it was down would count fewer rows than a quorum acknowledged. The runner then counts
// through count_matching, which merges the members' keys.
Coordinator::R<std::optional<std::uint64_t>> Coordinator::count_rows(std::string_view table) {
  if (auto guard = local_service(table, true)) return kx::local_count_rows(**guard, table);
  return std::optional<std::uint64_t>();
}

Coordinator::R<std::optional<std::uint64_t>> Coordinator::count_filtered(std::string_view table,
                                                                         const Expr* filter) {
  if (auto guard = local_service(table, true)) {
    return kx::local_count_filtered(**guard, table, filter);
  }
  return std::optional<std::uint64_t>();
}

Coordinator::R<std::optional<std::uint64_t>> Coordinator::count_matching(std::string_view table,
                                                                         const Expr* filter) {
  CoordRetainFree mark;
  if (auto guard = local_service(table, true)) {
    return std::optional<std::uint64_t>(KV_TRY(kx::local_count_matching(**guard, table, filter)));
  }
  // The count comes from the gather, which judges the quorum after counting: on its error no
  // partial count is reported. Index candidates only narrow what it reads, and only when every
  // member named its own.
  std::optional<std::set<Bytes>> restrict_to;
  if (auto plan = KV_TRY(plan_index_scan(table, filter))) {
    auto found =
        KV_TRY(node_->index_candidate_keys(plan->index_name, plan->lower_key, plan->upper_key));
    if (found.complete) restrict_to = std::move(found.keys);
  }
  std::uint64_t count = 0;
  if (restrict_to && restrict_to->empty()) return std::optional<std::uint64_t>(count);
  KV_TRY(node_->cluster_scan_collect(table, consistency_, restrict_to ? &*restrict_to : nullptr,
                                     filter, node::GatherSink::count(count), nullptr));
  return std::optional<std::uint64_t>(count);
}

Coordinator::R<std::optional<std::vector<Coordinator::Value>>> Coordinator::distinct_values(
    std::string_view table, std::string_view column, const Expr* filter) {
  CoordRetainFree mark;
  if (auto guard = local_service(table, true)) {
    return std::optional<std::vector<Value>>(
        KV_TRY(kx::local_distinct_values(**guard, table, column, filter)));
  }
  // As SELECT DISTINCT shows it, and as the local answer gives it: rows without the column (or
  // with NULL in it) add one NULL among the values.
  std::map<Bytes, Value> distinct;
  auto take = [&](const Bytes&, Document doc) -> R<void> {
    const Value* v = doc.get_path(column);
    const Value value = v != nullptr ? *v : Value::null();
    distinct.try_emplace(value.encode_key(), value);
    return {};
  };
  KV_TRY(node_->cluster_scan_collect(table, consistency_, nullptr, filter,
                                     node::GatherSink::fold(take), nullptr));
  std::vector<Value> out;
  out.reserve(distinct.size());
  for (auto& [k, v] : distinct) out.push_back(std::move(v));
  return std::optional<std::vector<Value>>(std::move(out));
}

// ---- Folds ----

Coordinator::R<void> Coordinator::fold_rows(std::string_view table, const Expr* filter,
                                            const Projection* projection,
                                            const DocCallback& callback) {
  if (auto guard = local_service(table, true)) {
    return kx::local_fold_rows(**guard, table, filter, projection, live_callback(callback));
  }
  CoordRetainFree mark;
  return fold_rows_gathered(table, filter, projection,
                            [&](const Bytes&, Document doc) { return callback(std::move(doc)); });
}

Coordinator::R<void> Coordinator::fold_rows_raw(std::string_view table, const Expr* filter,
                                                const Projection* projection,
                                                const RawCallback& callback) {
  if (auto guard = local_service(table, true)) {
    return kx::local_fold_rows_raw(**guard, table, filter, projection, live_callback(callback));
  }
  CoordRetainFree mark;
  return fold_rows_gathered(table, filter, projection, [&](const Bytes&, Document doc) {
    return callback(kx::RawRow(std::move(doc)));
  });
}

Coordinator::R<void> Coordinator::fold_rows_par(std::string_view table, const Expr* filter,
                                                const Projection* projection, ParFold& fold) {
  if (auto guard = local_service(table, true)) {
    return kx::local_fold_rows_par(**guard, table, filter, projection, fold);
  }
  // One part on the calling thread: the gather already streams the rows in key order.
  std::unique_ptr<kx::ParFoldPart> part = fold.part(0);
  std::optional<CoordRetainFree> mark;
  if (!fold.retains()) mark.emplace();
  std::uint64_t consumed = 0;
  KV_TRY(fold_rows_gathered(table, filter, projection, [&](const Bytes&, Document doc) -> R<void> {
    ++consumed;
    return part->row(kx::RawRow(std::move(doc)));
  }));
  return part->done(consumed);
}

}  // namespace kvoril_cluster::exec
