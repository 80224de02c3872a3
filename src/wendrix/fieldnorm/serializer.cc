/*
 * Writes the ids of one field as a single sub-file keyed by the field id, flushing it before
 * reporting success.
 */
#include "wendrix/fieldnorm/serializer.h"

#include "base/result.h"

namespace wendrix::fieldnorm {

wendrix_common::IoResult<void> FieldNormsSerializer::serialize_field(schema::Field field,
                                                     std::span<const std::uint8_t> ids) {
  auto& stream = composite_.for_field(field.id);
  KV_TRY(stream.write_all(ids));
  return stream.flush();
}

}  // namespace wendrix::fieldnorm
