#pragma once
// Keyset paging of large single-table SELECTs: the query runs as pages ordered by the table's
// only primary-key column, each LIMIT 1024 and starting AFTER the last key of the page before,
// so the engine only ever holds one page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvoril_server/binary/host.h"
#include "kvoril_sql/select.h"

namespace kvoril_server::binary {

inline constexpr std::uint64_t kPageRows = 1024;
inline constexpr const char* kCursorLost = "streaming cursor lost mid-page";
inline constexpr const char* kCursorStuck = "streaming cursor did not advance";

struct KeysetPlan {
  std::string key_column;
  std::size_t key_index = 0;
  // The key is not an output column: the page statement adds it last and the rows lose it
  // before the client sees them.
  bool key_appended = false;
  // The query with `*` replaced by the table's columns; absent: page the query itself.
  std::optional<kvoril_sql::ast::Select> select;
};

// Nothing whenever the query must run unpaged (the caller then reports any genuine error).
std::optional<KeysetPlan> keyset_lane_plan(Host& host, std::string_view user,
                                           std::string_view database,
                                           const kvoril_sql::ast::Select& select,
                                           std::uint8_t consistency);

kvoril_sql::ast::Select keyset_page_stmt(const kvoril_sql::ast::Select& select,
                                         const KeysetPlan& plan,
                                         const std::optional<kvoril_sql::ast::Value>& last_key);

// Literals, columns, and unary, binary, IS NULL, IN list, BETWEEN and LIKE over them.
bool expr_pageable(const kvoril_sql::ast::Expr& e);

}  // namespace kvoril_server::binary
