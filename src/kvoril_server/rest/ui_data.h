#pragma once
// The read-only JSON documents behind the built-in UI's overview, schema browser and data tab.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace kvoril_server::shared {
class Context;
}
namespace kvoril_server::metrics {
class Metrics;
}

namespace kvoril_server::rest::ui {

using Answer = std::pair<std::uint16_t, std::string>;

Answer hosts_json(shared::Context& ctx);
// Only what `user` may read; the statements run as that user.
Answer schema_json(shared::Context& ctx, std::string_view user);
Answer drivers_json(shared::Context& ctx);
Answer inventory_json(shared::Context& ctx, std::string_view user);
Answer witnesses_json(shared::Context& ctx);
base::json::Value rest_stats_json(const metrics::Metrics& metrics);

// The overview's identity document for GET /ui/meta.
std::string meta_json(shared::Context& ctx);

}  // namespace kvoril_server::rest::ui
