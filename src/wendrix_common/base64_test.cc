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
  }
}

}  // namespace
}  // namespace wendrix_common
