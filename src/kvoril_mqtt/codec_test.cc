/*
 * Tests the packet codec from both sides. A table of bad packets pins the exact error for each,
 * hand-written hex pins what depends on the protocol version, and round trips over sample packets
 * show that decoding undoes encoding. A last test compares against packets produced by a separate
 * JavaScript encoder, so a mistake shared by both halves of this codec would not pass unnoticed
 * there. The helpers go through hex text or split a whole packet into the header and body that
 * decode() takes.
 */
#include "kvoril_mqtt/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "base/test_peers.h"
#include "kvoril_mqtt/test_bytes.h"

namespace kvoril_mqtt::codec {
namespace {

using testing::hex;
using testing::unhex;
using Bytes = std::vector<std::uint8_t>;
using V = ProtocolVersion;

SharedBytes bytes_of(std::string_view s) { return SharedBytes(Bytes(s.begin(), s.end())); }

// The body is given without its length field, as decode() expects it; the spaces in the hex
// strings below just separate fields.
DecodeResult<Packet> decode_hex(std::uint8_t header, std::string_view body,
                                std::optional<V> version) {
  return decode(header, body_of(unhex(body)), version);
}

// Splits a whole packet into header byte, remaining length and body, and decodes it.
DecodeResult<Packet> decode_whole(const Bytes& packet, std::optional<V> version) {
  // The shortest packet is a header byte and a one-byte length, such as c0 00.
  EXPECT_GE(packet.size(), 2u);
  std::uint32_t len = 0;
  std::size_t i = 1;
  // Reads the length seven bits at a time, low group first, until a byte without the top bit: 80
  // 01 gives 0 + (1 << 7) = 128.
  for (int shift = 0; i < packet.size(); shift += 7) {
    len |= std::uint32_t{packet[i] & 0x7Fu} << shift;
    if ((packet[i++] & 0x80) == 0) break;
  }
  // Checks the length the encoder wrote against the bytes that follow, which decode() itself does
  // not see.
  EXPECT_EQ(packet.size() - i, len);
  return decode(packet[0], body_of(std::span(packet).subspan(i)), version);
}

Bytes encoded(const Packet& p, V version) {
  Bytes out = {0xAA};  // encode clears what was there
  encode(p, version, out);
  return out;
}

TEST(Codec, RefusesMalformedPackets) {
  struct Case {
    std::uint8_t header;
    const char* body;
    std::optional<V> version;
    // Compared in full, so a packet refused for a different reason fails the test. This also pins
    // the order of the checks: 0x36 with an empty body must report QoS 3, not an incomplete
    // packet.
    DecodeError error;
  };
  auto m = [](const char* text) { return DecodeError::malformed(text); };
  // Expected where the body ends inside or before a required field: 0x32 with "0001 61" has the
  // topic "a" but no packet id.
  const DecodeError incomplete = DecodeError::incomplete();
  const Case cases[] = {
      {0xC1, "", V::V311, m("reserved fixed-header flags")},
      {0x00, "", std::nullopt, m("reserved packet type")},
      {0x01, "", std::nullopt, m("reserved fixed-header flags")},
      {0x60, "0001", V::V311, m("reserved fixed-header flags")},
      {0x36, "", V::V311, m("QoS 3")},
      {0x38, "", V::V311, m("DUP on QoS 0")},
      {0x30, "0000", V::V311, m("empty topic without alias")},
      {0x30, "0000 00", V::V5, m("empty topic without alias")},
      {0x30, "0002 fffe", V::V311, m("invalid UTF-8")},
      {0x30, "0001 61 01 80", V::V5, m("unknown property id")},
      {0x32, "0001 61", V::V311, incomplete},
      {0x32, "0001 61 0000", V::V311, m("packet id 0")},
      {0x20, "", V::V311, incomplete},
      {0x20, "02 00", V::V311, m("connack flags")},
      {0x20, "00", V::V311, incomplete},
      {0x20, "00 00", V::V5, incomplete},
      {0x20, "00 00 00", V::V311, m("trailing bytes")},
      {0x40, "00", V::V5, incomplete},
      {0x40, "0000", V::V5, m("packet id 0")},
      {0x40, "0001 00", V::V311, m("trailing bytes")},
      {0x40, "0001 00 05 1f", V::V5, incomplete},
      {0x82, "0001", V::V311, m("SUBSCRIBE with no filters")},
      {0x82, "0001 00", V::V5, m("SUBSCRIBE with no filters")},
      {0x82, "0000 0001 61 00", V::V311, m("packet id 0")},
      {0x82, "0001 0001 61", V::V311, incomplete},
      {0x82, "0001 0001 61 04", V::V311, m("subscribe QoS reserved bits")},
      {0x82, "0001 0001 61 03", V::V311, m("QoS 3")},
      {0x82, "0001 00 0001 61 30", V::V5, m("retain handling 3")},
      {0x82, "0001 00 0001 61 40", V::V5, m("subscription option reserved bits")},
      {0x82, "0001 00 0001 61 03", V::V5, m("QoS 3")},
      {0xA2, "0001", V::V311, m("UNSUBSCRIBE with no filters")},
      {0xA2, "0000 0001 61", V::V311, m("packet id 0")},
      {0xC0, "00", V::V311, m("trailing bytes")},
      {0xE0, "00", V::V311, m("trailing bytes")},
      {0xF0, "", V::V311, m("AUTH before 5.0")},
      {0xF0, "00 05", V::V5, incomplete},
      // CONNECT: name "MQTT", level, flags, keep alive 10, client id "c" (and what follows)
      {0x10, "0004 4d515454 03 02 000a 0001 63", std::nullopt,
       DecodeError::unsupported_protocol(3)},
      {0x10, "0006 4d5149736470 04 02 000a 0001 63", std::nullopt,
       DecodeError::unsupported_protocol(4)},
      {0x10, "0004 4d515454", std::nullopt, incomplete},
      {0x10, "0004 4d515454 04", std::nullopt, incomplete},
      {0x10, "0004 4d515454 04 02 00", std::nullopt, incomplete},
      {0x10, "0004 4d515454 04 42 000a 0001 63 0002 7077", std::nullopt,
       m("password without username")},
      {0x10, "0004 4d515454 04 01 000a 0001 63", std::nullopt, m("CONNECT reserved flag")},
      {0x10, "0004 4d515454 04 08 000a 0001 63", std::nullopt, m("will flags without will")},
      {0x10, "0004 4d515454 04 20 000a 0001 63", std::nullopt, m("will flags without will")},
      {0x10, "0004 4d515454 04 1c 000a 0001 63", std::nullopt, m("QoS 3")},
      {0x10, "0004 4d515454 04 06 000a 0001 63 0003 612f2b 0000", std::nullopt, m("will topic")},
      {0x10, "0004 4d515454 04 06 000a 0001 63 0001 74 0005 6869", std::nullopt, incomplete},
      {0x10, "0004 4d515454 04 02 000a 0001 63 00", std::nullopt, m("trailing bytes")},
      {0x10, "0004 4d515454 05 02 000a 01 80 0001 63", std::nullopt, m("unknown property id")},
  };
  for (const auto& c : cases) {
    auto r = decode_hex(c.header, c.body, c.version);
    // Must stop the test on a packet that decodes, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(r) << std::hex << int(c.header) << " " << c.body;
    EXPECT_EQ(r.error(), c.error) << std::hex << int(c.header) << " " << c.body << ": "
                                  << r.error().to_string();
  }
}

TEST(Codec, DecodesVersionDependentForms) {
  // An acknowledgement with nothing but the id is valid at every version, including an absent one,
  // and leaves reason 0 and empty properties.
  for (auto v :
       {std::optional<V>{}, std::optional{V::V31}, std::optional{V::V311}, std::optional{V::V5}}) {
    auto ack = decode_hex(0x40, "0009", v);
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::get<Puback>(*ack), (Puback{9, 0, {}}));
  }
  // Under 5.0 a third byte is the reason, and the property block after it may be left out.
  auto ack5 = decode_hex(0x50, "0009 10", V::V5);
  ASSERT_TRUE(ack5);
  EXPECT_EQ(std::get<Pubrec>(*ack5).reason, 0x10);

  // 5.0 allows a password without a user name; the level comes from CONNECT, not the argument.
  auto c = decode_hex(0x10, "0004 4d515454 05 42 000a 00 0000 0002 7077", V::V311);
  ASSERT_TRUE(c) << c.error().to_string();
  const Connect& connect = *std::get<Box<Connect>>(*c);
  EXPECT_EQ(connect.version, V::V5);
  EXPECT_EQ(connect.password, (Bytes{'p', 'w'}));
  EXPECT_FALSE(connect.username);
  EXPECT_TRUE(connect.clean_start);
  EXPECT_EQ(connect.client_id, "");

  // Empty topic, a property block of 3 bytes (id 23, alias 0001), then the payload byte ab. The
  // alias is what makes the empty topic acceptable.
  auto alias = decode_hex(0x30, "0000 03 23 0001 ab", V::V5);
  ASSERT_TRUE(alias) << alias.error().to_string();
  EXPECT_EQ(std::get<Publish>(*alias).topic, "");
  EXPECT_EQ(std::get<Publish>(*alias).props.topic_alias, 1);

  // Id 0 is accepted here, although PUBACK, SUBSCRIBE and others refuse it.
  auto suback = decode_hex(0x90, "0000 00 80", std::nullopt);
  ASSERT_TRUE(suback);
  EXPECT_EQ(std::get<Suback>(*suback), (Suback{0, {0x00, 0x80}, {}}));
  // The decoder keeps UNSUBACK codes under 3.1.1, even though the encoder does not write them for
  // that version.
  auto unsuback = decode_hex(0xB0, "0000 11", V::V311);
  ASSERT_TRUE(unsuback);
  EXPECT_EQ(std::get<Unsuback>(*unsuback).codes, (Bytes{0x11}));

  // Option byte 04 sets no_local alone. 2e is binary 101110: QoS 2, no_local, rap and rh 2.
  auto sub = decode_hex(0x82, "0001 00 0001 61 04 0001 62 2e", V::V5);
  ASSERT_TRUE(sub);
  const auto& filters = std::get<Subscribe>(*sub).filters;
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].second, (SubOpts{0, true, false, 0}));
  EXPECT_EQ(filters[1].second, (SubOpts{2, true, true, 2}));

  auto disc = decode_hex(0xE0, "8e", V::V5);
  ASSERT_TRUE(disc);
  EXPECT_EQ(std::get<Disconnect>(*disc).reason, 0x8E);
}

TEST(Codec, PayloadsAreViewsOfTheBody) {
  // The topic takes 3 bytes and the packet id 2, so the payload "hello" must begin at offset 5 of
  // this same buffer. Comparing addresses, not contents, is what shows that nothing was copied.
  SharedBuffer body = body_of(unhex("0001 74 0001 68656c6c6f"));
  auto p = decode(0x32, body, V::V311);
  ASSERT_TRUE(p);
  auto payload = std::get<Publish>(*p).payload.as_bytes();
  EXPECT_EQ(payload.data(), body->data() + 5);
  EXPECT_EQ(payload.size(), 5u);

  // Connect flags 06 mean will and clean start. The will payload comes last, so it must be the
  // final two bytes of the buffer, after its own length prefix.
  SharedBuffer cbody = body_of(unhex("0004 4d515454 04 06 000a 0001 63 0001 74 0002 6869"));
  auto c = decode(0x10, cbody, std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  const Will& will = *std::get<Box<Connect>>(*c)->will;
  EXPECT_EQ(will.payload.as_bytes().data(), cbody->data() + cbody->size() - 2);
  EXPECT_EQ(will.payload.as_string_view(), "hi");
}

TEST(Codec, EncodesLayoutDetails) {
  // Topic "t" takes 3 bytes with its prefix, so 125 payload bytes make a body of 128, the smallest
  // that needs a two-byte length, 80 01. The whole packet is 1 + 2 + 128 = 131 bytes.
  Publish big;
  big.topic = "t";
  big.payload = SharedBytes(Bytes(125, 7));
  Bytes out = encoded(big, V::V311);
  ASSERT_EQ(out.size(), 131u);
  EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + 3)), "308001");

  // The same acknowledgement in its forms: a nonzero reason is written under 5.0, a zero one is
  // left out, and 3.1.1 drops it whatever its value.
  EXPECT_EQ(hex(encoded(Puback{9, 0x10, {}}, V::V5)), "4003000910");
  EXPECT_EQ(hex(encoded(Puback{9, 0, {}}, V::V5)), "40020009");
  EXPECT_EQ(hex(encoded(Puback{9, 0x10, {}}, V::V311)), "40020009");
  // With properties the zero reason has to appear: after the id 0009 come reason 00, block length
  // 04 and the reason string 1f 0001 72.
  Props reason;
  reason.reason_string = "r";
  EXPECT_EQ(hex(encoded(Pubrel{9, 0, reason}, V::V5)), "6208000900041f000172");
  // Under 3.1.1 the UNSUBACK is just its id; under 5.0 an empty property block, 00, stands between
  // the id and the code.
  EXPECT_EQ(hex(encoded(Unsuback{3, {0x11}, {}}, V::V311)), "b0020003");
  EXPECT_EQ(hex(encoded(Unsuback{3, {0x11}, {}}, V::V5)),
            "b004000300"
            "11");
  // The last 00 is the empty property block, which CONNACK writes under 5.0 even when there is
  // nothing in it.
  EXPECT_EQ(hex(encoded(Connack{true, 0, {}}, V::V5)), "2003010000");
  // DISCONNECT loses its reason under 3.1.1, while AUTH writes it for whichever version is passed.
  EXPECT_EQ(hex(encoded(Disconnect{0x8B, {}}, V::V311)), "e000");
  EXPECT_EQ(hex(encoded(Auth{0x18, {}}, V::V311)), "f00118");

  // No packet id is set, so the encoder supplies 0001. The header is 0x30 with 0x02 for QoS 1 and
  // 0x08 for DUP, 3a.
  Publish qos1;
  qos1.topic = "t";
  qos1.qos = 1;
  qos1.dup = true;
  EXPECT_EQ(hex(encoded(qos1, V::V311)),
            "3a0500017400"
            "01");
  // At QoS 0 the DUP bit is left out and no id is written, so the header carries RETAIN alone: 31.
  Publish qos0;
  qos0.topic = "t";
  qos0.dup = true;
  qos0.retain = true;
  EXPECT_EQ(hex(encoded(qos0, V::V311)), "3103000174");

  // The full set of options shrinks to its QoS, 02, under 3.1.1 and is written whole as 2e under
  // 5.0.
  SubOpts all{2, true, true, 2};
  EXPECT_EQ(hex(encoded(Subscribe{1, {{"a", all}}, {}}, V::V311)),
            "820600010001"
            "6102");
  EXPECT_EQ(hex(encoded(Subscribe{1, {{"a", all}}, {}}, V::V5)),
            "82070001000001"
            "612e");
}

// The salt makes blocks differ, so a CONNECT whose own properties were swapped with its will's
// would not compare equal. Salt 2 gives the reason string "r2" and subscription id 3.
Props sample_props(int salt) {
  Props p;
  p.reason_string = "r" + std::to_string(salt);
  p.user_properties = {{"k", "v"}};
  p.subscription_ids = {static_cast<std::uint32_t>(salt + 1)};
  return p;
}

// One packet of every type valid at `v`; AUTH exists only under 5.0.
std::vector<Packet> samples(V v) {
  bool v5 = v == V::V5;
  // Whatever the encoder drops before 5.0 must hold its default here, or the decoded packet would
  // differ from the sample. That is why properties, reasons, options and UNSUBACK codes depend on
  // v5.
  Props p = v5 ? sample_props(1) : Props{};
  std::uint8_t reason = v5 ? 0x80 : 0;
  Connect c;
  c.client_id = "client";
  c.props = v5 ? sample_props(2) : Props{};
  c.will = Will{"w/t", v5 ? sample_props(3) : Props{}, bytes_of("bye"), true, 2};
  c.username = "user";
  c.password = Bytes{0, 1, 2};
  c.keep_alive = 65535;
  c.clean_start = true;
  c.version = v;
  // The counterpart of the full CONNECT: no will, user name or password, and an empty client id.
  Connect bare;
  bare.version = v;
  // DUP is set together with QoS 1, because the decoder refuses it at QoS 0; pub0 covers QoS 0,
  // which has no packet id, and an empty payload.
  Publish pub{"a/b", p, bytes_of("payload"), 77, true, true, 1};
  Publish pub0{"a", p, bytes_of(""), std::nullopt, false, false, 0};
  SubOpts opts = v5 ? SubOpts{1, true, true, 2} : SubOpts{1, false, false, 0};
  std::vector<Packet> out = {
      Box<Connect>(c),
      Box<Connect>(bare),
      Connack{true, 5, p},
      pub,
      pub0,
      Puback{1, reason, p},
      Pubrec{2, reason, {}},
      Pubrel{3, reason, p},
      Pubcomp{65535, 0, {}},
      Subscribe{4, {{"a/+", opts}, {"#", SubOpts{}}}, p},
      Suback{0, {0, 1, 2, 0x80}, p},
      Unsubscribe{6, {"a", "b/#"}, p},
      Unsuback{7, v5 ? Bytes{0, 0x11} : Bytes{}, p},
      Pingreq{},
      Pingresp{},
      Disconnect{reason, p},
  };
  // Beside AUTH with properties, these cover the shorter 5.0 forms: an AUTH with an empty body and
  // a DISCONNECT with just its reason.
  if (v5) {
    out.push_back(Auth{0x18, p});
    out.push_back(Auth{0, {}});
    out.push_back(Disconnect{0x8E, {}});
  }
  return out;
}

TEST(Codec, EveryTypeRoundTripsAtEveryLevel) {
  for (V v : {V::V31, V::V311, V::V5}) {
    std::set<int> types;
    for (const Packet& p : samples(v)) {
      Bytes wire = encoded(p, v);
      auto back = decode_whole(wire, v);
      // Stops here on failure, since the comparison below dereferences the result.
      ASSERT_TRUE(back) << int(v) << " type " << packet_type(p) << ": " << back.error().to_string();
      EXPECT_TRUE(*back == p) << int(v) << " type " << packet_type(p) << " " << hex(wire);
      types.insert(packet_type(p));
    }
    // Fails if a type is missing from samples(): 15 types exist under 5.0 and 14 before it, where
    // AUTH is left out. Types are counted, not packets, so the second CONNECT adds nothing.
    EXPECT_EQ(types.size(), v == V::V5 ? 15u : 14u);
  }
  // AUTH encodes for 3.1.1 as well, so the refusal must come from the decoder.
  auto auth = decode_whole(encoded(Auth{}, V::V311), V::V311);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error(), DecodeError::malformed("AUTH before 5.0"));
}

// Packets made by an independent encoder (run by Node) decode to the packets they describe.
TEST(Codec, DecodesAnIndependentEncodersPackets) {
  namespace fs = std::filesystem;
  const fs::path script =
      fs::path(KVORIL_SOURCE_DIR) / "src/kvoril_mqtt/testdata/independent_packets.js";
  // The script needs this package, so the test looks for it before starting Node.
  if (!fs::exists("/usr/share/nodejs/mqtt-packet"))
    KVORIL_PEER_MISSING() << "node-mqtt-packet not installed";
  // Error output is merged into the same stream, so that a failing script's message ends up in
  // text and is shown by the assertion on its exit status.
  std::string cmd = "NODE_PATH=/usr/share/nodejs node '" + script.string() + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  // pclose() waits for the script and returns its status; nothing is parsed unless it ended with
  // 0.
  ASSERT_EQ(pclose(pipe), 0) << text;

  // Builds a Props inside an expression: the callback sets the wanted fields on an empty value,
  // which is then returned.
  auto props = [](auto&& fill) {
    Props p;
    fill(p);
    return p;
  };
  // The version is left at its default, V311; c31 and c5 set theirs explicitly.
  Connect c311;
  c311.client_id = "c1";
  c311.keep_alive = 60;
  c311.clean_start = true;
  c311.username = "u";
  c311.password = Bytes{'p', 'w'};
  c311.will = Will{"w/t", {}, bytes_of("bye"), true, 1};
  Connect c31;
  c31.client_id = "old";
  c31.keep_alive = 10;
  c31.version = V::V31;
  Connect c5;
  c5.client_id = "c5";
  c5.keep_alive = 30;
  c5.clean_start = true;
  c5.version = V::V5;
  c5.props = props([](Props& p) {
    p.session_expiry = 120;
    p.receive_maximum = 10;
    p.user_properties = {{"k", "v"}};
  });
  c5.will = Will{"w", props([](Props& p) {
                   p.will_delay = 5;
                   p.content_type = "text/plain";
                 }),
                 bytes_of("x"), false, 2};
  // Keyed by the name the script prints for each packet, so the order of its lines does not
  // matter.
  const std::map<std::string, Packet> expected = {
      {"connect_v311", Box<Connect>(c311)},
      {"connect_v31", Box<Connect>(c31)},
      {"connect_v5", Box<Connect>(c5)},
      {"connack_v311", Connack{true, 5, {}}},
      {"connack_v5", Connack{false, 0, props([](Props& p) {
                               p.topic_alias_maximum = 8;
                               p.assigned_client_id = "gen";
                             })}},
      {"publish_v311", Publish{"a/b", {}, bytes_of("hello"), 42, true, true, 1}},
      {"publish_v5", Publish{"s", props([](Props& p) {
                               p.payload_format = 1;
                               p.message_expiry = 300;
                               p.response_topic = "r";
                               p.correlation_data = Bytes{'c', 'd'};
                               p.subscription_ids = {3};
                             }),
                             SharedBytes(Bytes{0, 1, 2}), 7, false, false, 2}},
      {"puback_v311", Puback{9, 0, {}}},
      {"puback_v5", Puback{9, 16, {}}},
      {"pubrel_v5", Pubrel{11, 0x92, props([](Props& p) { p.reason_string = "gone"; })}},
      {"subscribe_v311", Subscribe{3, {{"a/+", SubOpts{1}}, {"#", SubOpts{2}}}, {}}},
      {"subscribe_v5", Subscribe{4, {{"x", SubOpts{1, true, true, 2}}}, props([](Props& p) {
                                   p.subscription_ids = {6};
                                 })}},
      {"suback_v5", Suback{4, {1, 0x80}, {}}},
      {"unsubscribe_v311", Unsubscribe{5, {"a", "b/c"}, {}}},
      {"unsuback_v5", Unsuback{5, {0, 17}, {}}},
      {"pingreq_v311", Pingreq{}},
      {"disconnect_v5", Disconnect{0x8E, props([](Props& p) { p.session_expiry = 0; })}},
      {"auth_v5", Auth{0x18, props([](Props& p) {
                         p.auth_method = "SCRAM";
                         p.auth_data = Bytes{'d'};
                       })}},
  };
  std::istringstream lines(text);
  std::string name, wire_hex;
  int level = 0;
  std::size_t seen = 0;
  // Expects three fields separated by white space: name, protocol level and the packet in hex.
  // Reading stops at the first line that does not fit, which the count after the loop then
  // exposes.
  while (lines >> name >> level >> wire_hex) {
    auto it = expected.find(name);
    // A name without an entry here fails, so a packet added to the script needs its expected value
    // added too.
    ASSERT_NE(it, expected.end()) << name;
    // Level 5 is 5.0 and 4 is 3.1.1; anything else is treated as 3.1.
    V v = level == 5 ? V::V5 : level == 4 ? V::V311 : V::V31;
    auto got = decode_whole(unhex(wire_hex), v);
    ASSERT_TRUE(got) << name << ": " << got.error().to_string();
    EXPECT_TRUE(*got == it->second) << name;
    // Our own encoding of the decoded packet reads back the same.
    auto again = decode_whole(encoded(*got, v), v);
    // Compares values, not bytes, so the two encoders may choose different layouts for the same
    // packet.
    ASSERT_TRUE(again) << name;
    EXPECT_TRUE(*again == it->second) << name;
    ++seen;
  }
  // Catches a script that printed too few packets; without it, empty output would pass.
  EXPECT_EQ(seen, expected.size()) << text;
}

}  // namespace
}  // namespace kvoril_mqtt::codec
