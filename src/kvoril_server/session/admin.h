#pragma once
// Administration operations, reached as POST /admin/... over HTTP and from the SQL
// administration statements: live configuration, the slow-query ring and cluster membership.
// Answers are a status code and a JSON object whose keys are in byte order.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kvoril_server/context.h"

namespace kvoril_server::admin {

struct Status {};
struct AddNode {
  std::string addr;
};
struct RemoveNode {
  std::string id;
};
struct Repair {};
struct Reclaim {};
struct Slow {};
struct ConfigShow {};
struct ConfigGet {
  std::string key;
};
struct ConfigSet {
  std::string key;
  std::string value;
};

using AdminCmd = std::variant<Status, AddNode, RemoveNode, Repair, Reclaim, Slow, ConfigShow,
                              ConfigGet, ConfigSet>;

// The command of an /admin/ path (without query string; exact, case-sensitive) and body; nothing
// for an unknown path or a missing required field.
std::optional<AdminCmd> parse(std::string_view path, std::string_view body);

// A body field: a body not starting with "{" is the value of any field; otherwise the member,
// when it is a non-empty string.
std::optional<std::string> field(std::string_view body, std::string_view name);
// The "value" field: an empty body is empty text, a plain body is itself; otherwise the member
// "value" when it is a string (empty included).
std::optional<std::string> opt_field(std::string_view body);

// The admin lock, taken even when an earlier holder failed while holding it.
std::unique_lock<std::mutex> lock(shared::Context& ctx);

// Authorises `role`, counts and runs the command.
shared::JsonAnswer handle(shared::Context& ctx, std::string_view role, const AdminCmd& cmd);

}  // namespace kvoril_server::admin
