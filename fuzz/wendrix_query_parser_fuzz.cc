// Query strings turned into queries over a schema with a field of every type, the text and JSON
// fields searched by default. The parse never crashes, yields a query or one error with a text,
// gives the same answer twice, and a query's clone renders as the query does.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "wendrix/query/query_parser/query_parser.h"

namespace {

using namespace wendrix;

query::QueryParser make_parser() {
  schema::SchemaBuilder b;
  schema::TextFieldIndexing positions;
  positions.record = schema::IndexRecordOption::kWithFreqsAndPositions;
  schema::TextOptions text;
  text.indexing = positions;
  schema::NumericOptions num;
  num.indexed = true;
  schema::DateOptions date;
  date.indexed = true;
  schema::BytesOptions bytes;
  bytes.indexed = true;
  schema::JsonObjectOptions json;
  json.indexing = positions;
  schema::IpAddrOptions ip;
  ip.indexed = true;
  schema::TextOptions unknown_tokenizer;
  unknown_tokenizer.indexing = positions;
  unknown_tokenizer.indexing->tokenizer = "none";
  using schema::FieldEntry;
  using schema::FieldType;
  (void)b.add_field(FieldEntry("title", FieldType::str(text)));
  (void)b.add_field(FieldEntry("year", FieldType::u64(num)));
  (void)b.add_field(FieldEntry("delta", FieldType::i64(num)));
  (void)b.add_field(FieldEntry("score", FieldType::f64(num)));
  (void)b.add_field(FieldEntry("flag", FieldType::boolean(num)));
  (void)b.add_field(FieldEntry("when", FieldType::date(date)));
  (void)b.add_field(FieldEntry("cat", FieldType::facet({})));
  (void)b.add_field(FieldEntry("blob", FieldType::bytes(bytes)));
  (void)b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  (void)b.add_field(FieldEntry("ip", FieldType::ip_addr(ip)));
  (void)b.add_field(FieldEntry("odd", FieldType::str(unknown_tokenizer)));
  auto parser = query::QueryParser::new_(std::move(b).build(),
                                         {schema::Field(0), schema::Field(1), schema::Field(8)},
                                         tokenizer::TokenizerManager::default_());
  parser.set_field_boost(schema::Field(0), 2.0f);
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
