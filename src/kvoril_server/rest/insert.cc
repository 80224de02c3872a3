#include "kvoril_server/rest/insert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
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

namespace {

// The deepest nesting of arrays and objects outside strings.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::expected<InsertPlan, std::pair<std::uint16_t, Value>> plan_insert(
    std::span<const std::uint8_t> body) {
  auto refuse = [](std::string_view text) {
    return std::unexpected(std::pair<std::uint16_t, Value>{400, error_answer(text)});
  };
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (nesting(text) > kMaxInsertNesting) return refuse("invalid JSON body: recursion limit exceeded");
  // One DOM whose objects are already name-ordered maps keeping the last of duplicate names,
  // which is exactly a row's column order.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    auto described = base::json::parse(text);
    return refuse("invalid JSON body: " +
                  (described ? std::string("not a single JSON document")
                             : described.error().to_string()));
  }
  if (!doc.is_object()) return refuse("body must be a JSON object");
  InsertPlan plan;
  auto table = doc.find("table");
  if (table == doc.end() || !table->is_string() || table->get_ref<const std::string&>().empty())
    return refuse("missing \"table\"");
  plan.table = table->get<std::string>();
  if (auto db = doc.find("db");
      db != doc.end() && db->is_string() && !db->get_ref<const std::string&>().empty())
    plan.database = db->get<std::string>();
  auto rows = doc.find("rows");
  if (rows == doc.end() || !rows->is_array()) return refuse("missing \"rows\" array");
  if (rows->empty()) return plan;
  if (auto c = doc.find("consistency"); c != doc.end() && c->is_string()) {
    Value name(c->get<std::string>());
    auto level = consistency_of(&name);
    if (!level) return refuse(level.error());
    plan.consistency = *level;
  }
  std::size_t position = 0;
  for (auto& row : *rows) {
    if (!row.is_object()) return refuse("row " + std::to_string(position) + " is not a JSON object");
    std::vector<std::string> columns;
    std::vector<ast::Expr> values;
    columns.reserve(row.size());
    values.reserve(row.size());
    for (auto& [name, value] : row.items()) {
      columns.push_back(name);
      values.push_back(ast::Expr::literal(kvoril_types::value::Value::from_json(value)));
    }
    InsertGroup* group = nullptr;
    for (InsertGroup& g : plan.groups)
      if (g.columns == columns) {
        group = &g;
        break;
      }
    if (group == nullptr) group = &plan.groups.emplace_back(InsertGroup{std::move(columns), {}});
    group->rows.push_back(std::move(values));
    ++position;
  }
  return plan;
}

std::pair<std::uint16_t, Value> handle_insert(shared::Context& ctx, std::string_view user,
                                              std::span<const std::uint8_t> body) {
  auto plan = plan_insert(body);
  if (!plan) return std::move(plan.error());
  std::uint64_t inserted = 0;
  for (InsertGroup& g : plan->groups) {
    std::uint64_t count = g.rows.size();
    ast::Insert insert;
    insert.table = plan->table;
    insert.columns = std::move(g.columns);
    insert.rows = std::move(g.rows);
    std::string database = plan->database;
    msg::Response outcome = shared::execute_session_statement_via(
        ctx, user, database, "INSERT (JSON)", ast::Statement(std::move(insert)),
        plan->consistency, "rest", nullptr);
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
