/*
 * Checks digests, MACs and derived keys against fixed hex values, and compares calls with each
 * other where two inputs must give the same result. The random tests go through fill_random and
 * use whichever source is installed at that moment. The failure test installs its own source with
 * a ScopedRandomSource, which restores the previous one when the test ends.
 */
#include "kvoril_auth/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kvoril_auth::crypto {
namespace {

std::string hex_of(const Digest& d) { return hex(d); }

TEST(AuthCrypto, Sha256MatchesPublishedVectors) {
  EXPECT_EQ(hex_of(sha256(as_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AuthCrypto, HmacMatchesRfc4231AndHashesLongKeys) {
  EXPECT_EQ(hex_of(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::vector<std::uint8_t> long_key(131, 0xaa);
  EXPECT_EQ(hex_of(hmac_sha256(long_key,
                               as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

  // A key one byte over the block is replaced by its digest.
  std::vector<std::uint8_t> key65(65, 0x11);
  // Sixty-five bytes is the shortest key that gets hashed first, so this pins the exact limit. The
  // 32-byte digest is then short enough to be padded as an ordinary key, which makes both calls
  // equal.
  Digest hashed = sha256(key65);
  EXPECT_EQ(hmac_sha256(key65, as_bytes("m")), hmac_sha256(hashed, as_bytes("m")));
  // An empty key is a valid (zero-padded) key.
  EXPECT_EQ(hex_of(hmac_sha256({}, as_bytes(""))),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(AuthCrypto, Pbkdf2MatchesPublishedVectors) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    // One block is 32 bytes, or 64 hex digits, which is all the function derives; longer PBKDF2
    // outputs would need further blocks.
    const char* first_block;
  };
  // Counts 1 and 2 sit on either side of the XOR loop: 1 never enters it and 2 runs it once. The
  // larger counts show that the reused HMAC context still gives right results after thousands of
  // restarts.
  const Case cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_of(pbkdf2_hmac_sha256(as_bytes(c.password), as_bytes(c.salt), c.iterations)),
              c.first_block)
        << c.password << "/" << c.salt << "/" << c.iterations;
  }
}

TEST(AuthCrypto, Pbkdf2ZeroIterationsDerivesLikeOne) {
  Digest one = pbkdf2_hmac_sha256(as_bytes("pw"), as_bytes("na"), 1);
  EXPECT_EQ(pbkdf2_hmac_sha256(as_bytes("pw"), as_bytes("na"), 0), one);
  // With one iteration the result is the first HMAC alone, so it can be rebuilt by hand from the
  // salt followed by the block number as four big-endian bytes.
  const std::uint8_t salt_block[] = {'n', 'a', 0, 0, 0, 1};
  EXPECT_EQ(hmac_sha256(as_bytes("pw"), salt_block), one);
  // An empty salt is allowed.
  const std::uint8_t block_only[] = {0, 0, 0, 1};
  EXPECT_EQ(pbkdf2_hmac_sha256(as_bytes("pw"), {}, 1), hmac_sha256(as_bytes("pw"), block_only));
}

TEST(AuthCrypto, HexIsLowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f show that leading zeros are kept; 0xa5 shows that the high half comes first and
  // letters are lower case.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xff, 0xa5};
  EXPECT_EQ(hex(bytes), "000fffa5");
  EXPECT_EQ(hex({}), "");
}

TEST(AuthCrypto, FillRandomFillsWholeBuffersWithDistinctBytes) {
  std::vector<std::uint8_t> empty;
  ASSERT_TRUE(fill_random(empty).has_value());
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> buf(33, 0);
    ASSERT_TRUE(fill_random(buf).has_value());
    seen.insert(buf);
  }
  // The set drops equal buffers, so eight entries mean that all eight fills differed. Buffers left
  // at zero would have collapsed into one entry.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(AuthCrypto, FillRandomFailsWhenTheSystemSourceFails) {
  // This source ignores its span and writes nothing, so the zero check below shows that
  // fill_random itself puts no substitute bytes in the buffer. It stays installed until the test
  // ends, which the last assertion relies on.
  ScopedRandomSource failing([](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("random source failed: Function not implemented"));
  });
  std::vector<std::uint8_t> buf(16, 0);
  auto filled = fill_random(buf);
  ASSERT_FALSE(filled.has_value());
  EXPECT_EQ(filled.error().to_string(),
            "OS entropy source read failed: random source failed: Function not implemented");
  EXPECT_EQ(buf, std::vector<std::uint8_t>(16, 0)) << "no guessable bytes handed out";
  ASSERT_FALSE(try_fill_random(buf).has_value());
}

}  // namespace
}  // namespace kvoril_auth::crypto
