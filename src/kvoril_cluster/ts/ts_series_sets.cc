// The time-series slots of the Coordinator answered from this member or gathered from every
// member one after another: series label sets, the table's span, its series key and its rollup
// information.

#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::exec {
namespace {

namespace kx = kvoril_engine::exec;
using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using kvoril_tsdb::store::Matcher;

constexpr std::chrono::milliseconds kSeriesSetsWaits[] = {std::chrono::milliseconds(100),
                                                          std::chrono::milliseconds(200)};

EngineError ts_lock_poisoned() { return EngineError::cluster("local lock poisoned"); }

bool residual_ok(const std::vector<Matcher>& residual, const Coordinator::TsLabels& labels) {
  for (const auto& m : residual) {
    if (!m.matches(labels)) return false;
  }
  return true;
}

// One member's label sets: its answer, after up to two waits, else the series of a whole-range
// query. False when it gave neither.
bool gather_member(node::Node& node, const std::string& addr, const Request& sets,
                   const Request& fallback, const std::vector<Matcher>& residual,
                   std::set<Coordinator::TsLabels>& out) {
  for (std::size_t attempt = 0;; ++attempt) {
    auto answer = node.pool().call(addr, sets);
    if (answer) {
      if (auto* got = std::get_if<Response::TsLabelSets>(&answer->kind)) {
        for (auto& labels : got->series) {
          if (residual_ok(residual, labels)) out.insert(std::move(labels));
        }
        return true;
      }
      if (auto* e = std::get_if<Response::Err>(&answer->kind);
          e != nullptr && e->text.find("does not exist") != std::string::npos) {
        return true;
      }
    }
    if (attempt == std::size(kSeriesSetsWaits)) break;
    std::this_thread::sleep_for(kSeriesSetsWaits[attempt]);
  }
  auto answer = node.pool().call(addr, fallback);
  if (!answer) return false;
  auto* got = std::get_if<Response::TsSeries>(&answer->kind);
  if (got == nullptr) return false;
  for (auto& [labels, points] : got->series) {
    if (residual_ok(residual, labels)) out.insert(std::move(labels));
  }
  return true;
}

}  // namespace

Coordinator::R<std::vector<Coordinator::TsLabels>> Coordinator::ts_series_sets(
    std::string_view table, const std::vector<LabelMatcher>& matchers) {
  // A pattern that does not compile cannot be applied to anyone's series: refuse rather than
  // answer unfiltered.
  const auto converted = KV_TRY(kx::store_matchers(matchers));
  std::vector<TsLabels> local;
  if (auto guard = node_->db().try_read()) {
    if (auto sets = kx::ts_series_sets(***guard, table, converted)) local = std::move(*sets);
  }
  if (node_->holds_full_table(table)) return local;

  auto [wire, residual] = ts::split_wire_matchers(converted);
  std::set<TsLabels> all(std::make_move_iterator(local.begin()),
                         std::make_move_iterator(local.end()));
  const Request sets = Request::TsSeriesSets{std::string(table), wire};
  const Request fallback =
      Request::TsQuery{std::string(table), wire, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max()};
  for (const auto& addr : node_->peer_addrs()) {
    if (!gather_member(*node_, addr, sets, fallback, residual, all)) {
      kvoril_types::slog::server_log("kvoril: series metadata for '" + std::string(table) +
                                     "' is missing " + addr +
                                     "'s contribution (no answer after retries) — serving the "
                                     "union without it");
    }
  }
  return std::vector<TsLabels>(std::make_move_iterator(all.begin()),
                               std::make_move_iterator(all.end()));
}

Coordinator::R<std::optional<Coordinator::TsRange>> Coordinator::ts_local_range(
    std::string_view table) {
  auto guard = node_->local_read_bounded();
  if (!guard) return std::optional<TsRange>();
  return kx::ts_local_range(***guard, table);
}

Coordinator::R<std::optional<Coordinator::TsRange>> Coordinator::ts_bounds(std::string_view table) {
  std::optional<TsRange> span = KV_TRY(ts_local_range(table));
  for (const auto& addr : node_->peer_addrs()) {
    auto answer = node_->pool().call(addr, Request::TsLocalRange{std::string(table)});
    auto* got = answer ? std::get_if<Response::TsRange>(&answer->kind) : nullptr;
    // A member that cannot say what it holds makes any span a guess.
    if (got == nullptr) return std::optional<TsRange>();
    if (!got->range) continue;
    if (!span) {
      span = got->range;
    } else {
      span->first = std::min(span->first, got->range->first);
      span->second = std::max(span->second, got->range->second);
    }
  }
  return span;
}

Coordinator::R<std::optional<std::vector<std::string>>> Coordinator::ts_series_key(
    std::string_view table) {
  auto guard = node_->db().try_read();
  if (!guard) return std::unexpected(ts_lock_poisoned());
  const auto& ts = (***guard).catalog().timeseries;
  auto it = ts.find(std::string(table));
  if (it == ts.end()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(it->second.series_key);
}

Coordinator::R<Coordinator::TsRollupInfo> Coordinator::ts_rollup_info(std::string_view table) {
  TsRollupInfo info;
  {
    auto guard = node_->db().try_read();
    if (!guard) return std::unexpected(ts_lock_poisoned());
    info = KV_TRY(kx::ts_rollup_info(***guard, table));
  }
  // Other members' heads may still hold older samples than this one's: only a single member
  // knows how far its rollups reach.
  if (node_->member_count() >= 2) info.rolled_through.reset();
  return info;
}

}  // namespace kvoril_cluster::exec
