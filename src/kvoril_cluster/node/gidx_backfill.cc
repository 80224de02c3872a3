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

// Why a target's scan ended early: an outcome that ends the index's backfill, or else the
// failure that lost this target's share.
struct Stop {
  std::optional<Outcome> outcome;
  std::string failure;
};

// The fewest members any row of a table is placed on.
std::size_t copies_per_row(Node& node, const TablePlacement& placement) {
  if (const auto* pinned = std::get_if<TablePlacement::Pinned>(&placement.v)) {
    return pinned->nodes.size();
  }
  const auto* ring = std::get_if<TablePlacement::TableRing>(&placement.v);
  const std::size_t rf = ring ? ring->replication_factor : node.config().replication_factor;
  return std::min(rf, node.member_count());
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

  // Pages through one target's rows, indexing those `mine` picks from their replica lists.
  // Nullopt when the whole share was read; else why it ended.
  auto scan = [&](const Target& target, const auto& mine) -> std::optional<Stop> {
    std::optional<Bytes> resume;
    for (bool first = true;; first = false) {
      if (!first) call_page_hook(name);
      Fetched page = run.fetch(target, base, resume);
      if (page.poisoned) return Stop{Outcome::Aborted, {}};
      if (!page.rows) return Stop{std::nullopt, std::move(page.failure)};
      std::vector<Node::BatchRow> batch;
      for (const Scanned& row : *page.rows) {
        if (!row.live) continue;
        const auto replicas =
            node.placed_replicas(placement.current, placed_key(placement, row.key));
        if (!mine(replicas)) continue;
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
        return Stop{node.is_stopping() ? Outcome::Stopped : Outcome::Aborted, {}};
      }
      if (page.rows->size() < kPageRows) return std::nullopt;
      run.pause(kPagePause);
      if (node.is_stopping()) return Stop{Outcome::Stopped, {}};
      resume = page.rows->back().key;
    }
  };

  std::vector<NodeId> unread;  // members whose share could not be read, in target order
  auto log_unread = [&](const NodeId& id, const std::string& why) {
    run.log("kvoril: global-index backfill on " + name + " could not read " + id + "'s rows (" +
            why + ")");
    unread.push_back(id);
  };
  for (const Target& target : targets) {
    auto stop = scan(target, [&](const std::vector<NodeId>& replicas) {
      return !replicas.empty() && replicas.front() == target.id;
    });
    if (!stop) continue;
    if (stop->outcome) return *stop->outcome;
    log_unread(target.id, stop->failure);
  }

  // A ready index is read as complete, so the rows of a member that could not be read are taken
  // from the next replica of each that could; a row no such replica holds keeps the index
  // building.
  if (!unread.empty()) {
    auto is_unread = [&](const NodeId& id) {
      return std::find(unread.begin(), unread.end(), id) != unread.end();
    };
    bool covered = unread.size() < copies_per_row(node, placement.current);
    for (const Target& target : targets) {
      if (!covered) break;
      if (is_unread(target.id)) continue;
      auto stop = scan(target, [&](const std::vector<NodeId>& replicas) {
        if (replicas.empty() || !is_unread(replicas.front())) return false;
        auto next = std::find_if_not(replicas.begin(), replicas.end(), is_unread);
        return next != replicas.end() && *next == target.id;
      });
      if (!stop) continue;
      if (stop->outcome) return *stop->outcome;
      log_unread(target.id, stop->failure);
      covered = false;
    }
    if (!covered) {
      run.log("kvoril: global-index backfill on " + name +
              " left building: some rows could be read from none of their replicas \u2014 "
              "repair will re-drive");
      return Outcome::Aborted;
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
