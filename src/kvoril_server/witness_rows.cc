/*
 * Reads the witnesses table with one query and turns each row into a WitnessRow, looking cells up
 * by column name so that column order does not matter.
 */
#include "kvoril_server/witness_rows.h"

#include "kvoril_server/naming.h"

namespace kvoril_server::witness_rows {

namespace {

namespace wr_msg = kvoril_proto::message;
using WrValue = kvoril_types::value::Value;

const WrValue* wr_cell(const wr_msg::Rows& rows, const wr_msg::Row& row, std::string_view name) {
  // Bounding by the row's size too makes a row shorter than the column list give null, not a read
  // past its end.
  for (std::size_t i = 0; i < rows.columns.size() && i < row.size(); ++i)
    if (rows.columns[i] == name) return &row[i];
  return nullptr;
}

std::string wr_text(const WrValue* v) {
  const std::string* s = v != nullptr ? v->get_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

// 0 stands for a missing cell or another type, so it can't be told from a stored 0.
std::int64_t wr_time(const WrValue* v) {
  if (v == nullptr) return 0;
  if (const auto* t = v->get_timestamp()) return *t;
  if (const auto* i = v->get_int()) return *i;
  return 0;
}

}  // namespace

std::vector<WitnessRow> read_witnesses(shared::Context& ctx) {
  std::vector<WitnessRow> out;
  auto r = naming::exec(ctx, "SELECT * FROM witnesses");
  // A failed query looks the same to the caller as an empty table.
  if (!r) return out;
  const auto* rows = std::get_if<wr_msg::Rows>(&r->body);
  if (rows == nullptr) return out;
  for (const auto& row : rows->rows) {
    WitnessRow w{wr_text(wr_cell(*rows, row, "witness_id")),
                 wr_text(wr_cell(*rows, row, "alias")),
                 wr_text(wr_cell(*rows, row, "region")),
                 wr_time(wr_cell(*rows, row, "registered_at")),
                 wr_time(wr_cell(*rows, row, "last_seen_at")),
                 std::nullopt};
    // Stays nullopt only when the row has no such cell.
    if (const WrValue* m = wr_cell(*rows, row, "watermarks")) w.watermarks = *m;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace kvoril_server::witness_rows
