#pragma once
// Owned-or-shared byte strings: table readers hand out values as views of decoded blocks.

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace kvoril_storage::bytes {

// Plain byte order, a shorter prefix first (<0, 0, >0), eight bytes per step: keys are compared on
// every level of a skiplist descent and every step of a merge, and a call into memcmp for a
// 16-byte key costs more than the comparison.
inline int compare_bytewise(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const std::uint8_t* p = a.data();
  const std::uint8_t* q = b.data();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; n != 0; --n, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// A decoded block or other immutable buffer shared by reference counting.
using SharedVec = std::shared_ptr<const std::vector<std::uint8_t>>;

// A byte buffer made without zero fill, for bytes written whole right after it is made (a block
// read or decompressed into it): the fill would cost as much as the copy it precedes.
class Buffer {
 public:
  explicit Buffer(std::size_t size)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return bytes_.get(); }
  const std::uint8_t* end() const { return bytes_.get() + size_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  // Keeps the first n bytes; n must not exceed size().
  void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};
using SharedBuffer = std::shared_ptr<const Buffer>;

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> owned) : repr_(std::move(owned)) {}
  // A view of [start, start + len) of `shared`; checked when viewed, not here.
  SharedBytes(SharedVec shared, std::uint32_t start, std::uint32_t len)
      : repr_(View{std::move(shared), start, len}) {}
  // A view of bytes that `owner` keeps alive (a memtable's store).
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : repr_(Pinned{std::move(owner), bytes}) {}
  // A view of [start, start + len) of `shared`; a range outside it is an internal invariant
  // failure (ThreadStop), checked here.
  SharedBytes(const SharedBuffer& shared, std::uint32_t start, std::uint32_t len);

  // The bytes. A view outside its shared vector is an internal invariant failure (ThreadStop).
  std::span<const std::uint8_t> as_bytes() const;
  std::string_view as_string_view() const;
  std::size_t size() const { return as_bytes().size(); }
  bool empty() const { return size() == 0; }
  bool is_shared() const { return !std::holds_alternative<std::vector<std::uint8_t>>(repr_); }

  // The owned vector as it is, or a copy of the viewed range (releasing the shared reference).
  std::vector<std::uint8_t> into_vec() &&;

  bool operator==(const SharedBytes& other) const;

 private:
  struct View {
    SharedVec shared;
    std::uint32_t start;
    std::uint32_t len;
  };
  struct Pinned {
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> bytes;
  };
  std::variant<std::vector<std::uint8_t>, View, Pinned> repr_;
};

}  // namespace kvoril_storage::bytes

namespace kvoril_storage {
using bytes::SharedBuffer;
using bytes::SharedBytes;
using bytes::SharedVec;
}  // namespace kvoril_storage
