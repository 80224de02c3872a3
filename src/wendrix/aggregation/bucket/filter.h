#pragma once
// The filter request: a query text, parsed when the collector tree is built, or an object made
// by a registered query-builder kind. No builder kinds are compiled in, so the registry is
// empty and only the text form can be read.

#include <map>
#include <memory>
#include <string>
#include <variant>

#include "wendrix/aggregation/request_json.h"
#include "wendrix/error.h"

namespace wendrix::query {
class Query;
}
namespace wendrix::schema {
class Schema;
}
namespace wendrix::tokenizer {
class TokenizerManager;
}

namespace wendrix::aggregation {

// A query made by a registered builder kind from the members of its JSON object.
class QueryBuilder {
 public:
  virtual ~QueryBuilder() = default;
  virtual std::string debug_string() const = 0;
  // The query for a segment's schema; text fields analysed with the run's analyzers.
  virtual wendrix::Result<std::unique_ptr<query::Query>> build(
      const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizers) const = 0;
};

// Reads a builder from the members of its object other than "type"; the error is the message.
using QueryBuilderReader =
    base::Result<std::shared_ptr<const QueryBuilder>, std::string> (*)(JsonValue::Object members);
// Builder kinds by the value of "type"; built once, on first use, read-only afterwards.
const std::map<std::string, QueryBuilderReader, std::less<>>& query_builder_registry();

struct FilterQuery {
  struct Text {
    std::string query;
    bool operator==(const Text&) const = default;
  };
  // Builders are immutable, so copies share one.
  std::variant<Text, std::shared_ptr<const QueryBuilder>> value;
  bool operator==(const FilterQuery&) const = default;
};

struct FilterAggregation {
  FilterQuery query;
  bool operator==(const FilterAggregation&) const = default;
};
std::string debug_of(const FilterAggregation& req);
// A string is the query text, anything else goes to the builder registry; builder failures
// read "Failed to deserialize QueryBuilder: <message>".
ReadStatus read_request(JsonValue& body, FilterAggregation& out);

}  // namespace wendrix::aggregation
