/*
 * Turns the JSON query of a search request into the expression tree of a statement's condition, or
 * into the message that refuses it. A recursive translator walks the clauses: each yields an
 * error, an expression, or an empty condition that restricts nothing, and bool clauses join what
 * their children gave. Full-text clauses become calls of search functions and structured ones
 * plain comparisons. Where a bool has to hold both in one search expression, the structured ones
 * are translated a second time as search grammar text. The index's field types and a single clock
 * reading are gathered beforehand, and the translator refers to them throughout, while the date,
 * point and distance parsers keep no state.
 */
#include "kvoril_server/es/query.h"

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "kvoril_server/es/frame.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
using ast::BinaryOp;
using ast::Expr;
using kvoril_types::value::Value;

using Fail = std::unexpected<std::string>;

// Null for anything but an object and for an empty object alike, so a caller tests once. Clauses
// and field specs carry their name as the key of this member. In a body read by parse_body the
// first member is the lowest key in byte order, not the first one written.
const Json::Member* first_member(const Json& v) {
  const auto* o = v.as_object();
  return o == nullptr || o->empty() ? nullptr : &o->front();
}

Expr lit(const Json& v) { return Expr::literal(Value::from_json(v)); }
Expr float_lit(double d) { return Expr::literal(Value::from_float(d)); }
Expr int_lit(std::int64_t i) { return Expr::literal(Value::from_int(i)); }

Expr compare(BinaryOp op, const std::string& field, const Json& v) {
  return Expr::binary(op, Expr::column(field), lit(v));
}

// The result is a view into `s` and lives no longer than its text. Text of blanks alone gives an
// empty view; without that early return substr would be called with npos and throw.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal number: from_chars alone would also take "nan", "inf" and a minus after the plus.
std::optional<double> parse_double(std::string_view s) {
  // from_chars takes no leading plus, so it is removed here. A minus is then skipped for the check
  // only when no plus came before: "-5" passes, while "+-5" leaves "-5" with its minus in first
  // place and is refused.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  std::string_view digits = !plus && !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() ||
      !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.'))
    return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be the number: "12abc" stops early and a value beyond the range of a
  // double sets `ec`, and both give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

constexpr std::int64_t kDayMs = 86'400'000;

// Division rounded towards minus infinity, for a positive `b`. C++ truncates towards zero, which
// would put instants before 1970 in the wrong day: -1 / 86'400'000 is 0, and the correction makes
// it -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The UTC calendar date that holds `ms`; the time of day is dropped, so callers who need it take
// it from `ms` first.
std::chrono::year_month_day civil_of(std::int64_t ms) {
  return std::chrono::year_month_day{
      std::chrono::sys_days{std::chrono::days{floor_div(ms, kDayMs)}}};
}

// The inverse of civil_of with a time of day added. `ms_of_day` may be negative or longer than a
// day, as anchor_ms passes it after applying an offset; the sum then simply falls on a
// neighbouring date.
std::int64_t ms_of(std::chrono::year_month_day ymd, std::int64_t ms_of_day) {
  return static_cast<std::int64_t>(std::chrono::sys_days{ymd}.time_since_epoch().count()) * kDayMs +
         ms_of_day;
}

// Months added as a calendar does: a day past the new month's end is its last day.
std::optional<std::int64_t> add_months(std::int64_t ms, std::int64_t months) {
  using namespace std::chrono;
  // 120,000 months are 10,000 years. From an `ms` inside years 0000 to 9999, which date_math
  // checks before each step, the moved year stays well within what std::chrono::year can hold.
  if (months > 12 * 10'000 || months < -12 * 10'000) return std::nullopt;
  // Taken through floor_div so that it is never negative, also before the epoch; it is put back
  // unchanged after the date has moved.
  const std::int64_t ms_of_day = ms - floor_div(ms, kDayMs) * kDayMs;
  year_month_day ymd = civil_of(ms);
  year_month moved = year_month{ymd.year(), ymd.month()} + std::chrono::months{months};
  // From 31 January 2024 one month on, `last` is 29 and the smaller of 31 and 29 is taken, which
  // gives 29 February.
  day last = year_month_day_last{moved.year(), month_day_last{moved.month()}}.day();
  return ms_of(year_month_day{moved.year(), moved.month(), std::min(ymd.day(), last)}, ms_of_day);
}

// The start of the unit that holds `ms`.
std::int64_t round_down(std::int64_t ms, char unit) {
  using namespace std::chrono;
  // The start of a unit is never after `ms`, for instants before the epoch too, because each case
  // goes through floor_div or the calendar.
  const std::int64_t day_start = floor_div(ms, kDayMs) * kDayMs;
  switch (unit) {
    case 'y':
      return ms_of(year_month_day{civil_of(ms).year(), January, day{1}}, 0);
    case 'M': {
      year_month_day ymd = civil_of(ms);
      return ms_of(year_month_day{ymd.year(), ymd.month(), day{1}}, 0);
    }
    case 'w': {
      // Weeks start on Monday; the epoch was a Thursday.
      const std::int64_t days = floor_div(ms, kDayMs);
      // Day 0 is a Thursday, three days after a Monday: (0 + 3) % 7 = 3, so its week starts on day
      // -3. Adding 7 and taking the remainder again keeps the value in 0 to 6 for negative days:
      // day -4, a Sunday, gives 6 and the Monday at day -10.
      return (days - ((days + 3) % 7 + 7) % 7) * kDayMs;
    }
    case 'd':
      return day_start;
    // Both letters mean the hour here. Case matters only for 'm' and 'M', minute and month.
    case 'h':
    case 'H':
      return floor_div(ms, 3'600'000) * 3'600'000;
    case 'm':
      return floor_div(ms, 60'000) * 60'000;
    default:  // 's'
      return floor_div(ms, 1000) * 1000;
  }
}

// The last millisecond of the unit that holds `ms`.
std::optional<std::int64_t> round_up(std::int64_t ms, char unit) {
  // Found as the start of the next unit less one millisecond, so months and years of different
  // lengths need no table: 10:15 rounded up by 'h' goes to 10:00, then 11:00, then 10:59:59.999.
  const std::int64_t start = round_down(ms, unit);
  std::optional<std::int64_t> next;
  switch (unit) {
    case 'y':
      next = add_months(start, 12);
      break;
    case 'M':
      next = add_months(start, 1);
      break;
    case 'w':
      next = start + 7 * kDayMs;
      break;
    case 'd':
      next = start + kDayMs;
      break;
    case 'h':
    case 'H':
      next = start + 3'600'000;
      break;
    case 'm':
      next = start + 60'000;
      break;
    default:
      next = start + 1000;
  }
  // Only the year and month cases can leave `next` empty, as they go through add_months; the other
  // units are plain sums.
  if (!next) return std::nullopt;
  return *next - 1;
}

// The units of one fixed length. Years and months have none and are moved by add_months before
// this is asked, so an empty result means that the letter is no unit at all.
std::optional<std::int64_t> unit_ms(char unit) {
  switch (unit) {
    case 'w':
      return 7 * kDayMs;
    case 'd':
      return kDayMs;
    case 'h':
    case 'H':
      return 3'600'000;
    case 'm':
      return 60'000;
    case 's':
      return 1000;
    default:
      return std::nullopt;
  }
}

// Digits from `at`, at most `width` of them and at least one; none when there are none.
std::optional<std::int64_t> digits(std::string_view text, std::size_t& at, std::size_t width) {
  // `at` ends up behind the digits taken and stays where it was when there are none. Callers pass
  // a width of at most 9, which keeps `n` far from overflowing.
  std::size_t start = at;
  std::int64_t n = 0;
  while (at < text.size() && at - start < width &&
         std::isdigit(static_cast<unsigned char>(text[at])))
    n = n * 10 + (text[at++] - '0');
  if (at == start) return std::nullopt;
  return n;
}

// A date as the anchor of date math: epoch milliseconds, or YYYY-MM-DD with an optional
// THH:MM[:SS[.fff]] and an optional Z or ±HH:MM offset (UTC without one).
std::optional<std::int64_t> anchor_ms(std::string_view text) {
  // Text of digits alone is a count of milliseconds, so "2024" is 2.024 seconds after the epoch
  // and not a year. Digits beyond the 64-bit range are refused.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }
  std::size_t at = 0;
  // Moves on only when the character is there, so the same call serves for a required separator
  // and as the test for an optional part.
  auto expect = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  // Exactly `width` digits: "2024-1-05" is refused because its month has only one.
  auto fixed = [&](std::size_t width) -> std::optional<std::int64_t> {
    std::size_t start = at;
    auto n = digits(text, at, width);
    if (!n || at - start != width) return std::nullopt;
    return n;
  };
  auto y = fixed(4);
  if (!y || !expect('-')) return std::nullopt;
  auto mo = fixed(2);
  if (!mo || !expect('-')) return std::nullopt;
  auto d = fixed(2);
  if (!d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*y)},
                                  std::chrono::month{static_cast<unsigned>(*mo)},
                                  std::chrono::day{static_cast<unsigned>(*d)}};
  // The fields were checked for their digits only; this refuses month 13 and days such as 30
  // February, which the conversion to a day count would otherwise carry into another date.
  if (!ymd.ok()) return std::nullopt;
  std::int64_t ms_of_day = 0;
  // Without a time the anchor is midnight UTC. A zone is looked for only after a time, so
  // "2024-01-01Z" fails at the closing check.
  if (expect('T')) {
    auto h = fixed(2);
    if (!h || *h > 23 || !expect(':')) return std::nullopt;
    auto mi = fixed(2);
    if (!mi || *mi > 59) return std::nullopt;
    std::int64_t sec = 0, frac = 0;
    if (expect(':')) {
      auto s = fixed(2);
      if (!s || *s > 59) return std::nullopt;
      sec = *s;
      if (expect('.')) {
        std::size_t start = at;
        auto f = digits(text, at, 9);
        if (!f) return std::nullopt;
        frac = *f;
        // Brings the fraction to milliseconds whatever its length: ".5" is read as 5 and becomes
        // 500, ".123456" is read as 123456 and is cut to 123. At most nine digits are read, and a
        // tenth is left over for the closing check to refuse.
        for (std::size_t n = at - start; n < 3; ++n) frac *= 10;
        for (std::size_t n = at - start; n > 3; --n) frac /= 10;
      }
    }
    ms_of_day = ((*h * 60 + *mi) * 60 + sec) * 1000 + frac;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const bool ahead = text[at++] == '+';
      auto oh = fixed(2);
      if (!oh || !expect(':')) return std::nullopt;
      auto om = fixed(2);
      if (!om) return std::nullopt;
      const std::int64_t offset = (*oh * 60 + *om) * 60'000;
      // A clock ahead of UTC shows a later time, so its offset is taken away: 01:00+02:00 becomes
      // minus one hour, 23:00 UTC of the day before.
      ms_of_day += ahead ? -offset : offset;
    } else {
      // The result is ignored because the Z may be left out; any other character stays unread and
      // is caught below.
      expect('Z');
    }
  }
  // Every optional part above may simply not match, so this is where trailing text is refused.
  if (at != text.size()) return std::nullopt;
  return ms_of(ymd, ms_of_day);
}

// A range bound that is date math: "now" or a date before "||", then +N or -N of a unit and
// /unit roundings, in order, in UTC. Rounding goes to the unit's start, or with `up` to its
// last millisecond, so that gt and lte exclude and include the whole unit. None for a bound
// that is no date math; the refusal for a malformed one.
std::optional<std::expected<std::int64_t, std::string>> date_math(const Json& bound, bool up,
                                                                  std::int64_t now_ms) {
  const std::string* text = bound.as_string();
  if (text == nullptr) return std::nullopt;
  std::string_view rest = *text;
  const std::size_t bars = rest.find("||");
  // A plain date such as "2024-01-01" holds neither mark and is handed back as no date math, for
  // the caller to use as it stands. Text that merely begins with "now", like "nowhere", does count
  // and is refused at its first wrong operator.
  if (!rest.starts_with("now") && bars == std::string_view::npos) return std::nullopt;
  auto refused = [&]() -> std::expected<std::int64_t, std::string> {
    return Fail("failed to parse date math [" + *text + "]");
  };
  std::int64_t ms = 0;
  if (rest.starts_with("now")) {
    ms = now_ms;
    rest.remove_prefix(3);
  } else {
    auto anchored = anchor_ms(rest.substr(0, bars));
    if (!anchored) return refused();
    ms = *anchored;
    rest.remove_prefix(bars + 2);
  }
  // Years 0000 to 9999, where the calendar arithmetic and the ISO text hold.
  constexpr std::int64_t kFirstMs = -62'167'219'200'000, kLastMs = 253'402'300'799'999;
  // Steps apply strictly from left to right, so "/d+1h" and "+1h/d" can name different instants.
  while (!rest.empty()) {
    // Checked before every step, since the one before may have left the range in which the
    // calendar functions can be used; the check after the loop covers the last step and an anchor
    // with no steps.
    if (ms < kFirstMs || ms > kLastMs) return refused();
    const char op = rest.front();
    rest.remove_prefix(1);
    if (op == '/') {
      if (rest.empty() || std::string_view("yMwdhHms").find(rest.front()) == std::string_view::npos)
        return refused();
      // For "2024-03-15||/M" the result is 2024-03-31T23:59:59.999 with `up` and
      // 2024-03-01T00:00:00.000 without.
      if (up) {
        auto r = round_up(ms, rest.front());
        if (!r) return refused();
        ms = *r;
      } else {
        ms = round_down(ms, rest.front());
      }
      rest.remove_prefix(1);
      continue;
    }
    if (op != '+' && op != '-') return refused();
    std::size_t at = 0;
    // A unit without a number counts once: "now-d" is one day ago.
    std::int64_t n = 1;
    if (at < rest.size() && std::isdigit(static_cast<unsigned char>(rest[at]))) {
      // The first character is known to be a digit, so `given` holds a value. With ten digits or
      // more the tenth is taken for the unit and refused below.
      auto given = digits(rest, at, 9);
      n = *given;
    }
    if (at >= rest.size()) return refused();
    const char unit = rest[at];
    rest.remove_prefix(at + 1);
    if (op == '-') n = -n;
    // Years and months move by the calendar and must be handled before the units of fixed length.
    // A year is passed as twelve months, so 29 February plus one year becomes 28 February.
    if (unit == 'y' || unit == 'M') {
      auto moved = add_months(ms, unit == 'y' ? n * 12 : n);
      if (!moved) return refused();
      ms = *moved;
    } else if (auto step = unit_ms(unit)) {
      // `n` becomes the whole step in milliseconds before it is added to `ms`.
      if (__builtin_mul_overflow(n, *step, &n) || __builtin_add_overflow(ms, n, &ms))
        return refused();
    } else {
      return refused();
    }
  }
  if (ms < kFirstMs || ms > kLastMs) return refused();
  return ms;
}

// Epoch milliseconds as ISO text, YYYY-MM-DDTHH:MM:SS.sssZ.
std::string iso_text(std::int64_t ms) {
  // `ms` must lie within years 0000 to 9999, as date_math guarantees. The year then has four
  // digits and every field a fixed width, which is what makes comparing the texts the same as
  // comparing the instants.
  const std::chrono::year_month_day ymd = civil_of(ms);
  const std::int64_t in_day = ms - floor_div(ms, kDayMs) * kDayMs;
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(in_day / 3'600'000),
                static_cast<long long>(in_day / 60'000 % 60),
                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
  return out;
}

// Translates one query. clause() picks the method for a clause's name, and only bool leads back to
// clause(), through collect(). An empty Condition means no restriction and must be tested for
// before it is dereferenced.
class Translator {
 public:
  explicit Translator(const ExactFields& exact) : exact_(exact) {}

  Translated clause(const Json& q, int depth) {
    // query_expr starts at 1 and collect() adds one for each bool entered, so this bounds the
    // recursion for a deeply nested body.
    if (depth > kMaxQueryDepth)
      return Fail("query nested too deeply (more than " + std::to_string(kMaxQueryDepth) +
                  " levels)");
    if (!q.is_object()) return Fail("query must be an object");
    const Json::Member* m = first_member(q);
    // An empty query object restricts nothing, just like match_all.
    if (m == nullptr) return Condition{};
    const std::string& key = m->key;
    const Json& spec = m->value;
    if (key == "bool") return bool_clause(spec, depth);
    if (key == "match_all") return Condition{};
    if (key == "match") return text_call(key, "match", spec);
    if (key == "match_phrase") return with_int_option(key, "match_phrase", "slop", spec);
    if (key == "match_phrase_prefix" || key == "prefix")
      return text_call(key, "match_prefix", spec);
    if (key == "fuzzy") return with_int_option(key, "fuzzy", "fuzziness", spec);
    // The engine's functions carry the clause names here, so the key serves both as the name in
    // messages and as the function.
    if (key == "wildcard" || key == "regexp") return text_call(key, key, spec);
    if (key == "multi_match") return multi_match(spec);
    if (key == "query_string") {
      const Json* text = spec.find("query");
      if (text == nullptr || !text->is_string()) return Fail("query_string needs query: '<text>'");
      // The text is passed on whole as one string literal; nothing in it is read here.
      return Condition{func("search", {str_lit(*text->as_string())})};
    }
    if (key == "more_like_this") return more_like_this(spec);
    if (key == "term") return term(spec);
    if (key == "terms") return terms(spec);
    if (key == "range") return range(spec);
    if (key == "exists") {
      const Json* field = spec.find("field");
      if (field == nullptr || !field->is_string()) return Fail("exists needs field");
      // A null test on the column, not a search call, so search_clause refuses it where a search
      // expression is required.
      return Condition{Expr(Expr::IsNull{Expr::column(*field->as_string()), true})};
    }
    if (key == "geo_distance") return geo_distance(spec);
    if (key == "geo_bounding_box") return geo_bounding_box(spec);
    // An unknown clause is refused, since leaving it out would quietly widen the result.
    return Fail("unsupported query type '" + key + "'");
  }

 private:
  // Appends the conditions of `v`: each element of an array, or the one object.
  // With `as_search` a clause that is no search is read again as one, for a list the engine
  // must take as one search expression.
  std::expected<void, std::string> collect(const Json* v, int depth, bool negate,
                                           std::vector<Expr>& out, bool as_search = false) {
    if (v == nullptr) return {};
    auto add = [&](const Json& q) -> std::expected<void, std::string> {
      auto c = clause(q, depth + 1);
      // The normal reading comes first, and only a result without a search call is translated
      // again in search mode. Clauses that are searches already keep their first form.
      if (c && *c && as_search && !expr_uses_search(**c)) c = search_clause(q, depth + 1);
      if (!c) return Fail(std::move(c.error()));
      if (*c)
        out.push_back(negate ? Expr::unary(ast::UnaryOp::Not, std::move(**c)) : std::move(**c));
      return {};
    };
    if (const auto* list = v->as_array()) {
      for (const Json& q : *list)
        if (auto r = add(q); !r) return r;
    } else if (v->is_object()) {
      // The single-object form is taken for every occurrence list alike: dropping a lone
      // must_not or should would hand back the documents it excludes.
      return add(*v);
    }
    return {};
  }

  // With no should clauses the result is the AND of the required conditions, and with only should
  // clauses their OR. With both, the count decides: 1 makes the OR one more required condition, 0
  // lets the should clauses act on the score alone, through boosted().
  Translated bool_clause(const Json& spec, int depth) {
    std::vector<Expr> required, optional;
    for (const char* name : {"must", "filter"})
      if (auto r = collect(spec.find(name), depth, false, required); !r) return Fail(r.error());
    // Without a must or filter clause a document must match one should clause; must_not only
    // takes documents away.
    const bool has_must = !required.empty();
    // Negated conditions join `required` only after has_must was read. A bool of must_not and
    // should therefore still starts from a count of 1.
    if (auto r = collect(spec.find("must_not"), depth, true, required); !r) return Fail(r.error());
    if (auto r = collect(spec.find("should"), depth, false, optional); !r) return Fail(r.error());
    if (optional.empty()) return and_of(std::move(required));
    // Should clauses beside a search are one search expression with it: the structured ones
    // are read again as the search index's range and term queries.
    const bool any_search = std::any_of(optional.begin(), optional.end(), expr_uses_search);
    const bool any_plain = !std::all_of(optional.begin(), optional.end(), expr_uses_search);
    auto optional_as_search = [&]() -> std::expected<void, std::string> {
      // Expressions already built as comparisons cannot be turned into search text, so the list is
      // emptied and read afresh from the JSON.
      optional.clear();
      return collect(spec.find("should"), depth, false, optional, true);
    };
    if (required.empty()) {
      // Only a mixed list is read again. Should clauses that are all structured stay comparisons
      // and work on columns that the search index does not hold.
      if (any_search && any_plain)
        if (auto r = optional_as_search(); !r) return Fail(r.error());
      return or_of(std::move(optional));
    }
    // must with should starts from 0, must_not with should from 1; an explicit
    // minimum_should_match replaces either.
    std::int64_t count = has_must ? 0 : 1;
    const Json* msm = spec.find("minimum_should_match");
    if (msm != nullptr && !msm->is_null()) {
      std::optional<std::int64_t> n;
      if (msm->is_integer())
        n = msm->as_i64();
      else if (const auto* s = msm->as_string())
        n = decimal_i64(*s);
      // decimal_i64 takes a sign and digits only, so "1" is accepted and a percentage such as
      // "75%" is refused here.
      if (!n) return Fail("minimum_should_match must be a number");
      count = *n;
    }
    if (count == 1) {
      if (any_search && any_plain)
        if (auto r = optional_as_search(); !r) return Fail(r.error());
      // or_of cannot be empty at this point: an empty `optional` has returned above, and reading
      // the list again yields the same clauses.
      required.push_back(std::move(*or_of(std::move(optional))));
      return and_of(std::move(required));
    }
    if (count != 0)
      return Fail("minimum_should_match: " + std::to_string(count) +
                  " is not supported (only 0 or 1)");
    // Splits the required conditions, since only searches can go into boosted(). A must of
    // match(body), a filter n = 1 and a should of match(title) give n = 1 AND boosted(match(body),
    // match(title)).
    std::vector<Expr> searching, plain;
    for (Expr& e : required) (expr_uses_search(e) ? searching : plain).push_back(std::move(e));
    if (searching.empty())
      return Fail(
          "bool.should beside a non-search must/filter cannot boost scores; set "
          "minimum_should_match: 1 to make the should clauses required instead");
    // Unlike in the two cases above, should clauses that are all structured are read again too,
    // because every argument of boosted() has to be a search.
    if (any_plain)
      if (auto r = optional_as_search(); !r) return Fail(r.error());
    std::vector<Expr> args;
    // The first argument is the AND of all required searches; each should clause follows as an
    // argument of its own. The order matters, as nothing else tells the two apart.
    args.push_back(std::move(*and_of(std::move(searching))));
    for (Expr& o : optional) args.push_back(std::move(o));
    plain.push_back(func("boosted", std::move(args)));
    return and_of(std::move(plain));
  }

  static std::string not_on_index(std::string_view field) {
    return "bool mixes full-text and structured clauses; field '" + std::string(field) +
           "' is not on the search index";
  }

  // A clause as a search expression: range, term and terms on the search index's numeric, bool
  // and keyword fields become its range and term queries; any other structured clause fails.
  Translated search_clause(const Json& q, int depth) {
    // The earlier mode is saved and put back, not just cleared: a bool inside this clause can call
    // search_clause again, and its siblings must still be read in the outer mode.
    const bool outer = std::exchange(as_search_, true);
    auto c = clause(q, depth);
    as_search_ = outer;
    if (!c || !*c || expr_uses_search(**c)) return c;
    // Needed for the message only. Most clauses have the field as the key of their first member,
    // while exists gives it as a value.
    std::string field;
    if (const Json::Member* m = first_member(q))
      if (const Json::Member* f = first_member(m->value)) field = f->key;
    if (const Json::Member* m = first_member(q); m != nullptr && m->key == "exists")
      if (const Json* f = m->value.find("field"); f != nullptr && f->is_string())
        field = *f->as_string();
    return Fail(not_on_index(field));
  }

  // The type of a field the search grammar can name, or the refusal.
  std::expected<std::string, std::string> searchable_type(const std::string& field) const {
    auto t = exact_.types.find(field);
    // A dotted name is a path in the search grammar, never a sub-field.
    if (t == exact_.types.end() || field.find('.') != std::string::npos)
      return Fail(not_on_index(field));
    // Types outside this list, such as full text, have no exact comparison in the search grammar
    // and are refused.
    static constexpr std::string_view kTypes[] = {"long", "double", "boolean", "keyword", "date"};
    if (std::find(std::begin(kTypes), std::end(kTypes), t->second) == std::end(kTypes))
      return Fail(not_on_index(field));
    return t->second;
  }

  // A value as the search grammar writes it: numbers and booleans bare, anything else quoted.
  static std::string grammar_value(const Json& v) {
    if (v.is_number() || v.is_bool()) return base::json::to_string_compact(v);
    std::string text = v.is_string() ? *v.as_string() : base::json::to_string_compact(v);
    // Letters, digits and these four marks need no quotes, so an instant like
    // 2024-03-15T00:00:00.000Z stays bare. Text with a blank or a star is quoted, and so is empty
    // text, which would otherwise vanish from the query; quotes and backslashes inside get a
    // backslash.
    const bool bare = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' ||
             c == ':';
    });
    if (bare) return text;
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  static Expr grammar_query(std::string text) { return func("search", {str_lit(text)}); }

  // field = v as a search query: a one-value range, or the term itself for a boolean.
  std::expected<Expr, std::string> search_equals(const std::string& field, const Json& v) const {
    // A value 5 on a long field n gives n:[5 TO 5], and true on a boolean field b gives b:true.
    // Both ends of the range are inclusive, so it holds just that value.
    auto type = searchable_type(field);
    if (!type) return Fail(std::move(type.error()));
    const std::string value = grammar_value(v);
    if (*type == "boolean") return grammar_query(field + ":" + value);
    return grammar_query(field + ":[" + value + " TO " + value + "]");
  }

  // `kind` is the clause as the client wrote it, for messages; `name` is the engine function that
  // is called.
  Translated text_call(std::string_view kind, std::string_view name, const Json& spec) {
    auto ft = field_and_text(kind, spec);
    if (!ft) return Fail(std::move(ft.error()));
    return Condition{func(name, {Expr::column(ft->first), str_lit(ft->second)})};
  }

  // match_phrase's slop and fuzzy's fuzziness: a third argument when it is a 64-bit integer.
  Translated with_int_option(std::string_view kind, std::string_view name, std::string_view option,
                             const Json& spec) {
    auto ft = field_and_text(kind, spec);
    if (!ft) return Fail(std::move(ft.error()));
    std::vector<Expr> args{Expr::column(ft->first), str_lit(ft->second)};
    // field_and_text has succeeded on this spec, so first_member cannot be null here.
    if (const Json* v = first_member(spec)->value.find(option))
      if (auto n = v->as_i64()) args.push_back(int_lit(*n));
    return Condition{func(name, std::move(args))};
  }

  Translated multi_match(const Json& spec) {
    const Json* query = spec.find("query");
    if (query == nullptr || !query->is_string()) return Fail("multi_match needs query: '<text>'");
    const Json* fields = spec.find("fields");
    if (fields == nullptr || !fields->is_array()) return Fail("multi_match needs fields: [...]");
    std::vector<std::string> names;
    for (const Json& f : *fields->as_array())
      if (const auto* s = f.as_string()) names.push_back(*s);
    if (names.empty()) return Fail("multi_match needs at least one field");
    // Refused by name, since the boost would otherwise be taken as part of the column's name.
    for (const auto& n : names)
      if (n.find('^') != std::string::npos)
        return Fail(
            "multi_match per-field ^boosts are not supported \xE2\x80\x94 declare <col>.boost on "
            "the search index instead");
    const std::string& text = *query->as_string();
    // With a single field the kinds of multi_match make no difference, so `type` is not read and a
    // plain match is built.
    if (names.size() == 1) return Condition{func("match", {Expr::column(names[0]), str_lit(text)})};
    const Json* type = spec.find("type");
    std::string kind = type != nullptr && type->is_string() ? *type->as_string() : "best_fields";
    // most_fields is the OR of one match per column. The other two kinds make a single call, with
    // all the columns first and the text as the last argument.
    if (kind == "most_fields") {
      std::vector<Expr> list;
      for (const auto& n : names) list.push_back(func("match", {Expr::column(n), str_lit(text)}));
      return or_of(std::move(list));
    }
    if (kind != "best_fields" && kind != "cross_fields")
      return Fail("multi_match type '" + kind + "' is not supported");
    std::vector<Expr> args;
    for (const auto& n : names) args.push_back(Expr::column(n));
    args.push_back(str_lit(text));
    return Condition{func(kind == "best_fields" ? "match_best" : "match_cross", std::move(args))};
  }

  Translated more_like_this(const Json& spec) {
    const Json* fields = spec.find("fields");
    const auto* list = fields == nullptr ? nullptr : fields->as_array();
    if (list == nullptr || list->empty() || !list->front().is_string())
      return Fail("more_like_this needs fields: [column]");
    const Json* like = spec.find("like");
    if (like == nullptr || !like->is_string()) return Fail("more_like_this needs like: '<text>'");
    return Condition{func("more_like_this",
                          {Expr::column(*list->front().as_string()), str_lit(*like->as_string())})};
  }

  // A string on a field with an exact keyword form becomes a match on that form. Any other value
  // is compared with the column itself or, in search mode, written as a search query.
  Translated term(const Json& spec) {
    if (!spec.is_object()) return Fail("term expects an object");
    const Json::Member* m = first_member(spec);
    if (m == nullptr) return Fail("term needs a field");
    // Both spellings are taken: {"n": 5} and {"n": {"value": 5}}.
    const Json* value = &m->value;
    if (const Json* inner = m->value.find("value"); inner != nullptr && m->value.is_object())
      value = inner;
    // Asked before the search mode, because a match is a search expression already and fits either
    // reading.
    if (auto e = exact_.exact_field(m->key); e && value->is_string())
      return Condition{func("match", {Expr::column(*e), str_lit(*value->as_string())})};
    if (as_search_) {
      auto e = search_equals(m->key, *value);
      if (!e) return Fail(std::move(e.error()));
      return Condition{std::move(*e)};
    }
    return Condition{compare(BinaryOp::Eq, m->key, *value)};
  }

  // Each value becomes one equality and the equalities are joined with OR, following the same
  // choices as term.
  Translated terms(const Json& spec) {
    if (!spec.is_object()) return Fail("terms expects an object");
    const Json::Member* m = first_member(spec);
    if (m == nullptr) return Fail("terms needs a field");
    const auto* values = m->value.as_array();
    if (values == nullptr) return Fail("terms expects an array");
    auto e = exact_.exact_field(m->key);
    // One value that is no string turns the whole list away from the keyword form, so a list is
    // never split between the two.
    bool all_strings =
        std::all_of(values->begin(), values->end(), [](const Json& v) { return v.is_string(); });
    std::vector<Expr> list;
    for (const Json& v : *values) {
      if (e && all_strings) {
        list.push_back(func("match", {Expr::column(*e), str_lit(*v.as_string())}));
      } else if (as_search_) {
        auto one = search_equals(m->key, v);
        if (!one) return Fail(std::move(one.error()));
        list.push_back(std::move(*one));
      } else {
        list.push_back(compare(BinaryOp::Eq, m->key, v));
      }
    }
    return or_of(std::move(list));
  }

  // One condition for each bound given, joined with AND: {"n": {"gte": 1, "lt": 5}} gives n >= 1
  // AND n < 5, or in search mode the queries n:[1 TO *] and n:[* TO 5}.
  Translated range(const Json& spec) {
    if (!spec.is_object()) return Fail("range expects an object");
    const Json::Member* m = first_member(spec);
    if (m == nullptr) return Fail("range needs a field");
    if (!m->value.is_object()) return Fail("range bounds must be an object");
    static constexpr std::pair<const char*, BinaryOp> kBounds[] = {{"gt", BinaryOp::Gt},
                                                                   {"gte", BinaryOp::GtEq},
                                                                   {"lt", BinaryOp::Lt},
                                                                   {"lte", BinaryOp::LtEq}};
    // Date math bounds become the instant they name: epoch milliseconds on a numeric field,
    // else the ISO text that orders as the instants do.
    auto bound_of = [&](const char* name, const Json& v) -> std::expected<Json, std::string> {
      // These two need the end of a rounded unit. With "2024-03-15||/d", gt must pass over the
      // whole day and lte must take it in, so both compare with 23:59:59.999; gte and lt compare
      // with its first instant.
      const bool up = std::string_view(name) == "gt" || std::string_view(name) == "lte";
      auto math = date_math(v, up, exact_.now_ms);
      // Two levels of result: empty means no date math and the bound is used as given, while a
      // value may itself be the refusal.
      if (!math) return v;
      if (!*math) return Fail(std::move(math->error()));
      auto t = exact_.types.find(m->key);
      if (t != exact_.types.end() && (t->second == "long" || t->second == "double"))
        return Json(**math);
      return Json(iso_text(**math));
    };
    std::vector<Expr> list;
    if (as_search_) {
      // One open-ended range per bound, as the comparisons are one per bound.
      static constexpr std::pair<const char*, std::pair<const char*, const char*>> kForms[] = {
          {"gt", {"{", " TO *]"}},
          {"gte", {"[", " TO *]"}},
          {"lt", {"[* TO ", "}"}},
          {"lte", {"[* TO ", "]"}}};
      for (const auto& [name, form] : kForms) {
        const Json* v = m->value.find(name);
        if (v == nullptr) continue;
        auto type = searchable_type(m->key);
        if (!type) return Fail(std::move(type.error()));
        auto bound = bound_of(name, *v);
        if (!bound) return Fail(std::move(bound.error()));
        list.push_back(
            grammar_query(m->key + ":" + form.first + grammar_value(*bound) + form.second));
      }
      return and_of(std::move(list));
    }
    for (const auto& [name, op] : kBounds)
      if (const Json* v = m->value.find(name)) {
        auto bound = bound_of(name, *v);
        if (!bound) return Fail(std::move(bound.error()));
        list.push_back(compare(op, m->key, *bound));
      }
    return and_of(std::move(list));
  }

  Translated geo_distance(const Json& spec) {
    if (!spec.is_object()) return Fail("geo_distance expects an object");
    const Json* distance = spec.find("distance");
    if (distance == nullptr) return Fail("geo_distance needs `distance`");
    auto metres = geo_distance_meters(*distance);
    if (!metres) return Fail(std::move(metres.error()));
    auto field = geo_field("geo_distance", spec);
    if (!field) return Fail(std::move(field.error()));
    auto point = geo_point(*field->second);
    if (!point) return Fail("geo_distance." + field->first + ": " + point.error());
    // geo_point gives latitude first, and the call passes the two in that order after the column.
    // The comparison is no search expression, so inside a boosted bool it stays among the plain
    // conditions.
    Expr call = func("geo_distance", {Expr::column(field->first), float_lit(point->first),
                                      float_lit(point->second)});
    return Condition{Expr::binary(BinaryOp::LtEq, std::move(call), float_lit(*metres))};
  }

  // The box may be given in three ways, tried in turn: top_left with bottom_right, top_right with
  // bottom_left, or four numbers named by edge. A pair counts only when both of its corners are
  // there.
  Translated geo_bounding_box(const Json& spec) {
    if (!spec.is_object()) return Fail("geo_bounding_box expects an object");
    auto field = geo_field("geo_bounding_box", spec);
    if (!field) return Fail(std::move(field.error()));
    const Json& box = *field->second;
    if (!box.is_object()) return Fail("geo_bounding_box field spec must be an object");
    using Point = std::optional<std::pair<double, double>>;
    // An absent corner is a success holding an empty Point, so that the next form can be tried; a
    // corner that is there but cannot be read is an error at once.
    auto corner = [&](const char* name) -> std::expected<Point, std::string> {
      const Json* v = box.find(name);
      if (v == nullptr) return Point{};
      auto p = geo_point(*v);
      if (!p) return Fail(std::string("geo_bounding_box.") + name + ": " + p.error());
      return Point{*p};
    };
    double top = 0, left = 0, bottom = 0, right = 0;
    auto tl = corner("top_left");
    if (!tl) return Fail(std::move(tl.error()));
    auto br = corner("bottom_right");
    if (!br) return Fail(std::move(br.error()));
    if (*tl && *br) {
      // `first` is the latitude and `second` the longitude, so a corner's first value sets top or
      // bottom and its second left or right.
      top = (*tl)->first, left = (*tl)->second, bottom = (*br)->first, right = (*br)->second;
    } else {
      auto tr = corner("top_right");
      if (!tr) return Fail(std::move(tr.error()));
      auto bl = corner("bottom_left");
      if (!bl) return Fail(std::move(bl.error()));
      if (*tr && *bl) {
        top = (*tr)->first, right = (*tr)->second, bottom = (*bl)->first, left = (*bl)->second;
      } else {
        for (auto [name, out] : {std::pair{"bottom", &bottom}, std::pair{"left", &left},
                                 std::pair{"top", &top}, std::pair{"right", &right}}) {
          const Json* v = box.find(name);
          if (v == nullptr || !v->is_number())
            return Fail(std::string("geo_bounding_box needs corners or `") + name + "`");
          *out = *v->as_f64();
        }
      }
    }
    // The function takes the lower corner and then the upper one, each as latitude and longitude:
    // bottom, left, top, right.
    return Condition{func("geo_bbox", {Expr::column(field->first), float_lit(bottom),
                                       float_lit(left), float_lit(top), float_lit(right)})};
  }

  // Held by reference, so the fields must outlive the translator.
  const ExactFields& exact_;
  // Set only while search_clause runs. term, terms and range read it to write grammar text in
  // place of comparisons.
  bool as_search_ = false;
};

}  // namespace

ExactFields ExactFields::for_index(shared::Backend& backend, std::string_view index) {
  ExactFields out;
  // The clock is read once here, so that every "now" translated with these fields is the same
  // instant.
  out.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // When the backend reports no search index, both collections stay empty: no field then has an
  // exact form, and search mode finds no type for any.
  if (auto fields = backend.search_index_fields(stored_table(index)))
    for (auto& [name, type] : *fields) {
      // `name` must be copied into the set before the next line moves it away.
      if (type == "keyword") out.names.insert(name);
      out.types[std::move(name)] = std::move(type);
    }
  return out;
}

// The keyword field to use for exact text: the name itself if it is one, else its ".keyword"
// sub-field. With only "tag.keyword" in the index, both "tag" and "tag.keyword" give
// "tag.keyword".
std::optional<std::string> ExactFields::exact_field(std::string_view field) const {
  if (names.empty()) return std::nullopt;
  if (names.contains(field)) return std::string(field);
  std::string keyword = std::string(field) + ".keyword";
  if (names.contains(keyword)) return keyword;
  return std::nullopt;
}

// The way back from a sub-field to its column: "tag.keyword" gives "tag" when the index has that
// keyword field and is refused when not. Names without the suffix pass unchanged and unchecked.
std::expected<std::string, std::string> ExactFields::column_of(std::string_view field) const {
  constexpr std::string_view kSuffix = ".keyword";
  if (!field.ends_with(kSuffix)) return std::string(field);
  if (!names.contains(field)) return Fail("No mapping found for [" + std::string(field) + "]");
  return std::string(field.substr(0, field.size() - kSuffix.size()));
}

// `exact` is only referred to during the call, and the result does not depend on it afterwards.
Translated query_expr(const Json& query, const ExactFields& exact) {
  return Translator(exact).clause(query, 1);
}

// Reads the shapes the text clauses share: {"body": "odd"}, or an object under the field with the
// text as `query` or, failing that, as `value`. `kind` only names the clause in messages.
std::expected<std::pair<std::string, std::string>, std::string> field_and_text(
    std::string_view kind, const Json& spec) {
  if (!spec.is_object()) return Fail(std::string(kind) + " expects an object");
  const Json::Member* m = first_member(spec);
  if (m == nullptr) return Fail(std::string(kind) + " needs a field");
  const Json& v = m->value;
  if (const auto* s = v.as_string()) return std::pair{m->key, *s};
  if (v.is_object()) {
    const Json* text = v.find("query");
    if (text == nullptr) text = v.find("value");
    if (text == nullptr || !text->is_string())
      return Fail(std::string(kind) + "." + m->key + " needs a query/value string");
    return std::pair{m->key, *text->as_string()};
  }
  // Any other JSON value is searched for by its compact text, so the number 42 becomes "42".
  // Strings and objects have returned before this.
  std::string text = base::json::to_string_compact(v);
  std::size_t b = text.find_first_not_of('"');
  text =
      b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of('"') - b + 1);
  return std::pair{m->key, std::move(text)};
}

Expr func(std::string_view name, std::vector<Expr> args) {
  return Expr::func(std::string(name), std::move(args));
}

namespace {

// Builds a tree that leans left: a, b, c become ((a op b) op c), the shape expr_uses_search relies
// on. A single entry is returned as it is, and an empty list gives no condition.
Condition fold(std::vector<Expr> list, BinaryOp op) {
  if (list.empty()) return std::nullopt;
  Expr acc = std::move(list.front());
  for (std::size_t i = 1; i < list.size(); ++i)
    acc = Expr::binary(op, std::move(acc), std::move(list[i]));
  return acc;
}

}  // namespace

Condition or_of(std::vector<Expr> list) { return fold(std::move(list), BinaryOp::Or); }
Condition and_of(std::vector<Expr> list) { return fold(std::move(list), BinaryOp::And); }

// A missing side restricts nothing, so the other is returned alone; with both missing the result
// is empty as well.
Condition merge_and(Condition first, Condition second) {
  if (first && second) return Expr::binary(BinaryOp::And, std::move(*first), std::move(*second));
  return first ? std::move(first) : std::move(second);
}

// Tells whether a search call stands anywhere under the NOT, AND, OR and comparison nodes.
// bool_clause and collect() choose by it between comparisons and search text.
bool expr_uses_search(const Expr& e) {
  // Iterative over the left spine: a long fold of ANDs is as deep as it is long.
  const Expr* at = &e;
  for (;;) {
    if (const auto* u = at->get_if<Expr::Unary>()) {
      at = &*u->expr;
    } else if (const auto* b = at->get_if<Expr::Binary>()) {
      // Recursion goes into the right side only, which in a fold is a single entry, while the loop
      // walks the long left side without using stack.
      if (expr_uses_search(*b->right)) return true;
      at = &*b->left;
    } else if (const auto* f = at->get_if<Expr::Func>()) {
      static constexpr std::string_view kSearch[] = {
          "match",      "fuzzy",       "regexp",       "search",       "boosted",       "wildcard",
          "match_best", "match_cross", "match_phrase", "match_prefix", "more_like_this"};
      // A call is judged by its name and its arguments are not looked into. A new search function
      // the translator emits must be added to this list, or its clauses would be treated as
      // structured ones.
      return std::find(std::begin(kSearch), std::end(kSearch), f->name) != std::end(kSearch);
    } else {
      return false;
    }
  }
}

std::expected<std::pair<std::string, const Json*>, std::string> geo_field(std::string_view clause,
                                                                          const Json& spec) {
  // Members that may stand beside the field in a geo clause. The first member not named here is
  // the field, so {"distance": "5km", "loc": ...} yields "loc"; the pointer returned leads into
  // `spec` and lives as long as it does.
  static constexpr std::string_view kOptions[] = {"type",
                                                  "_name",
                                                  "boost",
                                                  "distance",
                                                  "distance_type",
                                                  "ignore_unmapped",
                                                  "validation_method"};
  if (const auto* o = spec.as_object())
    for (const auto& m : *o)
      if (std::find(std::begin(kOptions), std::end(kOptions), m.key) == std::end(kOptions))
        return std::pair{m.key, &m.value};
  return Fail(std::string(clause) + " needs a field entry");
}

// The result is latitude then longitude, whichever shape came in. Strings "lat,lon" and objects
// name the latitude first or by key, while WKT points and arrays put the longitude first and are
// swapped.
std::expected<std::pair<double, double>, std::string> geo_point(const Json& v) {
  if (const auto* s = v.as_string()) {
    std::string_view text = trim(*s);
    if (text.size() >= 5 && (text.starts_with("POINT") || text.starts_with("point"))) {
      std::string_view rest = trim(text.substr(5));
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
        return Fail("bad WKT point");
      std::string_view inside = rest.substr(1, rest.size() - 2);
      std::vector<std::string_view> tokens;
      // Splits at runs of blanks and stops after two coordinates, as no more are needed for a
      // point.
      while (tokens.size() < 2) {
        inside = trim(inside);
        if (inside.empty()) break;
        std::size_t end = inside.find_first_of(" \t\r\n\f\v");
        tokens.push_back(inside.substr(0, end));
        inside = end == std::string_view::npos ? std::string_view{} : inside.substr(end);
      }
      if (tokens.size() < 2) return Fail("bad WKT point");
      auto lon = parse_double(tokens[0]);
      auto lat = parse_double(tokens[1]);
      if (!lon || !lat) return Fail("bad WKT point");
      // "POINT(13.4 52.5)" has longitude 13.4 and latitude 52.5, and is returned as 52.5, 13.4.
      return std::pair{*lat, *lon};
    }
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos)
      return Fail("point string must be \"lat,lon\" or WKT POINT (geohash is not supported)");
    auto lat = parse_double(trim(text.substr(0, comma)));
    if (!lat) return Fail("bad point latitude");
    auto lon = parse_double(trim(text.substr(comma + 1)));
    if (!lon) return Fail("bad point longitude");
    return std::pair{*lat, *lon};
  }
  if (const auto* a = v.as_array()) {
    if (a->size() != 2) return Fail("point array must be [lon, lat]");
    if (!(*a)[0].is_number() || !(*a)[1].is_number())
      return Fail("point array must be [lon, lat] numbers");
    // Element 1 is the latitude, so the array is read back to front; both were checked to be
    // numbers, which is why the values are taken without a test.
    return std::pair{*(*a)[1].as_f64(), *(*a)[0].as_f64()};
  }
  if (v.is_object()) {
    const Json* lat = v.find("lat");
    if (lat == nullptr || !lat->is_number()) return Fail("point object needs numeric `lat`");
    const Json* lon = v.find("lon");
    if (lon == nullptr || !lon->is_number()) return Fail("point object needs numeric `lon`");
    return std::pair{*lat->as_f64(), *lon->as_f64()};
  }
  return Fail("unsupported point shape");
}

// A JSON number is in metres already; a string is a number with an optional unit, in either case
// of letters.
std::expected<double, std::string> geo_distance_meters(const Json& v) {
  double metres = 0;
  if (v.is_number()) {
    metres = *v.as_f64();
  } else if (const auto* s = v.as_string()) {
    std::string_view text = trim(*s);
    // The number ends at the first letter: "5km" splits into 5 and "km", 5 * 1000 = 5000 metres.
    // An exponent therefore cannot be written in a string: "1e3m" has the unit "e3m" and is
    // refused.
    std::size_t letter = 0;
    while (letter < text.size() && !std::isalpha(static_cast<unsigned char>(text[letter])))
      ++letter;
    auto number = parse_double(trim(text.substr(0, letter)));
    if (!number) return Fail("bad distance '" + std::string(text) + "'");
    std::string unit(trim(text.substr(letter)));
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Unit {
      std::array<std::string_view, 4> names;  // unused slots stay empty
      double factor;
    };
    static constexpr Unit kUnits[] = {
        {{"m", "meter", "meters"}, 1},
        {{"km", "kilometer", "kilometers"}, 1000},
        {{"mi", "mile", "miles"}, 1609.344},
        {{"yd", "yard", "yards"}, 0.9144},
        {{"ft", "feet", "foot"}, 0.3048},
        {{"in", "inch", "inches"}, 0.0254},
        {{"cm", "centimeter", "centimeters"}, 0.01},
        {{"mm", "millimeter", "millimeters"}, 0.001},
        {{"nm", "nmi", "nauticalmile", "nauticalmiles"}, 1852},
    };
    std::optional<double> factor;
    if (unit.empty()) factor = 1;
    // An empty unit must not be looked up, because it would equal the unused slots in the table.
    // The last row with such a slot is millimetres, so "5" would come out as 0.005 metres and not
    // 5.
    for (const Unit& u : kUnits)
      if (!unit.empty() && std::find(u.names.begin(), u.names.end(), unit) != u.names.end())
        factor = u.factor;
    if (!factor) return Fail("unsupported distance unit '" + unit + "'");
    metres = *number * *factor;
  } else {
    return Fail("`distance` must be a number (metres) or a string like \"5km\"");
  }
  // Written as what is accepted, so that NaN, for which every comparison is false, is refused
  // along with negative and infinite distances.
  if (!(metres == 0 || (metres > 0 && std::isfinite(metres))))
    return Fail("`distance` must be a non-negative finite number");
  return metres;
}

}  // namespace kvoril_server::es
