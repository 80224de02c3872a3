#pragma once
// POST /insert: rows as JSON objects, one INSERT per distinct set of member names.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "kvoril_server/context.h"

namespace kvoril_server::rest {

// The write consistency named by a JSON member: 0 one, 1 quorum, 2 all, 3 unset; the error is
// the answer's text for a name that is none of these.
std::expected<std::uint8_t, std::string> consistency_of(const base::json::Value* member);

// The status and the JSON answer for one /insert body, run as `user`.
std::pair<std::uint16_t, base::json::Value> handle_insert(shared::Context& ctx,
                                                          std::string_view user,
                                                          std::span<const std::uint8_t> body);

}  // namespace kvoril_server::rest
