#pragma once
// The connected-client registry: one row of the memory table default.drivers per live client
// connection, inserted when the connection has logged in and deleted when it ends, so clients
// are listed with `SELECT * FROM drivers`. Rows are written through the ordinary statement path
// as the superuser, via "internal", with the values bound into the statement tree.
//
// Columns: conn_id (primary key, "<node>-<sequence>"), node, endpoint ("binary" or "mqtt"),
// remote_addr, auth_user, connected_at (milliseconds since the epoch).
//
// A table of that name that is not a memory table holds someone's data: it is left alone and
// the registry stays off for the life of the server, which one server-log line reports.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvoril_server::shared {
class Context;
}  // namespace kvoril_server::shared

namespace kvoril_server::drivers {

inline constexpr std::string_view kTable = "drivers";

// Process-wide registration sequence; failed registrations consume numbers too.
extern std::atomic<std::uint64_t> CONN_SEQ;

// Whether the table is known to be ready, kept per server context.
enum class TableState : std::uint8_t { Unknown, Ready, Off };

class ConnGuard {
 public:
  // Never fails: a registration that could not be written gives a guard without an id.
  ConnGuard(shared::Context& ctx, std::string_view node, std::string_view endpoint,
            std::string_view remote_addr, std::string_view user);
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard();

  const std::optional<std::string>& conn_id() const { return conn_id_; }

 private:
  shared::Context& ctx_;
  std::optional<std::string> conn_id_;
};

}  // namespace kvoril_server::drivers
