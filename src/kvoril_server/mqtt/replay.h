#pragma once
// The replay of a resumed persistent session's offline queue, page by page, with back-pressure
// on the outbox.

#include <cstddef>
#include <memory>

#include "kvoril_server/mqtt/broker.h"

namespace kvoril_server::mqtt::conn {

// Before it returns, the identifiers of the rows already under way are entered in the session's
// in-flight window, so that the writer never hands one of them to another message; then a
// detached "mqtt-replay" thread feeds the rows into the outbox. A thread that cannot start
// replays nothing.
void spawn_replay(std::shared_ptr<Broker> broker, std::shared_ptr<session::Session> session,
                  std::size_t outbox_limit);

}  // namespace kvoril_server::mqtt::conn
