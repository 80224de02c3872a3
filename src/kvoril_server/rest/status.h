#pragma once
// The node's status document for GET /status.
#include <string_view>

#include "base/json.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::rest {

// Never fails: whatever cannot be read degrades to its empty or false form.
base::json::Value status_json(shared::Context& ctx);
std::string_view at_rest_mode(shared::Context& ctx);
std::string_view client_tls_mode(shared::Context& ctx);

// The write-pressure object from a memory guard's figures and a disk guard's block flag.
base::json::Value iwm_json(bool disk_blocked, bool shedding, std::uint64_t used,
                           std::uint64_t budget);

}  // namespace kvoril_server::rest
