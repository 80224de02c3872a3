// The data-plane runner.

#include "kvoril_engine/exec/db/runner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/exec/search/search_select.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_sql/bind.h"
#include "kvoril_types/codec.h"

namespace kvoril_engine::exec {
namespace {

namespace ast = kvoril_sql::ast;
using kvoril_types::value::ValueType;
using result::QueryOutput;
template <class T>
using R = std::expected<T, EngineError>;

const char* const kSearchFuncs[] = {"match",        "fuzzy",        "regexp",        "search",
                                    "boosted",      "wildcard",     "match_best",    "match_cross",
                                    "match_phrase", "match_prefix", "more_like_this"};

// The table part of a stored name: after the first separator, or the whole name.
std::string table_part(std::string_view stored) { return std::string(names::split(stored).second); }

R<void> check_not_log_table(Cluster& cluster, const std::string& table) {
  if (auto owner = cluster.stream_log_owner(table)) {
    return std::unexpected(EngineError::constraint(
        "table '" + table_part(table) + "' belongs to " + *owner +
        " and is read-only to clients — a hand-written row would be indistinguishable from a real "
        "one"));
  }
  return {};
}

// The document of one VALUES row: the first min(columns, values) pairs, evaluated without a row.
R<Document> row_document(const ast::Insert& ins, const std::vector<Expr>& exprs) {
  static const Document kNoRow;
  Document doc;
  const std::size_t n = std::min(ins.columns.size(), exprs.size());
  doc.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Most VALUES entries are literals: copy them without a trip through the evaluator.
    if (const auto* lit = exprs[i].get_if<Expr::Literal>()) {
      doc.insert(ins.columns[i], lit->value);
      continue;
    }
    Value v = KV_TRY(eval::eval(exprs[i], kNoRow));
    doc.insert(ins.columns[i], std::move(v));
  }
  return doc;
}

using Assignments = std::vector<std::pair<std::string, Expr>>;

// Whether setting `assigned` may change the value at `path`: one names the other or a field
// inside it.
bool touches(std::string_view assigned, std::string_view path) {
  const std::string_view shorter = assigned.size() < path.size() ? assigned : path;
  const std::string_view longer = assigned.size() < path.size() ? path : assigned;
  return longer.starts_with(shorter) &&
         (longer.size() == shorter.size() || longer[shorter.size()] == '.');
}

// Refuses a row that gives a vector index a vector it could never be found by. With
// `assignments`, the row is an existing one changed by them, and only the vectors they may
// change are looked at: a row stored before this check keeps taking changes of its other fields.
R<void> check_vectors(const VectorColumns& columns, const Document& doc,
                      const Assignments* assignments = nullptr) {
  for (const auto& c : columns) {
    if (assignments != nullptr &&
        std::none_of(assignments->begin(), assignments->end(),
                     [&](const auto& a) { return touches(a.first, c.path); })) {
      continue;
    }
    KV_TRY(vector::check_row_vector(c.index, c.path, c.dim, doc.get_path(c.path)));
  }
  return {};
}

std::string type_name(const Value& v) {
  return std::string(kvoril_types::value::debug_string(v.type()));
}

R<std::int64_t> sample_time(const Value& ts) {
  switch (ts.type()) {
    case ValueType::Int:
      return ts.as_int();
    case ValueType::Timestamp:
      return ts.as_timestamp();
    case ValueType::Float: {
      const double f = ts.as_float();
      if (std::isnan(f)) return 0;
      if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(f);
    }
    case ValueType::String: {
      std::string_view s = ts.as_string();
      const auto first = s.find_first_not_of(" \t\n\r\f\v");
      s = first == std::string_view::npos ? std::string_view() : s.substr(first);
      s = s.substr(0, s.find_last_not_of(" \t\n\r\f\v") + 1);
      if (auto ms = eval::parse_iso8601_ms(s)) return *ms;
      break;
    }
    default:
      break;
  }
  return std::unexpected(EngineError::type("ts must be a timestamp or integer milliseconds"));
}

R<QueryOutput> insert_timeseries(Cluster& cluster, const ast::Insert& ins,
                                 const std::vector<std::string>& series_key) {
  std::vector<TsSample> samples;
  for (const auto& exprs : ins.rows) {
    Document doc = KV_TRY(row_document(ins, exprs));
    TsLabels labels;
    for (const auto& col : series_key) {
      const Value* v = doc.get(col);
      if (v == nullptr) {
        return std::unexpected(
            EngineError::constraint("series key column " + col + " is required on every insert"));
      }
      if (!v->is(ValueType::String)) {
        return std::unexpected(EngineError::type("series key column " + col +
                                                 " must be a string, found " + type_name(*v)));
      }
      labels.emplace_back(col, v->as_string());
    }
    const Value* ts = doc.get("ts");
    if (ts == nullptr) {
      return std::unexpected(EngineError::constraint("column ts is required on every insert"));
    }
    const std::int64_t at = KV_TRY(sample_time(*ts));
    const std::set<std::string> skip(series_key.begin(), series_key.end());
    std::size_t yielded = 0;
    for (const auto& [name, v] : doc) {
      if (name == "ts" || skip.contains(name)) continue;
      if (name.size() >= 2 && name.starts_with("__")) {
        return std::unexpected(
            EngineError::constraint("column names starting with __ are reserved (" + name + ")"));
      }
      double value;
      if (v.is(ValueType::Int)) {
        value = static_cast<double>(v.as_int());
      } else if (v.is(ValueType::Float)) {
        value = v.as_float();
      } else {
        return std::unexpected(
            EngineError::type("field " + name + " must be numeric, found " + type_name(v)));
      }
      TsLabels sample_labels = labels;
      sample_labels.emplace_back("__field__", name);
      std::sort(sample_labels.begin(), sample_labels.end());
      samples.push_back(TsSample{std::move(sample_labels), at, value});
      ++yielded;
    }
    if (yielded == 0) {
      return std::unexpected(EngineError::constraint(
          "insert must set at least one numeric field besides the series key and ts"));
    }
  }
  // The store drops samples older than a series' out-of-order window and keeps the rest, so a
  // short count is what was stored, not a failure.
  const std::uint64_t appended = KV_TRY(cluster.ts_append(ins.table, samples));
  return QueryOutput::affected(appended == samples.size() ? ins.rows.size() : appended);
}

// The key column values of a document, for naming a key in an error.
std::string key_text(const std::vector<std::string>& pk, const Document& doc) {
  Tuple values;
  for (const auto& col : pk) {
    const Value* v = doc.get(col);
    values.push_back(v != nullptr ? *v : Value::null());
  }
  return format_values(values);
}

// The filter that pins every key column to the document's value.
Expr key_filter(const std::vector<std::string>& pk, const Document& doc) {
  std::optional<Expr> out;
  for (const auto& col : pk) {
    const Value* v = doc.get(col);
    Expr eq = Expr::binary(BinaryOp::Eq, Expr::column(col),
                           Expr::literal(v != nullptr ? *v : Value::null()));
    out = out ? Expr::binary(BinaryOp::And, std::move(*out), std::move(eq)) : std::move(eq);
  }
  return std::move(*out);
}

// INSERT … ON CONFLICT: every row's outcome is worked out first, each row seeing what the rows
// before it wrote, and written only once all of them are known to be allowed. A merge that
// changes the key moves the row, as a key-changing UPDATE does.
R<QueryOutput> run_upsert(Cluster& cluster, const ast::Insert& ins,
                          const std::vector<std::string>& pk, const RowList& rows,
                          const VectorColumns& vectors) {
  std::map<Bytes, std::optional<Document>> plan;
  std::map<Bytes, Document> stored;  // rows read from the table, as they were read
  auto current = [&](const Bytes& key, const Document& doc) -> R<std::optional<Document>> {
    if (auto it = plan.find(key); it != plan.end()) return it->second;
    if (auto it = stored.find(key); it != stored.end()) return std::optional<Document>(it->second);
    const Expr pinned = key_filter(pk, doc);
    for (auto& [k, d] : KV_TRY(cluster.matching_rows(ins.table, &pinned))) {
      if (k == key) return std::optional<Document>(stored.emplace(k, std::move(d)).first->second);
    }
    return std::optional<Document>();
  };
  std::uint64_t written = 0;
  for (const auto& [key, doc] : rows) {
    std::optional<Document> existing = KV_TRY(current(key, doc));
    if (!existing) {
      KV_TRY(check_vectors(vectors, doc));
      plan.insert_or_assign(key, doc);
      ++written;
      continue;
    }
    if (ins.on_conflict->kind == ast::OnConflict::Kind::DoNothing) continue;
    Document merged =
        KV_TRY(on_conflict_merge(*existing, doc, ins.on_conflict->assignments, ins.table));
    Bytes new_key = KV_TRY(primary_key_bytes(pk, merged));
    if (new_key != key) {
      if (KV_TRY(current(new_key, merged))) {
        return std::unexpected(EngineError::constraint(
            "ON CONFLICT DO UPDATE would move a row onto primary key " + key_text(pk, merged) +
            ", which another row holds; nothing was changed"));
      }
      plan.insert_or_assign(key, std::nullopt);
    }
    KV_TRY(check_vectors(vectors, merged, &ins.on_conflict->assignments));
    plan.insert_or_assign(std::move(new_key), std::move(merged));
    ++written;
  }
  KV_TRY(cluster.plan_writes(ins.table, plan));
  // Rows leave their old keys (and index entries) before any row is put.
  for (const auto& [key, doc] : plan) {
    if (doc) continue;
    if (auto it = stored.find(key); it != stored.end())
      KV_TRY(cluster.del(ins.table, key, it->second));
  }
  for (const auto& [key, doc] : plan) {
    if (doc) KV_TRY(cluster.put(ins.table, key, *doc));
  }
  return QueryOutput::affected(written);
}

// The fields a full VALUES row sets, worked out once per statement: the column positions in
// name order, the last of repeated names only, and where each key column's value sits.
class RowShape {
 public:
  RowShape(const std::vector<std::string>& columns, const std::vector<std::string>& pk)
      : columns_(columns) {
    order_.resize(columns.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return columns[a] < columns[b];
    });
    // Of repeated names the later value wins, as Document::insert replaces it.
    std::vector<std::size_t> kept;
    kept.reserve(order_.size());
    for (std::size_t i : order_) {
      if (!kept.empty() && columns[kept.back()] == columns[i]) {
        kept.back() = i;
      } else {
        kept.push_back(i);
      }
    }
    order_ = std::move(kept);
    key_at_.reserve(pk.size());
    for (const auto& col : pk) {
      auto it = std::find_if(order_.begin(), order_.end(),
                             [&](std::size_t i) { return columns[i] == col; });
      key_at_.push_back(it == order_.end() ? kAbsent : *it);
    }
  }

  // Whether every entry of the full row is a literal: otherwise the caller evaluates the row as
  // usual, so evaluation errors keep their order.
  bool is_literal(const std::vector<Expr>& exprs) const {
    if (exprs.size() < columns_.size()) return false;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (exprs[i].get_if<Expr::Literal>() == nullptr) return false;
    }
    return true;
  }

  // The row's document and key, when is_literal(exprs).
  std::optional<R<std::pair<Bytes, Document>>> build(const std::vector<std::string>& pk,
                                                     const std::vector<Expr>& exprs) {
    if (!is_literal(exprs)) return std::nullopt;
    auto key = primary_key_bytes(pk, key_values(exprs));
    if (!key) return R<std::pair<Bytes, Document>>(std::unexpected(std::move(key.error())));
    Document doc;
    doc.reserve(order_.size());
    for (std::size_t i : order_) doc.insert(columns_[i], literal(exprs, i));
    return R<std::pair<Bytes, Document>>(std::in_place, std::move(*key), std::move(doc));
  }

  // A literal row's key appended to `keys` and its encoded document to `docs`, as build's key
  // and document are stored; no Document is made.
  R<void> append_encoded(const std::vector<std::string>& pk, const std::vector<Expr>& exprs,
                         Bytes& keys, Bytes& docs) {
    KV_TRY(append_primary_key(pk, key_values(exprs), keys));
    fields_.clear();
    for (std::size_t i : order_) fields_.push_back({columns_[i], &literal(exprs, i)});
    const std::size_t at = docs.size();
    docs.resize(at + kvoril_types::codec::encoded_fields_size(fields_));
    kvoril_types::codec::encode_fields_to(docs.data() + at, fields_);
    return {};
  }

  // Whether a column the rows set is a name reserved for the engine's own fields.
  bool sets_reserved() const {
    return std::any_of(order_.begin(), order_.end(),
                       [&](std::size_t i) { return columns_[i] == kToastManifestField; });
  }

 private:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  static const Value& literal(const std::vector<Expr>& exprs, std::size_t i) {
    return exprs[i].get_if<Expr::Literal>()->value;
  }
  std::span<const Value* const> key_values(const std::vector<Expr>& exprs) {
    key_values_.clear();
    for (std::size_t at : key_at_) {
      key_values_.push_back(at == kAbsent ? nullptr : &literal(exprs, at));
    }
    return key_values_;
  }

  const std::vector<std::string>& columns_;
  std::vector<std::size_t> order_;
  std::vector<std::size_t> key_at_;
  std::vector<const Value*> key_values_;
  std::vector<kvoril_types::codec::FieldRef> fields_;
};

// INSERT of literal rows into a table that takes encoded rows: each row's key and document are
// encoded straight from the statement's literals into two buffers and stored as one batch.
// Absent when a row is not all literals (the caller then builds documents, evaluating rows in
// order).
std::optional<R<QueryOutput>> insert_encoded(Cluster& cluster, const ast::Insert& ins,
                                             const std::vector<std::string>& pk, RowShape& shape) {
  if (shape.sets_reserved()) return std::nullopt;
  for (const auto& exprs : ins.rows) {
    if (!shape.is_literal(exprs)) return std::nullopt;
  }
  // The documents outlive the statement when a search index's workers read them.
  auto docs_owner = std::make_shared<Bytes>();
  Bytes keys;
  Bytes& docs = *docs_owner;
  std::vector<std::pair<std::size_t, std::size_t>> ends;  // of each row's key and document
  ends.reserve(ins.rows.size());
  for (const auto& exprs : ins.rows) {
    if (auto r = shape.append_encoded(pk, exprs, keys, docs); !r) {
      return R<QueryOutput>(std::unexpected(std::move(r.error())));
    }
    if (ends.empty()) {
      // Rows of one statement are mostly alike: room for all at the first one's size.
      keys.reserve(keys.size() * ins.rows.size());
      docs.reserve(docs.size() * ins.rows.size());
    }
    ends.emplace_back(keys.size(), docs.size());
  }
  std::vector<EncodedRow> rows;
  rows.reserve(ends.size());
  std::size_t key_at = 0, doc_at = 0;
  for (const auto& [key_end, doc_end] : ends) {
    rows.push_back({std::span<const std::uint8_t>(keys).subspan(key_at, key_end - key_at),
                    std::span<const std::uint8_t>(docs).subspan(doc_at, doc_end - doc_at)});
    key_at = key_end;
    doc_at = doc_end;
  }
  if (auto put = cluster.put_encoded_batch(ins.table, rows, std::move(docs_owner)); !put) {
    return R<QueryOutput>(std::unexpected(std::move(put.error())));
  }
  return R<QueryOutput>(QueryOutput::affected(ins.rows.size()));
}

R<QueryOutput> run_insert(Cluster& cluster, const ast::Insert& ins) {
  if (auto series_key = KV_TRY(cluster.ts_series_key(ins.table))) {
    return insert_timeseries(cluster, ins, *series_key);
  }
  const std::vector<std::string> pk = KV_TRY(cluster.primary_key(ins.table));
  const VectorColumns vectors = KV_TRY(cluster.vector_columns(ins.table));
  RowShape shape(ins.columns, pk);
  // Encoded rows are never looked into, so a table whose rows give vectors takes documents.
  if (!ins.on_conflict && vectors.empty() && KV_TRY(cluster.takes_encoded_rows(ins.table))) {
    if (auto done = insert_encoded(cluster, ins, pk, shape)) return std::move(*done);
  }
  RowList rows;
  rows.reserve(ins.rows.size());
  for (const auto& exprs : ins.rows) {
    if (auto built = shape.build(pk, exprs)) {
      if (!*built) return std::unexpected(std::move(built->error()));
      if (!ins.on_conflict) KV_TRY(check_vectors(vectors, (*built)->second));
      rows.push_back(std::move(**built));
      continue;
    }
    Document doc = KV_TRY(row_document(ins, exprs));
    Bytes key = KV_TRY(primary_key_bytes(pk, doc));
    if (!ins.on_conflict) KV_TRY(check_vectors(vectors, doc));
    rows.emplace_back(std::move(key), std::move(doc));
  }
  // Without a unique index no value is claimed, so the plan (a copy of every row) is not built.
  if (!ins.on_conflict && KV_TRY(cluster.unique_indexes(ins.table)).empty()) {
    KV_TRY(cluster.put_batch(ins.table, rows));
    return QueryOutput::affected(ins.rows.size());
  }
  if (!ins.on_conflict) {
    std::map<Bytes, std::optional<Document>> plan;
    for (const auto& [key, doc] : rows) plan.insert_or_assign(key, doc);
    KV_TRY(cluster.plan_writes(ins.table, plan));
    // Of rows sharing a key only the last is stored: an earlier one, replaced within the
    // statement, must not claim a value that the statement never leaves stored.
    if (plan.size() != rows.size()) {
      std::map<Bytes, std::size_t> last;
      for (std::size_t i = 0; i < rows.size(); ++i) last[rows[i].first] = i;
      RowList kept;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (last[rows[i].first] == i) kept.push_back(std::move(rows[i]));
      }
      rows = std::move(kept);
    }
    KV_TRY(cluster.put_batch(ins.table, rows));
    return QueryOutput::affected(ins.rows.size());
  }
  return run_upsert(cluster, ins, pk, rows, vectors);
}

struct Change {
  Bytes old_key;
  Document old_doc;
  Bytes new_key;
  Document new_doc;
};

R<void> check_unique_values(Cluster& cluster, const std::string& table,
                            const std::vector<Change>& changes) {
  if (changes.size() < 2) return {};
  const IndexPaths uniques = KV_TRY(cluster.unique_indexes(table));
  for (const auto& [index, paths] : uniques) {
    std::set<Bytes> seen;
    for (const auto& c : changes) {
      Tuple tuple;
      bool complete = true;
      for (const auto& p : paths) {
        const Value* v = c.new_doc.get_path(p);
        // NULL is no value: a tuple with one is not unique-checked.
        if (v == nullptr || v->is_null()) {
          complete = false;
          break;
        }
        tuple.push_back(*v);
      }
      if (!complete) continue;
      if (!seen.insert(index_prefix_n(tuple, tuple.size())).second) {
        return std::unexpected(
            EngineError::unique_violation(table_part(index), format_values(tuple)));
      }
    }
  }
  return {};
}

// A row moving onto a key that another row keeps would overwrite it, and two rows moving onto
// one key would lose one of them: both are refused before anything is written.
R<void> check_moves(Cluster& cluster, const std::string& table, const std::vector<std::string>& pk,
                    const std::vector<Change>& changes) {
  std::set<Bytes> moving;
  std::set<Bytes> staying;
  for (const auto& c : changes) (c.new_key != c.old_key ? moving : staying).insert(c.old_key);
  std::set<Bytes> targets;
  for (const auto& c : changes) {
    if (c.new_key == c.old_key) continue;
    auto collision = [&] {
      return std::unexpected(EngineError::constraint(
          "UPDATE would move a row onto primary key " + key_text(pk, c.new_doc) +
          ", which another row holds; nothing was changed"));
    };
    if (!targets.insert(c.new_key).second || staying.contains(c.new_key)) return collision();
    if (moving.contains(c.new_key)) continue;
    const Expr pinned = key_filter(pk, c.new_doc);
    for (const auto& [key, doc] : KV_TRY(cluster.matching_rows(table, &pinned))) {
      if (key == c.new_key) return collision();
    }
  }
  return {};
}

R<QueryOutput> run_update(Cluster& cluster, const ast::Update& up) {
  if (KV_TRY(cluster.ts_series_key(up.table))) {
    return std::unexpected(
        EngineError::unsupported("time-series tables are append-only; UPDATE is not supported"));
  }
  const std::vector<std::string> pk = KV_TRY(cluster.primary_key(up.table));
  const Expr* filter = up.filter ? &*up.filter : nullptr;
  bool changes_key = false;
  for (const auto& [path, expr] : up.assignments) {
    const std::string head = path.substr(0, path.find('.'));
    for (const auto& col : pk) changes_key = changes_key || head == col;
  }
  if (!changes_key) {
    std::optional<std::vector<Bytes>> keys;
    if (auto one = pk_point_key(pk, filter)) {
      keys = std::vector<Bytes>{std::move(*one)};
    } else {
      keys = pk_point_keys(pk, filter);
    }
    if (keys) {
      if (auto n = KV_TRY(cluster.cas_update_rows(up, *keys))) return QueryOutput::affected(*n);
    }
    std::vector<Bytes> matched;
    for (auto& [key, doc] : KV_TRY(cluster.matching_rows(up.table, filter))) {
      matched.push_back(std::move(key));
    }
    if (auto n = KV_TRY(cluster.cas_update_rows(up, matched))) return QueryOutput::affected(*n);
  }
  const VectorColumns vectors = KV_TRY(cluster.vector_columns(up.table));
  RowList rows = KV_TRY(cluster.matching_rows(up.table, filter));
  std::vector<Change> changes;
  changes.reserve(rows.size());
  bool moves = false;
  for (auto& [key, doc] : rows) {
    Document next = doc;
    for (const auto& [path, expr] : up.assignments) {
      Value v = KV_TRY(eval::eval(expr, doc));
      set_path(next, path, std::move(v));
    }
    KV_TRY(check_vectors(vectors, next, &up.assignments));
    Bytes new_key = KV_TRY(primary_key_bytes(pk, next));
    moves = moves || new_key != key;
    changes.push_back(Change{std::move(key), std::move(doc), std::move(new_key), std::move(next)});
  }
  KV_TRY(check_unique_values(cluster, up.table, changes));
  if (moves) KV_TRY(check_moves(cluster, up.table, pk, changes));
  // Every unique value of the new rows is checked before the first write, the values these rows
  // give up counting as free, so that a refused statement changes nothing.
  std::map<Bytes, std::optional<Document>> plan;
  for (const auto& c : changes) {
    if (c.new_key != c.old_key) plan.try_emplace(c.old_key, std::nullopt);
  }
  for (const auto& c : changes) plan.insert_or_assign(c.new_key, c.new_doc);
  KV_TRY(cluster.plan_writes(up.table, plan));
  // Every moving row leaves its old key (and its index entries) before any row is put, so a
  // row moving onto a key that another moving row vacates never meets it.
  RowList leaving, written;
  written.reserve(changes.size());
  for (auto& c : changes) {
    if (c.new_key != c.old_key) leaving.emplace_back(std::move(c.old_key), std::move(c.old_doc));
    written.emplace_back(std::move(c.new_key), std::move(c.new_doc));
  }
  KV_TRY(cluster.update_batch(up.table, leaving, written));
  return QueryOutput::affected(written.size());
}

R<QueryOutput> run_delete(Cluster& cluster, const ast::Delete& del) {
  if (KV_TRY(cluster.ts_series_key(del.table))) {
    return std::unexpected(EngineError::unsupported(
        "time-series tables are append-only; expired data is dropped by RETENTION"));
  }
  RowList rows = KV_TRY(cluster.matching_rows(del.table, del.filter ? &*del.filter : nullptr));
  KV_TRY(cluster.del_batch(del.table, rows));
  return QueryOutput::affected(rows.size());
}

bool is_search_statement(const ast::Select& s) {
  if (s.filter && expr_calls_search(*s.filter)) return true;
  for (const auto& item : s.items) {
    if (!item.is_wildcard() && expr_calls_score(item.expr)) return true;
  }
  for (const auto& key : s.order_by) {
    if (expr_calls_score(key.expr)) return true;
  }
  return s.group_top && expr_calls_score(s.group_top->by);
}

R<QueryOutput> run_select_statement(Cluster& cluster, const ast::Select& original,
                                    std::optional<PendingRerank>* rerank_out) {
  // A compound query's ORDER BY names its output columns, so its aliases must stay as written.
  // Resolving works on a copy, made only when an item has an alias to resolve: copying every
  // statement's tree would cost a point select as much as planning it.
  std::optional<ast::Select> resolved;
  if (original.set_ops.empty() && kvoril_sql::bind::has_select_aliases(original)) {
    resolved.emplace(original);
    kvoril_sql::bind::resolve_select_aliases(*resolved);
  }
  const ast::Select& s = resolved ? *resolved : original;
  if (s.rrf) return run_hybrid_select(s, cluster, rerank_out);
  if (is_search_statement(s)) return run_search_select(s, cluster, rerank_out);
  if (s.rerank) {
    return std::unexpected(EngineError::unsupported(
        "RERANK requires a MATCH()/SEARCH() predicate in WHERE (optionally with NEAREST … RANK BY "
        "RRF)"));
  }
  if (!s.after) return run_select(s, cluster);
  if (plain_pk_page_shape(s)) return QueryOutput::rows(KV_TRY(run_select_pk_page(s, cluster)));
  return std::unexpected(EngineError::unsupported(
      "AFTER requires a MATCH()/SEARCH() query ordered by score() DESC or a column, or a plain "
      "SELECT of bare columns ordered by the table's single-column primary key ASC with a LIMIT; "
      "otherwise page with `WHERE <col> > <last>` instead"));
}

const std::string* write_target(const ast::Statement& st) {
  if (const auto* i = st.get_if<ast::Insert>()) return &i->table;
  if (const auto* u = st.get_if<ast::Update>()) return &u->table;
  if (const auto* d = st.get_if<ast::Delete>()) return &d->table;
  return nullptr;
}

}  // namespace

bool expr_calls_search(const Expr& e) {
  return expr_has_func(e, [](std::string_view name) {
    for (const char* f : kSearchFuncs)
      if (name == f) return true;
    return false;
  });
}

bool expr_calls_score(const Expr& e) { return expr_has_func(e, is_score_name); }

R<QueryOutput> run(const ast::Statement& statement, Cluster& cluster) {
  return run(statement, cluster, nullptr);
}

R<QueryOutput> run(const ast::Statement& statement, Cluster& cluster,
                   std::optional<PendingRerank>* rerank_out) {
  if (const std::string* table = write_target(statement)) {
    KV_TRY(check_not_log_table(cluster, *table));
  }
  if (const auto* ins = statement.get_if<ast::Insert>()) return run_insert(cluster, *ins);
  if (const auto* sel = statement.get_if<ast::Select>()) {
    return run_select_statement(cluster, *sel, rerank_out);
  }
  if (const auto* up = statement.get_if<ast::Update>()) return run_update(cluster, *up);
  if (const auto* del = statement.get_if<ast::Delete>()) return run_delete(cluster, *del);
  return std::unexpected(
      EngineError::unsupported("non-data statement reached the data-plane executor"));
}

}  // namespace kvoril_engine::exec
