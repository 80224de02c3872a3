#pragma once
// Node and cluster names. The cluster has one name (row "cluster" of cluster_meta) and every
// member one alias (node_aliases, keyed by node id; "local" on a standalone server); witnesses
// carry theirs in the witnesses table. Names are drawn at random on first start (amber-falcon)
// and changed by ALTER CLUSTER SET NAME and ALTER NODE ... SET NAME.
//
// Every read and write is a statement run through the session entry as the server's own work
// (the configured superuser, database "default", via "internal"), so a cluster replicates the
// names like any table. Values never become SQL text: they are bound as parameters.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_proto/message.h"
#include "kvoril_server/context.h"

namespace kvoril_server::naming {

using kvoril_proto::message::Response;
using kvoril_types::value::Value;

inline constexpr std::string_view kCreateClusterMeta =
    "CREATE TABLE IF NOT EXISTS cluster_meta (PRIMARY KEY (id))";
inline constexpr std::string_view kCreateNodeAliases =
    "CREATE TABLE IF NOT EXISTS node_aliases (PRIMARY KEY (node_id))";

// The statement's answer (never an Error response) or its error text; a parse error is the
// entry's "parse error: ..." text.
std::expected<Response, std::string> exec(shared::Context& ctx, std::string_view sql);
// As exec, with the statement's ? parameters bound to `params` in order.
std::expected<Response, std::string> exec_bound(shared::Context& ctx, std::string_view sql,
                                                std::vector<Value> params);

// The first cell of the first row when it is a text value.
std::optional<std::string> one_string(const Response& response);

// (node id, alias) pairs in table order; empty on any error.
std::vector<std::pair<std::string, std::string>> all_aliases(shared::Context& ctx);
std::optional<std::string> cluster_name(shared::Context& ctx);

inline constexpr std::size_t kNameWords = 30;
// "adjective-animal": adjective h mod 30, animal (h >> 16) mod 30.
std::string name_from_hash(std::uint64_t h);
// A name from a keyed hash of the wall clock; the keys come from the operating system, and
// without them there is no name (the error is the system's).
std::expected<std::string, std::string> random_name();

std::expected<void, std::string> rename_cluster(shared::Context& ctx, std::string_view name);
// `node` is any reference resolve_node_ref accepts.
std::expected<void, std::string> rename_node(shared::Context& ctx, std::string_view node,
                                             std::string_view alias);

struct Member {
  std::string node_id;
};
struct Witness {
  std::string witness_id;
};
using Resolved = std::variant<Member, Witness>;

// A node id, alias, witness id or witness alias, optionally qualified as
// <cluster>.node.<name> or <cluster>.witness.<name>. Members are tried before witnesses.
std::expected<Resolved, std::string> resolve_node_ref(shared::Context& ctx,
                                                      std::string_view reference);

// The id the alias row is kept under: the node's id on a cluster, "local" on a standalone
// server.
std::string own_node_id(shared::Context& ctx);
// One pass of alias assignment: creates both tables and draws a cluster name and this node's
// alias where they are missing, never overwriting one. The error is the failing step's text.
std::expected<void, std::string> assign_names_once(shared::Context& ctx);
// Repeats assign_names_once once a second until a pass succeeds, on a detached thread.
void spawn_alias_assignment(std::shared_ptr<shared::Context> ctx);

}  // namespace kvoril_server::naming
