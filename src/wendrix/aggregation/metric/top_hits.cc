/*
 * Keeps the best documents of each bucket by their sort values and returns them with the requested
 * column values. A request is first checked and its field patterns are expanded to column names.
 * The segment collector then ranks documents on sort codes alone, and loads column values only for
 * those still in the bucket when its result is asked for. The entries go into a
 * `TopHitsTopNComputer`, which can be merged with others before the final step drops the first
 * `from` hits. Segment-side methods look up the request data through the context by
 * `accessor_idx_`, so the context must hold the same entry at that index throughout.
 */
#include "wendrix/aggregation/metric/top_hits.h"

#include <re2/re2.h>

#include <type_traits>

#include "base/thread.h"
#include "wendrix/aggregation/intermediate_agg_result.h"

namespace wendrix::aggregation {
namespace {

using schema::document::OwnedValue;

// An explicit JSON null counts as not given, so a request may carry a refused key with a null
// value.
bool present(const std::optional<JsonValue>& v) { return v && !v->is_null(); }

wendrix::Result<void> refuse_unsupported_keys(const TopHitsAggregationReq& req) {
  struct Refused {
    const char* key;
    const std::optional<JsonValue>* value;
    bool only_docvalue_hint;
  };
  // Table order decides the message: with several refused keys present, only the first one listed
  // here is reported.
  const Refused refused[] = {
      {"_source", &req.source, true},       {"fields", &req.fields, true},
      {"script_fields", &req.script_fields, true}, {"explain", &req.explain, false},
      {"highlight", &req.highlight, false}, {"version", &req.version, false},
  };
  for (const Refused& r : refused) {
    if (!present(*r.value)) continue;
    const std::string text =
        r.only_docvalue_hint
            ? "The `" + std::string(r.key) +
                  "` parameter is not supported, only `docvalue_fields` is supported in "
                  "`top_hits` aggregation"
            : "The `" + std::string(r.key) + "` parameter is not supported in the `top_hits` "
                                             "aggregation";
    return std::unexpected(WendrixError(AggregationError::invalid_request(text)));
  }
  return {};
}

// Turns a glob into an anchored regex in which `*` alone is special. "a.b*" is cut into "a.b" and
// an empty tail, giving "^a\.b.*$"; quoting keeps the dot literal, and the anchors stop the
// pattern from matching inside a longer name.
std::string glob_pattern(std::string_view entry) {
  std::string pattern = "^";
  std::size_t start = 0;
  while (true) {
    const std::size_t star = entry.find('*', start);
    pattern += RE2::QuoteMeta(entry.substr(start, star == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : star - start));
    if (star == std::string_view::npos) break;
    pattern += ".*";
    start = star + 1;
  }
  return pattern + "$";
}

// Row by row: a bool column's values do not fit a contiguous buffer.
template <class T>
wendrix::Result<std::vector<T>> doc_values(const wendrix_columnar::Column<T>& column, DocId doc) {
  auto rows = column.index.value_row_ids(doc);
  if (!rows) return std::unexpected(WendrixError(std::move(rows.error())));
  std::vector<T> out;
  // The row range is half-open, so begin equal to end yields an empty vector, not an error.
  out.reserve(rows->end - rows->begin);
  for (auto r = rows->begin; r < rows->end; ++r) out.push_back(column.values->get_val(r));
  return out;
}

// The document's values of every column of one docvalue name, concatenated.
wendrix::Result<void> append_doc_values(const wendrix_columnar::DynamicColumn& column, DocId doc,
                                        OwnedValue::Array& out) {
  using namespace wendrix_columnar;  // NOLINT: the column types
  // Appends in row order and keeps duplicates. On an error `out` may already hold earlier values,
  // so the caller should drop it.
  return std::visit(
      [&](const auto& c) -> wendrix::Result<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          // Text and bytes columns store term ordinals in their rows. The ordinals are read first,
          // then each is looked up in the dictionary; the two column types only differ in where
          // they keep these parts.
          const Column<std::uint64_t>* ords;
          if constexpr (std::is_same_v<C, StrColumn>) {
            ords = &c.ords();
          } else {
            ords = &c.term_ord_column;
          }
          for (std::uint64_t ord : KV_TRY(doc_values(*ords, doc))) {
            // Declared inside the loop because the bytes branch moves the buffer into the output.
            std::vector<std::uint8_t> term;
            const BytesColumn& bytes = [&]() -> const BytesColumn& {
              if constexpr (std::is_same_v<C, StrColumn>) {
                return c.bytes;
              } else {
                return c;
              }
            }();
            auto found = bytes.ord_to_bytes(ord, term);
            if (!found) return std::unexpected(WendrixError(std::move(found.error())));
            // The lookup itself worked but the dictionary has no such term. The row points at
            // nothing, so this is reported as an internal error instead of skipping the value.
            if (!*found) {
              return std::unexpected(
                  WendrixError::internal_error("term corresponding to term_ord does not exist"));
            }
            if constexpr (std::is_same_v<C, StrColumn>) {
              out.push_back(OwnedValue::str(std::string(term.begin(), term.end())));
            } else {
              out.push_back(OwnedValue::bytes(std::move(term)));
            }
          }
        } else {
          auto values = KV_TRY(doc_values(c, doc));
          using T = typename decltype(values)::value_type;
          for (const T v : values) {
            if constexpr (std::is_same_v<T, bool>) {
              out.push_back(OwnedValue::boolean(v));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              out.push_back(OwnedValue::i64(v));
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
              out.push_back(OwnedValue::u64(v));
            } else if constexpr (std::is_same_v<T, double>) {
              out.push_back(OwnedValue::f64(v));
            } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
              out.push_back(OwnedValue::ip_addr(v));
            } else {
              out.push_back(OwnedValue::date(v));
            }
          }
        }
        return {};
      },
      column.repr());
}

}  // namespace

// The number of hits to keep is size plus from, as the skipped ones must be ranked too: size 10
// and from 5 keep 15. Size is compared with the limit first, so the subtraction in the second test
// cannot wrap below zero. A total equal to the limit is accepted.
wendrix::Result<std::size_t> top_hits_num_hits(const TopHitsAggregationReq& req) {
  const std::uint64_t from = req.from.value_or(0);
  // Tested without forming the sum, which could wrap.
  if (req.size > kTopHitsMaxHits || from > kTopHitsMaxHits - req.size) {
    return std::unexpected(WendrixError(AggregationError::invalid_request(
        "The `size` plus `from` of a `top_hits` aggregation must not exceed " +
        std::to_string(kTopHitsMaxHits))));
  }
  return static_cast<std::size_t>(req.size + from);
}

std::weak_ordering operator<=>(const DocValueAndOrder& a, const DocValueAndOrder& b) {
  if (!a.value || !b.value) {
    if (!a.value && !b.value) return std::weak_ordering::equivalent;
    return !a.value ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (*a.value == *b.value) return std::weak_ordering::equivalent;
  // Greater means better, so ascending order turns the comparison round: with codes 3 and 7, 3 is
  // the greater side under `kAsc` and 7 otherwise. Only the order of `a` is read, so both sides
  // must come from the same sort key.
  const bool a_better = a.order == Order::kAsc ? *a.value < *b.value : *a.value > *b.value;
  return a_better ? std::weak_ordering::greater : std::weak_ordering::less;
}

// Checks the limits before building, so a request whose size plus from is too large returns an
// error here.
wendrix::Result<TopHitsTopNComputer> TopHitsTopNComputer::make(const TopHitsAggregationReq& req) {
  const std::size_t n = KV_TRY(top_hits_num_hits(req));
  return TopHitsTopNComputer(req, n);
}

void TopHitsTopNComputer::collect(DocSortValuesAndFields candidate, DocAddress address) {
  top_n_.push(std::move(candidate), address);
}

void TopHitsTopNComputer::merge_fruits(TopHitsTopNComputer other) {
  // Order does not matter while merging, since pushing ranks the entries again. The other side is
  // taken by value and its sort keys are moved out.
  for (auto& entry : std::move(other.top_n_).into_unsorted()) {
    top_n_.push(std::move(entry.sort_key), entry.doc);
  }
}

// Skipping happens here, after all merges: a hit among the first `from` of one part may rank lower
// overall. With size 2 and from 3, positions 0 to 2 are passed over and at most two of the five
// kept entries remain.
std::vector<TopHitsVecEntry> TopHitsTopNComputer::into_final_result() && {
  const std::uint64_t from = req_.from.value_or(0);
  std::vector<TopHitsVecEntry> hits;
  std::uint64_t position = 0;
  for (auto& entry : std::move(top_n_).into_sorted()) {
    if (position++ < from) continue;
    TopHitsVecEntry hit;
    // Hits keep just the sort values; the direction was needed only for ranking.
    for (const DocValueAndOrder& s : entry.sort_key.sorts) hit.sort.push_back(s.value);
    hit.docvalue_fields = std::move(entry.sort_key.docvalue_fields);
    hits.push_back(std::move(hit));
  }
  return hits;
}

wendrix::Result<TopHitsAggregationReq> validate_and_resolve_field_names(
    TopHitsAggregationReq req, const wendrix_columnar::ColumnarReader& columnar) {
  KV_TRY(refuse_unsupported_keys(req));
  // Without field patterns the column listing is not read at all.
  if (req.docvalue_fields.empty()) return req;
  auto listed = columnar.list_columns();
  if (!listed) return std::unexpected(WendrixError(std::move(listed.error())));
  std::vector<std::string> resolved;
  for (const std::string& entry : req.docvalue_fields) {
    if (entry.find('*') == std::string::npos) {
      // A plain name that is a column is taken as it is. One that is not listed goes on to the
      // pattern below, so an unknown name ends in the same error as a glob without matches.
      const bool exact = std::any_of(listed->begin(), listed->end(),
                                     [&](const auto& column) { return column.first == entry; });
      if (exact) {
        resolved.push_back(entry);
        continue;
      }
    }
    const RE2 pattern(glob_pattern(entry));
    if (!pattern.ok()) {
      return std::unexpected(WendrixError::schema_error(
          "Invalid regex '" + entry + "' in docvalue_fields: " + pattern.error()));
    }
    auto names = columnar.list_column_names_matching(pattern);
    if (!names) return std::unexpected(WendrixError(std::move(names.error())));
    // Every entry has to match something; one that matches nothing fails the whole request, even
    // if others resolved.
    if (names->empty()) {
      return std::unexpected(WendrixError(AggregationError::invalid_request(
          "No fields matched the glob '" + entry + "' in docvalue_fields")));
    }
    // Overlapping patterns can list a column twice. The result map is keyed by name, so the repeat
    // overwrites its own entry later.
    resolved.insert(resolved.end(), names->begin(), names->end());
  }
  req.docvalue_fields = std::move(resolved);
  return req;
}

wendrix::Result<SegmentCollectorBox> TopHitsSegmentCollector::make(std::size_t accessor_idx,
                                                                   AggregationsSegmentCtx& ctx) {
  const TopHitsAggReqData& data = *ctx.per_request.top_hits_req_data.at(accessor_idx);
  const std::size_t n = KV_TRY(top_hits_num_hits(data.req));
  std::unique_ptr<TopHitsSegmentCollector> collector(
      new TopHitsSegmentCollector(data.segment_ordinal, accessor_idx, n));
  // Bucket 0 goes through `add_bucket` so that its memory is charged like that of later buckets.
  // If the charge is refused, the unique_ptr frees the collector on return.
  KV_TRY(collector->add_bucket(ctx));
  return collector;
}

wendrix::Result<void> TopHitsSegmentCollector::add_bucket(AggregationsSegmentCtx& ctx) {
  // Charges two entries for each hit kept, with at least one hit assumed: 10 hits charge 20
  // entries and 0 hits charge 2. The charge comes before the bucket is added, so a refusal leaves
  // `buckets_` unchanged.
  const std::uint64_t bytes =
      2 * std::max<std::uint64_t>(num_hits_, 1) * sizeof(TopHitsBucketComputer::Entry);
  auto charged = ctx.context.limits.add_memory_consumed(bytes);
  if (!charged) return std::unexpected(WendrixError(std::move(charged.error())));
  buckets_.emplace_back(num_hits_);
  return {};
}

std::string TopHitsSegmentCollector::debug_string() const {
  return "TopHitsSegmentCollector { segment_ordinal: " + std::to_string(segment_ordinal_) +
         ", accessor_idx: " + std::to_string(accessor_idx_) +
         ", buckets: " + std::to_string(buckets_.size()) +
         ", num_hits: " + std::to_string(num_hits_) + " }";
}

// Adds buckets one by one, each with its own memory charge. If a charge fails midway, the buckets
// added so far remain.
wendrix::Result<void> TopHitsSegmentCollector::prepare_max_bucket(BucketId max_bucket,
                                                                  AggregationsSegmentCtx& ctx) {
  while (buckets_.size() <= max_bucket) KV_TRY(add_bucket(ctx));
  return {};
}

wendrix::Result<void> TopHitsSegmentCollector::collect(BucketId parent,
                                                       std::span<const DocId> docs,
                                                       AggregationsSegmentCtx& ctx) {
  const TopHitsAggReqData& data = *ctx.per_request.top_hits_req_data.at(accessor_idx_);
  if (parent >= buckets_.size()) base::stop_thread("top_hits bucket id beyond its buckets");
  // `sort_accessors` and `req.sort` are parallel lists read with the same index k, so unequal
  // lengths would pair a column with the wrong direction or run past the end.
  if (data.sort_accessors.size() != data.req.sort.size()) {
    base::stop_thread("could not find field in accessors");
  }
  TopHitsBucketComputer& bucket = buckets_[parent];
  for (DocId doc : docs) {
    TopHitsSortValues sorts;
    sorts.reserve(data.req.sort.size());
    for (std::size_t k = 0; k < data.req.sort.size(); ++k) {
      // Sort values stay column codes and are not decoded. A document without a value is still
      // pushed, with an empty optional in this position.
      auto first = data.sort_accessors[k].first.first(doc);
      if (!first) return std::unexpected(WendrixError(std::move(first.error())));
      sorts.push_back({*first, data.req.sort[k].order});
    }
    bucket.push(std::move(sorts), DocAddress{segment_ordinal_, doc});
  }
  return {};
}

wendrix::Result<void> TopHitsSegmentCollector::add_intermediate_aggregation_result(
    AggregationsSegmentCtx& ctx, IntermediateAggregationResults& results, BucketId parent) {
  const TopHitsAggReqData& data = *ctx.per_request.top_hits_req_data.at(accessor_idx_);
  TopHitsTopNComputer computer = KV_TRY(TopHitsTopNComputer::make(data.req));
  if (parent < buckets_.size()) {
    // Leaves an empty bucket of the same capacity behind, so the id stays usable and the entries
    // are handed over once. For a parent that was never prepared, this block is skipped and an
    // empty computer is pushed.
    TopHitsBucketComputer taken = std::exchange(buckets_[parent], TopHitsBucketComputer(num_hits_));
    for (auto& entry : std::move(taken).into_unsorted()) {
      DocSortValuesAndFields candidate{std::move(entry.sort_key), {}};
      for (const std::string& name : data.req.docvalue_fields) {
        // The map is looked up by exact column name, so `docvalue_fields` must already be
        // expanded; a glob left in the list would stop the thread.
        auto columns = data.value_accessors.find(name);
        if (columns == data.value_accessors.end()) {
          base::stop_thread("field '" + name + "' not found in accessors");
        }
        OwnedValue::Array values;
        // One name can stand for several columns of different types; their values are joined in
        // one array. A document with no value in them gets an empty array, not a missing key.
        for (const auto& column : columns->second) {
          KV_TRY(append_doc_values(column, entry.doc.doc_id, values));
        }
        candidate.docvalue_fields.insert_or_assign(name, OwnedValue::array(std::move(values)));
      }
      // Passes the original address on, so hits keep their segment ordinal when computers of
      // several segments are merged.
      computer.collect(std::move(candidate), entry.doc);
    }
  }
  IntermediateMetricResult metric{IntermediateMetricResult::Kind::kTopHits, std::move(computer)};
  return results.push(data.name, IntermediateAggregationResult{std::move(metric)});
}

}  // namespace wendrix::aggregation
