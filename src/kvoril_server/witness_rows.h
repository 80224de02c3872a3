#pragma once
// The rows of the primary's witness registry (the `witnesses` table), as the UI's witness view
// and the status cache read them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_types/value.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::witness_rows {

struct WitnessRow {
  std::string witness_id, alias, region;
  std::int64_t registered_at = 0, last_seen_at = 0;  // ms since the Unix epoch
  std::optional<kvoril_types::value::Value> watermarks;
};

// Every row; empty when the table cannot be read.
std::vector<WitnessRow> read_witnesses(shared::Context& ctx);

}  // namespace kvoril_server::witness_rows
