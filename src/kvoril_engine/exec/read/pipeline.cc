/*
 * Sorts, cuts, projects and de-duplicates documents into result rows. select_rows drives the
 * steps: sort_docs evaluates the ORDER BY keys, order_positions sorts indices over them, and the
 * documents are then moved into that order. Without DISTINCT the cut precedes projection, so
 * dropped documents never have their select items evaluated; with DISTINCT it follows dedup_rows,
 * because the limits count distinct rows. project sits on top and sends grouped statements to
 * select_aggregate instead. Evaluation errors end the work at once and come back through
 * PipeResult.
 */
#include "kvoril_engine/exec/read/pipeline.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/read/group_by.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::AggFunc;
using kvoril_sql::ast::Expr;

std::weak_ordering to_weak(std::strong_ordering o) {
  if (o < 0) return std::weak_ordering::less;
  if (o > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering reversed(std::weak_ordering o) {
  if (o < 0) return std::weak_ordering::greater;
  if (o > 0) return std::weak_ordering::less;
  return o;
}

// Bottom-up merge sort of positions. Only `before` is asked, and each merge step reads inside its
// two runs, so any deterministic `before`, consistent or not, gives a permutation.
template <class Before>
void merge_sort(std::vector<std::size_t>& items, Before before) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<std::size_t> buffer(n);
  // Each pass merges neighbouring sorted runs of length width. With n = 5 the widths are 1, 2 and
  // 4, and the last run of a pass may be short or have no partner.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      // Clamping covers that lone run: with n = 5, width 2 and lo = 4, mid and hi are both 5, so
      // the entry is copied over unchanged.
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) {
        // The right run's entry goes first only when strictly before: equal entries keep order.
        if (before(items[b], items[a])) {
          buffer[out++] = items[b++];
        } else {
          buffer[out++] = items[a++];
        }
      }
      while (a < mid) buffer[out++] = items[a++];
      while (b < hi) buffer[out++] = items[b++];
    }
    // The pass has written all n slots of the buffer, so after the swap items is the input of the
    // next pass and the old contents may be overwritten.
    items.swap(buffer);
  }
}

// The k first entries under `before`, through a max-heap of k positions: n log k comparisons,
// and only the survivors are sorted afterwards.
template <class Before>
std::vector<std::size_t> select_first(std::size_t n, std::size_t k, Before before) {
  std::vector<std::size_t> heap;
  if (k == 0) return heap;
  // order_positions passes only a k below n, so this reservation is bounded by the number of rows
  // and not by the number in the statement.
  heap.reserve(k);
  // Lets an entry sink below whichever child comes later in the order, until neither does. Every
  // swap moves i to a larger index, so the loop ends even when `before` is inconsistent.
  auto sift_down = [&](std::size_t i) {
    const std::size_t size = heap.size();
    for (;;) {
      std::size_t largest = i;
      const std::size_t l = 2 * i + 1, r = 2 * i + 2;
      if (l < size && before(heap[largest], heap[l])) largest = l;
      if (r < size && before(heap[largest], heap[r])) largest = r;
      if (largest == i) return;
      std::swap(heap[i], heap[largest]);
      i = largest;
    }
  };
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (heap.size() < k) {
      heap.push_back(pos);
      std::size_t i = heap.size() - 1;
      while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!before(heap[parent], heap[i])) break;
        std::swap(heap[parent], heap[i]);
        i = parent;
      }
    } else if (before(pos, heap[0])) {
      // The root is the latest of the k entries kept, so a newcomer that precedes it takes its
      // place. For the values 9, 0, 8 with k = 2, the heap first holds 9 and 0, then 8 evicts 9.
      heap[0] = pos;
      sift_down(0);
    }
  }
  // The entries are in heap order here, so the caller still has to sort them.
  return heap;
}

std::string_view agg_name(AggFunc::Kind kind) {
  switch (kind) {
    case AggFunc::Kind::Count:
      return "count";
    case AggFunc::Kind::Sum:
      return "sum";
    case AggFunc::Kind::Avg:
      return "avg";
    case AggFunc::Kind::Min:
      return "min";
    case AggFunc::Kind::Max:
      return "max";
    case AggFunc::Kind::Rate:
      return "rate";
    case AggFunc::Kind::Increase:
      return "increase";
    case AggFunc::Kind::Delta:
      return "delta";
    case AggFunc::Kind::First:
      return "first";
    case AggFunc::Kind::Last:
      return "last";
    case AggFunc::Kind::Percentile:
      return "percentile";
  }
  return "expr";
}

// A leading 0x01 byte marks a field that `*` must not show. The empty test has to come first,
// since name[0] needs at least one character.
bool is_reserved_field(std::string_view name) { return !name.empty() && name[0] == '\x01'; }

}  // namespace

std::weak_ordering order_values(const Value& a, const Value& b, bool descending) {
  // Two NULLs tie, which leaves the decision to the next key or to the input position.
  if (a.is_null() && b.is_null()) return std::weak_ordering::equivalent;
  std::weak_ordering o = std::weak_ordering::equivalent;
  if (a.is_null()) {
    o = std::weak_ordering::greater;
  } else if (b.is_null()) {
    o = std::weak_ordering::less;
  } else if (auto c = eval::compare(a, b)) {
    o = *c;
  } else {
    o = to_weak(a.total_cmp(b));
  }
  // Reversing the NULL placement too is what puts NULLs first in a descending key.
  return descending ? reversed(o) : o;
}

std::weak_ordering order_key_lists(std::span<const Value> a, std::span<const Value> b,
                                   std::span<const OrderKey> keys) {
  // The shortest of the three lengths bounds the loop, so no index runs out of range and lists
  // that agree on that shared prefix count as equal.
  const std::size_t n = std::min({a.size(), b.size(), keys.size()});
  for (std::size_t i = 0; i < n; ++i) {
    auto o = order_values(a[i], b[i], keys[i].descending);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

std::vector<std::size_t> order_positions(const std::vector<ValueRow>& keys,
                                         std::span<const OrderKey> order,
                                         std::optional<std::uint64_t> k) {
  const std::size_t n = keys.size();
  // Falling back to the position means two different rows never tie. The heap is not stable by
  // itself, and this is what keeps input order there: keys 1, 0, 1, 0 with k = 3 give positions 1,
  // 3, 0.
  auto before = [&](std::size_t x, std::size_t y) {
    auto o = order_key_lists(keys[x], keys[y], order);
    if (o != 0) return o < 0;
    return x < y;
  };
  std::vector<std::size_t> positions;
  if (k && *k < n) {
    positions = select_first(n, static_cast<std::size_t>(*k), before);
  } else {
    positions.resize(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  }
  merge_sort(positions, before);
  return positions;
}

PipeResult<void> sort_docs(std::vector<Document>& docs, std::span<const OrderKey> keys,
                           bool bounded, std::uint64_t k) {
  // Without keys there is no cut either, even when bounded; select_rows applies OFFSET and LIMIT
  // itself afterwards.
  if (keys.empty()) return {};
  // All keys are computed before any document moves, so a failing expression can return with docs
  // untouched, and each key is evaluated once per document instead of once per comparison.
  std::vector<ValueRow> values;
  values.reserve(docs.size());
  for (const Document& doc : docs) {
    ValueRow row;
    row.reserve(keys.size());
    for (const OrderKey& key : keys) {
      auto v = eval::eval(key.expr, doc);
      if (!v) return std::unexpected(std::move(v).error());
      row.push_back(std::move(*v));
    }
    values.push_back(std::move(row));
  }
  std::optional<std::uint64_t> cut;
  if (bounded) cut = k;
  const std::vector<std::size_t> positions = order_positions(values, keys, cut);
  values.clear();
  std::vector<Document> sorted;
  sorted.reserve(positions.size());
  // A position occurs at most once, so no document is moved from twice. Documents outside the cut
  // are destroyed with the old vector.
  for (std::size_t p : positions) sorted.push_back(std::move(docs[p]));
  docs = std::move(sorted);
  return {};
}

void dedup_rows(std::vector<ValueRow>& rows) {
  std::unordered_set<std::string> seen;
  std::size_t kept = 0;
  std::vector<std::uint8_t> key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    key.clear();
    // The encodings of a row's values are appended to one byte string, and that string is what the
    // set compares. Int 1 and Float 1.0 encode differently and stay two rows, while NULLs encode
    // alike.
    for (const Value& v : rows[i]) v.encode_into(key);
    if (!seen.emplace(key.begin(), key.end()).second) continue;
    // Survivors slide down over the dropped rows; the test avoids moving a row onto itself.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
}

void apply_offset_limit(std::vector<ValueRow>& rows, std::optional<std::uint64_t> offset,
                        std::optional<std::uint64_t> limit) {
  if (offset) {
    // Clamping first keeps the iterator in range: OFFSET 10 over 2 rows drops 2 and leaves none.
    const std::size_t drop =
        static_cast<std::size_t>(std::min<std::uint64_t>(*offset, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (limit && *limit < rows.size()) rows.resize(static_cast<std::size_t>(*limit));
}

PipeResult<void> check_bound_counts(std::optional<std::uint16_t> limit_param,
                                    std::optional<std::uint16_t> offset_param) {
  if (limit_param || offset_param) {
    return std::unexpected(EngineError::type("unbound parameter (`?`) in LIMIT/OFFSET"));
  }
  return {};
}

std::string expr_name(const Expr& expr) {
  if (const auto* c = expr.get_if<Expr::Column>()) return c->name;
  if (const auto* f = expr.get_if<Expr::Func>()) return f->name;
  if (const auto* a = expr.get_if<Expr::Aggregate>()) return std::string(agg_name(a->func.kind));
  return "expr";
}

PipeResult<std::vector<Row>> filter_rows(const Expr* filter, std::vector<Row> rows) {
  if (filter == nullptr) return rows;
  // Compacts in place as dedup_rows does. An error discards the whole vector, including the rows
  // already kept.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto keep = eval::eval_predicate(*filter, rows[i].second);
    if (!keep) return std::unexpected(std::move(keep).error());
    if (!*keep) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

std::uint64_t limit_plus_offset(std::uint64_t limit, std::optional<std::uint64_t> offset) {
  if (!offset) return limit;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing against max - limit avoids the overflow it tests for: with limit at the maximum the
  // difference is 0, so OFFSET 1 saturates, while 5 and 10 give 15.
  return *offset > max - limit ? max : limit + *offset;
}

PipeResult<ResultSet> select_rows(const Select& select, std::vector<Document> docs,
                                  bool already_ordered, const HiddenColumns& hidden, bool apply) {
  if (apply) {
    if (!already_ordered) {
      // Under DISTINCT an early cut would lose rows: for LIMIT 2 over 1, 1, 1, 2, 3 the first two
      // documents both give 1, and the 2 would be gone.
      const bool bounded = select.limit.has_value() && !select.distinct;
      // The OFFSET rows count towards k because they are dropped from the sorted prefix below:
      // LIMIT 2 OFFSET 3 has to keep the first 5.
      const std::uint64_t k = select.limit ? limit_plus_offset(*select.limit, select.offset) : 0;
      auto sorted = sort_docs(docs, select.order_by, bounded, k);
      if (!sorted) return std::unexpected(std::move(sorted).error());
    }
    if (!select.distinct) {
      if (select.offset) {
        const std::size_t drop =
            static_cast<std::size_t>(std::min<std::uint64_t>(*select.offset, docs.size()));
        docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(drop));
      }
      if (select.limit && *select.limit < docs.size()) {
        docs.resize(static_cast<std::size_t>(*select.limit));
      }
    }
  }

  const bool has_star = std::any_of(select.items.begin(), select.items.end(),
                                    [](const SelectItem& item) { return item.is_wildcard(); });
  std::vector<std::string> star_columns;
  if (has_star) {
    // Collects the field names of the documents left after the cut, in sorted order. A document
    // lacking one of them shows NULL there, and with no documents left `*` adds no columns.
    std::set<std::string> names;
    for (const Document& doc : docs) {
      for (const auto& [name, value] : doc) {
        // Engine bookkeeping fields are no part of any user's row.
        if (is_reserved_field(name) || hidden.contains(name)) continue;
        names.insert(name);
      }
    }
    star_columns.assign(names.begin(), names.end());
  }

  ResultSet out;
  for (const SelectItem& item : select.items) {
    if (item.is_wildcard()) {
      out.columns.insert(out.columns.end(), star_columns.begin(), star_columns.end());
    } else {
      out.columns.push_back(item.alias ? *item.alias : expr_name(item.expr));
    }
  }

  // A plain column read by no later item can be moved out of its row, which is dropped next.
  std::vector<bool> movable(select.items.size(), false);
  // Items are matched by first path segment, since moving `a` would also take `a.b`. In SELECT a,
  // b, a.c the first item is copied because a.c follows, while b and a.c are moved. A later `*` or
  // non-column expression blocks the move, as it may read the same field.
  for (std::size_t i = 0; i < select.items.size(); ++i) {
    const auto* col = select.items[i].expr.get_if<Expr::Column>();
    if (col == nullptr || select.items[i].is_wildcard()) continue;
    const std::string_view head = std::string_view(col->name).substr(0, col->name.find('.'));
    bool later_use = false;
    for (std::size_t j = i + 1; j < select.items.size() && !later_use; ++j) {
      const auto* other = select.items[j].expr.get_if<Expr::Column>();
      later_use = select.items[j].is_wildcard() || other == nullptr ||
                  std::string_view(other->name).substr(0, other->name.find('.')) == head;
    }
    movable[i] = !later_use;
  }

  out.rows.reserve(docs.size());
  for (Document& doc : docs) {
    ValueRow row;
    row.reserve(out.columns.size());
    for (std::size_t i = 0; i < select.items.size(); ++i) {
      const SelectItem& item = select.items[i];
      if (movable[i]) {
        const Value* v = doc.get_path(item.expr.get_if<Expr::Column>()->name);
        row.push_back(v != nullptr ? std::move(*const_cast<Value*>(v)) : Value());
      } else if (item.is_wildcard()) {
        for (const std::string& name : star_columns) {
          const Value* v = doc.get(name);
          row.push_back(v != nullptr ? *v : Value());
        }
      } else {
        auto v = eval::eval(item.expr, doc);
        if (!v) return std::unexpected(std::move(v).error());
        row.push_back(std::move(*v));
      }
    }
    // Releases what is left of the document as soon as its row is built, so full documents and
    // finished rows do not pile up together.
    doc = Document();
    out.rows.push_back(std::move(row));
  }
  docs.clear();

  if (select.distinct) {
    dedup_rows(out.rows);
    // This is the cut held back above for DISTINCT; with apply off the duplicates are still
    // removed and the caller does the cutting.
    if (apply) apply_offset_limit(out.rows, select.offset, select.limit);
  }
  return out;
}

PipeResult<ResultSet> project(const Select& select, std::vector<Document> docs,
                              const HiddenColumns& hidden) {
  if (is_grouped(select)) return select_aggregate(select, std::move(docs), true);
  return select_rows(select, std::move(docs), false, hidden, true);
}

}  // namespace kvoril_engine::exec
