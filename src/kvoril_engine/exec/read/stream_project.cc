#include "kvoril_engine/exec/read/stream_project.h"

#include <algorithm>
#include <iterator>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/row_scan.h"

namespace kvoril_engine::exec {
namespace {

constexpr std::uint64_t kSlotBytes = 48;
constexpr std::uint64_t kRowBytes = 128;

const std::string* plain_top_column(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  if (c == nullptr || c->name.find('.') != std::string::npos) return nullptr;
  return &c->name;
}

std::size_t needed_slot(std::vector<std::string>& needed, const std::string& name) {
  auto at = std::find(needed.begin(), needed.end(), name);
  if (at != needed.end()) return static_cast<std::size_t>(at - needed.begin());
  needed.push_back(name);
  return needed.size() - 1;
}

// Fills the scratch slots from one raw row; `reserved_text` names the caller in the error of a
// stored row that carries a reserved field.
PipeResult<void> fill_slots(const StreamPlan& plan, RawRow& raw,
                            std::vector<std::optional<Value>>& slots,
                            std::string_view reserved_text, std::uint64_t* charge) {
  if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&raw)) {
    auto reserved = Value::scan_fields_into(*bytes, plan.needed, slots);
    if (!reserved) {
      return std::unexpected(EngineError::constraint("corrupt row: " + reserved.error().detail()));
    }
    if (*reserved) return std::unexpected(EngineError::constraint(std::string(reserved_text)));
    if (charge != nullptr) *charge = bytes->size();
    return {};
  }
  // The document is the caller's own and is dropped after this row: its values move into the
  // slots. Needed names are distinct top-level fields, so no value is taken twice.
  Document& doc = std::get<Document>(raw);
  slots.assign(plan.needed.size(), std::nullopt);
  for (std::size_t i = 0; i < plan.needed.size(); ++i) {
    if (Value* v = doc.get_mut(plan.needed[i])) slots[i] = std::move(*v);
  }
  if (charge != nullptr) *charge = kSlotBytes * plan.needed.size() + kRowBytes;
  return {};
}

// Per position of `map`: whether its slot is read again later, further on in `map` or in
// `later` (a column both sorted on and selected, or selected twice). It depends on the plan
// alone, so it is worked out once and not for every row.
std::vector<char> read_again(const std::vector<std::size_t>& map,
                             const std::vector<std::size_t>* later) {
  std::vector<char> again(map.size(), 0);
  for (std::size_t i = 0; i < map.size(); ++i) {
    again[i] =
        std::find(map.begin() + static_cast<std::ptrdiff_t>(i) + 1, map.end(), map[i]) !=
            map.end() ||
        (later != nullptr && std::find(later->begin(), later->end(), map[i]) != later->end());
  }
  return again;
}

// The slots are refilled for every row, so a slot's last reader takes its value and only a
// slot read again later (`again`, from read_again) is copied.
ValueRow pick(std::vector<std::optional<Value>>& slots, const std::vector<std::size_t>& map,
              const std::vector<char>& again) {
  ValueRow out;
  out.reserve(map.size());
  for (std::size_t i = 0; i < map.size(); ++i) {
    std::optional<Value>& slot = slots[map[i]];
    if (!slot) {
      out.emplace_back();
      continue;
    }
    if (again[i]) {
      out.push_back(*slot);
    } else {
      out.push_back(std::move(*slot));
    }
  }
  return out;
}

// Whether the select list is the needed columns in order, each once, with no ORDER BY key: a
// stored row's fields then go straight into the result row.
bool selects_needed_in_order(const StreamPlan& plan) {
  if (!plan.keys.empty() || plan.project.size() != plan.needed.size()) return false;
  for (std::size_t i = 0; i < plan.project.size(); ++i) {
    if (plan.project[i] != i) return false;
  }
  return true;
}

// A stored row read straight into its result row (see selects_needed_in_order).
PipeResult<ValueRow> direct_row(const StreamPlan& plan, std::span<const std::uint8_t> bytes,
                                std::string_view reserved_text) {
  ValueRow row(plan.needed.size());
  auto reserved = kvoril_types::codec::scan_fields_row(bytes, plan.needed, row);
  if (!reserved) {
    return std::unexpected(EngineError::constraint("corrupt row: " + reserved.error().detail()));
  }
  if (*reserved) return std::unexpected(EngineError::constraint(std::string(reserved_text)));
  return row;
}

class StreamProjectPart final : public ParFoldPart {
 public:
  StreamProjectPart(StreamProjectFold& fold, std::size_t index)
      : fold_(fold),
        index_(index),
        direct_(selects_needed_in_order(fold.plan())),
        keys_again_(read_again(fold.plan().keys, &fold.plan().project)),
        project_again_(read_again(fold.plan().project, nullptr)) {}

  PipeResult<void> row(RawRow raw) override {
    const StreamPlan& plan = fold_.plan();
    if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&raw); bytes && direct_) {
      ValueRow values =
          KV_TRY(direct_row(plan, *bytes, "raw fold delivered a reserved-field row as bytes"));
      KV_TRY(scan_meter::charge_bytes(bytes->size()));
      rows_.values.push_back(std::move(values));
      return {};
    }
    std::uint64_t cost = 0;
    KV_TRY(
        fill_slots(plan, raw, scratch_, "raw fold delivered a reserved-field row as bytes", &cost));
    KV_TRY(scan_meter::charge_bytes(cost));
    if (!plan.keys.empty()) rows_.order.push_back(pick(scratch_, plan.keys, keys_again_));
    rows_.values.push_back(pick(scratch_, plan.project, project_again_));
    return {};
  }

  std::optional<DirectRows> direct_rows() override {
    if (!direct_) return std::nullopt;
    return DirectRows{fold_.plan().needed, &rows_.values};
  }

  PipeResult<void> done(std::uint64_t) override {
    fold_.deliver(index_, std::move(rows_));
    return {};
  }

 private:
  StreamProjectFold& fold_;
  std::size_t index_;
  StreamPartRows rows_;
  std::vector<std::optional<Value>> scratch_;
  bool direct_;
  std::vector<char> keys_again_;
  std::vector<char> project_again_;
};

}  // namespace

std::optional<StreamPlan> plan_stream_project(const Select& select) {
  if (select.having) return std::nullopt;
  StreamPlan plan;
  plan.needed.reserve(select.items.size() + select.order_by.size());
  plan.project.reserve(select.items.size());
  plan.keys.reserve(select.order_by.size());
  for (const auto& item : select.items) {
    if (item.is_wildcard()) return std::nullopt;
    const std::string* col = plain_top_column(item.expr);
    if (col == nullptr) return std::nullopt;
    plan.project.push_back(needed_slot(plan.needed, *col));
  }
  for (const auto& key : select.order_by) {
    const std::string* col = plain_top_column(key.expr);
    if (col == nullptr) return std::nullopt;
    plan.keys.push_back(needed_slot(plan.needed, *col));
  }
  if (select.filter) {
    std::vector<std::string> heads;
    if (!filter_column_heads(*select.filter, heads)) return std::nullopt;
    plan.projection.insert(std::make_move_iterator(heads.begin()),
                           std::make_move_iterator(heads.end()));
  }
  plan.projection.insert(plan.needed.begin(), plan.needed.end());
  return plan;
}

RawCallback streaming_callback(const StreamPlan& plan, std::vector<StreamEntry>& out) {
  // One shared state: the readers copy the callback, and a copy then costs no vectors.
  struct State {
    std::vector<std::optional<Value>> scratch;
    bool direct;
    std::vector<char> keys_again;
    std::vector<char> project_again;
  };
  auto state = std::make_shared<State>(State{{},
                                             selects_needed_in_order(plan),
                                             read_again(plan.keys, &plan.project),
                                             read_again(plan.project, nullptr)});
  return [&plan, &out, state](RawRow raw) -> PipeResult<void> {
    if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&raw); bytes && state->direct) {
      ValueRow values =
          KV_TRY(direct_row(plan, *bytes, "raw collect delivered a reserved-field row as bytes"));
      out.push_back(StreamEntry{ValueRow{}, out.size(), std::move(values)});
      return {};
    }
    KV_TRY(fill_slots(plan, raw, state->scratch,
                      "raw collect delivered a reserved-field row as bytes", nullptr));
    ValueRow keys = pick(state->scratch, plan.keys, state->keys_again);
    out.push_back(StreamEntry{std::move(keys), out.size(),
                              pick(state->scratch, plan.project, state->project_again)});
    return {};
  };
}

std::unique_ptr<ParFoldPart> StreamProjectFold::part(std::size_t index) {
  return std::make_unique<StreamProjectPart>(*this, index);
}

void StreamProjectFold::deliver(std::size_t index, StreamPartRows rows) {
  auto guard = results_.try_lock();
  if (!guard) return;
  (*guard)->emplace_back(index, std::move(rows));
}

std::vector<std::pair<std::size_t, StreamPartRows>> StreamProjectFold::take_parts() {
  std::vector<std::pair<std::size_t, StreamPartRows>> parts;
  {
    auto guard = results_.try_lock();
    if (!guard) throw base::ThreadStop("no panics hold the parts lock");
    parts = std::move(**guard);
  }
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return parts;
}

std::vector<StreamEntry> StreamProjectFold::combine() {
  auto parts = take_parts();
  std::vector<StreamEntry> out;
  std::size_t total = 0;
  for (const auto& p : parts) total += p.second.values.size();
  out.reserve(total);
  for (auto& [index, rows] : parts) {
    std::size_t i = 0;
    rows.values.drain([&](ValueRow values) {
      ValueRow order = i < rows.order.size() ? std::move(rows.order[i]) : ValueRow{};
      ++i;
      out.push_back(StreamEntry{std::move(order), out.size(), std::move(values)});
    });
  }
  return out;
}

std::vector<ValueRow> StreamProjectFold::combine_values() {
  auto parts = take_parts();
  // A sequential fold has one part: its rows are the answer, in the storage of its first block.
  if (parts.size() == 1) return parts.front().second.values.take();
  std::vector<ValueRow> out;
  std::size_t total = 0;
  for (const auto& p : parts) total += p.second.values.size();
  out.reserve(total);
  advise_huge_pages(out.data(), total * sizeof(ValueRow));
  for (auto& [index, rows] : parts) rows.values.move_to(out);
  return out;
}

PipeResult<ResultSet> finish_rows_streaming(const Select& select, bool already_ordered,
                                            std::vector<StreamEntry> entries) {
  ResultSet out;
  out.columns = select_column_names(select);
  if (!already_ordered && !select.order_by.empty()) {
    std::optional<std::uint64_t> k;
    if (select.limit && !select.distinct) k = limit_plus_offset(*select.limit, select.offset);
    std::vector<ValueRow> keys;
    keys.reserve(entries.size());
    // Entries arrive in ordinal order, so a position tie-break is an ordinal tie-break.
    for (auto& e : entries) keys.push_back(std::move(e.order));
    const std::vector<std::size_t> order = order_positions(keys, select.order_by, k);
    out.rows.reserve(order.size());
    for (std::size_t p : order) out.rows.push_back(std::move(entries[p].values));
  } else {
    out.rows.reserve(entries.size());
    for (auto& e : entries) out.rows.push_back(std::move(e.values));
  }
  if (select.distinct) dedup_rows(out.rows);
  apply_offset_limit(out.rows, select.offset, select.limit);
  return out;
}

PipeResult<ResultSet> finish_rows_unordered(const Select& select, std::vector<ValueRow> rows) {
  if (!select.order_by.empty()) base::stop_thread("finish_rows_unordered: ORDER BY needs keys");
  ResultSet out;
  out.columns = select_column_names(select);
  out.rows = std::move(rows);
  if (select.distinct) dedup_rows(out.rows);
  apply_offset_limit(out.rows, select.offset, select.limit);
  return out;
}

}  // namespace kvoril_engine::exec
