#pragma once
// GET <index>/_mapping: the fields of the table's search index with their types, for a user who
// may read the table.
#include <string>

#include "kvoril_server/es/frame.h"

namespace kvoril_server::es {

Answer mapping(Context& ctx, const std::string& user, const std::string& index);

}  // namespace kvoril_server::es
