/*
 * Decides whether a SELECT can be read in pages along its primary key, and builds the statement
 * for each page. Planning refuses by returning nothing, and tests the statement's shape before
 * asking the host about tables. A plan tells where the key sits in a row, so the last key of one
 * page can start the next. When a plan carries its own expanded select, pages must be built from
 * that one, because `key_index` counts its items.
 */
#include "kvoril_server/binary/keyset.h"

#include <variant>

namespace kvoril_server::binary {
namespace {

using kvoril_sql::ast::Expr;
using kvoril_sql::ast::OrderKey;
using kvoril_sql::ast::Select;
using kvoril_sql::ast::SelectItem;

// The name of a bare column reference item, or nothing.
const std::string* bare_column(const SelectItem& item) {
  if (item.is_wildcard()) return nullptr;
  const auto* col = std::get_if<Expr::Column>(&item.expr.node);
  return col ? &col->name : nullptr;
}

// Pages set their own `limit` and `after`, so a query's own LIMIT 10 would be overwritten.
// Grouping, DISTINCT, joins and set operations are refused because their rows need not match one
// key of one table.
bool shape_qualifies(const Select& s) {
  return !s.after && !s.limit && !s.offset && !s.limit_param && !s.offset_param && !s.distinct &&
         s.joins.empty() && s.group_by.empty() && !s.group_top && !s.having &&
         s.set_ops.empty() && !s.nearest && !s.rrf && !s.rerank && !s.items.empty() &&
         !s.from.empty();
}

}  // namespace

// An allow list: a node kind not named here makes the whole filter unfit, however deep it sits. `a
// BETWEEN 1 AND 5` passes, being a column and two literals.
bool expr_pageable(const Expr& e) {
  return std::visit(
      [](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Literal> || std::is_same_v<N, Expr::Column>) {
          return true;
        } else if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          return expr_pageable(*n.expr);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          return expr_pageable(*n.left) && expr_pageable(*n.right);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          return expr_pageable(*n.expr) && expr_pageable(*n.pattern);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          if (!expr_pageable(*n.expr)) return false;
          for (const Expr& x : n.list)
            if (!expr_pageable(x)) return false;
          return true;
        } else if constexpr (std::is_same_v<N, Expr::Between>) {
          return expr_pageable(*n.expr) && expr_pageable(*n.lo) && expr_pageable(*n.hi);
        } else {
          return false;
        }
      },
      e.node);
}

std::optional<KeysetPlan> keyset_lane_plan(Host& host, std::string_view user,
                                           std::string_view database, const Select& select,
                                           std::uint8_t consistency) {
  if (!shape_qualifies(select)) return std::nullopt;
  // `*` counts only when alone; `*, id` goes through the loop below and is refused, as its first
  // item is no bare column.
  bool wildcard = select.items.size() == 1 && select.items[0].is_wildcard();
  if (!wildcard) {
    for (const SelectItem& item : select.items) {
      const std::string* name = bare_column(item);
      if (!name || name->find('.') != std::string::npos) return std::nullopt;
    }
  }
  if (select.filter && !expr_pageable(*select.filter)) return std::nullopt;
  auto key = host.table_primary_key(select.from, database);
  // A page resumes after a single value, which cannot mark a position in a key of two columns.
  if (!key || key->size() != 1) return std::nullopt;
  KeysetPlan plan;
  plan.key_column = (*key)[0];
  if (!select.order_by.empty()) {
    // Pages run in ascending key order, so only that order, or none, gives the client what it
    // asked for.
    if (select.order_by.size() != 1 || select.order_by[0].descending) return std::nullopt;
    const auto* col = std::get_if<Expr::Column>(&select.order_by[0].expr.node);
    if (!col || col->name != plan.key_column) return std::nullopt;
  }
  // On a cluster, paging needs consistency 0 and every row on this node; a standalone server skips
  // both tests.
  if (host.is_cluster() &&
      (consistency != 0 || !host.holds_full_table(select.from, database)))
    return std::nullopt;
  if (wildcard) {
    // Tested before the columns are fetched, so a user without the right gets no plan.
    if (!host.allowed_select(user, select.from, database)) return std::nullopt;
    auto columns = host.wildcard_columns(select.from, database, select.filter);
    if (!columns || columns->empty()) return std::nullopt;
    Select copy = select;
    copy.items.clear();
    for (const std::string& name : *columns) {
      if (name.find('.') != std::string::npos) return std::nullopt;
      copy.items.push_back(SelectItem::of(Expr::column(name)));
    }
    plan.select = std::move(copy);
  }
  const Select& projected = plan.select ? *plan.select : select;
  // Assumes the key is missing and will be added last, until the loop finds it. With key `id`,
  // selecting `v, n` gives index 2, appended; selecting `v, id` gives index 1, not appended.
  plan.key_index = projected.items.size();
  plan.key_appended = true;
  for (std::size_t i = 0; i < projected.items.size(); ++i) {
    const std::string* name = bare_column(projected.items[i]);
    if (name && *name == plan.key_column) {
      plan.key_index = i;
      plan.key_appended = false;
      break;
    }
  }
  return plan;
}

Select keyset_page_stmt(const Select& select, const KeysetPlan& plan,
                        const std::optional<kvoril_sql::ast::Value>& last_key) {
  Select page = select;
  // Lands exactly at `key_index`. Rows then carry one column more than the select listed.
  if (plan.key_appended) page.items.push_back(SelectItem::of(Expr::column(plan.key_column)));
  page.order_by.clear();
  // Stated even if the query had no ORDER BY, since `after` has meaning only against a fixed
  // order.
  page.order_by.push_back(OrderKey{Expr::column(plan.key_column), false});
  page.limit = kPageRows;
  // No last key means the first page; a last key of 500 makes the next page start after 500.
  if (last_key) {
    page.after = std::vector<Expr>{Expr::literal(*last_key)};
  } else {
    page.after.reset();
  }
  return page;
}

}  // namespace kvoril_server::binary
