#include "wendrix/core/json_utils.h"

namespace wendrix::core {

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool is_escaped = false;
  for (char c : path) {
    if (is_escaped) {
      current.push_back(c);
      is_escaped = false;
    } else if (c == '\\') {
      is_escaped = true;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace wendrix::core
