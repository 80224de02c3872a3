// The columns a streamed SELECT * stands for: every field name of the table's matching rows.

#include <set>

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_engine::exec {

EResult<std::vector<std::string>> Database::wildcard_stream_columns(
    std::string_view table, const kvoril_sql::ast::Expr* filter) const {
  // A caller's own meter is used as it is; the guard disarms only one armed here.
  auto armed = scan_meter::arm(scan_row_budget, scan_byte_budget, statement_timeout_secs);
  std::set<std::string> names;
  KV_TRY(local_fold_rows(*this, table, filter, nullptr, [&](Document row) -> EResult<void> {
    // A fold retains no rows and so escapes the row budget; this one answers a client's query
    // and is held to it like the query it stands in for.
    if (scan_meter::retain_free()) scan_meter::set_retain_free(false);
    for (const auto& [name, value] : row.fields()) {
      if (!names.contains(name)) names.insert(name);
    }
    return {};
  }));
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace kvoril_engine::exec
