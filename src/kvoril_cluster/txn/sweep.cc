/*
 * Finishes overdue manifest entries in one pass over the local transaction-log tables. The pass
 * lists those tables, pages through their rows by key, and hands each row to Pass, which applies
 * an entry's write set first and marks it applied afterwards. The local lock is taken for the
 * listing and again for each page, and is released before any entry is worked on. Entries that
 * could not be applied are left for a later pass, and the memo carries their report times from one
 * pass to the next.
 */
#include "kvoril_cluster/txn/sweep.h"

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/txn/atomic_txn.h"
#include "kvoril_cluster/txn/manifest.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::txn {

namespace {

namespace names = kvoril_engine::names;
using kvoril_engine::exec::repair::VersionedRow;
using kvoril_types::value::ValueType;

bool has_unapplied(const Document& row) {
  const Value* entries = row.get("entries");
  if (entries == nullptr || entries->type() != ValueType::Array) return false;
  for (const Value& e : entries->as_array()) {
    if (e.type() == ValueType::Document && !entry_is_applied(e.as_document())) return true;
  }
  return false;
}

// Rewrites a manifest row as it is while it still holds an unapplied entry.
void refresh_row(node::Node& node, const std::string& table, const Bytes& key) {
  (void)node.cas_update_row(
      table, key,
      [](const std::optional<Document>& current) -> EResultDoc {
        // Decides again on the row as it stands at the update, because it may have changed since
        // the scan. An empty optional means no write.
        if (!current || !has_unapplied(*current)) return std::optional<Document>();
        Document row;
        row.insert("entries", *current->get("entries"));
        return std::optional<Document>(std::move(row));
      },
      kQuorum);
}

// State of one pass. now_ms is read once, so all entries are aged against the same moment.
struct Pass {
  node::Node& node;
  SweepMemo* memo;
  std::uint64_t now_ms;
  std::uint64_t finished = 0;
  std::set<std::string> unapplied_seen;

  void report(const std::string& nonce, std::uint64_t age_ms) {
    if (memo == nullptr || age_ms < kUnappliedReportMs) return;
    // Recorded before the rate check, so a nonce that stays silent this time still keeps its memo
    // entry. With a report at T, a pass at T + 3,595,000 ms says nothing and one at T + 3,600,000
    // ms logs again.
    unapplied_seen.insert(nonce);
    auto [it, fresh] = memo->reported_at_ms.try_emplace(nonce, now_ms);
    if (!fresh && now_ms - it->second < kUnappliedReportMs) return;
    it->second = now_ms;
    kvoril_types::slog::server_log("kvoril: txn " + nonce + ": still unapplied after " +
                                   std::to_string(age_ms / 1000) + "s");
  }

  void row(const std::string& table, const VersionedRow& r) {
    if (!r.live) return;
    auto decoded = Value::decode(r.value);
    if (!decoded || decoded->type() != ValueType::Document) return;
    const Document& doc = decoded->as_document();
    const Value* entries = doc.get("entries");
    if (entries == nullptr || entries->type() != ValueType::Array) return;
    bool left_unapplied = false;
    for (const Value& e : entries->as_array()) {
      if (e.type() != ValueType::Document) continue;
      const Document& entry = e.as_document();
      if (entry_is_applied(entry)) continue;
      const auto stamp = entry_stamp(entry);
      // The writes need the entry's stamp, so an entry without a readable one is left alone.
      if (!stamp) continue;
      const std::uint64_t age = entry_age_ms(*stamp, now_ms);
      if (age < kSweepMinAgeMs) continue;
      const Value* ws = entry.get("ws");
      const Value* nonce = entry.get("nonce");
      const bool has_nonce = nonce != nullptr && nonce->type() == ValueType::String;
      // An entry without ws has nothing to apply and goes straight to marking. On failure it stays
      // unmarked, and the loop moves on to the next entry.
      if (ws != nullptr && !apply_writes(node, writes_of(*ws), *stamp, kOne, true)) {
        left_unapplied = true;
        if (has_nonce) report(nonce->as_string(), age);
        continue;
      }
      // Must follow the apply: an entry marked first would be skipped by later passes even if its
      // writes had failed. A failed mark is ignored, as the entry then still reads as unapplied
      // and is taken up again.
      if (has_nonce) (void)txn_mark_applied(node, table, r.key, nonce->as_string());
      ++finished;
    }
    // The comparison guards the unsigned subtraction: a row stamped ahead of now_ms would
    // otherwise seem immensely old.
    if (left_unapplied && now_ms > r.stamp.physical &&
        now_ms - r.stamp.physical >= kManifestRefreshMs) {
      refresh_row(node, table, r.key);
    }
  }
};

}  // namespace

std::uint64_t txn_sweep_once(node::Node& node, SweepMemo* memo) {
  std::vector<std::string> logs;
  {
    auto guard = node.db().try_read();
    if (!guard) return 0;
    for (auto& name : (***guard).persistent_table_names()) {
      if (names::split(name).second == kvoril_engine::exec::kTxnlogName) {
        logs.push_back(std::move(name));
      }
    }
  }
  Pass pass{node, memo, node.hlc.now().physical};
  for (const std::string& table : logs) {
    std::optional<Bytes> after;
    while (true) {
      std::vector<VersionedRow> page;
      {
        auto guard = node.db().try_read();
        if (!guard) return pass.finished;
        auto read = kvoril_engine::exec::repair::local_scan_versioned_page(***guard, table, after,
                                                                           kSweepPageRows);
        // A table that cannot be read is given up for this pass, and the next one is tried.
        if (!read) break;
        page = std::move(*read);
      }
      if (!page.empty()) after = page.back().key;
      for (const auto& r : page) pass.row(table, r);
      // A short page is the last. A table of exactly 256 rows costs one more, empty, read.
      if (page.size() < kSweepPageRows) break;
    }
  }
  if (memo != nullptr) {
    // Forgets nonces not seen as long unapplied in this pass, which keeps the memo from growing.
    // The early return above skips this step, so an incomplete scan discards no report times.
    std::erase_if(memo->reported_at_ms,
                  [&](const auto& item) { return !pass.unapplied_seen.contains(item.first); });
  }
  return pass.finished;
}

void run_txn_sweep(const std::shared_ptr<node::Node>& node) {
  // Lives as long as the loop, so report times are lost when the thread ends.
  SweepMemo memo;
  while (node->wait_running(kSweepInterval)) txn_sweep_once(*node, &memo);
}

}  // namespace kvoril_cluster::txn
