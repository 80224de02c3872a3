#pragma once
// Test helper: the statements that fill a table with many numbered rows.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_server::testing {

// INSERT statements into `table` (k, v), 1,000 rows each: k counts from 0 to rows - 1 and v is
// `pad` followed by k.
inline std::vector<std::string> numbered_inserts(std::string_view table, int rows,
                                                 std::string_view pad) {
  std::vector<std::string> out;
  for (int from = 0; from < rows; from += 1000) {
    std::string insert = "INSERT INTO " + std::string(table) + " (k, v) VALUES ";
    for (int k = from; k < std::min(rows, from + 1000); ++k)
      insert += (k > from ? ",(" : "(") + std::to_string(k) + ",'" + std::string(pad) +
                std::to_string(k) + "')";
    out.push_back(std::move(insert));
  }
  return out;
}

}  // namespace kvoril_server::testing
