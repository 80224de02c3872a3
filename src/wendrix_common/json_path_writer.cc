/*
 * Keeps one growing path string and a stack of its earlier lengths, so that pop can cut off
 * whatever was added since the matching push.
 */
#include "wendrix_common/json_path_writer.h"

namespace wendrix_common {

void JsonPathWriter::push(std::string_view segment) {
  // Taken before the separator is added, so pop removes both: pushing "a" then "b" stacks 0 and 1.
  lengths_.push_back(path_.size());
  // Counts segments, not path bytes, so an empty first segment is still followed by a separator.
  if (lengths_.size() > 1) path_.push_back(kJsonPathSegmentSep);
  const std::size_t start = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    for (std::size_t i = start; i < path_.size(); ++i) {
      if (path_[i] == '.') path_[i] = kJsonPathSegmentSep;
    }
  }
}

void JsonPathWriter::pop() {
  if (lengths_.empty()) return;
  const std::size_t length = lengths_.back();
  lengths_.pop_back();
  if (length < path_.size()) path_.resize(length);
}

}  // namespace wendrix_common
