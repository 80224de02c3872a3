/*
 * Pins down topic validation, shared-subscription splitting, matching and coverage with lists of
 * inputs and expected results. A last test ties two of them together by running small sets of
 * filters and names through both coverage and matching.
 */
#include "kvoril_mqtt/topic.h"

#include <gtest/gtest.h>

#include <string>

namespace kvoril_mqtt::topic {
namespace {

using namespace std::string_literals;

// Folds a result into an optional, none for success, so one comparison covers both outcomes and
// the table can use nullopt for valid text.
std::optional<TopicError> error_of(std::expected<void, TopicError> r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(Topic, ValidatesNamesAndFilters) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL in the middle, where a C
    // string would end; its literal needs the s suffix for the same reason.
    std::string text;
    std::optional<TopicError> as_name;
    std::optional<TopicError> as_filter;
  };
  const Case cases[] = {
      {"", TopicError::Empty, TopicError::Empty},
      {"a/b#", TopicError::WildcardInName, TopicError::BadWildcard},
      {"$SYS/x", std::nullopt, std::nullopt},
      {"a//", std::nullopt, std::nullopt},
      {"a/#/b", TopicError::WildcardInName, TopicError::BadWildcard},
      {"a#", TopicError::WildcardInName, TopicError::BadWildcard},
      {"a+/b", TopicError::WildcardInName, TopicError::BadWildcard},
      {"#", TopicError::WildcardInName, std::nullopt},
      {"+", TopicError::WildcardInName, std::nullopt},
      {"+/#", TopicError::WildcardInName, std::nullopt},
      {"a//+", TopicError::WildcardInName, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      // The NUL check comes before the wildcard checks.
      {"a\0/#/b"s, TopicError::ContainsNul, TopicError::ContainsNul},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_name(c.text)), c.as_name) << c.text;
    EXPECT_EQ(error_of(validate_filter(c.text)), c.as_filter) << c.text;
  }
}

TEST(Topic, SplitsSharedSubscriptions) {
  auto shared = parse_shared("$share/g/a/+");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->first, "g");
  EXPECT_EQ(shared->second, "a/+");
  // Between them these have no slash after the group, an empty group, an empty inner filter, a
  // wildcard in the group, a different prefix, or the prefix not at the start.
  for (const char* absent : {"$share/g", "$share//a", "$share/g/", "$share/g+/a", "$share/g#/a",
                             "$shared/g/a", "$share", "a/$share/g/a"}) {
    EXPECT_FALSE(parse_shared(absent)) << absent;
  }
}

TEST(Topic, MatchesFiltersAgainstNames) {
  struct Case {
    const char* filter;
    const char* name;
    bool result;
  };
  // An empty level counts as a level: "a/+" matches "a/", whose second level is empty, but not
  // "a", which has just one.
  const Case cases[] = {
      {"#", "$SYS/x", false},   {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true},
      {"a/+", "a/", true},      {"a/+", "a", false},      {"a/#", "a", true},
      {"a/#", "a/b/c", true},   {"#", "a/b", true},       {"+", "", true},
      {"a/b", "a/b", true},     {"a/b", "a/c", false},    {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},  {"+/+", "/", true},       {"+", "a/b", false},
      {"a/+/c", "a/x/c", true}, {"#", "", true},          {"a/#", "b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.filter, c.name), c.result) << c.filter << " " << c.name;
}

TEST(Topic, CoversFilters) {
  struct Case {
    const char* outer;
    const char* inner;
    bool result;
  };
  // The order of the arguments matters: "a/+" covers "a/b", while "a/b" does not cover "a/+".
  const Case cases[] = {
      {"a/#", "a", true},    {"a/#", "a/b", true},  {"a/#", "a/+/c", true},  {"a/+", "a/b", true},
      {"a/+", "a/+", true},  {"a/+", "a/#", false}, {"a/+", "a/b/c", false}, {"#", "x/+/#", true},
      {"#", "$SYS/x", true}, {"a/b", "a/b", true},  {"a/b", "a/+", false},   {"+/+", "a/+", true},
      {"a", "a/b", false},   {"a/b", "a", false},   {"a/#", "b/#", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(covers(c.outer, c.inner), c.result) << c.outer << " " << c.inner;
}

// Coverage agrees with matching: when A covers B, every name B matches is matched by A.
TEST(Topic, CoverageNeverAdmitsANameTheOuterFilterRejects) {
  const char* filters[] = {"#", "+", "a", "a/#", "a/+", "+/b", "a/b", "+/+", "a/+/c", "/+"};
  const char* names[] = {"a", "b", "a/b", "a/c", "x/b", "a/b/c", "a/x/c", "/", "/a", ""};
  for (const char* a : filters) {
    for (const char* b : filters) {
      // The implication is tested in one direction: pairs that covers() rejects are skipped, so
      // this loop says nothing about whether a false answer is right.
      if (!covers(a, b)) continue;
      for (const char* n : names) {
        if (matches(b, n)) {
          EXPECT_TRUE(matches(a, n)) << a << " covers " << b << " on " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvoril_mqtt::topic
