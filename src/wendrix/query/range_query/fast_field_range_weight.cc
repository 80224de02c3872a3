/*
 * Turns the two bounds of a range query into an inclusive range over the values of one fast-field
 * column and hands back a scorer for the documents inside it. scorer() picks the route from the
 * field type; each route decodes the bounds, maps them to the column's codes and looks the column
 * up, and a missing column means no matches. Numbers, dates, strings and bytes all end in
 * search_on_u64_ff, while IP ranges build their own scan. Bounds that can match nothing travel as
 * excluded extremes until search_on_u64_ff turns them into an empty scorer.
 */
#include "wendrix/query/range_query/fast_field_range_weight.h"

#include <cmath>
#include <limits>
#include <span>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/const_scorer.h"
#include "wendrix/query/empty_scorer.h"
#include "wendrix/query/range_query/bound_decoders.h"
#include "wendrix/query/range_query/range_doc_set.h"

namespace wendrix::query {

namespace {

using schema::Bound;
using schema::BoundsRange;
using schema::Ipv6Addr;
using schema::Term;
using schema::Type;
using wendrix_columnar::Column;
using wendrix_columnar::ColumnType;
using B64 = Bound<std::uint64_t>;
using Kind = B64::Kind;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Held as a u64 so that a U64 bound is compared with it unsigned; a bound above it lies beyond
// what an I64 column can store.
constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The column codes of +0.0 and -0.0; -0.0 sorts just below +0.0.
constexpr std::uint64_t kPlusZero = 0x8000000000000000ULL;
constexpr std::uint64_t kMinusZero = 0x7FFFFFFFFFFFFFFFULL;

// Bounds that match nothing, in the u64 space.
B64 nothing_below() { return B64::excluded(kU64Max); }
// Meant for the upper side only, as nothing_below() is for the lower side: used as a lower bound,
// excluded(0) would still admit every code from 1 up.
B64 nothing_above() { return B64::excluded(0); }

ScorerBox empty_scorer() { return std::make_unique<EmptyScorer>(); }

ScorerBox all_documents(std::uint32_t num_docs, Score boost) {
  // An all-documents scorer starts on document 0: a column without documents has none.
  if (num_docs == 0) return empty_scorer();
  // The boost is the score of each document, so a boost of 1 can use the bare AllScorer while
  // other boosts need the ConstScorer around it.
  if (boost == 1.0f) return std::make_unique<AllScorer>(num_docs);
  return std::make_unique<ConstScorer<AllScorer>>(AllScorer(num_docs), boost);
}

// A bound over an F64 column's codes taking both zeros as one value.
B64 merge_zeros(const B64& b, bool is_lower) {
  // Bounds other than the two zero codes pass through unchanged. The unbounded test has to come
  // first, because an open bound has no value to read.
  if (b.is_unbounded() || (*b.value != kPlusZero && *b.value != kMinusZero)) return b;
  const bool included = b.kind == Kind::kIncluded;
  // The bound moves to whichever zero keeps both on the same side. As a lower bound, >= 0 starts
  // at the code of -0.0 and > 0 starts after +0.0; as an upper bound, <= 0 ends at +0.0 and < 0
  // ends before -0.0.
  if (is_lower) return included ? B64::included(kMinusZero) : B64::excluded(kPlusZero);
  return included ? B64::included(kPlusZero) : B64::excluded(kMinusZero);
}

// Expects an included or excluded kind; callers deal with an unbounded bound before they have a
// value to pass.
B64 with_kind(Kind kind, std::uint64_t v) { return B64{kind, v}; }

template <class Int>
Int saturate(double v) {
  // As a double, the maximum of a 64-bit Int rounds up to 2^63 or 2^64, one more than fits.
  // Testing with >= catches that number too, so the cast at the end sees only values in range;
  // casting others is undefined behaviour. NaN would pass both tests, which is why float_rule
  // returns on it before coming here.
  if (v >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  return static_cast<Int>(v);
}

// A float bound against an integer column whose values lie within [min, max] as floats; map
// turns the column type's integer into its u64 code.
template <class Int, class Map>
B64 float_rule(double v, Kind kind, bool is_lower, double min, double max, Map map) {
  if (std::isnan(v)) return B64::included(map(Int{0}));
  if (is_lower) {
    // Below the column type's range a lower bound rules nothing out, and above it a lower bound
    // rules everything out.
    if (v < min) return B64::unbounded();
    if (v > max) return nothing_below();
    if (v == std::floor(v)) return with_kind(kind, map(saturate<Int>(v)));
    // A lower bound between two integers moves up to the next one and becomes inclusive whatever
    // its kind: > 2.5 and >= 2.5 both mean >= 3. Keeping an exclusive kind here would lose the 3.
    return B64::included(map(saturate<Int>(std::ceil(v))));
  }
  if (v < min) return nothing_above();
  // The bound lies above every Int, so its kind no longer matters and the largest Int itself must
  // stay in the range.
  if (v > max) return B64::included(map(std::numeric_limits<Int>::max()));
  if (v == std::floor(v)) return with_kind(kind, map(saturate<Int>(v)));
  // The mirror of the lower case: < -2.5 and <= -2.5 both become <= -3.
  return B64::included(map(saturate<Int>(std::floor(v))));
}

// One bound of a JSON number, converted to the column's u64 space.
Result<B64> json_number_bound(const Bound<JsonValueBytes>& bound, Type value_type,
                              ColumnType column_type, bool is_lower) {
  if (bound.is_unbounded()) return B64::unbounded();
  // Kind is nested in the Bound template, so each value type has its own and the cast carries the
  // enumerator over.
  const Kind kind = static_cast<Kind>(bound.kind);
  const schema::ValueBytesRef bytes(bound.value->as_slice());
  auto malformed = [&] {
    return std::unexpected(WendrixError::invalid_argument(std::string("json term value of type ") +
                                                          schema::type_name(value_type) +
                                                          " does not hold 8 bytes"));
  };
  const auto to_i64_code = [](std::int64_t v) { return schema::i64_to_u64(v); };
  const auto to_u64_code = [](std::uint64_t v) { return v; };
  switch (value_type) {
    case Type::kI64: {
      const std::optional<std::int64_t> v = decode_i64_bound(bytes);
      if (!v) return malformed();
      if (column_type == ColumnType::kI64) return with_kind(kind, schema::i64_to_u64(*v));
      if (column_type == ColumnType::kU64) {
        // A negative number lies below everything a U64 column can hold: as a lower bound it rules
        // nothing out, as an upper bound it admits nothing. Casting it to unsigned would instead
        // make it a huge number.
        if (*v < 0) return is_lower ? B64::unbounded() : nothing_above();
        return with_kind(kind, static_cast<std::uint64_t>(*v));
      }
      // Only F64 is left here, since search_on_json_numerical_field lets no other column type
      // through. An integer 0 becomes +0.0, and merge_zeros then makes it cover -0.0 as well.
      return merge_zeros(with_kind(kind, schema::f64_to_u64(static_cast<double>(*v))), is_lower);
    }
    case Type::kU64: {
      const std::optional<std::uint64_t> v = decode_u64_bound(bytes);
      if (!v) return malformed();
      if (column_type == ColumnType::kI64) {
        // This test must precede the cast below, which would turn 2^63 into the lowest I64 and
        // reverse the meaning of the bound.
        if (*v > kI64Max) return is_lower ? nothing_below() : B64::unbounded();
        return with_kind(kind, schema::i64_to_u64(static_cast<std::int64_t>(*v)));
      }
      if (column_type == ColumnType::kU64) return with_kind(kind, *v);
      return merge_zeros(with_kind(kind, schema::f64_to_u64(static_cast<double>(*v))), is_lower);
    }
    default: {
      const std::optional<double> v = decode_f64_bound(bytes);
      if (!v) return malformed();
      if (column_type == ColumnType::kI64) {
        return float_rule<std::int64_t>(*v, kind, is_lower, -9223372036854775808.0,
                                        9223372036854775808.0, to_i64_code);
      }
      if (column_type == ColumnType::kU64) {
        return float_rule<std::uint64_t>(*v, kind, is_lower, 0.0, 18446744073709551616.0,
                                         to_u64_code);
      }
      return merge_zeros(with_kind(kind, schema::f64_to_u64(*v)), is_lower);
    }
  }
}

// The dictionary is searched by value payload, so the rest of the term is dropped while the bound
// keeps its kind.
wendrix_fst::raw::Bound key_bound(const Bound<Term>& bound) {
  if (bound.is_unbounded()) return wendrix_fst::raw::Bound::unbounded();
  const std::vector<std::uint8_t> key = term_value_payload(*bound.value);
  if (bound.kind == Bound<Term>::Kind::kIncluded) return wendrix_fst::raw::Bound::included(key);
  return wendrix_fst::raw::Bound::excluded(key);
}

B64 ord_bound(const wendrix_sstable::OrdBound& bound) {
  switch (bound.kind) {
    case wendrix_sstable::BoundKind::kIncluded:
      return B64::included(bound.ord);
    case wendrix_sstable::BoundKind::kExcluded:
      return B64::excluded(bound.ord);
    case wendrix_sstable::BoundKind::kUnbounded:
      break;
  }
  // An open side stays open; search_on_u64_ff then puts the column's own smallest or largest
  // ordinal in its place.
  return B64::unbounded();
}

// Strings and bytes compare as the ordinals of the column's sorted dictionary.
Result<ScorerBox> search_on_ordinals(const index::SegmentReader& reader, std::string_view path,
                                     const BoundsRange<Term>& bounds, bool is_bytes,
                                     std::optional<std::span<const ColumnType>> allowed,
                                     Score boost) {
  // The path is looked up twice: first as a string or bytes column for its dictionary, then as a
  // u64 column of the ordinals to scan.
  const fastfield::FastFieldReaders& fast = reader.fast_fields();
  std::shared_ptr<const wendrix_columnar::TermDictionary> dictionary;
  if (is_bytes) {
    auto column = KV_TRY(fast.bytes(path));
    if (!column) return empty_scorer();
    dictionary = column->dictionary;
  } else {
    auto column = KV_TRY(fast.str(path));
    if (!column) return empty_scorer();
    dictionary = column->bytes.dictionary;
  }
  // A bound need not be a term of the dictionary: with the terms a, c and e, the range [b, d)
  // selects the ordinal of c alone.
  auto ords =
      dictionary->term_bounds_to_ord(key_bound(bounds.lower_bound), key_bound(bounds.upper_bound));
  if (!ords) return std::unexpected(WendrixError(std::move(ords.error())));
  auto column = KV_TRY(fast.u64_lenient_for_type(allowed, path));
  if (!column) return empty_scorer();
  return search_on_u64_ff(std::move(column->first), boost,
                          {ord_bound(ords->first), ord_bound(ords->second)});
}

Result<ScorerBox> search_on_ip(const index::SegmentReader& reader, std::string_view path,
                               const BoundsRange<Term>& bounds, Score boost) {
  // Both bounds are decoded before the column is looked up, so a bound that fails to decode is an
  // error even where the column is missing.
  const Bound<Ipv6Addr> lower =
      KV_TRY(wendrix_common::map_bound_res(bounds.lower_bound, decode_ip_bound));
  const Bound<Ipv6Addr> upper =
      KV_TRY(wendrix_common::map_bound_res(bounds.upper_bound, decode_ip_bound));
  auto column = KV_TRY(reader.fast_fields().column_opt<Ipv6Addr>(path));
  if (!column) return empty_scorer();
  // The column's extremes stand in for open sides. They are read here because the column is moved
  // into the doc set below.
  const auto range = bound_range_inclusive_ip(lower, upper, column->values->min_value(),
                                              column->values->max_value());
  if (!range) return empty_scorer();
  return ScorerBox(std::make_unique<ConstScorer<RangeDocSet<Ipv6Addr>>>(
      RangeDocSet<Ipv6Addr>(*range, std::move(*column)), boost));
}

Result<ScorerBox> search_on_json(const index::SegmentReader& reader, std::string_view path,
                                 const BoundsRange<Term>& bounds, Score boost) {
  const Bound<JsonValueBytes> lower =
      KV_TRY(wendrix_common::map_bound_res(bounds.lower_bound, json_typed_value));
  const Bound<JsonValueBytes> upper =
      KV_TRY(wendrix_common::map_bound_res(bounds.upper_bound, json_typed_value));
  const BoundsRange<JsonValueBytes> typed{lower, upper};
  // Needs at least one bound with a value; scorer() sees to that by answering the fully open range
  // itself. json_typed_value has already checked the type code that typ() reads.
  const Type value_type = *typed.get_first_bound()->typ();
  // The first bound's type selects the conversion for both, so an I64 bound paired with an F64 one
  // is refused.
  if (!lower.is_unbounded() && !upper.is_unbounded() && lower.value->typ() != upper.value->typ()) {
    return std::unexpected(WendrixError::invalid_argument(
        std::string("json range bounds carry two value types: ") +
        schema::type_name(*lower.value->typ()) + " and " + schema::type_name(*upper.value->typ())));
  }
  switch (value_type) {
    case Type::kStr: {
      static constexpr ColumnType kStr[] = {ColumnType::kStr};
      return search_on_ordinals(reader, path, bounds, false, kStr, boost);
    }
    case Type::kU64:
    case Type::kI64:
    case Type::kF64:
      // The three number types share one route because the column may store the path's numbers as
      // another type than the bounds use.
      return search_on_json_numerical_field(reader, path, value_type, typed, boost);
    case Type::kDate: {
      static constexpr ColumnType kDate[] = {ColumnType::kDateTime};
      auto column = KV_TRY(reader.fast_fields().u64_lenient_for_type(kDate, path));
      if (!column) return empty_scorer();
      auto decode = [](const JsonValueBytes& v) -> Result<std::uint64_t> {
        const auto date = decode_date_bound(schema::ValueBytesRef(v.as_slice()));
        if (!date) {
          return std::unexpected(
              WendrixError::invalid_argument("json term value of type Date does not hold 8 bytes"));
        }
        return *date;
      };
      const B64 from = KV_TRY(wendrix_common::map_bound_res(lower, decode));
      const B64 to = KV_TRY(wendrix_common::map_bound_res(upper, decode));
      return search_on_u64_ff(std::move(column->first), boost, {from, to});
    }
    default:
      return std::unexpected(WendrixError::invalid_argument(
          std::string("unsupported value bytes type in json term value_bytes ") +
          schema::type_name(Type::kJson)));
  }
}

}  // namespace

Result<std::uint64_t> term_u64_value(const Term& term) {
  const schema::ByteSpan bytes = term.serialized_value_bytes();
  const auto code = static_cast<Type>(bytes[0]);
  const bool is_numeric =
      code == Type::kU64 || code == Type::kI64 || code == Type::kF64 || code == Type::kDate;
  // A numeric term holds one type code and eight payload bytes, nine in all. Bool fields also
  // reach this function through the default branch of scorer(), and their terms are refused here.
  if (!is_numeric || bytes.size() != 9) {
    return std::unexpected(WendrixError::invalid_argument(
        "Expected term with u64, i64, f64 or date, but got " + term.debug_string()));
  }
  std::uint64_t v = 0;
  // Shifts the payload in with the most significant byte first, so seven zero bytes and 0x0C give
  // 12.
  for (std::size_t i = 1; i < 9; ++i) v = v << 8 | bytes[i];
  return v;
}

Result<JsonValueBytes> json_typed_value(const Term& term) {
  // The bytes run: JSON type code, path, zero byte, value type code, payload. Skipping the leading
  // code makes the first zero found the end of the path.
  const schema::ByteSpan value = term.serialized_value_bytes().subspan(1);
  const auto end_of_path = std::find(value.begin(), value.end(), std::uint8_t{0});
  // The order of these tests matters: the byte after the zero is read only once both are known to
  // exist. A term that holds a path and no value is turned away here.
  if (term.serialized_value_bytes()[0] != static_cast<std::uint8_t>(Type::kJson) ||
      end_of_path == value.end() || end_of_path + 1 == value.end() ||
      !schema::type_from_code(*(end_of_path + 1))) {
    return std::unexpected(WendrixError::invalid_argument("expected json type in term"));
  }
  return JsonValueBytes(std::vector<std::uint8_t>(end_of_path + 1, value.end()));
}

std::optional<wendrix_columnar::ValueRange<Ipv6Addr>> bound_range_inclusive_ip(
    const Bound<Ipv6Addr>& lower, const Bound<Ipv6Addr>& upper, const Ipv6Addr& min,
    const Ipv6Addr& max) {
  // Big-endian 128-bit steps; false when the address has no neighbour that way.
  auto step = [](Ipv6Addr a, bool up) -> std::optional<Ipv6Addr> {
    // Carries from the last byte towards the first. One step up from ::1ff turns ff into 00 and
    // raises the byte before it, giving ::200; a step down turns 00 into ff and borrows in the
    // same way.
    for (int i = 15; i >= 0; --i) {
      if (up ? a[i] != 0xFF : a[i] != 0) {
        a[i] = static_cast<std::uint8_t>(up ? a[i] + 1 : a[i] - 1);
        return a;
      }
      a[i] = up ? 0 : 0xFF;
    }
    return std::nullopt;
  };
  Ipv6Addr start = min;
  if (lower.kind == Bound<Ipv6Addr>::Kind::kIncluded) start = *lower.value;
  if (lower.kind == Bound<Ipv6Addr>::Kind::kExcluded) {
    const auto next = step(*lower.value, true);
    // No address follows the highest one, so excluding it from below leaves nothing to match.
    if (!next) return std::nullopt;
    start = *next;
  }
  Ipv6Addr end = max;
  if (upper.kind == Bound<Ipv6Addr>::Kind::kIncluded) end = *upper.value;
  if (upper.kind == Bound<Ipv6Addr>::Kind::kExcluded) {
    const auto previous = step(*upper.value, false);
    if (!previous) return std::nullopt;
    end = *previous;
  }
  return wendrix_columnar::ValueRange<Ipv6Addr>{start, end};
}

ScorerBox search_on_u64_ff(Column<std::uint64_t> column, Score boost,
                           const BoundsRange<std::uint64_t>& bounds) {
  const std::uint64_t min = column.values->min_value();
  const std::uint64_t max = column.values->max_value();
  std::uint64_t start = min;
  if (bounds.lower_bound.kind == Kind::kIncluded) start = *bounds.lower_bound.value;
  if (bounds.lower_bound.kind == Kind::kExcluded) {
    // Adding 1 to the largest code would wrap to 0 and open the range to every value.
    if (*bounds.lower_bound.value == kU64Max) return empty_scorer();
    start = *bounds.lower_bound.value + 1;
  }
  // Without this, bounds [5, 8] on a column holding 10 to 20 would start a scan that finds
  // nothing; raised to 10, start passes end and the empty scorer answers.
  start = std::max(start, min);
  std::uint64_t end = max;
  if (bounds.upper_bound.kind == Kind::kIncluded) end = *bounds.upper_bound.value;
  if (bounds.upper_bound.kind == Kind::kExcluded) {
    // Subtracting 1 from 0 would wrap to the largest code and leave the upper side open.
    if (*bounds.upper_bound.value == 0) return empty_scorer();
    end = *bounds.upper_bound.value - 1;
  }
  if (start > end) return empty_scorer();
  // The minimum and maximum describe stored values only. In an optional column they can lie in the
  // range while some documents have no value, and those must not match.
  const bool every_doc_has_a_value =
      column.index.is_full() || (column.index.is_empty() && column.num_docs() == 0);
  if (min >= start && max <= end && every_doc_has_a_value) {
    return all_documents(column.num_docs(), boost);
  }
  return std::make_unique<ConstScorer<RangeDocSet<std::uint64_t>>>(
      RangeDocSet<std::uint64_t>({start, end}, std::move(column)), boost);
}

Result<ScorerBox> search_on_json_numerical_field(const index::SegmentReader& reader,
                                                 std::string_view path, Type value_type,
                                                 const BoundsRange<JsonValueBytes>& bounds,
                                                 Score boost) {
  static constexpr ColumnType kNumeric[] = {ColumnType::kF64, ColumnType::kI64, ColumnType::kU64};
  auto column = KV_TRY(reader.fast_fields().u64_lenient_for_type(kNumeric, path));
  if (!column) return empty_scorer();
  const ColumnType column_type = column->second;
  if (column_type != ColumnType::kI64 && column_type != ColumnType::kU64 &&
      column_type != ColumnType::kF64) {
    // The lookup was limited to the three number types, so another type is an internal failure and
    // not a bad query, and it is thrown instead of returned.
    throw base::ThreadStop(std::string("internal error: couldn't cast to numerical_type: ") +
                           std::string(wendrix_columnar::name(column_type)));
  }
  const B64 lower = KV_TRY(json_number_bound(bounds.lower_bound, value_type, column_type, true));
  const B64 upper = KV_TRY(json_number_bound(bounds.upper_bound, value_type, column_type, false));
  return search_on_u64_ff(std::move(column->first), boost, {lower, upper});
}

Result<ScorerBox> FastFieldRangeWeight::scorer(const index::SegmentReader& reader,
                                               Score boost) const {
  // Has to come first: an open range also matches documents without a value, and the code below
  // needs a bound to take the field and path from.
  if (bounds_.is_unbounded()) return all_documents(reader.max_doc(), boost);
  const Term& first = *bounds_.get_first_bound();
  const schema::Schema& schema = reader.schema();
  const schema::FieldType& field_type = schema.get_field_entry(first.field()).field_type();
  const auto term_type = schema::type_from_code(first.serialized_value_bytes()[0]);
  // The payload is decoded according to the field's type, so a U64 term against an I64 field is
  // refused before its bytes are read as something else.
  if (!term_type || *term_type != field_type.value_type()) {
    return std::unexpected(WendrixError::invalid_argument(
        "Field is of type " + field_type.debug_string() + ", but got term of type " +
        (term_type ? schema::type_name(*term_type) : "invalid")));
  }
  const std::string path = first.get_full_path(schema);
  using FieldKind = schema::FieldType::Kind;
  switch (field_type.kind()) {
    case FieldKind::kStr:
      return search_on_ordinals(reader, path, bounds_, false, std::nullopt, boost);
    case FieldKind::kBytes:
      return search_on_ordinals(reader, path, bounds_, true, std::nullopt, boost);
    case FieldKind::kIpAddr:
      return search_on_ip(reader, path, bounds_, boost);
    case FieldKind::kJsonObject:
      return search_on_json(reader, path, bounds_, boost);
    case FieldKind::kFacet:
      return std::unexpected(WendrixError::invalid_argument(
          "facet ranges are answered from the term dictionary, not from fast fields"));
    default:
      break;
  }
  B64 lower = KV_TRY(wendrix_common::map_bound_res(bounds_.lower_bound, term_u64_value));
  B64 upper = KV_TRY(wendrix_common::map_bound_res(bounds_.upper_bound, term_u64_value));
  // term_u64_value returns raw codes, in which the two zeros differ. Other fields must skip this
  // step, because there the same codes are ordinary values: in a U64 field, kPlusZero is the
  // number 2^63.
  if (field_type.kind() == FieldKind::kF64) {
    lower = merge_zeros(lower, true);
    upper = merge_zeros(upper, false);
  }
  static constexpr ColumnType kNumeric[] = {ColumnType::kU64, ColumnType::kI64, ColumnType::kF64,
                                            ColumnType::kDateTime};
  auto column = KV_TRY(reader.fast_fields().u64_lenient_for_type(kNumeric, path));
  if (!column) return empty_scorer();
  return search_on_u64_ff(std::move(column->first), boost, {lower, upper});
}

Result<Explanation> FastFieldRangeWeight::explain(const index::SegmentReader& reader,
                                                  DocId doc) const {
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  // seek stops on doc only if doc is in the range; otherwise it comes to rest on another position
  // and the document has no match to explain.
  if (s->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("Const", s->score());
}

}  // namespace wendrix::query
