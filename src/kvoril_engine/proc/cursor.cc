/*
 * Implements DECLARE, OPEN, FETCH and CLOSE for procedure cursors. declare_cursor rewrites the
 * user's query into a page query ordered by the primary key, and open_cursor resets the position.
 * fetch_cursor hands out one buffered row at a time and, when the buffer is empty, asks for the
 * page after the last key. The state lives in the Cursor kept by the run's Env, and FOUND tells
 * the procedure whether a row came.
 */
#include "kvoril_engine/proc/cursor.h"

#include <algorithm>

#include "base/result.h"
#include "kvoril_engine/proc/interpreter.h"

namespace kvoril_engine::proc {
namespace {

using kvoril_sql::ast::Expr;
using kvoril_sql::ast::OrderKey;
using kvoril_sql::ast::Select;
using kvoril_sql::ast::SelectItem;

EngineError refuse(std::string_view reason) {
  return EngineError::unsupported("a cursor is a keyset scan over the primary key, so its query " +
                                  std::string(reason));
}

// The clauses refused include those the cursor fills in itself: order_by, limit and after.
bool is_plain(const Select& q) {
  return !q.distinct && !q.nearest && !q.rrf && !q.rerank && !q.from.empty() && q.joins.empty() &&
         q.group_by.empty() && !q.group_top && !q.having && q.set_ops.empty() &&
         q.order_by.empty() && !q.limit && !q.offset && !q.after && !q.limit_param &&
         !q.offset_param;
}

}  // namespace

EResult<void> declare_cursor(Run& run, const std::string& name, const Select& query) {
  if (!is_plain(query)) {
    return std::unexpected(
        refuse("must be a plain SELECT of columns from one table with an optional WHERE "
               "\xE2\x80\x94 no join, grouping, ordering, limit or set operation"));
  }
  if (query.items.empty()) return std::unexpected(refuse("must project at least one column"));
  std::vector<std::string> columns;
  for (const SelectItem& item : query.items) {
    const auto* col = item.is_wildcard() ? nullptr : item.expr.get_if<Expr::Column>();
    if (col == nullptr || col->name.find('.') != std::string::npos) {
      return std::unexpected(refuse("must project plain columns"));
    }
    columns.push_back(col->name);
  }
  const std::vector<std::string> key = KV_TRY(run.host().primary_key(query.from));
  if (key.size() != 1) {
    return std::unexpected(refuse("needs a single-column primary key on its table"));
  }
  Cursor c;
  // Taken before the key may be added, so FETCH cannot ask for the hidden column. For SELECT name
  // with key id, width is 1, the columns become name and id, and key_index is 1: when find fails,
  // at is the end, which is just where push_back puts the key.
  c.width = columns.size();
  const auto at = std::find(columns.begin(), columns.end(), key[0]);
  c.key_index = static_cast<std::size_t>(at - columns.begin());
  if (at == columns.end()) columns.push_back(key[0]);
  c.query = query;
  c.query.items.clear();
  for (auto& col : columns) c.query.items.push_back(SelectItem::of(Expr::column(std::move(col))));
  // Without this order the last key of a page would not mark where the next page begins.
  c.query.order_by.push_back(OrderKey{Expr::column(key[0]), false});
  c.query.limit = kCursorPage;
  auto& cursors = run.env().cursors();
  for (const auto& [n, existing] : cursors) {
    if (n == name) {
      return std::unexpected(EngineError::constraint("cursor '" + name + "' is already declared"));
    }
  }
  cursors.emplace_back(name, std::move(c));
  return {};
}

EResult<void> open_cursor(Run& run, const std::string& name) {
  Cursor* c = KV_TRY(run.env().cursor_mut(name));
  // Opening again, even without a CLOSE in between, restarts from the first row.
  c->open = true;
  c->last_key.reset();
  c->buffer.clear();
  c->exhausted = false;
  return {};
}

EResult<void> close_cursor(Run& run, const std::string& name) {
  Cursor* c = KV_TRY(run.env().cursor_mut(name));
  c->open = false;
  c->buffer.clear();
  return {};
}

EResult<void> fetch_cursor(Run& run, const std::string& name,
                           const std::vector<std::string>& targets) {
  Cursor* c = KV_TRY(run.env().cursor_mut(name));
  if (!c->open) {
    return std::unexpected(
        EngineError::constraint("cursor '" + name + "' is not open \xE2\x80\x94 OPEN it first"));
  }
  if (targets.size() > c->width) {
    return std::unexpected(
        EngineError::type("FETCH " + name + " INTO has " + std::to_string(targets.size()) +
                          " target(s) but the cursor projects " + std::to_string(c->width)));
  }
  // Queries only once the buffered rows are all handed out, so last_key is then the key of the
  // page's last row.
  if (c->buffer.empty() && !c->exhausted) {
    Select page = c->query;
    if (c->last_key) page.after = std::vector<Expr>{Expr::literal(*c->last_key)};
    const kvoril_sql::ast::Statement st{std::move(page)};
    QueryOutput out = KV_TRY(run.run_sql(st));
    // The run may have declared or dropped cursors: find this one again.
    c = KV_TRY(run.env().cursor_mut(name));
    auto* rs = std::get_if<result::ResultSet>(&out.value);
    if (rs == nullptr) return std::unexpected(EngineError::type("a cursor query must return rows"));
    // A short page is the last one. With 300 rows the pages hold 256 and 44 and no third query
    // runs; with exactly 512, a third query returns nothing and ends the scan.
    if (rs->rows.size() < kCursorPage) c->exhausted = true;
    for (auto& row : rs->rows) c->buffer.push_back(std::move(row));
  }
  if (c->buffer.empty()) {
    // Fetching past the end is not an error and can be repeated: exhausted keeps it from querying
    // again.
    for (const auto& t : targets) KV_TRY(run.env().set(t, Value::null()));
    return run.env().set("FOUND", Value::from_bool(false));
  }
  std::vector<Value> row = std::move(c->buffer.front());
  c->buffer.pop_front();
  c->last_key = c->key_index < row.size() ? row[c->key_index] : Value::null();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    KV_TRY(run.env().set(targets[i], i < row.size() ? row[i] : Value::null()));
  }
  return run.env().set("FOUND", Value::from_bool(true));
}

}  // namespace kvoril_engine::proc
