// Query strings turned into queries over a schema with a field of every type, the text, u64 and
// JSON fields searched by default. The parse never crashes, yields a query or one error with a
// text, gives the same answer twice, and a query's clone renders as the query does.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "wendrix/query/query_parser/query_parser.h"
#include "wendrix/testing/query_parser_schema.h"

namespace {

using namespace wendrix;

query::QueryParser make_parser() {
  namespace f = testing::query_parser_fields;
  auto parser = query::QueryParser::new_(
      testing::query_parser_schema(),
      {schema::Field(f::kTitle), schema::Field(f::kYear), schema::Field(f::kAttrs)},
      tokenizer::TokenizerManager::default_());
  parser.set_field_boost(schema::Field(f::kTitle), 2.0f);
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const query::QueryParser parser = make_parser();
  const std::string query(reinterpret_cast<const char*>(data), size);
  auto first = parser.parse_query(query);
  auto second = parser.parse_query(query);
  FUZZ_CHECK(first.has_value() == second.has_value(), query);
  if (first) {
    const std::string text = (*first)->debug_string();
    FUZZ_CHECK(text == (*second)->debug_string(), query);
    FUZZ_CHECK((*first)->box_clone()->debug_string() == text, query);
  } else {
    FUZZ_CHECK(!first.error().text().empty(), query);
    FUZZ_CHECK(first.error() == second.error(), query);
  }
  return 0;
}
