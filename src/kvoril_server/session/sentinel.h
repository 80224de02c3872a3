#pragma once
// The two police threads of the query registry: the sentinel kills the heaviest client query of
// an overloaded node every five seconds when `iwm.sentinel` is "auto"; the reaper kills queries
// whose binary client has gone away when `iwm.disconnect_cancellation` is on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::queries {

// One round of each; the log lines of what was killed.
std::optional<std::string> sentinel_round(shared::Context& ctx, bool overloaded);
std::vector<std::string> reaper_round(shared::Context& ctx);

// Standalone overload: the memory tier's guard is shedding.
bool node_overloaded();

void spawn_sentinel(const std::shared_ptr<shared::Context>& ctx);
void spawn_disconnect_reaper(const std::shared_ptr<shared::Context>& ctx);

}  // namespace kvoril_server::queries
