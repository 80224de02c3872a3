/*
 * Turns documents into composite keys and counts them per parent bucket. The collect method walks
 * the documents, and visit recurses over the sources, adding one sort key and one encoded value
 * per source until the key is complete and goes to the parent's bounded map. A value is first
 * brought to an unsigned ascending form, which is what the after filter compares, and is then
 * inverted for descending sources. When the results are taken, the kept elements are decoded back
 * into typed keys. A parent bucket must be prepared before it is collected, and shapes, accessors
 * and key elements share one source index.
 */
#include "wendrix/aggregation/bucket/composite_collector.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "base/thread.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/bucket/composite_map.h"
#include "wendrix/aggregation/cached_sub_aggs.h"
#include "wendrix_columnar/u128_based/u128_based.h"

namespace wendrix::aggregation {

namespace {

// Flipping this bit maps signed integers to unsigned ones in the same order: the lowest becomes 0,
// -1 becomes 2^63 - 1 and 0 becomes 2^63.
constexpr std::uint64_t kCompSignBit = std::uint64_t{1} << 63;
constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
// Sort keys of null elements. Real values have sort keys from 1 up, so null falls before or after
// them without looking at the encoded value.
constexpr std::uint8_t kMissingFirst = 0;
constexpr std::uint8_t kMissingLast = 255;
// The order-preserving forms of -0.0 and 0.0 in a float column.
constexpr std::uint64_t kMinusZeroForm = ~kCompSignBit;
constexpr std::uint64_t kZeroForm = kCompSignBit;

// Division in C++ truncates toward zero, so a time before the epoch would land one bucket too
// late. With a = -1 and b = 10 the quotient is 0 with a remainder and differing signs, so the
// result is -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A bucket start can lie below the 64-bit range although the timestamp is inside it: the lowest
// int64 rounded down to a full hour is such a case. It then becomes the lowest int64 instead of
// wrapping to a far future date.
std::int64_t saturate_i128(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month offsets the same in all years.
  y -= m <= 2;
  // Eras are 400 years, after which the calendar repeats. The shift by 399 makes the division
  // round down for negative years: -1 belongs to era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within a year that starts on March 1: March 1 gives 0 and January 1 gives 306. The -3
  // wraps in unsigned arithmetic and still yields the month index.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Gives back year and month without the day, since bucket starts need no more. Day -1 gives era 4,
// yoe 369, doy 305 and mp 9, which is December 1969.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The leap days passed so far are taken out first, so that dividing by 365 does not run into the
  // next year near a year's end.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  // mp counts from March, so 10 and 11 are January and February; the next line then gives back the
  // year that the March start took away.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Decodes a column value to the number a histogram divides. Dates are stored in nanoseconds but
// bucketed in milliseconds, so the request's interval over a date column is in milliseconds too.
double histogram_source_value(std::uint64_t x, ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
      return static_cast<double>(static_cast<std::int64_t>(x ^ kCompSignBit));
    case ColumnType::kU64:
      return static_cast<double>(x);
    case ColumnType::kF64:
      return f64_from_fastfield_u64(x, ColumnType::kF64);
    case ColumnType::kDateTime:
      return static_cast<double>(static_cast<std::int64_t>(x ^ kCompSignBit)) / 1'000'000.0;
    default:
      break;
  }
  base::stop_thread("unexpected type " + std::string(wendrix_columnar::name(type)) +
                    ". This should not happen");
}

// Casting a float outside the int64 range is undefined, so the ends are clamped first. The upper
// test uses >= because 2^63 is a float but not an int64, while -2^63 is both and may pass. NaN
// goes to bucket 0.
std::int64_t histogram_bucket(double value, double interval) {
  const double b = std::floor(value / interval);
  if (std::isnan(b)) return 0;
  if (b >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (b < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(b);
}

enum class SourceKind : std::uint8_t { kTerms, kHistogram, kDateHistogram };

// What key forming needs of a source, read once from the request.
struct SourceShape {
  SourceKind kind = SourceKind::kTerms;
  Order order = Order::kAsc;
  MissingOrder missing_order = MissingOrder::kDefault;
  bool missing_bucket = false;
  // Divides the value when a key is formed and multiplies the bucket number when it is decoded, so
  // both must use the same number. Stays 0 for the other kinds, which do not read it.
  double interval = 0;  // histogram
  std::uint8_t missing_sort_key = kMissingFirst;
};

SourceShape shape_of(const CompositeAggregationSource& source) {
  SourceShape shape;
  std::visit(
      [&](const auto& s) {
        shape.order = s.order;
        shape.missing_order = s.missing_order;
        shape.missing_bucket = s.missing_bucket;
        using S = std::decay_t<decltype(s)>;
        // Terms sources match neither branch and keep the default kind.
        if constexpr (std::is_same_v<S, HistogramCompositeAggregationSource>) {
          shape.kind = SourceKind::kHistogram;
          shape.interval = s.interval;
        } else if constexpr (std::is_same_v<S, DateHistogramCompositeAggregationSource>) {
          shape.kind = SourceKind::kDateHistogram;
        }
      },
      source.value);
  // By default null follows the direction: first ascending, last descending. An explicit first or
  // last holds in both directions, which is why null elements are placed by sort key and are not
  // inverted.
  const bool last = shape.missing_order == MissingOrder::kLast ||
                    (shape.missing_order == MissingOrder::kDefault && shape.order == Order::kDesc);
  shape.missing_sort_key = last ? kMissingLast : kMissingFirst;
  return shape;
}

// A float column value of a terms source: an integer key when it is whole.
CompositeIntermediateKey f64_composite_key(double f) {
  // Whole floats become integers so that 3.0 from a float column and 3 from an integer column meet
  // in one key. 1.5, infinities and NaN stay floats.
  const bool whole = std::isfinite(f) && std::trunc(f) == f;
  if (whole && f >= -9223372036854775808.0 && f <= 9223372036854775808.0) {
    return CompositeIntermediateKey{f >= 9223372036854775808.0
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : static_cast<std::int64_t>(f)};
  }
  // Whole values above the signed range go to an unsigned key, such as 1e19. Larger ones remain
  // floats.
  if (whole && f >= 0 && f <= 18446744073709551616.0) {
    return CompositeIntermediateKey{f >= 18446744073709551616.0
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(f)};
  }
  return CompositeIntermediateKey{f};
}

// Holds one key map per parent bucket, while the sub-aggregation cache and the bucket id provider
// are shared by all parents.
class SegmentCompositeCollector final : public SegmentAggregationCollector {
 public:
  SegmentCompositeCollector(DynArrayHeapMap first, std::size_t accessor_idx,
                            std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub_agg,
                            std::vector<SourceShape> shapes)
      : accessor_idx_(accessor_idx),
        sub_agg_(std::move(sub_agg)),
        num_sources_(shapes.size()),
        shapes_(std::move(shapes)) {
    // This first map belongs to parent bucket 0; prepare_max_bucket appends the rest.
    parent_buckets_.push_back(std::move(first));
  }

  std::string debug_string() const override {
    return "SegmentCompositeCollector { parent_buckets: " + std::to_string(parent_buckets_.size()) +
           ", accessor_idx: " + std::to_string(accessor_idx_) +
           ", sub_agg: " + (sub_agg_ ? sub_agg_->sub_agg_collector->debug_string() : "None") +
           ", bucket_id_provider: " + bucket_id_provider_.debug_string() +
           ", num_sources: " + std::to_string(num_sources_) + " }";
  }

  // The argument is the highest id, not a count, so 0 needs one map. Maps that exist keep their
  // keys, and a lower id than before changes nothing.
  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket, AggregationsSegmentCtx&) override {
    while (parent_buckets_.size() <= max_bucket) {
      parent_buckets_.push_back(KV_TRY(DynArrayHeapMap::try_new(num_sources_)));
    }
    return {};
  }

  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override {
    if (parent >= parent_buckets_.size()) base::stop_thread("composite parent bucket not prepared");
    DynArrayHeapMap& map = parent_buckets_[parent];
    // Taken before the loop so that the growth of this one map can be charged to the memory limit
    // afterwards.
    const std::uint64_t before = map.memory_consumption();
    auto& holder = ctx.per_request.composite_req_data.at(accessor_idx_);
    if (!holder) base::stop_thread("composite_req_data slot is empty (taken)");
    // The request data leaves its slot while the documents are visited and must be back before
    // anything else looks it up, since an empty slot stops the thread. Nothing in the loop may
    // return early.
    std::unique_ptr<CompositeAggReqData> data = std::move(holder);
    for (DocId doc : docs) {
      CompositeKeyBuf key;
      // The empty key trivially equals the after key's start, hence true. Without an after value
      // the first source already ends that state, as its after key is not exact.
      visit(*data, map, doc, key, 0, true);
    }
    holder = std::move(data);
    if (sub_agg_) KV_TRY(sub_agg_->flush_if_due(ctx));
    const std::uint64_t after = map.memory_consumption();
    if (after > before) {
      auto charged = ctx.context.limits.add_memory_consumed(after - before);
      if (!charged) return std::unexpected(WendrixError(std::move(charged.error())));
    }
    return {};
  }

  // The maps are up to date after collect; what may be left to pass on is held by the
  // sub-aggregation cache.
  wendrix::Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx& ctx,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override {
    // A parent that saw no document gets an empty map here and so still reports a result with no
    // buckets.
    KV_TRY(prepare_max_bucket(parent, ctx));
    const auto& holder = ctx.per_request.composite_req_data.at(accessor_idx_);
    if (!holder) base::stop_thread("composite_req_data slot is empty (taken)");
    const CompositeAggReqData& data = *holder;
    DynArrayHeapMap fresh = KV_TRY(DynArrayHeapMap::try_new(num_sources_));
    // The parent starts again from an empty map. The new map is made beforehand, so a failure
    // there leaves the collected keys in place.
    DynArrayHeapMap old = std::exchange(parent_buckets_[parent], std::move(fresh));
    auto kept = std::move(old).into_entries();

    IntermediateCompositeBucketResult result;
    result.target_size = data.req.size;
    for (const SourceShape& shape : shapes_) {
      result.orders.emplace_back(shape.order, shape.missing_order);
    }
    result.entries.reserve(kept.size());
    for (auto& [key, value] : kept) {
      CompositeKeyList list;
      list.reserve(num_sources_);
      for (std::size_t i = 0; i < num_sources_; ++i) {
        list.push_back(KV_TRY(intermediate_element(data, i, key[i])));
      }
      IntermediateTermBucketEntry entry;
      entry.doc_count = value.count;
      if (sub_agg_) {
        // Sub-results are stored under the id given to the key's own bucket, not under the
        // parent's id.
        KV_TRY(sub_agg_->sub_agg_collector->add_intermediate_aggregation_result(
            ctx, entry.sub_aggregation, value.bucket_id));
      }
      auto [it, fresh_key] = result.entries.try_emplace(std::move(list));
      if (fresh_key) {
        it->second = std::move(entry);
      } else {
        // A whole number held in a float and in an integer column of one terms source: two
        // kept keys, one bucket.
        it->second.doc_count += entry.doc_count;
        KV_TRY(it->second.sub_aggregation.merge_fruits(std::move(entry.sub_aggregation)));
      }
    }
    return results.push(data.name,
                        IntermediateAggregationResult{IntermediateBucketResult{std::move(result)}});
  }

 private:
  // Forms the document's keys from source i on; `on_after` while the key so far equals the
  // after key's first elements.
  void visit(const CompositeAggReqData& data, DynArrayHeapMap& map, DocId doc, CompositeKeyBuf& key,
             std::size_t i, bool on_after) {
    if (i == num_sources_) {
      // The complete key equals the after key, so an earlier page has already returned it.
      if (on_after) return;
      collect_bucket_with_limit(doc, data.req.size, map, key.view(), sub_agg_.get(),
                                bucket_id_provider_);
      return;
    }
    const SourceShape& shape = shapes_.at(i);
    const CompositeSourceAccessors& source = data.composite_accessors.at(i);
    const bool desc = shape.order == Order::kDesc;
    bool has_value = false;
    for (std::size_t j = 0; j < source.accessors.size(); ++j) {
      const CompositeAccessor& accessor = source.accessors[j];
      auto rows = accessor.column.index.value_row_ids(doc);
      if (!rows || rows->empty()) continue;
      // Set before the after filter runs: a document whose values are all filtered out has values
      // and must not fall into the missing bucket.
      has_value = true;
      bool filter = on_after;
      bool after_column = true;
      if (on_after && shape.kind == SourceKind::kTerms) {
        // With text in column 0, numbers in column 1 and a number as after value, texts are
        // dropped, numbers are compared and any later column passes whole, no longer on the after
        // path.
        if (j < source.after_column_index) continue;
        if (j > source.after_column_index) {
          filter = false;
          after_column = false;
        }
      }
      // Ranks a terms value by its column before its encoding is compared, since codes of
      // different columns are not comparable. It is not inverted for descending, so the accessors
      // must already stand in the requested order. Histogram columns share 1 and therefore their
      // buckets.
      const auto sort_key = static_cast<std::uint8_t>(shape.kind == SourceKind::kTerms ? j + 1 : 1);
      for (wendrix_columnar::RowId row = rows->begin; row < rows->end; ++row) {
        const std::uint64_t x = accessor.column.values->get_val(row);
        const std::uint64_t u = ascending_form(shape, accessor, x);
        if (filter && !source.after_key.passes(u, shape.order)) continue;
        // Only an exact after value can be met. With kNext it lies between two values, so whatever
        // passes is already past it and later sources go unfiltered.
        const bool next_on_after = filter && after_column &&
                                   source.after_key.form == PrecomputedAfterKey::Form::kExact &&
                                   u == source.after_key.value;
        // Inverting reverses the order: 7 becomes 2^64 - 8 and 5 becomes 2^64 - 6, so 7 comes
        // first. The filter above needs u before this step.
        key.push(InternalValueRepr{sort_key, desc ? ~u : u});
        visit(data, map, doc, key, i + 1, next_on_after);
        key.pop();
      }
    }
    // Without a missing bucket, one source that has no value ends the branch, and the document
    // gives no key through it.
    if (has_value || !shape.missing_bucket) return;
    if (on_after && source.skip_missing) return;
    key.push(InternalValueRepr{shape.missing_sort_key, 0});
    // Null stays on the after path only when the after value is null as well; otherwise it sorts
    // after it and the rest is unfiltered.
    visit(data, map, doc, key, i + 1, on_after && source.is_on_after_key);
    key.pop();
  }

  static std::uint64_t ascending_form(const SourceShape& shape, const CompositeAccessor& accessor,
                                      std::uint64_t x) {
    switch (shape.kind) {
      case SourceKind::kTerms:
        // -0.0 and 0.0 make one key, 0; two encodings of it would be kept and cut to the size
        // apart, and an after key on one would not continue on the other.
        if (accessor.column_type == ColumnType::kF64 && x == kMinusZeroForm) return kZeroForm;
        return x;
      case SourceKind::kHistogram: {
        const double value = histogram_source_value(x, accessor.column_type);
        return static_cast<std::uint64_t>(histogram_bucket(value, shape.interval)) ^ kCompSignBit;
      }
      case SourceKind::kDateHistogram: {
        if (accessor.column_type != ColumnType::kDateTime) {
          base::stop_thread("unexpected type " +
                            std::string(wendrix_columnar::name(accessor.column_type)) +
                            ". This should not happen");
        }
        if (std::holds_alternative<std::monostate>(accessor.date_interval)) {
          base::stop_thread("interval not precomputed for date histogram sources");
        }
        const auto t = static_cast<std::int64_t>(x ^ kCompSignBit);
        // Keeps the bucket's start time rather than its number, because months and years have no
        // fixed width to multiply back.
        return static_cast<std::uint64_t>(date_bucket_start(t, accessor.date_interval)) ^
               kCompSignBit;
      }
    }
    return x;
  }

  wendrix::Result<CompositeIntermediateKey> intermediate_element(const CompositeAggReqData& data,
                                                                 std::size_t i,
                                                                 const InternalValueRepr& e) const {
    // Checked before anything is decoded, as a null element's value is a plain 0 that was not
    // inverted.
    if (e.sort_key == kMissingFirst || e.sort_key == kMissingLast) {
      return CompositeIntermediateKey{NullKey{}};
    }
    const SourceShape& shape = shapes_[i];
    // Undoes the inversion made in visit, so the cases below see the column's own encoding.
    const std::uint64_t u = shape.order == Order::kDesc ? ~e.encoded_value : e.encoded_value;
    switch (shape.kind) {
      case SourceKind::kHistogram:
        return CompositeIntermediateKey{
            static_cast<double>(static_cast<std::int64_t>(u ^ kCompSignBit)) * shape.interval};
      case SourceKind::kDateHistogram:
        return CompositeIntermediateKey{DateTimeNanos{static_cast<std::int64_t>(u ^ kCompSignBit)}};
      case SourceKind::kTerms:
        break;
    }
    const std::vector<CompositeAccessor>& accessors = data.composite_accessors.at(i).accessors;
    // Sort keys count columns from 1, so a key equal to the size is still in range.
    if (e.sort_key > accessors.size()) base::stop_thread("composite key column out of range");
    const CompositeAccessor& accessor = accessors[e.sort_key - 1];
    switch (accessor.column_type) {
      case ColumnType::kI64:
        return CompositeIntermediateKey{static_cast<std::int64_t>(u ^ kCompSignBit)};
      case ColumnType::kU64:
        return CompositeIntermediateKey{u};
      case ColumnType::kBool:
        return CompositeIntermediateKey{u != 0};
      case ColumnType::kDateTime:
        return CompositeIntermediateKey{DateTimeNanos{static_cast<std::int64_t>(u ^ kCompSignBit)}};
      case ColumnType::kF64:
        return f64_composite_key(f64_from_fastfield_u64(u, ColumnType::kF64));
      case ColumnType::kStr: {
        std::string text;
        // The value is an ordinal of this segment's dictionary and means nothing in another
        // segment, so it is turned into text before results are merged.
        if (accessor.str_dict_column) {
          auto found = accessor.str_dict_column->ord_to_str(u, text);
          if (!found) return std::unexpected(WendrixError(std::move(found.error())));
          if (!*found) text.clear();
        }
        // Key texts are written into JSON and read back as after keys.
        if (!base::is_valid_utf8(text)) {
          return std::unexpected(
              WendrixError(DataCorruption::comment_only("invalid utf-8 in term dictionary term")));
        }
        return CompositeIntermediateKey{std::move(text)};
      }
      case ColumnType::kIpAddr: {
        // Address columns store compact codes that the column's own accessor must expand to 128
        // bits.
        const auto* compact = dynamic_cast<const wendrix_columnar::CompactSpaceU64Accessor*>(
            accessor.column.values.get());
        if (compact == nullptr) {
          return std::unexpected(WendrixError(AggregationError::internal_error(
              "Type mismatch: Could not downcast to CompactSpaceU64Accessor")));
        }
        const wendrix_columnar::u128 addr = compact->compact_to_u128(static_cast<std::uint32_t>(u));
        Ipv6Addr ip{};
        // Fills from the last byte backwards, which puts the most significant byte first.
        for (int b = 0; b < 16; ++b) ip[15 - b] = static_cast<std::uint8_t>(addr >> (8 * b));
        return CompositeIntermediateKey{ip};
      }
      case ColumnType::kBytes:
        break;
    }
    base::stop_thread("unexpected type " +
                      std::string(wendrix_columnar::name(accessor.column_type)) +
                      ". This should not happen");
  }

  std::vector<DynArrayHeapMap> parent_buckets_;
  // Index of this aggregation's slot in the context's composite request data.
  std::size_t accessor_idx_;
  // Null when the aggregation has no children.
  std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub_agg_;
  BucketIdProvider bucket_id_provider_;
  // Must stay declared before shapes_: members are initialised in this order, and the size is read
  // from the argument that shapes_ then moves from.
  std::size_t num_sources_;
  std::vector<SourceShape> shapes_;
};

}  // namespace

std::int64_t date_bucket_start(std::int64_t nanos, const PrecomputedDateInterval& interval) {
  if (const auto* fixed = std::get_if<FixedDateInterval>(&interval)) {
    // With an hour as width, -1 gives quotient -1 and so the start -3600000000000. The product is
    // formed in 128 bits because it can leave the int64 range. The width must not be 0.
    return saturate_i128(static_cast<__int128>(floor_div(nanos, fixed->nanos)) * fixed->nanos);
  }
  const std::int64_t days = floor_div(nanos, kNanosPerDay);
  std::int64_t start_day = days;
  switch (std::get<CalendarInterval>(interval)) {
    case CalendarInterval::kWeek: {
      // Day 0 was a Thursday: Monday-based weekday (days + 3) mod 7.
      const std::int64_t weekday = ((days + 3) % 7 + 7) % 7;
      // Day 0 has weekday 3, so its week starts on day -3, Monday 1969-12-29.
      start_day = days - weekday;
      break;
    }
    case CalendarInterval::kMonth:
    case CalendarInterval::kYear: {
      std::int64_t y = 0;
      unsigned m = 1;
      civil_from_days(days, y, m);
      // A year bucket is the month bucket of its January.
      if (std::get<CalendarInterval>(interval) == CalendarInterval::kYear) m = 1;
      start_day = days_from_civil(y, m, 1);
      break;
    }
  }
  return saturate_i128(static_cast<__int128>(start_day) * kNanosPerDay);
}

wendrix::Result<SegmentCollectorBox> build_segment_composite_collector(AggregationsSegmentCtx& ctx,
                                                                       const AggRefNode& node) {
  SegmentCollectorBox children;
  if (!node.children.empty()) {
    children = KV_TRY(build_segment_agg_collectors_generic(ctx, node.children));
  }
  const auto& holder = ctx.per_request.composite_req_data.at(node.idx_in_req_data);
  if (!holder) base::stop_thread("composite_req_data slot is empty (taken)");
  std::vector<SourceShape> shapes;
  // Shapes follow the order of the request's sources, which is the order visit recurses in.
  for (const auto& [name, source] : holder->req.sources) shapes.push_back(shape_of(source));
  DynArrayHeapMap first = KV_TRY(DynArrayHeapMap::try_new(shapes.size()));
  std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub;
  // Without children no cache is made, and the collector tests that pointer before each use.
  if (children) sub = std::make_unique<CachedSubAggs<HighCardSubAggCache>>(std::move(children));
  return std::make_unique<SegmentCompositeCollector>(std::move(first), node.idx_in_req_data,
                                                     std::move(sub), std::move(shapes));
}

}  // namespace wendrix::aggregation
