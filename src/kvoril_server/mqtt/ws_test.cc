/*
 * Checks the upgrade path piece by piece: the accept value against a published key and answer,
 * header parsing on one untidy head and one of near misses, and the answer chosen as a request
 * gains origins and then loses its key.
 */
#include "kvoril_server/mqtt/ws.h"

#include <gtest/gtest.h>

namespace kvoril_server::mqtt::ws {
namespace {

TEST(UpgradeHead, AcceptValueOfTheKnownKey) {
  EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(UpgradeHead, ReadsOnlyItsFourHeaders) {
  auto r = parse_head(
      "POST /x HTTP/1.0\nSEC-WEBSOCKET-KEY: first\r\nsec-websocket-key:  second \r\n"
      "Upgrade:\tWebSocket \r\nSec-WebSocket-Protocol: v3, MQTT ,x\r\n"
      "Origin:  http://a.example \r\nConnection: close\r\n\xff\xfe: y\r\n\r\n");
  EXPECT_EQ(r.key, "second");
  EXPECT_TRUE(r.upgrade);
  EXPECT_TRUE(r.mqtt);
  EXPECT_EQ(r.origins, (std::vector<std::string>{"http://a.example"}));

  auto none = parse_head(
      "GET / HTTP/1.1\r\nUpgrade: websocket2\r\nSec-WebSocket-Protocol: mqttx, mq tt\r\n"
      "X-Sec-WebSocket-Key: k\r\n\r\n");
  EXPECT_FALSE(none.key);
  EXPECT_FALSE(none.upgrade);
  EXPECT_FALSE(none.mqtt);
}

TEST(UpgradeHead, OriginPolicy) {
  UpgradeRequest r;
  r.key = "k";
  r.upgrade = true;
  OriginPolicy open{false, {"https://app.example"}};
  EXPECT_EQ(choose_answer(r, open), Answer::Switching);  // no Origin: an MQTT library
  r.origins = {"https://app.example"};
  EXPECT_EQ(choose_answer(r, open), Answer::Switching);
  r.origins.push_back("http://evil.example");  // every Origin line must be listed
  EXPECT_EQ(choose_answer(r, open), Answer::Forbidden);
  // With login required, even the unlisted origin passes.
  EXPECT_EQ(choose_answer(r, OriginPolicy{true, {}}), Answer::Switching);
  r.key.reset();
  // The unlisted origin is still in the request, so BadRequest here shows that a missing key is
  // judged before the origin.
  EXPECT_EQ(choose_answer(r, open), Answer::BadRequest);
}

}  // namespace
}  // namespace kvoril_server::mqtt::ws
