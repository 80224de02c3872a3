// The streamed GROUP BY's walk over stored rows: any bytes either fail as a corrupt row or fall
// into exactly the group, with exactly the states and representative row, that the same row
// folded as a decoded document gives.

#include <cstdint>
#include <span>

#include "fuzz/fuzz_util.h"
#include "kvoril_engine/exec/read/stream_group.h"
#include "kvoril_sql/parser.h"

namespace {

using kvoril_engine::exec::GroupPlan;
using kvoril_engine::exec::GroupTable;
using kvoril_engine::exec::RawRow;
using kvoril_engine::exec::Select;
using kvoril_engine::exec::StreamGroupFold;
using kvoril_types::value::Value;

const Select& statement() {
  static const Select s = *kvoril_sql::parser::parse(
                               "SELECT g, COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(y), MAX(y), y "
                               "FROM t GROUP BY g, h")
                               ->get_if<Select>();
  return s;
}

std::string fold_one(const GroupPlan& plan, RawRow row, bool* ok) {
  StreamGroupFold fold(plan);
  auto part = fold.part(0);
  auto r = part->row(std::move(row));
  *ok = r.has_value();
  if (!r) return r.error().to_string();
  (void)part->done(1);
  GroupTable table = plan.empty_table();
  fold.merge_into(table);
  auto out = kvoril_engine::exec::finish_groups(statement(), plan, std::move(table));
  if (!out) return "finish: " + out.error().to_string();
  std::string text;
  for (const auto& r : out->rows) {
    for (const auto& v : r) text += v.debug_string() + ";";
    text += "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const GroupPlan plan = *kvoril_engine::exec::plan_stream_group(statement());
  FUZZ_CHECK(plan.parallel, "plan");
  const std::span<const std::uint8_t> bytes(data, size);
  bool raw_ok = false;
  const std::string raw = fold_one(plan, RawRow(bytes), &raw_ok);
  auto decoded = Value::decode(bytes);
  if (!raw_ok || !decoded || decoded->get_document() == nullptr) return 0;
  bool doc_ok = false;
  const std::string doc = fold_one(plan, RawRow(*decoded->get_document()), &doc_ok);
  FUZZ_CHECK(doc_ok, doc);
  FUZZ_CHECK(raw == doc, raw + " vs " + doc);
  return 0;
}
