/*
 * Pins the log's byte layout to fixed reference bytes, so a change made to the encoder and decoder
 * in step still fails here. Most cases sit in tables whose rows are encoded, compared with hex
 * and, in some tests, decoded again. The malformed payloads are instead cut or altered from
 * freshly encoded ones, which ties them to the sizes the encoder produces.
 */
#include "kvoril_storage/wal_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvoril_storage::wal {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads two digits per byte; an odd last digit is dropped, and std::stoi throws where no hex digit
// can be read.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Adding to i rather than subtracting from size() keeps an empty string from wrapping around.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(StorageWalFormat, RecordBytes) {
  struct Case {
    const char* name;
    Hlc stamp;
    std::string key;
    std::optional<std::string> value;
    const char* hex;  // reference bytes, CRC from zlib
  } cases[] = {
      // length 18; op 01; physical 5; logical 1; key length 1; "a"; CRC-32 of those 18 bytes.
      {"delete a@(5,1)",
       {5, 1},
       "a",
       std::nullopt,
       "12000000"
       "01"
       "0000000000000005"
       "00000001"
       "01000000"
       "61"
       "3319e9a2"},
      {"put key=value",
       {1700000000123, 7},
       "key",
       "value",
       "1d000000"
       "00"
       "0000018bcfe5687b"
       "00000007"
       "03000000"
       "6b6579"
       "05000000"
       "76616c7565"
       "da075520"},
  };
  for (const auto& c : cases) {
    Bytes key = b(c.key);
    std::optional<Bytes> value;
    if (c.value) value = b(*c.value);
    // vv only views the bytes that value owns, so value must outlive each use of it. Left empty,
    // it makes the record a delete.
    std::optional<ByteView> vv;
    if (value) vv = ByteView(*value);
    EXPECT_EQ(encode_record(c.stamp, key, vv), from_hex(c.hex)) << c.name;

    Bytes rec = from_hex(c.hex);
    // Strips the length word in front and the CRC behind: the 26-byte delete record leaves an
    // 18-byte payload.
    auto decoded = decode_payload(ByteView(rec).subspan(4, rec.size() - 8));
    ASSERT_TRUE(decoded.has_value()) << c.name;
    // The two members not listed stay absent, so this also checks that no batch mark or purge
    // floor is read from a plain record.
    EXPECT_EQ(*decoded, (WalRecord{key, value, c.stamp})) << c.name;
  }
}

// op 02, the stamp, the key, then the table floor as u64 LE; a batch mark may follow it.
TEST(StorageWalFormat, PurgePayloadLayout) {
  // The 0 is a batch_rest that is present, not a missing one: it writes a mark saying that no
  // record follows. The 3 is the table floor.
  const Bytes payload = encode_payload({5, 1}, b("a"), std::nullopt, 0, 3);
  EXPECT_EQ(payload, from_hex("02"
                              "0000000000000005"
                              "00000001"
                              "01000000"
                              "61"
                              "0300000000000000"
                              "6b766274"
                              "00000000"));
  auto r = decode_payload(payload);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (WalRecord{b("a"), std::nullopt, {5, 1}, 0, 3}));
  EXPECT_TRUE(r->is_purge());
  // The same stamp and key without a floor must decode as a plain delete, although both kinds of
  // record lack a value.
  auto del = decode_payload(encode_payload({5, 1}, b("a"), std::nullopt));
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->is_purge());
}

// A record framed in place, after bytes already in the buffer, is the reference record: batch
// mark, purge floor and an empty key included.
TEST(StorageWalFormat, RecordsFramedInPlace) {
  // The length words add up as follows: the batched put is 17 + 3 + 4 + 5 + 8 = 37 (0x25), the
  // purge 17 + 1 + 8 + 8 = 34 (0x22), and the empty-key delete just the 17 fixed bytes (0x11).
  struct Case {
    const char* name;
    Hlc stamp;
    std::string key;
    std::optional<std::string> value;
    std::optional<std::uint32_t> batch_rest;
    std::optional<std::uint64_t> purge_floor;
    const char* hex;  // reference bytes, CRC from zlib
  } cases[] = {
      {"batched put", {1700000000123, 7}, "key", "value", 2, std::nullopt,
       "25000000"
       "00"
       "0000018bcfe5687b"
       "00000007"
       "03000000"
       "6b6579"
       "05000000"
       "76616c7565"
       "6b766274"
       "02000000"
       "5a44844b"},
      {"purge ending a batch", {5, 1}, "a", std::nullopt, 0, 3,
       "22000000"
       "02"
       "0000000000000005"
       "00000001"
       "01000000"
       "61"
       "0300000000000000"
       "6b766274"
       "00000000"
       "4c80d2db"},
      {"delete of the empty key", {5, 1}, "", std::nullopt, std::nullopt, std::nullopt,
       "11000000"
       "01"
       "0000000000000005"
       "00000001"
       "00000000"
       "0156be39"},
  };
  for (const auto& c : cases) {
    const Bytes key = b(c.key);
    std::optional<Bytes> value;
    if (c.value) value = b(*c.value);
    std::optional<ByteView> vv;
    if (value) vv = ByteView(*value);
    // These seven bytes must come through unchanged, and the new record must start at offset 7,
    // not at 0.
    const Bytes before = b("earlier");
    Bytes out = before;
    append_payload_frame(out, c.stamp, key, vv, c.batch_rest, c.purge_floor);
    Bytes expected = before;
    const Bytes record = from_hex(c.hex);
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(out, expected) << c.name;
    // The two-step path through a separate payload must give the same bytes as framing in place.
    Bytes framed;
    append_frame(framed, encode_payload(c.stamp, key, vv, c.batch_rest, c.purge_floor));
    EXPECT_EQ(framed, record) << c.name;
  }
}

TEST(StorageWalFormat, MalformedPayloads) {
  // This payload is 17 + 3 + 4 + 5 = 29 bytes. Its first 21 bytes hold the key and one byte of the
  // value length, short of the 24 needed to read that length. The temporary bytes live until the
  // call returns, which is enough because the result owns its own copy.
  Bytes put = encode_payload({9, 9}, b("key"), ByteView(b("value")));
  Bytes del = encode_payload({9, 9}, b("key"), std::nullopt);
  // Only the op changes, so the lengths still hold and the op is the one thing left to refuse.
  Bytes unknown = del;
  unknown[0] = 3;
  // The floor ends at byte 28, so dropping the last byte leaves 27 and cuts the floor rather than
  // the key.
  Bytes purge = encode_payload({9, 9}, b("key"), std::nullopt, std::nullopt, 7);
  Bytes trailing = put;
  // One extra byte is too short for a batch mark, so it is skipped without an error.
  trailing.push_back(0xAB);
  struct Case {
    const char* name;
    Bytes payload;
    const char* detail;  // nullptr: decodes
  } cases[] = {
      {"16 bytes", Bytes(16, 1), "payload too short"},
      {"key runs past end", Bytes(del.begin(), del.end() - 1), "payload too short"},
      {"put without value length", Bytes(put.begin(), put.begin() + 21), "payload too short"},
      {"value runs past end", Bytes(put.begin(), put.end() - 1), "payload too short"},
      {"op 3", unknown, "unknown op byte"},
      {"purge without its table floor", Bytes(purge.begin(), purge.end() - 1),
       "payload too short"},
      {"purge", purge, nullptr},
      {"bytes after the value are ignored", trailing, nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_payload(c.payload);
    if (c.detail == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      // Must stop the test on a success, because error() may only be called on a failed result.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.detail) << c.name;
    }
  }
}

TEST(StorageWalFormat, EncryptionHeaderLayout) {
  Bytes wrapped(kWrappedDekLen, 0x5A);
  // Each byte of the id and the prefix is different, so a swapped byte order or a shifted field
  // shows up in the comparisons below.
  Bytes h = encode_enc_header(0x0807060504030201ull, 0x0C0B0A09u, wrapped);
  ASSERT_EQ(h.size(), 82u);
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 8), (Bytes{'k', 'v', 'o', 'w', 0xEE, 'E', 'W', 'L'}));
  EXPECT_EQ(h[8], 72);
  EXPECT_EQ(h[9], 0);
  EXPECT_EQ(Bytes(h.begin() + 10, h.begin() + 18), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(h.begin() + 18, h.begin() + 22), (Bytes{9, 10, 11, 12}));
  // From offset 22 to the end lie 82 - 22 = 60 bytes, exactly the wrapped key with nothing after
  // it.
  EXPECT_EQ(Bytes(h.begin() + 22, h.end()), wrapped);
}

}  // namespace
}  // namespace kvoril_storage::wal
