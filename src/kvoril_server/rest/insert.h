#pragma once
// POST /insert: rows as JSON objects, one INSERT per distinct set of member names.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kvoril_server/context.h"
#include "kvoril_sql/ast.h"

namespace kvoril_server::rest {

// The write consistency named by a JSON member: 0 one, 1 quorum, 2 all, 3 unset; the error is
// the answer's text for a name that is none of these.
std::expected<std::uint8_t, std::string> consistency_of(const base::json::Value* member);

// Rows with the same member names, in the order their name list first appears.
struct InsertGroup {
  std::vector<std::string> columns;  // ascending byte order
  std::vector<std::vector<kvoril_sql::ast::Expr>> rows;
};

struct InsertPlan {
  std::string table;
  std::string database = "default";
  std::uint8_t consistency = 3;
  std::vector<InsertGroup> groups;  // none for an empty "rows" array
};

// Containers nest at most this deep in a body, so converting it never exhausts the stack.
inline constexpr std::size_t kMaxInsertNesting = 128;

// The checked groups of a body, or the status and answer that refuse it.
std::expected<InsertPlan, std::pair<std::uint16_t, base::json::Value>> plan_insert(
    std::span<const std::uint8_t> body);

// The status and the JSON answer for one /insert body, run as `user`.
std::pair<std::uint16_t, base::json::Value> handle_insert(shared::Context& ctx,
                                                          std::string_view user,
                                                          std::span<const std::uint8_t> body);

}  // namespace kvoril_server::rest
