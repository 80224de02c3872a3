/*
 * Builds one fixed schema for query parser tests and names its field ids. The enum and the entries
 * array describe the same fields in the same order, and indexing_with fills in the text indexing
 * that the text and JSON fields share.
 */
#pragma once
// A schema with a field of every type, and the odd cases a query parser meets: a text field
// without positions, one whose tokenizer no manager has, one that is not indexed, a fast-only
// number and a JSON field without positions.

#include <cstdint>
#include <string>
#include <utility>

#include "wendrix/schema/schema.h"

namespace wendrix::testing {

namespace query_parser_fields {
// Each value is the field's position in the entries array of query_parser_schema: kTitle is 0,
// kBody 11, kPlainAttrs 14. A field added or moved in one place must be added or moved in the
// other, or the ids name the wrong fields.
enum : std::uint32_t {
  kTitle,
  kYear,
  kDelta,
  kScore,
  kFlag,
  kWhen,
  kCat,
  kBlob,
  kAttrs,
  kIp,
  kNoPos,
  kBody,
  kStoredOnly,
  kFastNum,
  kPlainAttrs,
};
}  // namespace query_parser_fields

inline schema::TextFieldIndexing indexing_with(schema::IndexRecordOption record,
                                               std::string tokenizer = "default") {
  // Sets the record option and the tokenizer; whatever else the struct holds keeps its default.
  schema::TextFieldIndexing i;
  i.record = record;
  i.tokenizer = std::move(tokenizer);
  return i;
}

inline schema::Schema query_parser_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.indexing = indexing_with(schema::IndexRecordOption::kWithFreqsAndPositions);
  schema::NumericOptions num;
  num.indexed = true;
  schema::DateOptions date;
  date.indexed = true;
  schema::BytesOptions bytes;
  bytes.indexed = true;
  schema::JsonObjectOptions json;
  json.indexing = indexing_with(schema::IndexRecordOption::kWithFreqsAndPositions);
  schema::IpAddrOptions ip;
  ip.indexed = true;
  schema::TextOptions nopos;
  nopos.indexing = indexing_with(schema::IndexRecordOption::kWithFreqs);
  schema::TextOptions body;
  body.indexing = indexing_with(schema::IndexRecordOption::kWithFreqsAndPositions, "kv_words");
  // indexed is left at its default, so this number has a fast column and no terms to search.
  schema::NumericOptions fast_only;
  fast_only.fast = true;
  schema::JsonObjectOptions plain_json;
  plain_json.indexing = indexing_with(schema::IndexRecordOption::kWithFreqs);
  const schema::FieldEntry entries[] = {
      {"title", schema::FieldType::str(text)},
      {"year", schema::FieldType::u64(num)},
      {"delta", schema::FieldType::i64(num)},
      {"score", schema::FieldType::f64(num)},
      {"flag", schema::FieldType::boolean(num)},
      {"when", schema::FieldType::date(date)},
      {"cat", schema::FieldType::facet({})},
      {"blob", schema::FieldType::bytes(bytes)},
      {"attrs", schema::FieldType::json_object(json)},
      {"ip", schema::FieldType::ip_addr(ip)},
      {"nopos", schema::FieldType::str(nopos)},
      {"body", schema::FieldType::str(body)},
      {"stored_only", schema::FieldType::str({})},
      {"fastnum", schema::FieldType::u64(fast_only)},
      {"plain_attrs", schema::FieldType::json_object(plain_json)},
  };
  // Ids are handed out in the order of these calls, which is what ties the array to the enum.
  for (const auto& e : entries) (void)b.add_field(e);
  return std::move(b).build();
}

}  // namespace wendrix::testing
