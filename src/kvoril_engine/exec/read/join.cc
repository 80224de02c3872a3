/*
 * Produces the rows of a SELECT with joins: it reads the tables, joins them from left to right and
 * merges each surviving combination into one document that must pass WHERE. During the join a row
 * is a tuple of pointers to binding names and table rows, with a null row where an outer join
 * found no partner. An equality between a left column and the new table lets a hash lookup narrow
 * the candidates, but the full ON condition still decides each pair. Hash keys may therefore
 * collide, but must not separate values that compare equal. What is kept is charged to the scan
 * meter.
 */
#include "kvoril_engine/exec/read/join.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <set>
#include <unordered_map>

#include "base/result.h"
#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/eval/eval_text.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::BinaryOp;
using kvoril_sql::ast::JoinKind;

// Flat charges for a kept tuple: one over two tables costs 32 + 2 * 16 = 64 bytes, plus its merged
// document if there is one.
constexpr std::uint64_t kEntryBytes = 16;
constexpr std::uint64_t kTupleBytes = 32;

// What a merged document costs, roughly: its fields and the texts they hold.
std::uint64_t approx_bytes(const Document& doc) {
  // A row {a: 1, s: "hi"} comes to 16 + (48 + 1) + (48 + 1 + 2) = 116. A nested document adds its
  // own total, an array a flat 48 per element.
  std::uint64_t n = 16;
  for (const auto& [name, v] : doc) {
    n += 48 + name.size();
    if (const auto* s = v.get_string()) n += s->size();
    if (const auto* b = v.get_bytes()) n += b->size();
    if (const auto* d = v.get_document()) n += approx_bytes(*d);
    if (const auto* a = v.get_array()) n += 48 * a->size();
  }
  return n;
}

// The value at a path of the merged document of the tuple, without building it.
const Value* tuple_get(const JoinTuple& tuple, std::string_view name, std::deque<Value>& holders) {
  // Follows the precedence of merge_tuple_kept: bindings before columns, and the latest binding of
  // a name first. If the two differed, the hash lookup would use another value than ON reads and
  // matches would be lost.
  for (auto it = tuple.rbegin(); it != tuple.rend(); ++it) {
    if (it->second != nullptr && *it->first == name) {
      // push_back on a deque leaves existing elements where they are, so pointers handed out
      // earlier hold until the caller clears it.
      holders.push_back(Value::from_document(*it->second));
      return &holders.back();
    }
  }
  // Forwards this time, because the first table that has the column supplies it.
  for (const auto& [binding, doc] : tuple) {
    if (doc == nullptr) continue;
    if (const Value* v = doc->get(name)) return v;
  }
  return nullptr;
}

const Value* tuple_get_path(const JoinTuple& tuple, std::string_view path,
                            std::deque<Value>& holders) {
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return tuple_get(tuple, path, holders);
  const std::string_view head = path.substr(0, dot);
  const std::string_view rest = path.substr(dot + 1);
  // A binding's row: read inside it without copying it.
  for (auto it = tuple.rbegin(); it != tuple.rend(); ++it) {
    // A binding settles the lookup even when its row lacks the path, since it hides a column of
    // the same name.
    if (it->second != nullptr && *it->first == head) return it->second->get_path(rest);
  }
  const Value* v = tuple_get(tuple, head, holders);
  if (v == nullptr) return nullptr;
  // The head was a plain column, so the rest of the path can only be read if its value is a
  // document.
  const Document* inner = v->get_document();
  return inner == nullptr ? nullptr : inner->get_path(rest);
}

// `t.a.b` gives `t`. Without a dot the length is npos and the whole text comes back.
std::string_view head_of(std::string_view text) { return text.substr(0, text.find('.')); }

}  // namespace

namespace equi_key_paths {
// Finds the first AND term that equates a column of the new table `b` with a column from
// elsewhere. With b = `u`, the condition `t.id = u.ref AND t.n > 3` gives {`t.id`, `ref`}: the
// left path as written, the right one relative to the row. The new table's column must be
// qualified. Without such a term the caller runs a nested loop.
std::optional<std::pair<std::string, std::string>> key_pair(const Expr& on, const std::string& b) {
  std::vector<const Expr*> parts;
  equi_key_paths::conjuncts(on, parts);
  const std::string prefix = b + ".";
  for (const Expr* e : parts) {
    const auto* bin = e->get_if<Expr::Binary>();
    if (bin == nullptr || bin->op != BinaryOp::Eq) continue;
    const auto* l = bin->left->get_if<Expr::Column>();
    const auto* r = bin->right->get_if<Expr::Column>();
    if (l == nullptr || r == nullptr) continue;
    // The other side must not belong to `b` as well: `u.x = u.y` offers nothing to look up from
    // the left tuple.
    if (r->name.starts_with(prefix) && head_of(l->name) != b) {
      return std::pair{l->name, r->name.substr(prefix.size())};
    }
    if (l->name.starts_with(prefix) && head_of(r->name) != b) {
      return std::pair{r->name, l->name.substr(prefix.size())};
    }
  }
  return std::nullopt;
}
}  // namespace equi_key_paths

namespace {

// One row of the join so far. The next step extends the tuple and leaves `merged` behind, so the
// document is reused only after the last step.
struct Joined {
  JoinTuple tuple;
  std::optional<Document> merged;  // kept when the ON condition already built it
};

// Charges before storing, so a join that grows too large ends with the budget error and not with
// an ever longer `out`.
PipeResult<void> keep_joined(std::vector<Joined>& out, JoinTuple tuple,
                             std::optional<Document> merged) {
  std::uint64_t cost = kTupleBytes + kEntryBytes * tuple.size();
  if (merged) cost += approx_bytes(*merged);
  KV_TRY(scan_meter::charge_bytes(cost));
  out.push_back(Joined{std::move(tuple), std::move(merged)});
  return {};
}

// Appends the pair when it matches; true when it did.
PipeResult<bool> try_pair(std::vector<Joined>& out, const JoinTuple& left, const std::string* b,
                          const Document* right, const std::optional<Expr>& on,
                          const std::set<std::string>* keep) {
  // A copy, because the same left row may match several right rows.
  JoinTuple next = left;
  next.emplace_back(b, right);
  // Without ON every pair matches, and building the document is put off until the final pass.
  if (!on) {
    KV_TRY(keep_joined(out, std::move(next), std::nullopt));
    return true;
  }
  // ON reads the merged document, so its names resolve as they will in WHERE. This merge is made
  // for each pair tried, which is the work the hash lookup saves.
  Document merged = merge_tuple_kept(next, keep);
  if (!KV_TRY(eval::eval_predicate(*on, merged))) return false;
  KV_TRY(keep_joined(out, std::move(next), std::move(merged)));
  return true;
}

// Adds one table to the rows so far. RIGHT walks the new table and looks for left partners; the
// other kinds walk the left rows. The output follows the side being walked, then the order of the
// other side.
PipeResult<std::vector<Joined>> join_step(std::vector<Joined> current,
                                          const kvoril_sql::ast::Join& clause, const std::string* b,
                                          const std::vector<const std::string*>& bindings,
                                          const std::vector<Document>& right,
                                          const std::set<std::string>* keep) {
  std::vector<Joined> next;
  if (clause.kind == JoinKind::Right) {
    for (const Document& r : right) {
      bool matched = false;
      for (const Joined& j : current) {
        if (KV_TRY(try_pair(next, j.tuple, b, &r, clause.on, keep))) matched = true;
      }
      if (!matched) {
        JoinTuple padded;
        // `bindings` holds the earlier tables only, so the padded tuple has the same length and
        // order as a matched one.
        for (const std::string* name : bindings) padded.emplace_back(name, nullptr);
        padded.emplace_back(b, &r);
        KV_TRY(keep_joined(next, std::move(padded), std::nullopt));
      }
    }
    return next;
  }
  std::optional<std::pair<std::string, std::string>> pair;
  if (clause.on) pair = equi_key_paths::key_pair(*clause.on, *b);
  std::unordered_map<std::string, std::vector<std::size_t>> hash;
  std::vector<std::size_t> loose;  // right rows every left row is tried with, ascending
  if (pair) {
    for (std::size_t i = 0; i < right.size(); ++i) {
      const Value* v = right[i].get_path(pair->second);
      // Right rows with a missing or NULL key go into neither list, because equality with NULL is
      // not true and ON would turn them down.
      if (v == nullptr) continue;
      if (join_key_is_loose(*v)) {
        loose.push_back(i);
      } else if (auto key = join_hash_key(*v)) {
        hash[*key].push_back(i);
      }
    }
  }
  std::deque<Value> holders;
  static const std::vector<std::size_t> kNone;
  std::vector<std::size_t> merged;
  for (const Joined& j : current) {
    bool matched = false;
    const std::vector<std::size_t>* candidates = nullptr;
    if (pair) {
      holders.clear();
      const Value* v = tuple_get_path(j.tuple, pair->first, holders);
      std::optional<std::string> key;
      // With no usable key `candidates` stays null and the left row is tried against the whole
      // right table. This covers a missing value too: an unqualified name that no left table has
      // may still come from the right row.
      if (v != nullptr && !join_key_is_loose(*v)) key = join_hash_key(*v);
      if (key) {
        auto it = hash.find(*key);
        // An empty list is not the same as a null pointer: the key is known and has no hashed
        // partner, so no full pass is needed.
        candidates = it == hash.end() ? &kNone : &it->second;
        if (!loose.empty()) {
          // The right rows stay in their order, as the nested loop meets them.
          merged.clear();
          // std::merge needs sorted input, which holds because both lists were filled in ascending
          // index order. No index is in both. Hashed rows 0 and 4 with loose row 2 give 0, 2, 4.
          std::merge(candidates->begin(), candidates->end(), loose.begin(), loose.end(),
                     std::back_inserter(merged));
          candidates = &merged;
        }
      }
    }
    if (candidates != nullptr) {
      for (std::size_t i : *candidates) {
        if (KV_TRY(try_pair(next, j.tuple, b, &right[i], clause.on, keep))) matched = true;
      }
    } else {
      for (const Document& r : right) {
        if (KV_TRY(try_pair(next, j.tuple, b, &r, clause.on, keep))) matched = true;
      }
    }
    // An unmatched left row is kept once, with a null row for the new table; this also happens
    // when that table is empty.
    if (clause.kind == JoinKind::Left && !matched) {
      JoinTuple padded = j.tuple;
      padded.emplace_back(b, nullptr);
      KV_TRY(keep_joined(next, std::move(padded), std::nullopt));
    }
  }
  return next;
}

// No value means `*`, so merged rows keep everything; an empty set means they keep no column at
// all. A clause that reads columns must be walked here, or its columns would be missing from the
// merged rows.
std::optional<std::set<std::string>> read_heads(const Select& s) {
  std::set<std::string> heads;
  for (const auto& item : s.items) {
    if (item.is_wildcard()) return std::nullopt;
    column_refs(item.expr, heads);
  }
  if (s.filter) column_refs(*s.filter, heads);
  for (const Expr& g : s.group_by) column_refs(g, heads);
  if (s.group_top) column_refs(s.group_top->by, heads);
  if (s.having) column_refs(*s.having, heads);
  for (const auto& k : s.order_by) column_refs(k.expr, heads);
  for (const auto& j : s.joins) {
    // ON is evaluated on the trimmed documents as well, so its columns have to survive.
    if (j.on) column_refs(*j.on, heads);
  }
  return heads;
}

PipeResult<std::vector<Document>> read_table(Cluster& cluster, const std::string& table) {
  RowList rows = KV_TRY(cluster.matching_rows(table, nullptr));
  std::vector<Document> docs;
  docs.reserve(rows.size());
  for (auto& [key, doc] : rows) docs.push_back(std::move(doc));
  return docs;
}

}  // namespace

// An alias wins. Otherwise the name is what follows the last 0x1f byte and then the last dot, so
// `db.users` binds as `users`.
std::string binding_name(const std::string& table, const std::string& alias) {
  if (!alias.empty()) return alias;
  std::string_view name = table;
  if (auto at = name.rfind('\x1f'); at != std::string_view::npos) name.remove_prefix(at + 1);
  if (auto at = name.rfind('.'); at != std::string_view::npos) name.remove_prefix(at + 1);
  return std::string(name);
}

Document merge_tuple(const JoinTuple& tuple) { return merge_tuple_kept(tuple, nullptr); }

Document merge_tuple_kept(const JoinTuple& tuple, const std::set<std::string>* keep) {
  // Of equal names the one added last stays: columns go in from the last table to the first, so
  // the first table to supply a name wins, and the bindings go in after them, in tuple order, so
  // a binding beats a column and a later binding of the same name beats an earlier one.
  std::size_t n = 0;
  // An upper bound for the reserve: the columns of each row plus one field for its binding.
  for (const auto& [binding, doc] : tuple) n += doc != nullptr ? doc->size() + 1 : 0;
  std::vector<Document::Field> fields;
  fields.reserve(n);
  // Rows t {id: 1} and u {id: 2} merge into id = 1, t = {id: 1} and u = {id: 2}.
  for (auto it = tuple.rbegin(); it != tuple.rend(); ++it) {
    if (it->second == nullptr) continue;
    for (const auto& field : *it->second) {
      if (keep == nullptr || keep->contains(field.first)) fields.push_back(field);
    }
  }
  for (const auto& [binding, doc] : tuple) {
    if (doc == nullptr || (keep != nullptr && !keep->contains(*binding))) continue;
    // The binding carries the whole row, even when `keep` has trimmed the columns beside it.
    fields.emplace_back(*binding, Value::from_document(*doc));
  }
  return Document::from_fields(std::move(fields));
}

std::optional<std::string> join_hash_key(const Value& value) {
  std::string key;
  if (!join_hash_key_into(value, key)) return std::nullopt;
  return key;
}

// Marks values whose hash key cannot be relied on to agree with equality. A loose right row is
// tried with every left row, and a loose left row with every right row.
bool join_key_is_loose(const Value& value) {
  if (value.get_array() != nullptr) return true;
  const auto* d = value.get_decimal();
  if (d == nullptr) return false;
  // Below 2^53 and with a scale up to 22 both parts are exact doubles and the quotient is the
  // nearest double to the decimal's value: equal numbers share it.
  constexpr __int128 kExact = __int128{1} << 53;
  return d->scale > 22 || d->mantissa > kExact || d->mantissa < -kExact;
}

JoinKeyKind join_hash_key_parts(const Value& value, std::uint64_t& bits, std::string& other) {
  double number;
  const std::string* text = value.get_string();
  std::optional<std::int64_t> instant;
  // A text that names an instant equals that Timestamp: it is keyed as the instant.
  if (text != nullptr) instant = eval::parse_iso8601_ms(eval::trim_unicode_ws(*text));
  if (instant) {
    number = static_cast<double>(*instant);
  } else if (const auto* i = value.get_int()) {
    // Large Ints can collide, as 2^53 and 2^53 + 1 round to the same double. That only adds a
    // candidate for ON to judge.
    number = static_cast<double>(*i);
  } else if (const auto* t = value.get_timestamp()) {
    number = static_cast<double>(*t);
  } else if (const auto* f = value.get_float()) {
    number = *f;
  } else if (const auto* d = value.get_decimal()) {
    number = static_cast<double>(d->mantissa) / std::pow(10.0, static_cast<double>(d->scale));
  } else if (value.is_null()) {
    return JoinKeyKind::None;
  } else {
    std::vector<std::uint8_t> bytes;
    value.encode_into(bytes);
    other.assign(1, '\x01');
    other.append(bytes.begin(), bytes.end());
    return JoinKeyKind::Other;
  }
  if (std::isnan(number)) return JoinKeyKind::None;
  // -0.0 equals 0.0 but has other bits, so both are stored as 0.0.
  const double x = number == 0.0 ? 0.0 : number;
  std::memcpy(&bits, &x, sizeof bits);
  return JoinKeyKind::Number;
}

bool join_hash_key_into(const Value& value, std::string& key) {
  std::uint64_t bits = 0;
  switch (join_hash_key_parts(value, bits, key)) {
    case JoinKeyKind::None:
      return false;
    case JoinKeyKind::Other:
      return true;
    case JoinKeyKind::Number:
      // The leading 0 byte keeps numbers apart from the encoded values, which start with 1. Eight
      // bytes follow, lowest first.
      key.assign(1, '\0');
      for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
      return true;
  }
  return false;
}

namespace equi_key_paths {
// Splits an AND tree into its terms from left to right: `(a AND b) AND c` gives a, b, c. It
// recurses on the left side and loops down the right. An OR stays whole, since neither of its
// sides has to hold alone.
void conjuncts(const Expr& expr, std::vector<const Expr*>& out) {
  const Expr* e = &expr;
  while (const auto* b = e->get_if<Expr::Binary>()) {
    if (b->op != BinaryOp::And) break;
    conjuncts(*b->left, out);
    e = &*b->right;
  }
  out.push_back(e);
}
}  // namespace equi_key_paths

// Merged rows carry each table's row under its binding name; these are the names to hide. They
// must come from binding_name, as in gather_join_docs, or the two would not match.
HiddenColumns join_hidden_keys(const Select& select) {
  HiddenColumns hidden;
  if (select.joins.empty()) return hidden;
  hidden.insert(binding_name(select.from, select.from_alias));
  for (const auto& j : select.joins) hidden.insert(binding_name(j.table, j.alias));
  return hidden;
}

PipeResult<std::vector<Document>> gather_join_docs(const Select& select, Cluster& cluster) {
  // Merged rows keep only the top-level names the statement reads (all of them under `*`).
  std::optional<std::set<std::string>> heads = read_heads(select);
  const std::set<std::string>* keep = heads ? &*heads : nullptr;
  // Every table's rows and binding names stay put for the call; tuples point into them.
  std::deque<std::vector<Document>> tables;
  std::deque<std::string> names;
  tables.push_back(KV_TRY(read_table(cluster, select.from)));
  names.push_back(binding_name(select.from, select.from_alias));
  std::vector<const std::string*> bindings{&names.back()};
  std::vector<Joined> current;
  current.reserve(tables.back().size());
  // Starts with a one-entry tuple for each row of the FROM table.
  for (const Document& d : tables.back())
    current.push_back(Joined{JoinTuple{{&names.back(), &d}}, {}});
  for (const auto& clause : select.joins) {
    tables.push_back(KV_TRY(read_table(cluster, clause.table)));
    names.push_back(binding_name(clause.table, clause.alias));
    current =
        KV_TRY(join_step(std::move(current), clause, &names.back(), bindings, tables.back(), keep));
    // Added after the step, so that RIGHT padding names the earlier tables and not the one being
    // joined.
    bindings.push_back(&names.back());
  }
  std::vector<Document> out;
  for (Joined& j : current) {
    Document merged;
    if (j.merged) {
      merged = std::move(*j.merged);
    } else {
      merged = merge_tuple_kept(j.tuple, keep);
      // Charged here because the document is new; one that came with its tuple was paid for in
      // keep_joined.
      KV_TRY(scan_meter::charge_bytes(approx_bytes(merged)));
    }
    // WHERE runs after the last join. Filtering sooner could remove a partner and make an outer
    // join pad a row that had a match.
    if (select.filter && !KV_TRY(eval::eval_predicate(*select.filter, merged))) continue;
    out.push_back(std::move(merged));
  }
  return out;
}

}  // namespace kvoril_engine::exec
