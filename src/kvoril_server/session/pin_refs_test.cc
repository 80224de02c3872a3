#include "kvoril_server/session/pin_refs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kvoril_server/testing/context_testing.h"
#include "kvoril_sql/ast.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::shared {
namespace {

const std::optional<std::vector<std::string>> kMembers =
    std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7000"};

// Aliases of the two members, one departed member and a witness.
std::expected<naming::Resolved, std::string> fake_resolve(std::string_view reference) {
  static const std::map<std::string, naming::Resolved, std::less<>> known = {
      {"amber-falcon", naming::Member{"10.0.0.1:7000"}},
      {"prod.node.brisk-otter", naming::Member{"10.0.0.2:7000"}},
      {"gone", naming::Member{"10.0.0.9:7000"}},
      {"calm-lynx", naming::Witness{"w1"}},
  };
  auto it = known.find(reference);
  if (it == known.end())
    return std::unexpected("no member or witness named '" + std::string(reference) + "'");
  return it->second;
}

TEST(PinRefs, ReferencesBecomeDistinctMemberIds) {
  const std::string not_member_suffix =
      "': not a current member (members: 10.0.0.1:7000, 10.0.0.2:7000)";
  struct Case {
    std::vector<std::string> refs;
    std::string want;  // ids joined by "|", or the error
    std::string rewrites;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.1:7000"}, "10.0.0.1:7000", ""},
      {{"amber-falcon", "10.0.0.1:7000"}, "10.0.0.1:7000", "amber-falcon>10.0.0.1:7000"},
      {{"prod.node.brisk-otter", "amber-falcon"},
       "10.0.0.2:7000|10.0.0.1:7000",
       "prod.node.brisk-otter>10.0.0.2:7000 amber-falcon>10.0.0.1:7000"},
      {{"gone"}, "error: cannot pin 'gone" + not_member_suffix, ""},
      {{"amber-falcon", "nosuch"}, "error: cannot pin 'nosuch" + not_member_suffix, ""},
      {{""}, "error: cannot pin '" + not_member_suffix, ""},
      {{"calm-lynx"},
       "error: cannot pin 'calm-lynx': witnesses mirror tables, they never own them" +
           std::string(30, ' ') + "(use WITH (witness = ...) to control mirroring)",
       ""},
  };
  for (const auto& c : cases) {
    AliasRewrites rewrites;
    auto ids = resolve_pin_list(kMembers, fake_resolve, rewrites, c.refs);
    std::string got;
    if (!ids) {
      got = "error: " + ids.error();
    } else {
      for (const auto& id : *ids) got += (got.empty() ? "" : "|") + id;
    }
    std::string pairs;
    for (const auto& [from, to] : rewrites) pairs += (pairs.empty() ? "" : " ") + from + ">" + to;
    EXPECT_EQ(got, c.want) << c.refs.front();
    EXPECT_EQ(pairs, c.rewrites) << c.refs.front();
  }
  AliasRewrites none;
  EXPECT_EQ(resolve_pin_list(std::nullopt, fake_resolve, none, {"local"}).error(),
            "nodes = [...] needs a cluster: standalone has no members to pin to");
}

TEST(PinRefs, StatementsCarryTheResolvedIds) {
  auto resolve = [](AliasRewrites& out, const std::vector<std::string>& refs) {
    return resolve_pin_list(kMembers, fake_resolve, out, refs);
  };
  auto create = kvoril_sql::parser::parse(
      "CREATE TABLE p (PRIMARY KEY (id)) WITH (nodes = 'amber-falcon, 10.0.0.2:7000')");
  ASSERT_TRUE(create);
  auto rewrites = resolve_statement_pins(*create, resolve);
  ASSERT_TRUE(rewrites);
  EXPECT_EQ(create->get_if<kvoril_sql::ast::CreateTable>()->nodes,
            (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7000"}));
  EXPECT_EQ(rewrites->size(), 1u);

  auto alter = kvoril_sql::parser::parse(
      "ALTER TABLE p SET (nodes = 'prod.node.brisk-otter , amber-falcon', ttl = '1d')");
  ASSERT_TRUE(alter);
  ASSERT_TRUE(resolve_statement_pins(*alter, resolve));
  const auto& options = alter->get_if<kvoril_sql::ast::AlterTable>()->action.options;
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].second, "10.0.0.2:7000,10.0.0.1:7000");
  EXPECT_EQ(options[1].second, "1d");

  auto trailing = kvoril_sql::parser::parse("ALTER TABLE p SET (nodes = 'amber-falcon,')");
  ASSERT_TRUE(trailing);
  const auto before = trailing->get_if<kvoril_sql::ast::AlterTable>()->action.options;
  EXPECT_FALSE(resolve_statement_pins(*trailing, resolve));
  EXPECT_EQ(trailing->get_if<kvoril_sql::ast::AlterTable>()->action.options, before);
}

TEST(PinRefs, OnlyTheNodesOptionLiteralsAreRewritten) {
  const AliasRewrites rewrites = {{"amber-falcon", "10.0.0.1:7000"}, {"o'b", "10.0.0.2:7000"}};
  struct Case {
    std::string sql, want;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE p (PRIMARY KEY (id)) WITH (nodes = 'amber-falcon')",
       "CREATE TABLE p (PRIMARY KEY (id)) WITH (nodes = '10.0.0.1:7000')"},
      {"ALTER TABLE p SET (ttl = '1d', NODES = 'o''b')",
       "ALTER TABLE p SET (ttl = '1d', NODES = '10.0.0.2:7000')"},
      // Equal literals elsewhere, an unquoted alias and a list literal stay as written.
      {R"(CREATE TABLE "amber-falcon" (PRIMARY KEY (id)) WITH (ttl = 'amber-falcon', )"
       R"(nodes = 'amber-falcon , o''b'))",
       R"(CREATE TABLE "amber-falcon" (PRIMARY KEY (id)) WITH (ttl = 'amber-falcon', )"
       R"(nodes = 'amber-falcon , o''b'))"},
      {"SELECT 'amber-falcon' AS nodes", "SELECT 'amber-falcon' AS nodes"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_pin_literals(c.sql, rewrites), c.want);
}

TEST(PinRefs, AStandaloneNodeRefusesEveryPinList) {
  testing::TempDir dir;
  auto ctx = testing::make_context(dir.path);
  for (const char* sql : {"CREATE TABLE p (PRIMARY KEY (id)) WITH (nodes = 'local')",
                          "ALTER TABLE p SET (nodes = 'local')"}) {
    EXPECT_EQ(testing::run_text(*ctx, "admin", sql),
              "error: nodes = [...] needs a cluster: standalone has no members to pin to")
        << sql;
  }
  EXPECT_EQ(testing::run_text(*ctx, "admin", "CREATE TABLE q (PRIMARY KEY (id))"), "ok");
}

}  // namespace
}  // namespace kvoril_server::shared
