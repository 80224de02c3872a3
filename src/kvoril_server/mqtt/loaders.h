#pragma once
// Start-up loading of the broker's stored state: retained messages, stored sessions,
// subscriptions and pending wills, read back from `_mqtt` in keyset pages before any broker
// thread or listener exists. The loaders never fail the start-up: what they cannot read is
// absent.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kvoril_server/mqtt/store.h"

namespace kvoril_server::mqtt::load {

inline constexpr std::size_t kRetainedPage = 1000;
inline constexpr std::size_t kSessionsPage = 500;
inline constexpr std::size_t kSubsPage = 500;

// A read with its values bound: the store's statement entry at consistency 3, or a test's.
using Query = std::function<std::expected<store::Rows, std::string>(
    std::string_view sql, std::span<const store::Value> values)>;
Query query_of(shared::Context& ctx);

void retained(Broker& broker, const Query& query);
void sessions(Broker& broker, const Query& query);
void subscriptions(Broker& broker, const Query& query);
// `role_exists`: a will whose non-empty role no longer exists is dropped with a log line.
void wills(Broker& broker, const Query& query,
           const std::function<bool(std::string_view role)>& role_exists);

// The four in order, on the start-up thread.
void all(shared::Context& ctx, Broker& broker);

}  // namespace kvoril_server::mqtt::load
