#pragma once
// The server side of every internode request: the witness allow-list, the admission guards in
// their order (memory shedding, disk guard, bulk permit), one lock discipline per kind on the
// local Database, and exactly one answer. Nothing here fails on its own: every failure is an
// Err answer with a text.

#include <expected>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/transport/conn.h"
#include "kvoril_engine/error.h"
#include "kvoril_sql/statement.h"

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::dispatch {

inline constexpr std::string_view kWitnessDenied =
    "permission denied: witness connections may only read";
inline constexpr std::string_view kUnknownOp = "unknown request op";
inline constexpr std::string_view kBusyLocked = "busy: engine write-locked, retry";
inline constexpr std::string_view kBulkSaturated = "busy: bulk appliers saturated, retry";
inline constexpr std::string_view kLockPoisoned = "local lock poisoned";

internode::Response apply_request(node::Node& node, const internode::Request& request,
                                  transport::PeerRole role);

// Ack (with the stored version the write did not beat, when given) or the error.
internode::Response write_response(const std::expected<void, kvoril_engine::EngineError>& result,
                                   std::optional<kvoril_storage::hlc::Hlc> newer = std::nullopt);

// The statement kinds a member runs for another (received Execute, schema from a peer): schema
// and access control only.
bool carries_ddl(kvoril_sql::ast::Statement::Kind kind);

// The kinds a witness connection may send: its pulls and Ping.
bool witness_may_send(const internode::Request& request);

}  // namespace kvoril_cluster::dispatch
