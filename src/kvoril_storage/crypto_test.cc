/*
 * Checks AES-256-GCM sealing, key files and key wrapping against fixed vectors and exact error
 * texts. The checks build upwards: raw seal and open, then units sealed under a Dek, then a Kek
 * that is read from a file and wraps data keys, and last a Keyring that picks among several Keks.
 * Key files come from a FaultFs that the test fills itself, so no file of the machine is read. The
 * tests share no state and can run in any order.
 */
#include "kvoril_storage/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "kvoril_storage/fault_fs.h"

namespace kvoril_storage::crypto {
namespace {

// Decodes two digits at a time; the i + 1 bound drops an odd last digit, and an empty string gives
// an empty vector, as the vectors without text or associated data need.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Consecutive bytes from first: key_of(0) is 00 to 1f and key_of(100) is 64 to 83 in hex. A start
// above 224 would wrap past 255 to 0.
KeyBytes key_of(std::uint8_t first) {
  KeyBytes k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// AES-256 cases 13 to 16 of the GCM specification (McGrew and Viega), as NIST republished them.
TEST(StorageCrypto, Aes256GcmMatchesPublishedVectors) {
  struct Vector {
    const char *key, *iv, *plain, *aad, *cipher, *tag;
  };
  const char* k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const char* p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b391aafd255";
  const char* c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662898015ad";
  const Vector vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, "cafebabefacedbaddecaf888", p15, "feedfacedeadbeeffeedfacedeadbeefabaddad2", c15,
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (std::size_t n = 0; n < std::size(vectors); ++n) {
    const auto& v = vectors[n];
    auto key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad);
    auto plain = hex(v.plain);
    if (n == 3) plain.resize(60);  // case 16 seals the first 60 bytes of case 15's text
    auto expected = hex(v.cipher);
    // GCM ciphertext is as long as its text, so case 16 also keeps 60 of the 64 bytes listed; the
    // other cases keep their length.
    expected.resize(plain.size());
    auto tag = hex(v.tag);
    expected.insert(expected.end(), tag.begin(), tag.end());

    // A fixed-size span needs exactly that many bytes behind its pointer, so each listed key must
    // decode to 32 bytes and each nonce to 12.
    auto k = std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes);
    auto i = std::span<const std::uint8_t, kNonceBytes>(iv.data(), kNonceBytes);
    auto sealed = aes256gcm_seal(k, i, aad, plain);
    ASSERT_TRUE(sealed.has_value()) << "case " << 13 + n;
    EXPECT_EQ(*sealed, expected) << "case " << 13 + n;
    EXPECT_EQ(aes256gcm_open(k, i, aad, expected), plain) << "case " << 13 + n;
    // In case 13 the text is empty, so this flips a bit of the tag; in the other cases it hits the
    // first ciphertext byte. Either must make the open fail.
    expected[0] ^= 1;
    EXPECT_FALSE(aes256gcm_open(k, i, aad, expected).has_value()) << "case " << 13 + n;
  }
}

// The nonce and associated data of a sealed unit, checked against values computed independently
// (Python's cryptography package) for a DEK of bytes 0..31 and the text "sealed unit".
TEST(StorageCrypto, SealedUnitLayoutOfBothKinds) {
  Dek dek(key_of(0));
  // Eight different position bytes make a wrong byte order show in the result. The 11 bytes of
  // text give 11 + 16 = 27 sealed bytes.
  auto data = dek.seal_in(kKindData, 0x0102030405060708ULL, bytes_of("sealed unit")).value();
  EXPECT_EQ(data, hex("6f9d9e29074be83bfb1a8a5e43c6d11d99bbe54d03055a7aa36bf5"));
  auto stamps = dek.seal_in(kKindStamps, 4096, bytes_of("sealed unit")).value();
  EXPECT_EQ(stamps, hex("1efebcaa55b76948b96cdaaf49890dbf608c24edf8ada291263653"));
  EXPECT_EQ(dek.open_in(kKindStamps, 4096, stamps).value(), bytes_of("sealed unit"));
  // Sealed in place: the same bytes, and nothing written outside the span it is given.
  const std::vector<std::uint8_t> plain = bytes_of("sealed unit");
  for (const auto& [kind, position, expected] :
       {std::tuple{kKindData, 0x0102030405060708ULL, data}, std::tuple{kKindStamps, 4096ULL, stamps}}) {
    // 11 + 16 + 8 = 35 bytes: the 27 sealed bytes go in the middle, with four 0xee guard bytes on
    // each side that must survive.
    std::vector<std::uint8_t> buf(plain.size() + kTagBytes + 8, 0xee);
    ASSERT_TRUE(dek.seal_into(kind, position, plain, std::span(buf).subspan(4, expected.size())));
    EXPECT_EQ(std::vector(buf.begin() + 4, buf.end() - 4), expected);
    EXPECT_EQ(std::vector(buf.begin(), buf.begin() + 4), std::vector<std::uint8_t>(4, 0xee));
    EXPECT_EQ(std::vector(buf.end() - 4, buf.end()), std::vector<std::uint8_t>(4, 0xee));
    // The length must match exactly: 26 and 28 bytes are both refused where 27 are needed.
    EXPECT_FALSE(dek.seal_into(kind, position, plain, std::span(buf).first(expected.size() - 1)));
    EXPECT_FALSE(dek.seal_into(kind, position, plain, std::span(buf).first(expected.size() + 1)));
  }
}

TEST(StorageCrypto, OpenRefusesAnotherPositionKindOrKey) {
  Dek dek(key_of(0));
  auto sealed = dek.seal_in(kKindData, 100, bytes_of("block")).value();
  // The nonce comes from kind and position, with no random part, so equal text differs between
  // positions but would seal to equal bytes at the same one.
  EXPECT_NE(sealed, dek.seal_in(kKindData, 101, bytes_of("block")).value());
  auto tampered = sealed;
  tampered[2] ^= 0x40;
  // A wrong position, kind or key and a changed byte all give this one text, so a caller can't
  // tell them apart. Input shorter than the 16-byte tag, such as the 15 bytes below, has its own
  // message.
  const std::string auth = "at-rest crypto: open (auth failed: wrong key or tampered data)";
  EXPECT_EQ(dek.open_in(kKindData, 101, sealed).error().to_string(), auth);
  EXPECT_EQ(dek.open_in(kKindStamps, 100, sealed).error().to_string(), auth);
  EXPECT_EQ(Dek(key_of(1)).open_in(kKindData, 100, sealed).error().to_string(), auth);
  EXPECT_EQ(dek.open_in(kKindData, 100, tampered).error().to_string(), auth);
  EXPECT_EQ(dek.open_in(kKindData, 100, std::span(sealed).first(15)).error().to_string(),
            "at-rest crypto: ciphertext shorter than tag");

  // Empty text is a valid unit: it seals to the tag alone and opens to an empty vector, not to an
  // error.
  auto empty = dek.seal_in(kKindData, 7, {}).value();
  ASSERT_EQ(empty.size(), kTagBytes);
  EXPECT_TRUE(dek.open_in(kKindData, 7, empty).value().empty());
}

TEST(StorageCrypto, KeyFilesRawOrHex) {
  const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    const char* name;
    std::string contents;
    std::optional<KeyBytes> key;  // or the error text
    std::string error;
  };
  KeyBytes hexish;  // 32 bytes that are all hex digits still count as raw key bytes
  std::fill(hexish.begin(), hexish.end(), 'a');
  // Two messages divide the failures: an odd digit count, a non-hex letter or bad UTF-8 gets the
  // format message, while an even count of digits gets the length message, 62 digits being 31
  // bytes, 66 being 33 and an empty file none.
  const Case cases[] = {
      {"32 raw bytes", std::string(32, 'a'), hexish, ""},
      {"64 digits and a newline", hex64 + "\n", key_of(0), ""},
      {"digits over lines, blanks and upper case",
       " 00010203 04050607\r\n08090A0B0C0D0E0F\t101112131415161718191a1b1c1d1e1f\n\n", key_of(0),
       ""},
      {"unicode white space is ignored", hex64.substr(0, 32) + "\u3000\u00a0" + hex64.substr(32),
       key_of(0), ""},
      {"63 digits", hex64.substr(0, 63), std::nullopt,
       "at-rest crypto: keyfile is neither 32 raw bytes nor 64 hex chars"},
      {"a non-hex letter", hex64.substr(0, 62) + "g0", std::nullopt,
       "at-rest crypto: keyfile is neither 32 raw bytes nor 64 hex chars"},
      {"invalid UTF-8", hex64 + "\xff", std::nullopt,
       "at-rest crypto: keyfile is neither 32 raw bytes nor 64 hex chars"},
      {"62 digits", hex64.substr(0, 62), std::nullopt,
       "at-rest crypto: key must be exactly 32 bytes"},
      {"66 digits", hex64 + "20", std::nullopt, "at-rest crypto: key must be exactly 32 bytes"},
      {"empty file", "", std::nullopt, "at-rest crypto: key must be exactly 32 bytes"},
  };
  posfile::FaultFs fs;
  for (const auto& c : cases) {
    fs.put_file("/keys/k", bytes_of(c.contents), 0600);
    auto kek = Kek::from_keyfile(fs, "/keys/k");
    if (c.key) {
      ASSERT_TRUE(kek.has_value()) << c.name << ": " << kek.error().to_string();
      EXPECT_EQ(kek->bytes(), *c.key) << c.name;
    } else {
      ASSERT_FALSE(kek.has_value()) << c.name;
      EXPECT_EQ(kek.error().to_string(), c.error) << c.name;
    }
  }
  // An unreadable file reports its path and the system's reason, not a key-format message.
  EXPECT_EQ(Kek::from_keyfile(fs, "/keys/none").error().to_string(),
            "at-rest crypto: read keyfile /keys/none: No such file or directory (os error 2)");
}

TEST(StorageCrypto, KekIdIsTheDigestPrefixReadLittleEndian) {
  Kek kek(key_of(0));
  // SHA-256 of bytes 0..31 begins 63 0d cd 29 66 c4 33 66.
  EXPECT_EQ(kek.kek_id(), 0x6633c46629cd0d63ULL);
  EXPECT_EQ(kek_id_bytes(kek.kek_id()),
            (std::array<std::uint8_t, 8>{0x63, 0x0d, 0xcd, 0x29, 0x66, 0xc4, 0x33, 0x66}));
  // The id prints as a number, highest byte first, so its digits run opposite to the digest bytes:
  // 66 33 c4 here, 63 0d cd in a file.
  EXPECT_EQ(kek.debug_string(), "Kek { kek_id: 6633c46629cd0d63 }");
}

TEST(StorageCrypto, WrapAndUnwrapDataKeys) {
  Kek kek(key_of(0));
  auto [dek, wrapped] = kek.wrap_new_dek().value();
  auto again = kek.wrap_dek(dek).value();
  EXPECT_NE(wrapped, again);  // fresh nonce every time
  EXPECT_EQ(kek.unwrap_dek(wrapped).value(), dek);
  EXPECT_EQ(kek.unwrap_dek(again).value(), dek);
  EXPECT_NE(kek.wrap_new_dek()->first, dek);

  EXPECT_EQ(kek.unwrap_dek(std::span(wrapped).first(59)).error().to_string(),
            "at-rest crypto: wrapped DEK too short");
  EXPECT_EQ(Kek(key_of(1)).unwrap_dek(wrapped).error().to_string(),
            "at-rest crypto: unwrap dek (wrong KEK or corrupt header)");
  // An authentic envelope around 33 bytes is not a data key.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  // Sealed under the right KEK, the 33 bytes authenticate, so the envelope of 12 + 33 + 16 = 61
  // bytes passes the tag check and is turned down for the key's length.
  std::vector<std::uint8_t> long_key(33, 9);
  auto sealed = aes256gcm_seal(kek.bytes(), nonce, {}, long_key).value();
  std::vector<std::uint8_t> envelope(nonce.begin(), nonce.end());
  envelope.insert(envelope.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(kek.unwrap_dek(envelope).error().to_string(), "at-rest crypto: dek must be 32 bytes");
}

TEST(StorageCrypto, KeyringChoosesTheKeyById) {
  Kek a(key_of(0)), b(key_of(100));
  Keyring both(a, {b});
  Keyring only_a(a);
  auto [dek, under_b] = b.wrap_new_dek().value();

  EXPECT_EQ(both.unwrap_dek(b.kek_id(), under_b).value(), dek);
  EXPECT_EQ(both.unwrap_dek(std::nullopt, under_b).value(), dek);  // after A failed
  // An id that no key in the ring has gives a crypto error rather than corruption: the envelope
  // may be sound and the key merely absent.
  auto removed = only_a.unwrap_dek(b.kek_id(), under_b);
  EXPECT_TRUE(removed.error().is_crypto());
  EXPECT_EQ(removed.error().to_string(),
            "at-rest crypto: no configured KEK matches this file's kek_id — was the old keyfile "
            "removed from encryption.at_rest_previous_keyfiles before the rewrap sweep finished?");

  auto damaged = under_b;
  // Byte 30 lies in the sealed key, which takes up bytes 12 to 43 of the envelope.
  damaged[30] ^= 1;
  // The id names a configured key, so a failed unwrap can't be put down to a wrong KEK and is
  // reported as corruption.
  auto bad = both.unwrap_dek(b.kek_id(), damaged);
  EXPECT_TRUE(bad.error().is_corruption());
  EXPECT_EQ(bad.error().to_string(),
            "WAL corruption at offset 0: wrapped DEK fails authentication under its own "
            "(configured) KEK — the file's key envelope is damaged");
  // Without an id every candidate fails and the last one's error is the answer.
  EXPECT_EQ(both.unwrap_dek(std::nullopt, damaged).error().to_string(),
            "at-rest crypto: unwrap dek (wrong KEK or corrupt header)");
  // An id that names the current key is tried with that key only.
  auto [dek_a, under_a] = a.wrap_new_dek().value();
  // B could open this envelope, but the id names A, so B is not tried and the mismatch counts as
  // corruption.
  EXPECT_TRUE(both.unwrap_dek(a.kek_id(), under_b).error().is_corruption());
  EXPECT_EQ(both.unwrap_dek(a.kek_id(), under_a).value(), dek_a);
}

TEST(StorageCrypto, KeyringLoadsCurrentThenPrevious) {
  posfile::FaultFs fs;
  // The bytes 100 to 131, the same key as key_of(100).
  const std::string hex_b = "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";
  KeyBytes raw_a = key_of(0);
  fs.put_file("/keys/current", raw_a, 0600);
  fs.put_file("/keys/old", bytes_of(hex_b + "\n"), 0600);
  auto ring = Keyring::load(fs, "/keys/current", {"/keys/old"}).value();
  EXPECT_EQ(ring.current().bytes(), raw_a);
  ASSERT_EQ(ring.previous().size(), 1u);
  EXPECT_EQ(ring.previous()[0].bytes(), key_of(100));
  // One missing previous key fails the whole load; no ring with the current key alone comes back.
  EXPECT_EQ(Keyring::load(fs, "/keys/current", {"/keys/gone"}).error().to_string(),
            "at-rest crypto: read keyfile /keys/gone: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kvoril_storage::crypto
