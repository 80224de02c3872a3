/*
 * Reads a filter request from JSON and prints it for debugging. read_request takes a string as
 * query text and hands any other value to read_builder, which looks up the reader named by the
 * object's "type" and passes it the remaining members. Failures come back as messages that
 * read_request wraps with one prefix.
 */
#include "wendrix/aggregation/bucket/filter.h"

#include <vector>

namespace wendrix::aggregation {

const std::map<std::string, QueryBuilderReader, std::less<>>& query_builder_registry() {
  // Function-local: concurrent first uses end with one registry.
  static const std::map<std::string, QueryBuilderReader, std::less<>> registry;
  return registry;
}

std::string debug_of(const FilterAggregation& req) {
  std::string query;
  if (const auto* text = std::get_if<FilterQuery::Text>(&req.query.value)) {
    query = "Str(" + debug_of(text->query) + ")";
  } else {
    query = "QueryBuilder(" +
            std::get<std::shared_ptr<const QueryBuilder>>(req.query.value)->debug_string() + ")";
  }
  return DebugStruct("FilterAggregation").field("query", query).finish();
}

namespace {

base::Result<std::shared_ptr<const QueryBuilder>, std::string> read_builder(JsonValue& body) {
  constexpr std::string_view kExpected = "dyn QueryBuilder";
  JsonValue::Object* object = body.as_object();
  if (!object) return std::unexpected(type_error(body, kExpected).message());
  const JsonValue* type = body.find("type");
  if (!type) return std::unexpected(JsonError::missing_field("type").message());
  if (!type->is_string()) return std::unexpected(type_error(*type, kExpected).message());
  const auto& registry = query_builder_registry();
  const auto kind = registry.find(*type->as_string());
  if (kind == registry.end()) {
    // The error lists the known kinds; the views stay valid because the registry's keys live as
    // long as the static map.
    std::vector<std::string_view> names;
    for (const auto& [name, reader] : registry) names.push_back(name);
    return std::unexpected(JsonError::unknown_variant(*type->as_string(), names).message());
  }
  JsonValue::Object members;
  for (JsonValue::Member& m : *object) {
    // The reader gets its own fields without the tag. The members are moved out, so body must not
    // be read for them afterwards.
    if (m.key != "type") members.push_back(std::move(m));
  }
  return kind->second(std::move(members));
}

}  // namespace

ReadStatus read_request(JsonValue& body, FilterAggregation& out) {
  if (const std::string* text = body.as_string()) {
    out.query.value = FilterQuery::Text{*text};
    return {};
  }
  auto builder = read_builder(body);
  // out is assigned on success only, so a failed read leaves it as it was.
  if (!builder) {
    return std::unexpected(
        JsonError::custom("Failed to deserialize QueryBuilder: " + builder.error()));
  }
  out.query.value = std::move(*builder);
  return {};
}

}  // namespace wendrix::aggregation
