// Search aggregation answered inside the index: by the library's aggregation framework (named
// "g" for the group, "m{i}" and "m{i}n" for metric i), or by the grouped fast-field fold.

#include <cmath>
#include <limits>

#include "base/json.h"
#include "kvoril_fts/index/agg_rows.h"
#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/query/build_query.h"
#include "wendrix/aggregation/agg_collector.h"
#include "wendrix/aggregation/agg_req.h"
#include "wendrix/collector/collector.h"
#include "wendrix/core/searcher.h"
#include "wendrix/fastfield/fast_field_readers.h"
#include "wendrix/query/boolean_query/boolean_query.h"

namespace kvoril_fts::index {

namespace {

namespace wx = wendrix;
using JsonValue = base::json::Value;
using Rows = std::optional<std::vector<AggRow>>;

// Terms requests ask for at most this many buckets, group terms and distinct values alike.
constexpr std::uint64_t kAggMaxTerms = 65'536;
// The bucket a terms aggregation gives the documents without a value.
constexpr std::string_view kMissingTerm = "__kvoril_missing__";
// The widest date bucket the library takes (2^63 ns, in ms); the rows bucket any width.
constexpr std::int64_t kAggMaxIntervalMs = 9'223'372'036'854;

// An unknown column arrives as an empty optional, which equals neither type and so counts as not
// numeric.
bool agg_is_numeric(std::optional<FieldType> kind) {
  return kind == FieldType::kLong || kind == FieldType::kDouble;
}

// Converting a double outside the target range is undefined behaviour, so the limits are tested
// first. The upper test is >= 2^63 because the largest int64 has no exact double; -2^63 has one
// and converts, hence the strict < below. Fractions are cut towards zero: 2.9 gives 2.
std::int64_t agg_saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// A non-negative JSON integer.
std::optional<std::uint64_t> agg_count_of(const JsonValue* v) {
  // Accepts null, so a lookup through agg_member can be passed in without a check of its own.
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->as_u64();
}

// Passes null through, so nested lookups can be chained and a missing outer object reads like a
// missing member.
const JsonValue* agg_member(const JsonValue* v, std::string_view key) {
  return v == nullptr ? nullptr : v->find(key);
}

// Falls back to 0, which suits counts. Metrics for which 0 would be a false answer, such as a
// minimum over no values, test for a number themselves.
double agg_as_float(const JsonValue* v) {
  if (v == nullptr || !v->is_number()) return 0;
  return v->as_f64().value_or(0);
}

// The library request for metric i of the request, added to `object`; false when its column
// is not of a type the function takes.
bool add_library_metric(JsonValue& object, std::size_t i, const AggMetric& metric,
                        const SearchIndex::ColumnKind& column_kind) {
  // Without a column nothing is added, and that is no failure: agg_values_from_library takes a
  // plain count from the document count.
  if (!metric.column) return true;
  const std::string& c = *metric.column;
  const std::optional<FieldType> kind = column_kind(c);
  // agg_values_from_library rebuilds these names from the metric's position, so both places must
  // use the same scheme: metric 2 is "m2", and its companion count, where it has one, "m2n".
  const std::string name = "m" + std::to_string(i);
  // Builds the request object for an aggregation that needs just a field, for example
  // {"cardinality": {"field": "price"}}.
  auto single = [&](std::string_view agg) {
    JsonValue body = JsonValue::object();
    body.add_member("field", JsonValue(c));
    JsonValue wrapped = JsonValue::object();
    wrapped.add_member(std::string(agg), std::move(body));
    return wrapped;
  };
  switch (metric.func) {
    case AggMetricFunc::kCount:
      // Adds no member even on success, since the reader uses the document count. The column's
      // type still decides whether the library may answer.
      return agg_is_numeric(kind);
    case AggMetricFunc::kValueCount:
      if (!agg_is_numeric(kind)) return false;
      object.add_member(name, single("value_count"));
      return true;
    case AggMetricFunc::kCountDistinct: {
      // Not over doubles: the library's terms make one key of -0.0 and 0.0, the rows two.
      if (kind != FieldType::kLong && kind != FieldType::kKeyword) return false;
      // The exact distinct count is the number of buckets of a terms aggregation. That holds only
      // while the values fit into the requested size, so the reader also looks at
      // sum_other_doc_count.
      JsonValue body = JsonValue::object();
      body.add_member("field", JsonValue(c));
      body.add_member("size", JsonValue(kAggMaxTerms));
      JsonValue wrapped = JsonValue::object();
      wrapped.add_member("terms", std::move(body));
      object.add_member(name, std::move(wrapped));
      return true;
    }
    case AggMetricFunc::kApproxCountDistinct:
      if (!agg_is_numeric(kind) && kind != FieldType::kKeyword) return false;
      object.add_member(name, single("cardinality"));
      return true;
    case AggMetricFunc::kSum:
      if (!agg_is_numeric(kind)) return false;
      object.add_member(name, single("sum"));
      object.add_member(name + "n", single("value_count"));
      return true;
    case AggMetricFunc::kAvg:
    case AggMetricFunc::kMin:
    case AggMetricFunc::kMax:
      if (!agg_is_numeric(kind)) return false;
      object.add_member(name, single(metric.func == AggMetricFunc::kAvg   ? "avg"
                                     : metric.func == AggMetricFunc::kMin ? "min"
                                                                          : "max"));
      return true;
  }
  return false;
}

// Whether some segment's group dictionary holds the term the library gives the documents
// without a value: their bucket and that term's would be one.
Result<bool> holds_missing_term(const wx::core::Searcher& searcher, std::string_view field) {
  // Each segment has its own dictionary, so one hit in one segment decides. A segment without the
  // column is skipped. The test ignores the query: the term counts as held even if no matching
  // document has it, which costs a fallback to the rows but not a wrong group.
  for (const auto& reader : searcher.segment_readers()) {
    auto column = reader.fast_fields().str(field);
    if (!column) return std::unexpected(FtsError::from_engine(column.error()));
    if (!*column) continue;
    // The lookup also succeeds when the term is absent, by giving the next term's position, so
    // only the kind Found means an exact hit.
    auto found = (*column)->bytes.dictionary->term_ord_or_next(kMissingTerm);
    if (!found) return std::unexpected(FtsError::from_engine(wx::WendrixError(found.error())));
    if (found->kind == wendrix_sstable::OrdLookup::Kind::Found) return true;
  }
  return false;
}

}  // namespace

// Looks through the segments until one column under this name is marked multivalued. A name can
// have several columns in a segment, one per value type, hence the inner loop. Cardinality
// describes the segment's column as a whole, so a single document with two values gives true even
// when the query does not match it.
Result<bool> SearchIndex::has_multivalued_column(const wendrix::core::Searcher& searcher,
                                                 std::string_view field) {
  for (const auto& reader : searcher.segment_readers()) {
    auto handles = reader.fast_fields().dynamic_column_handles(field);
    if (!handles) return std::unexpected(FtsError::from_engine(handles.error()));
    for (const auto& handle : *handles) {
      auto column = handle.open();
      if (!column) return std::unexpected(FtsError::from_engine(wx::WendrixError(column.error())));
      if (column->column_index().cardinality() == wendrix_columnar::Cardinality::kMultivalued) {
        return true;
      }
    }
  }
  return false;
}

// Without arcs the query is returned as built. With them both clauses are Must, so a document has
// to match the query and lie in the arcs. An empty span is not the same as no arcs: it still adds
// the ring clause.
Result<wendrix::query::QueryBox> SearchIndex::build_restricted_query(
    const query::SearchQuery& query, std::optional<std::span<const RingArc>> arcs) const {
  auto built = KV_TRY(query::build_query(index_, query::QueryFields::of(*this), query));
  if (!arcs) return built;
  std::vector<wx::query::BooleanQuery::Clause> clauses;
  clauses.emplace_back(wx::query::Occur::Must, std::move(built));
  clauses.emplace_back(wx::query::Occur::Must, ring_arcs_query(ring_field_, *arcs));
  return wx::query::QueryBox(std::make_unique<wx::query::BooleanQuery>(std::move(clauses), 0));
}

// Runs both steps at once. There are three outcomes: rows, an empty optional when the index cannot
// give the answer the rows would and the caller has to compute it from them, or an error.
Result<std::optional<std::vector<AggRow>>> SearchIndex::aggregate(
    const query::SearchQuery& query, const AggRequest& request,
    std::optional<std::span<const RingArc>> arcs) const {
  return collect_aggregate(KV_TRY(prepare_aggregate(query, request, arcs)));
}

// Gathers what the second step needs: the searcher view, the restricted query, the columns and the
// request. collect_aggregate is static and works from this bundle alone, so whatever it newly
// needs from the index must be added here.
Result<PreparedAggregate> SearchIndex::prepare_aggregate(
    const query::SearchQuery& query, const AggRequest& request,
    std::optional<std::span<const RingArc>> arcs) const {
  PreparedAggregate out{
      PreparedSearch{reader_->searcher().inner(), KV_TRY(build_restricted_query(query, arcs)),
                     key_field_},
      columns_, {}, request};
  // Just the names are needed, to tell a GROUP BY on a runtime field, which the rows answer, from
  // one on a column that cannot be grouped.
  for (const FieldRuntime& runtime : runtimes_) out.runtime_names.push_back(runtime.name);
  return out;
}

// Works in a fixed order: resolve the group-by, rule out columns with several values per document,
// choose between the fold and the library, then run the choice. The checks come first because
// either way of computing would otherwise return plausible but different numbers. An empty result
// sends the whole request to the rows; metrics are never answered in part.
Result<std::optional<std::vector<AggRow>>> SearchIndex::collect_aggregate(
    const PreparedAggregate& prepared) {
  const std::vector<IndexedColumn>& columns = prepared.columns;
  const AggRequest& request = prepared.request;
  const ColumnKind column_kind = [&columns](std::string_view name) -> std::optional<FieldType> {
    for (const IndexedColumn& c : columns) {
      if (c.name == name) return c.field_type;
    }
    return std::nullopt;
  };
  // Like column_kind, but gives the whole column, because the group-by also has to see whether a
  // text column has a keyword field.
  auto column_named = [&columns](std::string_view name) -> const IndexedColumn* {
    for (const IndexedColumn& c : columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };

  // Group-by resolution comes before anything else.
  std::optional<std::string> group_field;
  const AggGroupBy::DateHistogram* histogram = nullptr;
  // After this block at most one of group_field and histogram is set; with neither, the matching
  // documents form one group.
  if (request.group_by) {
    if (const auto* keyword = request.group_by->as_keyword()) {
      const std::string& c = keyword->column;
      const IndexedColumn* column = column_named(c);
      if (column != nullptr && column->field_type == FieldType::kKeyword) {
        group_field = c;
      } else if (column != nullptr && column->field_type == FieldType::kText &&
                 column->keyword_field) {
        // A text column is grouped through its keyword sub-field: "title" becomes "title.keyword".
        // This is also the field the later checks and the request use.
        group_field = c + ".keyword";
      } else {
        // A runtime field is not an error, as the rows can group by it. Other names that reach
        // this point, a Long column included, are refused with a hint on how to declare them.
        for (const std::string& runtime : prepared.runtime_names) {
          if (runtime == c) return Rows();
        }
        return std::unexpected(FtsError::invalid("GROUP BY column '" + c +
            "' is not on the search index — declare it as a keyword fast field (WITH ('" + c +
            ".type' = 'keyword') + REBUILD SEARCH INDEX) to group index-side, or group without a "
            "search predicate"));
      }
    } else {
      // A group-by that is not a keyword is taken to be a date histogram, and the pointer is used
      // without a null check.
      histogram = request.group_by->as_date_histogram();
      if (column_kind(histogram->column) != FieldType::kDate || histogram->interval_ms < 1 ||
          histogram->interval_ms > kAggMaxIntervalMs) {
        return Rows();
      }
    }
  }

  // The checks and the search use this one searcher, so what the checks find holds for the very
  // documents that are then counted.
  const wx::query::QueryBox& built = prepared.search.query;
  const wx::core::Searcher searcher(prepared.search.view);

  // A row keeps an array as one value (one group key, one addend); the index holds its elements
  // one by one, so a column holding several values for a document cannot be answered here.
  if (group_field && KV_TRY(has_multivalued_column(searcher, *group_field))) return Rows();
  // A document with two dates would be counted in two buckets, while the rows give it one key.
  if (histogram != nullptr && KV_TRY(has_multivalued_column(searcher, histogram->column))) {
    return Rows();
  }
  // Only a numeric or keyword column is read here; any other metric column (a text column, say)
  // has no fast field to check, and the rows answer it.
  for (const AggMetric& m : request.metrics) {
    // A metric without a column reads no field, so there is nothing to check.
    if (!m.column) continue;
    const std::optional<FieldType> kind = column_kind(*m.column);
    if (!agg_is_numeric(kind) && kind != FieldType::kKeyword) return Rows();
    if (KV_TRY(has_multivalued_column(searcher, *m.column))) return Rows();
  }

  // Strategy. Integer metrics over Long columns, float sums and float extremes (-0.0 below 0.0)
  // are the rows' only in the fold, so a request holding one goes there even without a group-by
  // (all matching documents are then one group).
  bool has_other_than_count = false;
  bool has_exact_metric = false;
  for (const AggMetric& m : request.metrics) {
    if (m.func != AggMetricFunc::kCount) has_other_than_count = true;
    const bool exact_func = m.func == AggMetricFunc::kSum || m.func == AggMetricFunc::kAvg ||
                            m.func == AggMetricFunc::kMin || m.func == AggMetricFunc::kMax;
    if (exact_func && m.column && agg_is_numeric(column_kind(*m.column))) has_exact_metric = true;
  }
  // The fold groups by a string field and so cannot serve date buckets. From here on a histogram
  // request holds plain counts only.
  if (histogram != nullptr && has_other_than_count) return Rows();
  // GROUP BY with a sum goes to the fold; GROUP BY with counts alone, or a distinct count without
  // a group-by, goes on to the library.
  if ((group_field && has_other_than_count) || (!request.group_by && has_exact_metric)) {
    // One metric the fold cannot compute turns the whole request away. A sum and a distinct count,
    // both over Long columns and without GROUP BY, go to the rows, although each alone would be
    // answered here.
    for (const AggMetric& m : request.metrics) {
      switch (m.func) {
        case AggMetricFunc::kCountDistinct:
        case AggMetricFunc::kApproxCountDistinct:
          return Rows();
        default:
          break;
      }
      // Only a count makes sense without a column; the other functions need one, and the next test
      // requires it to be numeric.
      if (m.func != AggMetricFunc::kCount && !m.column) return Rows();
      if (m.column && !agg_is_numeric(column_kind(*m.column))) return Rows();
    }
    std::optional<std::string_view> field;
    // The view points into group_field, which outlives the call. Left empty, it makes the fold
    // treat the matching documents as one group.
    if (group_field) field = *group_field;
    return grouped_metrics_fold(searcher, *built, field, request, column_kind);
  }

  // The library request.
  JsonValue metrics = JsonValue::object();
  // A single metric of an unsuitable type gives up the whole request, before a search is spent on
  // it.
  for (std::size_t i = 0; i < request.metrics.size(); ++i) {
    if (!add_library_metric(metrics, i, request.metrics[i], column_kind)) return Rows();
  }
  JsonValue library_request = std::move(metrics);
  // With a group-by the metrics move one level down: {"m0": ...} becomes {"g": {"terms": ...,
  // "aggs": {"m0": ...}}}. Without one they stay at the top, and agg_rows_from_library makes the
  // same distinction when it reads the result.
  if (request.group_by) {
    JsonValue body = JsonValue::object();
    std::string_view kind;
    if (group_field) {
      kind = "terms";
      body.add_member("field", JsonValue(*group_field));
      body.add_member("size", JsonValue(kAggMaxTerms));
      // Gives documents without a value a bucket of their own. Otherwise they would be in no
      // bucket, and the final comparison with the total would reject the result.
      body.add_member("missing", JsonValue(kMissingTerm));
    } else {
      kind = "date_histogram";
      body.add_member("field", JsonValue(histogram->column));
      // The interval is passed as text with its unit: 3600000 becomes "3600000ms".
      body.add_member("fixed_interval", JsonValue(std::to_string(histogram->interval_ms) + "ms"));
    }
    JsonValue g = JsonValue::object();
    g.add_member(std::string(kind), std::move(body));
    g.add_member("aggs", std::move(library_request));
    library_request = JsonValue::object();
    library_request.add_member("g", std::move(g));
  }
  auto aggregations = wx::aggregation::aggregations_from_json(std::move(library_request));
  if (!aggregations) {
    return std::unexpected(FtsError::engine("agg request: " + aggregations.error().message()));
  }

  // The reader turns the bucket of this term into a group without a key. Were the text also a real
  // value, its documents would be merged into that group, so the request goes to the rows before
  // the search runs.
  if (group_field && KV_TRY(holds_missing_term(searcher, *group_field))) return Rows();

  wx::aggregation::AggregationCollector collector(
      std::move(*aggregations),
      wx::aggregation::AggContextParams(
          wx::aggregation::AggregationLimits(wx::aggregation::kDefaultMemoryLimit,
                                             wx::aggregation::kDefaultBucketLimit),
          wx::tokenizer::TokenizerManager::default_()));
  // Counts the matching documents in the same pass. The total is the count of a request without
  // groups and the figure the buckets must add up to.
  auto found = searcher.search(
      *built, wx::collector::TupleCollector(wx::collector::Count(), std::move(collector)));
  if (!found) {
    // More groups or distinct values than the collector keeps: the rows can still answer.
    using AggKind = wx::aggregation::AggregationError::Kind;
    // Null when the failure did not come from the aggregation. Such failures are reported as
    // errors; only the two limits fall back to the rows.
    const auto* limit = found.error().aggregation_error();
    if (limit != nullptr &&
        (limit->kind() == AggKind::kBucketLimitExceeded || limit->kind() == AggKind::kMemoryExceeded)) {
      return Rows();
    }
    return std::unexpected(FtsError::from_engine(found.error()));
  }
  const std::uint64_t total = std::get<0>(*found);
  const JsonValue results = wx::aggregation::to_json(std::get<1>(*found));

  return agg_rows_from_library(results, total, request, column_kind);
}

// One value per metric from a result object with document count n; none on an overflow of
// distinct values.
std::optional<std::vector<Value>> agg_values_from_library(
    const base::json::Value& object, std::uint64_t n, const AggRequest& request,
    const SearchIndex::ColumnKind& column_kind) {
  std::vector<Value> values;
  values.reserve(request.metrics.size());
  for (std::size_t i = 0; i < request.metrics.size(); ++i) {
    const AggMetric& metric = request.metrics[i];
    // The same names as add_library_metric gives. A name that is not found leaves result and v
    // null, which the cases below accept.
    const std::string name = "m" + std::to_string(i);
    const JsonValue* result = object.find(name);
    const JsonValue* v = agg_member(result, "value");
    const bool is_long = metric.column && column_kind(*metric.column) == FieldType::kLong;
    // The library's numbers are read as doubles, so the column's type decides what they become:
    // 7.0 is the integer 7 for a Long column and stays a float for a Double one.
    auto typed = [&](double x) {
      return is_long ? Value::from_int(agg_saturating_i64(x)) : Value::from_float(x);
    };
    const bool has_number = v != nullptr && v->is_number();
    switch (metric.func) {
      case AggMetricFunc::kCount:
        values.push_back(Value::from_int(static_cast<std::int64_t>(n)));
        break;
      case AggMetricFunc::kValueCount:
        values.push_back(Value::from_int(agg_saturating_i64(agg_as_float(v))));
        break;
      case AggMetricFunc::kCountDistinct: {
        // A nonzero remainder means there were more distinct values than buckets asked for, so
        // counting the buckets would give too few. No partial row is returned.
        const auto other = agg_count_of(agg_member(result, "sum_other_doc_count"));
        if (other && *other != 0) return std::nullopt;
        const JsonValue* buckets = agg_member(result, "buckets");
        const std::size_t size =
            buckets != nullptr && buckets->is_array() ? buckets->as_array()->size() : 0;
        values.push_back(Value::from_int(static_cast<std::int64_t>(size)));
        break;
      }
      case AggMetricFunc::kApproxCountDistinct:
        // The estimate is rounded before the conversion, which would cut the fraction: 41.7 gives
        // 42, not 41.
        values.push_back(Value::from_int(agg_saturating_i64(std::round(agg_as_float(v)))));
        break;
      case AggMetricFunc::kSum: {
        const JsonValue* u = agg_member(object.find(name + "n"), "value");
        // A sum over no values must have no value, yet a sum of 0 could equally come from real
        // values. The companion count tells them apart: 0 there gives the default Value whatever
        // the sum says.
        if (u != nullptr && u->is_number() && u->as_f64() == 0.0) {
          values.emplace_back();
        } else if (has_number) {
          values.push_back(typed(*v->as_f64()));
        } else {
          values.emplace_back();
        }
        break;
      }
      case AggMetricFunc::kAvg:
        // An average stays a float for Long columns too, unlike sums and extremes, which go
        // through typed.
        values.push_back(has_number ? Value::from_float(*v->as_f64()) : Value());
        break;
      case AggMetricFunc::kMin:
      case AggMetricFunc::kMax:
        values.push_back(has_number ? typed(*v->as_f64()) : Value());
        break;
    }
  }
  return values;
}

std::optional<std::vector<AggRow>> agg_rows_from_library(
    const base::json::Value& results, std::uint64_t total, const AggRequest& request,
    const SearchIndex::ColumnKind& column_kind) {
  // Without groups there is exactly one row, even when nothing matched: its key is the default
  // Value and its count is 0.
  if (!request.group_by) {
    auto values = agg_values_from_library(results, total, request, column_kind);
    if (!values) return Rows();
    std::vector<AggRow> rows;
    rows.push_back(AggRow{Value(), total, std::move(*values)});
    return Rows(std::move(rows));
  }

  const bool is_keyword = request.group_by->as_keyword() != nullptr;
  const JsonValue* g = results.find("g");
  // More distinct group terms than the requested size leave documents outside the listed buckets,
  // so the list would lack groups. A result without this member passes the test.
  if (const auto other = agg_count_of(agg_member(g, "sum_other_doc_count")); other && *other != 0) {
    return Rows();
  }
  const JsonValue* buckets = agg_member(g, "buckets");
  if (buckets == nullptr || !buckets->is_array()) return Rows();
  std::vector<AggRow> rows;
  // Sums the buckets' counts for the comparison at the end. With 10 matches and one document
  // lacking a date, a histogram reaches 9, and the request goes to the rows, which can show that
  // document's group.
  std::uint64_t bucketed = 0;
  for (const JsonValue& bucket : *buckets->as_array()) {
    const auto n = agg_count_of(bucket.find("doc_count"));
    if (!n) continue;
    bucketed += *n;
    // An empty bucket, such as a gap between two dates, gives no row, because grouping rows never
    // yields a group without members.
    if (*n == 0) continue;
    const JsonValue* key = bucket.find("key");
    Value row_key;
    if (is_keyword) {
      // The bucket of documents without a value keeps the default Value as its key, so the
      // placeholder text never reaches a result row.
      if (key != nullptr && key->is_string() && *key->as_string() != kMissingTerm) {
        row_key = Value::from_string(*key->as_string());
      }
    } else {
      if (key == nullptr || !key->is_number()) return Rows();
      row_key = Value::from_timestamp(agg_saturating_i64(*key->as_f64()));
    }
    // A bucket holds its metrics as members beside key and doc_count, so the reader used for the
    // top level works here too, with the bucket's own count in place of the total.
    auto values = agg_values_from_library(bucket, *n, request, column_kind);
    if (!values) return Rows();
    rows.push_back(AggRow{std::move(row_key), *n, std::move(*values)});
  }
  // Documents in no bucket, or in several, would make the groups differ from the rows'.
  if (bucketed != total) return Rows();
  return Rows(std::move(rows));
}

}  // namespace kvoril_fts::index
