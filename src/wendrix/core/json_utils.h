#pragma once
// Helpers for paths into JSON field values.

#include <string>
#include <string_view>
#include <vector>

namespace wendrix::core {

// Splits a user-written JSON path at its unescaped dots. A backslash is dropped and makes the
// next character literal; a trailing backslash is dropped. There is always at least one segment:
// "" gives [""], "a." gives ["a", ""].
std::vector<std::string> split_json_path(std::string_view path);

}  // namespace wendrix::core
