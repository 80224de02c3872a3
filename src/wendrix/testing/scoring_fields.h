#pragma once
// Test support: the two text fields of the scoring tests, ids 0 and 1 of a new schema, both
// indexed with frequencies under the "default" analyzer: "normed" with fieldnorms, "unnormed"
// without (its block maxima carry no length).

#include "wendrix/schema/schema.h"

namespace wendrix::testing {

inline void add_scoring_text_fields(schema::SchemaBuilder& b) {
  using schema::FieldEntry;
  using schema::FieldType;
  using schema::IndexRecordOption;
  schema::TextOptions normed;
  normed.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqs, true, "default"};
  (void)b.add_field(FieldEntry("normed", FieldType::str(normed)));
  schema::TextOptions unnormed;
  unnormed.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqs, false, "default"};
  (void)b.add_field(FieldEntry("unnormed", FieldType::str(unnormed)));
}

}  // namespace wendrix::testing
