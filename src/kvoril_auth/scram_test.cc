/*
 * Checks the verifier against a published test vector, then its refusals, its text form and its
 * use of random salts. The client and server sides are run against each other: client_proof_salted
 * makes the proof that verify must accept, and server_signature_salted the answer verify must
 * return.
 */
#include "kvoril_auth/scram.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace kvoril_auth::scram {
namespace {

std::vector<std::uint8_t> base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  // EVP_DecodeBlock counts padding as zero bytes: 24 characters give 18 bytes, and cutting one
  // byte for each of the two "=" signs leaves the 16 of the salt.
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

crypto::Digest digest_of(const std::vector<std::uint8_t>& bytes) {
  crypto::Digest d{};
  // A wrong size fails the test, while the copy below takes the smaller size and so stays inside
  // both buffers.
  EXPECT_EQ(bytes.size(), d.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), d.size()), d.begin());
  return d;
}

// RFC 7677, section 3: user "user", password "pencil".
constexpr std::string_view kAuthMessage =
    "n=user,r=rOprNGfwEbeRWgbNEkqO,"
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,"
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";

TEST(AuthScram, DeriveMatchesRfc7677Vector) {
  auto salt = base64("W22ZaJ0SNY7soEsUEjb6gQ==");
  ASSERT_EQ(salt.size(), 16u);
  crypto::Digest proof = digest_of(base64("dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="));
  crypto::Digest server_sig = digest_of(base64("6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));

  ScramCredential cred = ScramCredential::derive("pencil", salt, 4096);
  EXPECT_EQ(cred.iterations, 4096u);
  EXPECT_EQ(cred.salt, salt);
  auto answer = cred.verify(crypto::as_bytes(kAuthMessage), proof);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, server_sig);

  crypto::Digest salted = crypto::pbkdf2_hmac_sha256(crypto::as_bytes("pencil"), salt, 4096);
  // The client functions must reach the same published values from the salted password as verify
  // did from the stored keys.
  EXPECT_EQ(client_proof_salted(salted, crypto::as_bytes(kAuthMessage)), proof);
  EXPECT_EQ(server_signature_salted(salted, crypto::as_bytes(kAuthMessage)), server_sig);
}

TEST(AuthScram, VerifyRefusesAFlippedBitAndAnotherPassword) {
  std::vector<std::uint8_t> salt(16, 7);
  ScramCredential cred = ScramCredential::derive("secret", salt, 3);
  crypto::Digest salted = crypto::pbkdf2_hmac_sha256(crypto::as_bytes("secret"), salt, 3);
  crypto::Digest proof = client_proof_salted(salted, crypto::as_bytes("msg"));
  ASSERT_EQ(cred.verify(crypto::as_bytes("msg"), proof),
            server_signature_salted(salted, crypto::as_bytes("msg")));
  // The first bit, one in between and the last: bit 100 is byte 12 with mask 1 << 4, bit 255 is
  // byte 31 with mask 1 << 7. A flipped proof bit flips the same bit of the recovered client key,
  // so its hash no longer matches.
  for (std::size_t bit : {0u, 100u, 255u}) {
    crypto::Digest bad = proof;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(cred.verify(crypto::as_bytes("msg"), bad).has_value()) << bit;
  }
  // A proof is bound to its message and does not hold for another one.
  EXPECT_FALSE(cred.verify(crypto::as_bytes("other msg"), proof).has_value());
  // Salt and iterations stay the same, so the capital letter in the password is the one
  // difference.
  crypto::Digest wrong = crypto::pbkdf2_hmac_sha256(crypto::as_bytes("Secret"), salt, 3);
  EXPECT_FALSE(
      cred.verify(crypto::as_bytes("msg"), client_proof_salted(wrong, crypto::as_bytes("msg"))));
}

TEST(AuthScram, EncodeDecodeRoundTrips) {
  std::vector<std::uint8_t> salt = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03,
                                    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
  ScramCredential cred = ScramCredential::derive("pw", salt, kDefaultIterations);
  std::string text = cred.encode();
  // 5 iteration digits, 3 colons, 32 salt digits and twice 64 key digits make 168; the first 39
  // are 5 + 1 + 32 + 1.
  EXPECT_EQ(text.size(), 168u);
  EXPECT_EQ(text.substr(0, 39), "15000:deadbeef000102030405060708090a0b:");
  auto back = ScramCredential::decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cred);

  // Upper-case digits decode; encoding writes lower case again.
  std::string upper = text;
  // toupper leaves digits and colons alone, so just the letters a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto from_upper = ScramCredential::decode(upper);
  ASSERT_TRUE(from_upper.has_value());
  EXPECT_EQ(from_upper->encode(), text);
}

TEST(AuthScram, DecodeRefusesMalformedTexts) {
  const std::string key(64, 'a');
  const std::string salt = "0011";
  const std::string good = "4096:" + salt + ":" + key + ":" + key;
  ASSERT_TRUE(ScramCredential::decode(good).has_value());

  // Zero iterations and an empty salt are well formed: decode judges format and range, not
  // strength.
  auto empty_salt = ScramCredential::decode("0::" + key + ":" + key);
  ASSERT_TRUE(empty_salt.has_value());
  EXPECT_TRUE(empty_salt->salt.empty());
  EXPECT_EQ(empty_salt->iterations, 0u);
  EXPECT_TRUE(ScramCredential::decode("4294967295:" + salt + ":" + key + ":" + key));

  const std::string bad[] = {
      "",
      "4096:" + salt + ":" + key.substr(2) + ":" + key,  // 62-digit stored key
      "4096:" + salt + ":" + key + ":" + key + "aa",     // 33-byte server key
      "4096:001:" + key + ":" + key,                     // odd-length salt
      "4096:00g1:" + key + ":" + key,                    // not a hex digit
      "4096:" + salt + ":" + key,                        // missing field
      good + ":",                                        // fifth, empty field
      good + ":00",                                      // fifth field
      "4294967296:" + salt + ":" + key + ":" + key,      // iterations over 32 bits
      ":" + salt + ":" + key + ":" + key,                // empty iterations
      "+1:" + salt + ":" + key + ":" + key,              // sign
      " 1:" + salt + ":" + key + ":" + key,              // blank
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(ScramCredential::decode(text).has_value()) << text;
  }
}

TEST(AuthScram, FromPasswordUsesAFreshSaltOrFails) {
  auto a = ScramCredential::from_password("pw");
  auto b = ScramCredential::from_password("pw");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->salt.size(), kSaltLen);
  EXPECT_EQ(a->iterations, kDefaultIterations);
  EXPECT_NE(a->salt, b->salt);
  // The stored salt and the count are enough to repeat the derivation exactly.
  EXPECT_EQ(*a, ScramCredential::derive("pw", a->salt, kDefaultIterations));

  // Set up after a and b, which need working random bytes. The failure must come back as an error
  // instead of a verifier made from an unfilled salt.
  crypto::ScopedRandomSource failing(
      [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no entropy"));
      });
  auto refused = ScramCredential::from_password("pw");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "OS entropy source read failed: no entropy");
}

TEST(AuthScram, ZeroIterationsInAStoredTextDeriveLikeOne) {
  std::vector<std::uint8_t> salt(16, 1);
  ScramCredential zero = ScramCredential::derive("pw", salt, 0);
  ScramCredential one = ScramCredential::derive("pw", salt, 1);
  // The keys are compared one by one because the whole credentials differ in their iterations, 0
  // against 1. decode accepts a zero count, so derive can meet one.
  EXPECT_EQ(zero.stored_key, one.stored_key);
  EXPECT_EQ(zero.server_key, one.server_key);
}

}  // namespace
}  // namespace kvoril_auth::scram
