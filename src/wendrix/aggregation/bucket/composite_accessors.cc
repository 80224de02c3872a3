/*
 * Turns one source's after value into a position in the u64 form its columns use, so paging can
 * resume by comparing integers. build_for_source opens the source's columns and chooses the
 * conversion: a term source uses precompute_after_key on the one column where the after value
 * falls, while histogram and date histogram sources use interval_after_key to get a bucket
 * position shared by all their columns. A result is Exact(v) when the value has a form of its own,
 * Next(v) when it falls between v - 1 and v, and beyond when it lies above everything the column
 * can hold. Term columns are first put in the request's order by type rank, and the after column
 * index refers to that order.
 */
#include "wendrix/aggregation/bucket/composite_accessors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/thread.h"
#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/bucket/histogram.h"
#include "wendrix/aggregation/segment_agg_collector.h"
#include "wendrix_columnar/u128_based/u128_based.h"

namespace wendrix::aggregation {

namespace {

// Flipping this bit maps signed order onto unsigned order: the smallest i64 becomes 0, -1 becomes
// 2^63 - 1 and 0 becomes 2^63.
constexpr std::uint64_t kAccSignBit = std::uint64_t{1} << 63;
// 2^63 and 2^64 are exact as doubles, but the largest i64 and u64 are not and would round up to
// them. Range checks therefore compare with these powers, not with the integer limits.
constexpr double kAccTwo63 = 9223372036854775808.0;
constexpr double kAccTwo64 = 18446744073709551616.0;
constexpr std::int64_t kAccNanosPerMilli = 1'000'000;

// -0.0 is read as 0.0 by the collector, so an after value of either zero is 0.0's.
std::uint64_t f64_form(double f) {
  return *f64_to_fastfield_u64(f == 0 ? 0.0 : f, ColumnType::kF64);
}

std::uint64_t i64_form(std::int64_t i) { return static_cast<std::uint64_t>(i) ^ kAccSignBit; }

// These ranks must match column_type_rank, since build_for_source compares the two directly. The
// three number kinds share a rank because any of them can be converted to any numeric column. Null
// has no rank and stops the thread, so callers deal with it first.
int after_kind_rank(const AfterKey& key) {
  switch (key.kind()) {
    case AfterKey::Kind::kBool:
      return 1;
    case AfterKey::Kind::kStr:
      return 2;
    case AfterKey::Kind::kF64:
    case AfterKey::Kind::kI64:
    case AfterKey::Kind::kU64:
      return 3;
    case AfterKey::Kind::kIpAddr:
      return 4;
    case AfterKey::Kind::kDateTime:
      return 5;
    case AfterKey::Kind::kNull:
      break;
  }
  base::stop_thread("null must be handled separately");
}

// Under the default missing order, null comes first when ascending and last when descending; an
// explicit first or last holds in both directions.
bool missing_sorts_first(MissingOrder missing_order, Order order) {
  return missing_order == MissingOrder::kFirst ||
         (missing_order == MissingOrder::kDefault && order == Order::kAsc);
}

// An integer after value on a float column: exact when the nearest float reads back as the
// integer, else the smallest float above it.
PrecomputedAfterKey integer_on_f64(double g, bool reads_back, bool rounded_up) {
  // For example 2^53 + 1 becomes the double 2^53, which reads back too low, so the result is Next
  // of the following double, 2^53 + 2. 2^53 + 3 becomes 2^53 + 4, already above the integer, so
  // that double itself is the Next.
  if (reads_back) return PrecomputedAfterKey::exact(f64_form(g));
  if (rounded_up) return PrecomputedAfterKey::next(f64_form(g));
  return PrecomputedAfterKey::next(f64_form(std::nextafter(g, HUGE_VAL)));
}

// Casting a NaN or out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast: NaN gives 0 and the rest clamp to the nearest limit.
std::int64_t saturating_i64_of(double v) {
  if (std::isnan(v)) return 0;
  if (v >= kAccTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kAccTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t saturating_u64_of(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= kAccTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// A string column holds term ordinals, so the text is looked up in the dictionary. With the terms
// "a" and "c", "a" gives Exact(0), "b" gives Next(1), and "d" gives Next of the u64 maximum.
wendrix::Result<PrecomputedAfterKey> str_lookup(const CompositeAccessor& accessor,
                                                const std::string& s, std::string_view field) {
  if (!accessor.str_dict_column) base::stop_thread("dictionary missing for str accessor");
  const auto& dictionary = *accessor.str_dict_column->bytes.dictionary;
  auto found = dictionary.term_ord_or_next(std::string_view(s));
  if (!found) {
    return std::unexpected(WendrixError::invalid_argument(
        "failed to lookup after_key '" + s + "' for field '" + std::string(field) + "'"));
  }
  if (found->kind == wendrix_sstable::OrdLookup::Kind::Found) {
    return PrecomputedAfterKey::exact(found->ord);
  }
  // Above every term: the same answer whether or not a block was found for it.
  if (found->ord >= dictionary.term_count()) {
    // The maximum is above any ordinal of the column, so ascending order finds nothing left here
    // and descending order still takes every term.
    return PrecomputedAfterKey::next(std::numeric_limits<std::uint64_t>::max());
  }
  return PrecomputedAfterKey::next(found->ord);
}

}  // namespace

std::string PrecomputedAfterKey::debug_string() const {
  switch (form) {
    case Form::kExact:
      return "Exact(" + std::to_string(value) + ")";
    case Form::kNext:
      return "Next(" + std::to_string(value) + ")";
    case Form::kBeyond:
      break;
  }
  return "AfterLast";
}

int column_type_rank(ColumnType type) {
  switch (type) {
    case ColumnType::kBool:
      return 1;
    case ColumnType::kStr:
      return 2;
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
      return 3;
    case ColumnType::kIpAddr:
      return 4;
    case ColumnType::kDateTime:
      return 5;
    case ColumnType::kBytes:
      break;
  }
  base::stop_thread("unsupported");
}

// Converts an after value for one column of a term source. The order matters only when the value
// and the column are of different kinds or the value is null; the other results describe a place
// in the column and hold for both directions.
wendrix::Result<PrecomputedAfterKey> precompute_after_key(const CompositeAccessor& accessor,
                                                          const AfterKey& after,
                                                          std::string_view field, Order order) {
  using K = AfterKey::Kind;
  const ColumnType type = accessor.column_type;
  if (type == ColumnType::kBytes) base::stop_thread("unsupported");
  // Used when the column is of another kind than the after value. build_for_source picks a column
  // that sorts after the value's kind in that case, so all of its values must pass: those from 0
  // up when ascending, those below the maximum when descending.
  const PrecomputedAfterKey unlisted =
      order == Order::kAsc ? PrecomputedAfterKey::next(0)
                           : PrecomputedAfterKey::next(std::numeric_limits<std::uint64_t>::max());
  switch (after.kind()) {
    case K::kNull:
      // build_for_source gets here with null when missing sorts first: every real value then comes
      // after null.
      return PrecomputedAfterKey::all_pass(order);
    case K::kBool:
      if (type != ColumnType::kBool) return unlisted;
      return PrecomputedAfterKey::exact(std::get<bool>(after.value) ? 1 : 0);
    case K::kStr:
      if (type != ColumnType::kStr) return unlisted;
      return str_lookup(accessor, std::get<std::string>(after.value), field);
    case K::kDateTime:
      if (type != ColumnType::kDateTime) return unlisted;
      return PrecomputedAfterKey::exact(i64_form(std::get<DateTimeNanos>(after.value).nanos));
    case K::kF64: {
      const double f = std::get<double>(after.value);
      const bool whole = std::trunc(f) == f;
      if (type == ColumnType::kF64) return PrecomputedAfterKey::exact(f64_form(f));
      if (type == ColumnType::kI64) {
        if (f < -kAccTwo63) return PrecomputedAfterKey::next(0);
        if (f >= kAccTwo63) return PrecomputedAfterKey::beyond();
        const auto t = static_cast<std::int64_t>(std::trunc(f));
        if (whole) return PrecomputedAfterKey::exact(i64_form(t));
        // Next needs the smallest integer above f, and trunc rounds toward zero: 2.5 gives 2 and
        // needs 3, while -2.5 gives -2, which is already above it. Doubles with a fraction are
        // below 2^52 in size, so t + 1 cannot overflow.
        return PrecomputedAfterKey::next(i64_form(f > 0 ? t + 1 : t));
      }
      if (type == ColumnType::kU64) {
        if (f < 0) return PrecomputedAfterKey::next(0);
        if (f > kAccTwo64) return PrecomputedAfterKey::beyond();
        const std::uint64_t t = saturating_u64_of(std::trunc(f));
        if (whole) return PrecomputedAfterKey::exact(t);
        return PrecomputedAfterKey::next(t + 1);
      }
      return unlisted;
    }
    case K::kI64: {
      const std::int64_t i = std::get<std::int64_t>(after.value);
      if (type == ColumnType::kI64) return PrecomputedAfterKey::exact(i64_form(i));
      if (type == ColumnType::kU64) {
        // A negative value is below the whole unsigned column, so the next value is the column's
        // lowest possible one.
        if (i < 0) return PrecomputedAfterKey::next(0);
        return PrecomputedAfterKey::exact(static_cast<std::uint64_t>(i));
      }
      if (type == ColumnType::kF64) {
        const auto g = static_cast<double>(i);
        const std::int64_t back = saturating_i64_of(g);
        return integer_on_f64(g, back == i, back > i);
      }
      return unlisted;
    }
    case K::kU64: {
      const std::uint64_t u = std::get<std::uint64_t>(after.value);
      if (type == ColumnType::kU64) return PrecomputedAfterKey::exact(u);
      if (type == ColumnType::kI64) {
        // From 2^63 up, the value is larger than any i64. Below that, flipping the sign bit gives
        // the same result as i64_form.
        if (u >= kAccSignBit) return PrecomputedAfterKey::beyond();
        return PrecomputedAfterKey::exact(u ^ kAccSignBit);
      }
      if (type == ColumnType::kF64) {
        const auto g = static_cast<double>(u);
        const std::uint64_t back = saturating_u64_of(g);
        return integer_on_f64(g, back == u, back > u);
      }
      return unlisted;
    }
    case K::kIpAddr: {
      if (type != ColumnType::kIpAddr) return unlisted;
      // Addresses are stored as compact codes, not as 128-bit values, so the concrete accessor is
      // needed to reach the ranges that map one to the other.
      const auto* compact = dynamic_cast<const wendrix_columnar::CompactSpaceU64Accessor*>(
          accessor.column.values.get());
      if (compact == nullptr) {
        return std::unexpected(WendrixError(AggregationError::internal_error(
            "type mismatch: could not downcast to CompactSpaceU64Accessor")));
      }
      const Ipv6Addr& addr = std::get<Ipv6Addr>(after.value);
      wendrix_columnar::u128 x = 0;
      // Builds the number with the first address byte as the most significant, so numeric order
      // equals byte order.
      for (std::uint8_t b : addr) x = (x << 8) | b;
      const auto& ranges = compact->compact_space().ranges();
      // Must come before the lookup below, which falls back to index 0 and would read past the end
      // of an empty list.
      if (ranges.empty()) return PrecomputedAfterKey::beyond();
      auto it =
          std::upper_bound(ranges.begin(), ranges.end(), x,
                           [](wendrix_columnar::u128 v, const wendrix_columnar::CoveredRange& r) {
                             return v < r.start;
                           });
      // Picks the last range starting at or below x, or the first range if none does; the search
      // relies on ranges sorted by start. With ranges 10-19 (codes from 1) and 100-109 (codes from
      // 11), 12 gives Exact(3), 5 gives Next(1), 50 gives Next(11) and 200 is beyond.
      const std::size_t i =
          it == ranges.begin() ? 0 : static_cast<std::size_t>(it - ranges.begin()) - 1;
      const wendrix_columnar::CoveredRange& r = ranges[i];
      if (x < r.start) return PrecomputedAfterKey::next(r.compact_start);
      if (x <= r.end) {
        return PrecomputedAfterKey::exact(
            static_cast<std::uint32_t>(r.compact_start + static_cast<std::uint32_t>(x - r.start)));
      }
      if (i + 1 < ranges.size()) return PrecomputedAfterKey::next(ranges[i + 1].compact_start);
      return PrecomputedAfterKey::beyond();
    }
  }
  return unlisted;
}

namespace {

// A histogram or date-histogram source: the after value as a bucket position, or for a null
// after value all values or none.
wendrix::Result<PrecomputedAfterKey> interval_after_key(const std::optional<AfterKey>& after,
                                                        Order order, MissingOrder missing_order,
                                                        bool is_date, double interval) {
  if (!after) return PrecomputedAfterKey::all_pass(order);
  if (after->kind() == AfterKey::Kind::kNull) {
    if (missing_sorts_first(missing_order, order)) return PrecomputedAfterKey::all_pass(order);
    // Null sorts last here, so no real value may follow it. Ascending, that is a position above
    // everything; descending, it is Next(0), as nothing lies below 0.
    return order == Order::kAsc ? PrecomputedAfterKey::beyond() : PrecomputedAfterKey::next(0);
  }
  if (is_date && after->kind() == AfterKey::Kind::kDateTime) {
    return PrecomputedAfterKey::exact(i64_form(std::get<DateTimeNanos>(after->value).nanos));
  }
  // Unlike a term source, an interval source does not convert between number kinds: an integer
  // after value on a histogram ends in the error below.
  if (!is_date && after->kind() == AfterKey::Kind::kF64) {
    const double f = std::get<double>(after->value);
    const double q = f / interval;
    // Keys are written as b * interval, which divided back need not give b (0.30000000000000004
    // / 0.1 is above 3), so the bucket is found by forming the keys next to q again; below 2^52
    // the quotient is off by less than one bucket. Keys grow with b for a positive interval and
    // shrink for a negative one.
    if (std::isfinite(q) && interval != 0 && std::abs(q) < 4503599627370496.0) {
      const auto c = static_cast<std::int64_t>(std::floor(q));
      // With interval 10 and f = 25, q is 2.5 and c is 2; the keys 10 and 20 are below f and 30 is
      // the first above it, giving Next of bucket 3. With interval 0.1 and f =
      // 0.30000000000000004, bucket 3 forms exactly f and gives Exact.
      for (std::int64_t b = c - 1; b <= c + 2; ++b) {
        const double key = static_cast<double>(b) * interval;
        if (key == f) return PrecomputedAfterKey::exact(i64_form(b));
        if (interval > 0 ? key > f : key < f) return PrecomputedAfterKey::next(i64_form(b));
      }
    }
    // Reached by quotients too large for the search above, infinite or NaN. Finite doubles of that
    // size are whole, so they convert directly when they fit an i64.
    if (q < -kAccTwo63) return PrecomputedAfterKey::next(0);
    if (q >= kAccTwo63) return PrecomputedAfterKey::beyond();
    if (std::trunc(q) == q)
      return PrecomputedAfterKey::exact(i64_form(static_cast<std::int64_t>(q)));
    // A NaN quotient, such as 0 / 0, fails every comparison above and ends as Next of bucket 0;
    // testing for it here keeps NaN out of the cast.
    const std::int64_t t = std::isnan(q) ? 0 : static_cast<std::int64_t>(std::trunc(q));
    return PrecomputedAfterKey::next(i64_form(q > 0 ? t + 1 : t));
  }
  return std::unexpected(
      WendrixError::invalid_argument("After key type invalid for interval composite source"));
}

}  // namespace

wendrix::Result<CompositeSourceAccessors> CompositeSourceAccessors::build_for_source(
    const index::SegmentReader& reader, const CompositeAggregationSource& source,
    const std::optional<AfterKey>& after) {
  // The three source types share these four members but no base class, so the lambda names one
  // tuple type for all of them. The field is held as a pointer into source, which must outlive its
  // use here.
  const auto [field, order, missing_bucket, missing_order] = std::visit(
      [](const auto& s) {
        return std::tuple<const std::string*, Order, bool, MissingOrder>(
            &s.field, s.order, s.missing_bucket, s.missing_order);
      },
      source.value);
  // Three cases are kept apart from here on: no after value (first page), a null one, and a real
  // one.
  const bool null_after = after && after->kind() == AfterKey::Kind::kNull;
  CompositeSourceAccessors out;
  if (after && !null_after) {
    // Once the after value is a real one, a null that sorts first has already been passed.
    out.skip_missing = missing_sorts_first(missing_order, order);
  } else if (null_after) {
    // Null keys arise only from missing buckets, so a null after value cannot belong to a source
    // that has none.
    if (!missing_bucket) {
      return std::unexpected(WendrixError::invalid_argument(
          "the 'after' key for a source cannot be null when 'missing_bucket' is false"));
    }
    out.is_on_after_key = true;
  }

  if (std::holds_alternative<TermCompositeAggregationSource>(source.value)) {
    std::vector<TypedColumn> columns =
        KV_TRY(reader.fast_fields().u64_lenient_for_type_all(ALL_BUT_BYTES, *field));
    // Puts the columns in the order their values take in the results, since a field may have
    // columns of several types. Ascending gives Bool before Str before numbers; the reversal below
    // turns that around for descending.
    std::stable_sort(columns.begin(), columns.end(),
                     [](const TypedColumn& a, const TypedColumn& b) {
                       return column_type_rank(a.second) < column_type_rank(b.second);
                     });
    if (order == Order::kDesc) std::reverse(columns.begin(), columns.end());
    if (after && !null_after) {
      // Finds the first column that can still hold values at or after the after value. With Bool,
      // Str and I64 columns and a string after value, ascending stops at Str, index 1. Without the
      // Str column it stops at I64, which then passes whole. If no column qualifies, the index
      // equals the column count.
      const int rank = after_kind_rank(*after);
      std::size_t idx = 0;
      while (idx < columns.size() &&
             !(order == Order::kAsc ? column_type_rank(columns[idx].second) >= rank
                                    : column_type_rank(columns[idx].second) <= rank)) {
        ++idx;
      }
      out.after_column_index = idx;
    } else if (null_after) {
      // A null that sorts first leaves all columns still to come; one that sorts last has them all
      // behind it, which the index past the end expresses.
      out.after_column_index = missing_sorts_first(missing_order, order) ? 0 : columns.size();
    }
    for (TypedColumn& column : columns) {
      std::optional<wendrix_columnar::StrColumn> dict = KV_TRY(reader.fast_fields().str(*field));
      out.accessors.push_back(
          CompositeAccessor{std::move(column.first), std::move(dict), {}, column.second});
    }
    // The conversion must wait until the accessors are filled, as a string lookup uses the
    // dictionary stored in the accessor. The other branch covers an index past the end and a field
    // without columns, where there is no column to convert against.
    if (out.after_column_index < out.accessors.size()) {
      out.after_key = after ? KV_TRY(precompute_after_key(out.accessors[out.after_column_index],
                                                          *after, *field, order))
                            : PrecomputedAfterKey::all_pass(order);
    } else {
      out.after_key = PrecomputedAfterKey::next(0);
    }
    return out;
  }

  if (const auto* h = std::get_if<HistogramCompositeAggregationSource>(&source.value)) {
    std::vector<TypedColumn> columns =
        KV_TRY(reader.fast_fields().u64_lenient_for_type_all(NUMERIC_TYPES, *field));
    for (TypedColumn& column : columns) {
      out.accessors.push_back(
          CompositeAccessor{std::move(column.first), std::nullopt, {}, column.second});
    }
    // One position serves all the columns, because it counts buckets of the interval and does not
    // depend on a column's number type.
    out.after_key = KV_TRY(interval_after_key(after, order, missing_order, false, h->interval));
    return out;
  }

  const auto& d = std::get<DateHistogramCompositeAggregationSource>(source.value);
  static constexpr ColumnType kDateColumns[] = {ColumnType::kDateTime};
  std::vector<TypedColumn> columns =
      KV_TRY(reader.fast_fields().u64_lenient_for_type_all(kDateColumns, *field));
  PrecomputedDateInterval interval;
  // Equal flags mean that both intervals are set or neither is; both cases are refused.
  if (d.fixed_interval.has_value() == d.calendar_interval.has_value()) {
    return std::unexpected(WendrixError::invalid_argument(
        "date histogram source must one and only one of fixed_interval or calendar_interval set"));
  }
  if (d.fixed_interval) {
    auto millis = parse_into_milliseconds(*d.fixed_interval);
    if (!millis) return std::unexpected(WendrixError(AggregationError(millis.error())));
    // A zero width has no bucket starts; refused before any document is read.
    if (*millis <= 0) {
      return std::unexpected(
          WendrixError::invalid_argument("date histogram interval must be greater than 0"));
    }
    // Checked before multiplying, since signed overflow is undefined. 9223372036854 ms still fits
    // as nanoseconds; one millisecond more is clamped to the i64 maximum, about 292 years.
    if (*millis > std::numeric_limits<std::int64_t>::max() / kAccNanosPerMilli) {
      interval = FixedDateInterval{std::numeric_limits<std::int64_t>::max()};
    } else {
      interval = FixedDateInterval{*millis * kAccNanosPerMilli};
    }
  } else {
    interval = *d.calendar_interval;
  }
  for (TypedColumn& column : columns) {
    out.accessors.push_back(
        CompositeAccessor{std::move(column.first), std::nullopt, interval, column.second});
  }
  // The 0 is never read: with the date flag set, a date after value is already a bucket start in
  // nanoseconds and no division takes place.
  out.after_key = KV_TRY(interval_after_key(after, order, missing_order, true, 0));
  return out;
}

}  // namespace wendrix::aggregation
