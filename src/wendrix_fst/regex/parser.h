#pragma once
// The pattern parser: standard regular-expression syntax in Unicode mode, UTF-8 only,
// case-sensitive unless a flag says otherwise, nesting limited to 250 levels. Errors are returned
// as text ("regex parse error: ... at offset N").

#include <string>
#include <string_view>

#include "base/result.h"
#include "wendrix_fst/regex/hir.h"

namespace wendrix_fst::regex {

inline constexpr int kNestLimit = 250;

base::Result<Hir, std::string> parse(std::string_view pattern);

}  // namespace wendrix_fst::regex
