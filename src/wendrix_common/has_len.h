#pragma once
// Anything with a byte length.

#include <cstddef>

namespace wendrix_common {

class HasLen {
 public:
  virtual ~HasLen() = default;
  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

}  // namespace wendrix_common
