#include "kvoril/hooks/test_routes.h"

#include <span>
#include <string>

#include "kvoril_cluster/node/node.h"
#include "kvoril_server/rest/http.h"
#include "kvoril_server/rest/test_routes.h"

namespace kvoril::hooks {
namespace {

using base::json::Value;
using Answer = std::optional<std::pair<std::uint16_t, Value>>;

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

}  // namespace

void install_test_routes() {
  kvoril_server::rest::set_test_routes(
      [](kvoril_server::shared::Context& ctx, std::string_view path,
         const std::map<std::string, std::string>& params) -> Answer {
        const std::string_view route = path.substr(kvoril_server::rest::kTestRoutePrefix.size());
        if (route != "ring" && route != "topology") return std::nullopt;
        kvoril_cluster::node::Node* node = ctx.backend().as_node();
        if (node == nullptr) {
          return std::pair{409, kvoril_server::rest::error_body("standalone: no ring")};
        }
        return route == "ring" ? ring(*node, params) : topology(*node);
      });
}

}  // namespace kvoril::hooks
