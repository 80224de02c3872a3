/*
 * Checks the encoder's padding and alphabet, the decoder's lenient reading, and that decoding
 * undoes encoding.
 */
#include "kvoril_mqtt/base64.h"

#include <gtest/gtest.h>

namespace kvoril_mqtt {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesPaddedStandardAlphabet) {
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg==");
  EXPECT_EQ(b64("fo"), "Zm8=");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foob"), "Zm9vYg==");
  // These 24 bits split into 62, 63, 62, 63, the two indexes whose characters are neither letters
  // nor digits.
  const Bytes high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(b64(high), "+/+/");
}

TEST(Base64, DecodesLeniently) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"==", Bytes{}},
      {"QQ", Bytes{0x41}},
      {"Q", Bytes{0x40}},
      {"Zm9vYg==", of("foob")},
      {"Zm=9v=Yg", of("foob")},
      {"Zm8", of("fo")},
      {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
      {"Zm*9", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zm-_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unb64(c.text), c.bytes) << c.text;
}

TEST(Base64, DecodesWhatItEncodes) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Lengths run 0, 37, 74 up to 222 and leave remainders 0, 1 and 2 modulo 3, so whole groups and
  // both padded endings are covered.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    Bytes part(all.begin(), all.begin() + static_cast<long>(n));
    EXPECT_EQ(unb64(b64(part)), part) << n;
  }
}

}  // namespace
}  // namespace kvoril_mqtt
