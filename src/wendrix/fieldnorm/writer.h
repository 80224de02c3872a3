#pragma once
// In-memory fieldnorm ids of the segment being built: one byte buffer per field that has
// fieldnorms, indexed by doc id; fields without fieldnorms have no buffer.

#include <cstdint>
#include <optional>
#include <vector>

#include "wendrix/error.h"
#include "wendrix/fieldnorm/serializer.h"
#include "wendrix/schema/schema.h"

namespace wendrix::fieldnorm {

class FieldNormsWriter {
 public:
  static FieldNormsWriter for_schema(const schema::Schema& schema);
  // Text fields whose indexing asks for fieldnorms; numeric, date, bytes and ip fields that are
  // indexed and ask for them. Facets and JSON objects never have any.
  static std::vector<schema::Field> fields_with_fieldnorm(
      const std::vector<schema::FieldEntry>& entries);

  // Documents come in increasing order; going back stops the thread. Fields without fieldnorms
  // and unknown fields are ignored.
  void record(std::uint32_t doc, schema::Field field, std::uint32_t fieldnorm);
  void pad_to_max_doc(std::uint32_t max_doc);
  wendrix_common::IoResult<void> serialize(FieldNormsSerializer serializer) const;

  // The ids recorded so far for a field, none when it has no fieldnorms.
  const std::vector<std::uint8_t>* ids(schema::Field field) const;

 private:
  std::vector<std::optional<std::vector<std::uint8_t>>> buffers_;
};

}  // namespace wendrix::fieldnorm
