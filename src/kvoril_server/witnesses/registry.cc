/*
 * Keeps the witness registry through SQL run by the naming helpers, and turns its answers into
 * typed rows. Reading looks columns up by name, so missing or mistyped cells become defaults, not
 * errors. Registration first reads the row's account, then picks UPDATE or INSERT. The set-up
 * thread repeats one idempotent pass until the tables both paths use exist. Nothing is cached
 * here, so each call queries the tables again.
 */
#include "kvoril_server/witnesses/registry.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/thread.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/naming.h"

namespace kvoril_server::witnesses {
namespace {

namespace reg_msg = kvoril_proto::message;
using kvoril_types::value::Value;

// The index holds for every row of the same answer, so callers look a column up once. None means
// the answer lacks the column.
std::optional<std::size_t> column_of(const reg_msg::Rows& rows, std::string_view name) {
  for (std::size_t i = 0; i < rows.columns.size(); ++i)
    if (rows.columns[i] == name) return i;
  return std::nullopt;
}

// A missing column and a row too short for it both give null, which the converters below accept.
// The pointer is into the row and lives no longer than the answer.
const Value* cell_at(const reg_msg::Row& row, std::optional<std::size_t> at) {
  return at && *at < row.size() ? &row[*at] : nullptr;
}

std::string text_or_empty(const Value* v) {
  const std::string* s = v != nullptr ? v->get_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

// Text such as "soon" is not parsed; it reads as 0, the same as a missing cell.
std::int64_t int_or_zero(const Value* v) {
  const std::int64_t* i = v != nullptr ? v->get_int() : nullptr;
  return i != nullptr ? *i : 0;
}

}  // namespace

std::optional<std::int64_t> WitnessRow::oldest_sync_at_ms() const {
  const auto* entries = watermarks ? watermarks->get_document() : nullptr;
  if (entries == nullptr) return std::nullopt;
  std::optional<std::int64_t> oldest;
  for (const auto& [table, entry] : *entries) {
    const auto* fields = entry.get_document();
    const Value* synced = fields != nullptr ? fields->get("synced_at") : nullptr;
    const std::int64_t* at = synced != nullptr ? synced->get_int() : nullptr;
    // No value is kept apart from 0: the first integer found starts the minimum, so a negative
    // time can win too. Entries of 40, -3 and 1000 give -3.
    if (at != nullptr) oldest = oldest ? std::min(*oldest, *at) : *at;
  }
  return oldest;
}

std::vector<WitnessRow> read_all(shared::Context& ctx) {
  std::vector<WitnessRow> out;
  // Before the first start has made the table there is no witness to list.
  if (!ctx.backend().has_local_table("witnesses")) return out;
  // Every field any row holds: a column that no row has is missing from the answer, where a
  // named selection would report it as null.
  auto answer = naming::exec(ctx, "SELECT * FROM witnesses");
  // A failed statement looks the same to the caller as a registry without witnesses.
  if (!answer) return out;
  const auto* rows = std::get_if<reg_msg::Rows>(&answer->body);
  if (rows == nullptr) return out;
  const auto id = column_of(*rows, "witness_id"), region = column_of(*rows, "region"),
             registered = column_of(*rows, "registered_at"),
             seen = column_of(*rows, "last_seen_at"), alias = column_of(*rows, "alias"),
             marks = column_of(*rows, "watermarks");
  // Alias and watermarks are not required: cell_at turns their absence into null, and the row
  // falls back to its id and to no watermarks.
  if (!id || !region || !registered || !seen) return out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    WitnessRow w;
    w.witness_id = text_or_empty(cell_at(row, id));
    w.alias = text_or_empty(cell_at(row, alias));
    if (w.alias.empty()) w.alias = w.witness_id;
    w.region = text_or_empty(cell_at(row, region));
    w.registered_at = int_or_zero(cell_at(row, registered));
    w.last_seen_at = int_or_zero(cell_at(row, seen));
    // A null cell is stored as absent, so readers test one state. Any other value is kept as it
    // is, even one that is not an object.
    if (const Value* m = cell_at(row, marks); m != nullptr && !m->is_null()) w.watermarks = *m;
    out.push_back(std::move(w));
  }
  return out;
}

std::int64_t grace_period_secs(shared::Context& ctx) {
  auto answer =
      naming::exec(ctx, "SELECT grace_period_secs FROM witness_gc_config WHERE id = 'default'");
  // Before the set-up has made the table the statement fails, and the default applies.
  if (!answer) return kDefaultGracePeriodSecs;
  const auto* rows = std::get_if<reg_msg::Rows>(&answer->body);
  if (rows == nullptr || rows->rows.empty() || rows->rows.front().empty())
    return kDefaultGracePeriodSecs;
  const std::int64_t* secs = rows->rows.front().front().get_int();
  return secs != nullptr ? *secs : kDefaultGracePeriodSecs;
}

std::expected<void, std::string> create_registry_once(shared::Context& ctx) {
  for (std::string_view ddl : {"CREATE TABLE IF NOT EXISTS witnesses (PRIMARY KEY (witness_id))",
                               "CREATE TABLE IF NOT EXISTS witness_gc_config (PRIMARY KEY (id))"}) {
    if (auto made = naming::exec(ctx, ddl); !made) return std::unexpected(made.error());
  }
  // IF NOT EXISTS makes the table statements repeatable; this lookup does the same for the default
  // row. Only its presence counts, so a row with an odd period is also left alone.
  auto existing = naming::exec(ctx, "SELECT id FROM witness_gc_config WHERE id = 'default'");
  if (!existing) return std::unexpected(existing.error());
  const auto* rows = std::get_if<reg_msg::Rows>(&existing->body);
  if (rows != nullptr && !rows->rows.empty()) return {};
  // The number repeats kDefaultGracePeriodSecs inside the SQL text; the two have to change
  // together.
  auto added = naming::exec(
      ctx, "INSERT INTO witness_gc_config (id, grace_period_secs) VALUES ('default', 604800)");
  if (!added) return std::unexpected(added.error());
  return {};
}

std::expected<void, std::string> register_caller(shared::Context& ctx, std::string_view user,
                                                 std::string_view witness_id,
                                                 std::string_view region,
                                                 const std::optional<Value>& watermarks) {
  if (witness_id.empty()) return std::unexpected("REGISTER WITNESS needs a non-empty witness id");
  // A null value has no document either, so it is refused here; only an absent optional means that
  // no watermarks were sent.
  if (watermarks && watermarks->get_document() == nullptr) {
    return std::unexpected("REGISTER WITNESS: WATERMARKS must be an object");
  }
  const bool superuser = ctx.is_superuser(user);
  const Value id = Value::from_string(std::string(witness_id));
  const Value account = Value::from_string(std::string(user));
  // The server's clock, not the caller's: a last_seen_at far ahead would hold every table's
  // tombstones for the whole grace period.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, not a negative time.
  const Value now = Value::from_int(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));

  auto known = naming::exec_bound(ctx, "SELECT account FROM witnesses WHERE witness_id = ?", {id});
  if (!known) return std::unexpected("witness registry read: " + known.error());
  const auto* rows = std::get_if<reg_msg::Rows>(&known->body);
  const bool exists = rows != nullptr && !rows->rows.empty();
  if (exists) {
    // A null, missing or non-text account reads as empty, which counts as not owned.
    const std::string owner =
        rows->rows.front().empty() ? std::string() : text_or_empty(&rows->rows.front().front());
    // A row from before accounts were recorded goes to the first account that refreshes it.
    if (!superuser && !owner.empty() && owner != user) {
      return std::unexpected("permission denied: witness '" + std::string(witness_id) +
                             "' is registered by another account");
    }
  }
  const Value region_value = Value::from_string(std::string(region));
  std::expected<reg_msg::Response, std::string> done;
  if (exists) {
    // The alias and the registration time of a known witness are left alone; the owner of a row
    // the superuser refreshes stays as it was.
    const Value owner_value = superuser ? Value() : account;
    // Without watermarks the column is left out of the UPDATE, so the stored ones survive a plain
    // refresh. In both statements coalesce keeps the stored account when the bound one is null,
    // and otherwise writes the caller's, which claims an unowned row.
    if (watermarks) {
      done =
          naming::exec_bound(ctx,
                             "UPDATE witnesses SET last_seen_at = ?, region = ?, "
                             "account = coalesce(?, account), watermarks = ? WHERE witness_id = ?",
                             {now, region_value, owner_value, *watermarks, id});
    } else {
      done = naming::exec_bound(ctx,
                                "UPDATE witnesses SET last_seen_at = ?, region = ?, "
                                "account = coalesce(?, account) WHERE witness_id = ?",
                                {now, region_value, owner_value, id});
    }
  } else {
    // A new row takes its id as alias and one clock reading for both times, so registered_at
    // equals last_seen_at until the first refresh.
    done = naming::exec_bound(
        ctx,
        "INSERT INTO witnesses (witness_id, alias, region, registered_at, last_seen_at, account, "
        "watermarks) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, id, region_value, now, now, account, watermarks ? *watermarks : Value()});
  }
  if (!done) return std::unexpected("witness registration: " + done.error());
  return {};
}

// The lambda owns a reference to the context, which keeps it alive while the detached thread
// retries. The thread ends after the first pass that succeeds.
void spawn_registry_setup(std::shared_ptr<shared::Context> ctx) {
  std::thread t = base::spawn("witness registry set-up", [ctx = std::move(ctx)] {
    while (!create_registry_once(*ctx)) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  t.detach();
}

}  // namespace kvoril_server::witnesses
