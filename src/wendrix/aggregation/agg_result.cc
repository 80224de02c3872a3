/*
 * Turns a tree of final aggregation results into a JSON value and counts the buckets in such a
 * tree. Both jobs are mutual recursions: a result set dispatches on bucket or metric, a bucket
 * walks its entries, and each entry goes back to the result-set function for its sub-aggregations.
 * The JSON builders append members in insertion order and leave names unsorted, possibly repeated;
 * to_json then sorts once at the end, which also settles name clashes. The order of add_member
 * calls is therefore part of the behaviour, not just layout. Apart from the trees they build, the
 * functions keep no state.
 */
#include "wendrix/aggregation/agg_result.h"

#include <cmath>

#include "wendrix_common/base64.h"
#include "wendrix_common/date_time.h"

namespace wendrix::aggregation {
namespace {

using JsonValue = base::json::Value;
using schema::document::OwnedValue;

// JSON has no literal for NaN or infinity, so those become null. Doubles should reach the tree
// through this function rather than through JsonValue directly.
JsonValue number(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }
// An absent value and a non-finite one both end as null, so a reader of the JSON cannot tell them
// apart.
JsonValue number(const std::optional<double>& d) { return d ? number(*d) : JsonValue(); }

// Integer keys are handed over in their own 64-bit type instead of passing through double, which
// could not hold each integer above 2^53: 9007199254740993 would turn into 9007199254740992.
JsonValue key_json(const Key& key) {
  switch (key.kind()) {
    case Key::Kind::kStr:
      return JsonValue(std::get<std::string>(key.value));
    case Key::Kind::kI64:
      return JsonValue(std::get<std::int64_t>(key.value));
    case Key::Kind::kU64:
      return JsonValue(std::get<std::uint64_t>(key.value));
    case Key::Kind::kF64:
      return number(std::get<double>(key.value));
  }
  return JsonValue();
}

JsonValue composite_key_json(const CompositeKey& key) {
  return std::visit(
      [](const auto& v) -> JsonValue {
        using T = std::decay_t<decltype(v)>;
        // The null key and double need their own branches; any other alternative must be something
        // JsonValue can be constructed from, or this does not compile.
        if constexpr (std::is_same_v<T, NullKey>) {
          return JsonValue();
        } else if constexpr (std::is_same_v<T, double>) {
          return number(v);
        } else {
          return JsonValue(v);
        }
      },
      key.value);
}

// Declared ahead because entries need it for their sub-aggregations while its own definition needs
// the bucket functions, which in turn use the entries.
JsonValue results_json(const AggregationResults& results);

// Moves the members of the sub-results straight into the bucket's object, with no wrapper around
// them. Names are not checked against those already there: a sub-aggregation called "doc_count"
// leaves two members of that name, and the later one survives the sort in to_json.
void add_sub_aggregations(JsonValue& object, const AggregationResults& subs) {
  // A named local keeps the object alive while the loop moves keys and values out of it. The
  // pointer from as_object is dereferenced unchecked, which relies on results_json returning an
  // object even for an empty result set.
  JsonValue flattened = results_json(subs);
  for (JsonValue::Member& m : *flattened.as_object()) {
    object.add_member(std::move(m.key), std::move(m.value));
  }
}

JsonValue entry_json(const BucketEntry& e) {
  JsonValue out = JsonValue::object();
  // An absent text leaves the member out altogether, unlike metric values, which are written as
  // null.
  if (e.key_as_string) out.add_member("key_as_string", *e.key_as_string);
  out.add_member("key", key_json(e.key));
  out.add_member("doc_count", e.doc_count);
  // Added last, so a sub-aggregation named "key" or "doc_count" replaces the bucket's own member.
  add_sub_aggregations(out, e.sub_aggregation);
  return out;
}

JsonValue entry_json(const RangeBucketEntry& e) {
  JsonValue out = JsonValue::object();
  out.add_member("key", key_json(e.key));
  out.add_member("doc_count", e.doc_count);
  add_sub_aggregations(out, e.sub_aggregation);
  // The bounds follow the sub-aggregations, so here the bucket's own member wins: a
  // sub-aggregation named "from" is lost when the range has a lower bound and kept when it has
  // none. Moving these lines up would reverse that.
  if (e.from) out.add_member("from", number(*e.from));
  if (e.to) out.add_member("to", number(*e.to));
  if (e.from_as_string) out.add_member("from_as_string", *e.from_as_string);
  if (e.to_as_string) out.add_member("to_as_string", *e.to_as_string);
  return out;
}

JsonValue entry_json(const CompositeBucketEntry& e) {
  JsonValue out = JsonValue::object();
  JsonValue key = JsonValue::object();
  // The key of a composite bucket is itself an object, with one member for each source name.
  for (const auto& [name, element] : e.key) key.add_member(name, composite_key_json(element));
  out.add_member("key", std::move(key));
  out.add_member("doc_count", e.doc_count);
  add_sub_aggregations(out, e.sub_aggregation);
  return out;
}

template <class T>
JsonValue list_json(const std::vector<T>& entries) {
  JsonValue out = JsonValue::array();
  for (const T& e : entries) out.push_back(entry_json(e));
  return out;
}

template <class T>
JsonValue collection_json(const BucketCollection<T>& buckets) {
  if (const auto* list = std::get_if<std::vector<T>>(&buckets.value)) return list_json(*list);
  // The keyed form follows the order of the key texts, not of the numbers behind them: "10" comes
  // before "9". Only the list form keeps the order in which the buckets were given.
  JsonValue out = JsonValue::object();
  for (const auto& [text, e] : std::get<std::map<std::string, T>>(buckets.value)) {
    out.add_member(text, entry_json(e));
  }
  return out;
}

JsonValue bucket_json(const BucketResult& result) {
  JsonValue out = JsonValue::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, RangeResult> || std::is_same_v<T, HistogramResult>) {
          out.add_member("buckets", collection_json(r.buckets));
        } else if constexpr (std::is_same_v<T, TermsResult>) {
          out.add_member("buckets", list_json(r.buckets));
          out.add_member("sum_other_doc_count", r.sum_other_doc_count);
          if (r.doc_count_error_upper_bound) {
            out.add_member("doc_count_error_upper_bound", *r.doc_count_error_upper_bound);
          }
        } else if constexpr (std::is_same_v<T, FilterResult>) {
          out.add_member("doc_count", r.doc_count);
          add_sub_aggregations(out, r.sub_aggregations);
        } else {
          // Remaining alternative: the composite result. A new alternative in the variant would
          // land here too and fail to compile unless it had the same members.
          out.add_member("buckets", list_json(r.buckets));
          // With no after key the member is omitted rather than written as an empty object.
          if (!r.after_key.empty()) {
            JsonValue after = JsonValue::object();
            for (const auto& [name, key] : r.after_key) after.add_member(name, after_key_text(key));
            out.add_member("after_key", std::move(after));
          }
        }
      },
      result.value);
  return out;
}

// count, sum, min, max and avg, which stats and extended stats share.
void add_stats_members(JsonValue& out, const auto& r) {
  out.add_member("count", r.count);
  out.add_member("sum", number(r.sum));
  // A default StatsResult gives count 0 and sum 0, but null for min, max and avg, because those
  // three are optional.
  out.add_member("min", number(r.min));
  out.add_member("max", number(r.max));
  out.add_member("avg", number(r.avg));
}

// The shape follows the alternative held in the variant; the separate kind field is not consulted,
// so a wrong kind does not change the JSON.
JsonValue metric_json(const MetricResult& result) {
  JsonValue out = JsonValue::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, SingleMetricResult>) {
          out.add_member("value", number(r.value));
        } else if constexpr (std::is_same_v<T, StatsResult>) {
          add_stats_members(out, r);
        } else if constexpr (std::is_same_v<T, ExtendedStats>) {
          add_stats_members(out, r);
          out.add_member("sum_of_squares", number(r.sum_of_squares));
          out.add_member("variance", number(r.variance));
          out.add_member("variance_population", number(r.variance_population));
          out.add_member("variance_sampling", number(r.variance_sampling));
          out.add_member("std_deviation", number(r.std_deviation));
          out.add_member("std_deviation_population", number(r.std_deviation_population));
          out.add_member("std_deviation_sampling", number(r.std_deviation_sampling));
          // Starts as null and stays so without bounds, so the member is present either way.
          JsonValue bounds;
          if (const auto& b = r.std_deviation_bounds) {
            bounds = JsonValue::object();
            bounds.add_member("upper", number(b->upper));
            bounds.add_member("lower", number(b->lower));
            bounds.add_member("upper_sampling", number(b->upper_sampling));
            bounds.add_member("lower_sampling", number(b->lower_sampling));
            bounds.add_member("upper_population", number(b->upper_population));
            bounds.add_member("lower_population", number(b->lower_population));
          }
          out.add_member("std_deviation_bounds", std::move(bounds));
        } else if constexpr (std::is_same_v<T, PercentilesResult>) {
          JsonValue values;
          if (const auto* keyed = std::get_if<std::map<std::string, double>>(&r.values)) {
            values = JsonValue::object();
            for (const auto& [text, v] : *keyed) values.add_member(text, number(v));
          } else {
            values = JsonValue::array();
            for (const PercentileValue& p : std::get<std::vector<PercentileValue>>(r.values)) {
              JsonValue pair = JsonValue::object();
              pair.add_member("key", number(p.key));
              pair.add_member("value", number(p.value));
              values.push_back(std::move(pair));
            }
          }
          out.add_member("values", std::move(values));
        } else {
          JsonValue hits = JsonValue::array();
          for (const TopHitsVecEntry& hit : r.hits) {
            JsonValue h = JsonValue::object();
            JsonValue sort = JsonValue::array();
            // A missing sort value becomes null instead of being skipped, so each remaining value
            // keeps its position in the list.
            for (const auto& s : hit.sort) sort.push_back(s ? JsonValue(*s) : JsonValue());
            h.add_member("sort", std::move(sort));
            if (!hit.docvalue_fields.empty()) {
              JsonValue fields = JsonValue::object();
              for (const auto& [name, v] : hit.docvalue_fields) {
                fields.add_member(name, document_value_to_json(v));
              }
              h.add_member("docvalue_fields", std::move(fields));
            }
            hits.push_back(std::move(h));
          }
          out.add_member("hits", std::move(hits));
        }
      },
      result.value);
  return out;
}

// The map is unordered, so members come out in an unspecified order until to_json sorts them.
JsonValue results_json(const AggregationResults& results) {
  JsonValue out = JsonValue::object();
  for (const auto& [name, result] : results) {
    if (const auto* bucket = std::get_if<BucketResult>(&result.value)) {
      out.add_member(name, bucket_json(*bucket));
    } else {
      out.add_member(name, metric_json(std::get<MetricResult>(result.value)));
    }
  }
  return out;
}

template <class T>
std::uint64_t entries_count(const std::vector<T>& entries) {
  std::uint64_t n = 0;
  // One for the bucket itself plus whatever is nested in it: two terms buckets that each hold a
  // histogram of three buckets give 2 * (1 + 3) = 8.
  for (const T& e : entries) n += 1 + get_bucket_count(e.sub_aggregation);
  return n;
}

template <class T>
std::uint64_t collection_count(const BucketCollection<T>& buckets) {
  if (const auto* list = std::get_if<std::vector<T>>(&buckets.value)) return entries_count(*list);
  std::uint64_t n = 0;
  // Buckets that shared a key text were already merged by make_bucket_collection: three buckets
  // with texts "a", "a" and "b" count as two when keyed, but as three in a list.
  for (const auto& [text, e] : std::get<std::map<std::string, T>>(buckets.value)) {
    n += 1 + get_bucket_count(e.sub_aggregation);
  }
  return n;
}

}  // namespace

JsonValue document_value_to_json(const OwnedValue& value) {
  using Tag = OwnedValue::Tag;
  // The tag picks which type to read from the storage, so the two must agree; std::get throws
  // std::bad_variant_access if they do not.
  const auto& s = value.storage();
  switch (value.tag()) {
    case Tag::kNull:
      return JsonValue();
    case Tag::kStr:
      return JsonValue(std::get<std::string>(s));
    case Tag::kPreTokStr: {
      const auto& pre = std::get<tokenizer::PreTokenizedString>(s);
      JsonValue out = JsonValue::object();
      out.add_member("text", pre.text);
      JsonValue tokens = JsonValue::array();
      for (const auto& t : pre.tokens) {
        JsonValue token = JsonValue::object();
        token.add_member("offset_from", t.offset_from);
        token.add_member("offset_to", t.offset_to);
        token.add_member("position", t.position);
        token.add_member("text", t.text);
        token.add_member("position_length", t.position_length);
        tokens.push_back(std::move(token));
      }
      out.add_member("tokens", std::move(tokens));
      return out;
    }
    case Tag::kU64:
      return JsonValue(std::get<std::uint64_t>(s));
    case Tag::kI64:
      return JsonValue(std::get<std::int64_t>(s));
    case Tag::kF64:
      return number(std::get<double>(s));
    case Tag::kBool:
      return JsonValue(std::get<bool>(s));
    case Tag::kDate:
      return JsonValue(format_date(std::get<wendrix_common::DateTime>(s).into_timestamp_nanos()));
    case Tag::kFacet:
      return JsonValue(std::get<schema::Facet>(s).to_string());
    case Tag::kBytes:
      return JsonValue(wendrix_common::base64_encode(std::get<std::vector<std::uint8_t>>(s)));
    case Tag::kArray: {
      JsonValue out = JsonValue::array();
      for (const OwnedValue& e : std::get<OwnedValue::Array>(s)) {
        // Arrays and objects recurse, so stack use grows with the nesting depth of the document
        // value.
        out.push_back(document_value_to_json(e));
      }
      return out;
    }
    case Tag::kObject: {
      JsonValue out = JsonValue::object();
      for (const auto& entry : std::get<OwnedValue::Object>(s)) {
        // Members keep the order of the entries, and repeated keys are all added; sorting and
        // dropping duplicates is left to to_json.
        out.add_member(entry.key, document_value_to_json(entry.value));
      }
      return out;
    }
    case Tag::kIpAddr:
      return JsonValue(ip_key_text(std::get<Ipv6Addr>(s)));
  }
  return JsonValue();
}

JsonValue to_json(const AggregationResults& results) {
  JsonValue out = results_json(results);
  // Sorting keeps the last of equal names: flattened sub-aggregations overwrite the members
  // inserted before them and are overwritten by those inserted after.
  out.sort_keys();
  return out;
}

std::string format_date(std::int64_t nanos) {
  return wendrix_common::DateTime::from_timestamp_nanos(nanos).debug_string();
}

std::uint64_t get_bucket_count(const AggregationResults& results) {
  std::uint64_t n = 0;
  for (const auto& [name, result] : results) {
    const auto* bucket = std::get_if<BucketResult>(&result.value);
    // Metrics hold no buckets and are passed over.
    if (!bucket) continue;
    n += std::visit(
        [](const auto& r) -> std::uint64_t {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, RangeResult> || std::is_same_v<T, HistogramResult>) {
            return collection_count(r.buckets);
          } else if constexpr (std::is_same_v<T, FilterResult>) {
            // The filter adds nothing for itself: one that wraps a terms result with two plain
            // buckets counts 2, not 3.
            return get_bucket_count(r.sub_aggregations);
          } else {
            return entries_count(r.buckets);
          }
        },
        bucket->value);
  }
  return n;
}

}  // namespace wendrix::aggregation
