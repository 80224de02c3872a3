/*
 * Checks the properties JSON in both directions: the exact text written, the round trip, and what
 * is dropped when the input cannot be used.
 */
#include "kvoril_server/mqtt/retained.h"

#include <gtest/gtest.h>

namespace kvoril_server::mqtt {
namespace {

TEST(PropsJson, WritesTheSixStoredPropertiesInOrder) {
  kvoril_mqtt::Props full;
  full.content_type = "text/\"x\"";
  full.correlation_data = std::vector<std::uint8_t>{1, 2, 3};
  full.message_expiry = 60;
  full.payload_format = 1;
  full.response_topic = "r/t";
  // The repeated name checks that both pairs are kept, in order.
  full.user_properties = {{"k", "v"}, {"k", "w"}};
  kvoril_mqtt::Props other_only;
  // The alias has no key in the JSON, yet it makes the properties non-empty: the result is an
  // object without values instead of the empty text, and reading it back loses the alias.
  other_only.topic_alias = 4;
  const std::vector<std::pair<kvoril_mqtt::Props, std::string>> cases = {
      {{}, ""},
      {other_only, R"({"content_type":null,"correlation_data_b64":null,"message_expiry":null,)"
                   R"("payload_format":null,"response_topic":null,"user_properties":[]})"},
      {full,
       R"({"content_type":"text/\"x\"","correlation_data_b64":"AQID","message_expiry":60,)"
       R"("payload_format":1,"response_topic":"r/t","user_properties":[["k","v"],["k","w"]]})"},
  };
  for (const auto& [props, text] : cases) {
    EXPECT_EQ(props_json(props), text);
  }
  EXPECT_EQ(props_from_json(props_json(full)), full);
  EXPECT_TRUE(props_from_json(props_json(other_only)).is_empty());
  EXPECT_TRUE(props_from_json("not json").is_empty());
  // Negative numbers are left out rather than wrapped to large ones.
  EXPECT_TRUE(props_from_json(R"({"message_expiry":-1,"payload_format":-2})").is_empty());
  // A larger number keeps its low bits.
  EXPECT_EQ(props_from_json(R"({"payload_format":256})").payload_format, 0);
}

}  // namespace
}  // namespace kvoril_server::mqtt
