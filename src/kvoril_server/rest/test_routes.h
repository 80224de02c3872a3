#pragma once
// The internal routes of the test program (kvoril-hooks): GET requests under /admin/test/, and
// POST requests there with a JSON body (application/json),
// answered by a handler that only that program installs. The server program installs none, so
// there the paths fall through to the ordinary routing as if they did not exist.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "kvoril_server/context.h"

namespace kvoril_server::rest {

// (status, JSON body) for a path it serves, nothing for one it does not. `params` holds the
// decoded query parameters; `body` is empty for a GET.
using TestRoutes = std::function<std::optional<std::pair<std::uint16_t, base::json::Value>>(
    shared::Context& ctx, std::string_view method, std::string_view path,
    const std::map<std::string, std::string>& params, std::string_view body)>;

inline constexpr std::string_view kTestRoutePrefix = "/admin/test/";

// Set once, before the listeners start; a later call is dropped.
void set_test_routes(TestRoutes routes);
// Empty unless installed.
const TestRoutes& test_routes();

}  // namespace kvoril_server::rest
