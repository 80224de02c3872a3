/*
 * Turns one JSON body into SQL inserts and answers with a status and a JSON object. A scan first
 * pulls out the target table and database so that privileges can be checked before any row is
 * converted. The body is then parsed in full and its rows are sorted into groups that share the
 * same columns, and any bad row refuses the whole body before a statement has run. Each group
 * finally runs as its own insert, in order, and the first failure ends the request with the number
 * of rows already accepted.
 */
#include "kvoril_server/rest/insert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "kvoril_server/session/privileges.h"
#include "kvoril_server/session/session_entry.h"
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
  // Only ASCII letters change, so the result doesn't depend on the locale and the bytes of UTF-8
  // sequences pass through untouched.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// A missing member and one that isn't a string both count as unset, so a number here is ignored
// and not refused. Names match in any ASCII case: "Quorum" gives 1.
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
  // Counts brackets in one flat loop without recursion, so the scan itself can't run out of stack
  // however deep the input is. It doesn't check that brackets match. For {"rows":[{"a":[1]}]} the
  // depth climbs 1, 2, 3, 4 and the result is 4.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" doesn't end the string and brackets after it
      // aren't counted.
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

// Collects the strings under "table" and "db" at the top level of the document; the last of
// duplicate names wins, as in the document the plan is built from.
struct TargetSax : nlohmann::json_sax<nlohmann::json> {
  std::size_t depth = 0;
  bool top_object = false;
  // Says which member the next value belongs to, by pointing at table_text or db_text. Those two
  // strings serve only as addresses to compare with; the values themselves go to table and db.
  std::string* want = nullptr;
  std::optional<std::string> table, db;
  std::string table_text, db_text;

  bool scalar() {
    want = nullptr;
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& val) override {
    if (want == &table_text) table = val;
    else if (want == &db_text) db = val;
    want = nullptr;
    return true;
  }
  bool open() {
    if (depth == 1 && want == &table_text) table.reset();
    if (depth == 1 && want == &db_text) db.reset();
    // Cleared before going deeper, so in {"table":["x"]} the inner "x" isn't taken for the table
    // name.
    want = nullptr;
    ++depth;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth == 0) top_object = true;
    return open();
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override {
    --depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& name) override {
    want = nullptr;
    if (depth == 1) {
      // Forgets an earlier value as soon as the name comes again: {"table":"a","table":5} ends
      // with no table, just as the full parse would see it.
      if (name == "table") want = &table_text, table.reset();
      else if (name == "db") want = &db_text, db.reset();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false makes sax_parse report failure to the caller, with no exception thrown.
    return false;
  }
};

// A name list as one unambiguous text: each name with its length before it.
std::string group_key(const std::vector<std::string>& columns) {
  // The lengths keep different lists apart: "a","bc" gives 1:a2:bc while "ab","c" gives 2:ab1:c.
  // Plain joining would give abc for both and put rows under the wrong columns.
  std::string key;
  for (const std::string& c : columns) {
    key += std::to_string(c.size());
    key += ':';
    key += c;
  }
  return key;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> insert_target(
    std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (nesting(text) > kMaxInsertNesting) return std::nullopt;
  TargetSax sax;
  if (!nlohmann::json::sax_parse(text, &sax) || !sax.top_object) return std::nullopt;
  if (!sax.table || sax.table->empty()) return std::nullopt;
  // This fallback must stay the same as in plan_insert, or the privilege check would look at a
  // different database from the one the rows go to.
  std::string db = sax.db && !sax.db->empty() ? *sax.db : "default";
  return std::pair{*sax.table, db};
}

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
    // The second parser runs only to word the error. Should it accept what the first one refused,
    // a fixed text is used.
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
  // Returns before the consistency is read, so an empty "rows" succeeds even beside an unknown
  // consistency name.
  if (rows->empty()) return plan;
  if (auto c = doc.find("consistency"); c != doc.end() && c->is_string()) {
    Value name(c->get<std::string>());
    auto level = consistency_of(&name);
    if (!level) return refuse(level.error());
    plan.consistency = *level;
  }
  std::size_t position = 0;
  std::unordered_map<std::string, std::size_t> group_of;
  for (auto& row : *rows) {
    if (!row.is_object()) return refuse("row " + std::to_string(position) + " is not a JSON object");
    std::vector<std::string> columns;
    std::vector<ast::Expr> values;
    columns.reserve(row.size());
    values.reserve(row.size());
    // Members come in name order, so {"b":1,"a":2} and {"a":3,"b":4} both give the columns a, b
    // and land in one group. Names and values are pushed together to keep their positions aligned.
    for (auto& [name, value] : row.items()) {
      columns.push_back(name);
      values.push_back(ast::Expr::literal(kvoril_types::value::Value::from_json(value)));
    }
    // The map holds each group's index in plan.groups. Rows with members {a}, {a,b}, {a} get the
    // indexes 0, 1, 0; for a known key the offered size is ignored.
    auto [at, fresh] = group_of.try_emplace(group_key(columns), plan.groups.size());
    if (fresh) {
      // Only a new column set can hit the limit; further rows of known sets still pass. The map
      // entry just added has no group behind it, which doesn't matter because the whole plan is
      // dropped.
      if (plan.groups.size() >= kMaxInsertGroups) return refuse(kTooManyGroups);
      plan.groups.push_back(InsertGroup{std::move(columns), {}});
    }
    plan.groups[at->second].rows.push_back(std::move(values));
    ++position;
  }
  return plan;
}

std::pair<std::uint16_t, Value> handle_insert(shared::Context& ctx, std::string_view user,
                                              std::span<const std::uint8_t> body) {
  // The privilege is checked before any row is decoded, so a refused body costs one scan.
  if (auto target = insert_target(body)) {
    // The probe carries just the table name, as no row has been converted yet. With no target this
    // check is skipped, and plan_insert refuses the same body below.
    ast::Insert probe;
    probe.table = target->first;
    if (auto refused = privileges::check_statement(ctx, user, target->second,
                                                   ast::Statement(std::move(probe)), false)) {
      std::uint16_t status = refused->find("permission denied") != std::string::npos ? 403 : 400;
      return {status, failed_group(*refused, 0)};
    }
  }
  auto plan = plan_insert(body);
  if (!plan) return std::move(plan.error());
  std::uint64_t inserted = 0;
  for (InsertGroup& g : plan->groups) {
    // Taken before the rows are moved into the statement, since g.rows can't be relied on for its
    // size afterwards.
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
      // Adds the rows sent in this group, not a figure from the response. If groups of 3 and 2
      // rows succeed and a third fails, the answer reports 5 inserted.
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
