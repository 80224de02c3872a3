#pragma once
// Tables pinned to cluster members may name them by id, alias or any reference the naming
// service resolves; before such a statement runs every reference becomes a current member's id.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_server/context.h"
#include "kvoril_server/session/naming.h"

namespace kvoril_sql::ast {
struct Statement;
}  // namespace kvoril_sql::ast

namespace kvoril_server::shared {

// (reference, node id) for each reference that resolved to a different text.
using AliasRewrites = std::vector<std::pair<std::string, std::string>>;
using NodeResolver =
    std::function<std::expected<naming::Resolved, std::string>(std::string_view reference)>;

// One pin list against the current members (none: a standalone node, which has no members to
// pin to). The output keeps the first occurrence of each id.
std::expected<std::vector<std::string>, std::string> resolve_pin_list(
    const std::optional<std::vector<std::string>>& members, const NodeResolver& resolve,
    AliasRewrites& rewrites, const std::vector<std::string>& references);

// resolve_pin_list with the context's members and naming::resolve_node_ref.
std::expected<std::vector<std::string>, std::string> resolve_pin_refs(
    Context& ctx, AliasRewrites& rewrites, const std::vector<std::string>& references);

// Resolves the pin lists of a CREATE TABLE (its nodes list) or an ALTER TABLE (every option
// keyed exactly "nodes", split at commas and trimmed) in place; the error is the first failing
// reference's text and leaves the statement unchanged.
std::expected<AliasRewrites, std::string> resolve_statement_pins(
    kvoril_sql::ast::Statement& statement,
    const std::function<std::expected<std::vector<std::string>, std::string>(
        AliasRewrites&, const std::vector<std::string>&)>& resolve_list);

// The statement text with each rewrite applied to the string literals that stand as the value of
// a `nodes` option: a literal equal to the reference becomes the node id's literal. Literals
// anywhere else stay as written, whatever they hold. A text that does not tokenize is returned
// unchanged.
std::string rewrite_pin_literals(std::string_view sql, const AliasRewrites& rewrites);

}  // namespace kvoril_server::shared
