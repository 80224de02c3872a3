// The global top-k of ORDER BY column LIMIT k: every member names its first candidates in the
// column's order, their union is read at the coordinator's consistency, and the answer stands
// only when it is shown complete. Otherwise it is not served and the caller gathers the table.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/internode/wire.h"
#include "kvoril_cluster/search/fanout.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/read/pipeline.h"

namespace kvoril_cluster::exec {
namespace {

namespace kx = kvoril_engine::exec;
using kvoril_types::value::Value;

// Whether `a` comes strictly before `b` in the requested order: NULL last ascending and first
// descending; values the evaluator cannot compare fall back to the total order of values.
bool precedes(const Value& a, const Value& b, bool descending) {
  if (a.is_null() || b.is_null()) {
    if (a.is_null() == b.is_null()) return false;
    return descending ? a.is_null() : b.is_null();
  }
  std::weak_ordering order = std::weak_ordering::equivalent;
  if (auto c = kvoril_engine::eval::compare(a, b)) {
    order = *c;
  } else {
    order = a.total_cmp(b);
  }
  return descending ? order > 0 : order < 0;
}

Value value_at(const Coordinator::Document& doc, std::string_view column) {
  const Value* v = doc.get_path(column);
  return v != nullptr ? *v : Value::null();
}

}  // namespace

Coordinator::R<std::optional<Coordinator::RowList>> Coordinator::sorted_topk(
    std::string_view table, const Expr* filter, const OrderRequest& order, std::uint64_t limit) {
  using Out = std::optional<RowList>;
  const std::uint64_t fetch = std::max(limit * 4, limit + 32);  // limit is at most 10,000
  std::vector<std::vector<Bytes>> lists;
  {
    auto db = node_->db().try_read();
    if (!db) return Out();
    auto local = KV_TRY(kx::local_sorted_candidates(***db, table, filter, order, fetch));
    if (!local) return Out();
    lists.push_back(std::move(*local));
  }
  if (filter != nullptr && !internode::has_wire_form(*filter)) return Out();
  const internode::Request request = internode::Request::SortedCandidates{
      std::string(table), filter != nullptr ? std::optional<Expr>(*filter) : std::nullopt,
      order.column, order.descending, search::wire_count(fetch)};
  for (auto& answer : search::ask_members<internode::Response::Keys>(
           *node_, node_->peer_addrs(), request,
           [](internode::Response::Keys& k) { return std::optional(std::move(k.keys)); })) {
    if (!answer) return Out();
    lists.push_back(std::move(*answer));
  }

  std::set<Bytes> keys;
  for (const auto& list : lists) keys.insert(list.begin(), list.end());
  RowList rows = KV_TRY(node_->resolve_candidates(table, std::move(keys), consistency_, nullptr));

  // A full list may stop inside a run of equal first-key values: with more ORDER BY keys only
  // rows strictly before the earliest such end are known to be complete.
  std::optional<Value> bound;
  if (!order.sole_key) {
    std::map<Bytes, const Document*> resolved;
    for (const auto& [key, doc] : rows) resolved.emplace(key, &doc);
    for (const auto& list : lists) {
      if (list.size() < fetch) continue;
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto found = resolved.find(*it);
        if (found == resolved.end()) continue;
        Value last = value_at(*found->second, order.column);
        if (!bound || precedes(last, *bound, order.descending)) bound = std::move(last);
        break;
      }
    }
  }
  rows = KV_TRY(kx::filter_rows(filter, std::move(rows)));
  if (rows.size() < limit) return Out();
  if (bound) {
    std::uint64_t before = 0;
    for (const auto& [key, doc] : rows) {
      before += precedes(value_at(doc, order.column), *bound, order.descending) ? 1 : 0;
    }
    if (before < limit) return Out();
  }
  return Out(std::move(rows));
}

}  // namespace kvoril_cluster::exec
