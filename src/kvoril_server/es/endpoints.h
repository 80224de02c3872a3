#pragma once
// The search-compatible endpoints, each answering one row of the dispatch table.
#include <string>
#include <string_view>

#include "kvoril_server/es/frame.h"

namespace kvoril_server::es {

// GET/POST <index>/_search: the total of matching rows, one page of hits, explanations.
Outcome search(Context& ctx, const std::string& user, const std::string& index,
               std::string_view body);
// GET/POST <index>/_count: {"count": n}.
Outcome count(Context& ctx, const std::string& user, const std::string& index,
              std::string_view body);
// GET <index>/_doc/<id>: one document by its single-column primary key.
Outcome get_doc(Context& ctx, const std::string& user, const std::string& index,
                const std::string& id);

}  // namespace kvoril_server::es
