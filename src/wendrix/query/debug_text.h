#pragma once
// The debug texts of queries. Standard form: `Name { a: 1, b: [x, y], c: (p, q) }`, a struct
// without fields as its bare name. Alternate form: every field and item on its own line,
// indented four blanks per level and followed by a comma:
//   Name {
//       a: 1,
//       b: [
//           x,
//       ],
//   }

#include <string>
#include <string_view>
#include <vector>

namespace wendrix::query {

class DebugStruct {
 public:
  DebugStruct(std::string_view name, bool alternate) : out_(name), alternate_(alternate) {}
  // value is the field's own debug text in the same form.
  DebugStruct& field(std::string_view name, std::string_view value);
  std::string finish();

 private:
  std::string out_;
  bool alternate_;
  bool has_fields_ = false;
};

std::string debug_list(const std::vector<std::string>& items, bool alternate);
std::string debug_pair(std::string_view first, std::string_view second, bool alternate);
// A tuple-like value: Name(a, b), alternate Name(\n    a,\n    b,\n).
std::string debug_tuple(std::string_view name, const std::vector<std::string>& items,
                        bool alternate);
// Shortest digits that read back as the same float, a whole number without a fractional part
// (2.0 as "2"); NaN, inf, -inf.
std::string float_debug_text(float value);

}  // namespace wendrix::query
