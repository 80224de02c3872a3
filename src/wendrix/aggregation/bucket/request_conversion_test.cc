/*
 * Pins how request values become the forms the bucket aggregations work with: duration texts turn
 * into milliseconds, a date histogram request into a plain histogram request, and a terms request
 * into settings with the defaults filled in. The conversions are called directly, without an
 * index, and their errors are compared as text.
 */
#include <gtest/gtest.h>

#include <string>

#include "wendrix/aggregation/bucket/histogram.h"
#include "wendrix/aggregation/bucket/terms.h"

namespace wendrix::aggregation {
namespace {

TEST(ParseIntoMillisecondsTest, Table) {
  struct Case {
    const char* text;
    const char* outcome;  // milliseconds, or the error's debug form
  };
  // The largest accepted value, 9223372036854 ms, is the last whole millisecond count whose
  // nanoseconds still fit a signed 64-bit integer. 106752 days are 9223372800000 ms, just above
  // it. Digits that overflow 64 bits by themselves are reported as a missing number, not as out of
  // bounds.
  const Case cases[] = {
      {"1d", "86400000"},
      {"90m", "5400000"},
      {"1500ms", "1500"},
      {"2hours", "7200000"},
      {"9223372036854ms", "9223372036854"},
      {"1w", "UnitNotRecognized(\"w\")"},
      {"1M", "UnitNotRecognized(\"M\")"},
      {"1.5h", "UnitNotRecognized(\".5h\")"},
      {"d", "NumberMissing(\"d\")"},
      {" 1d", "NumberMissing(\" 1d\")"},
      {"99999999999999999999ms", "NumberMissing(\"99999999999999999999ms\")"},
      {"30", "UnitMissing(\"30\")"},
      {"9223372036855ms", "OutOfBounds(\"9223372036855ms\")"},
      {"106752d", "OutOfBounds(\"106752d\")"},
      {"9223372036854775807d", "OutOfBounds(\"9223372036854775807d\")"},
  };
  for (const Case& c : cases) {
    auto r = parse_into_milliseconds(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().debug_string(), c.outcome) << c.text;
  }
}

TEST(ToHistogramReqTest, ChecksInOrderAndConvertsOffsets) {
  auto outcome = [](DateHistogramAggregationReq req) {
    auto r = to_histogram_req(req);
    if (!r) return r.error().to_string();
    // std::to_string prints a double with six decimals, so one hour reads 3600000.000000.
    return std::to_string(r->interval) + " " + (r->offset ? std::to_string(*r->offset) : "none");
  };
  DateHistogramAggregationReq base;
  base.field = "t";
  base.fixed_interval = "1h";
  EXPECT_EQ(outcome(base), "3600000.000000 none");
  for (const char* offset : {"-2h", "+2h", "2h"}) {
    DateHistogramAggregationReq r = base;
    r.offset = offset;
    EXPECT_EQ(outcome(r), offset[0] == '-' ? "3600000.000000 -7200000.000000"
                                           : "3600000.000000 7200000.000000");
  }
  DateHistogramAggregationReq empty_offset = base;
  empty_offset.offset = "";
  EXPECT_EQ(outcome(empty_offset), "Date histogram parse error: InvalidOffset(\"\")");

  // The refused fields are set together, so each reset below uncovers the next check: `interval`,
  // then `calendar_interval`, then `format`.
  DateHistogramAggregationReq all = base;
  all.interval = "1d";
  all.calendar_interval = "month";
  all.format = "yyyy";
  EXPECT_EQ(outcome(all),
            "An invalid argument was passed: '`interval` parameter \"1d\" in date histogram is "
            "unsupported, only `fixed_interval` is supported'");
  all.interval.reset();
  EXPECT_NE(outcome(all).find("`calendar_interval` parameter \"month\""), std::string::npos);
  all.calendar_interval.reset();
  EXPECT_EQ(outcome(all),
            "An invalid argument was passed: 'format parameter on date_histogram is unsupported'");
  DateHistogramAggregationReq missing;
  missing.field = "t";
  EXPECT_EQ(outcome(missing),
            "An invalid argument was passed: 'fixed_interval in date histogram is missing'");
}

TEST(TermsAggregationInternalTest, Defaults) {
  TermsAggregation req;
  req.field = "f";
  TermsAggregationInternal d = TermsAggregationInternal::from_req(req);
  EXPECT_EQ(d.size, 10u);
  EXPECT_EQ(d.segment_size, 100u);
  EXPECT_EQ(d.min_doc_count, 1u);
  EXPECT_TRUE(d.show_term_doc_count_error);

  req.size = 50;
  req.segment_size = 20;
  // An order by key also switches off the default display of the count error.
  req.order = CustomOrder{OrderTarget{OrderTarget::Key{}}, Order::kAsc};
  d = TermsAggregationInternal::from_req(req);
  EXPECT_EQ(d.segment_size, 50u);  // never below size
  EXPECT_FALSE(d.show_term_doc_count_error);

  // Without its own value, segment_size is derived from size again. Ten times 4000000000 taken
  // modulo 2^32 would be 1345294336, less than size itself.
  req.segment_size.reset();
  req.size = 4'000'000'000u;
  // Ten times the size saturates instead of wrapping below it.
  EXPECT_EQ(TermsAggregationInternal::from_req(req).segment_size, 4'294'967'295u);
}

}  // namespace
}  // namespace wendrix::aggregation
