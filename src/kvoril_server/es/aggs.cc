/*
 * Turns JSON aggregation requests into SELECT statements and shapes the rows they return into
 * JSON. search_aggregations hands each named aggregation to run_one_agg, which rewrites keyword
 * field names, picks the kind and takes the metric, bucket or composite path. Sub-aggregations go
 * through parse_metrics; a MetricSql adds its columns with items() and reads them back with
 * shape(), so the two must agree on the number and order of columns. Errors travel up as text in
 * std::expected, and the first one ends the request. The code keeps no state of its own between
 * calls.
 */
#include "kvoril_server/es/aggs.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/text.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
using ast::AggFunc;
using ast::Expr;
using ast::SelectItem;
using kvoril_types::value::Value;
using Fail = std::unexpected<std::string>;
using Row = std::vector<Value>;

// The first tag goes with the grouping and metric statements, the second with the reads made for
// top_hits.
constexpr std::string_view kAggsTag = "es:aggs";
constexpr std::string_view kTopHitsTag = "es:top_hits";

// An object member set the way a map sets it: a name already present has its value replaced.
void set_member(Json& object, const std::string& name, Json value) {
  if (auto* members = object.as_object())
    for (auto& m : *members)
      if (m.key == name) {
        m.value = std::move(value);
        return;
      }
  object.add_member(name, std::move(value));
}

// A column past the end of the row gives a default Json instead of a read out of bounds, so an
// empty row can be shaped like a full one.
Json cell(const Row& row, std::size_t i) { return i < row.size() ? json_of(row[i]) : Json(); }

// A member that is a JSON integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> count_member(const Json& body, std::string_view name) {
  const Json* v = body.find(name);
  // An absent member and one of another form, such as -1 or a string, both give nullopt, and the
  // callers then keep their default.
  return v == nullptr ? std::nullopt : v->as_u64();
}

const std::string* string_member(const Json& body, std::string_view name) {
  const Json* v = body.is_object() ? body.find(name) : nullptr;
  return v == nullptr ? nullptr : v->as_string();
}

// Keys and counts are ordered as signed 64-bit integers; anything else counts as 0.
std::int64_t integer_reading(const Json* v) {
  if (v == nullptr) return 0;
  return v->as_i64().value_or(0);
}

// A grouped row's COUNT(*).
std::int64_t integer_reading_value(const Row& row) {
  // Reads column 1, so it fits rows selected as key, COUNT(*), metrics, the layout that buckets()
  // builds. A composite row has its count after all its keys and must not be passed here.
  const auto* n = row.size() > 1 ? row[1].get_int() : nullptr;
  return n != nullptr ? *n : 0;
}

// Plain decimal, the fewest digits that read back as the same double (1e23 as 1 and 23 zeros,
// where the fixed form would give its exact binary digits).
std::string plain_decimal(double p) {
  if (!std::isfinite(p)) return std::isnan(p) ? "nan" : p < 0 ? "-inf" : "inf";
  return base::plain_float_text(p);
}

std::expected<Rows, std::string> run_rows(Context& ctx, const std::string& user, ast::Select s,
                                          std::string_view tag) {
  auto ran = run(ctx, user, std::move(s), tag);
  if (!ran) return Fail(std::move(ran.error()));
  return rows_of(std::move(*ran));
}

Expr time_bucket(std::int64_t ms, const std::string& field) {
  return func("time_bucket", {Expr::literal(Value::from_int(ms)), Expr::column(field)});
}

// The first member whose name is not reserved for sub-aggregations.
const Json::Member* kind_member(const Json& body) {
  // The body must be an object, since as_object() is dereferenced unchecked; run_one_agg tests
  // that first. It also sorts the members, so of several kinds the first by name is taken: with
  // avg and terms both present, avg runs.
  for (const auto& m : *body.as_object())
    if (m.key != "aggs" && m.key != "aggregations") return &m;
  return nullptr;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the unit of an interval text begins: its first alphabetic character, or the end.
std::size_t unit_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (is_ascii_letter(byte)) return i;
      ++i;
      continue;
    }
    // next_code_point moves i past the character, so its first byte is kept to return the place
    // where the unit starts. Letters outside ASCII count too, and a unit made of them is then
    // refused as a unit and not as a number.
    std::size_t at = i;
    char32_t c = base::next_code_point(text, i);
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return at;
  }
  return text.size();
}

Json percentile_values(const std::vector<std::pair<double, SelectItem>>& percents, const Row& row,
                       std::size_t start) {
  Json values = Json::object();
  // Columns are read by position from start, in the order percentile_items produced them. A
  // percent asked for twice still takes two columns but ends as one member, since set_member
  // replaces the first.
  for (std::size_t i = 0; i < percents.size(); ++i)
    set_member(values, percent_key(percents[i].first), cell(row, start + i));
  values.sort_keys();
  return values;
}

enum class BucketKind : std::uint8_t { Terms, Histogram };

// One top_hits entry for one bucket: the bucket's documents, best first when the query scores.
std::expected<Json, std::string> top_hits(Context& ctx, const std::string& user,
                                          const std::string& index, const Condition& filter,
                                          const std::string& field, BucketKind kind,
                                          std::int64_t interval, const Json& key,
                                          const Condition& members, const TopHitsSpec& spec,
                                          const std::optional<std::string>& id_column) {
  Expr condition;
  // A gathered bucket brings its own condition, because its documents cannot be found by comparing
  // the field with the key alone. For the others the condition is rebuilt from the bucket's key.
  if (members) {
    condition = *members;
  } else if (kind == BucketKind::Terms) {
    condition =
        Expr::binary(ast::BinaryOp::Eq, Expr::column(field), Expr::literal(Value::from_json(key)));
  } else {
    // The bucket covers the half-open range from the key to key + interval: with key 120000 and
    // interval 60000 it holds 120000 up to 179999, and 180000 belongs to the next bucket.
    auto k = key.is_integer() ? key.as_i64() : std::nullopt;
    if (!k) return Fail("histogram bucket key must be numeric");
    condition =
        Expr::binary(ast::BinaryOp::GtEq, Expr::column(field), Expr::literal(Value::from_int(*k)));
    // Past the largest Int every value is below the bucket's end, so the bound is left out.
    std::int64_t end = 0;
    if (!__builtin_add_overflow(*k, interval, &end))
      condition = Expr::binary(ast::BinaryOp::And, std::move(condition),
                               Expr::binary(ast::BinaryOp::Lt, Expr::column(field),
                                            Expr::literal(Value::from_int(end))));
  }
  ast::Select s = select_from(index);
  s.items.push_back(SelectItem::wildcard());
  // The request's own filter still applies, so a hit must match the query as well as fall in the
  // bucket.
  s.filter = merge_and(filter, std::move(condition));
  if (filter && expr_uses_search(*filter))
    s.order_by.push_back(ast::OrderKey{func("score", {}), true});
  s.limit = static_cast<std::uint64_t>(spec.size);
  auto rows = run_rows(ctx, user, std::move(s), kTopHitsTag);
  if (!rows) return Fail(std::move(rows.error()));

  Json hits = Json::array();
  for (const Row& row : rows->rows) {
    Json id;
    Json score;
    Json source = Json::object();
    const std::size_t n = std::min(row.size(), rows->columns.size());
    // Stays empty unless the stored document had to be consulted. Inside this loop the name hides
    // the condition parameter, which has already been used by then.
    std::optional<std::set<std::string>> members;
    if (spec.include_source && id_column) {
      auto at_id = std::find(rows->columns.begin(), rows->columns.begin() + n, *id_column);
      bool holds_null = false;
      // A null column can mean a stored null or a member the document does not have, and the row
      // cannot tell them apart. The extra read is made just for rows with such a null; _score is
      // no part of the document and does not count.
      for (std::size_t i = 0; i < n && !holds_null; ++i)
        holds_null = row[i].is_null() && rows->columns[i] != "_score";
      if (holds_null && at_id != rows->columns.begin() + n) {
        auto read = stored_members(ctx, user, index, *id_column,
                                   row[static_cast<std::size_t>(at_id - rows->columns.begin())],
                                   kTopHitsTag);
        if (!read) return Fail(std::move(read.error()));
        // When the read finds no document the set is empty, so all the row's null columns are left
        // out of _source.
        members = read->value_or(std::set<std::string>{});
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& column = rows->columns[i];
      // The score goes to the hit's _score and is kept out of _source.
      if (column == "_score") {
        score = json_of(row[i]);
        continue;
      }
      Json value = json_of(row[i]);
      if (id_column && column == *id_column) {
        const std::string* text = row[i].get_string();
        // _id is given as text: a string key as it is, another value as its compact JSON, so the
        // integer 7 becomes "7".
        id = text != nullptr ? Json(*text) : Json(base::json::to_string_compact(value));
        if (is_meta_key(column, *id_column)) continue;
      }
      // Leaves out a null column that the document lacks. If the stored members were not read,
      // nulls are kept.
      if (row[i].is_null() && members && !members->contains(column)) continue;
      set_member(source, column, std::move(value));
    }
    Json hit = Json::object();
    hit.add_member("_id", std::move(id));
    hit.add_member("_index", index);
    hit.add_member("_score", std::move(score));
    if (spec.include_source) {
      source.sort_keys();
      hit.add_member("_source", std::move(source));
    }
    hits.push_back(std::move(hit));
  }
  Json total = Json::object();
  total.add_member("relation", "eq");
  total.add_member("value", static_cast<std::uint64_t>(hits.as_array()->size()));
  Json inner = Json::object();
  inner.add_member("hits", std::move(hits));
  inner.add_member("total", std::move(total));
  Json out = Json::object();
  out.add_member("hits", std::move(inner));
  return out;
}

// One bucket from a grouped row: its key, doc_count and metrics.
Json bucket_of(Json key, const Row& row, std::size_t count_column, const SubAggs& subs) {
  // The row must hold the count at count_column with the metric columns right behind it, as
  // add_metric_items lays them out. The key comes in separately because composite builds it from
  // several columns.
  Json bucket = Json::object();
  bucket.add_member("doc_count", cell(row, count_column));
  bucket.add_member("key", std::move(key));
  std::size_t cursor = count_column + 1;
  for (const auto& [name, metric] : subs.metrics) {
    auto [value, used] = metric.shape(row, cursor);
    set_member(bucket, name, std::move(value));
    // A metric may take several columns, and shape says how many it used. With count_column 1, a
    // value_count reads columns 2 to 4 and the next metric starts at 5; a wrong number here would
    // shift all later metrics.
    cursor += used;
  }
  return bucket;
}

void add_metric_items(ast::Select& s, const SubAggs& subs) {
  // Goes through the metrics in the same order as bucket_of reads them, and must be called right
  // after COUNT(*) has been added.
  for (const auto& [name, metric] : subs.metrics)
    for (SelectItem& item : metric.items()) s.items.push_back(std::move(item));
}

// A terms bucket: its key, and the grouped rows whose documents are in it. A row whose key is
// the bucket's key alone gives the bucket's metrics; a bucket gathered from arrays or from the
// documents without the field reads them with a statement of its own.
struct TermBucket {
  Value key;
  std::int64_t doc_count = 0;
  // Points into the rows given to term_buckets, which must outlive the bucket and stay unmoved. It
  // is the first row that fed the bucket, and its metrics stand for the whole bucket only while
  // is_plain holds.
  const Row* row = nullptr;
  bool is_plain = true;
  // Set when documents without the field were counted under this key, so that members_of looks for
  // them as well.
  bool takes_missing = false;
};

// The documents of a gathered bucket: the key is the value or one element of it, or, for the
// bucket of "missing", the field is absent.
Expr members_of(const std::string& field, const TermBucket& b) {
  // Both tests are needed because one bucket can mix plain values and arrays: for key "a" the
  // first finds documents holding "a", the second those holding ["a", "b"].
  Expr key = Expr::literal(b.key);
  Expr in =
      Expr::binary(ast::BinaryOp::Or, Expr::binary(ast::BinaryOp::Eq, Expr::column(field), key),
                   func("array_contains", {Expr::column(field), key}));
  if (!b.takes_missing) return in;
  return Expr::binary(ast::BinaryOp::Or, Expr(Expr::IsNull{Expr::column(field), false}),
                      std::move(in));
}

// The keys of the rows' documents, an array's distinct elements each one key, nulls none.
std::vector<TermBucket> term_buckets(const std::vector<Row>& rows, const Json* missing) {
  std::vector<TermBucket> out;
  // Maps a key's encoded bytes to its place in out. Indexes are kept and not pointers, because out
  // may move its buckets as it grows.
  std::map<std::vector<std::uint8_t>, std::size_t> at;
  auto add = [&](const Value& key, const Row& row, bool alone, bool from_missing) {
    auto [it, fresh] = at.try_emplace(key.encode_key(), out.size());
    if (fresh) out.push_back(TermBucket{key, 0, &row, alone, false});
    TermBucket& b = out[it->second];
    // A second row for the key, or a first one from an array or from missing, means that no single
    // row has the bucket's metrics. Rows ("a", 3) and (["a", "b", "a"], 2) give a with 5 documents
    // and b with 2, neither of them plain.
    if (!fresh || !alone) b.is_plain = false;
    b.takes_missing = b.takes_missing || from_missing;
    b.doc_count += integer_reading_value(row);
  };
  for (const Row& row : rows) {
    const Value& key = row.empty() ? Value() : row[0];
    if (const auto* elements = key.get_array()) {
      // Drops repeats within one array, so a document holding "a" twice counts once for it. An
      // empty array, or one of nulls, adds to no bucket.
      std::set<std::vector<std::uint8_t>> seen;
      for (const Value& e : *elements)
        if (!e.is_null() && seen.insert(e.encode_key()).second) add(e, row, false, false);
    } else if (!key.is_null()) {
      add(key, row, true, false);
    } else if (missing != nullptr) {
      // The null group is counted under the value given as missing and joins that value's bucket
      // if there is one. Without missing those documents are in no bucket.
      add(Value::from_json(*missing), row, false, true);
    }
  }
  return out;
}

// The terms "order": _key or _count, asc or desc, one object or a list of them in turn.
using TermsOrder = std::vector<std::pair<bool, bool>>;  // (by key, descending)
std::expected<TermsOrder, std::string> terms_order(const Json* order) {
  TermsOrder out;
  if (order == nullptr) return out;
  auto entry = [&](const Json& e) -> std::expected<void, std::string> {
    const auto* members = e.as_object();
    if (members == nullptr || members->empty()) return Fail("terms order must be an object");
    // The members are taken in the order they stand, each one breaking the ties of those before
    // it. A list [{"_count": "desc"}, {"_key": "asc"}] gives the pairs (false, true) and (true,
    // false).
    for (const auto& [by, direction] : *members) {
      if (by != "_key" && by != "_count") return Fail("terms order [" + by + "] is not supported");
      const std::string* d = direction.as_string();
      if (d == nullptr || (*d != "asc" && *d != "desc"))
        return Fail("terms order [" + by + "] must be asc or desc");
      out.emplace_back(by == "_key", *d == "desc");
    }
    return {};
  };
  if (const auto* list = order->as_array()) {
    for (const Json& e : *list)
      if (auto r = entry(e); !r) return Fail(std::move(r.error()));
  } else if (auto r = entry(*order); !r) {
    return Fail(std::move(r.error()));
  }
  return out;
}

std::expected<Json, std::string> buckets(Context& ctx, const std::string& user,
                                         const std::string& index, const Condition& filter,
                                         ast::Select base, BucketKind kind, const Json& kind_body,
                                         const Json& body) {
  // The steps depend on their order: the body is checked before the statement runs, the grouped
  // rows become buckets, the list is sorted and cut to size, and only then are top_hits read, one
  // statement per bucket and spec that remains.
  const std::string* field = string_member(kind_body, "field");
  if (field == nullptr) return Fail("bucket agg needs field");
  // Stays 0 for terms; top_hits uses it for histogram buckets alone.
  std::int64_t interval = 0;
  Expr key = Expr::column(*field);
  if (kind == BucketKind::Histogram) {
    const std::string* fixed = string_member(kind_body, "fixed_interval");
    if (fixed == nullptr) return Fail("date_histogram needs fixed_interval");
    auto ms = parse_interval_ms(*fixed);
    if (!ms) return Fail(std::move(ms.error()));
    interval = *ms;
    key = time_bucket(interval, *field);
  }
  auto subs = parse_metrics(body);
  if (!subs) return Fail(std::move(subs.error()));
  TermsOrder order;
  if (kind == BucketKind::Terms) {
    auto read = terms_order(kind_body.find("order"));
    if (!read) return Fail(std::move(read.error()));
    order = std::move(*read);
  }

  // Copied before the key, count and metrics are added, so it holds just the table and the filter
  // and can start a fresh statement for a gathered bucket.
  ast::Select per_bucket = base;
  base.items.push_back(SelectItem::of(key));
  base.items.push_back(SelectItem::of(
      Expr(Expr::Aggregate{AggFunc::of(AggFunc::Kind::Count), ast::AggArg::star()})));
  add_metric_items(base, *subs);
  // The key was copied into the items above and is moved here, so it must not be used after this
  // line.
  base.group_by.push_back(std::move(key));
  auto rows = run_rows(ctx, user, std::move(base), kAggsTag);
  if (!rows) return Fail(std::move(rows.error()));

  std::vector<Json> list;
  std::vector<Condition> gathered;  // per bucket of `list`: its documents when not one row's
  if (kind == BucketKind::Histogram) {
    // Documents without the field fall in no bucket.
    for (const Row& row : rows->rows)
      if (!row.empty() && !row[0].is_null()) list.push_back(bucket_of(cell(row, 0), row, 1, *subs));
    // The statement asks for no order, so the buckets are put in ascending key order here.
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
      return integer_reading(a.find("key")) < integer_reading(b.find("key"));
    });
    // Adds an empty condition per bucket, which tells top_hits to use the key range. gathered must
    // stay as long as list, since both are read with the same index below.
    gathered.resize(list.size());
  } else {
    std::vector<TermBucket> terms = term_buckets(rows->rows, kind_body.find("missing"));
    // Without an order, the largest count comes first. The sort is stable, so buckets with equal
    // counts keep the order in which their rows arrived.
    if (order.empty()) {
      std::stable_sort(terms.begin(), terms.end(), [](const TermBucket& a, const TermBucket& b) {
        return a.doc_count > b.doc_count;
      });
    } else {
      std::stable_sort(terms.begin(), terms.end(), [&](const TermBucket& a, const TermBucket& b) {
        for (const auto& [by_key, desc] : order) {
          // The first criterion that tells the two apart decides. Full ties return false, as a
          // strict ordering requires, and leave the buckets in arrival order.
          auto c = by_key ? a.key.total_cmp(b.key) : a.doc_count <=> b.doc_count;
          if (c != 0) return desc ? c > 0 : c < 0;
        }
        return false;
      });
    }
    const std::uint64_t size = count_member(kind_body, "size").value_or(10);
    // The cut comes after the sort, so the top buckets are kept, and before the loop below, so
    // dropped buckets cost no further statements.
    if (size < terms.size()) terms.resize(size);
    for (const TermBucket& b : terms) {
      if (b.is_plain) {
        list.push_back(bucket_of(json_of(b.key), *b.row, 1, *subs));
        gathered.emplace_back();
        continue;
      }
      Expr members = members_of(*field, b);
      // Laid out like a grouped row, key then count, so that bucket_of can read it. With no
      // metrics asked for, the count summed in term_buckets is enough and no statement is run.
      Row counted{b.key, Value::from_int(b.doc_count)};
      if (!subs->metrics.empty()) {
        // Metrics such as avg cannot be put together from the results of several groups, so they
        // are computed again over the bucket's own documents.
        ast::Select s = per_bucket;
        s.filter = merge_and(s.filter, members);
        s.items.push_back(SelectItem::of(
            Expr(Expr::Aggregate{AggFunc::of(AggFunc::Kind::Count), ast::AggArg::star()})));
        add_metric_items(s, *subs);
        auto one = run_rows(ctx, user, std::move(s), kAggsTag);
        if (!one) return Fail(std::move(one.error()));
        if (!one->rows.empty()) {
          // Keeps the key and replaces the count, because the statement returns its own COUNT(*)
          // followed by the metrics. The row becomes key, count, metrics, as for a plain bucket.
          counted.resize(1);
          counted.insert(counted.end(), one->rows[0].begin(), one->rows[0].end());
        }
      }
      list.push_back(bucket_of(json_of(b.key), counted, 1, *subs));
      gathered.emplace_back(std::move(members));
    }
  }

  if (!subs->top_hits.empty()) {
    // The first primary key column serves as _id. If the key cannot be read or is empty, id_column
    // stays unset and the hits carry a default _id.
    auto key_columns = ctx.backend().table_primary_key(stored_table(index));
    std::optional<std::string> id_column;
    if (key_columns && !key_columns->empty()) id_column = key_columns->front();
    for (std::size_t i = 0; i < list.size(); ++i)
      for (const TopHitsSpec& spec : subs->top_hits) {
        Json& bucket = list[i];
        const Json* bucket_key = bucket.find("key");
        auto hits =
            top_hits(ctx, user, index, filter, *field, kind, interval,
                     bucket_key != nullptr ? *bucket_key : Json(), gathered[i], spec, id_column);
        if (!hits) return Fail(std::move(hits.error()));
        set_member(bucket, spec.name, std::move(*hits));
      }
  }
  Json array = Json::array();
  for (Json& bucket : list) {
    // Sorted last, once metrics and top_hits are in, so that their names take their place among
    // doc_count and key.
    bucket.sort_keys();
    array.push_back(std::move(bucket));
  }
  Json out = Json::object();
  out.add_member("buckets", std::move(array));
  return out;
}

// Distinct values, each element of an array one value of its own.
std::expected<Json, std::string> cardinality(Context& ctx, const std::string& user,
                                             ast::Select base, const std::string& field) {
  // Works on a copy, because base is needed without these items if the second statement has to
  // run.
  ast::Select counting = base;
  counting.items.push_back(SelectItem::of(Expr(Expr::Aggregate{
      AggFunc::of(AggFunc::Kind::Count), ast::AggArg::distinct(Expr::column(field))})));
  counting.items.push_back(SelectItem::of(
      Expr(Expr::Aggregate{AggFunc::of(AggFunc::Kind::Count),
                           ast::AggArg::plain(func("array_length", {Expr::column(field)}))})));
  auto rows = run_rows(ctx, user, std::move(counting), kAggsTag);
  if (!rows) return Fail(std::move(rows.error()));
  Json out = Json::object();
  const Row none;
  const Row& first = rows->rows.empty() ? none : rows->rows[0];
  const auto* arrays = first.size() > 1 ? first[1].get_int() : nullptr;
  // With no arrays in the field the distinct count from the first statement is the answer, and the
  // groups need not be fetched.
  if (arrays == nullptr || *arrays == 0) {
    out.add_member("value", cell(first, 0));
    return out;
  }
  base.items.push_back(SelectItem::of(Expr::column(field)));
  base.group_by.push_back(Expr::column(field));
  auto groups = run_rows(ctx, user, std::move(base), kAggsTag);
  if (!groups) return Fail(std::move(groups.error()));
  // A distinct count takes an array as one value, so elements are gathered here instead: the
  // groups 2, [1, 2] and [2, 3] give 3. Nulls, alone or inside an array, are not counted.
  std::set<std::vector<std::uint8_t>> seen;
  for (const Row& row : groups->rows) {
    if (row.empty()) continue;
    if (const auto* elements = row[0].get_array()) {
      for (const Value& e : *elements)
        if (!e.is_null()) seen.insert(e.encode_key());
    } else if (!row[0].is_null()) {
      seen.insert(row[0].encode_key());
    }
  }
  out.add_member("value", static_cast<std::uint64_t>(seen.size()));
  return out;
}

// Joins the columns into one byte string, so that groups compare column by column in source order.
// Groups and after values must both be encoded here, or their positions would not match.
std::vector<std::uint8_t> composite_key(std::vector<Value> values) {
  return Value::from_array(std::move(values)).encode_key();
}

// Two JSON forms of one number: a whole float comes back from many clients as an integer
// (JavaScript writes 2.0 as 2).
bool same_json(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number() && !(a.is_integer() && b.is_integer()))
    return a.as_f64() == b.as_f64();
  return a == b;
}

// An after value is read as the kind of its source's values. A key fed back from "after_key" went
// through JSON, where a Timestamp, a Uuid, a Decimal or a whole Float takes the form of another
// kind; read as that kind it would sort apart from every group (an Int before all Timestamps and
// Floats), and a client paging by after_key would start over for ever.
Value after_value(const Json& given, std::size_t column, const std::vector<Row>& rows) {
  // Looks through all groups, not just one page. A group of the same type and value settles it at
  // once; otherwise the first group whose JSON looks the same is used, so an after of 2 finds the
  // Float 2.0.
  Value v = Value::from_json(given);
  if (v.is_null()) return v;
  const Value* first = nullptr;
  const Value* respelled = nullptr;
  for (const Row& row : rows) {
    if (column >= row.size() || row[column].is_null()) continue;
    const Value& value = row[column];
    if (first == nullptr) first = &value;
    if (value.type() == v.type()) {
      if (value.total_cmp(v) == 0) return v;
      continue;
    }
    if (respelled == nullptr && same_json(json_of(value), given)) respelled = &value;
  }
  if (respelled != nullptr) return *respelled;
  // Reached when no group matches, for example because its documents were deleted between two
  // pages. The column's first non-null value then sets the kind: with 3.5 left in a Float column,
  // the integer 2 becomes 2.0 and paging goes on at 3.5.
  if (const auto* i = v.get_int(); i != nullptr && first != nullptr) {
    if (first->is(kvoril_types::value::ValueType::Timestamp)) return Value::from_timestamp(*i);
    if (first->is(kvoril_types::value::ValueType::Float))
      return Value::from_float(static_cast<double>(*i));
  }
  return v;
}

std::expected<Json, std::string> composite(Context& ctx, const std::string& user, ast::Select base,
                                           const Json& kind_body, const Json& body) {
  // Groups by all the sources at once, sorts the groups by their encoded key, and cuts out the
  // page that follows after. The statement gets no limit here, so each page reads and sorts the
  // groups anew.
  const Json* sources = kind_body.is_object() ? kind_body.find("sources") : nullptr;
  if (sources == nullptr || !sources->is_array()) return Fail("composite needs sources: [...]");
  if (sources->as_array()->empty()) return Fail("composite needs at least one source");
  std::vector<Expr> groups;
  std::vector<std::string> names;
  for (const Json& source : *sources->as_array()) {
    const auto* named = source.as_object();
    if (named == nullptr || named->empty()) return Fail("empty composite source");
    // Just the first member of a source, and the first kind inside it, is read; further ones are
    // ignored.
    const auto& [name, spec] = named->front();
    const auto* kinds = spec.as_object();
    if (kinds == nullptr || kinds->empty()) return Fail("empty composite source");
    const auto& [kind, source_body] = kinds->front();
    // The page is found by a search in ascending key order, so a source sorted another way could
    // not be mixed in. An order that is absent or not a string passes as ascending.
    if (const std::string* order = string_member(source_body, "order");
        order != nullptr && *order != "asc")
      return Fail("composite sources support ascending order only");
    const std::string* field = string_member(source_body, "field");
    if (field == nullptr) return Fail("composite source needs field");
    if (kind == "terms") {
      groups.push_back(Expr::column(*field));
    } else if (kind == "date_histogram") {
      const std::string* fixed = string_member(source_body, "fixed_interval");
      if (fixed == nullptr) return Fail("composite date_histogram needs fixed_interval");
      auto ms = parse_interval_ms(*fixed);
      if (!ms) return Fail(std::move(ms.error()));
      groups.push_back(time_bucket(*ms, *field));
    } else {
      return Fail("composite source '" + kind + "' is not supported (terms, date_histogram)");
    }
    names.push_back(name);
  }
  auto subs = parse_metrics(body);
  if (!subs) return Fail(std::move(subs.error()));
  if (!subs->top_hits.empty()) return Fail("top_hits under composite is not supported");

  // Taken before groups is moved into the statement. From here on n is both the number of key
  // columns and the position of COUNT(*) in each row.
  const std::size_t n = groups.size();
  for (const Expr& g : groups) base.items.push_back(SelectItem::of(g));
  base.items.push_back(SelectItem::of(
      Expr(Expr::Aggregate{AggFunc::of(AggFunc::Kind::Count), ast::AggArg::star()})));
  add_metric_items(base, *subs);
  base.group_by = std::move(groups);
  auto rows = run_rows(ctx, user, std::move(base), kAggsTag);
  if (!rows) return Fail(std::move(rows.error()));

  // The pointers refer to rows->rows, which must not change until the page has been built.
  std::vector<std::pair<std::vector<std::uint8_t>, const Row*>> keyed;
  keyed.reserve(rows->rows.size());
  for (const Row& row : rows->rows) {
    std::vector<Value> head(row.begin(),
                            row.begin() + static_cast<std::ptrdiff_t>(std::min(n, row.size())));
    keyed.emplace_back(composite_key(std::move(head)), &row);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::size_t first = 0;
  if (const Json* after = kind_body.find("after")) {
    if (!after->is_object()) return Fail("composite.after must be an object");
    std::vector<Value> values;
    for (std::size_t i = 0; i < n; ++i) {
      const Json* v = after->find(names[i]);
      // A source that after does not name counts as null, so a partial after still gives a full
      // key to compare.
      values.push_back(v != nullptr ? after_value(*v, i, rows->rows) : Value::null());
    }
    const auto after_key = composite_key(std::move(values));
    // Finds the first group strictly past after, so the group that ended the last page is not
    // repeated. For keys 1, 2, 3 and an after of 2, first is 2, the place of key 3. The after
    // group itself need not exist any more.
    first = static_cast<std::size_t>(
        std::upper_bound(keyed.begin(), keyed.end(), after_key,
                         [](const auto& k, const auto& e) { return k < e.first; }) -
        keyed.begin());
  }
  const std::uint64_t size = count_member(kind_body, "size").value_or(10);
  // Limiting size to what is left keeps the sum from overflowing when a huge size is sent: with 3
  // groups, first at 2 and size 10, last is 3.
  const std::size_t last = first + std::min<std::uint64_t>(size, keyed.size() - first);

  Json array = Json::array();
  Json after_key;
  for (std::size_t r = first; r < last; ++r) {
    const Row& row = *keyed[r].second;
    Json key = Json::object();
    for (std::size_t i = 0; i < n; ++i) set_member(key, names[i], cell(row, i));
    key.sort_keys();
    // Copied on each round before the key is moved into its bucket, so after the loop it holds the
    // key of the page's last bucket.
    after_key = key;
    Json bucket = bucket_of(std::move(key), row, n, *subs);
    bucket.sort_keys();
    array.push_back(std::move(bucket));
  }
  Json out = Json::object();
  // An empty page has no after_key, which is how a client that pages sees the end. A size of 0
  // gives the same.
  if (last > first) out.add_member("after_key", std::move(after_key));
  out.add_member("buckets", std::move(array));
  return out;
}

}  // namespace

// The number and order of the items form a contract with shape: one for Single, three for
// ValueCount, one per entry of percents for Percentiles. Change both together.
std::vector<SelectItem> MetricSql::items() const {
  if (form == Form::Single) return {single};
  if (form == Form::ValueCount) {
    // Three aggregates are needed to count array elements: the count of values, the count of
    // arrays and the sum of their lengths.
    Expr length = func("array_length", {Expr::column(field)});
    return {metric_item(AggFunc::of(AggFunc::Kind::Count), field),
            SelectItem::of(Expr(
                Expr::Aggregate{AggFunc::of(AggFunc::Kind::Count), ast::AggArg::plain(length)})),
            SelectItem::of(Expr(
                Expr::Aggregate{AggFunc::of(AggFunc::Kind::Sum), ast::AggArg::plain(length)}))};
  }
  std::vector<SelectItem> out;
  out.reserve(percents.size());
  for (const auto& [p, item] : percents) out.push_back(item);
  return out;
}

// Returns the JSON together with the number of columns read, which bucket_of uses to find the next
// metric.
std::pair<Json, std::size_t> MetricSql::shape(const Row& row, std::size_t start) const {
  Json out = Json::object();
  if (form == Form::Single) {
    Json value = cell(row, start);
    // SUM over no values comes back null and is shown as 0.0; avg, min and max keep their null.
    if (is_sum && value.is_null()) value = Json(0.0);
    out.add_member("value", std::move(value));
    return {std::move(out), 1};
  }
  if (form == Form::ValueCount) {
    // Every value counts once, an array once per element.
    auto int_at = [&](std::size_t i) {
      const auto* n = i < row.size() ? row[i].get_int() : nullptr;
      return n != nullptr ? *n : 0;
    };
    // Takes each array out once as a value and puts its elements in instead. The values 5, [1, 2,
    // 3] and [7] give 3 - 2 + 4 = 5. A null sum, when there are no arrays, reads as 0.
    out.add_member("value", int_at(start) - int_at(start + 1) + int_at(start + 2));
    return {std::move(out), 3};
  }
  out.add_member("values", percentile_values(percents, row, start));
  return {std::move(out), percents.size()};
}

SelectItem metric_item(AggFunc f, const std::string& field) {
  return SelectItem::of(Expr(Expr::Aggregate{f, ast::AggArg::plain(Expr::column(field))}));
}

std::string percent_key(double p) {
  std::string text = plain_decimal(p);
  // Whole percents get a decimal part, so 50 becomes the key "50.0" while 99.9 stays "99.9".
  if (std::isfinite(p) && p == std::trunc(p)) text += ".0";
  return text;
}

std::expected<std::vector<std::pair<double, SelectItem>>, std::string> percentile_items(
    const std::string& field, const Json& body) {
  std::vector<double> percents;
  const Json* given = body.is_object() ? body.find("percents") : nullptr;
  if (given == nullptr) {
    percents = {1, 5, 25, 50, 75, 95, 99};
  } else {
    const auto* list = given->as_array();
    if (list == nullptr) return Fail("percentiles.percents must be an array");
    for (const Json& e : *list) {
      auto p = e.is_number() ? e.as_f64() : std::nullopt;
      if (!p) return Fail("percents must be numbers");
      percents.push_back(*p);
    }
  }
  std::vector<std::pair<double, SelectItem>> out;
  for (double p : percents) {
    // Written as a negated test so that NaN, for which both comparisons are false, is refused too.
    if (!(p > 0 && p <= 100))
      return Fail("percentile " + plain_decimal(p) + " out of range (0, 100]");
    // std::round takes halves away from zero.
    const double ten_thousandths = std::clamp(std::round(p * 100), 0.0, 65535.0);
    // The percentile is passed in hundredths of a percent: 99.9 becomes 9990 and 100 becomes
    // 10000, well within 16 bits. The pair keeps the percent as it was asked for, since the
    // response key is made from it.
    out.emplace_back(
        p, metric_item(AggFunc::percentile(static_cast<std::uint16_t>(ten_thousandths)), field));
  }
  return out;
}

namespace {

bool is_metric_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {"value_count", "sum",         "avg",        "min",
                                                "max",         "cardinality", "percentiles"};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// One metric over a field; the empty message for a kind that is no metric.
std::expected<MetricSql, std::string> metric_sql(const std::string& kind, const Json& kind_body) {
  using K = AggFunc::Kind;
  // The field is checked before the kind, so an unknown kind without a field is reported as
  // lacking one, and the empty message means that a field was there.
  const std::string* field = string_member(kind_body, "field");
  if (field == nullptr) return Fail("metric agg needs field");
  if (!is_metric_kind(kind)) return Fail("");
  MetricSql metric;
  if (kind == "value_count") {
    metric.form = MetricSql::Form::ValueCount;
    metric.field = *field;
  } else if (kind == "sum") {
    metric.single = metric_item(AggFunc::of(K::Sum), *field);
    metric.is_sum = true;
  } else if (kind == "avg") {
    metric.single = metric_item(AggFunc::of(K::Avg), *field);
  } else if (kind == "min") {
    metric.single = metric_item(AggFunc::of(K::Min), *field);
  } else if (kind == "max") {
    metric.single = metric_item(AggFunc::of(K::Max), *field);
  } else if (kind == "cardinality") {
    metric.single = SelectItem::of(
        Expr(Expr::Aggregate{AggFunc::of(K::Count), ast::AggArg::distinct(Expr::column(*field))}));
  } else {
    auto items = percentile_items(*field, kind_body);
    if (!items) return Fail(std::move(items.error()));
    metric.form = MetricSql::Form::Percentiles;
    metric.percents = std::move(*items);
  }
  return metric;
}

}  // namespace

std::expected<SubAggs, std::string> parse_metrics(const Json& body) {
  SubAggs out;
  const Json* subs = body.is_object() ? body.find("aggs") : nullptr;
  // An "aggs" that is no object is passed over in favour of "aggregations"; if neither is an
  // object, the result is empty and no error.
  if (subs == nullptr || !subs->is_object())
    subs = body.is_object() ? body.find("aggregations") : nullptr;
  if (subs == nullptr || !subs->is_object()) return out;
  // Sorting a copy by name fixes the order of the metrics, and with it the order of their columns
  // in the statement.
  Json sorted = *subs;
  sorted.sort_keys();
  for (const auto& [name, value] : *sorted.as_object()) {
    const auto* kinds = value.as_object();
    if (kinds == nullptr) return Fail("sub-agg must be an object");
    if (kinds->empty()) return Fail("empty sub-agg");
    const auto& [kind, kind_body] = kinds->front();
    if (kind == "top_hits") {
      if (kind_body.is_object() && kind_body.find("sort") != nullptr)
        return Fail("top_hits sort is not supported (hits come back relevance-ordered)");
      TopHitsSpec spec{name};
      // A size beyond the signed range is cut to the largest value before the cast, which would
      // otherwise make it negative. A missing or unreadable size keeps the default of TopHitsSpec.
      if (auto size = count_member(kind_body, "size"))
        spec.size = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*size, std::numeric_limits<std::int64_t>::max()));
      const Json* source = kind_body.is_object() ? kind_body.find("_source") : nullptr;
      // Just a literal false turns the source off; any other form of _source leaves it whole.
      spec.include_source = !(source != nullptr && source->as_bool() == false);
      out.top_hits.push_back(std::move(spec));
      continue;
    }
    auto metric = metric_sql(kind, kind_body);
    if (!metric) {
      // The empty message marks a kind that is no metric, and is turned here into one that names
      // the kind.
      if (metric.error().empty()) return Fail("unsupported sub-aggregation '" + kind + "'");
      return Fail(std::move(metric.error()));
    }
    out.metrics.emplace_back(name, std::move(*metric));
  }
  return out;
}

std::expected<std::int64_t, std::string> parse_interval_ms(std::string_view text) {
  auto bad = [&] { return Fail("bad interval '" + std::string(text) + "'"); };
  const std::size_t split = unit_start(text);
  // Refuses a text that starts with its unit, such as "m". A text without a unit, such as "15",
  // passes this test and fails at the end with an empty unit in the message.
  if (text.empty() || split == 0) return bad();
  auto number = decimal_i64(text.substr(0, split));
  // decimal_i64 reads a sign, but takes no blank or other character inside the digits.
  if (!number) return bad();
  const std::string_view unit = text.substr(split);
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"d", 86'400'000}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}, {"ms", 1}};
  // The whole unit must match, so "m" and "ms" cannot be confused whatever their order. "90s"
  // gives 90 * 1000 = 90000, while 106751991168d no longer fits in 64 bits and is refused.
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(*number, factor, &ms)) return bad();
    return ms;
  }
  return Fail("bad interval unit '" + std::string(unit) + "'");
}

namespace {

// Every "field" of the aggregation, its sources and sub-aggregations, as the column it reads.
std::expected<void, std::string> keyword_fields_to_columns(Json& v, const ExactFields& exact) {
  if (auto* list = v.as_array()) {
    for (Json& e : *list)
      if (auto r = keyword_fields_to_columns(e, exact); !r) return r;
    return {};
  }
  auto* members = v.as_object();
  if (members == nullptr) return {};
  for (auto& [key, value] : *members) {
    // The names are replaced in place and the walk stops at the first error, leaving the rest
    // unchanged; the caller therefore passes a copy and drops it on failure.
    if (key == "field" && value.is_string()) {
      auto column = exact.column_of(*value.as_string());
      if (!column) return Fail(std::move(column.error()));
      value = Json(std::move(*column));
    } else if (auto r = keyword_fields_to_columns(value, exact); !r) {
      return r;
    }
  }
  return {};
}

// Looks at strings anywhere in the body, not just under "field". A hit elsewhere costs a lookup
// but rewrites nothing by itself.
bool names_keyword_field(const Json& v) {
  if (const auto* s = v.as_string()) return s->ends_with(".keyword");
  if (const auto* list = v.as_array())
    return std::any_of(list->begin(), list->end(), names_keyword_field);
  if (const auto* members = v.as_object())
    return std::any_of(members->begin(), members->end(),
                       [](const auto& m) { return names_keyword_field(m.value); });
  return false;
}

std::expected<void, std::string> read_keyword_fields(Context& ctx, const std::string& index,
                                                     Json& body) {
  // The search index is asked only when some name could be a keyword sub-field.
  if (!names_keyword_field(body)) return {};
  return keyword_fields_to_columns(body, ExactFields::for_index(ctx.backend(), index));
}

}  // namespace

std::expected<Json, std::string> run_one_agg(Context& ctx, const std::string& user,
                                             const std::string& index, const Condition& filter,
                                             const Json& raw) {
  if (!raw.is_object()) return Fail("aggregation must be an object");
  // A copy, because the members are sorted and the field names rewritten. The rewrite must come
  // before kind_entry is taken, so that the code below reads the column names.
  Json body = raw;
  body.sort_keys();
  if (auto read = read_keyword_fields(ctx, index, body); !read)
    return Fail(std::move(read.error()));
  const Json::Member* kind_entry = kind_member(body);
  if (kind_entry == nullptr) return Fail("empty aggregation");
  const std::string& kind = kind_entry->key;
  const Json& kind_body = kind_entry->value;
  ast::Select base = select_from(index);
  base.filter = filter;

  if (kind != "percentiles" && is_metric_kind(kind)) {
    auto metric = metric_sql(kind, kind_body);
    if (!metric) return Fail(std::move(metric.error()));
    // Arrays need the element-wise count, so the metric's own item is not used here. The field can
    // be dereferenced because metric_sql has already failed if it was absent.
    if (kind == "cardinality")
      return cardinality(ctx, user, std::move(base), *string_member(kind_body, "field"));
    for (SelectItem& item : metric->items()) base.items.push_back(std::move(item));
    auto rows = run_rows(ctx, user, std::move(base), kAggsTag);
    if (!rows) return Fail(std::move(rows.error()));
    // Without a row an empty one is shaped: a sum becomes 0.0, a value_count 0, and the others
    // take the default value.
    return metric->shape(rows->rows.empty() ? Row{} : rows->rows[0], 0).first;
  }
  if (kind == "percentiles") {
    const std::string* field = string_member(kind_body, "field");
    if (field == nullptr) return Fail("metric agg needs field");
    auto items = percentile_items(*field, kind_body);
    if (!items) return Fail(std::move(items.error()));
    for (const auto& [p, item] : *items) base.items.push_back(item);
    auto rows = run_rows(ctx, user, std::move(base), kAggsTag);
    if (!rows) return Fail(std::move(rows.error()));
    Json out = Json::object();
    // Without a row the values are an empty object, not a list of percents without results.
    out.add_member("values", rows->rows.empty() ? Json::object()
                                                : percentile_values(*items, rows->rows[0], 0));
    return out;
  }
  if (kind == "terms")
    return buckets(ctx, user, index, filter, std::move(base), BucketKind::Terms, kind_body, body);
  if (kind == "date_histogram")
    return buckets(ctx, user, index, filter, std::move(base), BucketKind::Histogram, kind_body,
                   body);
  if (kind == "composite") return composite(ctx, user, std::move(base), kind_body, body);
  return Fail("unsupported aggregation '" + kind + "'");
}

std::expected<std::optional<Json>, std::string> search_aggregations(Context& ctx,
                                                                    const std::string& user,
                                                                    const std::string& index,
                                                                    const Condition& filter,
                                                                    const Json& body) {
  // Looks up members without testing the type, so body is expected to be an object. Of the two
  // names, "aggs" wins when both are present.
  const Json* aggs = body.find("aggs");
  if (aggs == nullptr) aggs = body.find("aggregations");
  // An empty optional means that no aggregations were asked for, which a caller can tell from an
  // empty object, the result of an empty "aggs".
  if (aggs == nullptr) return std::optional<Json>();
  if (!aggs->is_object()) return Fail("aggs must be an object");
  Json sorted = *aggs;
  sorted.sort_keys();
  Json out = Json::object();
  for (const auto& [name, agg] : *sorted.as_object()) {
    auto result = run_one_agg(ctx, user, index, filter, agg);
    // One failed aggregation fails them all, and the results gathered so far are dropped.
    if (!result) return Fail(std::move(result.error()));
    out.add_member(name, std::move(*result));
  }
  return std::optional<Json>(std::move(out));
}

}  // namespace kvoril_server::es
