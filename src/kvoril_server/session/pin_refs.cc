#include "kvoril_server/session/pin_refs.h"

#include <algorithm>

#include "kvoril_sql/ast.h"
#include "kvoril_sql/token.h"

namespace kvoril_server::shared {
namespace {

namespace ast = kvoril_sql::ast;

constexpr std::string_view kStandalonePins =
    "nodes = [...] needs a cluster: standalone has no members to pin to";

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> split_members(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    out.push_back(
        trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start)));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string quoted_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

bool is_nodes_key(const kvoril_sql::token::Token& t) {
  if (!t.is(kvoril_sql::token::TokenKind::Ident) || t.text().size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = t.text()[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "nodes"[i]) return false;
  }
  return true;
}

}  // namespace

std::string rewrite_pin_literals(std::string_view sql, const AliasRewrites& rewrites) {
  using kvoril_sql::token::TokenKind;
  auto tokens = kvoril_sql::token::tokenize_spans(sql);
  if (!tokens || rewrites.empty()) return std::string(sql);
  std::string out;
  std::size_t copied = 0;
  const auto& t = *tokens;
  for (std::size_t i = 3; i < t.size(); ++i) {
    // ( or , then nodes = 'literal': one entry of an option list.
    const bool in_option =
        (t[i - 3].token.is(TokenKind::LParen) || t[i - 3].token.is(TokenKind::Comma)) &&
        is_nodes_key(t[i - 2].token) && t[i - 1].token.is(TokenKind::Eq) &&
        t[i].token.is(TokenKind::Str);
    if (!in_option) continue;
    for (const auto& [reference, id] : rewrites) {
      if (t[i].token.text() != reference) continue;
      out.append(sql.substr(copied, t[i].begin - copied));
      out += quoted_literal(id);
      copied = t[i].end;
      break;  // an id is never itself a rewritten reference
    }
  }
  out.append(sql.substr(copied));
  return out;
}

std::expected<std::vector<std::string>, std::string> resolve_pin_list(
    const std::optional<std::vector<std::string>>& members, const NodeResolver& resolve,
    AliasRewrites& rewrites, const std::vector<std::string>& references) {
  if (!members) return std::unexpected(std::string(kStandalonePins));
  auto is_member = [&](std::string_view id) {
    return std::find(members->begin(), members->end(), id) != members->end();
  };
  AliasRewrites added;
  std::vector<std::string> out;
  for (const std::string& reference : references) {
    std::string id = reference;
    if (!is_member(reference)) {
      auto resolved = resolve(reference);
      if (resolved && std::holds_alternative<naming::Witness>(*resolved)) {
        return std::unexpected(
            "cannot pin '" + reference + "': witnesses mirror tables, they never own them" +
            std::string(30, ' ') + "(use WITH (witness = ...) to control mirroring)");
      }
      if (!resolved || !is_member(std::get<naming::Member>(*resolved).node_id)) {
        std::string list;
        for (const auto& m : *members) list += (list.empty() ? "" : ", ") + m;
        return std::unexpected("cannot pin '" + reference +
                               "': not a current member (members: " + list + ")");
      }
      id = std::get<naming::Member>(*resolved).node_id;
    }
    if (id != reference) added.emplace_back(reference, id);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  rewrites.insert(rewrites.end(), added.begin(), added.end());
  return out;
}

std::expected<std::vector<std::string>, std::string> resolve_pin_refs(
    Context& ctx, AliasRewrites& rewrites, const std::vector<std::string>& references) {
  return resolve_pin_list(
      ctx.backend().member_ids(),
      [&](std::string_view reference) { return naming::resolve_node_ref(ctx, reference); },
      rewrites, references);
}

std::expected<AliasRewrites, std::string> resolve_statement_pins(
    ast::Statement& statement,
    const std::function<std::expected<std::vector<std::string>, std::string>(
        AliasRewrites&, const std::vector<std::string>&)>& resolve_list) {
  AliasRewrites rewrites;
  if (auto* create = statement.get_if<ast::CreateTable>()) {
    if (create->nodes.empty()) return rewrites;
    auto ids = resolve_list(rewrites, create->nodes);
    if (!ids) return std::unexpected(std::move(ids).error());
    create->nodes = std::move(*ids);
    return rewrites;
  }
  auto* alter = statement.get_if<ast::AlterTable>();
  if (alter == nullptr || alter->action.kind != ast::AlterAction::Kind::SetOptions) return rewrites;
  // Resolved into a copy, so a failure leaves every option as written.
  auto options = alter->action.options;
  for (auto& [key, value] : options) {
    if (key != "nodes") continue;
    auto ids = resolve_list(rewrites, split_members(value));
    if (!ids) return std::unexpected(std::move(ids).error());
    std::string joined;
    for (const auto& id : *ids) joined += (joined.empty() ? "" : ",") + id;
    value = std::move(joined);
  }
  alter->action.options = std::move(options);
  return rewrites;
}

}  // namespace kvoril_server::shared
