/*
 * Builds SQL select trees for a row count and for a lookup by primary key, runs them as the
 * requesting user, and turns the first result row into JSON. Each stage hands back either a value
 * or an error text, and the first error ends the request. Refusals that carry their own status,
 * such as 403 and 404, travel as ordinary answers instead. The lookup asks for the table's key
 * only after the privilege check has passed.
 */
#include "kvoril_server/es/endpoints.h"

#include "kvoril_server/es/query.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
using ast::Expr;
using kvoril_types::value::Value;
using Fail = std::unexpected<std::string>;

}  // namespace

Outcome count(Context& ctx, const std::string& user, const std::string& index,
              std::string_view raw) {
  auto body = parse_body(raw);
  if (!body) return Fail(std::move(body.error()));
  ExactFields exact = ExactFields::for_index(ctx.backend(), index);
  ast::Select select = select_from(index);
  select.items.push_back(ast::SelectItem::of(
      Expr(Expr::Aggregate{ast::AggFunc::of(ast::AggFunc::Kind::Count), ast::AggArg::star()})));
  // Without a "query" member no filter is set, so all rows of the table are counted.
  if (const Json* q = body->find("query")) {
    auto condition = query_expr(*q, exact);
    if (!condition) return Fail(std::move(condition.error()));
    select.filter = std::move(*condition);
  }
  auto ran = run(ctx, user, std::move(select), "es:_count");
  if (!ran) return Fail(std::move(ran.error()));
  auto rows = rows_of(std::move(*ran));
  if (!rows) return Fail(std::move(rows.error()));
  // The zero stands if the engine returns no row or an empty one.
  Json n = 0;
  if (!rows->rows.empty() && !rows->rows[0].empty()) n = json_of(rows->rows[0][0]);
  Json answer = Json::object();
  answer.add_member("count", std::move(n));
  return Answer{200, std::move(answer)};
}

Outcome get_doc(Context& ctx, const std::string& user, const std::string& index,
                const std::string& id) {
  // The privilege comes before the lookup, so the answer tells no one without rights which
  // tables exist.
  std::string stored = stored_table(index);
  if (!ctx.allowed_on_canonical_table(user, shared::Privilege::Select, stored))
    return es_error(403, "permission denied: Select on " + index + " (database default)");
  auto key = ctx.backend().table_primary_key(stored);
  if (!key) return es_error(404, "no such index (table) '" + index + "'");
  if (key->size() != 1) return Fail("composite primary keys cannot map to _id");
  // The text is tried first, so "42" finds a text key '42'. On an integer key "007" matches
  // nothing as text, and the second pass finds 7.
  std::vector<Value> candidates{Value::from_string(id)};
  if (auto n = decimal_i64(id)) candidates.push_back(Value::from_int(*n));
  for (Value& candidate : candidates) {
    ast::Select select = select_from(index);
    select.items.push_back(ast::SelectItem::wildcard());
    select.filter = Expr::binary(ast::BinaryOp::Eq, Expr::column(key->front()),
                                 Expr::literal(std::move(candidate)));
    select.limit = 1;
    auto ran = run(ctx, user, std::move(select), "es:_doc");
    if (!ran) return Fail(std::move(ran.error()));
    auto rows = rows_of(std::move(*ran));
    if (!rows) return Fail(std::move(rows.error()));
    if (rows->rows.empty()) continue;
    const auto& row = rows->rows.front();
    Json source = Json::object();
    // The shorter of the two lengths bounds the loop, so neither the row nor the column list is
    // read past its end.
    for (std::size_t i = 0; i < std::min(row.size(), rows->columns.size()); ++i)
      if (!is_meta_key(rows->columns[i], key->front()))
        source.add_member(rows->columns[i], json_of(row[i]));
    Json found = Json::object();
    // The id is echoed as requested: "007" stays "007" although the stored key is 7.
    found.add_member("_id", id);
    found.add_member("_index", index);
    found.add_member("_source", std::move(source));
    found.add_member("_version", 1);
    found.add_member("found", true);
    return Answer{200, std::move(found)};
  }
  Json missing = Json::object();
  missing.add_member("_id", id);
  missing.add_member("_index", index);
  missing.add_member("found", false);
  return Answer{404, std::move(missing)};
}

}  // namespace kvoril_server::es
