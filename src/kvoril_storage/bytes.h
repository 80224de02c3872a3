#pragma once
// Owned-or-shared byte strings: table readers hand out values as views of decoded blocks.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace kvoril_storage::bytes {

// A decoded block or other immutable buffer shared by reference counting.
using SharedVec = std::shared_ptr<const std::vector<std::uint8_t>>;

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> owned) : repr_(std::move(owned)) {}
  // A view of [start, start + len) of `shared`; checked when viewed, not here.
  SharedBytes(SharedVec shared, std::uint32_t start, std::uint32_t len)
      : repr_(View{std::move(shared), start, len}) {}

  // The bytes. A view outside its shared vector is an internal invariant failure (ThreadStop).
  std::span<const std::uint8_t> as_bytes() const;
  std::string_view as_string_view() const;
  std::size_t size() const { return as_bytes().size(); }
  bool empty() const { return size() == 0; }
  bool is_shared() const { return std::holds_alternative<View>(repr_); }

  // The owned vector as it is, or a copy of the viewed range (releasing the shared reference).
  std::vector<std::uint8_t> into_vec() &&;

  bool operator==(const SharedBytes& other) const;

 private:
  struct View {
    SharedVec shared;
    std::uint32_t start;
    std::uint32_t len;
  };
  std::variant<std::vector<std::uint8_t>, View> repr_;
};

}  // namespace kvoril_storage::bytes

namespace kvoril_storage {
using bytes::SharedBytes;
using bytes::SharedVec;
}  // namespace kvoril_storage
