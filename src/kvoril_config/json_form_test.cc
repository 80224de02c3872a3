/*
 * Pins down the JSON form of the configuration in both directions. The first tests check the
 * form's shape and its redaction, the middle ones round trips and the reader's rules, and the last
 * two the shared text writer and parser. Most cases start from a default Config or from
 * with_secrets() and change a few members, so an unexpected difference points at the key under
 * test. The error texts are compared word for word, so rewording a reader message means changing
 * the tables here as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "kvoril_config/config.h"

namespace kvoril_config {
namespace {

using nlohmann::json;

// Gives the five secrets five different values, and adds a key-file path that looks sensitive but
// has to survive redaction.
Config with_secrets() {
  Config c;
  c.auth.superuser_password = "pw";
  c.auth.internode_token = "tok";
  c.auth.internode_witness_token = "wtok";
  c.witness.password = "wpw";
  c.inference.api_key = "key";
  c.auth.internode_keyfile = "/etc/kvoril/keyfile";
  return c;
}

TEST(ConfigJson, FormHasTwelveSectionsInByteOrderWithEveryKey) {
  json form = Config{}.to_json_value();
  // items() walks the object in its stored order, so comparing the collected names checks the
  // sorting as well as the set.
  std::vector<std::string> sections;
  for (const auto& [name, value] : form.items()) sections.push_back(name);
  EXPECT_EQ(sections, (std::vector<std::string>{"agent", "auth", "cluster", "encryption",
                                                "inference", "iwm", "mqtt", "observability",
                                                "server", "storage", "ui", "witness"}));
  // A braced list of name and value pairs becomes an object in nlohmann's constructor, not an
  // array; the case tables further down lean on the same rule.
  EXPECT_EQ(form["ui"], json({{"enabled", true}}));
  // Key counts follow the tables in fields.h, so adding a key to one of these three sections means
  // raising the number here.
  EXPECT_EQ(form["server"].size(), 11u);
  EXPECT_EQ(form["auth"].size(), 19u);
  EXPECT_EQ(form["mqtt"].size(), 20u);
  EXPECT_EQ(form["server"]["node_role"], "member");
  EXPECT_EQ(form["cluster"]["default_read_consistency"], "QUORUM");
  EXPECT_EQ(form["mqtt"]["sink"], json::array());
  // Comparing the dumped text also proves the order inside a section: max_staleness_ms precedes
  // subset_tables although the table declares them the other way round.
  EXPECT_TRUE(
      form.dump().starts_with(R"({"agent":{"max_staleness_ms":5000,"subset_tables":[]},"auth":{)"));

  // No null and no fraction anywhere.
  std::function<void(const json&)> check = [&](const json& v) {
    EXPECT_FALSE(v.is_null());
    EXPECT_FALSE(v.is_number_float());
    if (v.is_structured())
      for (const auto& e : v) check(e);
  };
  Config c = with_secrets();
  // Without a sink the array would be empty and the walk would never reach the members of a nested
  // record.
  c.mqtt.sink = {MqttSink{"a/#", "t", "row", {"x"}, {}, true}};
  check(c.to_json_value());
}

TEST(ConfigJson, RedactedFormMasksOnlyTheFiveNonEmptySecrets) {
  // Both forms come from equal configurations, so once the five secrets are erased from each,
  // anything that still differs was changed by redaction.
  json plain = with_secrets().to_json_value();
  json redacted = with_secrets().to_redacted_json();
  EXPECT_EQ(redacted["auth"]["superuser_password"], "***");
  EXPECT_EQ(redacted["auth"]["internode_token"], "***");
  EXPECT_EQ(redacted["auth"]["internode_witness_token"], "***");
  EXPECT_EQ(redacted["witness"]["password"], "***");
  EXPECT_EQ(redacted["inference"]["api_key"], "***");
  // Everything else is as in the plain form, key-file paths included.
  for (auto* v : {&plain, &redacted}) {
    (*v)["auth"].erase("superuser_password");
    (*v)["auth"].erase("internode_token");
    (*v)["auth"].erase("internode_witness_token");
    (*v)["witness"].erase("password");
    (*v)["inference"].erase("api_key");
  }
  EXPECT_EQ(plain, redacted);
  // An unset secret shows as empty text and not as the mask, which is also why the two default
  // forms on the next line are equal.
  EXPECT_EQ(Config{}.to_redacted_json()["auth"]["superuser_password"], "");
  EXPECT_EQ(Config{}.to_redacted_json(), Config{}.to_json_value());
  // Searches the whole dump, so a leak under some other key would be found too. The witness
  // password "wpw" contains the same letters and is covered by this search.
  EXPECT_EQ(with_secrets().to_redacted_json().dump().find("pw"), std::string::npos);
}

TEST(ConfigJson, SingleKeyReadsComeFromTheRedactedForm) {
  Config c = with_secrets();
  c.mqtt.sink = {MqttSink{"a/#", "t", "row", {}, {}, false}};
  EXPECT_EQ(c.get_key_redacted("auth.superuser_password"), json("***"));
  EXPECT_EQ(Config{}.get_key_redacted("auth.superuser_password"), json(""));
  EXPECT_EQ(c.get_key_redacted("server.rest_port"), json(7080));
  // An empty list is a value: the result holds [] and is not nullopt.
  EXPECT_EQ(c.get_key_redacted("cluster.seeds"), json::array());
  EXPECT_EQ(c.get_key_redacted("mqtt.sink"), c.to_json_value()["mqtt"]["sink"]);
  // In turn: no dot, an unknown key, an unknown section, a second dot, wrong letter case, an empty
  // key name and empty text. Each must give nullopt, not an error or a null value.
  for (std::string_view key :
       {"server", "server.nope", "nope.x", "mqtt.sink.0", "Server.rest_port", "server.", ""}) {
    EXPECT_EQ(c.get_key_redacted(key), std::nullopt) << key;
  }
}

TEST(ConfigJson, ReadsBackEqual) {
  Config c = with_secrets();
  c.server.node_role = NodeRole::Agent;
  c.cluster.seeds = {"a:1", "b:2"};
  c.cluster.default_write_consistency = Consistency::ALL;
  c.encryption.client_tls = ClientTlsMode::required;
  c.encryption.at_rest_kek_source = KekSource::kms;
  // The second sink is left at its defaults, so empty members inside a list have to survive the
  // trip as well.
  c.mqtt.sink = {MqttSink{"a/#", "t", "timeseries", {"x"}, {"y", "z"}, true}, MqttSink{}};
  // The largest unsigned 64-bit number, 2^64 - 1, is beyond the signed range and exercises the
  // big_unsigned path of to_item.
  c.storage.scan_row_budget = 18446744073709551615ull;
  auto back = Config::from_json_value(c.to_json_value());
  // gtest evaluates the streamed text only on failure, so error() is not touched when a value is
  // present. ASSERT stops the test before the dereference below.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ConfigJson, ReaderFollowsTheFileRules) {
  // A row with an empty error has to supply `change`, since calling an empty std::function throws;
  // rows that expect an error may leave it out.
  struct Case {
    json value;
    std::string error;  // empty: reads as the defaults changed by `change`
    std::function<void(Config&)> change;
  };
  // The accepting rows show what the reader tolerates: unknown keys and sections are ignored,
  // nested arrays are read by position, "keyfile" is another word for the token mode, and an
  // enumeration may be written as a one-entry map with a null value. The refusing rows separate a
  // wrong type (1.5 for a port) from a right type out of range (70000 for a u16).
  const Case cases[] = {
      {json::object(), "", [](Config&) {}},
      {{{"server", {{"rest_port", 1}, {"unknown", true}}}, {"extra", 5}},
       "",
       [](Config& c) { c.server.rest_port = 1; }},
      {json::array({json::array({"0.0.0.0"})}), "",
       [](Config& c) { c.server.bind_addr = "0.0.0.0"; }},
      {{{"auth", {{"internode_auth", "keyfile"}}}},
       "",
       [](Config& c) { c.auth.internode_auth = InternodeAuth::token; }},
      {{{"server", {{"node_role", {{"agent", nullptr}}}}}},
       "",
       [](Config& c) { c.server.node_role = NodeRole::Agent; }},
      {{{"server", {{"rest_port", -1}}}}, "invalid value: integer `-1`, expected u16"},
      {{{"server", {{"rest_port", 70000}}}}, "invalid value: integer `70000`, expected u16"},
      {{{"server", {{"rest_port", 1.5}}}}, "invalid type: floating point `1.5`, expected u16"},
      {{{"server", {{"bind_addr", nullptr}}}}, "invalid type: null, expected a string"},
      {{{"server", 5}}, "invalid type: integer `5`, expected struct ServerConfig"},
      {{{"server", {{"node_role", "Agent"}}}},
       "unknown variant `Agent`, expected `member` or `agent`"},
      {{{"server", {{"node_role", 1}}}}, "invalid type: integer `1`, expected string or map"},
      {{{"mqtt", {{"sink", {{"filter", "a"}}}}}}, "invalid type: map, expected a sequence"},
      {json("x"), "invalid type: string \"x\", expected struct Config"},
  };
  for (const auto& c : cases) {
    auto result = Config::from_json_value(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.value.dump() << ": " << result.error();
      // Starts from the defaults, so a row also proves that keys it does not mention were left
      // alone.
      Config expected;
      c.change(expected);
      EXPECT_EQ(*result, expected) << c.value.dump();
    } else {
      ASSERT_FALSE(result.has_value()) << c.value.dump();
      EXPECT_EQ(result.error(), c.error) << c.value.dump();
    }
  }
}

TEST(ConfigJson, TextFormsUseTheSharedWriter) {
  Config c = with_secrets();
  std::string compact = c.to_redacted_json_text(false);
  EXPECT_TRUE(compact.starts_with(
      R"({"agent":{"max_staleness_ms":5000,"subset_tables":[]},"auth":{"failed_login_rate_limit":5,)"))
      << compact;
  EXPECT_NE(compact.find(R"("superuser_password":"***")"), std::string::npos);
  // The closing quote is part of the search, so this matches any value ending in pw, which covers
  // the superuser password "pw" and the witness password "wpw".
  EXPECT_EQ(compact.find("pw\""), std::string::npos);
  std::string pretty = c.to_redacted_json_text(true);
  EXPECT_TRUE(
      pretty.starts_with("{\n  \"agent\": {\n    \"max_staleness_ms\": 5000,\n"
                         "    \"subset_tables\": []\n  },\n"))
      << pretty;

  // The text reads back through the shared parser into the redacted configuration.
  auto dom = base::json::parse(pretty);
  // Going through the shared parser and from_json, instead of nlohmann, shows that the writer's
  // text is accepted by the other half of the same layer.
  ASSERT_TRUE(dom.has_value());
  auto back = Config::from_json(*dom);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Equality with redacted() ties the two masking lists together: a secret masked in just one of
  // them would make the sides differ.
  EXPECT_EQ(*back, c.redacted());
}

TEST(ConfigJson, SharedValuesKeepDuplicatesWhichAreRefused) {
  // Each text has to parse, since the refusal under test comes from the configuration reader and
  // not from the JSON parser.
  struct Case {
    std::string text;
    std::string error;
  };
  // Duplicates are caught at section, key and sink level. The number rows check that a value is
  // quoted in full at both 64-bit extremes, while 1e21 counts as a floating point number. For
  // api_key the message says just "integer" and omits the 7, because what was written in place of
  // a secret must not be echoed.
  const Case cases[] = {
      {R"({"server":{},"server":{}})", "duplicate field `server`"},
      {R"({"server":{"rest_port":1,"rest_port":2}})", "duplicate field `rest_port`"},
      {R"({"mqtt":{"sink":[{"filter":"a","filter":"b"}]}})", "duplicate field `filter`"},
      {R"({"server":{"rest_port":1e21}})", "invalid type: floating point `1e21`, expected u16"},
      {R"({"server":{"rest_port":18446744073709551615}})",
       "invalid value: integer `18446744073709551615`, expected u16"},
      {R"({"server":{"rest_port":-9223372036854775808}})",
       "invalid value: integer `-9223372036854775808`, expected u16"},
      {R"({"inference":{"api_key":7}})", "invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    auto dom = base::json::parse(c.text);
    ASSERT_TRUE(dom.has_value()) << c.text;
    auto result = Config::from_json(*dom);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error);
  }
  // The same number that rest_port refuses above is accepted here, where the member is 64 bits
  // wide.
  EXPECT_EQ(Config::from_json(
                *base::json::parse(R"({"storage":{"scan_row_budget":18446744073709551615}})"))
                ->storage.scan_row_budget,
            18446744073709551615ull);
}

}  // namespace
}  // namespace kvoril_config
