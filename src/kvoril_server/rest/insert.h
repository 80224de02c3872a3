#pragma once
// POST /insert: rows as JSON objects, one INSERT per distinct set of member names.
#include <cstdint>
#include <optional>
#include <string>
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

// Distinct member-name sets one body may carry; each becomes its own INSERT.
inline constexpr std::size_t kMaxInsertGroups = 1024;
inline constexpr const char* kTooManyGroups =
    "too many distinct column sets in one request (the limit is 1024); send rows with the same "
    "members together";

// The top-level "table" and "db" strings of a body, read without building the document; nothing
// when the body is not one JSON object naming a table (plan_insert then says why).
std::optional<std::pair<std::string, std::string>> insert_target(
    std::span<const std::uint8_t> body);

// The checked groups of a body, or the status and answer that refuse it.
std::expected<InsertPlan, std::pair<std::uint16_t, base::json::Value>> plan_insert(
    std::span<const std::uint8_t> body);

// The status and the JSON answer for one /insert body, run as `user`.
std::pair<std::uint16_t, base::json::Value> handle_insert(shared::Context& ctx,
                                                          std::string_view user,
                                                          std::span<const std::uint8_t> body);

}  // namespace kvoril_server::rest
