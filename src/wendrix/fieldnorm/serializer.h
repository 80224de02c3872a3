#pragma once
// Writer of the .fieldnorm composite file: one sub-file (field, 0) per field with fieldnorms, in
// increasing field number, holding max_doc bytes; byte d is the fieldnorm id of doc d.

#include <cstdint>
#include <span>

#include "wendrix/directory/composite_file.h"
#include "wendrix/schema/schema.h"

namespace wendrix::fieldnorm {

class FieldNormsSerializer {
 public:
  explicit FieldNormsSerializer(directory::CompositeWrite composite)
      : composite_(std::move(composite)) {}
  static FieldNormsSerializer from_write(directory::WritePtr write) {
    return FieldNormsSerializer(directory::CompositeWrite::wrap(std::move(write)));
  }

  // A field registered twice stops the thread.
  wendrix_common::IoResult<void> serialize_field(schema::Field field, std::span<const std::uint8_t> ids);
  wendrix_common::IoResult<void> close() && { return std::move(composite_).close(); }

 private:
  directory::CompositeWrite composite_;
};

}  // namespace wendrix::fieldnorm
