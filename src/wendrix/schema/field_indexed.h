#pragma once
// Whether a field's values go into the inverted index.

#include "wendrix/schema/field_type.h"

namespace wendrix::schema {

// Text and JSON fields with indexing options, facets always, the others by their flag.
bool is_indexed(const FieldType& type);

}  // namespace wendrix::schema
