/*
 * Tests decoding and encoding of property blocks against hex fixtures: refused input with its
 * exact error, order and repeats, the empty set, and a full round trip. The fixtures start with
 * the property length, so changing a property in one means adjusting the leading length as well.
 */
#include "kvoril_mqtt/props.h"

#include <gtest/gtest.h>

#include "kvoril_mqtt/test_bytes.h"

namespace kvoril_mqtt::props {
namespace {

using codec::DecodeError;
using testing::hex;
using testing::unhex;

// `consumed` is filled in on failure too. The returned Props owns its strings and vectors, so it
// outlives the local byte buffer.
codec::DecodeResult<Props> decode_hex(std::string_view text, std::size_t* consumed = nullptr) {
  auto bytes = unhex(text);
  Reader r(bytes);
  auto out = Props::decode(r);
  if (consumed) *consumed = r.pos();
  return out;
}

TEST(Props, RefusesBrokenBlocks) {
  struct Case {
    const char* bytes;
    DecodeError error;
  };
  const DecodeError incomplete = DecodeError::incomplete();
  // Several cases hold two errors to pin which one is reported: in 09 03 00 01 61 03 00 01 62 00
  // the second content type is refused before the unknown id 0 at the end is reached.
  const Case cases[] = {
      {"07 21 00 0a", incomplete},  // a length past the body
      {"06 21 00 0a 21 00 00", DecodeError::malformed("receive maximum 0")},
      {"06 21 00 0a 21 00 14", DecodeError::malformed("duplicate property")},
      {"02 80 00", DecodeError::malformed("unknown property id")},
      {"02 04 00", DecodeError::malformed("unknown property id")},
      {"ff ff ff 80", DecodeError::malformed("varint too long")},
      {"ff ff", incomplete},
      {"05 00 00 00 00 00", DecodeError::malformed("unknown property id")},
      {"09 03 00 01 61 03 00 01 62 00", DecodeError::malformed("duplicate property")},
      {"03 02 00 00", incomplete},  // expiry runs past the block
      {"05 27 00 00 00 00", DecodeError::malformed("maximum packet size 0")},
      {"02 0b 00", DecodeError::malformed("subscription id 0")},
      {"05 0b ff ff ff 80", DecodeError::malformed("varint too long")},
      {"04 03 00 01 00", DecodeError::malformed("U+0000 in string")},
      {"04 03 00 01 ff", DecodeError::malformed("invalid UTF-8")},
      {"05 26 00 01 61 00", incomplete},  // user property without its value
      {"08 02 00 00 00 01 02 00 00", incomplete},
  };
  for (const auto& c : cases) {
    auto r = decode_hex(c.bytes);
    // Stops the test on an unexpected success, since error() may only be called on a failed
    // result.
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error(), c.error) << c.bytes << ": " << r.error().to_string();
  }
}

TEST(Props, DecodesRepeatsInWireOrderAndLeavesOtherRangesUnchecked) {
  std::size_t consumed = 0;
  // user property (b,2) then (a,1); subscription ids 5 then 2; payload format 2; topic alias 0.
  auto p = decode_hex("17 26 0001 62 0001 32 26 0001 61 0001 31 0b 05 0b 02 01 02 23 0000 ff",
                      &consumed);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(consumed, 24u);  // the reader stops at the end of the block
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(p->user_properties, (std::vector<Pair>{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(p->subscription_ids, (std::vector<std::uint32_t>{5, 2}));
  EXPECT_EQ(p->payload_format, 2);
  EXPECT_EQ(p->topic_alias, 0);
  EXPECT_FALSE(p->is_empty());
}

TEST(Props, EmptySetIsOneZeroByte) {
  auto p = decode_hex("00");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_empty());
  std::vector<std::uint8_t> out;
  Props{}.encode(out);
  EXPECT_EQ(hex(out), "00");
  Props one;
  // A list entry alone, with no optional field set, makes the set non-empty.
  one.subscription_ids.push_back(1);
  EXPECT_FALSE(one.is_empty());
}

TEST(Props, EncodesInIdentifierOrder) {
  // reason string before message expiry on input
  auto p = decode_hex("0b 1f 0003 626164 02 0000003c");
  ASSERT_TRUE(p);
  std::vector<std::uint8_t> out;
  p->encode(out);
  EXPECT_EQ(hex(out), "0b020000003c1f0003626164");
}

TEST(Props, EveryPropertyRoundTrips) {
  Props p;
  p.payload_format = 1;
  p.message_expiry = 0xFFFFFFFF;
  p.content_type = "text/plain";
  p.response_topic = "r/t";
  p.correlation_data = std::vector<std::uint8_t>{0, 255};
  // 268435455 is the largest value a four-byte variable integer can hold.
  p.subscription_ids = {1, 268435455};
  p.session_expiry = 7;
  p.assigned_client_id = "id";
  p.server_keep_alive = 65535;
  p.auth_method = "m";
  // Present but empty must come back as present, not as absent.
  p.auth_data = std::vector<std::uint8_t>{};
  p.request_problem_info = 0;
  p.will_delay = 9;
  p.request_response_info = 1;
  p.response_info = "ri";
  p.server_reference = "sr";
  p.reason_string = "rs";
  p.receive_maximum = 1;
  p.topic_alias_maximum = 2;
  p.topic_alias = 3;
  p.maximum_qos = 1;
  p.retain_available = 0;
  p.user_properties = {{"k", "v"}, {"k", "w"}};
  p.maximum_packet_size = 1;
  p.wildcard_sub_available = 1;
  p.sub_ids_available = 0;
  p.shared_sub_available = 1;
  std::vector<std::uint8_t> out;
  p.encode(out);
  Reader r(out);
  auto back = Props::decode(r);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, p);
  // Nothing is left over, so the written length agrees with the bytes that follow it.
  EXPECT_TRUE(r.at_end());
  // Large blocks need a multi-byte property length.
  Props big;
  // One byte of identifier, 2 of string length and 200 of text make 203, past the 127 that a
  // single length byte can hold.
  big.reason_string = std::string(200, 'x');
  // encode appends, so without this out[0] would still be the first block's length.
  out.clear();
  big.encode(out);
  EXPECT_EQ(out[0], 0xCB);  // 203 = 0x4B | 1 << 7
  EXPECT_EQ(out[1], 0x01);
}

}  // namespace
}  // namespace kvoril_mqtt::props
