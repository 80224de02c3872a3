/*
 * Pins the exact display and debug texts of both error types, and the link from an aggregation
 * error to the parse error that caused it. Tables pair each error with its expected texts.
 */
#include "wendrix/aggregation/error.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrix::aggregation {
namespace {

using wendrix_common::ByteCount;
using P = DateHistogramParseError;

TEST(AggregationErrorTest, DisplayAndDebugForms) {
  struct Case {
    AggregationError error;
    std::string display, debug;
  };
  // One case for each of the five kinds. The memory case includes an amount that needs rounding:
  // 1500001000 bytes appear as 1.50 GB, the extra 1000 lost at two decimals.
  const Case cases[] = {
      {AggregationError::internal_error("a \"b\""), "InternalError: \"a \\\"b\\\"\"",
       "InternalError(\"a \\\"b\\\"\")"},
      {AggregationError::invalid_request("no field"), "InvalidRequest: \"no field\"",
       "InvalidRequest(\"no field\")"},
      {P{P::Kind::kUnitNotRecognized, "w"}, "Date histogram parse error: UnitNotRecognized(\"w\")",
       "DateHistogramParseError(UnitNotRecognized(\"w\"))"},
      {AggregationError::memory_exceeded(ByteCount{1'500'000}, ByteCount{1'500'001'000}),
       "Aborting aggregation because memory limit was exceeded. Limit: 1.50 MB, Current: 1.50 GB",
       "MemoryExceeded { limit: 1.50 MB, current: 1.50 GB }"},
      {AggregationError::bucket_limit_exceeded(65000, 65001),
       "Aborting aggregation because bucket limit was exceeded. Limit: 65000, Current: 65001",
       "BucketLimitExceeded { limit: 65000, current: 65001 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(DateHistogramParseErrorTest, DisplaysQuoteTheText) {
  struct Case {
    P error;
    const char* display;
  };
  // Here the sentence form is checked, which an AggregationError does not show because it embeds
  // the debug form.
  const Case cases[] = {
      {{P::Kind::kUnitNotRecognized, "w"}, "Unit not recognized in passed String \"w\""},
      {{P::Kind::kNumberMissing, "d"}, "Number not found in passed String \"d\""},
      {{P::Kind::kUnitMissing, "30"}, "Unit not found in passed String \"30\""},
      {{P::Kind::kInvalidOffset, ""}, "passed offset is invalid \"\""},
      {{P::Kind::kOutOfBounds, "9999999999999d"},
       "passed value is out of bounds: \"9999999999999d\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((P{P::Kind::kOutOfBounds, "x"}.debug_string()), "OutOfBounds(\"x\")");
  // Compiles only while the converting constructor stays implicit.
  AggregationError wrapped = P{P::Kind::kUnitMissing, "1"};
  // Stops the test here on nullptr, since the next line dereferences the pointer.
  ASSERT_NE(wrapped.source(), nullptr);
  EXPECT_EQ(*wrapped.source(), (P{P::Kind::kUnitMissing, "1"}));
  EXPECT_EQ(AggregationError::internal_error("x").source(), nullptr);
}

}  // namespace
}  // namespace wendrix::aggregation
