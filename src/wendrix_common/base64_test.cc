#include "wendrix_common/base64.h"

#include <gtest/gtest.h>

#include <string_view>

namespace wendrix_common {
namespace {

TEST(Base64Test, EncodesWithPadding) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xff\xfe\xfd", "//79"}};
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    EXPECT_EQ(base64_encode(bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(back->data()), back->size()), c.bytes);
  }
}

TEST(Base64Test, DecodingIsStrict) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"Zg", "InvalidPadding"},     // padding is required
      {"Zg=", "InvalidPadding"},    // and must be complete
      {"Zm8==", "InvalidPadding"},  // and no longer than needed
      {"Zm9v=", "InvalidPadding"},  // four symbols need none
      {"Z", "InvalidLength(1)"},    // one symbol carries less than a byte
      {"Zm9vY===", "InvalidLength(5)"},
      {"Zh==", "InvalidLastSymbol(1, 104)"},  // bits past the data must be zero
      {"Zm9=", "InvalidLastSymbol(2, 57)"},
      {"Zg==Zg==", "InvalidByte(2, 61)"},  // padding only at the end
      {"Zm-v", "InvalidByte(2, 45)"},      // not the URL-safe alphabet
      {"Zm 9v", "InvalidByte(2, 32)"},
  };
  for (const Case& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().debug_text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace wendrix_common
