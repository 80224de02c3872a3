// Composite aggregations: after-key texts and the key order, exact integer-float comparisons,
// the after value precomputed per column, key forming and the after filter end to end, date
// buckets, two columns of one source meeting in one bucket, and paging through a random index
// by the result's after keys against a brute-force count.

#include "wendrix/aggregation/bucket/composite_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "wendrix/aggregation/agg_test_fixture.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/bucket/composite_accessors.h"
#include "wendrix/aggregation/final_result.h"

namespace wendrix::aggregation {
namespace {

using namespace agg_testing;  // NOLINT: the shared index fixture
using K = CompositeIntermediateKey;
using Form = PrecomputedAfterKey::Form;

// XOR with this turns a signed value into its column code, so 3 ^ kTop is the code of 3 in an
// integer or date column and of bucket 3 in a histogram.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// Dereferences without a check, so it is meant for floats that are known to convert.
std::uint64_t f64_code(double f) { return *f64_to_fastfield_u64(f, ColumnType::kF64); }

// A text is a kind, a colon and the value. The first colon ends the kind, so "str:x:y" holds
// "x:y"; what follows "null:" is ignored, and an unsigned number may have a plus sign.
TEST(CompositeRequestTest, AfterTexts) {
  struct Case {
    const char* text;
    K want;
  };
  const Case cases[] = {
      {"str:x:y", K{std::string("x:y")}},
      {"str:", K{std::string()}},
      {"null:abc", K{NullKey{}}},
      {"null:", K{NullKey{}}},
      {"bool:false", K{false}},
      {"ip:1.2.3.4", K{schema::ipv4_mapped(1, 2, 3, 4)}},
      {"ip:::ffff:1.2.3.4", K{schema::ipv4_mapped(1, 2, 3, 4)}},
      {"f64:inf", K{std::numeric_limits<double>::infinity()}},
      {"i64:-3", K{std::int64_t{-3}}},
      {"u64:+3", K{std::uint64_t{3}}},
      {"dt:-1", K{DateTimeNanos{-1}}},
  };
  for (const Case& c : cases) {
    auto got = parse_after_key(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_TRUE(*got == c.want) << c.text;
  }
  // The results write after keys in the same texts.
  for (const Case& c : cases) {
    // Starts from the value, not from the input text, because several texts can stand for one
    // value: "null:abc" and "null:" are both null.
    auto again = parse_after_key(after_key_text(c.want));
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_TRUE(*again == c.want) << c.text;
  }
}

// Fixes the order that merging and paging rely on. Kinds are ranked first, but signed, unsigned
// and float numbers form one kind and are compared by value, as -1, 0.5 and 1 show.
TEST(CompositeRequestTest, KeyOrderAcrossKinds) {
  // Ascending with the default missing order; descending is exactly the reverse, null last.
  const std::vector<K> ascending = {
      K{NullKey{}},
      K{false},
      K{true},
      K{std::string("a")},
      K{std::string("b")},
      K{std::int64_t{-1}},
      K{0.5},
      K{std::uint64_t{1}},
      K{schema::ipv4_mapped(10, 0, 0, 1)},
      K{DateTimeNanos{-5}},
  };
  // Compares all pairs in both positions, including an element with itself, so equality and
  // symmetry are covered too.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // The list is sorted, so the order of two positions is the order expected of their keys.
      const auto want = i <=> j;
      auto asc = composite_intermediate_key_ordering(ascending[i], ascending[j], Order::kAsc,
                                                     MissingOrder::kDefault);
      auto desc = composite_intermediate_key_ordering(ascending[i], ascending[j], Order::kDesc,
                                                      MissingOrder::kDefault);
      ASSERT_TRUE(asc && desc);
      EXPECT_EQ(*asc, want) << i << " " << j;
      // Comparing 0 with an ordering flips it: less becomes greater and equal stays equal.
      EXPECT_EQ(*desc, 0 <=> want) << i << " " << j;
    }
  }

  struct Num {
    K a, b;
    int want;  // -1, 0, 1; 9 for the NaN failure
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers and floats are compared without losing digits where the types allow it. The highest
  // int64 is below the float 2^63, although converting it to a float would make them equal, while
  // the lowest int64 is exactly -2^63.
  const Num nums[] = {
      {K{std::int64_t{3}}, K{3.0}, 0},
      {K{std::int64_t{3}}, K{3.5}, -1},
      {K{std::int64_t{-3}}, K{-2.5}, -1},
      {K{std::int64_t{-2}}, K{-2.5}, 1},
      {K{std::uint64_t{0}}, K{-0.5}, 1},
      {K{std::uint64_t{0}}, K{-0.0}, 0},
      {K{-0.5}, K{std::uint64_t{0}}, -1},
      // 2^64 - 1 rounds to the float 2^64.
      {K{std::numeric_limits<std::uint64_t>::max()}, K{18446744073709551616.0}, 0},
      {K{std::numeric_limits<std::int64_t>::max()}, K{9223372036854775808.0}, -1},
      {K{std::numeric_limits<std::int64_t>::min()}, K{-9223372036854775808.0}, 0},
      {K{std::int64_t{1}}, K{nan}, 9},
      {K{nan}, K{1.0}, 9},
      {K{std::uint64_t{1}}, K{nan}, 9},
  };
  for (const Num& n : nums) {
    auto got = composite_intermediate_key_ordering(n.a, n.b, Order::kAsc, MissingOrder::kDefault);
    if (n.want == 9) {
      // NaN has no place in the order, so the comparison must fail with an error instead of giving
      // some answer that would break sorting.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "NaN comparison is not supported");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, n.want <=> 0) << after_key_text(n.a) << " " << after_key_text(n.b);
  }
  // Floats far outside the integer range must be decided by their size alone, since they cannot be
  // cast to an integer.
  EXPECT_EQ(*num_cmp::cmp_i64_f64(5, 1e300), std::strong_ordering::less);
  EXPECT_EQ(*num_cmp::cmp_i64_f64(5, -1e300), std::strong_ordering::greater);
  EXPECT_EQ(*num_cmp::cmp_u64_f64(5, 1e300), std::strong_ordering::less);
  EXPECT_EQ(num_cmp::cmp_u64_f64(5, nan).error(), "NaN comparison is not supported");
}

// Segment readers of an index, one per segment, in segment order.
std::vector<Doc> t_docs(std::initializer_list<const char*> terms) {
  std::vector<Doc> out;
  for (const char* t : terms) {
    Doc d;
    // The id is the position in this list, so it starts at 0 again for each call.
    d.id = out.size();
    d.body = "hello";
    d.t = {t};
    out.push_back(std::move(d));
  }
  return out;
}

// Puts one source into a whole request and parses that, so the tests get the same defaults and the
// same checks as a real request.
CompositeAggregationSource source_of(std::string_view json) {
  const Aggregations req =
      request(R"({"c":{"composite":{"size":1,"sources":[{"s":)" + std::string(json) + "}]}}}");
  return std::get<CompositeAggregation>(req.at("c").agg.value).sources.at(0).second;
}

// Checks how one after value turns into a code for each column type. The same value can be exact
// in one segment and fall between two codes in another.
TEST(CompositeAccessorsTest, PrecomputedAfterKeys) {
  const TestIndex terms({t_docs({"a", "k", "z"}), t_docs({"a", "m"}), t_docs({"a", "b"})});
  const core::Searcher ts = terms.searcher();
  const CompositeAggregationSource on_t = source_of(R"({"terms":{"field":"t"}})");
  // For the after value "m": in a, k, z it falls between ordinals 1 and 2, so the next is 2; in a,
  // m it is ordinal 1 itself; in a, b it follows all terms, which gives the highest code, one that
  // no ordinal here reaches.
  const PrecomputedAfterKey str_want[] = {PrecomputedAfterKey::next(2),
                                          PrecomputedAfterKey::exact(1),
                                          PrecomputedAfterKey::next(UINT64_MAX)};
  for (std::uint32_t seg = 0; seg < 3; ++seg) {
    auto built = CompositeSourceAccessors::build_for_source(ts.segment_reader(seg), on_t,
                                                            K{std::string("m")});
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->after_key, str_want[seg]) << seg << ": " << built->after_key.debug_string();
  }

  // One document with a value in each of the number, float and date fields, so that their columns
  // exist in the segment.
  std::vector<Doc> docs(1);
  docs[0].i = {7};
  docs[0].f = {1.5};
  docs[0].u = {4};
  docs[0].d = {0};
  const TestIndex numbers({docs});
  const core::Searcher ns = numbers.searcher();
  const index::SegmentReader& reader = ns.segment_reader(0);
  struct Case {
    const char* source;
    K after;
    PrecomputedAfterKey want;
  };
  // From 2^53 on, floats hold even integers only, so 2^53 + 1 lies strictly between two codes and
  // the next one is that of 2^53 + 2.
  const double two53 = 9007199254740992.0;
  // A value the column cannot hold moves up to the lowest code after it: 2.5 becomes 3 and -2.5
  // becomes -2. One above the column's range is beyond, and one below it gives next(0), which lets
  // everything pass ascending. Histogram after values are keys, so 35 with interval 10 lies
  // between buckets 3 and 4 and gives next(4).
  const Case cases[] = {
      {R"({"terms":{"field":"i"}})", K{2.5}, PrecomputedAfterKey::next(3 ^ kTop)},
      {R"({"terms":{"field":"i"}})", K{-2.5},
       PrecomputedAfterKey::next(static_cast<std::uint64_t>(std::int64_t{-2}) ^ kTop)},
      {R"({"terms":{"field":"i"}})", K{3.0}, PrecomputedAfterKey::exact(3 ^ kTop)},
      {R"({"terms":{"field":"i"}})", K{1e300}, PrecomputedAfterKey::beyond()},
      {R"({"terms":{"field":"i"}})", K{std::uint64_t{1} << 63}, PrecomputedAfterKey::beyond()},
      {R"({"terms":{"field":"u"}})", K{2.5}, PrecomputedAfterKey::next(3)},
      {R"({"terms":{"field":"u"}})", K{std::int64_t{-1}}, PrecomputedAfterKey::next(0)},
      {R"({"terms":{"field":"f"}})", K{std::int64_t{(std::int64_t{1} << 53) + 1}},
       PrecomputedAfterKey::next(f64_code(two53 + 2))},
      {R"({"terms":{"field":"f"}})", K{std::int64_t{-4}}, PrecomputedAfterKey::exact(f64_code(-4))},
      // A kind that ranks before the column's: everything passes ascending.
      {R"({"terms":{"field":"f"}})", K{true}, PrecomputedAfterKey::next(0)},
      {R"({"terms":{"field":"f","order":"desc"}})", K{DateTimeNanos{1}},
       PrecomputedAfterKey::next(UINT64_MAX)},
      {R"({"terms":{"field":"d"}})", K{DateTimeNanos{-1}}, PrecomputedAfterKey::exact(kTop - 1)},
      {R"({"histogram":{"field":"f","interval":10}})", K{30.0},
       PrecomputedAfterKey::exact(3 ^ kTop)},
      {R"({"histogram":{"field":"f","interval":10}})", K{35.0},
       PrecomputedAfterKey::next(4 ^ kTop)},
      {R"({"histogram":{"field":"f","interval":10}})", K{-35.0},
       PrecomputedAfterKey::next(static_cast<std::uint64_t>(std::int64_t{-3}) ^ kTop)},
      {R"({"histogram":{"field":"f","interval":10,"missing_bucket":true}})", K{NullKey{}},
       PrecomputedAfterKey::next(0)},
      {R"({"histogram":{"field":"f","interval":10,"missing_bucket":true,"order":"desc"}})",
       K{NullKey{}}, PrecomputedAfterKey::next(0)},
      {R"({"histogram":{"field":"f","interval":10,"missing_bucket":true,"order":"desc",)"
       R"("missing_order":"first"}})",
       K{NullKey{}}, PrecomputedAfterKey::beyond()},
      // Date after values are taken as they are, not aligned to a bucket start.
      {R"({"date_histogram":{"field":"d","fixed_interval":"1d"}})", K{DateTimeNanos{5}},
       PrecomputedAfterKey::exact(5 ^ kTop)},
  };
  for (const Case& c : cases) {
    // Goes through the builder and not through the precompute function alone, so that null after
    // values and the missing order are covered as well.
    auto built = CompositeSourceAccessors::build_for_source(reader, source_of(c.source), c.after);
    ASSERT_TRUE(built) << c.source << ": " << built.error().to_string();
    EXPECT_EQ(built->after_key, c.want) << c.source << " after " << after_key_text(c.after) << ": "
                                        << built->after_key.debug_string();
  }

  // Without an after value every value passes; the missing value is never skipped.
  for (const char* order : {"asc", "desc"}) {
    auto built = CompositeSourceAccessors::build_for_source(
        reader, source_of(std::string(R"({"terms":{"field":"i","order":")") + order + "\"}}"),
        std::nullopt);
    ASSERT_TRUE(built);
    // The neutral after key depends on the direction: next(0) lets all codes pass ascending, while
    // descending needs beyond.
    EXPECT_EQ(built->after_key,
              PrecomputedAfterKey::all_pass(order[0] == 'a' ? Order::kAsc : Order::kDesc));
    // Either flag would change how documents without a value are treated, so both must be off when
    // there is no after value.
    EXPECT_FALSE(built->skip_missing || built->is_on_after_key);
  }

  auto fixed = CompositeSourceAccessors::build_for_source(
      reader, source_of(R"({"date_histogram":{"field":"d","fixed_interval":"1d"}})"), std::nullopt);
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->accessors.size(), 1u);
  // One day is 86400 seconds, stored as nanoseconds because the column's timestamps are
  // nanoseconds.
  EXPECT_EQ(fixed->accessors[0].date_interval,
            PrecomputedDateInterval(FixedDateInterval{86'400'000'000'000}));

  struct Refused {
    const char* source;
    std::optional<K> after;
    const char* error;
  };
  // Requests that must fail while the source is bound. A histogram does not take an integer as
  // after value, not even a whole 30, and a date histogram does not take a float. Null needs
  // missing_bucket, and exactly one of the two interval settings must be present.
  const Refused refused[] = {
      {R"({"histogram":{"field":"f","interval":10}})", K{std::int64_t{30}},
       "An invalid argument was passed: 'After key type invalid for interval composite source'"},
      {R"({"date_histogram":{"field":"d","calendar_interval":"week"}})", K{1.0},
       "An invalid argument was passed: 'After key type invalid for interval composite source'"},
      {R"({"terms":{"field":"i"}})", K{NullKey{}},
       "An invalid argument was passed: 'the 'after' key for a source cannot be null when "
       "'missing_bucket' is false'"},
      {R"({"date_histogram":{"field":"d","fixed_interval":"1d","calendar_interval":"month"}})",
       std::nullopt,
       "An invalid argument was passed: 'date histogram source must one and only one of "
       "fixed_interval or calendar_interval set'"},
      {R"({"date_histogram":{"field":"d"}})", std::nullopt,
       "An invalid argument was passed: 'date histogram source must one and only one of "
       "fixed_interval or calendar_interval set'"},
      {R"({"date_histogram":{"field":"d","fixed_interval":"0ms"}})", std::nullopt,
       "An invalid argument was passed: 'date histogram interval must be greater than 0'"},
  };
  for (const Refused& r : refused) {
    auto built = CompositeSourceAccessors::build_for_source(reader, source_of(r.source), r.after);
    ASSERT_FALSE(built.has_value()) << r.source;
    // Compares the whole message, because callers see this text.
    EXPECT_EQ(built.error().to_string(), r.error) << r.source;
  }
  // A zero interval is refused before any document is read, also in a whole search.
  EXPECT_EQ(run(numbers, R"({"c":{"composite":{"size":5,"sources":[{"s":{"date_histogram":)"
                         R"({"field":"d","fixed_interval":"0ms"}}}]}}})"),
            "An invalid argument was passed: 'date histogram interval must be greater than 0'");
}

// Address columns use compact codes that depend on the addresses stored, so the expected codes are
// read from the column instead of being written down.
TEST(CompositeAccessorsTest, AddressAfterKeys) {
  std::vector<Doc> docs(2);
  docs[0].id = 0;
  docs[0].ip = {schema::ipv4_mapped(1, 1, 1, 1)};
  docs[1].id = 1;
  docs[1].ip = {schema::ipv4_mapped(9, 9, 9, 9)};
  const TestIndex idx({docs});
  const core::Searcher searcher = idx.searcher();
  const index::SegmentReader& reader = searcher.segment_reader(0);
  const CompositeAggregationSource source = source_of(R"({"terms":{"field":"ip"}})");
  auto code_of = [&](DocId doc) {
    auto built = CompositeSourceAccessors::build_for_source(reader, source, std::nullopt);
    // The result of first is dereferenced here and its content again by the callers, which works
    // because both documents have an address.
    return *built->accessors.at(0).column.first(doc);
  };
  struct Case {
    Ipv6Addr after;
    PrecomputedAfterKey want;
  };
  // A stored address is exact, one in a gap takes the code of the next stored address, and one
  // above the last is beyond.
  const Case cases[] = {
      {schema::ipv4_mapped(1, 1, 1, 1), PrecomputedAfterKey::exact(*code_of(0))},
      {schema::ipv4_mapped(9, 9, 9, 9), PrecomputedAfterKey::exact(*code_of(1))},
      // In the blank between the two stored addresses: the next one's code.
      {schema::ipv4_mapped(5, 5, 5, 5), PrecomputedAfterKey::next(*code_of(1))},
      {schema::ipv4_mapped(200, 0, 0, 0), PrecomputedAfterKey::beyond()},
  };
  for (const Case& c : cases) {
    auto built = CompositeSourceAccessors::build_for_source(reader, source, K{c.after});
    ASSERT_TRUE(built);
    EXPECT_EQ(built->after_key, c.want)
        << ip_key_text(c.after) << " " << built->after_key.debug_string();
  }
}

// The expected days come from the calendar in std::chrono, so they are independent of the
// collector's own date arithmetic.
TEST(CompositeCollectorTest, DateBucketStarts) {
  using namespace std::chrono;
  // Nanoseconds since the epoch of a day's start, the unit date_bucket_start works in.
  auto nanos_of = [](sys_days day) {
    return duration_cast<nanoseconds>(day.time_since_epoch()).count();
  };
  constexpr std::int64_t kHour = 3'600'000'000'000;
  struct Case {
    std::int64_t t;
    PrecomputedDateInterval interval;
    std::int64_t want;
  };
  // Times before the epoch must round down, so -1 belongs to the hour that starts at -kHour, not
  // to 0. The other rows check the last nanosecond before a Monday, the leap day of 2024, and
  // March 1700, which follows a February of 28 days because 1700 is not a leap year.
  const Case cases[] = {
      {-1, FixedDateInterval{kHour}, -kHour},
      {0, FixedDateInterval{kHour}, 0},
      {kHour + 5, FixedDateInterval{kHour}, kHour},
      // 1970-01-01 was a Thursday.
      {0, CalendarInterval::kWeek, nanos_of(sys_days(1969y / December / 29))},
      {nanos_of(sys_days(2024y / January / 1)) - 1, CalendarInterval::kWeek,
       nanos_of(sys_days(2023y / December / 25))},
      {nanos_of(sys_days(2024y / February / 29)) + kHour, CalendarInterval::kMonth,
       nanos_of(sys_days(2024y / February / 1))},
      {nanos_of(sys_days(2024y / February / 29)) + kHour, CalendarInterval::kYear,
       nanos_of(sys_days(2024y / January / 1))},
      {-1, CalendarInterval::kYear, nanos_of(sys_days(1969y / January / 1))},
      {nanos_of(sys_days(1700y / March / 1)) + kHour, CalendarInterval::kMonth,
       nanos_of(sys_days(1700y / March / 1))},
  };
  for (const Case& c : cases) EXPECT_EQ(date_bucket_start(c.t, c.interval), c.want) << c.t;
}

// Runs whole searches and compares the result JSON, so key forming, the after filter, the merge of
// segments and the key texts are tested together.
TEST(CompositeCollectorTest, KeysAndTheAfterFilter) {
  // A negative number leaves the field out, which makes a document with a missing value; {3, -1}
  // has u but no i.
  auto docs_ui = [](std::initializer_list<std::pair<int, int>> pairs) {
    std::vector<Doc> out;
    for (const auto& [u, i] : pairs) {
      Doc d;
      d.id = out.size();
      d.body = "hello";
      if (u >= 0) d.u = {static_cast<std::uint64_t>(u)};
      if (i >= 0) d.i = {i};
      out.push_back(std::move(d));
    }
    return out;
  };
  // The pair (1, 5) is in both segments, so its count of 2 shows that equal keys are merged. The
  // document {3, -1} gives no key when both fields are sources, as its second source has no value.
  const TestIndex pairs({docs_ui({{1, 5}, {1, 6}, {2, 0}, {0, 9}}), docs_ui({{1, 5}, {3, -1}})});
  // The value 7 occurs with i = 0 and i = 2, on either side of the after key (7, 1), so the second
  // source decides which of the two stays.
  const TestIndex desc({docs_ui({{9, 0}, {7, 0}, {7, 2}, {5, 0}, {3, 0}})});
  const TestIndex missing({docs_ui({{1, 0}, {-1, 0}, {2, 0}})});
  std::vector<Doc> floats(3);
  // Two values in one document, 1 and 1.5, fall into the same histogram bucket of width 5.
  floats[0].f = {1, 1.5};
  floats[1].f = {3.0};
  floats[2].f = {3.5};
  for (std::size_t n = 0; n < floats.size(); ++n) floats[n].id = n;
  const TestIndex fl({floats});
  // Holds the two-valued document alone, so that a count of 2 can come from nowhere else.
  const TestIndex one_doc({{floats[0]}});
  std::vector<Doc> dates(2);
  // Dates are given in seconds here: one second before the epoch and one hour after it.
  dates[0].d = {-1};
  dates[1].d = {3600};
  dates[1].id = 1;
  const TestIndex dt({dates});

  struct Case {
    const TestIndex* idx;
    const char* body;
    const char* want;
  };
  // An after_key is expected in the result where the page is full. The week case ends at
  // -259200000 ms, three days before the epoch, the Monday that both dates share.
  const Case cases[] = {
      // A key equal to the after key is dropped; equal in the first source and greater in the
      // second is kept.
      {&pairs,
       R"("size":10,"sources":[{"a":{"terms":{"field":"u"}}},{"b":{"terms":{"field":"i"}}}],)"
       R"("after":{"a":"u64:1","b":"i64:5"})",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"a":1,"b":6}},)"
       R"({"doc_count":1,"key":{"a":2,"b":0}}]}})"},
      // Keys kept per segment are merged and cut to the size; a full page names its last key.
      {&pairs,
       R"("size":2,"sources":[{"a":{"terms":{"field":"u"}}},{"b":{"terms":{"field":"i"}}}])",
       R"({"c":{"after_key":{"a":"u64:1","b":"i64:5"},"buckets":[)"
       R"({"doc_count":1,"key":{"a":0,"b":9}},{"doc_count":2,"key":{"a":1,"b":5}}]}})"},
      // Descending after exact 7: 7 continues the after path (7 with 2 sorts after 7 with 1),
      // 5 and 3 pass, 9 is dropped.
      {&desc,
       R"("size":10,"sources":[{"a":{"terms":{"field":"u","order":"desc"}}},)"
       R"({"b":{"terms":{"field":"i"}}}],"after":{"a":"u64:7","b":"i64:1"})",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"a":7,"b":2}},)"
       R"({"doc_count":1,"key":{"a":5,"b":0}},{"doc_count":1,"key":{"a":3,"b":0}}]}})"},
      // Missing values: no key without missing_bucket; first ascending, last descending.
      {&missing, R"("size":10,"sources":[{"a":{"terms":{"field":"u"}}}])",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"a":1}},{"doc_count":1,"key":{"a":2}}]}})"},
      {&missing, R"("size":10,"sources":[{"a":{"terms":{"field":"u","missing_bucket":true}}}])",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"a":null}},{"doc_count":1,"key":{"a":1}},)"
       R"({"doc_count":1,"key":{"a":2}}]}})"},
      {&missing,
       R"("size":10,"sources":[{"a":{"terms":{"field":"u","missing_bucket":true,)"
       R"("order":"desc"}}}])",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"a":2}},{"doc_count":1,"key":{"a":1}},)"
       R"({"doc_count":1,"key":{"a":null}}]}})"},
      // After the missing key, with the missing value first: every value follows.
      {&missing,
       R"("size":10,"sources":[{"a":{"terms":{"field":"u","missing_bucket":true}}}],)"
       R"("after":{"a":"null:"})",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"a":1}},{"doc_count":1,"key":{"a":2}}]}})"},
      // With the missing value last, after a value the missing key still follows.
      {&missing,
       R"("size":10,"sources":[{"a":{"terms":{"field":"u","missing_bucket":true,)"
       R"("missing_order":"last"}}}],"after":{"a":"u64:1"})",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"a":2}},{"doc_count":1,"key":{"a":null}}]}})"},
      // Two values of one document in one histogram bucket count twice.
      {&one_doc, R"("size":10,"sources":[{"h":{"histogram":{"field":"f","interval":5}}}])",
       R"({"c":{"buckets":[{"doc_count":2,"key":{"h":0.0}}]}})"},
      // Whole floats become integer keys.
      {&fl, R"("size":10,"sources":[{"t":{"terms":{"field":"f"}}}])",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"t":1}},{"doc_count":1,"key":{"t":1.5}},)"
       R"({"doc_count":1,"key":{"t":3}},{"doc_count":1,"key":{"t":3.5}}]}})"},
      // One second before the epoch falls in the hour before it; keys are milliseconds.
      {&dt, R"("size":10,"sources":[{"d":{"date_histogram":{"field":"d","fixed_interval":"1h"}}}])",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"d":-3600000}},)"
       R"({"doc_count":1,"key":{"d":3600000}}]}})"},
      // A histogram over a date column counts in milliseconds.
      {&dt, R"("size":10,"sources":[{"d":{"histogram":{"field":"d","interval":7200000}}}])",
       R"({"c":{"buckets":[{"doc_count":1,"key":{"d":-7200000.0}},)"
       R"({"doc_count":1,"key":{"d":0.0}}]}})"},
      {&dt,
       R"("size":10,"sources":[{"d":{"date_histogram":{"field":"d","calendar_interval":"week"}}}])",
       R"({"c":{"buckets":[{"doc_count":2,"key":{"d":-259200000}}]}})"},
  };
  for (const Case& c : cases) {
    // An error would show up here as its message in place of the JSON, so a failing request cannot
    // pass unnoticed.
    EXPECT_EQ(run(*c.idx, std::string(R"({"c":{"composite":{)") + c.body + "}}}"), c.want)
        << c.body;
  }
  // A parent bucket without keys still reports its composite result.
  EXPECT_EQ(run(pairs, R"({"f":{"filter":"t:nothing","aggs":{"c":{"composite":{"size":3,)"
                       R"("sources":[{"a":{"terms":{"field":"u"}}}]}}}}})"),
            R"({"f":{"c":{"buckets":[]},"doc_count":0}})");

  // Sixteen sources are the most.
  for (int n : {16, 17}) {
    // All sources read the same field, as only their number matters. The names are padded to two
    // digits.
    std::string sources;
    for (int s = 0; s < n; ++s) {
      sources += (s > 0 ? "," : "") + std::string(R"({"s)") + (s < 10 ? "0" : "") +
                 std::to_string(s) + R"(":{"terms":{"field":"u"}}})";
    }
    const std::string out =
        run(missing, R"({"c":{"composite":{"size":1,"sources":[)" + sources + "]}}}");
    // Sixteen sources must give a normal page. Its size is 1 and the lowest value of u is 1, so
    // the after key starts with s00 at 1; rfind from position 0 tests that the text begins so.
    if (n == 16) {
      EXPECT_EQ(out.rfind(R"({"c":{"after_key":{"s00":"u64:1",)", 0), 0u) << out;
    } else {
      EXPECT_EQ(out,
                "An invalid argument was passed: 'composite aggregation source supports "
                "maximum 16 sources'");
    }
  }
}

// Histogram keys of an interval that floats do not hold exactly (3 * 0.1 is 0.30000000000000004,
// which divided by 0.1 is above 3; 31 * 0.3 divided by 0.3 is below 31): paging one key at a
// time through the after keys the results give visits every (bucket, term) pair once, in order.
TEST(CompositeCollectorTest, HistogramAfterKeysOfInexactIntervals) {
  // Includes buckets such as 3 and 31 whose key, divided by the interval again, does not give back
  // a whole number, and negative ones where rounding down goes away from zero.
  const std::int64_t buckets[] = {-29, -12, -3, 0, 3, 6, 12, 24, 29, 31};
  for (double interval : {0.1, 0.3}) {
    std::vector<Doc> docs;
    std::vector<std::pair<std::int64_t, std::uint64_t>> model;
    for (std::int64_t b : buckets) {
      // Two terms per bucket: after the first, the next page must stay in the same bucket. If the
      // after key were taken for a neighbouring bucket, the second term would be lost or the first
      // one repeated.
      for (std::uint64_t u : {1, 2}) {
        Doc d;
        d.id = docs.size();
        d.body = "hello";
        // The value sits in the middle of its bucket, so rounding errors cannot push it over an
        // edge.
        d.f = {(static_cast<double>(b) + 0.5) * interval};
        d.u = {u};
        // Computed from the stored value with the same division and floor that the collector uses,
        // not copied from b.
        model.emplace_back(static_cast<std::int64_t>(std::floor(d.f[0] / interval)), u);
        docs.push_back(std::move(d));
      }
    }
    const TestIndex idx({docs});
    for (const char* order : {"asc", "desc"}) {
      std::sort(model.begin(), model.end());
      if (std::string_view(order) == "desc") {
        // The direction applies to the histogram alone. The stable sort reverses the buckets and
        // keeps the terms within each of them ascending.
        std::stable_sort(model.begin(), model.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
      }
      std::vector<std::string> want;
      for (const auto& [b, u] : model) {
        base::json::Value key = base::json::Value::object();
        // The same product as in the collector, so inexact keys such as 0.30000000000000004 agree
        // to the last digit in the JSON text.
        key.add_member("h", base::json::Value(static_cast<double>(b) * interval));
        key.add_member("u", base::json::Value(u));
        want.push_back(base::json::to_string_compact(key));
      }
      std::vector<std::string> got;
      std::string after;
      // There are 20 pairs, so 50 pages are enough to finish, and a paging loop that goes round in
      // circles still ends and then fails the comparison.
      for (int page = 0; page < 50; ++page) {
        const std::string out =
            run(idx, std::string(R"({"c":{"composite":{"size":1,"sources":[)") +
                         R"({"h":{"histogram":{"field":"f","interval":)" +
                         base::json::to_string_compact(base::json::Value(interval)) +
                         R"(,"order":")" + order + R"("}}},{"u":{"terms":{"field":"u"}}}])" +
                         (after.empty() ? "" : R"(,"after":)" + after) + "}}}");
        auto json = base::json::parse(out);
        ASSERT_TRUE(json.has_value()) << out;
        const base::json::Value& result = *json->find("c");
        for (const auto& bucket : *result.find("buckets")->as_array()) {
          got.push_back(base::json::to_string_compact(*bucket.find("key")));
        }
        const base::json::Value* next = result.find("after_key");
        // With size 1, a page that has a bucket is full and names an after key, so paging goes on
        // until a page comes back empty.
        if (next == nullptr || result.find("buckets")->as_array()->empty()) break;
        // The after key is passed on as the result wrote it, so its text must lead back to the
        // same bucket.
        after = base::json::to_string_compact(*next);
      }
      EXPECT_EQ(got, want) << "interval " << interval << " " << order;
    }
  }
}

// -0.0 and 0.0 of a float column are one term, key 0: the segment keeps the lowest keys by
// that term, and an after key of either zero continues on it.
TEST(CompositeCollectorTest, MinusZeroIsZero) {
  // Both zeros occur with u = 1, and -0.0 also with u = 5. As two terms they would give (-0.0, 1),
  // (-0.0, 5) and (0.0, 1), and a size of 1 would keep the first with a count of 1.
  std::vector<Doc> docs(3);
  docs[0].f = {-0.0};
  docs[0].u = {5};
  docs[1].f = {0.0};
  docs[1].u = {1};
  docs[2].f = {-0.0};
  docs[2].u = {1};
  for (std::size_t n = 0; n < docs.size(); ++n) docs[n].id = n;
  const TestIndex idx({docs});
  const std::string head =
      R"({"c":{"composite":{"size":1,"sources":[{"a":{"terms":{"field":"f"}}},)"
      R"({"b":{"terms":{"field":"u"}}}])";
  struct Case {
    const char* after;
    const char* want;
  };
  // The first page must count both documents with u = 1. Going on after either zero must then
  // reach u = 5, and after that nothing is left.
  const Case cases[] = {
      {"", R"({"c":{"after_key":{"a":"i64:0","b":"u64:1"},"buckets":[)"
           R"({"doc_count":2,"key":{"a":0,"b":1}}]}})"},
      {R"("a":"i64:0","b":"u64:1")", R"({"c":{"after_key":{"a":"i64:0","b":"u64:5"},"buckets":[)"
                                     R"({"doc_count":1,"key":{"a":0,"b":5}}]}})"},
      {R"("a":"f64:-0","b":"u64:1")", R"({"c":{"after_key":{"a":"i64:0","b":"u64:5"},"buckets":[)"
                                      R"({"doc_count":1,"key":{"a":0,"b":5}}]}})"},
      {R"("a":"i64:0","b":"u64:5")", R"({"c":{"buckets":[]}})"},
  };
  for (const Case& c : cases) {
    // An empty text leaves the whole after clause out of the request.
    const std::string after = *c.after ? std::string(R"(,"after":{)") + c.after + "}" : "";
    EXPECT_EQ(run(idx, head + after + "}}}"), c.want) << c.after;
  }
}

// A term that is not UTF-8 cannot be a key text: the aggregation fails instead of writing
// bytes that no JSON reader takes back.
TEST(CompositeCollectorTest, TermsThatAreNotUtf8) {
  // The fixture supplies an index whose field t holds a term that is not valid UTF-8.
  index::Index index = index_with_a_cut_term();
  auto reader = index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader.has_value());
  const AggregationCollector collector(
      request(R"({"c":{"composite":{"size":5,"sources":[{"s":{"terms":{"field":"t"}}}]}}})"),
      std::nullopt);
  auto out = reader->searcher().search(query::AllQuery(), collector);
  // Dereferences the result only when the assertion fails, which is when there is a result to
  // print.
  ASSERT_FALSE(out.has_value()) << base::json::to_string_compact(to_json(*out));
  EXPECT_EQ(out.error().to_string(),
            "Data corrupted: 'Data corruption: invalid utf-8 in term dictionary term.'");
}

// A whole number held in a float column and in an integer column of one terms source gives
// two kept keys with one intermediate key: one bucket, counts added, sub-aggregations merged.
TEST(CompositeCollectorTest, TwoColumnsOfOneSourceShareABucket) {
  // Documents 0 and 1 hold 3 as a float and as an integer. The values of u are 1, 2 and 4, so a
  // sum tells which documents went into a bucket.
  std::vector<Doc> docs(3);
  docs[0].f = {3.0};
  docs[0].u = {1};
  docs[1].i = {3};
  docs[1].u = {2};
  docs[2].f = {4.5};
  docs[2].u = {4};
  for (std::size_t n = 0; n < docs.size(); ++n) docs[n].id = n;
  const TestIndex idx({docs});
  const core::Searcher searcher = idx.searcher();
  const index::SegmentReader& reader = searcher.segment_reader(0);
  // Asks for the float field alone; the integer column is added to the source by hand further
  // down.
  const Aggregations req =
      request(R"({"c":{"composite":{"size":10,"sources":[{"k":{"terms":{"field":"f"}}}]},)"
              R"("aggs":{"s":{"sum":{"field":"u"}},"t":{"terms":{"field":"u"}}}}})");
  AggregationsSegmentCtx ctx(
      AggContextParams(AggregationLimits(), tokenizer::TokenizerManager::default_()));
  // Has to come before the accessors are replaced, because it fills the request data slot that
  // holds them.
  auto nodes = build_nodes("c", req.at("c"), reader, 0, ctx, true);
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  // As a JSON path typed differently per document would open: a float and an integer column.
  auto f_col = reader.fast_fields().u64_lenient_for_type(NUMERIC_TYPES, "f");
  auto i_col = reader.fast_fields().u64_lenient_for_type(NUMERIC_TYPES, "i");
  ASSERT_TRUE(f_col && *f_col && i_col && *i_col);
  auto& accessors = ctx.per_request.composite_req_data.at(0)->composite_accessors.at(0).accessors;
  // The float column becomes sort key 1 and the integer column sort key 2. The two 3s are thus
  // separate keys in the map and meet only when they are decoded.
  accessors.clear();
  for (auto* col : {&**f_col, &**i_col}) {
    accessors.push_back(CompositeAccessor{col->first, std::nullopt, {}, col->second});
  }
  auto collector = build_segment_agg_collectors_generic(ctx, *nodes);
  ASSERT_TRUE(collector) << collector.error().to_string();
  // Drives the collector by hand in the order it needs: prepare the bucket, collect, flush the
  // cached documents to the sub-aggregations, then take the result.
  const std::vector<DocId> all = {0, 1, 2};
  ASSERT_TRUE((*collector)->prepare_max_bucket(0, ctx));
  ASSERT_TRUE((*collector)->collect(0, all, ctx));
  ASSERT_TRUE((*collector)->flush(ctx));
  IntermediateAggregationResults results;
  ASSERT_TRUE((*collector)->add_intermediate_aggregation_result(ctx, results, 0));
  auto final = into_final_result(std::move(results), req, AggregationLimits());
  ASSERT_TRUE(final) << final.error().to_string();
  // The shared bucket has count 2 and sum 1 + 2 = 3, and its terms sub-aggregation lists both u
  // values, so nothing of the second key was dropped in the merge.
  EXPECT_EQ(base::json::to_string_compact(to_json(*final)),
            R"({"c":{"buckets":[{"doc_count":2,"key":{"k":3},"s":{"value":3.0},)"
            R"("t":{"buckets":[{"doc_count":1,"key":1},{"doc_count":1,"key":2}],)"
            R"("doc_count_error_upper_bound":0,"sum_other_doc_count":0}},)"
            R"({"doc_count":1,"key":{"k":4.5},"s":{"value":4.0},)"
            R"("t":{"buckets":[{"doc_count":1,"key":4}],)"
            R"("doc_count_error_upper_bound":0,"sum_other_doc_count":0}}]}})");

  // The harvested parent bucket starts again from nothing.
  const std::vector<DocId> last = {2};
  // No new prepare call is needed, since taking the result left an empty map in the bucket's
  // place.
  ASSERT_TRUE((*collector)->collect(0, last, ctx));
  ASSERT_TRUE((*collector)->flush(ctx));
  IntermediateAggregationResults again;
  ASSERT_TRUE((*collector)->add_intermediate_aggregation_result(ctx, again, 0));
  const auto& composite = std::get<IntermediateCompositeBucketResult>(
      std::get<IntermediateBucketResult>(again.results().at("c").value).value);
  // A single entry with count 1 proves the reset. Keys left from the first round would show 3 as
  // well, and 4.5 with a count of 2.
  ASSERT_EQ(composite.entries.size(), 1u);
  EXPECT_EQ(composite.entries.begin()->first, (CompositeKeyList{K{4.5}}));
  EXPECT_EQ(composite.entries.begin()->second.doc_count, 1u);
}

// Paging: a three-source composite over a random index, with a JSON path typed differently per
// document (text, integer, float and boolean columns), is followed page by page through the
// after keys of the result JSON. Every combination must come exactly once, in order, with the
// count of a loop over the live documents.
namespace paging {

// Field numbers used when documents are written. They must follow the order in which paging_schema
// adds its fields.
enum : std::uint32_t { kPid = 0, kJson, kHeight, kDay };

schema::Schema paging_schema() {
  schema::SchemaBuilder b;
  schema::NumericOptions id;
  // Indexed so that documents can be deleted by their id term. The other fields are fast, as the
  // composite sources read columns.
  id.indexed = true;
  (void)b.add_field(FieldEntry("id", FieldType::u64(id)));
  schema::JsonObjectOptions json;
  json.fast.value = schema::FastFieldTextOptions::IsEnabled{true};
  (void)b.add_field(FieldEntry("j", FieldType::json_object(json)));
  schema::NumericOptions fast;
  fast.fast = true;
  (void)b.add_field(FieldEntry("h", FieldType::f64(fast)));
  schema::DateOptions date;
  date.fast = true;
  (void)b.add_field(FieldEntry("d", FieldType::date(date)));
  return std::move(b).build();
}

// The plain form of a document, from which both the index and the expected counts are made, so the
// two cannot drift apart.
struct PagingDoc {
  std::uint64_t id = 0;
  std::vector<base::json::Value> k;  // values of the path j.k
  std::vector<double> h;
  std::vector<std::int64_t> d;  // seconds
  // False for documents that are deleted after they have been written; the model leaves them out.
  bool alive = true;
};

CompactDoc paging_compact(const PagingDoc& m) {
  CompactDoc doc;
  (void)doc.add_field(kPid, OwnedValue::u64(m.id));
  // Without values no JSON object is added at all, so the path is missing for that document.
  if (!m.k.empty()) {
    base::json::Value values = base::json::Value::array();
    for (const auto& v : m.k) values.push_back(v);
    base::json::Value object = base::json::Value::object();
    object.add_member("k", std::move(values));
    (void)doc.add_field(kJson, OwnedValue::from_json(std::move(object)));
  }
  for (double v : m.h) (void)doc.add_field(kHeight, OwnedValue::f64(v));
  for (auto v : m.d) {
    (void)doc.add_field(kDay, OwnedValue::date(wendrix_common::DateTime::from_timestamp_secs(v)));
  }
  return doc;
}

// The settings of one source, kept beside its JSON because the model must sort by the same
// direction and missing order that the request asks for.
struct Source {
  std::string json;
  Order order = Order::kAsc;
  MissingOrder missing_order = MissingOrder::kDefault;
  bool missing_bucket = false;
};

using ModelKey = std::vector<K>;

TEST(CompositePagingTest, EveryCombinationOnceInOrder) {
  // A fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 rng(24);
  const std::vector<std::vector<PagingDoc>> segments = [&] {
    std::vector<std::vector<PagingDoc>> out(3);
    std::uint64_t id = 0;
    const char* words[] = {"a", "b", "c"};
    for (auto& seg : out) {
      for (int n = 0; n < 70; ++n) {
        PagingDoc d;
        d.id = id++;
        // Zero to two values, so that missing values and documents with several keys both occur.
        const int nk = static_cast<int>(rng() % 3);
        for (int v = 0; v < nk; ++v) {
          switch (rng() % 4) {
            case 0:
              d.k.emplace_back(std::string(words[rng() % 3]));
              break;
            case 1:
              // Integers from -2 to 2. They overlap with the float 2.0 below, which has to share a
              // key with the integer 2.
              d.k.emplace_back(static_cast<std::int64_t>(rng() % 5) - 2);
              break;
            case 2:
              d.k.emplace_back(rng() % 2 ? 0.5 : 2.0);
              break;
            default:
              d.k.emplace_back(rng() % 2 == 0);
          }
        }
        const int nh = static_cast<int>(rng() % 3);
        // Heights from -3.0 to 6.9, which gives negative histogram buckets too.
        for (int v = 0; v < nh; ++v) d.h.push_back(static_cast<double>(rng() % 100) / 10.0 - 3);
        // About one document in four has no date. The others fall on 90 consecutive days and so
        // spread over several weeks and months.
        if (rng() % 4 != 0)
          d.d.push_back(1'700'000'000 + static_cast<std::int64_t>(rng() % 90) * 86'400);
        // About one document in eight is deleted later.
        d.alive = rng() % 8 != 0;
        seg.push_back(std::move(d));
      }
    }
    return out;
  }();

  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = *index::IndexBuilder().schema(paging_schema()).create(ram->box_clone());
  // Each list is written and committed by itself, so that keys have to be merged across segments.
  for (const auto& seg : segments) {
    std::vector<CompactDoc> out;
    for (const PagingDoc& m : seg) out.push_back(paging_compact(m));
    ASSERT_TRUE(testing::write_and_commit(index, out));
  }
  {
    // Deletes after all documents are committed, so the deletions apply to documents that are
    // already stored.
    auto writer = indexer::IndexWriter::create(index, 16'777'216, 1);
    ASSERT_TRUE(writer.has_value());
    for (const auto& seg : segments) {
      for (const PagingDoc& m : seg) {
        if (!m.alive) (*writer)->delete_term(Term::from_field_u64(Field(kPid), m.id));
      }
    }
    ASSERT_TRUE((*writer)->commit().has_value());
  }
  // Opened after the deletions are committed, because a reader with the manual policy does not
  // reload by itself.
  auto reader = index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader.has_value());
  const core::Searcher searcher = reader->searcher();
  // Two sources of the same path typed per value would need a second JSON path; the dates
  // and heights give the other two kinds of source.
  ASSERT_GE(searcher.segment_reader(0).fast_fields().dynamic_column_handles("j.k")->size(), 3u);

  const Order orders[] = {Order::kAsc, Order::kDesc};
  const MissingOrder missing_orders[] = {MissingOrder::kDefault, MissingOrder::kFirst,
                                         MissingOrder::kLast};
  // The configurations switch between fixed weeks and calendar months and vary direction, missing
  // bucket and missing order, so null keys and reversed sources meet in different places.
  for (int config = 0; config < 8; ++config) {
    Source sources[3];
    sources[0].json = R"("terms":{"field":"j.k")";
    sources[1].json = R"("histogram":{"field":"h","interval":2.5)";
    sources[2].json = config % 2 == 0
                          ? R"("date_histogram":{"field":"d","fixed_interval":"7d")"
                          : R"("date_histogram":{"field":"d","calendar_interval":"month")";
    std::string source_list;
    for (int s = 0; s < 3; ++s) {
      Source& src = sources[s];
      src.order = orders[(config + s) % 2];
      // The three sources give three different remainders, so in each configuration exactly one
      // source has no missing bucket and drops documents without a value.
      src.missing_bucket = (config / 2 + s) % 3 != 0;
      // The offsets 0, 2 and 4 differ modulo 3, so each configuration uses all three missing
      // orders.
      src.missing_order = missing_orders[(config + 2 * s) % 3];
      // Indexed by the enum's number, so the texts must stand in the order in which MissingOrder
      // declares its values.
      const char* mo[] = {"default", "first", "last"};
      source_list += std::string(s > 0 ? "," : "") + R"({")" + std::string(1, 'a' + s) + R"(":{)" +
                     src.json + R"(,"order":")" + (src.order == Order::kAsc ? "asc" : "desc") +
                     R"(","missing_bucket":)" + (src.missing_bucket ? "true" : "false") +
                     R"(,"missing_order":")" + mo[static_cast<int>(src.missing_order)] + R"("}}})";
    }

    // The brute-force count.
    auto less = [&](const ModelKey& x, const ModelKey& y) {
      // The first source in which the keys differ decides. The ordering function itself is checked
      // on its own in KeyOrderAcrossKinds.
      for (int s = 0; s < 3; ++s) {
        auto o = composite_intermediate_key_ordering(x[s], y[s], sources[s].order,
                                                     sources[s].missing_order);
        EXPECT_TRUE(o.has_value());
        if (*o != 0) return *o < 0;
      }
      return false;
    };
    // With this comparison the map is already in page order, and keys that compare equal share one
    // count.
    std::map<ModelKey, std::uint64_t, decltype(less)> model(less);
    for (const auto& seg : segments) {
      for (const PagingDoc& m : seg) {
        // Deleted documents must not be counted by the search either.
        if (!m.alive) continue;
        std::vector<K> parts[3];
        for (const auto& v : m.k) {
          if (const std::string* text = v.as_string()) {
            parts[0].push_back(K{*text});
          } else if (v.is_bool()) {
            parts[0].push_back(K{*v.as_bool()});
          } else if (v.is_integer()) {
            parts[0].push_back(K{*v.as_i64()});
          } else {
            const double f = *v.as_f64();
            // A whole float becomes an integer key, as in the collector, so 2.0 counts with the
            // integer 2.
            parts[0].push_back(std::trunc(f) == f ? K{static_cast<std::int64_t>(f)} : K{f});
          }
        }
        // The lower edge of the bucket: a height of -0.1 gives -2.5, not 0.
        for (double h : m.h) parts[1].push_back(K{std::floor(h / 2.5) * 2.5});
        for (std::int64_t secs : m.d) {
          using namespace std::chrono;
          const sys_seconds t{seconds(secs)};
          sys_days start;
          if (config % 2 == 0) {
            const std::int64_t week = 7 * 86'400;
            // Fixed weeks count from the epoch and so begin on a Thursday, unlike calendar weeks.
            // The remainder is made non-negative before it is subtracted.
            start =
                sys_days(floor<days>(sys_seconds(seconds(secs - ((secs % week) + week) % week))));
          } else {
            const year_month_day ymd{floor<days>(t)};
            start = sys_days(ymd.year() / ymd.month() / 1);
          }
          parts[2].push_back(
              K{DateTimeNanos{duration_cast<nanoseconds>(start.time_since_epoch()).count()}});
        }
        for (int s = 0; s < 3; ++s) {
          // A source that stays empty here makes the loops below add nothing, which is how a
          // document without a missing bucket drops out.
          if (parts[s].empty() && sources[s].missing_bucket) parts[s].push_back(K{NullKey{}});
        }
        for (const K& a : parts[0]) {
          for (const K& b : parts[1]) {
            // Repeated parts are counted repeatedly: two heights in one bucket add 2 to each key
            // they are in.
            for (const K& c : parts[2]) ++model[ModelKey{a, b, c}];
          }
        }
      }
    }
    // Makes sure that there is enough to page through; with few keys the test would prove little.
    ASSERT_GT(model.size(), 20u) << config;

    // Writes a model key as the result JSON does, so that keys can be compared as text.
    auto key_json = [](const ModelKey& key) {
      base::json::Value out = base::json::Value::object();
      for (int s = 0; s < 3; ++s) {
        const CompositeKey final = into_composite_key(key[s]);
        base::json::Value v;
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              // A null key leaves v at its default, which stands for JSON null.
              if constexpr (!std::is_same_v<T, NullKey>) v = base::json::Value(x);
            },
            final.value);
        out.add_member(std::string(1, 'a' + s), std::move(v));
      }
      return base::json::to_string_compact(out);
    };

    // Moves on by one with each returned bucket, so a key that is skipped, repeated or out of
    // order shows up at the next comparison.
    auto expected = model.begin();
    std::string after;
    int pages = 0;
    for (;; ++pages) {
      // Ends the test if the after keys stop making progress.
      ASSERT_LT(pages, 1000);
      const std::string req = R"({"c":{"composite":{"size":10,"sources":[)" + source_list + "]" +
                              (after.empty() ? "" : R"(,"after":)" + after) + "}}}";
      // Each page is a new request that knows nothing of the earlier ones except the after key.
      const AggregationCollector collector(request(req), std::nullopt);
      auto out = searcher.search(query::AllQuery(), collector);
      ASSERT_TRUE(out) << out.error().to_string();
      // The result is written to text and parsed again, so the after key takes the same way as for
      // a client of the JSON.
      auto json = base::json::parse(base::json::to_string_compact(to_json(*out)));
      ASSERT_TRUE(json.has_value());
      const base::json::Value& result = *json->find("c");
      const auto& buckets = *result.find("buckets")->as_array();
      for (const auto& bucket : buckets) {
        // Stops before the iterator is read past its end when the search returns more keys than
        // expected.
        ASSERT_NE(expected, model.end()) << "config " << config << " page " << pages;
        EXPECT_EQ(base::json::to_string_compact(*bucket.find("key")), key_json(expected->first))
            << "config " << config << " page " << pages;
        EXPECT_EQ(bucket.find("doc_count")->as_u64(), expected->second)
            << "config " << config << " " << key_json(expected->first);
        ++expected;
      }
      const base::json::Value* next = result.find("after_key");
      // A page without an after key is the last one and must not be full. If the number of keys is
      // a multiple of 10, an empty page follows the last full one.
      if (buckets.empty() || next == nullptr) {
        EXPECT_LT(buckets.size(), 10u);
        break;
      }
      after = base::json::to_string_compact(*next);
    }
    // Keys left over mean that the search ended before all of them had been returned.
    EXPECT_EQ(expected, model.end()) << "config " << config << ": stopped early";
    // The counter holds the pages before the last one, so at least three requests were made and an
    // after key was followed at least twice.
    EXPECT_GT(pages, 1) << config;
  }
}

}  // namespace paging

}  // namespace
}  // namespace wendrix::aggregation
