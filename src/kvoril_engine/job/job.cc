/*
 * Builds the names, keys and variables that job runs share: run ids, the stored names of a
 * database's two job tables, state row keys and the bindings for a run's body. Nothing here keeps
 * state, so call order does not matter. The database picks the table, and the bare job name picks
 * the row inside it.
 */
#include "kvoril_engine/job/job.h"

#include <cstdio>

#include "kvoril_engine/catalog/names.h"

namespace kvoril_engine::job {
namespace {

Value field_or_null(const Document& doc, std::string_view name) {
  const Value* v = doc.get(name);
  return v != nullptr ? *v : Value::null();
}

}  // namespace

std::string Outcome::debug_string() const {
  switch (kind) {
    case Kind::Skipped:
      return "Skipped";
    case Kind::Idle:
      return "Idle";
    case Kind::Held:
      return "Held";
    case Kind::Ran:
      break;
  }
  return "Ran { failed: " + std::string(failed ? "true" : "false") +
         ", missed: " + std::to_string(missed) + ", lag_ms: " + std::to_string(lag_ms) + " }";
}

Bindings RunContext::bindings() const {
  Bindings out;
  // A run fed by an event has no scheduled slot, so the body sees NULL instead of the number in
  // scheduled_at.
  out.emplace_back("SCHEDULED_AT", event ? Value::null() : Value::from_timestamp(scheduled_at));
  out.emplace_back("CURRENT_RUN", Value::from_string(run_id));
  out.emplace_back("LAST_SUCCESS",
                   last_success ? Value::from_timestamp(*last_success) : Value::null());
  out.emplace_back("PREVIOUS_RESULT", previous_result ? *previous_result : Value::null());
  // Without an event these four names are absent, not bound to NULL.
  if (event) {
    out.emplace_back("NEW", field_or_null(*event, "doc"));
    out.emplace_back("OLD", field_or_null(*event, "old"));
    out.emplace_back("EVENT", field_or_null(*event, "id"));
    out.emplace_back("OP", field_or_null(*event, "op"));
  }
  return out;
}

std::string run_id(std::string_view bare, std::int64_t time_ms, std::string_view node) {
  // Padding makes the ids of one job and node sort as text in time order from time zero up: 5
  // gives 00000000000000000005. The longest int64 takes 20 characters with its sign, so 32 bytes
  // suffice.
  char digits[32];
  // A negative time keeps its sign inside the 20 characters.
  std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(time_ms));
  std::string out(bare);
  out += '-';
  out += digits;
  out += '-';
  out += node;
  return out;
}

std::string state_table_of(std::string_view database) {
  return names::qualify(database, kStateTable);
}

std::string runs_table_of(std::string_view database) {
  return names::qualify(database, kRunsTable);
}

std::vector<std::uint8_t> state_row_key(std::string_view bare) {
  std::vector<std::uint8_t> key;
  Value::from_array({Value::from_string(std::string(bare))}).encode_into(key);
  return key;
}

}  // namespace kvoril_engine::job
