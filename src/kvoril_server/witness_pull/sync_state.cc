/*
 * Reads, writes and deletes the rows of witness_sync_state through SQL statements run on the local
 * server. Loading swallows errors, because an empty state merely costs a full pass, whereas saving
 * and forgetting report theirs to the caller. Unsigned counters are cast to signed integers on the
 * way in and back on the way out.
 */
#include "kvoril_server/witness_pull/sync_state.h"

#include "kvoril_server/session/naming.h"

namespace kvoril_server::witness_pull {
namespace {

namespace ss_msg = kvoril_proto::message;
using kvoril_types::value::Value;

// Counters are unsigned; they travel as the engine's signed integers bit for bit.
std::uint64_t counter_at(const ss_msg::Row& row, std::size_t i) {
  // A missing column, a NULL or a value of another type reads as 0. The largest unsigned value is
  // stored as -1 and the cast restores it.
  const std::int64_t* v = i < row.size() ? row[i].get_int() : nullptr;
  return v != nullptr ? static_cast<std::uint64_t>(*v) : 0;
}

std::string text_at(const ss_msg::Row& row, std::size_t i) {
  const std::string* v = i < row.size() ? row[i].get_string() : nullptr;
  return v != nullptr ? *v : std::string();
}

Value counter(std::uint64_t v) { return Value::from_int(static_cast<std::int64_t>(v)); }

}  // namespace

// The column order of the SELECT must match the indexes passed to text_at and counter_at below.
// The key is bound as a parameter, so quotes or control characters in it need no escaping.
SyncState load_sync_state(shared::Context& ctx, std::string_view key) {
  auto answer = naming::exec_bound(
      ctx,
      "SELECT member, seq, watermark, last_full, opened, late, created, arrivals FROM "
      "witness_sync_state "
      "WHERE tbl = ?",
      {Value::from_string(std::string(key))});
  if (!answer) return {};
  const auto* rows = std::get_if<ss_msg::Rows>(&answer->body);
  if (rows == nullptr || rows->rows.empty()) return {};
  const ss_msg::Row& row = rows->rows.front();
  SyncState state;
  state.member = text_at(row, 0);
  state.seq = counter_at(row, 1);
  state.watermark = counter_at(row, 2);
  state.last_full = counter_at(row, 3);
  state.opened = text_at(row, 4);
  state.late = counter_at(row, 5);
  state.created = text_at(row, 6);
  state.arrivals = counter_at(row, 7);
  return state;
}

std::expected<void, std::string> forget_sync_state(shared::Context& ctx, std::string_view stored) {
  auto answer = naming::exec(ctx, "SELECT tbl FROM witness_sync_state");
  if (!answer) return std::unexpected("sync state read: " + answer.error());
  const auto* rows = std::get_if<ss_msg::Rows>(&answer->body);
  if (rows == nullptr) return {};
  // The bar keeps tables apart whose names share a beginning: forgetting "ab" removes "ab" and
  // "ab|<address>" but leaves "abc" alone.
  const std::string per_member = std::string(stored) + "|";
  for (const ss_msg::Row& row : rows->rows) {
    const std::string* key = row.empty() ? nullptr : row[0].get_string();
    if (key == nullptr || (*key != stored && !key->starts_with(per_member))) continue;
    auto gone = naming::exec_bound(ctx, "DELETE FROM witness_sync_state WHERE tbl = ?",
                                   {Value::from_string(*key)});
    // Rows deleted before a failure stay deleted; calling again picks up the remaining ones.
    if (!gone) return std::unexpected("sync state reset: " + gone.error());
  }
  return {};
}

std::expected<void, std::string> save_sync_state(shared::Context& ctx, std::string_view key,
                                                 const SyncState& state) {
  // Each column is written, so fields left at their defaults overwrite what the row held before.
  // The values must stay in the order of the column list.
  auto saved = naming::exec_bound(
      ctx,
      "INSERT INTO witness_sync_state (tbl, member, seq, watermark, last_full, "
      "opened, late, created, arrivals) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Value::from_string(std::string(key)), Value::from_string(state.member), counter(state.seq),
       counter(state.watermark), counter(state.last_full), Value::from_string(state.opened),
       counter(state.late), Value::from_string(state.created), counter(state.arrivals)});
  if (!saved) return std::unexpected("sync state save: " + saved.error());
  return {};
}

}  // namespace kvoril_server::witness_pull
