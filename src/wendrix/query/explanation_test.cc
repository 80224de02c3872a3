/*
 * Checks the exact JSON text of a small explanation tree and that a copied tree is independent of
 * its source. The layout test compares whole strings, so key order, indentation and the lack of a
 * final newline are all pinned.
 */
#include "wendrix/query/explanation.h"

#include <gtest/gtest.h>

#include <limits>

namespace wendrix::query {
namespace {

TEST(ExplanationTest, PrettyJsonLayout) {
  const float inf = std::numeric_limits<float>::infinity();
  Explanation root("root", 0.0f);
  // NaN here and the two infinities below must all print as null.
  Explanation first("first", std::numeric_limits<float>::quiet_NaN());
  first.add_context("term a");
  first.add_context("line \"two\"");
  Explanation inner("inner", -inf);
  // Separates a list that is present but empty from one that is absent, as in the second and third
  // nodes.
  inner.create_empty_details();
  first.add_detail(std::move(inner));
  root.add_detail(std::move(first));
  // Must print as 0.1, the shortest float digits, not as the longer digits of the value widened to
  // double.
  root.add_detail(Explanation("second", 0.1f));
  root.add_detail(Explanation("third", inf));
  EXPECT_EQ(root.to_pretty_json(), R"({
  "value": 0.0,
  "description": "root",
  "details": [
    {
      "value": null,
      "description": "first",
      "details": [
        {
          "value": null,
          "description": "inner",
          "details": []
        }
      ],
      "context": [
        "term a",
        "line \"two\""
      ]
    },
    {
      "value": 0.1,
      "description": "second"
    },
    {
      "value": null,
      "description": "third"
    }
  ]
})");
  EXPECT_EQ(Explanation("leaf", 3.5f).to_pretty_json(),
            "{\n  \"value\": 3.5,\n  \"description\": \"leaf\"\n}");
}

TEST(ExplanationTest, CopiesAreDeep) {
  Explanation source("source", 1.0f);
  source.add_detail(Explanation("child", 2.0f));
  // Changes to the copy must leave the source with one child and no context list at all.
  Explanation copy = source;
  copy.add_detail(Explanation("added", 3.0f));
  copy.add_context("only in the copy");
  ASSERT_EQ(source.details()->size(), 1u);
  EXPECT_FALSE(source.context().has_value());
  EXPECT_EQ(copy.details()->size(), 2u);
  EXPECT_EQ(copy.details()->back().description(), "added");
}

}  // namespace
}  // namespace wendrix::query
