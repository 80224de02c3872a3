/*
 * Checks the handshake messages byte by byte, the refusal text for each kind of malformed payload,
 * and the layout of the signed text. error_text reduces any decode result to a single string, so
 * successes and failures of different message types can be compared in the same way. Fixed byte
 * strings pin the wire format, which round trips alone would not do, and a seeded random run
 * covers damaged payloads beyond the listed cases.
 */
#include "kvoril_proto/handshake.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace kvoril_proto::handshake {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Success maps to "ok", which is none of the handshake error texts, so the two outcomes cannot be
// confused.
template <class R>
std::string_view error_text(const R& r) {
  return r ? std::string_view("ok") : r.error().text;
}

// Tag 10, then user "a" and nonce "n", each behind a 4-byte little-endian length. It stops where
// the optional mechanism byte would go, so tests append to it.
const Bytes kStartAN = {0x0a, 0x01, 0, 0, 0, 'a', 0x01, 0, 0, 0, 'n'};

TEST(HandshakeStart, MechanismByteIsOptional) {
  auto plain = AuthStart::decode(kStartAN);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (AuthStart{"a", "n", kMechScram}));
  Bytes gss = kStartAN;
  gss.push_back(1);
  gss.push_back(0x77);  // bytes after the mechanism are ignored
  auto g = AuthStart::decode(gss);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->mechanism, kMechGssapi);
  Bytes bad = kStartAN;
  // 2 is the first value above kMechGssapi and so the smallest one refused.
  bad.push_back(2);
  EXPECT_EQ(error_text(AuthStart::decode(bad)), kUnknownMechanism);
  // The encoder always writes the mechanism.
  Bytes encoded = AuthStart{"a", "n", 0}.encode();
  Bytes want = kStartAN;
  want.push_back(0);
  EXPECT_EQ(encoded, want);
}

TEST(HandshakeDecode, RefusalTexts) {
  struct Case {
    const char* name;
    std::string_view got;
    std::string_view want;
  };
  // Each payload is built to fail one check. The 34 bytes of value 2 have the length of a
  // successful outcome, so only the tag is wrong; the 32 bytes of value 12 carry the right tag but
  // are one short of a finish message. 0xFF can never occur in UTF-8.
  const Case cases[] = {
      {"start empty", error_text(AuthStart::decode(Bytes{})), kShortMessage},
      {"start wrong tag", error_text(AuthStart::decode(Bytes{11, 0, 0, 0, 0})), kUnexpectedTag},
      {"start user cut", error_text(AuthStart::decode(Bytes{10, 5, 0, 0, 0, 'a'})), kShortMessage},
      {"start length field cut", error_text(AuthStart::decode(Bytes{10, 1, 0})), kShortMessage},
      {"start bad utf-8", error_text(AuthStart::decode(Bytes{10, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0})),
       kBadUtf8},
      {"challenge 4 bytes", error_text(AuthChallenge::decode(Bytes{11, 0, 0, 0})), kShortMessage},
      {"challenge salt cut", error_text(AuthChallenge::decode(Bytes{11, 3, 0, 0, 0, 1})),
       kShortMessage},
      {"challenge iterations cut", error_text(AuthChallenge::decode(Bytes{11, 0, 0, 0, 0, 1, 2})),
       kShortMessage},
      {"challenge wrong tag", error_text(AuthChallenge::decode(Bytes{13, 0})), kUnexpectedTag},
      {"outcome tag alone", error_text(AuthOutcome::decode(Bytes{13})), kShortMessage},
      {"outcome wrong tag", error_text(AuthOutcome::decode(Bytes(34, 2))), kUnexpectedTag},
      {"finish of 32 bytes", error_text(AuthFinish::decode(Bytes(32, 12))), kShortMessage},
      {"token of 4 bytes", error_text(AuthToken::decode(Bytes{14, 0, 0, 0})), kShortMessage},
      {"token length past payload", error_text(AuthToken::decode(Bytes{14, 2, 0, 0, 0, 9})),
       kShortMessage},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Long enough for a success message, so the status byte 2 is the only reason to refuse it.
  Bytes status2(34, 0);
  status2[0] = kTagAuthOutcome;
  status2[1] = 2;
  EXPECT_EQ(error_text(AuthOutcome::decode(status2)), kBadOutcomeTag);
  // Tag, status and 31 signature bytes: one short of the 34 needed.
  Bytes short_success(33, 0);
  short_success[0] = kTagAuthOutcome;
  short_success[1] = 1;
  EXPECT_EQ(error_text(AuthOutcome::decode(short_success)), kShortMessage);
  EXPECT_EQ(ProtoError{kUnknownMechanism}.to_string(), "malformed message: unknown auth mechanism");
}

TEST(HandshakeRoundTrip, EveryMessage) {
  AuthChallenge empty_salt{{}, 15000, "cn.sn"};
  Bytes bytes = empty_salt.encode();
  // With no salt, the iteration count follows the length field directly. 15000 is 0x3A98, so it
  // appears as 98 3A 00 00.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9), (Bytes{11, 0, 0, 0, 0, 0x98, 0x3A, 0, 0}));
  auto c = AuthChallenge::decode(bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, empty_salt);
  // The zero byte inside the salt shows that its extent comes from the length prefix and not from
  // a terminator.
  AuthChallenge salted{{0x01, 0xAB, 0x00}, 1, "x"};
  EXPECT_EQ(*AuthChallenge::decode(salted.encode()), salted);

  AuthFinish finish;
  for (std::size_t i = 0; i < finish.proof.size(); ++i) finish.proof[i] = std::uint8_t(i);
  Bytes f = finish.encode();
  ASSERT_EQ(f.size(), 33u);
  f.push_back(0xEE);  // a 34-byte finish is accepted, its last byte ignored
  EXPECT_EQ(*AuthFinish::decode(f), finish);

  AuthOutcome ok{AuthOutcome::Success{}};
  // Marks the last signature byte, which travels at offset 33, so a copy that stopped early would
  // fail the comparison.
  std::get<AuthOutcome::Success>(ok.result).signature[31] = 9;
  Bytes ok_bytes = ok.encode();
  EXPECT_EQ(ok_bytes.size(), 34u);
  EXPECT_EQ(*AuthOutcome::decode(ok_bytes), ok);
  // Status 0 with a zero-length message: an empty text is a valid failure.
  auto failure = AuthOutcome::decode(Bytes{13, 0, 0, 0, 0, 0});
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (AuthOutcome{AuthOutcome::Failure{""}}));
  AuthOutcome denied{AuthOutcome::Failure{"authentication failed"}};
  EXPECT_EQ(*AuthOutcome::decode(denied.encode()), denied);

  AuthToken token{{1, 2, 3, 4, 5}};
  EXPECT_EQ(token.encode(), (Bytes{14, 5, 0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(*AuthToken::decode(token.encode()), token);
}

TEST(HandshakeAuthMessage, Layout) {
  const std::uint8_t salt[] = {0x01, 0xab};
  std::string m = auth_message("alice", "cn", "cn.sn", salt, 15000);
  // 5 + 2 + 5 characters of names and nonces, 4 hex digits, 5 decimal digits and 4 separators make
  // 25.
  EXPECT_EQ(m.size(), 25u);
  // The literal is split after a NUL when digits follow, because "\001" would be read as one octal
  // escape. The explicit length is needed since the string would otherwise end at the first NUL.
  EXPECT_EQ(m, std::string("alice\0cn\0cn.sn\0"
                           "01ab\0"
                           "15000",
                           25));
  // An empty salt still keeps its separators, so two NULs stand side by side before the count.
  EXPECT_EQ(auth_message("u", "c", "s", {}, 1), std::string("u\0c\0s\0\0"
                                                            "1",
                                                            8));
}

TEST(HandshakeDecode, FuzzedPayloadsFailOnlyWithKnownTexts) {
  const std::set<std::string_view> known = {kShortMessage, kUnexpectedTag,    kOverflow,
                                            kBadUtf8,      kUnknownMechanism, kBadOutcomeTag};
  const Bytes seeds[] = {
      AuthStart{"alice", "cn", 1}.encode(),
      AuthChallenge{{1, 2, 3}, 15000, "cn.sn"}.encode(),
      AuthFinish{}.encode(),
      AuthOutcome{AuthOutcome::Failure{"no"}}.encode(),
      AuthToken{{9, 9}}.encode(),
  };
  // The fixed seed makes each run produce the same payloads, so a failure can be repeated.
  std::mt19937 rng(103);
  for (int i = 0; i < 20000; ++i) {
    Bytes p = seeds[rng() % std::size(seeds)];
    // One to three edits, each either replacing a byte or cutting the payload short. A cut may
    // leave nothing, and the empty check then ends the loop before a modulo by zero.
    for (int e = 0, edits = 1 + rng() % 3; e < edits && !p.empty(); ++e) {
      if (rng() % 2) {
        p[rng() % p.size()] = std::uint8_t(rng());
      } else {
        p.resize(rng() % p.size());
      }
    }
    // Each payload goes to all five decoders, whatever message it began as. A damaged payload may
    // still decode, so "ok" is accepted; what is ruled out is a text outside the known set.
    for (std::string_view t :
         {error_text(AuthStart::decode(p)), error_text(AuthChallenge::decode(p)),
          error_text(AuthFinish::decode(p)), error_text(AuthOutcome::decode(p)),
          error_text(AuthToken::decode(p))}) {
      if (t != "ok") {
        ASSERT_TRUE(known.contains(t)) << t;
      }
    }
  }
}

}  // namespace
}  // namespace kvoril_proto::handshake
