#include "kvoril_server/rest/insert.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/text.h"
#include "kvoril_server/session_entry.h"
#include "kvoril_sql/ast.h"

namespace kvoril_server::rest {
namespace {

namespace msg = kvoril_proto::message;
namespace ast = kvoril_sql::ast;
using base::json::Value;

Value error_answer(std::string_view text) {
  Value v = Value::object();
  v.add_member("error", Value(text));
  return v;
}

Value failed_group(std::string_view text, std::uint64_t inserted) {
  Value v = error_answer(text);
  v.add_member("inserted", Value(inserted));
  return v;
}

struct Group {
  std::vector<std::string> columns;
  std::vector<std::vector<ast::Expr>> rows;
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<std::uint8_t, std::string> consistency_of(const Value* member) {
  if (member == nullptr || !member->is_string()) return shared::kConsistencyUnset;
  std::string lower = ascii_lower(*member->as_string());
  if (lower == "one") return 0;
  if (lower == "quorum") return 1;
  if (lower == "all") return 2;
  return std::unexpected("bad consistency " + base::debug_quoted(lower));
}

std::pair<std::uint16_t, Value> handle_insert(shared::Context& ctx, std::string_view user,
                                              std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // One DOM whose objects are already name-ordered maps keeping the last of duplicate names,
  // which is exactly a row's column order.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    auto described = base::json::parse(text);
    std::string why = described ? "not a single JSON document" : described.error().to_string();
    return {400, error_answer("invalid JSON body: " + why)};
  }
  if (!doc.is_object()) return {400, error_answer("body must be a JSON object")};
  auto table = doc.find("table");
  if (table == doc.end() || !table->is_string() || table->get_ref<const std::string&>().empty())
    return {400, error_answer("missing \"table\"")};
  std::string database = "default";
  if (auto db = doc.find("db");
      db != doc.end() && db->is_string() && !db->get_ref<const std::string&>().empty())
    database = db->get<std::string>();
  auto rows = doc.find("rows");
  if (rows == doc.end() || !rows->is_array()) return {400, error_answer("missing \"rows\" array")};
  if (rows->empty()) {
    Value ok = Value::object();
    ok.add_member("inserted", Value(0));
    return {200, ok};
  }
  std::uint8_t consistency = shared::kConsistencyUnset;
  if (auto c = doc.find("consistency"); c != doc.end() && c->is_string()) {
    Value name(c->get<std::string>());
    auto level = consistency_of(&name);
    if (!level) return {400, error_answer(level.error())};
    consistency = *level;
  }

  std::vector<Group> groups;
  std::size_t position = 0;
  for (auto& row : *rows) {
    if (!row.is_object())
      return {400, error_answer("row " + std::to_string(position) + " is not a JSON object")};
    std::vector<std::string> columns;
    std::vector<ast::Expr> values;
    columns.reserve(row.size());
    values.reserve(row.size());
    for (auto& [name, value] : row.items()) {
      columns.push_back(name);
      values.push_back(ast::Expr::literal(kvoril_types::value::Value::from_json(value)));
    }
    Group* group = nullptr;
    for (Group& g : groups)
      if (g.columns == columns) {
        group = &g;
        break;
      }
    if (group == nullptr) group = &groups.emplace_back(Group{std::move(columns), {}});
    group->rows.push_back(std::move(values));
    ++position;
  }

  std::uint64_t inserted = 0;
  for (Group& g : groups) {
    std::uint64_t count = g.rows.size();
    ast::Insert insert;
    insert.table = table->get<std::string>();
    insert.columns = std::move(g.columns);
    insert.rows = std::move(g.rows);
    msg::Response outcome = shared::execute_session_statement_via(
        ctx, user, database, "INSERT (JSON)", ast::Statement(std::move(insert)), consistency,
        "rest", nullptr);
    if (std::holds_alternative<msg::Mutation>(outcome.body) ||
        std::holds_alternative<msg::Ddl>(outcome.body)) {
      inserted += count;
      continue;
    }
    if (const auto* e = std::get_if<msg::Error>(&outcome.body)) {
      std::uint16_t status = e->message.find("permission denied") != std::string::npos ? 403 : 400;
      return {status, failed_group(e->message, inserted)};
    }
    return {500, failed_group("unexpected response: " + outcome.debug_string(), inserted)};
  }
  Value ok = Value::object();
  ok.add_member("inserted", Value(inserted));
  return {200, ok};
}

}  // namespace kvoril_server::rest
