#include "kvoril/hooks/test_routes.h"

#include <span>
#include <string>
#include <vector>

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_types/value.h"
#include "kvoril_server/rest/http.h"
#include "kvoril_server/rest/test_routes.h"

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

// ?table=T&key=K: {"found": false}, or {"found": true, "live": B, "value": V or null,
// "hlc": [physical, logical]} for the newest version stored at this node.
Answer local(kvoril_cluster::node::Node& node, const std::map<std::string, std::string>& params) {
  auto table = params.find("table");
  auto key = params.find("key");
  if (table == params.end() || key == params.end()) return bad("missing table or key");
  auto guard = node.local_read_bounded();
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

}  // namespace

void install_test_routes() {
  kvoril_server::rest::set_test_routes(
      [](kvoril_server::shared::Context& ctx, std::string_view method, std::string_view path,
         const std::map<std::string, std::string>& params, std::string_view body) -> Answer {
        const std::string_view route = path.substr(kvoril_server::rest::kTestRoutePrefix.size());
        const bool is_post = method == "POST";
        if (is_post != (route == "replicate")) return std::nullopt;
        if (route != "ring" && route != "topology" && route != "replicate" && route != "local") {
          return std::nullopt;
        }
        kvoril_cluster::node::Node* node = ctx.backend().as_node();
        if (node == nullptr) {
          return std::pair{409, kvoril_server::rest::error_body("standalone: no ring")};
        }
        if (route == "replicate") return replicate(*node, body);
        if (route == "local") return local(*node, params);
        return route == "ring" ? ring(*node, params) : topology(*node);
      });
}

}  // namespace kvoril::hooks
