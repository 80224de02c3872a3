#pragma once
// The broker's statistics on "$SYS/broker/...": every 10 seconds, while `mqtt.sys_topics_enabled`
// is set, eight values are kept as retained messages in memory only and published to the
// subscribers of their topics. "$SYS" topics are never forwarded to other members and never
// reach a filter that begins with a wildcard.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::mqtt {
class Broker;
}

namespace kvoril_server::mqtt::sys {

inline constexpr std::chrono::seconds kEvery{10};
inline constexpr std::string_view kProduct = "kvoril-mqtt";

// Waits the given time; false ends the loop. The server's sleeper always returns true.
using Sleeper = std::function<bool(std::chrono::seconds)>;

// The topics and payloads of one pass, in publishing order. `disclose`: the version is shown.
std::vector<std::pair<std::string, std::string>> values(shared::Context& ctx, Broker& broker,
                                                        bool disclose);

// One pass; false when the topics are off or the configuration cannot be read.
bool pass(shared::Context& ctx, Broker& broker);

// Sleeps, then passes, for as long as `sleep` returns true.
void run(shared::Context& ctx, Broker& broker, const Sleeper& sleep);

// The thread "mqtt-sys-topics", for as long as the context lives.
void spawn(std::shared_ptr<shared::Context> ctx, std::shared_ptr<Broker> broker);

}  // namespace kvoril_server::mqtt::sys
