#include "kvoril_cluster/node/gidx_backfill.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/write/global_index.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_types/key.h"
#include "kvoril_types/slog.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node::gidx_backfill {
namespace {

namespace ex = kvoril_engine::exec;
using internode::Request;
using internode::Response;
using Bytes = Node::Bytes;

std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& page_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void call_page_hook(std::string_view index) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mu());
    hook = page_hook();
  }
  if (hook) hook(index);
}

// One scanned row, from the local scan and from a peer's Scan answer alike.
struct Scanned {
  Bytes key;
  Bytes value;
  Hlc stamp;
  bool live = false;
};

struct Target {
  NodeId id;
  std::optional<std::string> address;  // none: this node
};

// What a page fetch gave: the rows, or why this target's share ends.
struct Fetched {
  std::optional<std::vector<Scanned>> rows;
  std::string failure;
  bool poisoned = false;
};

struct Run {
  Node& node;
  std::function<void(const std::string&)> log;
  std::function<void(std::chrono::milliseconds)> pause;
  Replicate replicate;

  Run(Node& n, const Env& env) : node(n) {
    log = env.log ? env.log : std::function<void(const std::string&)>([](const std::string& l) {
      kvoril_types::slog::server_log(l);
    });
    pause = env.pause ? env.pause
                      : std::function<void(std::chrono::milliseconds)>(
                            [&n](std::chrono::milliseconds d) { (void)n.wait_running(d); });
    replicate =
        env.replicate
            ? env.replicate
            : Replicate([&n](std::string_view table, const std::vector<Node::BatchRow>& rows,
                             std::uint8_t level) { return n.replicate_batch(table, rows, level); });
  }

  Fetched fetch(const Target& target, const std::string& table, const std::optional<Bytes>& after) {
    Fetched out;
    if (!target.address) {
      auto db = node.db().try_read();
      if (!db) return out.poisoned = true, out;
      auto page = ex::repair::local_scan_versioned_page(***db, table, after, kPageRows);
      if (!page) return out.failure = page.error().to_string(), out;
      std::vector<Scanned> rows;
      rows.reserve(page->size());
      for (auto& r : *page) rows.push_back({std::move(r.key), std::move(r.value), r.stamp, r.live});
      out.rows = std::move(rows);
      return out;
    }
    auto reply = node.pool().call(*target.address, Request::ScanPage{table, after, kPageRows});
    if (!reply) return out.failure = reply.error().to_string(), out;
    if (auto* scan = std::get_if<Response::Scan>(&reply->kind)) {
      std::vector<Scanned> rows;
      rows.reserve(scan->rows.size());
      for (auto& r : scan->rows)
        rows.push_back({std::move(r.key), std::move(r.document), r.stamp, r.present});
      out.rows = std::move(rows);
      return out;
    }
    if (const auto* err = std::get_if<Response::Err>(&reply->kind)) {
      return out.failure = err->text, out;
    }
    out.failure = "unexpected internode response to ScanPage";
    return out;
  }

  // Sends one batch until it is taken or has failed every send.
  bool send(const std::string& name, const std::string& side,
            const std::vector<Node::BatchRow>& batch) {
    for (std::uint32_t failures = 0;;) {
      auto sent = replicate(side, batch, static_cast<std::uint8_t>(ConsistencyByte::Quorum));
      if (sent) return true;
      const std::string why = sent.error().to_string();
      if (failures + 1 == kBatchSends) {
        log("kvoril: global-index backfill on " + name + " aborted (" + why +
            ") \u2014 still building; repair will re-drive");
        return false;
      }
      if (failures == 0) {
        log("kvoril: global-index backfill batch on " + name + " failed (" + why +
            ") \u2014 retrying");
      }
      ++failures;
      pause(retry_delay(failures));
      if (node.is_stopping()) return false;
    }
  }
};

// The bytes the base table's placement is decided on, as the write path computes them.
std::span<const std::uint8_t> placed_key(const FullPlacement& placement, const Bytes& key) {
  if (placement.distribute_cols > 0) {
    if (auto prefix = kvoril_types::value::encoded_array_prefix(key, placement.distribute_cols)) {
      return *prefix;
    }
  }
  return key;
}

}  // namespace

std::chrono::milliseconds retry_delay(std::uint32_t failures) {
  return std::min<std::chrono::milliseconds>(kRetryStep * failures, kRetryCap);
}

Outcome backfill_index(Node& node, const Env& env, const std::string& name) {
  Run run(node, env);
  std::string base;
  std::vector<std::string> paths;
  {
    auto db = node.db().try_read();
    if (!db) return Outcome::Dropped;
    const auto listed = ex::all_global_indexes(***db);
    const bool building = std::any_of(listed.begin(), listed.end(), [&](const auto& entry) {
      return entry.first == name && entry.second;
    });
    if (!building) return Outcome::Dropped;
    auto def = ex::gidx_def(***db, name);
    if (!def) return Outcome::Dropped;
    base = std::move(def->first);
    paths = std::move(def->second);
  }

  const std::string side = ex::gidx_table(name);
  const Bytes entry_value = kvoril_types::value::Value::encode_document({});
  const FullPlacement placement = node.table_placement_full(base);
  std::vector<Target> targets{{node.id(), std::nullopt}};
  for (auto& [id, address] : node.peer_addrs_with_ids()) targets.push_back({id, address});

  for (const Target& target : targets) {
    std::optional<Bytes> resume;
    for (bool first = true;; first = false) {
      if (!first) call_page_hook(name);
      Fetched page = run.fetch(target, base, resume);
      if (page.poisoned) return Outcome::Aborted;
      if (!page.rows) {
        // The entries of this peer's rows are left to repair; the index is still marked ready.
        if (target.address) {
          run.log("kvoril: global-index backfill on " + name + " skipped " + target.id +
                  "'s rows (" + page.failure + "); repair's index leg will add them");
        }
        break;
      }
      std::vector<Node::BatchRow> batch;
      for (const Scanned& row : *page.rows) {
        if (!row.live) continue;
        const auto replicas =
            node.placed_replicas(placement.current, placed_key(placement, row.key));
        if (replicas.empty() || replicas.front() != target.id) continue;
        auto doc = ex::decode_stored_document(row.value);
        if (!doc || !*doc) continue;
        auto delta = ex::global_entry_delta(paths, row.key, nullptr, &**doc);
        if (!delta) continue;
        // An entry is as old as the row version it comes from: a change of the row after the
        // scan removes or replaces it through the write path with a later stamp, which a fresh
        // stamp here could outrun (a deleted row's entry would come back).
        for (Bytes& entry : delta->add) {
          batch.push_back(Node::BatchRow{std::move(entry), entry_value, row.stamp, true});
        }
      }
      if (!batch.empty() && !run.send(name, side, batch)) {
        return node.is_stopping() ? Outcome::Stopped : Outcome::Aborted;
      }
      if (page.rows->size() < kPageRows) break;
      run.pause(kPagePause);
      if (node.is_stopping()) return Outcome::Stopped;
      resume = page.rows->back().key;
    }
  }

  if (auto db = node.db().try_write()) (void)ex::finish_global_backfill(***db, name);
  for (const std::string& address : node.peer_addrs()) {
    (void)node.pool().call(address, Request::FinishGlobalBackfill{name});
  }
  run.log("kvoril: global-index backfill complete: " + name);
  return Outcome::Complete;
}

bool run_queued(Node& node, const Env& env) {
  std::vector<std::string> names;
  {
    auto queue = node.gidx_backfill_queue.try_lock();
    if (!queue) return true;
    names = std::exchange(**queue, {});
  }
  for (const std::string& name : names) {
    if (backfill_index(node, env, name) == Outcome::Stopped) return false;
  }
  return true;
}

void queue_building(Node& node) {
  std::vector<std::string> building;
  {
    auto db = node.db().try_read();
    if (!db) return;
    for (auto& [name, is_building] : ex::all_global_indexes(***db)) {
      if (is_building) building.push_back(std::move(name));
    }
  }
  if (building.empty()) return;
  auto queue = node.gidx_backfill_queue.try_lock();
  if (!queue) return;
  for (std::string& name : building) {
    if (std::find((*queue)->begin(), (*queue)->end(), name) == (*queue)->end()) {
      (*queue)->push_back(std::move(name));
    }
  }
}

void set_page_hook(std::function<void(std::string_view index)> hook) {
  std::lock_guard lock(hook_mu());
  page_hook() = std::move(hook);
}

}  // namespace kvoril_cluster::node::gidx_backfill
