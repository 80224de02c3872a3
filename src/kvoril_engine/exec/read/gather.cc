/*
 * Turns a table read into an access plan and then carries it out. Planning gathers the filter's
 * constraints per column, probes which value kinds the stored keys really hold, and builds sorted
 * key targets that may be wider than the filter but leave it to settle the rest. Paths are tried
 * from the cheapest, a single key, down to a full scan, and a path that cannot be used falls
 * through to the next. Execution walks the targets, filters the decoded rows and pushes them into
 * a sink, returning whether they already stand in the requested order. With an open transaction,
 * the stored rows are first merged with its buffered writes, and ordering and limits are left to
 * the caller.
 */
#include "kvoril_engine/exec/read/gather.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/eval/eval_text.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/plan/geo_plan.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/plan/screen.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/key.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_storage::engine::ByteView;
using kvoril_storage::engine::KeyTagSummary;
using kvoril_types::value::ValueType;
using Tag = std::uint8_t;

// These must equal the numbers of ValueType, as eq_match and bound_in_kind cast a value's type to
// a Tag and compare it with them. Their order is also the order of kinds within a key column.
constexpr Tag kBool = 0x01, kInt = 0x02, kFloat = 0x03, kDecimal = 0x04, kString = 0x05,
              kTimestamp = 0x08, kArray = 0x09, kDocument = 0x0A;
constexpr Tag kArrayKey = 0x09;  // the tag that opens every primary key

// Kind probes one plan may make before it gives up on the key paths.
constexpr std::size_t kProbeBudget = 2048;

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes with_tag(const Bytes& prefix, Tag tag) {
  Bytes out = prefix;
  out.push_back(tag);
  return out;
}

ByteView view(const Bytes& b) { return ByteView(b.data(), b.size()); }

std::optional<ByteView> opt_view(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return view(*b);
}

// Which kinds (key tags) the key element right after `prefix` takes in stored keys.
class Prober {
 public:
  explicit Prober(const Engine& engine) : engine_(engine) {}

  // Nothing when the probe budget ran out.
  GResult<std::optional<std::vector<Tag>>> kinds(const Bytes& prefix, Tag from = kBool) {
    // Tags come out in ascending order. With the default start of kBool the tag 0x00 is not
    // reported, so a caller that cares about NULL has to pass 0x00 itself.
    std::vector<Tag> out;
    if (prefix.size() == KeyTagSummary::kOffset && prefix[0] == kArrayKey) {
      // The engine's summary of first-element tags costs no read. It may name kinds no live key
      // has (deleted ones, say): their targets find nothing, and every test of a single kind or
      // of a kind's absence still holds for the stored keys.
      const KeyTagSummary::Bits tags = engine_.key_tags();
      for (unsigned tag = from; tag <= kDocument; ++tag) {
        if (KeyTagSummary::has(tags, static_cast<Tag>(tag))) out.push_back(static_cast<Tag>(tag));
      }
      return std::optional<std::vector<Tag>>(std::move(out));
    }
    // One past the last tag, so the probes stay below this prefix and never run on into the keys
    // of the next one.
    const Bytes hi = with_tag(prefix, static_cast<Tag>(kDocument + 1));
    // Each probe finds the next kind present, so a column of one kind costs two.
    for (Tag tag = from; tag <= kDocument;) {
      // The count runs over the whole life of the prober, not per prefix: 2048 probes are made and
      // the next attempt gives up. Callers must take the empty result as "unknown", not as "no
      // kinds".
      if (++used_ > kProbeBudget) return std::optional<std::vector<Tag>>();
      Bytes lo = with_tag(prefix, tag);
      auto iter = engine_.scan_range_iter(view(lo), view(hi));
      auto item = iter.next();
      if (!item) break;
      if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
      const Bytes& key = (*item)->key;
      // A key that ends where the prefix does has no next element and so no tag to read.
      if (key.size() <= prefix.size()) break;
      const Tag found = key[prefix.size()];
      out.push_back(found);
      // Jumping past the found tag skips all other keys of that kind. With Ints and Strings
      // stored, the probes start at 0x01, 0x03 and 0x06: the first finds 0x02, the second 0x05,
      // the third nothing.
      tag = static_cast<Tag>(found + 1);
    }
    return std::optional<std::vector<Tag>>(std::move(out));
  }

 private:
  const Engine& engine_;
  // Probes spent so far, shared by all calls on this prober.
  std::size_t used_ = 0;
};

// Timestamps count as numbers here, which is why an Int constant is also looked up among Timestamp
// keys.
bool is_numeric(const Value& v) {
  return v.get_int() || v.get_timestamp() || v.get_float() || v.get_decimal();
}

// A numeric value as the nearest double; NaN for a non-number.
double approx(const Value& v) {
  // Integers beyond 2^53 may lose their last digits here, so callers that need them exact read the
  // integer itself first.
  if (const auto* i = v.get_int()) return static_cast<double>(*i);
  if (const auto* t = v.get_timestamp()) return static_cast<double>(*t);
  if (const auto* f = v.get_float()) return *f;
  if (const auto* d = v.get_decimal()) {
    // The value is mantissa / 10^scale: mantissa 1234 with scale 2 gives 12.34. The division is
    // done in long double to keep more digits until the last rounding.
    return static_cast<double>(static_cast<long double>(d->mantissa) /
                               std::pow(10.0L, static_cast<long double>(d->scale)));
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// A pair that has no ordering counts as unequal, so a candidate key built from it is dropped.
bool equal_by_filter(const Value& a, const Value& b) {
  auto o = eval::compare(a, b);
  return o && *o == 0;
}

Value of_integer_kind(Tag tag, std::int64_t i) {
  return tag == kTimestamp ? Value::from_timestamp(i) : Value::from_int(i);
}

// The integer a number stands for, if it has one: 3.0 gives 3, while 2.5, NaN and the infinities
// give nothing. Int and Timestamp skip the detour through a double, which would round large ones.
std::optional<std::int64_t> exact_integer(const Value& v) {
  if (const auto* i = v.get_int()) return *i;
  if (const auto* t = v.get_timestamp()) return *t;
  const double x = approx(v);
  // The limits lie just inside the 64-bit range of about 9.22e18. Converting a double outside that
  // range to an integer is undefined behaviour, so the test has to come before the cast.
  if (!std::isfinite(x) || x != std::trunc(x) || x < -9.2e18 || x > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

// Element-key ranges of the key element, relative to its prefix.
struct ElemRange {
  // The lower end is included and the upper end is not, as in the scans these ranges feed.
  Bytes lower;
  Bytes upper;
};

// For kInt this is from 02 up to but without 03, which takes in every element that opens with the
// Int tag.
ElemRange whole_kind(Tag tag) { return {Bytes{tag}, Bytes{static_cast<Tag>(tag + 1)}}; }

// Also used for Decimal ranges, which are laid out as the Decimal tag followed by the bytes of a
// float.
Bytes float_elem(Tag tag, double x) {
  Bytes out{tag};
  kvoril_types::value::encode_f64(out, x);
  return out;
}

// Moves a rounded bound outwards by a billionth of its size: 1000 becomes 999.999999 here and
// 1000.000001 in widen_up. The floor of 1e-300 makes the step real at zero too.
double widen_down(double x) { return x - std::max(std::fabs(x) * 1e-9, 1e-300); }
double widen_up(double x) { return x + std::max(std::fabs(x) * 1e-9, 1e-300); }

// What a key element of kind `tag` equal (by the filter's comparison) to `c` can be: exact
// element keys, or ranges that hold every such element.
struct EqMatch {
  // Exact elements can be followed by the next key column, so they become prefixes in extend_eq.
  std::vector<Bytes> elems;
  // A range cannot be extended by a further column, so it ends the key there and the filter
  // decides on the rows within.
  std::vector<ElemRange> ranges;
};

// Chosen by the pair of constant kind and stored kind; an empty result means no key of that kind
// is looked up. The constant Int 5 gives one exact element each for Int, Timestamp and Float, a
// narrow range for Decimal, and nothing for String.
EqMatch eq_match(const Value& c, Tag tag) {
  EqMatch m;
  // The candidate went through conversions that may have rounded it, so it is kept only if the
  // filter's own comparison still calls it equal to the constant.
  auto exact = [&](Value v) {
    if (equal_by_filter(v, c)) m.elems.push_back(v.encode_key());
  };
  const Tag ctag = static_cast<Tag>(c.type());
  // An Array constant does not take this branch: it falls to the end of the function and is looked
  // up by its own encoded key.
  if (tag == kArray && ctag != kArray) {
    m.ranges.push_back(whole_kind(kArray));  // arrays match by containment
    return m;
  }
  if (is_numeric(c)) {
    if (tag == kInt || tag == kTimestamp) {
      // A constant with a fraction, such as 2.5, equals no integer and adds nothing for these two
      // kinds.
      if (auto i = exact_integer(c)) exact(of_integer_kind(tag, *i));
    } else if (tag == kFloat && c.get_decimal() != nullptr) {
      // A wide mantissa is rounded on its way to a float: read the floats around it.
      const double x = approx(c);
      if (std::isfinite(x)) {
        // Taking the prefix bound of the upper element keeps keys that continue after it inside
        // the range. The dereference holds because the element opens with a small tag byte, so
        // there is a key above it.
        m.ranges.push_back({float_elem(kFloat, widen_down(x)),
                            *prefix_upper_bound(float_elem(kFloat, widen_up(x)))});
      }
    } else if (tag == kFloat) {
      const double x = approx(c);
      if (!std::isnan(x)) {
        exact(Value::from_float(x));
        // Zero has two float forms, 0.0 and -0.0, that compare equal but differ in their bits.
        // Both are looked up; should they encode alike, extend_eq drops the second.
        if (x == 0) exact(Value::from_float(-x));
      }
    } else if (tag == kDecimal) {
      const double x = approx(c);
      if (std::isfinite(x)) {
        m.ranges.push_back({float_elem(kDecimal, widen_down(x)),
                            *prefix_upper_bound(float_elem(kDecimal, widen_up(x)))});
      }
    } else if (tag == kString && ctag == kTimestamp) {
      m.ranges.push_back(whole_kind(kString));  // many texts name one instant
    }
    return m;
  }
  if (ctag == kString && tag == kTimestamp) {
    // A text that does not parse as an instant leaves the match empty, so Timestamp keys are not
    // read for it.
    if (auto ms = eval::parse_iso8601_ms(eval::trim_unicode_ws(c.as_string()))) {
      exact(Value::from_timestamp(*ms));
    }
    return m;
  }
  // What is left compares only within its own kind, so the encoded constant is the one element to
  // look for.
  if (ctag == tag) m.elems.push_back(c.encode_key());
  return m;
}

// One side of a range bound within one kind.
enum class Side : std::uint8_t { kOpen, kKey, kImpossible };
// kOpen leaves the edge of the kind as it is, kKey moves it to elem, and kImpossible makes
// kind_range drop the kind altogether. Only kKey fills elem.
struct Bound {
  Side side = Side::kOpen;
  Bytes elem;
};

// Translates a numeric bound into the key form of the stored kind. Where rounding is involved the
// result errs outwards: extra rows are removed by the filter later, whereas a row left out of the
// range would be lost.
Bound numeric_bound(const Value& b, Tag tag, bool is_lower) {
  const double x = approx(b);
  if (std::isnan(x)) return {Side::kImpossible, {}};
  if (std::isinf(x)) {
    // Minus infinity as a lower bound, or plus infinity as an upper one, cuts nothing off, so the
    // kind keeps its own edge.
    return (x < 0) == is_lower ? Bound{Side::kOpen, {}} : Bound{Side::kImpossible, {}};
  }
  if (tag == kInt || tag == kTimestamp) {
    // Int and Timestamp bounds are used as they are, ahead of the double-based steps below, since
    // a value such as 2^53 + 1 would not survive the conversion.
    if (const auto* i = b.get_int(); i != nullptr)
      return {Side::kKey, of_integer_kind(tag, *i).encode_key()};
    if (const auto* t = b.get_timestamp(); t != nullptr) {
      return {Side::kKey, of_integer_kind(tag, *t).encode_key()};
    }
    if (x < -9.2e18) return is_lower ? Bound{Side::kOpen, {}} : Bound{Side::kImpossible, {}};
    if (x > 9.2e18) return is_lower ? Bound{Side::kImpossible, {}} : Bound{Side::kOpen, {}};
    // A Float bound is exact; a Decimal one is approximated, so step one further out.
    double r = is_lower ? std::ceil(x) : std::floor(x);
    // A Float bound of 2.5 becomes 3 as a lower and 2 as an upper bound. The same Decimal becomes
    // 2 and 3, one wider on each side, in case the approximation crossed an integer.
    if (b.get_decimal()) r += is_lower ? -1 : 1;
    return {Side::kKey, of_integer_kind(tag, static_cast<std::int64_t>(r)).encode_key()};
  }
  if (tag == kFloat) {
    // An Int bound beyond 2^53 or a Decimal one is rounded: step past the rounding.
    const double r = b.get_decimal() ? (is_lower ? widen_down(x) : widen_up(x))
                                     : std::nextafter(x, is_lower ? -INFINITY : INFINITY);
    return {Side::kKey, float_elem(kFloat, r)};
  }
  if (tag == kDecimal)
    return {Side::kKey, float_elem(kDecimal, is_lower ? widen_down(x) : widen_up(x))};
  // Texts do not sort in the order of the instants they name, so an instant cannot narrow the
  // String range; the filter compares each text.
  if (tag == kString && b.get_timestamp()) return {Side::kOpen, {}};
  return {Side::kImpossible, {}};
}

// Numbers are handled first, since they compare across kinds. Of the others, a String can also
// bound Timestamps, and the rest bound only their own kind.
Bound bound_in_kind(const Value& b, Tag tag, bool is_lower) {
  const Tag btag = static_cast<Tag>(b.type());
  if (is_numeric(b)) return numeric_bound(b, tag, is_lower);
  if (btag == kString && tag == kTimestamp) {
    auto ms = eval::parse_iso8601_ms(eval::trim_unicode_ws(b.as_string()));
    // A text that names no instant has no place among the Timestamps, so that kind is left out of
    // the read.
    if (!ms) return {Side::kImpossible, {}};
    return {Side::kKey, Value::from_timestamp(*ms).encode_key()};
  }
  // An array or document key is followed by the next key element with no terminator of its
  // own (the end marker 00 is also the key of NULL), so keys of composite values do not sort as
  // the values: [] then a row key sorts above [NULL, 'b']. Their range is the whole kind.
  if (btag == tag && (tag == kArray || tag == kDocument)) return {Side::kOpen, {}};
  if (btag == tag) return {Side::kKey, b.encode_key()};
  return {Side::kImpossible, {}};
}

// The element range of kind `tag` holding every value within the constraint's bounds.
std::optional<ElemRange> kind_range(const ColConstraint& cc, Tag tag) {
  // Starts from the whole kind and moves in the side for which there is a bound; with no bounds at
  // all the result is the whole kind.
  ElemRange r = whole_kind(tag);
  if (cc.lower) {
    Bound b = bound_in_kind(*cc.lower, tag, true);
    if (b.side == Side::kImpossible) return std::nullopt;
    if (b.side == Side::kKey) r.lower = std::move(b.elem);
  }
  if (cc.upper) {
    Bound b = bound_in_kind(*cc.upper, tag, false);
    if (b.side == Side::kImpossible) return std::nullopt;
    // The upper end must lie past every key whose element equals the bound, whatever columns
    // follow it. For an upper bound of 5, stopping at the encoded 5 would lose the row with 5
    // itself. A strict comparison is left to the filter.
    if (b.side == Side::kKey) r.upper = *prefix_upper_bound(std::move(b.elem));
  }
  // Contradictory bounds, such as at least 10 and at most 5, cross over here and give no range.
  if (!(r.lower < r.upper)) return std::nullopt;
  return r;
}

// Sorts the targets and drops or merges those that overlap.
std::vector<KeyTarget> normalize(std::vector<KeyTarget> targets) {
  // Reads deliver rows target by target, so overlapping targets would give a row twice. Sorting by
  // lower key first means each target need only be compared with the last one kept, and leaves the
  // list in key order.
  std::sort(targets.begin(), targets.end(),
            [](const KeyTarget& a, const KeyTarget& b) { return a.lower < b.lower; });
  std::vector<KeyTarget> out;
  for (auto& t : targets) {
    if (!out.empty() && !out.back().point) {
      KeyTarget& last = out.back();
      // A range without an upper end swallows whatever follows it. A target that starts exactly at
      // the end of the last range does not overlap, as that end is excluded.
      if (!last.upper || t.lower < *last.upper) {
        // The kept range grows if the new one reaches further: b to m followed by f to t becomes b
        // to t. A point inside the range is just dropped, as the range already reads its key.
        if (!t.point && last.upper && (!t.upper || *last.upper < *t.upper)) last.upper = t.upper;
        continue;
      }
    }
    // The same point can arise more than once; one read is enough.
    if (!out.empty() && out.back().point && t.point && out.back().lower == t.lower) continue;
    // The order of a point and a range with the same lower key is open after the sort. If the
    // point came first, it gives way to the range that includes it.
    if (!out.empty() && out.back().point && !t.point && t.lower <= out.back().lower) {
      out.pop_back();
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Pins the next key column of every prefix to one of `values`, in every stored kind.
GResult<bool> extend_eq(Prober& prober, const std::vector<Bytes>& prefixes,
                        const std::vector<Value>& values, std::vector<Bytes>& next,
                        std::vector<KeyTarget>& ranges) {
  // Shared by all prefixes, kinds and values, so a key reached in two ways is passed on once.
  std::set<Bytes> seen;
  for (const Bytes& p : prefixes) {
    auto kinds = KV_TRY(prober.kinds(p));
    // The probe budget is gone. The output lists may be half filled by now, so callers must throw
    // them away when this returns false.
    if (!kinds) return false;
    for (Tag tag : *kinds) {
      for (const Value& v : values) {
        EqMatch m = eq_match(v, tag);
        for (const Bytes& e : m.elems) {
          Bytes k = concat(p, e);
          if (seen.insert(k).second) next.push_back(std::move(k));
        }
        for (const ElemRange& r : m.ranges) {
          // The range covers everything below the prefix, whatever the later key columns hold.
          // Those columns are no longer pinned, so its rows must pass the filter.
          ranges.push_back({concat(p, r.lower), concat(p, r.upper), false});
        }
      }
    }
  }
  return true;
}

// Each key column's one value when the filter pins every key column to one non-NULL value (the
// rule of pk_point_key), from constraints the caller has already gathered; the key itself is
// not built, as the plan builds one per stored kind.
std::optional<std::vector<std::vector<Value>>> point_lists(const std::vector<std::string>& pk,
                                                           const ConstraintList& list) {
  if (pk.empty()) return std::nullopt;
  std::vector<std::vector<Value>> lists;
  lists.reserve(pk.size());
  for (const auto& col : pk) {
    const ColConstraint* cc = find_constraint(list, col);
    // A bound beside the equality, a missing constraint or a NULL on any column rules the shape
    // out, and the caller goes on to other paths.
    if (cc == nullptr || cc->lower || cc->upper || !cc->eq || cc->eq->is_null()) {
      return std::nullopt;
    }
    lists.push_back({*cc->eq});
  }
  return lists;
}

// Point targets for candidate values per key column; nothing when probing gave up.
GResult<std::optional<std::vector<KeyTarget>>> point_targets(
    Prober& prober, const std::vector<std::vector<Value>>& lists) {
  // A stored key is an array of its column values, so it opens with the array tag, followed by one
  // element per key column.
  std::vector<Bytes> prefixes{Bytes{kArrayKey}};
  std::vector<KeyTarget> targets;
  for (const auto& values : lists) {
    std::vector<Bytes> next;
    if (!KV_TRY(extend_eq(prober, prefixes, values, next, targets))) {
      return std::optional<std::vector<KeyTarget>>();
    }
    // If no stored kind can match a column, this is empty and the later columns add nothing.
    // Ranges found for earlier columns still stay in the targets.
    prefixes = std::move(next);
  }
  for (Bytes& p : prefixes) {
    // 0x00 closes the key array. For a single Int column the full key is 09, the Int element, 00;
    // without the closing byte the lookup would not hit a stored key.
    p.push_back(0x00);
    targets.push_back({std::move(p), std::nullopt, true});
  }
  // A point may lie inside a range collected on the way, so the two lists are merged before use.
  return std::optional<std::vector<KeyTarget>>(normalize(std::move(targets)));
}

// Range targets: the leading columns pinned, then the bound column's range in each kind.
GResult<std::optional<std::vector<KeyTarget>>> range_targets(
    Prober& prober, const std::vector<std::vector<Value>>& pinned, const ColConstraint* bound) {
  std::vector<Bytes> prefixes{Bytes{kArrayKey}};
  std::vector<KeyTarget> targets;
  for (const auto& values : pinned) {
    std::vector<Bytes> next;
    if (!KV_TRY(extend_eq(prober, prefixes, values, next, targets))) {
      return std::optional<std::vector<KeyTarget>>();
    }
    prefixes = std::move(next);
  }
  for (const Bytes& p : prefixes) {
    if (bound == nullptr) {
      // With no bound on the next column, the target is everything that starts with the pinned
      // values.
      targets.push_back({p, prefix_upper_bound(p), false});
      continue;
    }
    auto kinds = KV_TRY(prober.kinds(p));
    if (!kinds) return std::optional<std::vector<KeyTarget>>();
    for (Tag tag : *kinds) {
      // A kind that the bounds exclude adds no target. The others each get a range of their own,
      // since kinds sort apart within the column.
      if (auto r = kind_range(*bound, tag)) {
        targets.push_back({concat(p, r->lower), concat(p, r->upper), false});
      }
    }
  }
  return std::optional<std::vector<KeyTarget>>(normalize(std::move(targets)));
}

// Both pointers borrow from the database's own maps and are good only while the table's entries
// there stay in place.
struct TableParts {
  const std::vector<std::string>* pk = nullptr;
  const Engine* engine = nullptr;
};

// The table must have both a definition and an engine; lacking either is reported as the table not
// being found.
GResult<TableParts> table_parts(const Database& db, std::string_view table) {
  auto def = db.catalog().tables.find(std::string(table));
  if (def == db.catalog().tables.end()) {
    return std::unexpected(EngineError::table_not_found(std::string(table)));
  }
  auto engine = db.table_engines().find(std::string(table));
  if (engine == db.table_engines().end()) {
    return std::unexpected(EngineError::table_not_found(std::string(table)));
  }
  return TableParts{&def->second.primary_key, engine->second.get()};
}

// Decode, filter, resolve and emit one stored row.
GResult<void> deliver(const Database& db, std::string_view table, Bytes key, ByteView bytes,
                      const Expr* filter, const Projection* projection, RowSink& sink,
                      std::uint64_t size) {
  // The row is decoded under the projection before the filter runs. A row that fails the filter is
  // not an error: the function returns success with nothing emitted.
  Document doc = KV_TRY(decode_row(bytes, projection));
  if (!KV_TRY(filter_and_resolve(db, table, key, doc, filter, false, projection))) return {};
  return sink.emit(std::move(key), std::move(doc), size);
}

GResult<void> read_point(const Database& db, std::string_view table, const Engine& engine,
                         const Bytes& key, const Expr* filter, const Projection* projection,
                         RowSink& sink, bool metered) {
  // An unmetered read skips the tick and also hands the sink a size of 0. gather_rows_along asks
  // for that on the single-key path.
  if (metered) KV_TRY(scan_meter::tick(1));
  auto got = engine.get(view(key));
  if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
  // No row under this key is a normal outcome, as targets are built from the filter and not from
  // keys known to exist.
  if (!*got) return {};
  const std::uint64_t size = metered ? (*got)->size() : 0;
  return deliver(db, table, key, view(**got), filter, projection, sink, size);
}

GResult<void> read_range(const Database& db, std::string_view table, const Engine& engine,
                         const KeyTarget& t, const Expr* filter, const Projection* projection,
                         bool exact, std::optional<std::uint64_t> limit, RowSink& sink) {
  auto iter = engine.scan_range_iter(view(t.lower), opt_view(t.upper));
  StreamOptions opts;
  // Exact states that each row of the range matches. That holds trivially when there is no filter.
  opts.exact = exact || filter == nullptr;
  // An undecodable row fails every path alike.
  opts.lenient = false;
  opts.limit = limit;
  return scan_filtered_stream(db, table, iter, filter, projection, opts, sink);
}

// Counts what the sink has received over all targets, so one limit can span several ranges.
bool limit_reached(const std::optional<std::uint64_t>& limit, const RowSink& sink) {
  return limit && sink.emitted() >= *limit;
}

// The ORDER BY of one column: NULL last ascending and first descending; compare, else
// total_cmp; ties in ascending key order.
struct TopKEntry {
  // A copy of the ordering column's value, kept apart from the document so that sorting need not
  // look the path up again.
  Value sort;
  Bytes key;
  Document doc;
};

bool topk_before(const TopKEntry& a, const TopKEntry& b, bool descending) {
  const bool an = a.sort.is_null(), bn = b.sort.is_null();
  // Exactly one of the two is NULL. Ascending, a comes first if b is the NULL; descending, a comes
  // first if a is.
  if (an != bn) return descending ? an : bn;
  if (!an) {
    auto o = eval::compare(a.sort, b.sort);
    std::weak_ordering ord = o ? *o : std::weak_ordering(a.sort.total_cmp(b.sort));
    if (ord != 0) return descending ? ord > 0 : ord < 0;
  }
  // Key order breaks ties in both directions; descending does not reverse it.
  return a.key < b.key;
}

GResult<bool> read_top_k(const Database& db, std::string_view table, const Engine& engine,
                         const Expr* filter, const Projection* projection,
                         const OrderRequest& order, std::uint64_t n, RowSink& sink) {
  // Scans the whole table but holds on to little more than the first n rows, as long as cutting
  // early is allowed. With it off, every matching row is kept until the end.
  std::optional<FilterScreen> screen = FilterScreen::make(filter, projection == nullptr);
  std::vector<TopKEntry> buf;
  std::uint64_t twice;
  if (__builtin_mul_overflow(n, 2, &twice)) twice = std::numeric_limits<std::uint64_t>::max();
  // Sorting waits until the buffer holds about twice what is kept, so that one sort discards about
  // n rows. For n = 10 the buffer is cut at 20; for n = 1 at 2. The overflow checks keep a huge n
  // from wrapping to a tiny buffer.
  const std::uint64_t cap = std::max(twice, n + 1 == 0 ? n : n + 1);
  auto trim = [&] {
    std::stable_sort(buf.begin(), buf.end(), [&](const TopKEntry& a, const TopKEntry& b) {
      return topk_before(a, b, order.descending);
    });
    if (buf.size() > n) buf.resize(n);
  };
  // Cutting the buffer early equals sorting everything only while the order is a total one:
  // values of one kind, or numbers without NaN. Mixed kinds (texts that name instants among
  // numbers, say) are kept whole and sorted once, as the full sort would.
  std::optional<ValueType> kind;
  bool numbers_only = true;
  bool can_trim = true;
  auto note_kind = [&](const Value& v) {
    // NULLs have a fixed place at one end in topk_before, so they do not make the kinds mixed.
    if (v.is_null()) return;
    const bool number = is_numeric(v) && !(v.get_float() && std::isnan(*v.get_float()));
    numbers_only = numbers_only && number;
    if (!kind) kind = v.type();
    // Ints with Floats or Decimals may still be cut early, as numbers_only holds. An Int followed
    // by a String switches cutting off, and it stays off for the second pass.
    if (*kind != v.type() && !numbers_only) can_trim = false;
  };
  bool trimmed = false;
  // The second pass runs only when rows were already cut before the mix was seen. With can_trim
  // now false it cuts nothing until the end.
  for (int pass = 0; pass < 2; ++pass) {
    auto iter = engine.scan_range_iter(std::nullopt, std::nullopt);
    while (auto item = iter.next()) {
      if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
      auto& entry = **item;
      KV_TRY(scan_meter::tick(1));
      const auto bytes = entry.value.as_bytes();
      bool settled = filter == nullptr;
      if (screen) {
        const Verdict v = KV_TRY(screen->screen(bytes));
        // The screen works on the stored bytes, so a rejected row is never decoded. Accept marks
        // the filter as settled; any other verdict leaves it to be tested on the document.
        if (v == Verdict::Reject) continue;
        settled = v == Verdict::Accept;
      }
      Document doc = KV_TRY(decode_row(bytes, projection));
      // The sort column may be one of the out-of-line values.
      if (!KV_TRY(filter_and_resolve(db, table, entry.key, doc, filter, settled, projection)))
        continue;
      const Value* sv = doc.get_path(order.column);
      // Braced initialisers are evaluated left to right, so the sort value is copied out before
      // the document that sv points into is moved. A row without the column gets a default Value.
      buf.push_back({sv != nullptr ? *sv : Value(), std::move(entry.key), std::move(doc)});
      // Must come before the size check below: a new kind has to switch cutting off before this
      // row takes part in a cut.
      note_kind(buf.back().sort);
      if (can_trim && buf.size() >= cap) {
        trim();
        trimmed = true;
      }
    }
    // Rows cut before the kinds turned out mixed may belong to the first n: read again whole.
    if (can_trim || !trimmed) break;
    buf.clear();
    trimmed = false;
  }
  // Needed in either case: the buffer is unsorted since the last cut, and an uncut one still holds
  // more than n rows if there are more.
  trim();
  for (auto& e : buf) {
    KV_TRY(sink.emit(std::move(e.key), std::move(e.doc), 0));
  }
  // The rows went out in the requested order, so the caller has nothing left to sort.
  return true;
}

GResult<void> read_walk_desc(const Database& db, std::string_view table, const Engine& engine,
                             const KeyTarget& range, std::size_t page_size, const Expr* filter,
                             const Projection* projection, std::uint64_t limit, RowSink& sink) {
  // Walks pages of keys downwards from the range's upper end and fetches each row by key.
  std::optional<Bytes> before = range.upper;
  for (;;) {
    auto page = engine.scan_stamps_page_desc(opt_view(before), page_size);
    if (!page) return std::unexpected(EngineError::storage(std::move(page.error())));
    if (page->empty()) return {};
    for (const auto& e : *page) {
      // Keys only get smaller from here on, so the first one below the range ends the whole walk.
      if (e.key < range.lower) return {};
      KV_TRY(scan_meter::tick(1));
      // Entries of deleted rows are listed as well. They cost a tick but give no row.
      if (!e.live) continue;
      auto got = engine.get(view(e.key));
      if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
      if (!*got) continue;
      KV_TRY(deliver(db, table, e.key, view(**got), filter, projection, sink, (*got)->size()));
      // The limit counts rows that passed the filter, so many more keys than the limit may be
      // visited.
      if (sink.emitted() >= limit) return {};
    }
    // The last entry is the smallest key of the page, and the next page starts below it. Without
    // this step the same page would come back each time.
    before = page->back().key;
  }
}

GResult<void> read_geo(const Database& db, std::string_view table, const Engine& engine,
                       const Engine& index, const AccessPlan& plan, const Expr* filter,
                       const Projection* projection, RowSink& sink) {
  // A row can turn up under more than one index entry or target; its primary key is remembered so
  // that it is read once.
  std::set<Bytes> seen;
  std::vector<Row> kept;
  for (const KeyTarget& t : plan.targets) {
    auto iter = index.scan_range_iter(view(t.lower), opt_view(t.upper));
    while (auto item = iter.next()) {
      if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
      KV_TRY(scan_meter::tick(1));
      // The value of an index entry is the primary key of the row it points to.
      Bytes pk = std::move((*item)->value).into_vec();
      if (!seen.insert(pk).second) continue;
      auto got = engine.get(view(pk));
      if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
      // An index entry whose row is not there is skipped and not treated as an error.
      if (!*got) continue;
      Document doc = KV_TRY(decode_row(view(**got), projection));
      if (!KV_TRY(filter_and_resolve(db, table, pk, doc, filter, false, projection))) continue;
      // Matching rows are held back for sorting, so their size is charged as they are kept, and
      // the emit below passes 0.
      KV_TRY(scan_meter::charge_bytes((*got)->size()));
      kept.emplace_back(std::move(pk), std::move(doc));
    }
  }
  // In key order, as a scan gives them, so that ties in a later sort do not follow the cells.
  std::sort(kept.begin(), kept.end(), [](const Row& a, const Row& b) { return a.first < b.first; });
  for (auto& [k, d] : kept) {
    KV_TRY(sink.emit(std::move(k), std::move(d), 0));
  }
  return {};
}

GResult<void> read_index(const Database& db, std::string_view table, const Engine& engine,
                         const Engine& index, const AccessPlan& plan, const Expr* filter,
                         const std::optional<OrderRequest>& order,
                         std::optional<std::uint64_t> limit, const Projection* projection,
                         RowSink& sink) {
  std::optional<FilterScreen> screen = FilterScreen::make(filter, projection == nullptr);
  const bool in_index_order = order && plan.index_ordered;
  // Stopping early is right only if no order is asked for or the index already gives it. Otherwise
  // a row read later could still belong to the first ones.
  const bool may_stop = limit && (!order || plan.index_ordered);
  // With further sort keys, the caller still has to order rows that tie on the first one. All ties
  // at the cut must therefore be delivered, not just enough rows to fill the limit.
  const bool track_ties = in_index_order && !order->sole_key;
  // The outer optional says whether the limit was reached; the inner one is empty when that row
  // had no value in the ordering column.
  std::optional<std::optional<Value>> tie;  // set once the limit is reached in tie mode
  // Reads, filters and emits the row of one key; false once the read may stop.
  auto take = [&](Bytes pk) -> GResult<bool> {
    auto got = engine.get(view(pk));
    if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
    if (!*got) return true;
    const ByteView bytes = view(**got);
    bool settled = filter == nullptr;
    if (screen) {
      const Verdict v = KV_TRY(screen->screen(bytes));
      if (v == Verdict::Reject) return true;
      settled = v == Verdict::Accept;
    }
    bool done = false;
    // A row the filter is done with, in a read without an order, can go out undecoded. If the sink
    // does not take the bytes, the row is decoded below as usual.
    if (settled && !order) done = KV_TRY(sink.try_emit_bytes(bytes));
    if (!done) {
      Document doc = KV_TRY(decode_row(bytes, projection));
      if (!KV_TRY(filter_and_resolve(db, table, pk, doc, filter, settled, projection))) return true;
      if (track_ties) {
        const Value* v = doc.get_path(order->column);
        std::optional<Value> value = v != nullptr ? std::optional(*v) : std::nullopt;
        if (tie) {
          // With a limit of 3, the third row sets the tie value. Rows after it go out while they
          // carry the same value, and the first with another value ends the read.
          if (*tie != value) return false;
        } else if (may_stop && sink.emitted() + 1 >= *limit) {
          tie = std::move(value);
        }
      }
      KV_TRY(sink.emit(std::move(pk), std::move(doc), bytes.size()));
    }
    // In tie mode the limit alone does not end the read; the change of value above does.
    return !(may_stop && !track_ties && sink.emitted() >= *limit);
  };
  std::set<Bytes> seen;  // an array indexed element by element names its row more than once
  for (const KeyTarget& t : plan.targets) {
    auto iter = index.scan_range_iter(view(t.lower), opt_view(t.upper));
    while (auto item = iter.next()) {
      if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
      KV_TRY(scan_meter::tick(1));
      Bytes pk = std::move((*item)->value).into_vec();
      // In index order the row is fetched at once. Otherwise this loop only collects keys, and all
      // targets are scanned before the first row is read.
      if (!seen.insert(pk).second || !in_index_order) continue;
      if (!KV_TRY(take(std::move(pk)))) return {};
    }
  }
  if (in_index_order) return {};
  // Rows not in the sort's order come in key order, as a scan gives them: a LIMIT without ORDER
  // BY keeps the same rows, and rows that tie in the caller's sort stay in key order.
  for (const Bytes& pk : seen) {
    // The elements of a set cannot be changed, so the key is copied into take, which moves it on.
    if (!KV_TRY(take(pk))) return {};
  }
  return {};
}

// Candidate values of each key column, as the key-set path enumerates them.
std::vector<std::vector<Value>> candidate_lists(const std::vector<std::string>& pk,
                                                const Expr& filter) {
  std::vector<std::vector<Value>> lists;
  for (const auto& col : pk) {
    std::optional<std::vector<Value>> best;
    pk_column_candidates::collect(filter, col, best);
    // A column without candidates gets an empty list, from which point_targets builds no point
    // keys.
    lists.push_back(best.value_or(std::vector<Value>{}));
  }
  return lists;
}

// The index read of a plan: its key ranges in every stored kind, and whether index order is the
// sort's order (one kind in the ordering column, no NULL or missing values, ties in key order).
GResult<bool> index_targets(const Database& db, const IndexPlan& ip, const ConstraintList& list,
                            const std::optional<OrderRequest>& order, AccessPlan& plan) {
  // Returning false means the index cannot serve the read. The plan is written only at the very
  // end, so after false it is as the caller passed it.
  auto def = db.catalog().indexes.find(ip.index_name);
  auto engine = db.index_engines().find(ip.index_name);
  if (def == db.catalog().indexes.end() || engine == db.index_engines().end()) return false;
  const std::vector<std::string> names = index_key_names(def->second.paths);
  std::vector<std::vector<Value>> pinned;
  // Counts the leading index columns pinned by an equality. Only an unbroken run helps: a column
  // after a gap is scattered over the whole index.
  std::size_t p = 0;
  for (; p < names.size(); ++p) {
    const ColConstraint* cc = find_constraint(list, names[p]);
    if (cc == nullptr || !cc->eq) break;
    if (def->second.paths[p].ends_with("[]")) {
      // Entries hold elements: an Array constant is looked up by its elements.
      pinned.push_back(multikey_probe_values(*cc->eq));
      // With no element to look up, there is no key range to read, so the index is given up.
      if (pinned.back().empty()) return false;
    } else {
      pinned.push_back({*cc->eq});
    }
  }
  const ColConstraint* bound = p < names.size() ? find_constraint(list, names[p]) : nullptr;
  // A constraint that has neither bound does not narrow the column.
  if (bound != nullptr && !bound->lower && !bound->upper) bound = nullptr;
  // Probes the index's own engine, as the kinds stored there are what its keys are sorted by.
  Prober prober(*engine->second);
  std::vector<KeyTarget> targets;
  if (p == 0 && bound == nullptr) {
    // Nothing narrows the read, so it takes the whole index: from 09 up to but without 0A, which
    // holds each key that opens with the array tag.
    targets.push_back({Bytes{kArrayKey}, Bytes{static_cast<Tag>(kArrayKey + 1)}, false});
  } else {
    auto got = KV_TRY(range_targets(prober, pinned, bound));
    if (!got) return false;
    targets = std::move(*got);
  }
  bool ordered = false;
  bool multikey = false;
  for (const auto& path : def->second.paths) multikey = multikey || path.ends_with("[]");
  // The ordering column must directly follow the pinned ones and be the last of the index. An
  // index on (a, b) serves a = 1 ordered by b ascending, but not the same order with a left open.
  if (order && ip.serves_order && !ip.descending && !order->descending && !multikey &&
      p + 1 == names.size() && names[p] == order->column) {
    // One prefix only: several would each restart the order.
    std::vector<Bytes> prefixes{Bytes{kArrayKey}};
    bool one = true;
    for (const auto& values : pinned) {
      std::vector<Bytes> next;
      std::vector<KeyTarget> ranges;
      // The prefixes are built again only to count them. A range means the pinned column is not
      // fixed to one exact element, so the column after it would not run in one order.
      if (!KV_TRY(extend_eq(prober, prefixes, values, next, ranges)) || !ranges.empty()) {
        one = false;
        break;
      }
      prefixes = std::move(next);
    }
    if (one && prefixes.size() == 1) {
      // Starts from 0x00 so that NULLs show up. They count as a kind here, and any such entry
      // denies the order.
      auto kinds = KV_TRY(prober.kinds(prefixes[0], 0x00));
      ordered = kinds && kinds->size() == 1 && (*kinds)[0] != 0x00 && (*kinds)[0] != kArray &&
                (*kinds)[0] != kFloat;
    }
  }
  plan.path = AccessPath::kIndex;
  plan.index_name = ip.index_name;
  plan.targets = std::move(targets);
  plan.index_ordered = ordered;
  return true;
}

}  // namespace

// The switch has no default, so a compiler can warn when a path is added without a name. The final
// return covers values outside the enumeration.
std::string_view access_path_name(AccessPath path) {
  switch (path) {
    case AccessPath::kPoint:
      return "point";
    case AccessPath::kKeySet:
      return "key set";
    case AccessPath::kWalk:
      return "key walk";
    case AccessPath::kWalkDesc:
      return "key walk descending";
    case AccessPath::kRange:
      return "key range";
    case AccessPath::kTopK:
      return "top-k scan";
    case AccessPath::kFullScan:
      return "full scan";
    case AccessPath::kGeo:
      return "geo index";
    case AccessPath::kIndex:
      return "index";
  }
  return "?";
}

// Four times the limit, kept between 64 and 4096, leaves room for deleted and filtered rows: 5
// gives 64, 100 gives 400, 2000 gives 4096. An n too large to multiply also gives 4096.
std::size_t desc_page_size(std::uint64_t n) {
  if (n < 16) return 64;
  std::uint64_t four;
  if (__builtin_mul_overflow(n, 4, &four) || four > 4096) return 4096;
  return static_cast<std::size_t>(four);
}

// One slot per thread, empty until plan_access first succeeds on that thread. The reference lets a
// caller clear it as well.
std::optional<AccessPath>& last_planned_path() {
  thread_local std::optional<AccessPath> path;
  return path;
}

namespace {

GResult<AccessPlan> choose_access(const Database& db, std::string_view table, const Expr* filter,
                                  const std::optional<OrderRequest>& order,
                                  std::optional<std::uint64_t> limit) {
  const TableParts parts = KV_TRY(table_parts(db, table));
  const std::vector<std::string>& pk = *parts.pk;
  // One prober for the whole choice, so the steps below share a single budget. Once it is spent,
  // only probes answered by the engine's summary still succeed.
  Prober prober(*parts.engine);
  AccessPlan plan;
  const ConstraintList list = column_constraints(filter);
  // Single key, then key set.
  if (auto lists = point_lists(pk, list)) {
    if (auto targets = KV_TRY(point_targets(prober, *lists))) {
      // One point, or no target at all, is a single-key read. With Ints and Timestamps both
      // stored, id = 5 gives two points and becomes a key set.
      const bool single = targets->empty() || (targets->size() == 1 && (*targets)[0].point);
      plan.path = single ? AccessPath::kPoint : AccessPath::kKeySet;
      plan.targets = std::move(*targets);
      return plan;
    }
  } else if (auto keys = pk_point_keys(pk, filter)) {
    plan.path = AccessPath::kKeySet;
    // The filter allows no key at all, so the plan stays without targets and reads nothing.
    if (keys->empty()) return plan;
    // The keys found above only show that the filter has this shape. The targets are built anew
    // from the candidate values, so that each stored kind is covered.
    if (auto targets = KV_TRY(point_targets(prober, candidate_lists(pk, *filter)))) {
      plan.targets = std::move(*targets);
      return plan;
    }
  }
  if (auto geo = plan_geo_scan(db, table, filter)) {
    plan.path = AccessPath::kGeo;
    plan.index_name = geo->index_name;
    for (auto& r : geo->ranges)
      plan.targets.push_back({std::move(r.lower), std::move(r.upper), false});
    return plan;
  }
  bool skip_range = false;
  // Key-ordered walk; key order is the sort's order only while the column holds one kind.
  if (order && order->sole_key && !pk.empty() && order->column == pk[0]) {
    auto kinds = KV_TRY(prober.kinds(Bytes{kArrayKey}));
    if (kinds && kinds->size() <= 1) {
      // The descending walk needs a limit for its page size and its end. Without one, the range
      // paths are skipped too, and an index or a scan is used.
      if (order->descending && !limit) {
        skip_range = true;
      } else {
        plan.path = order->descending ? AccessPath::kWalkDesc : AccessPath::kWalk;
        // With no kind found, the walk keeps an empty target list and yields no rows.
        if (!kinds->empty()) {
          const ColConstraint* cc = find_constraint(list, pk[0]);
          ColConstraint bounds;
          if (cc != nullptr) {
            // Only the bounds narrow the walk. Anything else in the filter is tested on each row,
            // as the walk is not marked exact.
            bounds.lower = cc->lower;
            bounds.upper = cc->upper;
          }
          if (auto r = kind_range(bounds, (*kinds)[0])) {
            plan.targets.push_back(
                {concat(Bytes{kArrayKey}, r->lower), concat(Bytes{kArrayKey}, r->upper), false});
          }
        }
        if (plan.path == AccessPath::kWalkDesc) plan.page_size = desc_page_size(*limit);
        return plan;
      }
    }
  }
  if (!skip_range && filter != nullptr) {
    if (auto exact = pk_prefix_scan_range_exact(pk, filter)) {
      // Instants compare with texts, and their keys lie outside the text range.
      auto kinds = KV_TRY(prober.kinds(Bytes{kArrayKey}));
      // An unknown result, from a spent budget, counts like a Timestamp being present: the
      // shortcut is taken only when its condition is proven.
      if (kinds && std::find(kinds->begin(), kinds->end(), kTimestamp) == kinds->end()) {
        plan.path = AccessPath::kRange;
        plan.exact = true;
        plan.targets.push_back({exact->lower, exact->upper, false});
        return plan;
      }
    }
    if (auto exact = pk_int_range_exact(pk, filter)) {
      // Every key in the range matches only while the column holds Ints alone: a Float or a
      // Decimal of the same magnitude sorts in a range of its own.
      auto kinds = KV_TRY(prober.kinds(Bytes{kArrayKey}));
      // An empty list of kinds passes as well, since there is then no key of another kind to miss.
      if (kinds && std::all_of(kinds->begin(), kinds->end(), [](Tag t) { return t == kInt; })) {
        plan.path = AccessPath::kRange;
        plan.exact = true;
        plan.targets.push_back({exact->lower, exact->upper, false});
        return plan;
      }
    }
    {
      // The range of the key paths, built per stored kind: a bound of another kind than the
      // column's would give an empty or inverted range of its own kind.
      std::vector<std::vector<Value>> pinned;
      std::size_t f = 0;
      for (; f < pk.size(); ++f) {
        const ColConstraint* cc = find_constraint(list, pk[f]);
        if (cc == nullptr || !cc->eq) break;
        pinned.push_back({*cc->eq});
      }
      const ColConstraint* next = f < pk.size() ? find_constraint(list, pk[f]) : nullptr;
      if (next != nullptr && !next->lower && !next->upper) next = nullptr;
      // At least one pinned column or a bound on the next one is needed, as the range would
      // otherwise be the whole table.
      if (f < pk.size() && (f >= 1 || next != nullptr)) {
        if (auto targets = KV_TRY(range_targets(prober, pinned, next))) {
          plan.path = AccessPath::kRange;
          plan.targets = std::move(*targets);
          return plan;
        }
      }
    }
  }
  std::optional<OrderPreference> pref;
  if (order) pref = OrderPreference{order->column, order->descending};
  if (auto ip = plan_index(db, table, filter, pref, limit.has_value())) {
    if (KV_TRY(index_targets(db, *ip, list, order, plan))) return plan;
  }
  // Keeping only the best n rows needs a limit and a single sort column. With more sort keys, a
  // cut on the first one could drop rows that the others would place earlier.
  plan.path = order && order->sole_key && limit ? AccessPath::kTopK : AccessPath::kFullScan;
  return plan;
}

}  // namespace

GResult<AccessPlan> plan_access(const Database& db, std::string_view table, const Expr* filter,
                                const std::optional<OrderRequest>& order,
                                std::optional<std::uint64_t> limit) {
  auto plan = choose_access(db, table, filter, order, limit);
  // Recorded only when planning succeeded; after an error the slot still shows the plan before.
  if (plan) last_planned_path() = plan->path;
  return plan;
}

GResult<std::optional<std::vector<KeyTarget>>> key_targets(const Database& db,
                                                           std::string_view table,
                                                           const Expr* filter) {
  using Targets = std::optional<std::vector<KeyTarget>>;
  if (filter == nullptr) return Targets();
  // Uses choose_access directly, so the thread's recorded path is left alone. No order or limit is
  // passed, as neither may decide which keys can match.
  AccessPlan plan = KV_TRY(choose_access(db, table, filter, std::nullopt, std::nullopt));
  switch (plan.path) {
    case AccessPath::kPoint:
    case AccessPath::kKeySet:
    case AccessPath::kRange:
      return Targets(std::move(plan.targets));
    default:
      // Geo and index targets are keys of the index and not of the table, and scans do not narrow
      // the keys. An empty optional says "no narrowing", unlike an empty list, which says that no
      // key can match.
      return Targets();
  }
}

GResult<bool> gather_rows_planned_sink(const Database& db, std::string_view table,
                                       const Expr* filter, const std::optional<OrderRequest>& order,
                                       std::optional<std::uint64_t> limit,
                                       const Projection* projection, RowSink& sink) {
  const AccessPlan plan = KV_TRY(plan_access(db, table, filter, order, limit));
  return gather_rows_along(db, table, plan, filter, order, limit, projection, sink);
}

// Returns true when the rows came out in the order asked for, false when the caller must still
// sort. The order and limit have to be those the plan was made with: two of the paths dereference
// them without a test.
GResult<bool> gather_rows_along(const Database& db, std::string_view table, const AccessPlan& plan,
                                const Expr* filter, const std::optional<OrderRequest>& order,
                                std::optional<std::uint64_t> limit, const Projection* projection,
                                RowSink& sink) {
  const TableParts parts = KV_TRY(table_parts(db, table));
  const Engine& engine = *parts.engine;
  switch (plan.path) {
    case AccessPath::kPoint:
      if (plan.targets.empty()) return true;
      KV_TRY(read_point(db, table, engine, plan.targets[0].lower, filter, projection, sink,
                        /*metered=*/false));
      return true;
    case AccessPath::kKeySet:
      for (const KeyTarget& t : plan.targets) {
        if (t.point) {
          KV_TRY(read_point(db, table, engine, t.lower, filter, projection, sink, true));
        } else {
          KV_TRY(read_range(db, table, engine, t, filter, projection, false, std::nullopt, sink));
        }
      }
      // Targets run in key order, which is enough without an ORDER BY but promises nothing about a
      // requested one.
      return !order;
    case AccessPath::kWalk:
      for (const KeyTarget& t : plan.targets) {
        KV_TRY(read_range(db, table, engine, t, filter, projection, false, limit, sink));
      }
      return true;
    case AccessPath::kWalkDesc:
      for (const KeyTarget& t : plan.targets) {
        KV_TRY(
            read_walk_desc(db, table, engine, t, plan.page_size, filter, projection, *limit, sink));
      }
      return true;
    case AccessPath::kRange: {
      // With an order, the caller sorts after the read, so a cut here could drop rows that belong
      // to the first ones.
      const std::optional<std::uint64_t> cut = order ? std::nullopt : limit;
      for (const KeyTarget& t : plan.targets) {
        KV_TRY(read_range(db, table, engine, t, filter, projection, plan.exact, cut, sink));
        if (limit_reached(cut, sink)) break;
      }
      return !order;
    }
    case AccessPath::kGeo:
    case AccessPath::kIndex: {
      auto index = db.index_engines().find(plan.index_name);
      if (index == db.index_engines().end()) {
        return std::unexpected(EngineError::index_not_found(plan.index_name));
      }
      if (plan.path == AccessPath::kGeo) {
        KV_TRY(read_geo(db, table, engine, *index->second, plan, filter, projection, sink));
        return false;
      }
      KV_TRY(read_index(db, table, engine, *index->second, plan, filter, order, limit, projection,
                        sink));
      // If there are more sort keys, the index has ordered only the first of them and the caller
      // still sorts.
      return plan.index_ordered && (!order || order->sole_key);
    }
    case AccessPath::kTopK:
      return read_top_k(db, table, engine, filter, projection, *order, *limit, sink);
    case AccessPath::kFullScan: {
      // An empty lower key and no upper one take in every key of the table.
      KeyTarget all{Bytes{}, std::nullopt, false};
      KV_TRY(read_range(db, table, engine, all, filter, projection, false,
                        order ? std::nullopt : limit, sink));
      return false;
    }
  }
  return false;
}

GResult<std::pair<std::vector<Row>, bool>> gather_rows_planned(
    const Database& db, std::string_view table, const Expr* filter,
    const std::optional<OrderRequest>& order, std::optional<std::uint64_t> limit,
    const Projection* projection) {
  std::vector<Row> rows;
  RowSink sink = RowSink::collecting(rows);
  const bool ordered =
      KV_TRY(gather_rows_planned_sink(db, table, filter, order, limit, projection, sink));
  // Index and geo reads deliver in their own order. Rows a caller still has to sort come in key
  // order, so that rows tying in the sort keep the order a full scan gives them.
  auto by_key = [](const Row& a, const Row& b) { return a.first < b.first; };
  // Most useful for reads that arrive in key order anyway: the linear check then saves the sort.
  if (!ordered && !std::is_sorted(rows.begin(), rows.end(), by_key)) {
    std::sort(rows.begin(), rows.end(), by_key);
  }
  return std::pair{std::move(rows), ordered};
}

// Merges the session's buffered writes over the stored rows. No limit is passed to the stored
// read, as buffered deletes could otherwise leave too few rows. The caller must make sure a
// transaction is open.
GResult<std::vector<Row>> gather_with_overlay(const Database& db, std::string_view table,
                                              const Expr* filter, const Projection* projection) {
  const TxnBuffer* txn = db.session_txn();
  if (txn == nullptr) throw base::ThreadStop("gather_with_overlay without a transaction");
  auto [stored, ordered] =
      KV_TRY(gather_rows_planned(db, table, filter, std::nullopt, std::nullopt, projection));
  std::map<Bytes, Document> rows;
  for (auto& [k, d] : stored) rows.insert_or_assign(std::move(k), std::move(d));
  // The buffer sorts by table and then by key, so an empty key finds this table's first entry and
  // the loop ends at the next table.
  for (auto it = txn->lower_bound(TxnKey{std::string(table), Bytes{}});
       it != txn->end() && it->first.first == table; ++it) {
    const Bytes& key = it->first.second;
    // An entry without a document is a delete and hides the stored row.
    if (!it->second) {
      rows.erase(key);
      continue;
    }
    if (filter != nullptr && !KV_TRY(eval::eval_predicate(*filter, *it->second))) {
      // The buffered version no longer matches, but the stored one may have. Without the erase,
      // the outdated row would stay in the result.
      rows.erase(key);
      continue;
    }
    // The buffered document replaces the stored one or adds a new row. It goes in whole, since the
    // projection was applied to stored rows only.
    rows.insert_or_assign(key, *it->second);
  }
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& [k, d] : rows) out.emplace_back(k, std::move(d));
  return out;
}

GResult<std::pair<std::vector<Row>, bool>> local_matching_rows_ordered(
    const Database& db, std::string_view table, const Expr* filter,
    const std::optional<OrderRequest>& order, std::optional<std::uint64_t> limit) {
  // Inside a transaction the order and the limit are not applied; the false in the result tells
  // the caller to sort, and the rows come in key order.
  if (db.session_txn() == nullptr) {
    return gather_rows_planned(db, table, filter, order, limit, nullptr);
  }
  auto rows = KV_TRY(gather_with_overlay(db, table, filter, nullptr));
  return std::pair{std::move(rows), false};
}

GResult<bool> local_collect_rows_raw(const Database& db, std::string_view table, const Expr* filter,
                                     const std::optional<OrderRequest>& order,
                                     std::optional<std::uint64_t> limit,
                                     const Projection* projection, const RawCallback& callback) {
  if (db.session_txn() == nullptr) {
    std::uint64_t count = 0;
    RowSink sink = RowSink::counting_raw(count, callback);
    return gather_rows_planned_sink(db, table, filter, order, limit, projection, sink);
  }
  auto rows = KV_TRY(gather_with_overlay(db, table, filter, nullptr));
  // The first callback that fails ends the loop, and its error is returned.
  for (auto& [k, d] : rows) KV_TRY(callback(RawRow(std::move(d))));
  return false;
}

namespace {

// Sets the folding mark for a scope and puts the previous one back on every way out.
class FoldingMark {
 public:
  FoldingMark() : previous_(scan_meter::retain_free()) { scan_meter::set_retain_free(true); }
  ~FoldingMark() { scan_meter::set_retain_free(previous_); }
  // A copy would put the previous mark back a second time, possibly in the middle of another
  // scope.
  FoldingMark(const FoldingMark&) = delete;
  FoldingMark& operator=(const FoldingMark&) = delete;

 private:
  bool previous_;
};

}  // namespace

GResult<void> local_fold_rows(const Database& db, std::string_view table, const Expr* filter,
                              const Projection* projection, const DocCallback& callback) {
  if (db.session_txn() == nullptr) {
    // Has to live until the read below is finished. The transaction branch collects its rows first
    // and runs without the mark.
    FoldingMark mark;
    RowSink sink = RowSink::documents(callback);
    KV_TRY(
        gather_rows_planned_sink(db, table, filter, std::nullopt, std::nullopt, projection, sink));
    return {};
  }
  auto rows = KV_TRY(gather_with_overlay(db, table, filter, projection));
  for (auto& [k, d] : rows) KV_TRY(callback(std::move(d)));
  return {};
}

GResult<void> local_fold_rows_raw(const Database& db, std::string_view table, const Expr* filter,
                                  const Projection* projection, const RawCallback& callback) {
  // Works as local_fold_rows does, but the sink may hand over rows in raw form; documents merged
  // from a transaction are wrapped in a RawRow to fit the same callback.
  if (db.session_txn() == nullptr) {
    FoldingMark mark;
    RowSink sink = RowSink::raw(callback);
    KV_TRY(
        gather_rows_planned_sink(db, table, filter, std::nullopt, std::nullopt, projection, sink));
    return {};
  }
  auto rows = KV_TRY(gather_with_overlay(db, table, filter, projection));
  for (auto& [k, d] : rows) KV_TRY(callback(RawRow(std::move(d))));
  return {};
}

GResult<std::optional<VersionedRow>> local_get_versioned(const Database& db, std::string_view table,
                                                         const Bytes& key) {
  // Reads the table's engine directly, so writes still buffered in a session's transaction do not
  // show.
  auto it = db.table_engines().find(std::string(table));
  if (it == db.table_engines().end()) {
    return std::unexpected(EngineError::table_not_found(std::string(table)));
  }
  auto got = it->second->get_versioned(view(key));
  if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
  // Three outcomes are kept apart: nothing at all for a key the engine does not know, a stamp with
  // live false for one without a value, and a stamp with the value for a live row.
  if (!*got) return std::optional<VersionedRow>();
  VersionedRow row;
  row.stamp = (*got)->stamp;
  row.live = (*got)->ver.is_value();
  if (row.live) row.value = *(*got)->ver.value;
  return std::optional<VersionedRow>(std::move(row));
}

bool local_is_pk_point_lookup(const Database& db, std::string_view table, const Expr* filter) {
  auto def = db.catalog().tables.find(std::string(table));
  // A missing table or filter answers false and raises no error.
  if (def == db.catalog().tables.end() || filter == nullptr) return false;
  // Judges the filter's shape alone and probes no stored kinds, so it can be true where planning
  // ends up with a key set of several kinds.
  return point_lists(def->second.primary_key, column_constraints(filter)).has_value();
}

}  // namespace kvoril_engine::exec
