/*
 * Pins the stored text of a watermark exactly, then runs a table of inputs through the reader,
 * both those it must accept and those it must refuse.
 */
#include "kvoril_fts/watermark.h"

#include <gtest/gtest.h>

namespace kvoril_fts {
namespace {

TEST(Watermark, WrittenCompactWithKeysInOrder) {
  EXPECT_EQ((Watermark{1700000000000, 3}).to_json(), R"({"physical":1700000000000,"logical":3})");
  // The largest value of each field must come out in full, neither rounded nor negative.
  EXPECT_EQ((Watermark{18446744073709551615ull, 4294967295u}).to_json(),
            R"({"physical":18446744073709551615,"logical":4294967295})");
}

TEST(Watermark, ReadLenientlyAndRefusedWithTheReadersMessage) {
  // An empty `read` means the text must be refused; an empty `error` then accepts whatever
  // non-empty message comes.
  struct Case {
    std::string text;
    std::optional<Watermark> read;
    std::string error;
  };
  // Columns count from 1: in {"physical":5} the closing brace is character 14, where the missing
  // key is noticed. 4294967296 is 2^32, one more than `logical` can hold.
  const std::vector<Case> cases = {
      {R"({"physical":5,"logical":2})", Watermark{5, 2}, ""},
      {"[5,2]", Watermark{5, 2}, ""},
      {" \n{\"logical\":2, \"other\":[1,{}], \"physical\":5}\t", Watermark{5, 2}, ""},
      {R"({"physical":5})", std::nullopt, "missing field `logical` at line 1 column 14"},
      {"[5]", std::nullopt,
       "invalid length 1, expected struct Watermark with 2 elements at line 1 column 3"},
      {R"({"physical":-1,"logical":0})", std::nullopt, ""},
      {R"({"physical":5,"logical":4294967296})", std::nullopt, ""},
      {R"({"physical":"5","logical":2})", std::nullopt, ""},
      {R"({"physical":5.5,"logical":2})", std::nullopt, ""},
      {R"({"physical":5,"logical":2,"physical":6})", std::nullopt,
       "duplicate field `physical` at line 1 column 36"},
      {R"({"physical":5,"logical":2}x)", std::nullopt, "trailing characters at line 1 column 27"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Names the input in a failure, since the cases share the same assertions.
    SCOPED_TRACE(c.text);
    auto read = Watermark::from_json(c.text);
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.read);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().empty());
    if (!c.error.empty()) {
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kvoril_fts
