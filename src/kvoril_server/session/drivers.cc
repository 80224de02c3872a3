/*
 * Registers each live client connection through a guard object: the constructor checks that the
 * table is usable, draws a sequence number and inserts a row, and the destructor deletes that row.
 * The table's state is an atomic byte in the server context that these functions move from Unknown
 * to Ready or Off and never back, so connections examine the table only until it is settled. A
 * refused table or a failed insert leaves the guard without an id, and its destructor then does
 * nothing.
 */
#include "kvoril_server/session/drivers.h"

#include <chrono>
#include <vector>

#include "kvoril_server/context.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::drivers {

std::atomic<std::uint64_t> CONN_SEQ{0};

namespace {

namespace msg = kvoril_proto::message;
using kvoril_types::value::Value;

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS drivers (PRIMARY KEY (conn_id)) WITH (memory = true)";
constexpr std::string_view kInsert =
    "INSERT INTO drivers (conn_id, node, endpoint, remote_addr, auth_user, connected_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDelete = "DELETE FROM drivers WHERE conn_id = ?";

bool succeeded(const msg::Response& r) { return !std::holds_alternative<msg::Error>(r.body); }

// The two texts are fixed: each is parsed once for the process, not at every connect and close.
// The statement then runs as execute_bound_as would run it, the same text shown and logged.
struct Fixed {
  std::string_view sql;
  kvoril_sql::parser::PResult<kvoril_sql::ast::Statement> statement;
};

// Built on first use. The language lets one thread initialise a local static while others wait, so
// connections share the result without a lock.
const Fixed& insert_row() {
  static const Fixed fixed{kInsert, kvoril_sql::parser::parse(kInsert)};
  return fixed;
}

const Fixed& delete_row() {
  static const Fixed fixed{kDelete, kvoril_sql::parser::parse(kDelete)};
  return fixed;
}

// The registry's statements never wait on the inference provider: a client's connect and close
// leave the embedding queues to the statements of the clients.
bool run_bound(shared::Context& ctx, const Fixed& fixed, const std::vector<Value>& values) {
  // The parse result is kept for the process, so a failure here repeats at every call and counts
  // as a row not written.
  if (!fixed.statement) return false;
  return succeeded(shared::execute_bound_parsed(ctx, ctx.superuser(), "default", fixed.sql,
                                                *fixed.statement, values,
                                                shared::kConsistencyUnset,
                                                shared::EmbedDrain::Skip));
}

bool prepare_table(shared::Context& ctx) {
  auto& state = ctx.drivers_table_state();
  const auto now = static_cast<TableState>(state.load());
  if (now == TableState::Ready) return true;
  if (now == TableState::Off) return false;
  // Only an answer equal to false turns the registry off. Otherwise the CREATE below runs, and its
  // IF NOT EXISTS keeps a table that is already there.
  if (ctx.backend().table_is_memory(kTable) == false) {
    std::uint8_t expected = static_cast<std::uint8_t>(TableState::Unknown);
    // The exchange from Unknown succeeds for one thread only, so connections arriving together
    // produce a single log line.
    if (state.compare_exchange_strong(expected, static_cast<std::uint8_t>(TableState::Off)))
      kvoril_types::slog::server_log(
          "kvoril: table default.drivers exists and is not the connected-client registry; the "
          "registry is off");
    return false;
  }
  // A failed creation leaves the state at Unknown, so the next connection tries again.
  if (!succeeded(shared::execute_as(ctx, ctx.superuser(), kCreate, shared::EmbedDrain::Skip)))
    return false;
  // A concurrent first connection may have found a foreign table meanwhile; Off stays Off.
  std::uint8_t expected = static_cast<std::uint8_t>(TableState::Unknown);
  state.compare_exchange_strong(expected, static_cast<std::uint8_t>(TableState::Ready));
  // Read back instead of using the exchange's result: losing to a thread that stored Ready is
  // still success, losing to Off is not.
  return static_cast<TableState>(state.load()) == TableState::Ready;
}

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

ConnGuard::ConnGuard(shared::Context& ctx, std::string_view node, std::string_view endpoint,
                     std::string_view remote_addr, std::string_view user)
    : ctx_(ctx) {
  if (!prepare_table(ctx)) return;
  const std::uint64_t seq = CONN_SEQ.fetch_add(1);
  std::string id = std::string(node) + "-" + std::to_string(seq);
  // The values are bound by position, so their order must match the column list in kInsert.
  std::vector<Value> values = {Value::from_string(id),
                               Value::from_string(std::string(node)),
                               Value::from_string(std::string(endpoint)),
                               Value::from_string(std::string(remote_addr)),
                               Value::from_string(std::string(user)),
                               Value::from_int(now_ms())};
  // Set only after the insert succeeded, because the id is what tells the destructor there is a
  // row to delete.
  if (run_bound(ctx, insert_row(), values)) conn_id_ = std::move(id);
}

ConnGuard::~ConnGuard() {
  if (!conn_id_) return;
  (void)run_bound(ctx_, delete_row(), {Value::from_string(*conn_id_)});
}

}  // namespace kvoril_server::drivers
