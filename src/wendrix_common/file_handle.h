#pragma once
// Anything whose bytes can be read by range: the shared byte buffer (OwnedBytes) and file slices.
// Handles are shared and immutable, so any number of threads may read one at once.

#include <cstddef>
#include <functional>
#include <string>

#include "wendrix_common/has_len.h"
#include "wendrix_common/io_error.h"

namespace wendrix_common {

class OwnedBytes;

// A range of byte offsets, start included, end excluded.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t len() const { return end > start ? end - start : 0; }
  std::string debug_string() const;  // "0..4096"
  bool operator==(const ByteRange&) const = default;
};

// A read that runs when called; it holds what it reads from alive.
using DeferredRead = std::move_only_function<IoResult<OwnedBytes>()>;

class FileHandle : public HasLen {
 public:
  virtual std::string debug_string() const = 0;
  // The bytes of an absolute range.
  virtual IoResult<OwnedBytes> read_bytes(ByteRange range) const = 0;
  virtual DeferredRead read_bytes_async(ByteRange range) const = 0;
};

}  // namespace wendrix_common
