// Key scans, key-set pages and global-index probes.

#include "kvoril_engine/exec/read/key_scan.h"

#include <algorithm>

#include "base/result.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/codec.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_storage::engine::ByteView;

// The view borrows the bytes of b, so b has to stay alive and unchanged while the view is in use.
// An absent bound stays absent, leaving that end of the scan open.
std::optional<ByteView> opt_view(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return ByteView(b->data(), b->size());
}

// Gives null for an unknown table, which the callers turn into a table_not_found error. The
// pointer is borrowed from the map in db.
const Engine* find_engine(const Database& db, std::string_view table) {
  auto it = db.table_engines().find(std::string(table));
  return it == db.table_engines().end() ? nullptr : it->second.get();
}

const catalog::TableDef* find_def(const Database& db, std::string_view table) {
  auto it = db.catalog().tables.find(std::string(table));
  return it == db.catalog().tables.end() ? nullptr : &it->second;
}

// Appends the entry's key when its row is a document the filter accepts.
GResult<void> take_key(const Database& db, std::string_view table, Bytes key, ByteView bytes,
                       const Expr* filter, std::vector<Bytes>& out) {
  auto doc = KV_TRY(decode_stored_document(bytes));
  // A well-formed value that is not a document is passed over silently, whereas corrupt bytes have
  // already failed the whole scan one line earlier.
  if (!doc) return {};
  if (!KV_TRY(stored_row_matches(db, table, key, *doc, filter))) return {};
  // The key is moved only now because the match above still needs it to resolve toasted fields.
  out.push_back(std::move(key));
  return {};
}

}  // namespace

// There are three outcomes: an error for bytes that do not decode, an empty optional for a valid
// value that is not a document, and otherwise the document itself.
GResult<std::optional<Document>> decode_stored_document(std::span<const std::uint8_t> bytes) {
  kvoril_types::codec::Cursor cursor(bytes);
  auto v = kvoril_types::codec::decode_value(cursor);
  if (!v) return std::unexpected(EngineError::constraint("corrupt row: " + v.error().to_string()));
  // Decoding stops after one value, so leftover bytes would go unnoticed without this check.
  if (!cursor.at_end()) {
    return std::unexpected(EngineError::constraint("corrupt row: trailing bytes after value"));
  }
  if (Document* doc = v->get_document()) return std::optional<Document>(std::move(*doc));
  return std::optional<Document>();
}

GResult<bool> stored_row_matches(const Database& db, std::string_view table, const Bytes& key,
                                 Document& doc, const Expr* filter) {
  // Resolution comes before the filter so that the predicate sees the real field values, and
  // before the null-filter return so that a caller who keeps doc, such as local_pk_page_rows, gets
  // it resolved either way.
  if (doc.contains(kToastManifestField)) KV_TRY(db.toast_resolve(table, key, doc, nullptr));
  if (filter == nullptr) return true;
  return eval::eval_predicate(*filter, doc);
}

// Takes one of two routes: point reads and range scans when the filter yields key targets, or else
// a walk over the whole table. Both run the full filter on each row through take_key, so targets
// may be too wide but must not miss a row. Nothing here removes duplicates, so the targets must
// not overlap.
GResult<std::vector<Bytes>> local_scan_filtered_keys(const Database& db, std::string_view table,
                                                     const Expr* filter) {
  const Engine* engine = find_engine(db, table);
  if (engine == nullptr) return std::unexpected(EngineError::table_not_found(std::string(table)));
  std::vector<Bytes> keys;
  // The key targets cover every stored kind a matching key can have.
  if (auto targets = KV_TRY(key_targets(db, table, filter))) {
    for (const KeyTarget& t : *targets) {
      // Targets are metered as well as rows, so a long list of keys that find nothing still counts
      // as work.
      KV_TRY(scan_meter::tick(1));
      if (t.point) {
        auto got = engine->get(ByteView(t.lower));
        if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
        if (*got) KV_TRY(take_key(db, table, t.lower, ByteView(**got), filter, keys));
        continue;
      }
      auto iter = engine->scan_range_iter(ByteView(t.lower), opt_view(t.upper));
      while (auto item = iter.next()) {
        KV_TRY(scan_meter::tick(1));
        if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
        const auto& value = (*item)->value;
        KV_TRY(take_key(db, table, std::move((*item)->key), value.as_bytes(), filter, keys));
      }
    }
    return keys;
  }
  // The whole table as stored: newest versions, expired ones included.
  auto merge = engine->merged_iter();
  while (auto item = merge.next()) {
    KV_TRY(scan_meter::tick(1));
    if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
    auto& entry = **item;
    // This must come before the value is dereferenced below, since a tombstone marks a deletion
    // and carries no row.
    if (entry.ver.is_tombstone()) continue;
    const Bytes& value = *entry.ver.value;
    KV_TRY(take_key(db, table, std::move(entry.key), ByteView(value), filter, keys));
  }
  return keys;
}

// An empty optional means no ordered answer is available here, while an empty list means the
// ordered read found no rows. Callers have to keep the two apart.
GResult<std::optional<std::vector<Bytes>>> local_sorted_candidates(const Database& db,
                                                                   std::string_view table,
                                                                   const Expr* filter,
                                                                   const OrderRequest& order,
                                                                   std::uint64_t k) {
  using Keys = std::optional<std::vector<Bytes>>;
  if (db.session_txn() != nullptr) return Keys();
  auto [rows, ordered] = KV_TRY(gather_rows_planned(db, table, filter, order, k, nullptr));
  // Without the order guarantee, the first k rows need not be the top k, so the result is dropped
  // rather than cut.
  if (!ordered) return Keys();
  std::vector<Bytes> keys;
  for (auto& row : rows) {
    // Testing before the push trims any surplus rows and makes k = 0 yield an empty list.
    if (keys.size() >= k) break;
    keys.push_back(std::move(row.first));
  }
  return Keys(std::move(keys));
}

// Returns up to page_size matching rows whose key lies beyond after, walking the key range upwards
// from there. Rows the filter rejects do not use up the page, so a selective filter may read far
// more rows than it returns.
GResult<std::vector<Document>> local_pk_page_rows(const Database& db, std::string_view table,
                                                  const Expr* filter, const Value& after,
                                                  std::uint64_t page_size) {
  if (db.session_txn() != nullptr) {
    return std::unexpected(EngineError::unsupported(
        "keyset paging (AFTER) is not available inside an open transaction"));
  }
  const catalog::TableDef* def = find_def(db, table);
  if (def == nullptr) return std::unexpected(EngineError::table_not_found(std::string(table)));
  if (def->primary_key.size() != 1) {
    return std::unexpected(
        EngineError::unsupported("AFTER on a plain SELECT requires a single-column primary key"));
  }
  // Bounds only narrow the walk; equalities and inclusiveness are the filter's to judge.
  std::optional<Bytes> lower;
  std::optional<Bytes> upper;
  const ConstraintList constraints = column_constraints(filter);
  if (const ColConstraint* cc = find_constraint(constraints, def->primary_key[0])) {
    if (cc->lower) lower = index_prefix_n({*cc->lower}, 1);
    if (cc->upper) upper = index_upper_bound_n({*cc->upper}, 1);
  }
  // The upper bound of after lies past the row with that very key, so the last row of the previous
  // page is not repeated. When no such bound exists, nothing can follow and the page is empty.
  std::optional<Bytes> start = index_upper_bound_n({after}, 1);
  std::vector<Document> page;
  if (!start || page_size == 0) return page;
  // The later of the two starts wins: with after 5, a lower bound of 10 moves the start up to 10,
  // while a lower bound of 3 changes nothing.
  if (lower && *lower > *start) start = std::move(lower);
  // An upper bound of 9 with after 9 gives two equal byte strings, hence an empty range, and the
  // scan is skipped.
  if (upper && *start >= *upper) return page;
  const Engine* engine = find_engine(db, table);
  if (engine == nullptr) return std::unexpected(EngineError::table_not_found(std::string(table)));
  auto iter = engine->scan_range_iter(ByteView(*start), opt_view(upper));
  while (auto item = iter.next()) {
    KV_TRY(scan_meter::tick(1));
    if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
    const ByteView bytes = (*item)->value.as_bytes();
    Document doc = KV_TRY(decode_row(bytes, nullptr));
    if (!KV_TRY(stored_row_matches(db, table, (*item)->key, doc, filter))) continue;
    // Only rows that enter the page are charged for their bytes; rejected ones cost just the tick.
    KV_TRY(scan_meter::charge_bytes(bytes.size()));
    page.push_back(std::move(doc));
    // Checking after the push is enough because a page_size of 0 has already returned above.
    if (page.size() >= page_size) break;
  }
  return page;
}

// Uses the first finished global index on the table for which the filter confines every column to
// a list of candidate values. An empty optional means no probe plan, whereas a plan without ranges
// means that nothing can match.
std::optional<GlobalProbePlan> plan_global_probe(const Database& db, std::string_view table,
                                                 const Expr* filter) {
  if (filter == nullptr) return std::nullopt;
  for (const auto& [name, def] : db.catalog().indexes) {
    if (def.table != table || !def.global || def.building) continue;
    const std::vector<std::string> columns = index_key_names(def.paths);
    if (columns.empty()) continue;
    std::vector<std::vector<Value>> lists;
    bool usable = true;
    for (const auto& col : columns) {
      std::optional<std::vector<Value>> best;
      pk_column_candidates::collect(*filter, col, best);
      if (!best) {
        usable = false;
        break;
      }
      // An empty candidate list means no value of this column can satisfy the filter, so the other
      // columns no longer matter.
      if (best->empty()) return GlobalProbePlan{name, {}};
      lists.push_back(std::move(*best));
    }
    if (!usable) continue;
    std::uint64_t product = 1;
    for (const auto& l : lists) {
      // The overflow test keeps a wrapped product from slipping under the limit. Lists of 3 and 4
      // values need 12 probes; exceeding kMaxGlobalProbes ends the search without trying further
      // indexes.
      if (__builtin_mul_overflow(product, l.size(), &product) || product > kMaxGlobalProbes) {
        return std::nullopt;
      }
    }
    GlobalProbePlan plan{name, {}};
    std::vector<std::size_t> at(lists.size(), 0);
    std::vector<Value> combo(lists.size());
    // Counts through the combinations like an odometer, with the last column turning fastest:
    // lists of 2 and 3 values go 0,0 then 0,1 then 0,2 then 1,0 and so on. Once every position has
    // wrapped to 0, more stays false and the loop ends. Reading position 0 relies on empty lists
    // having returned earlier.
    for (bool more = true; more;) {
      for (std::size_t i = 0; i < lists.size(); ++i) combo[i] = lists[i][at[i]];
      auto [start, end] = gidx_probe_bounds(combo, combo.size());
      if (end) plan.ranges.emplace_back(std::move(start), std::move(*end));
      more = false;
      for (std::size_t i = lists.size(); i-- > 0;) {
        if (++at[i] < lists[i].size()) {
          more = true;
          break;
        }
        at[i] = 0;
      }
    }
    // std::unique drops only adjacent equals, so the sort has to come first. A range left in twice
    // would be probed twice.
    std::sort(plan.ranges.begin(), plan.ranges.end());
    plan.ranges.erase(std::unique(plan.ranges.begin(), plan.ranges.end()), plan.ranges.end());
    return plan;
  }
  return std::nullopt;
}

}  // namespace kvoril_engine::exec
