#pragma once
// Topic names and filters: validation, shared-subscription splitting, matching and coverage.
//
// Levels are separated by "/" and empty levels are kept ("a//b" has three). In a filter "+" is
// exactly one level and "#" any number of levels, none included, and stands only last. Length
// limits belong to the callers.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

namespace kvoril_mqtt::topic {

enum class TopicError : unsigned char {
  Empty = 0,
  ContainsNul = 1,
  WildcardInName = 2,
  BadWildcard = 3,
};

std::expected<void, TopicError> validate_name(std::string_view name);
std::expected<void, TopicError> validate_filter(std::string_view filter);

// "$share/<group>/<inner filter>" as (group, inner filter), both views into `filter`; the inner
// filter is not validated here.
std::optional<std::pair<std::string_view, std::string_view>> parse_shared(std::string_view filter);

// A filter that starts with a wildcard never matches a topic that starts with "$".
bool matches(std::string_view filter, std::string_view name);

// Whether every topic name `inner` can match is matched by `outer`.
bool covers(std::string_view outer, std::string_view inner);

}  // namespace kvoril_mqtt::topic
