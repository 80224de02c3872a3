#pragma once
// The sort key of a sorted search: one index column (compared byte for byte), ascending unless
// `descending`. Its JSON form, which travels in cluster requests, is
// {"column":"<column>","descending":<bool>}; both members are required on reading.

#include <string>
#include <string_view>

#include "kvoril_fts/error.h"

namespace kvoril_fts {

struct SortSpec {
  std::string column;
  bool descending = false;

  std::string to_json() const;
  // An Invalid error carrying the JSON reader's text when the text is not a sort key.
  static Result<SortSpec> from_json(std::string_view text);

  friend bool operator==(const SortSpec&, const SortSpec&) = default;
};

}  // namespace kvoril_fts
