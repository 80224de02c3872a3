#pragma once
// Builds encoded JSON paths: segments joined by the byte 0x01, optionally ended by 0x00. One
// writer serves a whole document walk: push a key before descending, pop it after.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix_common {

inline constexpr char kJsonPathSegmentSep = '\x01';
inline constexpr char kJsonEndOfPath = '\x00';

class JsonPathWriter {
 public:
  explicit JsonPathWriter(bool expand_dots = false) : expand_dots_(expand_dots) {}

  // Takes effect for later pushes only.
  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  // With expand_dots on, the dots of this segment (only) become separators.
  void push(std::string_view segment);
  // Removes the last pushed segment with its separator; nothing when none is left.
  void pop();
  void push_end_marker() { path_.push_back(kJsonEndOfPath); }
  const std::string& path() const { return path_; }
  void clear() {
    path_.clear();
    lengths_.clear();
  }

 private:
  std::string path_;
  std::vector<std::size_t> lengths_;
  bool expand_dots_;
};

}  // namespace wendrix_common
