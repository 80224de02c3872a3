#include "kvoril/hooks/test_routes.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/node/gidx_backfill.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/txn/atomic_txn.h"
#include "kvoril_cluster/txn/manifest.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_tsdb/summary.h"
#include "kvoril_engine/exec/write/global_index.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_storage/compaction.h"
#include "kvoril_storage/engine.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/value.h"
#include "kvoril_server/rest/http.h"
#include "kvoril_server/rest/test_routes.h"
#include "kvoril_server/duties/services.h"

namespace kvoril::hooks {
namespace {

using base::json::Value;
using Answer = std::optional<std::pair<std::uint16_t, Value>>;
using Bytes = std::vector<std::uint8_t>;
namespace tv = kvoril_types::value;

Value id_list(const std::vector<std::string>& ids) {
  Value out = Value::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

Answer ring(kvoril_cluster::node::Node& node, const std::map<std::string, std::string>& params) {
  auto key = params.find("key");
  if (key == params.end()) return std::pair{400, kvoril_server::rest::error_body("missing key")};
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(key->second.data()), key->second.size());
  auto table = params.find("table");
  const auto replicas = table == params.end() || table->second.empty()
                            ? node.replicas_for_rf(bytes, node.config().replication_factor)
                            : node.effective_replicas(table->second, bytes);
  Value body = Value::object();
  body.add_member("replicas", id_list(replicas));
  return std::pair{200, std::move(body)};
}

Answer topology(kvoril_cluster::node::Node& node) {
  Value members = Value::array();
  for (const auto& [id, addr] : node.members_snapshot()) {
    Value pair = Value::array();
    pair.push_back(id);
    pair.push_back(addr);
    members.push_back(std::move(pair));
  }
  Value body = Value::object();
  body.add_member("epoch", node.current_epoch());
  body.add_member("members", std::move(members));
  return std::pair{200, std::move(body)};
}

// The table's primary key of one text column holding `key`.
Bytes text_key(const std::string& key) {
  return tv::Value::from_array(tv::Array{tv::Value::from_string(key)}).encode_key();
}

// The row {id: key, v: value}.
Bytes text_row(const std::string& key, const std::string& value) {
  tv::Document d;
  d.insert("id", tv::Value::from_string(key));
  d.insert("v", tv::Value::from_string(value));
  return tv::Value::encode_document(d);
}

Answer bad(std::string text) {
  return std::pair{400, kvoril_server::rest::error_body(std::move(text))};
}

// Body: {"table": T, "key": K, "value": V} or {"table": T, "key": K, "delete": true}, or
// {"table": T, "rows": [[K, V], ...]} for a batch; "level" 0 ONE, 1 QUORUM, 2 ALL, 3 the node's
// default (3 when absent). Answers {"ok": true, "hlc": [physical, logical]} or {"ok": false,
// "error": the outcome's text, "hlc": ...}, the stamp being the write's (a batch's last row's).
Answer replicate(kvoril_cluster::node::Node& node, std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return bad("expected a JSON object");
  const Value& body = *parsed;
  const Value* table = body.find("table");
  if (table == nullptr || table->as_string() == nullptr) return bad("missing table");
  std::uint8_t level = 3;
  if (const Value* l = body.find("level")) {
    auto v = l->as_u64();
    if (!v || *v > 3) return bad("level must be 0, 1, 2 or 3");
    level = static_cast<std::uint8_t>(*v);
  }
  std::expected<void, kvoril_engine::EngineError> outcome;
  kvoril_storage::hlc::Hlc stamp;  // of the single write, or of a batch's last row
  if (const Value* rows = body.find("rows")) {
    if (rows->as_array() == nullptr) return bad("rows must be a list of [key, value]");
    std::vector<kvoril_cluster::node::Node::BatchRow> batch;
    for (const Value& row : *rows->as_array()) {
      const auto* pair = row.as_array();
      if (pair == nullptr || pair->size() != 2 || (*pair)[0].as_string() == nullptr ||
          (*pair)[1].as_string() == nullptr) {
        return bad("rows must be a list of [key, value]");
      }
      const std::string& k = *(*pair)[0].as_string();
      stamp = node.hlc.now();
      batch.push_back({text_key(k), text_row(k, *(*pair)[1].as_string()), stamp, true});
    }
    outcome = node.replicate_batch(*table->as_string(), batch, level);
  } else {
    const Value* key = body.find("key");
    if (key == nullptr || key->as_string() == nullptr) return bad("missing key");
    const Value* del = body.find("delete");
    const Value* value = body.find("value");
    const bool is_delete = del != nullptr && del->as_bool().value_or(false);
    if (!is_delete && (value == nullptr || value->as_string() == nullptr)) {
      return bad("missing value (or delete)");
    }
    const std::string& k = *key->as_string();
    auto op = is_delete ? kvoril_cluster::replication::WriteOp::del()
                        : kvoril_cluster::replication::WriteOp::put(
                              text_row(k, *value->as_string()));
    stamp = node.hlc.now();
    outcome = node.replicate(*table->as_string(), text_key(k), op, stamp, level);
  }
  Value out = Value::object();
  out.add_member("ok", outcome.has_value());
  Value hlc = Value::array();
  hlc.push_back(stamp.physical);
  hlc.push_back(static_cast<std::uint64_t>(stamp.logical));
  out.add_member("hlc", std::move(hlc));
  if (!outcome) out.add_member("error", outcome.error().to_string());
  return std::pair{200, std::move(out)};
}

// The routes that inspect a member's own data wait for its local lock as the write routes do:
// under load a member's own write hold can outlast the 1.5 s a bounded read gives up after, and
// the inspection then failed the test that asked although the data was there.
constexpr std::chrono::milliseconds kInspectWait{10000};

// ?table=T&key=K: {"found": false}, or {"found": true, "live": B, "value": V or null,
// "hlc": [physical, logical]} for the newest version stored at this node.
Answer local(kvoril_cluster::node::Node& node, const std::map<std::string, std::string>& params) {
  auto table = params.find("table");
  auto key = params.find("key");
  if (table == params.end() || key == params.end()) return bad("missing table or key");
  auto guard = node.local_read_bounded(kInspectWait);
  if (!guard) return std::pair{503, kvoril_server::rest::error_body("local lock busy")};
  auto got = kvoril_engine::exec::local_get_versioned(***guard, table->second,
                                                      text_key(key->second));
  if (!got) return std::pair{500, kvoril_server::rest::error_body(got.error().to_string())};
  Value out = Value::object();
  out.add_member("found", got->has_value());
  if (*got) {
    const auto& row = **got;
    out.add_member("live", row.live);
    Value v = Value();
    if (row.live) {
      auto doc = kvoril_engine::exec::decode_stored_document(row.value);
      if (doc && *doc) {
        const tv::Value* field = (*doc)->get("v");
        const std::string* text = field != nullptr ? field->get_string() : nullptr;
        if (text != nullptr) v = Value(*text);
      }
    }
    out.add_member("value", std::move(v));
    Value hlc = Value::array();
    hlc.push_back(row.stamp.physical);
    hlc.push_back(static_cast<std::uint64_t>(row.stamp.logical));
    out.add_member("hlc", std::move(hlc));
  }
  return std::pair{200, std::move(out)};
}

// ?table=T: the summary of every series of time-series table T stored here, in label order:
// {"series": [{"labels": [[name, value], ...], "count": N, "hash": H}]}.
Answer ts_series(kvoril_cluster::node::Node& node, const std::map<std::string, std::string>& params) {
  auto table = params.find("table");
  if (table == params.end()) return bad("missing table");
  auto guard = node.local_read_bounded(kInspectWait);
  if (!guard) return std::pair{503, kvoril_server::rest::error_body("local lock busy")};
  auto all = kvoril_engine::exec::ts_summaries(***guard, table->second);
  if (!all) return std::pair{500, kvoril_server::rest::error_body(all.error().to_string())};
  Value series = Value::array();
  for (const auto& [labels, summary] : *all) {
    Value pairs = Value::array();
    for (const auto& [name, value] : labels) {
      Value pair = Value::array();
      pair.push_back(Value(name));
      pair.push_back(Value(value));
      pairs.push_back(std::move(pair));
    }
    Value entry = Value::object();
    entry.add_member("labels", std::move(pairs));
    entry.add_member("count", summary.count);
    entry.add_member("hash", summary.hash);
    series.push_back(std::move(entry));
  }
  Value out = Value::object();
  out.add_member("series", std::move(series));
  return std::pair{200, std::move(out)};
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// ?database=D ("default" when absent): every entry of this member's copy of the database's
// transaction log, each write with the version of its key stored here:
// {"entries": [{"partition" (the manifest key in hex), "nonce", "p", "l", "applied",
// "writes": [{"table", "put", "found", "live",
// "hlc": [p, l]}]}]}.
Answer txnlog(kvoril_cluster::node::Node& node,
              const std::map<std::string, std::string>& params) {
  auto database = params.find("database");
  const std::string log = kvoril_engine::exec::txnlog_table(
      database == params.end() ? std::string("default") : database->second);
  auto guard = node.local_read_bounded(kInspectWait);
  if (!guard) return std::pair{503, kvoril_server::rest::error_body("local lock busy")};
  const kvoril_engine::exec::Database& db = ***guard;
  Value entries = Value::array();
  std::vector<kvoril_engine::exec::repair::VersionedRow> rows;
  if (db.catalog().tables.contains(log)) {
    auto read = kvoril_engine::exec::repair::local_scan_versioned_page(db, log, std::nullopt,
                                                                       1'000'000);
    if (!read) return std::pair{500, kvoril_server::rest::error_body(read.error().to_string())};
    rows = std::move(*read);
  }
  for (const auto& row : rows) {
    if (!row.live) continue;
    auto manifest = tv::Value::decode(row.value);
    if (!manifest || !manifest->get_document()) continue;
    const tv::Value* list = manifest->get_document()->get("entries");
    if (list == nullptr || list->type() != tv::ValueType::Array) continue;
    for (const tv::Value& e : list->as_array()) {
      if (e.type() != tv::ValueType::Document) continue;
      const tv::Document& entry = e.as_document();
      Value one = Value::object();
      one.add_member("partition", hex_of(row.key));
      const tv::Value* nonce = entry.get("nonce");
      one.add_member("nonce", nonce && nonce->get_string() ? Value(*nonce->get_string()) : Value());
      const auto stamp = kvoril_cluster::txn::entry_stamp(entry);
      one.add_member("p", stamp ? stamp->physical : 0);
      one.add_member("l", static_cast<std::uint64_t>(stamp ? stamp->logical : 0));
      one.add_member("applied", kvoril_cluster::txn::entry_is_applied(entry));
      Value writes = Value::array();
      const tv::Value* ws = entry.get("ws");
      for (const auto& w : kvoril_cluster::txn::writes_of(ws ? *ws : tv::Value())) {
        Value out = Value::object();
        out.add_member("table", w.table);
        out.add_member("put", w.value.has_value());
        auto held = kvoril_engine::exec::local_get_versioned(db, w.table, w.key);
        const bool found = held && held->has_value();
        out.add_member("found", found);
        out.add_member("live", found && (*held)->live);
        Value hlc = Value::array();
        hlc.push_back(found ? (*held)->stamp.physical : 0);
        hlc.push_back(static_cast<std::uint64_t>(found ? (*held)->stamp.logical : 0));
        out.add_member("hlc", std::move(hlc));
        writes.push_back(std::move(out));
      }
      one.add_member("writes", std::move(writes));
      entries.push_back(std::move(one));
    }
  }
  Value body = Value::object();
  body.add_member("entries", std::move(entries));
  return std::pair{200, std::move(body)};
}

// ?table=T: every version this node stores, deletions included, in key order:
// {"rows": [[key hex, live, value hex, physical, logical], ...]}. With &values=no each value hex
// is "", for a test that counts tens of megabytes of rows.
Answer versions(kvoril_cluster::node::Node& node,
                const std::map<std::string, std::string>& params) {
  auto table = params.find("table");
  if (table == params.end()) return bad("missing table");
  auto values = params.find("values");
  const bool with_values = values == params.end() || values->second != "no";
  auto guard = node.local_read_bounded(kInspectWait);
  if (!guard) return std::pair{503, kvoril_server::rest::error_body("local lock busy")};
  auto rows =
      kvoril_engine::exec::repair::local_scan_versioned_with_tombstones(***guard, table->second);
  if (!rows) return std::pair{500, kvoril_server::rest::error_body(rows.error().to_string())};
  Value list = Value::array();
  for (const auto& row : *rows) {
    Value r = Value::array();
    r.push_back(hex_of(row.key));
    r.push_back(row.live);
    r.push_back(with_values ? hex_of(row.value) : std::string());
    r.push_back(row.stamp.physical);
    r.push_back(static_cast<std::uint64_t>(row.stamp.logical));
    list.push_back(std::move(r));
  }
  Value out = Value::object();
  out.add_member("rows", std::move(list));
  return std::pair{200, std::move(out)};
}

// {"scan_pages_served": n, "repair_pages_asked": m, "repair_passes": p}: the paged scans this
// node answered for peers (repair merges and read gathers), the pages its own repair merges
// asked of peers, and the repair passes it completed.
Answer counters(kvoril_cluster::node::Node& node) {
  Value out = Value::object();
  out.add_member("scan_pages_served", node.counters.scan_pages_served.load());
  out.add_member("repair_pages_asked", node.counters.repair_pages_asked.load());
  out.add_member("repair_passes", node.repair_passes.load());
  return std::pair{200, std::move(out)};
}

// {"table": T}: enough flushes for level 0 to fall due, then each compaction it offers.
Answer compact(kvoril_cluster::node::Node& node, std::string_view body) {
  auto parsed = base::json::parse(body);
  const Value* table = parsed ? parsed->find("table") : nullptr;
  if (table == nullptr || !table->is_string()) return bad("missing table");
  auto guard = node.local_write_bounded(std::chrono::seconds(10));
  if (!guard) return std::pair{503, kvoril_server::rest::error_body("local lock busy")};
  auto& engines = (***guard).tables_mut();
  auto it = engines.find(*table->as_string());
  if (it == engines.end()) return bad("no such table");
  auto& e = *it->second;
  const std::uint64_t before = e.compactions();
  for (int i = 0; i < 6; ++i) {
    auto put = e.append_buffered(text_key("__compact_filler"), node.hlc.now(),
                                 text_row("__compact_filler", std::to_string(i)));
    if (!put) return std::pair{500, kvoril_server::rest::error_body(put.error().to_string())};
    if (auto flushed = e.flush(); !flushed) {
      return std::pair{500, kvoril_server::rest::error_body(flushed.error().to_string())};
    }
  }
  while (auto job = e.take_compact_job()) {
    auto built = kvoril_storage::engine::Engine::build_compact(*job);
    if (!built) return std::pair{500, kvoril_server::rest::error_body(built.error().to_string())};
    auto installed = e.install_compact(std::move(*job), std::move(built->tables), built->dropped);
    if (!installed) {
      return std::pair{500, kvoril_server::rest::error_body(installed.error().to_string())};
    }
  }
  std::uint64_t deletions = 0;
  std::optional<Bytes> after;
  for (;;) {
    auto page = kvoril_engine::exec::repair::local_scan_stamps_page(***guard, it->first, after, 2000);
    if (!page) return std::pair{500, kvoril_server::rest::error_body(page.error().to_string())};
    for (const auto& s : *page) deletions += s.live ? 0 : 1;
    if (page->size() < 2000) break;
    after = page->back().key;
  }
  Value out = Value::object();
  out.add_member("compactions", e.compactions() - before);
  out.add_member("deletions", deletions);
  return std::pair{200, std::move(out)};
}

// ?table=T&key=K&level=L (L 0 ONE, 1 QUORUM, 2 ALL, 3 the node's default, 3 when absent): the
// cluster point read. Answers {"ok": true, "found": B, "value": the row's "v" text or null} or
// {"ok": false, "error": the read's error text}.
Answer point_get(kvoril_cluster::node::Node& node,
                 const std::map<std::string, std::string>& params) {
  auto table = params.find("table");
  auto key = params.find("key");
  if (table == params.end() || key == params.end()) return bad("missing table or key");
  std::uint8_t level = 3;
  if (auto l = params.find("level"); l != params.end()) {
    if (l->second.size() != 1 || l->second[0] < '0' || l->second[0] > '3') {
      return bad("level must be 0, 1, 2 or 3");
    }
    level = static_cast<std::uint8_t>(l->second[0] - '0');
  }
  auto rows = node.point_get(table->second, text_key(key->second), level);
  Value out = Value::object();
  out.add_member("ok", rows.has_value());
  if (!rows) {
    out.add_member("error", rows.error().to_string());
    return std::pair{200, std::move(out)};
  }
  out.add_member("found", !rows->empty());
  Value v = Value();
  if (!rows->empty()) {
    const tv::Value* field = rows->front().second.get("v");
    const std::string* text = field != nullptr ? field->get_string() : nullptr;
    if (text != nullptr) v = Value(*text);
  }
  out.add_member("value", std::move(v));
  return std::pair{200, std::move(out)};
}

// Body: {"table": T, "key": K, "expected": V or null, "new": V, "level": L (3 when absent)}:
// compare-and-set of the row {id: K, v: ...}, applied only while its "v" equals `expected`
// (null: no row); without "expected", a write through compare-and-set that always applies.
// Answers {"ok": true, "applied": B} or {"ok": false, "error": text}.
Answer cas(kvoril_cluster::node::Node& node, std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return bad("expected a JSON object");
  const Value* table = parsed->find("table");
  const Value* key = parsed->find("key");
  const Value* expected = parsed->find("expected");
  const Value* fresh = parsed->find("new");
  if (table == nullptr || table->as_string() == nullptr || key == nullptr ||
      key->as_string() == nullptr) {
    return bad("missing table or key");
  }
  if (expected != nullptr && !expected->is_null() && expected->as_string() == nullptr) {
    return bad("expected must be a text or null");
  }
  const bool unconditional = expected == nullptr;
  if (fresh == nullptr || fresh->as_string() == nullptr) return bad("new must be a text");
  std::uint8_t level = 3;
  if (const Value* l = parsed->find("level")) {
    auto v = l->as_u64();
    if (!v || *v > 3) return bad("level must be 0, 1, 2 or 3");
    level = static_cast<std::uint8_t>(*v);
  }
  const std::optional<std::string> want =
      unconditional || expected->is_null() ? std::nullopt
                                           : std::optional<std::string>(*expected->as_string());
  const std::string k = *key->as_string();
  const std::string next = *fresh->as_string();
  auto update = [&](const std::optional<tv::Document>& cur)
      -> std::expected<std::optional<tv::Document>, kvoril_engine::EngineError> {
    std::optional<std::string> have;
    if (cur) {
      const tv::Value* v = cur->get("v");
      if (v != nullptr && v->get_string() != nullptr) have = *v->get_string();
    }
    if (!unconditional && have != want) return std::optional<tv::Document>();
    tv::Document d;
    d.insert("id", tv::Value::from_string(k));
    d.insert("v", tv::Value::from_string(next));
    return std::optional<tv::Document>(std::move(d));
  };
  auto outcome = node.cas_update_row(*table->as_string(), text_key(k), update, level);
  Value out = Value::object();
  out.add_member("ok", outcome.has_value());
  if (outcome) {
    out.add_member("applied", *outcome);
  } else {
    out.add_member("error", outcome.error().to_string());
  }
  return std::pair{200, std::move(out)};
}

// The consistency byte of a body's "level" (3 when absent); none when it is not 0 to 3.
std::optional<std::uint8_t> level_of(const Value& body) {
  const Value* l = body.find("level");
  if (l == nullptr) return 3;
  auto v = l->as_u64();
  if (!v || *v > 3) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

Value outcome_body(const std::expected<void, kvoril_engine::EngineError>& outcome) {
  Value out = Value::object();
  out.add_member("ok", outcome.has_value());
  if (!outcome) out.add_member("error", outcome.error().to_string());
  return out;
}

// One row change the way the cluster write path makes it: the row's unique claims first (unless
// `release` is false for a deletion, which leaves them behind as a failed change would), then
// the row itself. `old` is the row as read at the coordinator's level.
std::expected<void, kvoril_engine::EngineError> write_row(
    kvoril_cluster::exec::Coordinator& coord, const std::string& table, const Bytes& key,
    const std::optional<tv::Document>& old, const std::optional<tv::Document>& fresh,
    bool release) {
  if (fresh || release) KV_TRY(coord.uniq_maintain(table, key, old, fresh));
  auto op = fresh ? kvoril_cluster::replication::WriteOp::put(tv::Value::encode_document(*fresh))
                  : kvoril_cluster::replication::WriteOp::del();
  return coord.node().replicate(table, key, op, coord.node().hlc.now(), coord.consistency());
}

std::expected<std::optional<tv::Document>, kvoril_engine::EngineError> read_row(
    kvoril_cluster::exec::Coordinator& coord, const std::string& table, const Bytes& key) {
  auto rows = KV_TRY(coord.node().point_get(table, key, coord.consistency()));
  if (rows.empty()) return std::optional<tv::Document>();
  return std::optional<tv::Document>(std::move(rows.front().second));
}

// Body: {"table": T, "key": K, "row": {field: text, integer or null, ...} or null (a deletion),
// "level": L (3 when absent), "release": B (true when absent; false deletes the row without
// releasing its claims)}: the row {id: K, fields...} is written through the unique-index claims.
// Answers {"ok": true} or {"ok": false, "error": text}.
Answer uniq(kvoril_cluster::node::Node& node, std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return bad("expected a JSON object");
  const Value* table = parsed->find("table");
  const Value* key = parsed->find("key");
  const Value* row = parsed->find("row");
  if (table == nullptr || table->as_string() == nullptr || key == nullptr ||
      key->as_string() == nullptr) {
    return bad("missing table or key");
  }
  if (row == nullptr || (!row->is_null() && row->as_object() == nullptr)) {
    return bad("row must be an object or null");
  }
  const auto level = level_of(*parsed);
  if (!level) return bad("level must be 0, 1, 2 or 3");
  const Value* release = parsed->find("release");
  std::optional<tv::Document> fresh;
  if (!row->is_null()) {
    tv::Document d;
    d.insert("id", tv::Value::from_string(*key->as_string()));
    for (const auto& [name, v] : *row->as_object()) {
      if (v.is_null()) {
        d.insert(name, tv::Value());
      } else if (v.as_string() != nullptr) {
        d.insert(name, tv::Value::from_string(*v.as_string()));
      } else if (v.is_integer() && v.as_i64()) {
        d.insert(name, tv::Value::from_int(*v.as_i64()));
      } else {
        return bad("row fields must be texts, integers or null");
      }
    }
    fresh = std::move(d);
  }
  kvoril_cluster::exec::Coordinator coord(node.shared_from_this(), *level);
  const std::string& t = *table->as_string();
  const Bytes k = text_key(*key->as_string());
  auto outcome = [&]() -> std::expected<void, kvoril_engine::EngineError> {
    const std::optional<tv::Document> old = KV_TRY(read_row(coord, t, k));
    return write_row(coord, t, k, old, fresh,
                     release == nullptr || release->as_bool().value_or(true));
  }();
  return std::pair{200, outcome_body(outcome)};
}

// Body: {"sql": an UPDATE statement, "keys": [K, ...], "level": L (3 when absent)}: the UPDATE of
// those keys by compare-and-set; where that does not handle the table, each key's row is read,
// changed by the statement and written through the unique-index claims. Answers {"ok": true,
// "handled": B, "count": rows changed} or {"ok": false, "error": text}.
Answer update(kvoril_cluster::node::Node& node, std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return bad("expected a JSON object");
  const Value* sql = parsed->find("sql");
  const Value* keys = parsed->find("keys");
  if (sql == nullptr || sql->as_string() == nullptr) return bad("missing sql");
  if (keys == nullptr || keys->as_array() == nullptr) return bad("missing keys");
  const auto level = level_of(*parsed);
  if (!level) return bad("level must be 0, 1, 2 or 3");
  auto statement = kvoril_sql::parser::parse(*sql->as_string());
  if (!statement) return bad(statement.error().to_string());
  const auto* up = statement->get_if<kvoril_sql::ast::Update>();
  if (up == nullptr) return bad("sql must be an UPDATE");
  std::vector<Bytes> row_keys;
  for (const Value& k : *keys->as_array()) {
    if (k.as_string() == nullptr) return bad("keys must be texts");
    row_keys.push_back(text_key(*k.as_string()));
  }
  kvoril_cluster::exec::Coordinator coord(node.shared_from_this(), *level);
  bool handled = false;
  auto count = [&]() -> std::expected<std::uint64_t, kvoril_engine::EngineError> {
    if (auto n = KV_TRY(coord.cas_update_rows(*up, row_keys))) {
      handled = true;
      return *n;
    }
    std::uint64_t changed = 0;
    for (const Bytes& k : row_keys) {
      const std::optional<tv::Document> old = KV_TRY(read_row(coord, up->table, k));
      if (!old) continue;
      const std::optional<tv::Document> next = KV_TRY(kvoril_cluster::exec::updated_row(*up, *old));
      if (!next) continue;
      KV_TRY(write_row(coord, up->table, k, old, next, true));
      ++changed;
    }
    return changed;
  }();
  Value out = Value::object();
  out.add_member("ok", count.has_value());
  if (count) {
    out.add_member("handled", handled);
    out.add_member("count", *count);
  } else {
    out.add_member("error", count.error().to_string());
  }
  return std::pair{200, std::move(out)};
}

// A stamp [physical, logical], or none when absent or malformed (then `bad_stamp` is set).
std::optional<kvoril_storage::hlc::Hlc> stamp_of(const Value* v, bool& bad_stamp) {
  bad_stamp = false;
  if (v == nullptr) return std::nullopt;
  const auto* pair = v->as_array();
  std::optional<std::uint64_t> p, l;
  if (pair != nullptr && pair->size() == 2) {
    p = (*pair)[0].as_u64();
    l = (*pair)[1].as_u64();
  }
  if (!p || !l || *l > UINT32_MAX) {
    bad_stamp = true;
    return std::nullopt;
  }
  return kvoril_storage::hlc::Hlc{*p, static_cast<std::uint32_t>(*l)};
}

// One item of a send: {"key": K, "value": V, "loc": [lat, lon] (optional), "emb": [x, y]
// (optional), "hlc": [p, l] (optional: the sender's clock)}; the row is {id: K, v: V,
// loc: {lat, lon}, emb: [x, y]}.
std::expected<kvoril_cluster::replication::BatchWrite, std::string> send_item(
    kvoril_cluster::node::Node& node, const Value& item) {
  const Value* key = item.find("key");
  const Value* value = item.find("value");
  if (key == nullptr || key->as_string() == nullptr || value == nullptr ||
      value->as_string() == nullptr) {
    return std::unexpected("an item needs a text key and a text value");
  }
  tv::Document d;
  d.insert("id", tv::Value::from_string(*key->as_string()));
  d.insert("v", tv::Value::from_string(*value->as_string()));
  if (const Value* loc = item.find("loc")) {
    const auto* pair = loc->as_array();
    std::optional<double> lat, lon;
    if (pair != nullptr && pair->size() == 2) {
      lat = (*pair)[0].as_f64();
      lon = (*pair)[1].as_f64();
    }
    if (!lat || !lon) return std::unexpected("loc must be [lat, lon]");
    tv::Document place;
    place.insert("lat", tv::Value::from_float(*lat));
    place.insert("lon", tv::Value::from_float(*lon));
    d.insert("loc", tv::Value::from_document(std::move(place)));
  }
  if (const Value* emb = item.find("emb")) {
    const auto* items = emb->as_array();
    if (items == nullptr) return std::unexpected("emb must be an array of numbers");
    tv::Array v;
    for (const Value& x : *items) {
      auto f = x.as_f64();
      if (!f) return std::unexpected("emb must be an array of numbers");
      v.push_back(tv::Value::from_float(*f));
    }
    d.insert("emb", tv::Value::from_array(std::move(v)));
  }
  bool bad_stamp = false;
  auto stamp = stamp_of(item.find("hlc"), bad_stamp);
  if (bad_stamp) return std::unexpected("hlc must be [physical, logical]");
  return kvoril_cluster::replication::BatchWrite{text_key(*key->as_string()),
                                                 tv::Value::encode_document(d),
                                                 stamp ? *stamp : node.hlc.now(), true};
}

// Body: {"to": internode address, "table": T, "requests": [R, ...]}, each R a Put (one item, see
// send_item) or a Batch {"rows": [item, ...]}, sent in order over this node's internode pool, as
// a coordinator sends them to a replica; nothing is applied here. Sending stops at the first
// request not acknowledged. Answers {"acked": [true, ...], "error": text} ("error" only when a
// request failed; "acked" holds one entry per request acknowledged, in order).
Answer send(kvoril_cluster::node::Node& node, std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return bad("expected a JSON object");
  const Value* to = parsed->find("to");
  const Value* table = parsed->find("table");
  const Value* requests = parsed->find("requests");
  if (to == nullptr || to->as_string() == nullptr || table == nullptr ||
      table->as_string() == nullptr) {
    return bad("missing to or table");
  }
  if (requests == nullptr || requests->as_array() == nullptr) return bad("missing requests");
  // All decoded first, so that a malformed body sends nothing.
  std::vector<std::pair<bool, std::vector<kvoril_cluster::replication::BatchWrite>>> plan;
  for (const Value& r : *requests->as_array()) {
    if (!r.is_object()) return bad("a request must be an object");
    std::vector<kvoril_cluster::replication::BatchWrite> items;
    const Value* rows = r.find("rows");
    if (rows != nullptr) {
      if (rows->as_array() == nullptr || rows->as_array()->empty()) {
        return bad("rows must be a non-empty list");
      }
      for (const Value& item : *rows->as_array()) {
        auto made = send_item(node, item);
        if (!made) return bad(made.error());
        items.push_back(std::move(*made));
      }
    } else {
      auto made = send_item(node, r);
      if (!made) return bad(made.error());
      items.push_back(std::move(*made));
    }
    plan.emplace_back(rows != nullptr, std::move(items));
  }
  Value acked = Value::array();
  std::optional<std::string> error;
  for (const auto& [is_batch, items] : plan) {
    if (is_batch) {
      if (!node.send_batch(*to->as_string(), *table->as_string(), items)) {
        error = "batch not acknowledged";
      }
    } else {
      const auto& item = items.front();
      auto sent = node.send_write(*to->as_string(), *table->as_string(), item.key,
                                  kvoril_cluster::replication::op_of(item), item.hlc);
      if (!sent) {
        error = sent.error().to_string();
      } else if (!*sent) {
        error = "put not acknowledged";
      }
    }
    if (error) break;
    acked.push_back(true);
  }
  Value out = Value::object();
  out.add_member("acked", std::move(acked));
  if (error) out.add_member("error", *error);
  return std::pair{200, std::move(out)};
}

// Body: {"table": T, "keys": [K, ...]}. Waits (at most 30 s) for this node's deferred index
// upkeep to drain, then compares every secondary and geo index of T with the entries its live
// rows give, as a full rebuild would make them. Answers {"drained": B, "rows": live rows,
// "missing_keys": [the keys of K not live here], "watermark": [p, l] or null, "indexes":
// [{"name", "geo": B, "entries": held, "missing": given but not held, "extra": held but not
// given}], "vectors": [{"name", "building": B, "entries", "missing", "extra"}] for the graphs'
// keys against the live rows with a vector of the index's size, "search": [{"name", "building":
// B, "missing", "extra"}] for MATCH(v, 'v0') to MATCH(v, 'v6') against the live rows of each
// value, after a commit of the index's pending writes}. Rows are taken as stored: values kept
// out of line are not put back, so the route is meant for tables of small rows.
Answer verify(kvoril_cluster::node::Node& node, std::string_view text) {
  namespace ex = kvoril_engine::exec;
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return bad("expected a JSON object");
  const Value* table = parsed->find("table");
  const Value* keys = parsed->find("keys");
  if (table == nullptr || table->as_string() == nullptr) return bad("missing table");
  if (keys == nullptr || keys->as_array() == nullptr) return bad("missing keys");
  const std::string& name = *table->as_string();
  const bool drained = node.maintenance_applier().drain(std::chrono::seconds(30));
  // The write side: a search index's pending writes are committed before it is asked.
  auto guard = node.local_write_bounded(std::chrono::milliseconds(5000));
  if (!guard) return std::pair{503, kvoril_server::rest::error_body("local lock busy")};
  ex::Database& db = ***guard;
  auto engine = db.table_engines().find(name);
  if (engine == db.table_engines().end()) return bad("no table " + name);
  auto pairs = engine->second->scan();
  if (!pairs) return std::pair{500, kvoril_server::rest::error_body(pairs.error().to_string())};
  std::map<Bytes, tv::Document> live;
  for (auto& p : *pairs) {
    auto doc = ex::decode_stored_document(p.value);
    if (!doc) return std::pair{500, kvoril_server::rest::error_body(doc.error().to_string())};
    if (*doc) live.emplace(p.key, std::move(**doc));
  }
  Value missing_keys = Value::array();
  for (const Value& k : *keys->as_array()) {
    if (k.as_string() == nullptr) return bad("keys must be texts");
    if (!live.contains(text_key(*k.as_string()))) missing_keys.push_back(*k.as_string());
  }
  struct Ix {
    std::string name;
    std::vector<std::string> paths;
    std::optional<std::string> geo_path;
  };
  std::vector<Ix> walk;
  for (auto& [ix, paths] : db.indexes_on(name)) walk.push_back({ix, paths, std::nullopt});
  for (auto& [ix, path] : db.geo_indexes_on(name)) walk.push_back({ix, {}, path});
  Value indexes = Value::array();
  for (const Ix& ix : walk) {
    std::set<Bytes> given;
    for (const auto& [pk, doc] : live) {
      if (ix.geo_path) {
        if (auto k = ex::geo_entry_key(doc, *ix.geo_path, pk)) given.insert(std::move(*k));
      } else {
        for (const auto& t : ex::index_value_tuples(doc, ix.paths)) {
          given.insert(ex::index_entry_key(t, pk));
        }
      }
    }
    auto found = db.index_engines().find(ix.name);
    if (found == db.index_engines().end()) return bad("no index engine " + ix.name);
    auto held = found->second->scan();
    if (!held) return std::pair{500, kvoril_server::rest::error_body(held.error().to_string())};
    std::uint64_t extra = 0, matched = 0;
    for (const auto& e : *held) (given.contains(e.key) ? matched : extra) += 1;
    Value one = Value::object();
    one.add_member("name", ix.name);
    one.add_member("geo", ix.geo_path.has_value());
    one.add_member("entries", static_cast<std::uint64_t>(held->size()));
    one.add_member("missing", static_cast<std::uint64_t>(given.size() - matched));
    one.add_member("extra", extra);
    indexes.push_back(std::move(one));
  }
  Value vectors = Value::array();
  const auto* vstate = kvoril_engine::vector::vector_state(std::as_const(db));
  for (const auto& [vx, def] : db.catalog().vector_indexes) {
    if (def.table != name) continue;
    std::set<Bytes> given, held;
    for (const auto& [pk, doc] : live) {
      if (kvoril_engine::vector::doc_vector(doc, def.path, def.dim)) given.insert(pk);
    }
    const kvoril_engine::vector::Hnsw* graph = nullptr;
    if (vstate != nullptr) {
      if (auto g = vstate->vector_graphs.find(vx); g != vstate->vector_graphs.end()) {
        graph = &g->second;
      }
    }
    const bool building = graph == nullptr || vstate->vector_building.contains(vx);
    if (graph != nullptr) {
      const std::uint64_t ids = std::uint64_t{graph->base_count()} + graph->node_count();
      for (std::uint32_t id = 0; id < ids; ++id) {
        const auto key = graph->key_of(id);
        if (graph->find(key) == id) held.insert(Bytes(key.begin(), key.end()));
      }
    }
    std::uint64_t matched = 0;
    for (const auto& k : held) matched += given.contains(k) ? 1 : 0;
    Value one = Value::object();
    one.add_member("name", vx);
    one.add_member("building", building);
    one.add_member("entries", static_cast<std::uint64_t>(held.size()));
    one.add_member("missing", static_cast<std::uint64_t>(given.size() - matched));
    one.add_member("extra", static_cast<std::uint64_t>(held.size() - matched));
    vectors.push_back(std::move(one));
  }
  Value searches = Value::array();
  for (const auto& [sx, def] : db.catalog().search_indexes) {
    if (def.table != name) continue;
    const bool building = db.layers().search->health(sx) != "ok";
    std::uint64_t missing = 0, extra = 0;
    Value one = Value::object();
    one.add_member("name", sx);
    one.add_member("building", building);
    if (building) {  // asked again once it serves
      searches.push_back(std::move(one));
      continue;
    }
    if (auto committed = kvoril_engine::search::commit_index_if_dirty(db, sx); !committed) {
      return std::pair{500, kvoril_server::rest::error_body(committed.error().to_string())};
    }
    for (int n = 0; n < 7; ++n) {
      const std::string word = "v" + std::to_string(n);
      std::set<Bytes> given, found;
      for (const auto& [pk, doc] : live) {
        const tv::Value* v = doc.get("v");
        if (v != nullptr && v->get_string() != nullptr && *v->get_string() == word) {
          given.insert(pk);
        }
      }
      const ex::SearchQuery query = kvoril_fts::query::Match{std::string("v"), word};
      auto hits = kvoril_engine::search::search_local(db, name, query, std::nullopt);
      if (!hits) return std::pair{500, kvoril_server::rest::error_body(hits.error().to_string())};
      for (auto& h : *hits) found.insert(std::move(h.key));
      for (const auto& k : given) missing += found.contains(k) ? 0 : 1;
      for (const auto& k : found) extra += given.contains(k) ? 0 : 1;
    }
    one.add_member("missing", missing);
    one.add_member("extra", extra);
    searches.push_back(std::move(one));
  }
  Value mark = Value();
  if (auto w = db.applied_watermarks().find(name); w != db.applied_watermarks().end()) {
    mark = Value::array();
    mark.push_back(w->second.physical);
    mark.push_back(static_cast<std::uint64_t>(w->second.logical));
  }
  Value out = Value::object();
  out.add_member("drained", drained);
  out.add_member("rows", static_cast<std::uint64_t>(live.size()));
  out.add_member("missing_keys", std::move(missing_keys));
  out.add_member("watermark", std::move(mark));
  out.add_member("indexes", std::move(indexes));
  out.add_member("vectors", std::move(vectors));
  out.add_member("search", std::move(searches));
  return std::pair{200, std::move(out)};
}

// A global index as this member holds it: whether it is still building, and its side-table
// entries against what a rebuild from this member's live rows of the base table gives. Only a
// member that holds every row and every entry (replication factor at least the member count)
// can expect none missing.
Answer gidx(kvoril_cluster::node::Node& node, const std::map<std::string, std::string>& params) {
  namespace ex = kvoril_engine::exec;
  auto index = params.find("index");
  if (index == params.end()) return bad("missing index");
  // The write side: a search index's pending writes are committed before it is asked.
  auto guard = node.local_write_bounded(std::chrono::milliseconds(5000));
  if (!guard) return std::pair{503, kvoril_server::rest::error_body("local lock busy")};
  ex::Database& db = ***guard;
  std::optional<bool> building;
  for (const auto& [name, is_building] : ex::all_global_indexes(db)) {
    if (name == index->second) building = is_building;
  }
  auto def = ex::gidx_def(db, index->second);
  if (!building || !def) return bad("no global index " + index->second);
  auto base = db.table_engines().find(def->first);
  auto side = db.table_engines().find(ex::gidx_table(index->second));
  if (base == db.table_engines().end() || side == db.table_engines().end()) {
    return bad("no tables of " + index->second);
  }
  auto rows = base->second->scan();
  if (!rows) return std::pair{500, kvoril_server::rest::error_body(rows.error().to_string())};
  std::set<Bytes> given;
  for (const auto& r : *rows) {
    auto doc = ex::decode_stored_document(r.value);
    if (!doc || !*doc) continue;
    auto delta = ex::global_entry_delta(def->second, r.key, nullptr, &**doc);
    if (delta) given.insert(delta->add.begin(), delta->add.end());
  }
  auto held = side->second->scan();
  if (!held) return std::pair{500, kvoril_server::rest::error_body(held.error().to_string())};
  std::uint64_t extra = 0, matched = 0;
  for (const auto& e : *held) (given.contains(e.key) ? matched : extra) += 1;
  Value out = Value::object();
  out.add_member("building", *building);
  out.add_member("rows", static_cast<std::uint64_t>(rows->size()));
  out.add_member("entries", static_cast<std::uint64_t>(held->size()));
  out.add_member("missing", static_cast<std::uint64_t>(given.size() - matched));
  out.add_member("extra", extra);
  return std::pair{200, std::move(out)};
}

}  // namespace

void install_test_routes() {
  // The crash tests' failpoint: the coordinator dies right after its manifest compare-and-set.
  if (const char* point = std::getenv("KVORIL_FAILPOINT");
      point != nullptr && std::string_view(point) == "txn-after-manifest") {
    kvoril_cluster::txn::set_after_manifest_hook([] { ::kill(::getpid(), SIGKILL); });
  }
  if (const char* gate = std::getenv("KVORIL_TEST_CATCHUP_GATE"); gate != nullptr && *gate != 0) {
    kvoril_server::services::set_search_catchup_page_hook([path = std::string(gate)] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  if (const char* hold = std::getenv("KVORIL_TEST_GIDX_HOLD"); hold != nullptr && *hold != 0) {
    kvoril_cluster::node::gidx_backfill::set_page_hook([path = std::string(hold)](std::string_view) {
      if (!std::filesystem::exists(path)) return;
      // "<hold>.held" tells the test that a backfill has written a page and waits for the next.
      std::ofstream(path + ".held").put('1');
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  kvoril_server::rest::set_test_routes(
      [](kvoril_server::shared::Context& ctx, std::string_view method, std::string_view path,
         const std::map<std::string, std::string>& params, std::string_view body) -> Answer {
        const std::string_view route = path.substr(kvoril_server::rest::kTestRoutePrefix.size());
        const bool is_post = method == "POST";
        const bool post_route =
            route == "replicate" || route == "send" || route == "verify" || route == "cas" ||
            route == "uniq" || route == "update" || route == "compact";
        if (is_post != post_route) return std::nullopt;
        if (!post_route && route != "ring" && route != "topology" && route != "local" &&
            route != "point_get" && route != "gidx" && route != "txnlog" &&
            route != "versions" && route != "counters" && route != "ts_series") {
          return std::nullopt;
        }
        kvoril_cluster::node::Node* node = ctx.backend().as_node();
        if (node == nullptr) {
          return std::pair{409, kvoril_server::rest::error_body("standalone: no ring")};
        }
        if (route == "replicate") return replicate(*node, body);
        if (route == "send") return send(*node, body);
        if (route == "verify") return verify(*node, body);
        if (route == "cas") return cas(*node, body);
        if (route == "uniq") return uniq(*node, body);
        if (route == "update") return update(*node, body);
        if (route == "compact") return compact(*node, body);
        if (route == "local") return local(*node, params);
        if (route == "point_get") return point_get(*node, params);
        if (route == "gidx") return gidx(*node, params);
        if (route == "txnlog") return txnlog(*node, params);
        if (route == "versions") return versions(*node, params);
        if (route == "counters") return counters(*node);
        if (route == "ts_series") return ts_series(*node, params);
        return route == "ring" ? ring(*node, params) : topology(*node);
      });
}

}  // namespace kvoril::hooks
