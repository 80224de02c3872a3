#pragma once
// The broker's start-up, its listeners and accept loops with their admission, and the
// preparation for shutdown.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_net/stream.h"
#include "kvoril_server/mqtt/broker.h"

namespace kvoril_server {
struct StartHooks;
}
namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::mqtt {

inline constexpr std::size_t kRateTrimAbove = 4096;
inline constexpr std::chrono::seconds kRateIdle{60};
inline constexpr std::chrono::seconds kShutdownWait{5};
// Connections from one address (one /64 for IPv6) that have not yet sent a CONNECT that logged
// in, per listener.
inline constexpr std::uint64_t kPreLoginPerAddress = 16;
inline constexpr std::string_view kAlreadyStarted = "mqtt broker already started on this context";

struct OpenedListener {
  kvoril_net::SocketAddr addr;
  bool is_tls = false;
};

// With `mqtt.enabled`: the broker, its tables, its service threads and its listeners, each
// listener announced in the server log. Failures are logged; start-up goes on regardless.
void spawn_if_enabled(std::shared_ptr<shared::Context> ctx);

// `clock`: the broker's wall clock, the system's when empty (tests set their own).
std::expected<std::vector<OpenedListener>, std::string> spawn_listeners(
    std::shared_ptr<shared::Context> ctx, std::string_view host, std::uint16_t port,
    std::uint16_t tls_port, WallClock clock = {});

// With anonymous access on (no login required, `mqtt.allow_anonymous`), logs whom anonymous
// clients act as, and warns when that is a role without any MQTT topic grant.
void announce_anonymous(shared::Context& ctx);

// A token bucket per address: 2 x rate in a burst, `rate` a second after that.
bool rate_admits(RateTable& table, const std::string& address,
                 std::chrono::steady_clock::time_point now, std::uint64_t rate);

// Closes every live session with 0x8B, waits up to 5 s for their session rows, then flushes
// the retained store and the offline-queue write-behind.
void prepare_shutdown(shared::Context& ctx);

// Fills the start hooks `mqtt` and `mqtt_prepare_shutdown`.
void install_start_hooks(StartHooks& hooks);

}  // namespace kvoril_server::mqtt
