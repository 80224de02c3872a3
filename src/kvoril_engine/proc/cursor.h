#pragma once
// Procedure cursors. A cursor holds no result set on the server: it is a keyset scan over its
// table's single-column primary key that fetches pages of kCursorPage rows through the host on
// demand, each page strictly after the last key handed out, so rows written between FETCHes are
// seen when their key lies ahead.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_sql/select.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::proc {

inline constexpr std::uint64_t kCursorPage = 256;

struct Cursor {
  kvoril_sql::ast::Select query;  // the page query: user's columns (+ key), ORDER BY key, LIMIT
  std::deque<std::vector<kvoril_types::value::Value>> buffer;
  std::optional<kvoril_types::value::Value> last_key;
  std::size_t key_index = 0;
  std::size_t width = 0;  // columns the user's query projects
  bool open = false;
  bool exhausted = false;
};

class Run;

std::expected<void, EngineError> declare_cursor(Run& run, const std::string& name,
                                                const kvoril_sql::ast::Select& query);
std::expected<void, EngineError> open_cursor(Run& run, const std::string& name);
std::expected<void, EngineError> close_cursor(Run& run, const std::string& name);
std::expected<void, EngineError> fetch_cursor(Run& run, const std::string& name,
                                              const std::vector<std::string>& targets);

}  // namespace kvoril_engine::proc
