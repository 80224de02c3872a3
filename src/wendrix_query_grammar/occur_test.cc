/*
 * Pins the numeric values, the one-byte size and the texts of Occur, so renumbering or reordering
 * the enumerators makes the test fail.
 */
#include "wendrix_query_grammar/occur.h"

#include <gtest/gtest.h>

namespace wendrix_query_grammar {
namespace {

TEST(OccurTest, ByteValuesAndTexts) {
  EXPECT_EQ(static_cast<int>(Occur::Should), 0);
  EXPECT_EQ(static_cast<int>(Occur::Must), 1);
  EXPECT_EQ(static_cast<int>(Occur::MustNot), 2);
  EXPECT_EQ(sizeof(Occur), 1u);
  EXPECT_EQ(occur_text(Occur::Should), "Should");
  EXPECT_EQ(occur_text(Occur::Must), "Must");
  EXPECT_EQ(occur_text(Occur::MustNot), "MustNot");
}

}  // namespace
}  // namespace wendrix_query_grammar
