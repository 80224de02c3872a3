#pragma once
// The shared byte buffer: an immutable run of bytes that keeps its owner (a heap vector, a memory
// map) alive. Copies and sub-ranges share the owner; nothing is copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrix_common/file_handle.h"
#include "wendrix_common/io_error.h"

namespace wendrix_common {

// Why a sub-range of a run of len bytes is refused, checked in this order; nullptr when it is
// allowed. The texts are the ones every slice reports.
const char* sub_range_refusal(ByteRange relative, std::size_t len);
inline constexpr const char* kStartAfterEnd = "assertion failed: start <= orig_range.end";
inline constexpr const char* kEndBeforeStart = "assertion failed: end >= start";
inline constexpr const char* kEndAfterEnd = "assertion failed: end <= orig_range.end";

class OwnedBytes final : public FileHandle {
 public:
  OwnedBytes() = default;
  static OwnedBytes empty() { return OwnedBytes(); }
  // Takes the vector over as the owner; no copy.
  explicit OwnedBytes(std::vector<std::uint8_t> bytes);
  // bytes must lie inside what owner keeps alive.
  OwnedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), len_(bytes.size()) {}
  static OwnedBytes copy_from(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> as_slice() const { return {data_, len_}; }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t len() const override { return len_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // A sub-range sharing the owner, refused with the sub-range texts above.
  IoResult<OwnedBytes> slice(ByteRange relative) const;
  IoResult<std::pair<OwnedBytes, OwnedBytes>> split(std::size_t n) const;

  std::string debug_string() const override;  // "OwnedBytes(len=5)"
  IoResult<OwnedBytes> read_bytes(ByteRange range) const override { return slice(range); }
  DeferredRead read_bytes_async(ByteRange range) const override;

  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace wendrix_common
